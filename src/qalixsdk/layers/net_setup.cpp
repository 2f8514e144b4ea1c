// Preparation of a whole network before a forward pass: every module that knows how
// forgets its state, redraws its mismatch, rebuilds its effective weights and sets and
// clears its spike statistics.
#include "qalix/native.h"

namespace py = pybind11;

namespace {

// getattr(obj, name), or a null object when the lookup raises AttributeError; any other
// error of the lookup propagates.
py::object lookup(py::handle obj, py::handle name) {
  PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (value) return py::reinterpret_steal<py::object>(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  return py::object();
}

bool truth(py::handle value) {
  const int t = PyObject_IsTrue(value.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

// Interned once and kept for the life of the process (never released at exit).
py::handle interned(const char* text) { return PyUnicode_InternFromString(text); }

void net_setup(py::handle obj, py::handle collect_metrics, py::handle reset_metrics) {
  static const py::handle modules_name = interned("modules"), reset = interned("reset"),
                          apply_mismatch = interned("apply_mismatch"),
                          build_q = interned("build_Q"),
                          enable_metrics = interned("enable_metrics"),
                          reset_metrics_name = interned("reset_metrics");

  py::object modules = obj.attr(modules_name)();
  for (py::handle m : py::iter(modules)) {
    if (py::object f = lookup(m, reset)) f();
    if (py::object f = lookup(m, apply_mismatch)) f();
    if (py::object f = lookup(m, build_q)) f();
    if (py::object f = lookup(m, enable_metrics)) f(collect_metrics);
    if (truth(reset_metrics))
      if (py::object f = lookup(m, reset_metrics_name)) f();
  }
}

}  // namespace

QALIX_MODULE(net_setup, m) {
  qalix::def(m, "net_setup(obj, collect_metrics=False, reset_metrics=True)", &net_setup,
             "Prepare every module of obj (obj.modules(), in order) for a forward pass.\n\n"
             "On each module that has them, in this order: reset(), apply_mismatch(), "
             "build_Q(), enable_metrics(collect_metrics) and, when reset_metrics is true, "
             "reset_metrics().",
             py::arg("obj"), py::arg("collect_metrics") = false, py::arg("reset_metrics") = true);
}
