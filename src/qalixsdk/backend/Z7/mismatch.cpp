// Device-to-device spread of the Z7v1 neuron leak currents.
//
// Fifteen leak-current profiles, each tied to a file of sample values in `histograms/`
// beside this module.  `_sample_mismatch` replaces every nominal leak current by -100
// times a value drawn uniformly from the samples of the profile whose key is nearest.
#include "qalix/native.h"

#include <unordered_map>

namespace py = pybind11;

namespace {

struct Profile {
  double key;
  const char* label;
  double idc, vdc1, vdc2;
};

// Insertion order of the table.
const Profile kProfiles[] = {
    {1044.0, "1.0pA", 1e-12, 0.0206, 0.0649},   {8151.0, "8.1pA", 1e-11, 0.0585, 0.0244},
    {739.8, "770fA", 1e-12, 0.0547, 0.0256},    {5677.0, "5.6pA", 1e-11, 0.0509, 0.0282},
    {483.2, "514fA", 1e-12, 0.0484, 0.0307},    {3789.0, "3.7pA", 1e-11, 0.0471, 0.032},
    {24090.0, "22.7pA", 1e-10, 0.0446, 0.0332}, {370.1, "404fA", 1e-12, 0.0459, 0.0332},
    {2567.0, "2.6pA", 1e-11, 0.0446, 0.0345},   {264.8, "303fA", 1e-12, 0.0522, 0.0421},
    {17960.0, "17.3pA", 1e-10, 0.0535, 0.0433}, {1602.0, "1.6pA", 1e-11, 0.0611, 0.0509},
    {194.7, "191fA", 1e-12, 0.0687, 0.0585},    {11800.0, "11.7pA", 1e-10, 0.0699, 0.0598},
    {153.9, "164fA", 1e-12, 0.0838, 0.0737},
};

// Sample values of one profile: cached in the module's _HIST_CACHE, read from its CSV
// file (first column, header line) on first use.
at::Tensor load_hist_values(py::handle profile_key) {
  using qalix::global;
  const py::float_ key(py::reinterpret_borrow<py::object>(profile_key));
  py::dict cache = global("_HIST_CACHE");
  if (cache.contains(key)) return cache[key].cast<at::Tensor>();

  py::dict profiles = global("ileak_profiles");
  py::object entry = profiles[key];  // KeyError naming the key
  py::module_ os_path = py::module_::import("os.path");
  py::object path = os_path.attr("join")(os_path.attr("dirname")(global("__file__")),
                                         entry["histogram_csv"]);
  py::object frame = py::module_::import("pandas").attr("read_csv")(path);
  py::object column = frame.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()), 0)];
  py::module_ torch = qalix::torch_module();
  py::object values =
      torch.attr("tensor")(column.attr("to_numpy")(), py::arg("dtype") = torch.attr("float32"));
  cache[key] = values;
  return values.cast<at::Tensor>();
}

at::Tensor sample_mismatch(const at::Tensor& ileak) {
  std::vector<double> keys = qalix::global("_ILEAK_KEYS").cast<std::vector<double>>();
  const at::Tensor x = ileak.detach().to(at::kCPU, at::kDouble).reshape({-1});
  const int64_t n = x.numel();
  at::Tensor out = at::empty({n}, at::kFloat);
  if (n > 0) {
    // A NaN current selects no profile: refused before anything is drawn.
    const at::Tensor nan = at::isnan(x);
    if (nan.any().item<bool>())
      qalix::raise(PyExc_ValueError, "leak current " + std::to_string(nan.nonzero()[0][0].item<int64_t>()) +
                                         " (flattened) is NaN: a leak current must be a number");
    const at::Tensor k = at::tensor(keys, at::kDouble);
    // Values beyond the outer keys take the outer profiles; clamping first keeps that true for
    // infinities and values so large that every distance rounds to the same number.
    const at::Tensor nearest =
        (x.clamp(keys.front(), keys.back()).unsqueeze(1) - k.unsqueeze(0)).abs().argmin(1).contiguous();
    const int64_t* near = nearest.data_ptr<int64_t>();
    float* o = out.data_ptr<float>();
    // Sample tensors of the profiles met so far in this call, by key index.
    std::unordered_map<int64_t, at::Tensor> seen;
    for (int64_t i = 0; i < n; ++i) {
      auto it = seen.find(near[i]);
      if (it == seen.end())
        it = seen.emplace(near[i], load_hist_values(py::float_(keys[near[i]]))
                                       .to(at::kFloat)
                                       .contiguous())
                 .first;
      const at::Tensor& values = it->second;
      const int64_t count = values.numel();
      if (count == 0)
        qalix::raise(PyExc_ValueError, "leak-current sample file for profile " +
                                           qalix::str(py::float_(keys[near[i]])) + " holds no values");
      // One draw per element, in element order.
      const int64_t j = at::randint(0, count, {1}).item<int64_t>();
      o[i] = -values.data_ptr<float>()[j] * 100.0f;
    }
  }
  return out.to(ileak.device()).view(ileak.sizes());
}

}  // namespace

QALIX_MODULE(mismatch, m) {
  m.doc() = "Z7v1 leak-current mismatch drawn from per-profile sample files.";
  qalix::import_as(m, "os");
  qalix::import_as(m, "torch");

  py::dict profiles;
  for (const Profile& p : kProfiles) {
    py::dict entry;
    entry["idc"] = py::float_(p.idc);
    entry["vdc1"] = py::float_(p.vdc1);
    entry["vdc2"] = py::float_(p.vdc2);
    entry["histogram_csv"] = py::str(std::string("histograms/histogram_mean_") + p.label + ".csv");
    profiles[py::float_(p.key)] = entry;
  }
  m.attr("ileak_profiles") = profiles;
  py::list keys = qalix::builtin("sorted")(profiles);
  m.attr("_ILEAK_KEYS") = keys;
  m.attr("_HIST_CACHE") = py::dict();

  qalix::def(m, "_load_hist_values(profile_key)", &load_hist_values,
             "Return 1D torch tensor of histogram sample values for this ileak key.");

  py::object sampler = qalix::def(
      m, "_sample_mismatch(ileak)", &sample_mismatch,
      "Replace every nominal leak current of `ileak` by -100 times a value drawn from the\n"
      "samples of the nearest leak-current profile.  Returns a float32 tensor of ileak's\n"
      "shape on ileak's device.");
  m.attr("_sample_mismatch") = qalix::no_grad(sampler);
}
