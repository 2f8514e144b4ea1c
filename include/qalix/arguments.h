// Argument conversions shared by modules whose functions take float-typed parameters and
// sample counts.
#pragma once

#include "qalix/native.h"

namespace qalix {

// A float-typed parameter: the value of anything with a float conversion (int, float,
// NumPy scalars); TypeError "<qualname>() argument '<name>' must be a real number, not
// <type>" for anything else (a str, None), the text of a made function's double parameter.
double real_argument(py::handle obj, const std::string& qualname, const char* name);

// int(round(v)): the nearest integer, halves to the even one, with the interpreter's
// ValueError for NaN and OverflowError for an infinity (or a value beyond 64 bits).
int64_t round_half_even(double v);

}  // namespace qalix
