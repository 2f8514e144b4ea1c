// Preparation of a whole network before a forward pass: every module that knows how
// forgets its state, redraws its mismatch, rebuilds its effective weights and sets and
// clears its spike statistics.
#include "qalix/native.h"

namespace py = pybind11;

namespace {

void net_setup(py::handle obj, py::handle collect_metrics, py::handle reset_metrics) {
  static const qalix::Name modules("modules"), reset("reset"), apply_mismatch("apply_mismatch"),
      build_q("build_Q"), enable_metrics("enable_metrics"), reset_metrics_name("reset_metrics");
  using qalix::getattr_or_null;
  for (py::handle m : py::iter(obj.attr(modules)())) {
    if (py::object f = getattr_or_null(m, reset)) f();
    if (py::object f = getattr_or_null(m, apply_mismatch)) f();
    if (py::object f = getattr_or_null(m, build_q)) f();
    if (py::object f = getattr_or_null(m, enable_metrics)) f(collect_metrics);
    if (qalix::truth(reset_metrics))
      if (py::object f = getattr_or_null(m, reset_metrics_name)) f();
  }
}

}  // namespace

QALIX_MODULE(net_setup, m) {
  qalix::def(m, "net_setup(obj, collect_metrics=False, reset_metrics=True)", &net_setup,
             "Prepare every module of obj (obj.modules(), in order) for a forward pass.\n\n"
             "On each module that has them, in this order: reset(), apply_mismatch(), "
             "build_Q(), enable_metrics(collect_metrics) and, when reset_metrics is true, "
             "reset_metrics().");
}
