// Control flow: lazy iterators over C++ step functions, `assert`, try/finally, `with`.
#include "qalix/flow.h"

namespace qalix {
namespace {

// `next` is owned by the iterator and allocated on the heap. It becomes null once the step
// function signals the end or the object is destroyed.
struct IteratorObject {
  PyObject_HEAD
  std::function<py::object()>* next;
};

// Returning nullptr with no error set is StopIteration. An empty py::object from the step function
// marks the end, and every later call ends at once.
PyObject* iterator_next(PyObject* self) {
  auto* it = reinterpret_cast<IteratorObject*>(self);
  if (!it->next) return nullptr;  // exhausted: StopIteration
  try {
    py::object item = (*it->next)();
    if (!item) {
      // Drop the captured state as soon as the iteration ends.
      delete it->next;
      it->next = nullptr;
      return nullptr;
    }
    return item.release().ptr();
  } catch (...) {
    detail::set_python_error();  // C++ errors (pybind11's, ATen's) as pybind11 translates them
    return nullptr;
  }
}

// Instances of a type built with PyType_FromSpec hold a reference to their heap type, which is
// dropped after the memory is freed.
void iterator_dealloc(PyObject* self) {
  auto* it = reinterpret_cast<IteratorObject*>(self);
  delete it->next;
  it->next = nullptr;
  PyTypeObject* tp = Py_TYPE(self);
  tp->tp_free(self);
  Py_DECREF(tp);
}

// Built on the first call and kept for the life of the process. If that first creation fails, the
// exception leaves the static uninitialised, so the next call tries again.
PyObject* iterator_type() {
  static PyObject* type = [] {
    PyType_Slot slots[] = {
        {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
        {Py_tp_iternext, reinterpret_cast<void*>(iterator_next)},
        {Py_tp_dealloc, reinterpret_cast<void*>(iterator_dealloc)},
        {Py_tp_doc, const_cast<char*>("A lazy iterator of a qalixsdk extension module.")},
        {0, nullptr}};
    PyType_Spec spec = {"qalixsdk.iterator", sizeof(IteratorObject), 0, Py_TPFLAGS_DEFAULT, slots};
    PyObject* t = PyType_FromSpec(&spec);
    if (!t) throw py::error_already_set();
    return t;
  }();
  return type;
}

}  // namespace

// If tp_alloc fails, `next` is never moved into the heap copy.
py::object make_iterator(std::function<py::object()> next) {
  auto* tp = reinterpret_cast<PyTypeObject*>(iterator_type());
  auto* it = reinterpret_cast<IteratorObject*>(tp->tp_alloc(tp, 0));
  if (!it) throw py::error_already_set();
  it->next = new std::function<py::object()>(std::move(next));
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(it));
}

// sys.flags.optimize is read once and cached, so -O disables these checks just as it strips
// `assert` statements.
bool assertions_enabled() {
  static const bool enabled =
      py::module_::import("sys").attr("flags").attr("optimize").cast<int>() == 0;
  return enabled;
}

// Raises a bare AssertionError with no message, as `assert condition` does.
void check_assert(bool condition) {
  if (condition || !assertions_enabled()) return;
  PyErr_SetNone(PyExc_AssertionError);
  throw py::error_already_set();
}

namespace detail {

namespace {
// The exception being handled as a Python error object.
py::error_already_set current_error() {
  set_python_error();
  return py::error_already_set();
}
}  // namespace

// Valid only inside a catch block: it runs cleanup and then rethrows the original error. If
// cleanup itself raises, that later error is thrown instead, with the original as its __context__,
// as Python's try/finally behaves.
void finally_unwind(const std::function<void()>& cleanup) {
  py::error_already_set error = current_error();
  try {
    cleanup();
  } catch (...) {
    py::error_already_set later = current_error();
    PyException_SetContext(later.value().ptr(), error.value().inc_ref().ptr());
    throw later;
  }
  throw error;
}

}  // namespace detail

// __exit__ and __enter__ are looked up on the type, not the instance, as the `with` statement
// does. __exit__ is fetched first, so a manager without it fails before __enter__ runs.
void with_block(py::handle manager, const std::function<void(py::handle value)>& body) {
  py::object exit = py::type::handle_of(manager).attr("__exit__");
  py::object value = py::type::handle_of(manager).attr("__enter__")(manager);
  try {
    body(value);
  } catch (...) {
    py::error_already_set e = detail::current_error();
    py::object type = e.type(), error = e.value(), tb = e.trace();
    if (!tb) tb = py::none();
    // A true result from __exit__ suppresses the exception, as in a `with` statement.
    if (truth(exit(manager, type, error, tb))) return;
    throw e;
  }
  // On normal completion __exit__ receives three Nones; any error it raises propagates.
  exit(manager, py::none(), py::none(), py::none());
}

}  // namespace qalix
