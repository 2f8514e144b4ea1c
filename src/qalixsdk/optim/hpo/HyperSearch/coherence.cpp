// Sign-topology coherence metrics of a model's weights.
#include "search.h"
#include "snn/row_blocks.h"

namespace hpo {

// ====================================================================== sign-topology metrics
//
// Under the chip's row-block sign convention every cell (a block of `block_size` rows, one
// column) of a weight carries one sign.  A cell's coherent magnitude is the magnitude of the
// side, positive or negative, that the cell's signed sum favours (a zero sum favours the
// positive side); a weight scores the coherent share of its whole magnitude, in percent.

// Adds the coherent and the total magnitude of `blocks` ([blocks, rows, columns]).
void add_block_magnitudes(const at::Tensor& blocks, at::Tensor& coherent, at::Tensor& total) {
  const at::Tensor magnitude = blocks.abs();
  const at::Tensor positive_cell = blocks.sum(1, /*keepdim=*/true).ge(0);
  const at::Tensor on_cell_side = at::where(positive_cell, blocks.gt(0), blocks.lt(0));
  coherent = coherent + (magnitude * on_cell_side).sum();
  total = total + magnitude.sum();
}

// A CPU weight of float or double: every block (in parallel) reads its rows twice, once for
// the column sums and once for the magnitudes; the blocks' sums are then added in block
// order, so the result does not depend on the number of threads.  The quotient is formed in
// the weight's dtype, as the tensor arithmetic below forms it.
template <class T>
double cpu_sign_coherence_pct(const at::Tensor& weight, int64_t block_size, double eps) {
  const at::Tensor w = weight.contiguous();
  const snn::RowBlocks layout = snn::RowBlocks::of(w, block_size);
  const int64_t blocks = layout.count, cols = layout.cols;
  std::vector<double> coherent(static_cast<size_t>(blocks)), total(static_cast<size_t>(blocks));
  const T* data = w.data_ptr<T>();
  const int64_t grain = std::max<int64_t>(1, 65536 / std::max<int64_t>(1, layout.height() * cols));
  at::parallel_for(0, blocks, grain, [&](int64_t begin, int64_t end) {
    // Per-column sums: the columns are independent, so the inner loops vectorise.
    std::vector<double> side(static_cast<size_t>(cols)), coh(side.size()), tot(side.size());
    for (int64_t b = begin; b < end; ++b) {
      const T* first = data + layout.start(b) * cols;
      const int64_t n = layout.length(b);
      std::fill(side.begin(), side.end(), 0.0);
      std::fill(coh.begin(), coh.end(), 0.0);
      std::fill(tot.begin(), tot.end(), 0.0);
      for (int64_t r = 0; r < n; ++r) {
        const T* row = first + r * cols;
        for (int64_t c = 0; c < cols; ++c) side[c] += row[c];
      }
      for (double& s : side) s = s >= 0.0 ? 1.0 : -1.0;  // a NaN sum takes the negative side
      for (int64_t r = 0; r < n; ++r) {
        const T* row = first + r * cols;
        for (int64_t c = 0; c < cols; ++c) {
          const double v = row[c];
          const double on_side = v * side[c];  // |v| when v lies on its cell's side
          coh[c] += on_side > 0.0 ? on_side : 0.0;
          tot[c] += std::abs(v);
        }
      }
      double block_coh = 0.0, block_tot = 0.0;
      for (int64_t c = 0; c < cols; ++c) {
        block_coh += coh[c];
        block_tot += tot[c];
      }
      coherent[b] = block_coh;
      total[b] = block_tot;
    }
  });
  double coh = 0.0, tot = 0.0;
  for (int64_t b = 0; b < blocks; ++b) {
    coh += coherent[b];
    tot += total[b];
  }
  // A NaN or infinite entry makes the score NaN (the magnitudes' sum is not finite).
  if (!std::isfinite(tot)) return std::numeric_limits<double>::quiet_NaN();
  const T t = static_cast<T>(tot), c = static_cast<T>(coh);
  if (static_cast<double>(t) <= eps) return 100.0;
  return static_cast<double>(c / (t + static_cast<T>(eps))) * 100.0;
}

// Other weights (other dtypes, other devices): all whole blocks in one pass of tensor
// operations and the shorter last block in another (snn::RowBlocks::parts), in the weight's dtype and on its
// device; only the total and the quotient are read back.
double sign_coherence_pct(const at::Tensor& weight, int64_t block_size, double eps) {
  if (weight.dim() != 2) return 0.0;
  if (block_size == 0) qalix::raise(PyExc_ValueError, "range() arg 3 must not be zero");
  if (weight.device().is_cpu() && block_size > 0 && weight.size(0) > 0 && weight.layout() == at::kStrided) {
    if (weight.scalar_type() == at::kFloat) return cpu_sign_coherence_pct<float>(weight, block_size, eps);
    if (weight.scalar_type() == at::kDouble) return cpu_sign_coherence_pct<double>(weight, block_size, eps);
  }
  at::Tensor coherent = at::zeros({}, weight.options());
  at::Tensor total = at::zeros({}, weight.options());
  if (block_size > 0 && weight.size(0) > 0) {
    for (const at::Tensor& part : snn::RowBlocks::of(weight, block_size).parts(weight))
      add_block_magnitudes(part, coherent, total);
  }
  const double t = total.item<double>();
  if (t <= eps) return 100.0;
  return (coherent / (total + eps)).item<double>() * 100.0;
}

// `block_size: int`, exactly; a size beyond 64 bits gives one block (or none, negative).
int64_t block_size_argument(py::handle value) {
  require_exact(value, "block_size", &PyLong_Type);
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow > 0) return std::numeric_limits<int64_t>::max();
  if (overflow < 0) return -1;
  return n;
}

double coherence_pct_call(py::handle weight, py::handle block_size, py::handle eps) {
  const double e = qalix::as_double(eps);
  const int64_t size = block_size_argument(block_size);
  if (!THPVariable_Check(weight.ptr()))
    qalix::raise(PyExc_TypeError, "weight must be a tensor, got " + qalix::type_text(weight));
  return sign_coherence_pct(THPVariable_Unpack(weight.ptr()), size, e);
}

// One entry per parametrized 2-D "weight" / "recurrent_weights" of the model's modules, in
// the order of named_modules(): "sign_topology/<module name>/<tensor>_coherence_pct" (the
// model itself is labelled with its class name).
py::dict collect_sign_topology(py::handle model, py::handle block_size) {
  const int64_t size = block_size_argument(block_size);
  py::object is_parametrized =
      py::module_::import("torch.nn.utils.parametrize").attr("is_parametrized");
  static const Name weight_name("weight"), recurrent_name("recurrent_weights");
  py::dict out;
  for (py::handle item : model.attr("named_modules")()) {
    const std::vector<py::object> named = qalix::unpack(item, 2);
    const py::object& module = named[1];
    for (const Name* tensor_name : {&weight_name, &recurrent_name}) {
      // A name that is parametrized exists; reading it computes the constrained weight once.
      if (!qalix::truth(is_parametrized(module, py::handle(*tensor_name)))) continue;
      py::object value = qalix::getattr_or_null(module, *tensor_name);
      if (!value || !THPVariable_Check(value.ptr())) continue;
      const at::Tensor w = THPVariable_Unpack(value.ptr());
      if (w.dim() != 2) continue;
      const double score = sign_coherence_pct(w.detach(), size, 1e-12);
      const std::string label = qalix::truth(named[0])
                                    ? qalix::str(named[0])
                                    : qalix::str(py::type::handle_of(module).attr("__name__"));
      out[py::str("sign_topology/" + label + "/" + qalix::str(*tensor_name) + "_coherence_pct")] = score;
    }
  }
  return out;
}

}  // namespace hpo
