// Test-only module: one small user of every helper in src/native.
#include "qalix/files.h"
#include "qalix/flow.h"
#include "qalix/native.h"

#include <stdexcept>

namespace py = pybind11;
using qalix::Class;

QALIX_MODULE(helpers_demo, m) {
  // `factor` defaults to 2.0, so scale(t) doubles t.
  qalix::def(m, "scale(x, factor=2.0)",
             [](const at::Tensor& x, double factor) { return x * factor; },
             "Multiply a tensor by a factor.");

  // nn.Module subclass with a parameter, a static method, a class method and a property.
  Class scaler(m, "Scaler", py::make_tuple(qalix::nn_module_class()), "Learnable scaling.");
  // Captured so that `__init__` can call the superclass initializer through Scaler itself.
  py::object scaler_type = scaler.type();
  scaler
      .def(
          "__init__(self, factor=1.0)",
          [scaler_type](py::object self, double factor) {
            qalix::call_super(scaler_type, self, "__init__");
            auto torch = qalix::torch_module();
            // The weight is a one-element Parameter filled with `factor`, so the module learns it.
            self.attr("weight") = torch.attr("nn").attr("Parameter")(
                torch.attr("full")(py::make_tuple(1), factor));
          })
      .def("forward(self, x)",
           [](py::object self, const at::Tensor& x) {
             // The one-element weight broadcasts over every element of `x`.
             return x * self.attr("weight").cast<at::Tensor>();
           },
           "Scale x.")
      .def("extra_repr(self)",
           [](py::object self) {
             // Shows the weight's current value, e.g. "factor=1.0" for a default Scaler.
             return "factor=" + qalix::str(self.attr("weight").attr("item")());
           })
      .def_static("unit()", []() { return 1; })
      .def_class("make(cls, factor)", [](py::object cls, double f) { return cls(f); })
      .property("factor", [](py::object self) { return self.attr("weight").attr("item")(); },
                [](py::object self, double f) {
                  auto w = self.attr("weight").cast<at::Tensor>();
                  // Autograd refuses an in-place write on a leaf that requires grad, so the fill
                  // runs with grad turned off.
                  c10::NoGradGuard ng;
                  w.fill_(f);
                });

  // autograd.Function subclass with static forward/backward and ctx.save_for_backward.
  Class square(m, "_Square", py::make_tuple(qalix::autograd_function()));
  square
      .def_static("forward(ctx, x)",
                  [](py::object ctx, const at::Tensor& x) {
                    // Saves the input so backward can read it through saved_tensors.
                    ctx.attr("save_for_backward")(x);
                    return x * x;
                  })
      .def_static("backward(ctx, grad)", [](py::object ctx, const at::Tensor& g) {
        at::Tensor x = ctx.attr("saved_tensors").cast<py::tuple>()[0].cast<at::Tensor>();
        // d(x*x)/dx = 2x, e.g. x = 3 and grad 1 give 6.
        return g * 2 * x;
      });

  // Dataclass record whose tensor default is one shared object.
  py::object shared = py::cast(at::scalar_tensor(0.5, at::kFloat));
  // Field specs read as name, type text, default: n defaults to 3 and t to the shared tensor.
  qalix::make_dataclass(m, "Record", {{"n", "int", py::int_(3)}, {"t", "torch.Tensor", shared}});

  qalix::def(m, "fail(kind)", [](const std::string& kind) {
    if (kind == "key") qalix::raise(PyExc_KeyError, "no such key");
    if (kind == "value") qalix::raise(PyExc_ValueError, "bad value");
    if (kind == "type") qalix::raise(PyExc_TypeError, "bad type");
    if (kind == "runtime") qalix::raise(PyExc_RuntimeError, "bad state");
    // Any other kind raises AssertionError.
    qalix::raise(PyExc_AssertionError, "bad shape");
  });
  qalix::def(m, "chained(fn)", [](py::object fn) {
    try {
      fn();
    } catch (py::error_already_set& e) {
      // Raises ImportError with the caught error as its cause.
      qalix::raise_from(e, PyExc_ImportError, "could not load");
    }
  });
  qalix::def(m, "chained_none(fn)", [](py::object fn) {
    try {
      fn();
    } catch (py::error_already_set& e) {
      // Raises RuntimeError with the context of the caught error suppressed.
      qalix::raise_from_none(PyExc_RuntimeError, "replaced");
    }
  });
  qalix::def(m, "rethrown(fn)", [](py::object fn) {
    try {
      fn();
    } catch (py::error_already_set& e) {
      // Raises RuntimeError while the caught error is being handled, so the caught error becomes
      // the context.
      qalix::raise_while_handling(e, PyExc_RuntimeError, "while handling");
    }
  });
  qalix::def(m, "caused_by(cause)", [](py::object cause) {
    // Uses the given Python object as the cause of a new RuntimeError.
    qalix::raise_from(cause, PyExc_RuntimeError, "caused");
  });
  // Imports at call time, into this module.
  py::module_ self_module = m;
  qalix::def(m, "import_value(module, name)", [](const std::string& module, const std::string& name) {
    // Returns the imported value without binding it in this module.
    return qalix::import_from(module, name.c_str());
  });
  qalix::def(m, "import_under(module, name, alias)",
             [self_module](const std::string& module, const std::string& name,
                           const std::string& alias) mutable {
               // Binds `name` of `module` in this module under the name `alias`.
               qalix::from_import_as(self_module, module, {{name.c_str(), alias.c_str()}});
             });
  qalix::def(m, "import_star(module)", [self_module](const std::string& module) mutable {
    qalix::import_all(self_module, module);
  });
  qalix::def(m, "formatted(value, spec, as_str)",
             [](py::handle value, const std::string& spec, bool as_str) -> py::object {
               // Uses format_str when `as_str` is set; otherwise wraps the result of format in a
               // str.
               if (as_str) return qalix::format_str(value, spec.c_str());
               return py::str(qalix::format(value, spec.c_str()));
             });
  // try/finally and undo blocks; a str body throws a C++ error instead of calling Python.
  qalix::def(m, "guarded(kind, body, after)", [](const std::string& kind, py::object body, py::object after) {
    const auto run = [&]() -> py::object {
      // Lets a test push a C++ exception, not a Python one, through with_finally or with_undo.
      if (py::isinstance<py::str>(body)) throw std::runtime_error("c++ error");
      return body();
    };
    const auto then = [&] { after(); };
    // Any kind other than "finally" takes the with_undo path.
    return kind == "finally" ? qalix::with_finally(run, then) : qalix::with_undo(run, then);
  });
  // `with manager as value: return body(value)`; a str body throws a C++ error.
  qalix::def(m, "within(manager, body)", [](py::object manager, py::object body) {
    // Set inside the block; returned once with_block has run the callback.
    py::object result = py::none();
    qalix::with_block(manager, [&](py::handle value) {
      if (py::isinstance<py::str>(body)) throw std::runtime_error("c++ error");
      result = body(value);
    });
    return result;
  });
  qalix::def(m, "asserted(condition)", [](bool condition) { qalix::check_assert(condition); });
  qalix::def(m, "need_int(v)", [](py::object v) {
    // The TypeError text names the type that was received.
    if (!qalix::is_int(v)) qalix::raise(PyExc_TypeError, "v must be int, got " + qalix::type_text(v));
    return v;
  });
  // Passes a stack level of 2 to the warning.
  qalix::def(m, "warn_here(msg)", [](const std::string& msg) { qalix::warn(msg, 2); });
  qalix::def(m, "log_info(name, msg)", [](const std::string& name, const std::string& msg) {
    qalix::log_info(qalix::get_logger(name), msg);
  });
  qalix::def(m, "say(text)", [](const std::string& t) { qalix::print(t); });
  // `summed` gets the no_grad wrapper of `_summed`, e.g. x = [1, 2] gives 6.
  m.attr("summed") = qalix::no_grad(qalix::def(m, "_summed(x)", [](const at::Tensor& x) {
    return (x * 2).sum();
  }));
  m.attr("doubled") = qalix::no_grad(
      qalix::def(m, "doubled(x)", [](const at::Tensor& x) { return x * 2; }, "Twice x."));

  // A default that is a Python object, not a literal.
  qalix::import_as(m, "torch");
  qalix::def(m, "typed_zeros(n, dtype=torch.float64)",
             [](int64_t n, at::ScalarType dtype) { return at::zeros({n}, dtype); },
             "Zeros of a dtype.");

  // Made functions: every parameter kind, typed conversions, a class with methods.
  qalix::def(m, "kinds(a, b=2, /, c=3, *args, d, e=5, **kw)",
             [](py::handle a, py::handle b, py::handle c, py::tuple args, py::handle d,
                py::handle e, py::dict kw) { return py::make_tuple(a, b, c, args, d, e, kw); });
  qalix::def(m, "plain(x, y, *, z)", [](py::handle x, py::handle y, py::handle z) {
    return py::make_tuple(x, y, z);
  });
  qalix::def(m, "one(x)", [](py::handle x) { return x; });
  qalix::def(m, "typed(t: torch.Tensor, f: float = 1.0, n: int = 2, s: str = 'a', b: bool = False, o=None) -> tuple",
             [](const at::Tensor& t, double f, int64_t n, const std::string& s, bool b,
                std::optional<double> o) {
               // `t` comes back as its sum, and an absent `o` as None.
               return py::make_tuple(t.sum().item<double>(), f, n, s, b, o ? py::object(py::float_(*o)) : py::object(py::none()));
             },
             "Typed parameters.");
  Class counter(m, "Counter", py::make_tuple(qalix::nn_module_class()), "Counts.");
  py::object counter_type = counter.type();
  counter
      .def("__init__(self, start: int = 0, *, step=1)",
           [counter_type](py::handle self, int64_t start, py::handle step) {
             qalix::call_super(counter_type, self, "__init__");
             self.attr("value") = start;
             self.attr("step") = step;
           })
      .def("forward(self, x)", [](py::handle self, py::handle x) {
        // Each call adds `step` to `value` before scaling, e.g. start 0 and step 1 give x*1, then
        // x*2.
        self.attr("value") = qalix::num::add(self.attr("value"), self.attr("step"));
        return qalix::num::mul(x, self.attr("value"));
      })
      .def_static("zero()", []() { return 0; })
      .def_class("build(cls, start)", [](py::handle cls, py::handle start) {
        return cls(start);
      });

  // A dataclass with a per-instance default and a check after construction.
  py::dict record_ns;
  // Runs after the generated `__init__`; any negative `n` raises ValueError.
  record_ns["__post_init__"] = qalix::function_object(m, "Bag.", "__post_init__(self)", [](py::handle self) {
    if (qalix::num::compare(self.attr("n"), py::int_(0), Py_LT)) qalix::raise(PyExc_ValueError, "n must be >= 0");
  });
  // `items` passes an empty default object and builtins.list as its fourth entry, so each Bag gets
  // a list of its own.
  qalix::make_dataclass(m, "Bag", {{"n", "int", py::int_(0)},
                                   {"items", "list", py::object(), py::module_::import("builtins").attr("list")}},
                        "", record_ns);

  // write_file_atomically: `chunks` written one after another; a chunk None raises instead.
  qalix::def(m, "replace_file(path, chunks)", [](py::handle path, py::handle chunks) {
    qalix::write_file_atomically(path, [&](py::handle file) {
      for (auto chunk : chunks) {
        // Raising partway through exercises what write_file_atomically does with a write that
        // fails midway.
        if (chunk.is_none()) qalix::raise(PyExc_RuntimeError, "write failed midway");
        file.attr("write")(chunk);
      }
    });
  });

  // write_new_directory: a folder holding the files of `files` (name -> bytes), each written
  // with write_new_file; a value None raises instead.
  qalix::def(m, "new_directory(path, files)", [](py::handle path, py::handle files) {
    return qalix::write_new_directory(path, [&](py::handle dir) {
      for (auto item : files.attr("items")()) {
        // Each item of files.items() is a (name, bytes) tuple.
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        if (kv[1].is_none()) qalix::raise(PyExc_RuntimeError, "write failed midway");
        // Each file sits directly inside the new directory under its key.
        py::object file = py::module_::import("os").attr("path").attr("join")(dir, kv[0]);
        qalix::write_new_file(file, [&](py::handle f) { f.attr("write")(kv[1]); });
      }
    });
  });

  // make_temporary_directory: the path of a new temporary folder for `parent`/`name`; its
  // lock is released at once, the folder stays (the writer is this process while it lives).
  qalix::def(m, "temporary_directory(parent, name)", [](py::handle parent, py::handle name) {
    // The returned object is a temporary, so only its path string outlives this statement.
    return qalix::make_temporary_directory(parent, py::str(name).cast<std::string>()).path();
  });

  // Passes the result of remove_stale_temporaries straight back to Python.
  qalix::def(m, "remove_stale_temporaries(dir)", [](py::handle dir) { return qalix::remove_stale_temporaries(dir); });
}
