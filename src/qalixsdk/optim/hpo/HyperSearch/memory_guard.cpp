// The memory guard: the number of concurrent trials the host's memory and the cluster hold.
#include "search.h"

namespace hpo {

// Converts with pybind11's cast, which throws when the value cannot be taken as a 64-bit integer.
int64_t as_int(py::handle v) { return v.cast<int64_t>(); }

// Trials the CPU and GPU totals hold at the per-trial resources, capped at the trial count; e.g.
// 16 CPUs and 2 GPUs at cpu=4, gpu=1 give min(4, 2) = 2 trials.
int64_t resource_limited_concurrency(py::handle self) {
  py::object ray = qalix::global("ray");
  py::dict totals;
  // Without a running Ray the totals stay empty, so the CPU total falls back to os.cpu_count() (1
  // when unknown) and the GPU total to 0.
  if (qalix::truth(ray.attr("is_initialized")())) totals = ray.attr("cluster_resources")();
  const int64_t num_samples = as_int(attr(self, "_num_samples"));
  py::object cpu_count = qalix::global("os").attr("cpu_count")();
  const double total_cpu = totals.contains("CPU") ? as_double(totals["CPU"])
                           : cpu_count.is_none()  ? 1.0
                                                  : as_double(cpu_count);
  const double total_gpu = totals.contains("GPU") ? as_double(totals["GPU"]) : 0.0;
  py::object resources = attr(self, "_resources");
  auto per_trial = [&](const char* key) {
    py::object v = resources.attr("get")(key);
    return v.is_none() ? 0.0 : as_double(v);
  };
  const double per_cpu = per_trial("cpu"), per_gpu = per_trial("gpu");
  constexpr double unlimited = std::numeric_limits<double>::infinity();
  // A per-trial request of zero or less leaves that resource unlimited; a GPU request on a cluster
  // with no GPUs gives 0 trials.
  const double by_cpu = per_cpu <= 0 ? unlimited : std::floor(total_cpu / per_cpu);
  const double by_gpu = per_gpu <= 0 ? unlimited : std::floor(total_gpu / per_gpu);
  double by_resources = std::min(by_cpu, by_gpu);
  // Neither resource requested: the trial count alone limits concurrency.
  if (by_resources == unlimited) by_resources = static_cast<double>(num_samples);
  return static_cast<int64_t>(std::min(std::max(by_resources, 0.0), static_cast<double>(num_samples)));
}

void memory_line(const std::string& text) { qalix::print("[HyperSearch][memory] " + text); }

// The concurrency cap handed to Ray Tune: None or the user's cap when the estimate allows
// it, a lower cap when the user set none, else a refusal (strict) or a warning.
py::object apply_memory_guard(py::handle self, py::handle dataset_path) {
  require_exact(dataset_path, "dataset_path", &PyUnicode_Type);
  py::object explicit_cap = attr(self, "_max_concurrent_trials");
  // A disabled guard hands back the user's cap unchanged and writes no report.
  if (!qalix::truth(attr(self, "_memory_guard_enabled"))) return explicit_cap;

  const int64_t available = as_int(qalix::global("_get_available_ram_bytes")());
  if (available <= 0) {
    memory_line("Unable to detect available host RAM. Skipping memory pre-check.");
    return explicit_cap;
  }
  py::object data_cfg = self.attr("_static_data_cfg")();
  const int64_t dataset = as_int(self.attr("_estimate_dataset_size_bytes")(dataset_path, data_cfg));

  const double fraction = as_double(attr(self, "_memory_safety_fraction"));
  const double multiplier = as_double(attr(self, "_dataset_memory_multiplier"));
  const int64_t min_trial = as_int(attr(self, "_min_trial_memory_bytes"));
  // The budget is the safe share of available memory, e.g. 16 GiB at 0.8 gives 12.8 GiB.
  const int64_t budget = static_cast<int64_t>(std::trunc(static_cast<double>(available) * fraction));
  const double scaled = std::trunc(static_cast<double>(dataset) * multiplier);
  // An estimate beyond 64 bits is beyond any available memory too.
  if (!(scaled < 9.2e18) || std::max(static_cast<int64_t>(scaled), min_trial) > available) {
    qalix::raise(PyExc_RuntimeError,
                 "[HyperSearch][memory] Estimated single-trial RAM usage (" +
                     bytes_to_human(std::max(scaled, static_cast<double>(min_trial))) +
                     ") exceeds available host RAM (" + bytes_to_human(available) +
                     "). Reduce dataset/model footprint before running HPO.");
  }
  const int64_t per_trial = std::max(static_cast<int64_t>(scaled), min_trial);
  // At least one trial, even when a single trial exceeds the budget; e.g. a 12 GiB budget at 5 GiB
  // per trial gives 2.
  const int64_t by_memory = std::max<int64_t>(1, budget / std::max<int64_t>(1, per_trial));

  const int64_t by_resources = as_int(self.attr("_resource_limited_concurrency")());
  // Zero means some per-trial request exceeds the cluster's totals, so no trial could ever start.
  if (by_resources < 1) {
    py::object resources = attr(self, "_resources");
    qalix::raise(PyExc_RuntimeError,
                 "[HyperSearch] No trial can be scheduled with current resources. Requested "
                 "per-trial resources: cpu=" + qalix::str(resources.attr("get")("cpu")) +
                     ", gpu=" + qalix::str(resources.attr("get")("gpu")) + ".");
  }
  const int64_t num_samples = as_int(attr(self, "_num_samples"));
  // Without a user cap, the resource limit stands in as the requested concurrency.
  const int64_t requested = explicit_cap.is_none() ? by_resources : as_int(explicit_cap);
  const int64_t effective = std::min(requested, num_samples);
  if (effective < 1) qalix::raise(PyExc_ValueError, "Effective max concurrent trials must be >= 1.");
  // Example: 2 by memory, 4 by resources and 10 samples suggest 2.
  const int64_t suggested = std::min({by_memory, by_resources, num_samples});

  py::dict report;
  report["available_ram_bytes"] = available;
  report["safe_ram_budget_bytes"] = budget;
  report["dataset_size_bytes"] = dataset;
  report["estimated_per_trial_bytes"] = per_trial;
  report["max_trials_by_memory"] = by_memory;
  report["max_trials_by_resources"] = by_resources;
  report["effective_requested"] = effective;
  report["suggested_max_concurrent"] = suggested;
  // Multiplied as Python integers, so a large product does not overflow 64 bits.
  report["estimated_required_bytes"] = qalix::num::mul(py::int_(effective), py::int_(per_trial));
  // Stored before any refusal below, so the report is kept even when strict mode raises.
  self.attr("_last_memory_report") = report;

  memory_line("Dataset size: " + bytes_to_human(dataset) + " | Estimated RAM/trial: " +
              bytes_to_human(per_trial) + " | Available RAM: " + bytes_to_human(available) + ".");
  memory_line("Requested concurrent trials: " + std::to_string(effective) +
              " | Recommended max concurrent trials: " + std::to_string(suggested) + ".");
  if (per_trial > budget)
    memory_line("WARNING: estimated single-trial RAM usage (" + bytes_to_human(per_trial) +
                ") exceeds safe budget (" + bytes_to_human(budget) + ").");

  // Within the suggestion, the user's cap (possibly None) is passed through.
  if (effective <= suggested) return explicit_cap;
  // Only an unset cap is lowered automatically; with 4 requested by resources and 2 suggested, the
  // cap becomes 2.
  if (explicit_cap.is_none()) {
    memory_line("Auto-capping max concurrent trials to " + std::to_string(suggested) +
                " to reduce OOM risk.");
    return py::int_(suggested);
  }
  const std::string refusal = "[HyperSearch][memory] Requested concurrent trials (" +
                              std::to_string(effective) + ") exceed safe recommendation (" +
                              std::to_string(suggested) +
                              "). Reduce max_concurrent_trials, increase machine RAM, or "
                              "reduce dataset/model footprint.";
  // A user cap above the suggestion raises in strict mode; otherwise it is printed as a warning
  // and kept.
  if (qalix::truth(attr(self, "_memory_guard_strict"))) qalix::raise(PyExc_RuntimeError, refusal);
  qalix::print(refusal + " Proceeding because strict=False.");
  return explicit_cap;
}

}  // namespace hpo
