// Argument conversions: float-typed parameters and rounded sample counts.
#include "qalix/arguments.h"

#include <cfenv>

namespace qalix {

double real_argument(py::handle obj, const std::string& qualname, const char* name) {
  const std::optional<double> d = real_number(obj);
  if (!d)
    raise(PyExc_TypeError, qualname + "() argument '" + name + "' must be a real number, not " +
                               Py_TYPE(obj.ptr())->tp_name);
  return *d;
}

int64_t round_half_even(double v) {
  if (std::isnan(v)) raise(PyExc_ValueError, "cannot convert float NaN to integer");
  if (std::isinf(v)) raise(PyExc_OverflowError, "cannot convert float infinity to integer");
  // The default rounding mode rounds halves to even, as round() does.
  const double r = std::nearbyint(v);
  if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0))
    raise(PyExc_OverflowError, "Python int too large to convert to C long");
  return static_cast<int64_t>(r);
}

}  // namespace qalix
