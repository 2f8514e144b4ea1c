// How a weight initialiser is named (InitSpec) and applied to a tensor in place.
#include "qalix/native.h"

namespace py = pybind11;

namespace {

// The keyword dictionary of an initialiser call, as `f(t, **kwargs)` builds it.
py::dict keywords(py::handle kwargs) {
  // A fresh dict is filled from `kwargs` with PyDict_Merge (override set), so any mapping is
  // accepted and the spec's own dict is never the one handed to the initialiser; a failed merge
  // surfaces as the pending Python error.
  py::dict out;
  if (PyDict_Merge(out.ptr(), kwargs.ptr(), 1) < 0) throw py::error_already_set();
  // Keys must be strings, as in `f(t, **kwargs)`; one non-string key raises TypeError before the
  // initialiser is called.
  for (auto item : out)
    if (!PyUnicode_Check(item.first.ptr())) qalix::raise(PyExc_TypeError, "keywords must be strings");
  return out;
}

// The initialiser's return value is dropped, so it must fill `args[0]` in place.
void call(py::handle fn, py::tuple args, py::handle kwargs) {
  qalix::checked(PyObject_Call(fn.ptr(), args.ptr(), keywords(kwargs).ptr()));
}

// A callable is tested first and wins. Tuples must match a form exactly: e.g. (normal_, {"std":
// 0.1}) runs normal_(t, std=0.1), (uniform_, (-1, 1), {}) runs uniform_(t, -1, 1), and any other
// length or element type falls through to the TypeError.
void apply_init(py::handle t, py::handle init) {
  if (PyCallable_Check(init.ptr())) {
    init(t);
    return;
  }
  if (PyTuple_Check(init.ptr())) {
    const auto spec = py::reinterpret_borrow<py::tuple>(init);
    const auto n = spec.size();
    if (n == 2 && PyCallable_Check(spec[0].ptr()) && PyDict_Check(spec[1].ptr())) {
      call(spec[0], py::make_tuple(t), spec[1]);
      return;
    }
    if (n == 3 && PyCallable_Check(spec[0].ptr()) && PyTuple_Check(spec[1].ptr()) &&
        PyDict_Check(spec[2].ptr())) {
      const auto extra = py::reinterpret_borrow<py::tuple>(spec[1]);
      // The tensor goes first, then the extra positional arguments in order.
      py::tuple args(extra.size() + 1);
      args[0] = t;
      for (size_t i = 0; i < extra.size(); ++i) args[i + 1] = extra[i];
      call(spec[0], args, spec[2]);
      return;
    }
  }
  qalix::raise(PyExc_TypeError,
               "init must be a callable, (callable, kwargs_dict), or (callable, args_tuple, kwargs_dict)");
}

}  // namespace

// InitSpec is only a typing annotation; apply_init does its own type checks and never reads it.
QALIX_MODULE(weight_setup, m) {
  py::module_ typing = py::module_::import("typing");
  py::object tensor = qalix::torch_module().attr("Tensor");
  py::object callable = typing.attr("Callable"), tuple = typing.attr("Tuple"),
             dict = typing.attr("Dict"), any = typing.attr("Any");
  py::object any_callable = callable[py::make_tuple(py::ellipsis(), tensor)];
  py::object kwargs = dict[py::make_tuple(py::type::of(py::str()), any)];
  py::list one_tensor;
  one_tensor.append(tensor);
  // InitSpec: init(tensor) | (init_fn, kwargs) | (init_fn, args, kwargs)
  m.attr("InitSpec") = typing.attr("Union")[py::make_tuple(
      callable[py::make_tuple(one_tensor, tensor)],
      tuple[py::make_tuple(any_callable, kwargs)],
      tuple[py::make_tuple(any_callable, tuple[py::make_tuple(any, py::ellipsis())], kwargs)])];

  qalix::def(m, "_apply_init(t, init)", &apply_init,
             "Supports:\n    - init(tensor)\n    - (init_fn, kwargs)\n    - (init_fn, args, kwargs)");
}
