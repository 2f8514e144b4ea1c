// Frontend modules of the two chip generations: the filterbank stage that stands first in
// a hardware network and feeds its first hardware layer.
//
// A frontend holds one gain per filter, `weight` [n].  Each gain is the diagonal weight of
// the synapse between filter i and neuron i of the following layer, so a step of filter
// outputs x [..., n] becomes that layer's one-step input
//
//   x * t(g),   t(g) = fo g - to g^3 (Z7v1),   t(g) = fo g (Z7v2),
//
// t being the family's synapse transfer of one weight without mismatch, g the gains
// (fake-quantized over the family's weight range when `quantization_bit` is set).  Gains
// start at half the family's w_max; t rises with the gain on [0, w_max].  The frontend has
// no state: it can be called on one step [B, n] or a whole sequence [B, T, n] alike.
#include "snn/hw_layer.h"

namespace py = pybind11;
namespace hw = qalix::hw;
namespace layers = qalix::layers;
using qalix::global;
using qalix::Name;

namespace {

struct Names {
  Name weight{"weight"}, n{"n"}, bits{"quantization_bit"}, qp{"qp"}, dsp{"dsp"},
      fo{"fo"}, to{"to"}, target{"target_device"}, training{"training"},
      quantizer{"_quantizer"};
};
const Names& names() {
  static const Names* n = new Names();
  return *n;
}

// The family a class is made for: the names of its records in this module and whether its
// synapse transfer has the cubic term.
struct Family {
  const char* cls;
  const char* tag;
  const char* quant_params;
  const char* synaptic_params;
  bool cubic;
};
constexpr Family kFamilies[] = {
    {"Z7v1Frontend", "z7v1", "_Z7QP", "_Z7DSP", true},
    {"Z7v2Frontend", "z7v2", "_Z8QP", "_Z8DSP", false},
};

// c * t for a record field c that is a tensor (moved to t's device and dtype) or a number.
at::Tensor scaled(py::handle c, const at::Tensor& t) {
  if (THPVariable_Check(c.ptr())) return at::mul(t, hw::tensor(c).to(t.device(), t.scalar_type()));
  return at::mul(t, qalix::as_double(c));
}

// ------------------------------------------------------------------ construction

void frontend_init(const Family& family, py::handle self, py::handle n, py::handle quantization_bit,
                   py::handle device) {
  qalix::nn_module_class().attr("__init__")(self);
  qalix::require_int(n, "n");
  if (qalix::num::compare(n, py::int_(1), Py_LT))
    qalix::raise(PyExc_ValueError, std::string(family.cls) + ": n must be at least 1, got " +
                                       qalix::str(n));
  global("check_quant_parameters")(quantization_bit);
  hw::store(self, {{"n", n}, {"quantization_bit", quantization_bit}});
  const bool gpu = hw::store_device(self, device, family.cls);  // the GPU check comes first
  py::object qp = global(family.quant_params)();
  hw::store(self, {{"qp", qp}, {"dsp", global(family.synaptic_params)()}});

  const at::Tensor gains = at::full({qalix::index_value(n, "n").value()},
                                    qalix::as_double(qp.attr("w_max")) / 2.0,
                                    at::TensorOptions().dtype(at::kFloat).device(
                                        gpu ? layers::gpu_device() : at::Device(at::kCPU)));
  py::setattr(self, names().weight, layers::parameter(hw::obj(gains)));
}

// ------------------------------------------------------------------ step

// The gains as the layer sees them: fake-quantized with the current quantization_bit over
// the current range of `qp`, in the frontend's training mode, else the weight itself.  The
// quantizer is kept (as `_quantizer`, with the bit width, record and bounds it was made
// from) and made again when one of them has been replaced.
at::Tensor gains(py::handle self) {
  const Names& nm = names();
  at::Tensor g = qalix::tensor_attr(self, nm.weight);
  py::object bits = qalix::get_attr(self, nm.bits);
  if (bits.is_none()) return g;
  py::object qp = qalix::get_attr(self, nm.qp);
  py::tuple key = py::make_tuple(bits, qp, qp.attr("w_min"), qp.attr("w_max"));
  py::object kept = qalix::find_attr(self, nm.quantizer);
  py::object quantizer;
  if (kept && PyTuple_Check(kept.ptr()) && py::len(kept) == 5) {
    bool same = true;
    for (size_t i = 0; i < 4 && same; ++i) same = py::tuple(kept)[i].is(key[i]);
    if (same) quantizer = py::tuple(kept)[4];
  }
  if (!quantizer) {
    quantizer = global("FakeQuantize")(py::arg("bits") = bits, py::arg("quant_params") = qp);
    py::setattr(self, nm.quantizer, py::make_tuple(key[0], key[1], key[2], key[3], quantizer));
  }
  py::setattr(quantizer, nm.training, qalix::get_attr(self, nm.training));
  return quantizer(hw::obj(g)).cast<at::Tensor>();
}

// t(g) = fo g - to g^3, or fo g without the cubic term.
at::Tensor transfer(py::handle self, const at::Tensor& g, bool cubic) {
  const Names& nm = names();
  py::object dsp = qalix::get_attr(self, nm.dsp);
  const at::Tensor linear = scaled(dsp.attr(nm.fo), g);
  if (!cubic) return linear;
  return at::sub(linear, scaled(dsp.attr(nm.to), at::mul(at::mul(g, g), g)));
}

at::Tensor frontend_forward(const Family& family, py::handle self, py::handle input) {
  const at::Tensor& x = qalix::as_tensor(input, "x");
  py::object n = qalix::get_attr(self, names().n);
  const int64_t channels = x.dim() > 0 ? x.size(-1) : 0;
  if (x.dim() == 0 || !qalix::num::compare(py::int_(channels), n, Py_EQ))
    qalix::raise(PyExc_ValueError,
                 std::string(family.cls) + ": the last dimension of x must hold n = " +
                     qalix::str(n) + " filter outputs, got " +
                     (x.dim() == 0 ? std::string("a 0-dimensional tensor")
                                   : std::to_string(channels)) + " (x of shape " +
                     qalix::str(py::tuple(py::cast(x.sizes().vec()))) + ")");
  const at::Device dev = hw::target_of(self);
  return at::mul(x.to(dev, at::kFloat), transfer(self, gains(self), family.cubic));
}

std::string extra_repr(py::handle self) {
  const Names& nm = names();
  return "n=" + qalix::repr(qalix::get_attr(self, nm.n)) +
         ", quantization_bit=" + qalix::repr(qalix::get_attr(self, nm.bits)) +
         ", device=" + qalix::repr(self.attr("device"));
}

}  // namespace

QALIX_MODULE(frontend, m) {
  m.doc() = "Frontends of Z7v1 and Z7v2 networks: per-filter gains that feed the first "
            "hardware layer.";
  py::module_ torch = qalix::torch_module();
  m.attr("torch") = torch;
  m.attr("nn") = torch.attr("nn");
  qalix::from_import(m, "qalixsdk.backend.quantization", {"FakeQuantize", "check_quant_parameters"});
  py::module_ z7 = py::module_::import("qalixsdk.backend.Z7.consts");
  py::module_ z8 = py::module_::import("qalixsdk.backend.Z8.consts");
  m.attr("_Z7QP") = z7.attr("QuantParams");
  m.attr("_Z7DSP") = z7.attr("SynapticParams");
  m.attr("_Z8QP") = z8.attr("QuantParams");
  m.attr("_Z8DSP") = z8.attr("SynapticParams");
  layers::define_require_cuda(m);

  for (const Family& family : kFamilies) {
    const std::string chip = family.cubic ? "Z7v1" : "Z7v2";
    const std::string transfer_text = family.cubic ? "fo g - to g^3" : "fo g";
    qalix::Class cls(
        m, family.cls, py::make_tuple(qalix::nn_module_class()),
        "Frontend of a " + chip + " network: one gain per filter, feeding the first hardware "
        "layer.\n\n"
        "forward(x) maps filter outputs x [..., n] (one step [B, n] or a sequence [B, T, n])\n"
        "to that layer's input x * t(g), t(g) = " + transfer_text + " being the " + chip +
        " synapse\ntransfer of the gains g = weight (fake-quantized when quantization_bit is "
        "set).\nGains start at w_max / 2 of the family's weight range. No state.");
    cls.attr("hw_family", py::str(family.tag)).attr("hw_module_kind", py::str("frontend"));
    cls.def("__init__(self, n, quantization_bit=None, device='cpu')",
            [&family](py::handle self, py::handle n, py::handle bits, py::handle device) {
              frontend_init(family, self, n, bits, device);
            })
        .def("forward(self, x)",
             [&family](py::handle self, py::handle x) { return frontend_forward(family, self, x); },
             "x [..., n] as float32 on target_device, times the transfer of the gains.")
        .def("extra_repr(self)", &extra_repr);
  }
}
