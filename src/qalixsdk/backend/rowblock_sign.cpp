// Row-block sign parametrization of a 2-D weight W [rows, cols] (rows: inputs or sending
// neurons, cols: outputs).  Two tensors are trained instead of W:
//
//   theta_m [rows, cols]     one magnitude logit per weight
//   a       [n_blocks, cols] one sign logit per column of each block of `block_size` rows
//
//   W[r, c] = S[r / block_size, c] * max_abs * sigmoid(theta_m[r, c])
//   S = tanh(alpha * a) (soft)  or  +1 where a >= 0, -1 elsewhere (hard)
//
// so every block column shares one sign and every magnitude stays below max_abs.
//
// Per-block-column quantities are computed for all block columns at once on a zero-padded
// [n_blocks, block_size, cols] view (snn::RowBlocks); sums add the rows of a block in row
// order, and appended zero rows leave every sum's sign test as it is.
#include "qalix/flow.h"
#include "snn/row_blocks.h"

namespace py = pybind11;

namespace {

struct Names {
  qalix::Name rows{"rows"}, cols{"cols"}, block_size{"block_size"}, max_abs{"max_abs"},
      n_blocks{"n_blocks"}, theta_m{"theta_m"}, a{"a"}, alpha{"alpha"};
};
const Names& names() {
  static const Names* n = new Names();
  return *n;
}

int64_t int_attr(py::handle self, py::handle name) {
  return qalix::get_attr(self, name).cast<int64_t>();
}

// A Python number as the scalar the framework's operators would make of it; an int beyond
// 64 bits as the float Python arithmetic would make of it.
at::Scalar number(py::handle v) {
  if (PyLong_Check(v.ptr())) {
    int overflow = 0;
    const long long i = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (!overflow) return at::Scalar(static_cast<int64_t>(i));
  }
  return at::Scalar(qalix::as_double(v));
}

using qalix::to_float;

// A shape as Python writes a tuple: (2, 3, 4), (7,), ().
std::string shape_text(at::IntArrayRef sizes) {
  std::string out = "(";
  for (size_t i = 0; i < sizes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(sizes[i]);
  }
  if (sizes.size() == 1) out += ",";
  return out + ")";
}

void check_2d(const at::Tensor& w) {
  qalix::check_assert(w.dim() == 2, [&] {
    return "Expected 2D weight matrix, got shape " + shape_text(w.sizes());
  });
}

// The block layout of a parametrization: `rows` rows in `n_blocks` blocks of `block_size`.
snn::RowBlocks blocks_of(py::handle self) {
  const Names& n = names();
  return snn::RowBlocks{int_attr(self, n.rows), int_attr(self, n.cols), int_attr(self, n.block_size),
                        int_attr(self, n.n_blocks)};
}

// The dtype latents are computed in: float32 for the half-precision types, whose spacing
// near 1 (1 - 0.9999 rounds to 0) would turn bounded magnitudes into infinite logits.
at::ScalarType working_type(at::ScalarType t) {
  return t == at::kHalf || t == at::kBFloat16 ? at::kFloat : t;
}

at::Tensor inverse_sigmoid(const at::Tensor& x, double eps) {
  const at::Tensor xw = x.to(working_type(x.scalar_type()));
  const at::Tensor xc = at::clamp(xw, eps, 1.0 - eps);
  return at::log(xc / at::rsub(xc, 1)).to(x.scalar_type());
}

at::Tensor soft_block_sign(py::handle self) {
  return at::tanh(qalix::tensor_attr(self, names().alpha) * qalix::tensor_attr(self, names().a));
}

at::Tensor hard_sign_of(const at::Tensor& a) {
  const at::Tensor ones = at::ones_like(a);
  return at::where(a >= 0, ones, -ones);
}

at::Tensor hard_block_sign(py::handle self) { return hard_sign_of(qalix::tensor_attr(self, names().a)); }

at::Tensor constrained_weight(py::handle self, bool hard) {
  const Names& n = names();
  const at::Tensor mag =
      at::mul(at::sigmoid(qalix::tensor_attr(self, n.theta_m)), number(qalix::get_attr(self, n.max_abs)));
  const at::Tensor s_block = hard ? hard_block_sign(self) : soft_block_sign(self);
  return blocks_of(self).expand(s_block) * mag;
}

// +1 per block column whose mean is >= 0, -1 otherwise (a NaN mean included).
at::Tensor initial_block_signs(const snn::RowBlocks& b, const at::Tensor& w) {
  if (b.count == 0) return at::ones({0, b.cols}, w.options());
  const at::Tensor sums = b.row_order_sum(b.padded(w));
  const at::Tensor means = (sums / b.block_rows(sums.options())).to(w.scalar_type());
  const at::Tensor ones = at::ones({b.count, b.cols}, w.options());
  return at::where(means >= 0, ones, -ones);
}

void init(py::handle cls, py::handle self, const at::Tensor& W_init, py::handle block_size,
          py::handle max_abs, py::handle alpha_init) {
  qalix::call_super(cls, self, "__init__");
  check_2d(W_init);
  std::vector<py::object> shape = qalix::unpack(py::cast(W_init.sizes().vec()), 2);
  self.attr("rows") = shape[0];
  self.attr("cols") = shape[1];
  // The block height as an integer, with the interpreter's own TypeError for other kinds
  // ("'float' object cannot be interpreted as an integer").
  py::int_ size = py::reinterpret_steal<py::int_>(qalix::checked(PyNumber_Index(block_size.ptr())));
  qalix::index_value(size, "block_size");  // OverflowError beyond 64 bits
  if (qalix::num::compare(size, py::int_(1), Py_LT))
    qalix::raise(PyExc_ValueError, "block_size must be a positive integer, got " + qalix::str(size));
  self.attr("block_size") = size;
  self.attr("max_abs") = max_abs;
  self.attr("n_blocks") = qalix::global("ceil")(qalix::num::div(shape[0], size));

  const snn::RowBlocks b = blocks_of(self);
  py::object parameter = qalix::global("nn").attr("Parameter");
  at::Tensor theta, a;
  {
    c10::NoGradGuard no_grad;
    const at::Scalar m = number(max_abs);
    const at::Tensor w = W_init.to(working_type(W_init.scalar_type()));
    const at::Tensor scaled = at::clamp(at::clamp(w.abs(), 0.0, m) / m, 0.0001, 0.9999);
    theta = inverse_sigmoid(scaled, 1e-6).to(W_init.scalar_type());
    a = initial_block_signs(b, W_init);
  }
  self.attr("theta_m") = parameter(theta);
  self.attr("a") = parameter(a);
  // Made without a device, so on the framework's default device like any new tensor.
  py::object alpha = qalix::global("torch").attr("tensor")(
      to_float(alpha_init), py::arg("dtype") = py::cast(W_init.scalar_type()));
  self.attr("register_buffer")("alpha", alpha);
}

// Latents (theta_m, a) from which the soft form at sharpness `alpha` gives back W, block
// column by block column (see the class method's documentation).
std::pair<at::Tensor, at::Tensor> latents_of(const snn::RowBlocks& b, const at::Tensor& w,
                                             const at::Scalar& max_abs, double eps, double alpha) {
  const double hi = 1.0 - eps;
  if (b.count == 0) return {at::empty_like(w), at::empty({0, b.cols}, w.options())};
  const at::Tensor wb = b.padded(w);
  const at::Tensor max_mag = at::amax(wb.abs(), {1});                       // [G, C]
  const at::Tensor empty = max_mag.to(at::kDouble) <= eps;                  // host-double test
  const at::Tensor non_negative = b.row_order_sum(wb).to(w.scalar_type()) >= 0;

  const at::Tensor ones = at::ones_like(max_mag);
  const at::Tensor sign = at::where(empty.logical_or(non_negative), ones, -ones);
  const at::Tensor scale =
      at::where(empty, at::full_like(max_mag, hi), at::clamp(max_mag / max_abs, eps, hi));
  const at::Tensor s = at::clamp(scale * sign, -1.0 + eps, hi);
  at::Tensor a = at::log(at::add(s, 1) / at::rsub(s, 1)).mul(0.5).div(alpha);

  const at::Tensor abs_w = w.abs();
  const at::Tensor general = at::clamp(abs_w / b.expand(scale), 0.0, max_abs);
  const at::Tensor mag = at::where(b.expand(empty), abs_w, general);
  at::Tensor theta = inverse_sigmoid(at::clamp(mag / max_abs, eps, hi), 1e-6);
  return {std::move(theta), std::move(a)};
}

py::tuple state_from_constrained_weight(py::handle self, const at::Tensor& W, py::handle eps) {
  c10::NoGradGuard no_grad;
  const Names& n = names();
  check_2d(W);
  const int64_t rows = int_attr(self, n.rows), cols = int_attr(self, n.cols);
  qalix::check_assert(W.size(0) == rows && W.size(1) == cols, [&] {
    return "Expected weight shape " + shape_text({rows, cols}) + ", got " + shape_text(W.sizes());
  });
  const at::Tensor theta_m = qalix::tensor_attr(self, n.theta_m);
  const at::Tensor a = qalix::tensor_attr(self, n.a);
  py::object alpha = qalix::get_attr(self, n.alpha);
  const at::Tensor w = W.detach().to(theta_m.device(), working_type(theta_m.scalar_type()));
  const double alpha_value = to_float(alpha);
  const double eps_value = to_float(eps);
  const double sharpness = eps_value > alpha_value ? eps_value : alpha_value;

  auto [theta_new, a_new] = latents_of(blocks_of(self), w, number(qalix::get_attr(self, n.max_abs)),
                                       eps_value, sharpness);
  return py::make_tuple(theta_new.to(theta_m.options()), a_new.to(a.options()),
                        alpha.cast<at::Tensor>().detach().clone());
}

}  // namespace

QALIX_MODULE(rowblock_sign, m) {
  m.attr("torch") = qalix::torch_module();
  m.attr("nn") = qalix::torch_module().attr("nn");
  qalix::from_import(m, "math", {"ceil"});

  qalix::Class cls(
      m, "RowBlockSignParam", py::make_tuple(qalix::nn_module_class()),
      "Parametrization of a 2-D weight [rows, cols] under the row-block sign constraint.\n\n"
      "Constraints:\n"
      "  - every magnitude lies in [0, max_abs];\n"
      "  - one sign is shared per (block of 5 rows, column).\n\n"
      "For row block g and column c:\n"
      "  W[g*5:(g+1)*5, c] = tanh(alpha * a[g, c]) * max_abs * sigmoid(theta_m[g*5:(g+1)*5, c])");
  py::object type = cls.type();
  cls.def("__init__(self, W_init, block_size=5, max_abs=0.9, alpha_init=0.5)",
          [type](py::handle self, const at::Tensor& W_init, py::handle block_size,
                 py::handle max_abs, py::handle alpha_init) {
            init(type, self, W_init, block_size, max_abs, alpha_init);
          })
      .def("forward(self, orig_weight)",
           [](py::handle self, py::handle) { return constrained_weight(self, false); },
           "The soft constrained weight; orig_weight is not read.")
      .def("constrained_weight(self, hard=False)", &constrained_weight,
           "The weight [rows, cols]: block sign times max_abs * sigmoid(theta_m), with the "
           "soft sign tanh(alpha * a), or the hard sign (+1 where a >= 0, else -1) when hard "
           "is true.")
      .def("soft_block_sign(self)", &soft_block_sign, "tanh(alpha * a), [n_blocks, cols].")
      .def("hard_block_sign(self)", &hard_block_sign,
           "+1 where a >= 0 and -1 elsewhere (NaN included), [n_blocks, cols].")
      .def("expand_block_sign(self, s_block)",
           [](py::handle self, const at::Tensor& s_block) { return blocks_of(self).expand(s_block); },
           "[rows, cols]: each row of s_block repeated block_size times, cut to rows rows.")
      .def("set_alpha(self, alpha)",
           [](py::handle self, py::handle alpha) {
             const double value = to_float(alpha);
             qalix::tensor_attr(self, names().alpha).fill_(value);
           },
           "Fill the alpha buffer in place with float(alpha).")
      .def("harden_(self, large_value=10.0)",
           [](py::handle self, py::handle large_value) {
             c10::NoGradGuard no_grad;
             at::Tensor a = qalix::tensor_attr(self, names().a);
             a.copy_(hard_sign_of(a) * number(large_value));
           },
           "Set a in place to +-large_value by its hard sign (0 counts as +).")
      .def("state_from_constrained_weight(self, W, eps=1e-4)", &state_from_constrained_weight,
           "(theta_m, a, alpha) from which the soft form at the current alpha gives back the "
           "plain weight W, block column by block column: the block column takes the sign of "
           "its sum, its largest magnitude sets the soft sign, magnitudes are clamped to "
           "[eps, 1 - eps] of the block's scale.  A block column whose largest magnitude is at "
           "most eps counts as empty and comes back positive.  Nothing is changed; the results "
           "are new tensors.");

  qalix::def(m, "inverse_sigmoid(x, eps=1e-6)", &inverse_sigmoid,
             "log(x' / (1 - x')) with x' = x clamped to [eps, 1 - eps].");
}
