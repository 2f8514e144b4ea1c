// Z7v2 leak profiles: the calibrated table of the eight leak slopes that the chip's three
// control bits select, the supported taus derived from it, snapping of requested taus to
// the nearest supported one, and per-neuron slope mismatch.
//
// Every function reads the module's tables (and calls its sibling functions) through the
// module namespace on each call, so changes made to them after import take effect.
#include "qalix/native.h"

#include <torch/csrc/autograd/python_variable.h>

namespace py = pybind11;

namespace {

struct Profile {
  int id;
  double bits[3];
  double mean_slope, std_slope, skew_slope;  // V/s
};

const Profile kProfiles[] = {
    {0, {0.0, 0.0, 0.0}, 1.8332, 0.3071, 0.190119},
    {1, {0.0, 0.0, 1.8}, 4.12355, 0.699867, -0.0406102},
    {2, {0.0, 1.8, 0.0}, 8.32405, 1.38261, -0.00499308},
    {3, {0.0, 1.8, 1.8}, 15.5329, 2.49271, 0.0889751},
    {4, {1.8, 0.0, 0.0}, 24.4521, 4.31348, -0.228949},
    {5, {1.8, 0.0, 1.8}, 53.5112, 9.05015, -0.0985111},
    {6, {1.8, 1.8, 0.0}, 104.572, 17.387, 0.0861804},
    {7, {1.8, 1.8, 1.8}, 200.505, 33.3076, -0.0187524},
};

using qalix::global;

// None stays None; anything else becomes a torch.device the way torch.device(x) does.
std::optional<at::Device> device_of(py::handle obj) {
  if (obj.is_none()) return std::nullopt;
  if (THPDevice_Check(obj.ptr())) return obj.cast<at::Device>();
  return global("torch").attr("device")(obj).cast<at::Device>();
}

py::object device_arg(const std::optional<at::Device>& d) {
  return d ? py::cast(*d) : py::object(py::none());
}

at::Tensor allowed_slopes(py::handle device, at::ScalarType dtype) {
  py::dict profiles = global("LEAK_PROFILES");
  std::vector<double> slopes;
  for (py::handle k : py::list(global("_PROFILE_IDS")))
    slopes.push_back(py::float_(profiles[k]["mean_slope"]).cast<double>());
  at::Tensor out = at::tensor(slopes, at::kDouble).to(dtype);
  if (auto d = device_of(device)) out = out.to(*d);
  return out;
}

py::object supported_taus(const py::tuple& args, py::handle device, py::handle dtype) {
  if (args.size() > 2)
    qalix::raise(PyExc_TypeError, "get_supported_taus accepts at most legacy positional args (vt, C).");
  py::object slopes = global("get_allowed_slopes")(py::arg("device") = device, py::arg("dtype") = dtype);
  return qalix::num::div(global("_TAU_SCALE"), slopes);
}

py::tuple snap(const at::Tensor& taus, py::handle device) {
  const at::Device target = qalix::truth(device) ? *device_of(device) : taus.device();
  const at::Tensor t = taus.to(target, at::kFloat);
  py::object target_obj = py::cast(target);
  py::object dtype = py::cast(t.scalar_type());
  const at::Tensor s =
      global("get_supported_taus")(py::arg("device") = target_obj, py::arg("dtype") = dtype)
          .cast<at::Tensor>();
  // A NaN tau is no time constant: refused, naming the first one.
  const at::Tensor nan = at::isnan(t);
  if (nan.any().item<bool>())
    qalix::raise(PyExc_ValueError, "tau " + std::to_string(nan.to(at::kCPU).nonzero()[0][0].item<int64_t>()) +
                                       " is NaN: a tau must be a number of seconds");
  // Linear distance in seconds; argmin keeps the first (lower id, larger tau) on ties.  Taus
  // at or below zero (-inf and huge negatives included, whose distances would all be equal)
  // are nearest to the smallest supported tau, as zero is.
  const at::Tensor nearest = (t.clamp_min(0).unsqueeze(1) - s.unsqueeze(0)).abs().argmin(1);
  const std::vector<int64_t> ids = py::list(global("_PROFILE_IDS")).cast<std::vector<int64_t>>();
  const at::Tensor profile_ids =
      at::tensor(ids, at::TensorOptions().dtype(at::kLong)).to(target).index_select(0, nearest);
  const at::Tensor slopes =
      global("get_allowed_slopes")(py::arg("device") = target_obj, py::arg("dtype") = dtype)
          .cast<at::Tensor>()
          .index_select(0, nearest);
  return py::make_tuple(profile_ids, slopes, s.index_select(0, nearest));
}

at::Tensor sample_mismatch(py::handle profile_ids, py::handle device, at::ScalarType dtype) {
  const std::optional<at::Device> dev = device_of(device);
  // The ids as given (a tensor, or a tensor made from a sequence), then as int64.
  at::Tensor given;
  if (THPVariable_Check(profile_ids.ptr())) {
    given = profile_ids.cast<at::Tensor>();
    if (dev) given = given.to(*dev);
  } else {
    given = global("torch").attr("as_tensor")(profile_ids, py::arg("device") = device_arg(dev))
                .cast<at::Tensor>();
  }
  const at::Tensor ids = given.to(at::kLong);
  const auto opts = at::TensorOptions().dtype(dtype).device(ids.device());

  // Group masks first: an id that matches no profile is refused before anything is drawn.
  struct Group {
    at::Tensor mask;
    int64_t count;
    double mean, std;
  };
  std::vector<Group> groups;
  py::dict profiles = global("LEAK_PROFILES");
  int64_t matched = 0;  // the profiles' masks are disjoint
  for (auto item : profiles) {
    const int64_t k = item.first.cast<int64_t>();
    at::Tensor mask = at::eq(ids, k);
    const int64_t count = mask.sum().item<int64_t>();
    if (count == 0) continue;
    matched += count;
    groups.push_back({mask, count, py::float_(item.second["mean_slope"]).cast<double>(),
                      py::float_(item.second["std_slope"]).cast<double>()});
  }
  if (matched != ids.numel()) {
    at::Tensor known = at::zeros(ids.sizes(), ids.options().dtype(at::kBool));
    for (const Group& grp : groups) known.logical_or_(grp.mask);
    // Named as given: a NaN or a fraction is not reported as the integer it was cast to.
    const at::Tensor bad = given.masked_select(known.logical_not())[0];
    qalix::raise(PyExc_ValueError,
                 "profile_ids must hold leak profile ids " + qalix::str(global("_PROFILE_IDS")) +
                     ", got " + qalix::str(py::cast(bad).attr("item")()));
  }

  at::Tensor out = at::empty(ids.sizes(), opts);
  for (const Group& grp : groups) {
    const at::Tensor mean = at::scalar_tensor(grp.mean, opts);
    const at::Tensor std = at::scalar_tensor(grp.std, opts);
    const at::Tensor z = at::randn({grp.count}, opts);
    out.index_put_({grp.mask}, (mean + std * z).clamp_min(1e-6));
  }
  return out;
}

const char* kSupportedTausDoc =
    "Return the supported leak taus in seconds.\n"
    "\n"
    "Compatibility note:\n"
    "    New usage:    get_supported_taus(device=..., dtype=...)\n"
    "    Legacy usage: get_supported_taus(vt, C)\n"
    "                  get_supported_taus(vt, C, device=..., dtype=...)\n"
    "    The calibrated table is fixed, so legacy `vt` / `C` inputs are accepted but\n"
    "    ignored to keep older notebooks working unchanged.";

const char* kSampleMismatchDoc =
    "Sample leak slopes [V/s] from Gaussian approximations of the calibrated Monte Carlo\n"
    "distributions.\n"
    "\n"
    "Args:\n"
    "    profile_ids: tensor-like of shape [N], leak profile ids.\n"
    "    device: optional device override.\n"
    "    dtype: output dtype.\n"
    "\n"
    "Returns:\n"
    "    Sampled slopes [V/s], same shape as profile_ids.";

}  // namespace

QALIX_MODULE(leakage, m) {
  m.doc() = "Z7v2 leak profiles, supported taus, tau snapping and slope mismatch.";
  qalix::import_as(m, "torch");
  qalix::from_import(m, "qalixsdk.backend.Z8.consts", {"HWParams"});

  py::dict profiles;
  for (const Profile& p : kProfiles) {
    py::dict entry;
    entry["bits"] = py::make_tuple(p.bits[0], p.bits[1], p.bits[2]);
    entry["mean_slope"] = py::float_(p.mean_slope);
    entry["std_slope"] = py::float_(p.std_slope);
    entry["skew_slope"] = py::float_(p.skew_slope);
    profiles[py::int_(p.id)] = entry;
  }
  m.attr("LEAK_PROFILES") = profiles;
  m.attr("ileak_profiles") = profiles;
  m.attr("slope_profiles") = profiles;
  py::list ids = qalix::builtin("sorted")(profiles);
  m.attr("_PROFILE_IDS") = ids;
  m.attr("_ILEAK_KEYS") = ids;

  // Tau scale: two thirds of the Z7v2 threshold, of the threshold's numeric kind.
  using namespace qalix::num;
  const py::object tau_scale = mul(py::float_(2.0 / 3.0), global("HWParams")().attr("vt"));
  m.attr("_TAU_SCALE") = tau_scale;
  for (auto item : profiles) {
    py::dict entry = py::reinterpret_borrow<py::dict>(item.second);
    const py::object tau = div(tau_scale, py::float_(entry["mean_slope"]));
    entry["tau_s"] = tau;
    entry["tau_ms"] = mul(tau, py::float_(1000.0));
  }

  qalix::def(m, "get_profile_ids()",
             [] {
               // A new list: py::list(x) would hand back the module's own list.
               return qalix::checked(PySequence_List(global("_PROFILE_IDS").ptr()));
             },
             "Return the leak profile ids, [0, 1, ..., 7], as a new list.");
  qalix::def(m, "get_allowed_slopes(device=None, dtype=torch.float32)", &allowed_slopes,
             "Return the mean leak slopes [V/s] of all profiles, in profile id order.");
  qalix::def(m, "get_allowed_ileaks(device=None, dtype=torch.float32)",
             [](py::handle device, py::handle dtype) {
               return global("get_allowed_slopes")(py::arg("device") = device,
                                                   py::arg("dtype") = dtype);
             },
             "Compatibility name of get_allowed_slopes.");
  qalix::def(m, "get_supported_taus(*args, device=None, dtype=torch.float32)", &supported_taus,
             kSupportedTausDoc);
  qalix::def(m, "snap_taus_to_supported(taus, device=None)", &snap,
             "Snap each requested tau [s] to the nearest supported tau.\n"
             "\n"
             "Returns (profile_ids, slopes_snapped, taus_snapped): int64 profile ids, float32\n"
             "mean slopes [V/s] and float32 supported taus [s], on `device` (default: the\n"
             "device of taus).  Ties go to the lower profile id (the larger tau).");
  m.attr("_sample_mismatch") = qalix::no_grad(qalix::def(
      m, "_sample_mismatch(profile_ids, device=None, dtype=torch.float32)", &sample_mismatch,
      kSampleMismatchDoc));
}
