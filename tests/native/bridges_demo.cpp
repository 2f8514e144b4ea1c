// Test-only module: the bridges and layer helpers of the library, and helper-made classes
// that cross process boundaries (a Dataset holding an nn.Module, a collate function).
#include "snn/layer_tools.h"
#include "qalix/tensor_args.h"

namespace py = pybind11;
using qalix::Class;
using qalix::global;

namespace {

// Turns a null object into None, so Python callers see None for an attribute that is missing.
py::object or_none(py::object v) { return v ? v : py::object(py::none()); }

// A step that reaches `inner` through the attribute, as a layer reaches forward_ff.
struct Own {
  // Holds Stepper's own `inner`, set once the class is built; Stepper's forward compares the
  // looked-up attribute against it.
  py::handle inner;
} own;

}  // namespace

// The imports become module globals before anything below looks them up; `Scaler` comes from the
// helpers_demo module.
QALIX_MODULE(bridges_demo, m) {
  qalix::import_as(m, "torch");
  qalix::from_import(m, "torch.utils.data", {"Dataset"});
  qalix::from_import(m, "helpers_demo", {"Scaler"});
  m.attr("LIMIT") = 3;

  // ---------------------------------------------------------------- bridges
  qalix::def(m, "truth_of(x)", [](py::handle x) { return qalix::truth(x); });
  // Missing attributes come back as None instead of raising.
  qalix::def(m, "attr_or_none(obj, name)", [](py::handle obj, const std::string& name) {
    return or_none(qalix::getattr_or_null(obj, py::str(name)));
  });
  qalix::def(m, "has(obj, name)", [](py::handle obj, const std::string& name) {
    return qalix::has_attr(obj, py::str(name));
  });
  // Like attr_or_none, but looks the name up through `find_attr`.
  qalix::def(m, "found(obj, name)", [](py::handle obj, const std::string& name) {
    return or_none(qalix::find_attr(obj, qalix::Name(name.c_str())));
  });
  qalix::def(m, "tensor_of(obj, name)", [](py::handle obj, const std::string& name) {
    return qalix::tensor_attr(obj, qalix::Name(name.c_str()));
  });
  // Collects the n unpacked items into a list, then returns them as a tuple.
  qalix::def(m, "unpacked(value, n)", [](py::handle value, int64_t n) {
    py::list out;
    for (const py::object& item : qalix::unpack(value, static_cast<size_t>(n))) out.append(item);
    return py::tuple(out);
  });
  // Maps an operator string onto the qalix::num helper of the same meaning.
  qalix::def(m, "arith(op, a, b)", [](const std::string& op, py::handle a, py::handle b) -> py::object {
    using namespace qalix::num;
    if (op == "+") return add(a, b);
    if (op == "-") return sub(a, b);
    if (op == "*") return mul(a, b);
    if (op == "/") return div(a, b);
    if (op == "//") return floordiv(a, b);
    if (op == "%") return mod(a, b);
    if (op == "**") return pow(a, b);
    if (op == "neg") return neg(a);
    if (op == "abs") return abs(a);
    if (op == "float") return to_float(a);
    // Any op not matched above falls back to a less-than comparison, e.g. arith("<", 1, 2) returns
    // True.
    return py::bool_(compare(a, b, Py_LT));
  });
  qalix::def(m, "real(x)", [](py::handle x) {
    // None when `x` gives no real number.
    const std::optional<double> v = qalix::real_number(x);
    return v ? py::object(py::float_(*v)) : py::object(py::none());
  });
  qalix::def(m, "to_float(x)", [](py::handle x) { return qalix::to_float(x); });
  qalix::def(m, "real_arg(x)", [](py::handle x) { return qalix::real_argument(x, "real_arg", "x"); });
  qalix::def(m, "index(x)", [](py::handle x) {
    // None when `x` has no index value.
    const std::optional<int64_t> v = qalix::index_value(x, "x");
    return v ? py::object(py::int_(*v)) : py::object(py::none());
  });
  // A module global read at call time: a rebound LIMIT is seen at the next call.
  qalix::def(m, "limit_plus(x)", [](py::handle x) { return qalix::num::add(global("LIMIT"), x); });
  // The five level constants as ints, ordered from DEBUG to CRITICAL.
  qalix::def(m, "levels()", [] {
    return py::make_tuple(int(qalix::DEBUG), int(qalix::INFO), int(qalix::WARNING),
                          int(qalix::ERROR), int(qalix::CRITICAL));
  });
  qalix::def(m, "log_at(name, level, msg)", [](const std::string& name, int64_t level,
                                                const std::string& msg) {
    // The level arrives as a 64-bit int and is narrowed to int for the logging call.
    qalix::log(qalix::get_logger(name), static_cast<int>(level), msg);
  });

  // ---------------------------------------------------------------- layer helpers
  qalix::layers::define_require_cuda(m);
  qalix::def(m, "to_gpu(module, name)", [](py::handle module, const char* name) {
    // Replaces the named attribute of `module` with its value moved to the GPU device.
    qalix::layers::move_attr(module, name, qalix::layers::gpu_device());
  });
  qalix::def(m, "topology_is(value, upper)", [](py::handle value, const std::string& upper) {
    return qalix::layers::topology_is(value, upper.c_str());
  });
  qalix::def(m, "parameter(data, requires_grad=True)", [](py::handle data, bool requires_grad) {
    return qalix::layers::parameter(data, requires_grad);
  });

  // An nn.Module whose step calls its own `inner` directly unless it is overridden or
  // replaced on the instance.
  Class stepper(m, "Stepper", py::make_tuple(qalix::nn_module_class()), "Direct-call demo.");
  // Captured so that `__init__` can call the superclass initializer through Stepper itself.
  py::object stepper_type = stepper.type();
  stepper
      .def("__init__(self)", [stepper_type](py::handle self) {
        qalix::call_super(stepper_type, self, "__init__");
        // A buffer `w` of two ones.
        self.attr("register_buffer")("w", py::cast(at::ones({2})));
      })
      .def("inner(self, x)", [](py::handle self, py::handle x) { return py::str("own"); })
      .def("forward(self, x)", [](py::handle self, py::handle x) -> py::object {
        static const qalix::Name inner("inner");
        // Looked up on the instance, so an attribute set on the instance or an override in a
        // subclass is found first.
        py::object fn = qalix::find_attr(self, inner);
        // When the found function is Stepper's own `inner`, forward returns "direct" without
        // calling it; anything else is called with `x`, giving "own" only if a replacement returns
        // it.
        if (qalix::is_own_method(fn, self, own.inner)) return py::str("direct");
        return fn(x);
      });
  // Released so the handle stays alive for the life of the module; forward compares against it, so
  // this must be set before any forward call.
  own.inner = stepper.function("inner").release();

  // ---------------------------------------------------------------- across processes
  // A Dataset of n items x_i = scale(i) (a helper-made nn.Module held by the dataset).
  Class squares(m, "ScaledRange", py::make_tuple(global("Dataset")), "Items scale(i), i < n.");
  squares
      .def("__init__(self, n, scale)", [](py::handle self, int64_t n, py::handle scale) {
        // `n` and `scale` are stored as plain attributes, so the dataset and its scale module
        // travel with the object when it is pickled for another process.
        self.attr("n") = n;
        self.attr("scale") = scale;
      })
      .def("__len__(self)", [](py::handle self) -> py::object { return self.attr("n"); })
      .def("__getitem__(self, i)", [](py::handle self, int64_t i) -> py::object {
        // Negative indices are rejected instead of counting from the end.
        if (i < 0 || i >= self.attr("n").cast<int64_t>()) qalix::raise(PyExc_IndexError, "index out of range");
        // No autograd graph is recorded through the scale module's parameter.
        c10::NoGradGuard no_grad;
        return self.attr("scale")(py::cast(at::full({1}, static_cast<double>(i))));
      });
  qalix::def(m, "collate(batch)", [](py::list batch) {
    std::vector<at::Tensor> items;
    for (py::handle t : batch) items.push_back(qalix::as_tensor(t, "item"));
    // Adds 1000, e.g. items [0.] and [2.] collate to [1000., 1002.].
    return at::cat(items) + 1000.0;
  }, "Concatenate the items and add 1000 (so that its use is visible).");
  qalix::def(m, "apply_scale(scale, x)", [](py::handle scale, const at::Tensor& x) {
    // No gradient is tracked through the call on `x`.
    c10::NoGradGuard no_grad;
    return scale(x);
  });
}
