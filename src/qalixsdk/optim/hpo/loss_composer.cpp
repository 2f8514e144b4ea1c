// Named, weighted loss terms and their sum.
//
// A LossTerm wraps a loss function.  It is called with keywords only and passes the
// function those its signature can take (read once, at construction), plus its own
// `config` when the function takes that keyword.  Whatever the function returns (a
// tensor, a dict of tensors or a LossOutput) comes back as a LossOutput: the weighted
// total and the weighted components "<name>/<key>" and "<name>/total".  A CompositeLoss
// calls its terms in order with the same keywords and adds their totals; its components
// end with "total".
#include "qalix/native.h"

#include <ATen/PythonTorchFunctionTLS.h>
#include <torch/csrc/autograd/python_variable.h>

namespace py = pybind11;
using qalix::Name;

using qalix::checked;

namespace {

// A term's result before it becomes a LossOutput.
struct Result {
  py::object total;
  py::object components;
};

// ------------------------------------------------------------------ construction

const Name kName("name"), kFn("fn"), kConfig("config"), kWeight("weight"),
    kAcceptsVarKw("_accepts_var_kw"), kAcceptedParams("_accepted_params"),
    kAcceptsConfig("_accepts_config"), kFilterKwargs("_filter_kwargs"), kTerms("terms"),
    kTotal("total"), kComponents("components"), kCall("__call__");

void set(py::handle self, const Name& name, py::handle value) {
  if (PyObject_SetAttr(self.ptr(), name.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

py::object get(py::handle self, const Name& name) {
  return checked(PyObject_GetAttr(self.ptr(), name.ptr()));
}

// The exact-type rules shared by LossTerm(...) and add_loss_term(...).
void check_term_arguments(py::handle name, py::handle config) {
  qalix::require_str(name, "name");
  qalix::require_exact(config, "config", &PyDict_Type, /*allow_none=*/true);
}

void term_init(py::handle self, py::handle name, py::handle fn, py::handle config, double weight) {
  check_term_arguments(name, config);
  set(self, kName, name);
  set(self, kFn, fn);
  set(self, kConfig, config.is_none() || PyDict_GET_SIZE(config.ptr()) == 0 ? py::dict() : config);
  set(self, kWeight, py::float_(weight));

  // What fn's signature can take; an unreadable signature takes everything.
  py::object accepts_var_kw = py::bool_(true), accepted = py::none(), accepts_config = py::bool_(true);
  try {
    const py::object inspect = qalix::global("inspect");
    const py::object params = inspect.attr("signature")(fn).attr("parameters");
    const py::object var_keyword = inspect.attr("Parameter").attr("VAR_KEYWORD");
    bool var_kw = false;
    for (const py::handle p : params.attr("values")())
      if (qalix::num::compare(p.attr("kind"), var_keyword, Py_EQ)) var_kw = true;
    const py::object names = checked(PySet_New(params.ptr()));
    const int has_config = PySet_Contains(names.ptr(), kConfig.ptr());
    if (has_config < 0) throw py::error_already_set();
    accepts_var_kw = py::bool_(var_kw);
    accepted = names;
    accepts_config = py::bool_(var_kw || has_config);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
  }
  set(self, kAcceptsVarKw, accepts_var_kw);
  set(self, kAcceptedParams, accepted);
  set(self, kAcceptsConfig, accepts_config);
}

// ------------------------------------------------------------------ arithmetic
//
// Results combine with Python's operators.  For plain tensors (no subclass, no torch
// function mode) the operator is the ATen call it would dispatch to, made directly.

bool plain_tensor(py::handle x) {
  return THPVariable_CheckExact(x.ptr()) && !at::impl::torch_function_mode_enabled();
}

py::object wrap(at::Tensor t) { return checked(THPVariable_Wrap(std::move(t))); }

// weight * value
py::object scaled(py::handle weight, py::handle value) {
  if (PyFloat_CheckExact(weight.ptr()) && plain_tensor(value))
    return wrap(at::mul(THPVariable_Unpack(value.ptr()), PyFloat_AS_DOUBLE(weight.ptr())));
  return qalix::num::mul(weight, value);
}

// a + b
py::object sum2(py::handle a, py::handle b) {
  if (plain_tensor(a) && plain_tensor(b))
    return wrap(at::add(THPVariable_Unpack(a.ptr()), THPVariable_Unpack(b.ptr())));
  return qalix::num::add(a, b);
}

// ------------------------------------------------------------------ calling a term

py::object filter_kwargs(py::handle self, py::handle kwargs) {
  qalix::require_dict(kwargs, "kwargs");
  if (qalix::truth(get(self, kAcceptsVarKw))) return py::reinterpret_borrow<py::object>(kwargs);
  const py::object accepted = get(self, kAcceptedParams);
  if (accepted.is_none()) return py::reinterpret_borrow<py::object>(kwargs);
  py::dict out;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(kwargs.ptr(), &pos, &key, &value)) {
    // Held across the membership test, which may run Python code.
    const py::object k = py::reinterpret_borrow<py::object>(key);
    const py::object v = py::reinterpret_borrow<py::object>(value);
    if (qalix::contains(accepted, k) && PyDict_SetItem(out.ptr(), k.ptr(), v.ptr()) < 0) throw py::error_already_set();
  }
  return out;
}

// LossTerm._filter_kwargs and LossTerm.__call__ as stored on the class (kept for the
// life of the process): an instance whose methods are these takes the direct path.
PyObject* filter_kwargs_function = nullptr;
PyObject* term_call_function = nullptr;

// fn(config=config, **kwargs) (config null: fn(**kwargs)) as the interpreter makes that
// call, with its texts for a keyword given twice and for keys that are not strings.
py::object call_with_keywords(py::handle fn, py::handle config, py::handle kwargs) {
  py::object mapping = py::reinterpret_borrow<py::object>(kwargs);
  if (!PyDict_Check(kwargs.ptr())) {  // any mapping, as ** takes it
    mapping = py::dict();
    if (PyDict_Update(mapping.ptr(), kwargs.ptr()) < 0) throw py::error_already_set();
  }
  const Py_ssize_t n = PyDict_GET_SIZE(mapping.ptr()) + (config ? 1 : 0);
  std::vector<PyObject*> args(static_cast<size_t>(n) + 1);
  std::vector<py::object> held;  // the values, owned for the length of the call
  held.reserve(static_cast<size_t>(n));
  const py::tuple names(n);
  Py_ssize_t i = 0;
  if (config) {
    PyTuple_SET_ITEM(names.ptr(), 0, Py_NewRef(kConfig.ptr()));
    args[1] = config.ptr();
    i = 1;
  }
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(mapping.ptr(), &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) qalix::raise(PyExc_TypeError, "keywords must be strings");
    if (config && PyUnicode_Compare(key, kConfig.ptr()) == 0) {
      const py::object where = checked(_PyObject_FunctionStr(fn.ptr()));
      qalix::raise(PyExc_TypeError,
                   qalix::str(where) + " got multiple values for keyword argument 'config'");
    }
    PyTuple_SET_ITEM(names.ptr(), i, Py_NewRef(key));
    held.push_back(py::reinterpret_borrow<py::object>(value));
    args[static_cast<size_t>(i) + 1] = value;
    ++i;
  }
  return checked(PyObject_Vectorcall(fn.ptr(), args.data() + 1,
                                     PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr()));
}

// f"{a}/{b}": a component name.
py::object join(py::handle a, py::handle b) {
  static const qalix::Name slash("/");
  const py::object head = checked(PyUnicode_Concat(qalix::format_str(a).ptr(), slash.ptr()));
  return checked(PyUnicode_Concat(head.ptr(), qalix::format_str(b).ptr()));
}

// The entries of a mapping in order: (key, value) pairs of its items().
template <class F>
void for_items(py::handle mapping, F&& f) {
  if (PyDict_CheckExact(mapping.ptr())) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(mapping.ptr(), &pos, &key, &value)) {
      // Held across f, which runs arbitrary arithmetic.
      const py::object k = py::reinterpret_borrow<py::object>(key);
      const py::object v = py::reinterpret_borrow<py::object>(value);
      f(k, v);
    }
    return;
  }
  for (const py::handle item : mapping.attr("items")()) {
    const std::vector<py::object> kv = qalix::unpack(item, 2);
    f(kv[0], kv[1]);
  }
}

// weight * value for every entry of `entries`, keyed "<name>/<key>".
py::dict weighted_components(py::handle name, py::handle weight, py::handle entries) {
  py::dict out;
  for_items(entries, [&](py::handle k, py::handle v) {
    const py::object value = scaled(weight, v);
    if (PyDict_SetItem(out.ptr(), join(name, k).ptr(), value.ptr()) < 0)
      throw py::error_already_set();
  });
  return out;
}

Result term_result(py::handle self, py::handle kwargs) {
  const py::object bound = qalix::getattr_or_null(self, kFilterKwargs);
  const py::object filtered = qalix::is_own_method(bound, self, py::handle(filter_kwargs_function))
                                  ? filter_kwargs(self, kwargs)
                                  : py::getattr(self, kFilterKwargs)(kwargs);
  const py::object fn = get(self, kFn);
  const py::object out = call_with_keywords(
      fn, qalix::truth(get(self, kAcceptsConfig)) ? get(self, kConfig) : py::object(), filtered);

  const py::object name = get(self, kName), weight = get(self, kWeight);
  Result r;
  if (qalix::is_instance(out, qalix::global("LossOutput"))) {
    r.total = scaled(weight, get(out, kTotal));
    r.components = weighted_components(name, weight, get(out, kComponents));
  } else if (PyDict_Check(out.ptr())) {
    r.components = weighted_components(name, weight, out);
    // sum(components.values()), from the integer 0.
    r.total = py::int_(0);
    for_items(r.components, [&](py::handle, py::handle v) { r.total = sum2(r.total, v); });
  } else if (THPVariable_Check(out.ptr())) {
    r.total = scaled(weight, out);
    r.components = py::dict();
  } else {
    qalix::raise(PyExc_TypeError, "Loss term '" + qalix::format(name) +
                                      "' returned unsupported type: " + qalix::type_text(out));
  }
  if (PyDict_SetItem(r.components.ptr(), join(name, kTotal).ptr(), r.total.ptr()) < 0)
    throw py::error_already_set();
  return r;
}

py::object loss_output(const Result& r) {
  PyObject* args[] = {nullptr, r.total.ptr(), r.components.ptr()};
  const py::tuple names = py::make_tuple(py::handle(kTotal), py::handle(kComponents));
  return checked(PyObject_Vectorcall(qalix::global("LossOutput").ptr(), args + 1,
                                     PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr()));
}

// ------------------------------------------------------------------ composite

void composite_init(py::handle self) { set(self, kTerms, py::list()); }

py::object add_loss_term(py::handle self, py::handle name, py::handle fn, py::handle config,
                         double weight) {
  check_term_arguments(name, config);
  PyObject* args[] = {nullptr, name.ptr(), fn.ptr(), config.ptr(), py::float_(weight).release().ptr()};
  const py::object weight_obj = py::reinterpret_steal<py::object>(args[4]);
  const py::tuple names = py::make_tuple(py::handle(kName), py::handle(kFn), py::handle(kConfig), py::handle(kWeight));
  const py::object term = checked(PyObject_Vectorcall(
      qalix::global("LossTerm").ptr(), args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr()));
  get(self, kTerms).attr("append")(term);
  return py::reinterpret_borrow<py::object>(self);
}

// True when calling `term` runs LossTerm.__call__ itself (not an override).
bool is_plain_term(py::handle term) {
  PyObject* call = _PyType_Lookup(Py_TYPE(term.ptr()), kCall.ptr());
  return call == term_call_function;
}

py::object composite_call(py::handle self, py::dict kwargs) {
  py::object total;
  py::dict components;
  for (const py::handle term : get(self, kTerms)) {
    // Each term gets its own copy of the keywords, as term(**kwargs) gives it.
    Result r;
    if (is_plain_term(term)) {
      r = term_result(term, checked(PyDict_Copy(kwargs.ptr())));
    } else {
      const py::object out = checked(PyObject_Call(term.ptr(), py::tuple().ptr(), kwargs.ptr()));
      r = {get(out, kTotal), get(out, kComponents)};
    }
    total = total ? sum2(total, r.total) : r.total;
    if (PyDict_Update(components.ptr(), r.components.ptr()) < 0) throw py::error_already_set();
  }
  if (!total) qalix::raise(PyExc_RuntimeError, "CompositeLoss has no loss terms.");
  if (PyDict_SetItem(components.ptr(), kTotal.ptr(), total.ptr()) < 0) throw py::error_already_set();
  return loss_output({total, components});
}

}  // namespace

QALIX_MODULE(loss_composer, m) {
  m.doc() = "Named, weighted loss terms and composite losses for search loss builders.";
  qalix::import_as(m, "inspect");
  qalix::import_as(m, "torch");
  qalix::from_import(m, "typing", {"Callable", "Dict"});

  qalix::make_dataclass(m, "LossOutput",
                        {{"total", "torch.Tensor"}, {"components", "Dict[str, torch.Tensor]"}},
                        "Result of a loss term or a composite loss: `total` is the tensor to\n"
                        "back-propagate, `components` the named parts in reporting order.");

  const std::string term_params =
      "(self, name: str, fn: Callable, config: dict | None = None, weight: float = 1.0)";

  qalix::Class term(m, "LossTerm", py::tuple(),
                    "A named, weighted loss function called with keywords.\n\n"
                    "The function receives the keywords its signature can take, and the term's\n"
                    "`config` as the keyword `config` when it can take that. Its result (a\n"
                    "tensor, a dict of tensors or a LossOutput) is scaled by `weight` and\n"
                    "reported as the components '<name>/<key>' and '<name>/total'.");
  term.def("__init__" + term_params, &term_init)
      .def("_filter_kwargs(self, kwargs: dict) -> dict", &filter_kwargs,
           "The keywords to pass to `fn`: all of them when `fn` takes any keyword or its\n"
           "signature is unknown, else those that name one of its parameters.")
      .def("__call__(self, **kwargs) -> LossOutput",
           [](py::handle self, py::dict kwargs) { return loss_output(term_result(self, kwargs)); },
           "Call `fn` with the accepted keywords and return its weighted LossOutput.");
  filter_kwargs_function = term.function("_filter_kwargs").release().ptr();
  term_call_function = term.function("__call__").release().ptr();

  qalix::Class composite(m, "CompositeLoss", py::tuple(),
                         "The sum of loss terms, called with keywords.\n\n"
                         "Every term is called with the same keywords, in the order it was added;\n"
                         "the result's total is the sum of the terms' totals and its components\n"
                         "are the terms' components followed by 'total'.");
  composite.def("__init__(self)", &composite_init)
      .def("add_loss_term" + term_params, &add_loss_term,
           "Append LossTerm(name, fn, config, weight) and return this composite.")
      .def("__call__(self, **kwargs) -> LossOutput", &composite_call,
           "Call every term with the keywords and return the summed LossOutput.");
}
