// Test module of the GPU frame (host build): runs the probe kernels on an emulated grid
// with any launch configuration, and exposes the interpreter guard's comparison.
#include "qalix/gpu/binding.h"
#include "frame_probe.h"

namespace {
using at::Tensor;
using qalix::gpu::Launch;

// `resize` fills missing dimensions with 1 and drops any past the third, e.g. grid {4} becomes {4,
// 1, 1}.
Launch make_launch(std::vector<unsigned> grid, std::vector<unsigned> block, std::size_t shared) {
  grid.resize(3, 1);
  block.resize(3, 1);
  Launch L;
  L.grid = {grid[0], grid[1], grid[2]};
  L.block = {block[0], block[1], block[2]};
  L.shared_bytes = shared;
  return L;
}

// Threads of one block, or of the whole grid, e.g. block {8, 2} and grid {3} give 16 per block and
// 48 in all.
std::size_t count(const Launch& L, bool per_block) {
  std::size_t t = std::size_t(L.block.x) * L.block.y * L.block.z;
  return per_block ? t : t * L.grid.x * L.grid.y * L.grid.z;
}

// Runs a probe kernel; returns its outputs, or raises the post-launch error.
std::vector<Tensor> run(const std::string& kernel, std::vector<unsigned> grid,
                        std::vector<unsigned> block, std::size_t shared, int rounds,
                        std::optional<Tensor> input) {
  using namespace frame_probe;
  const Launch L = make_launch(grid, block, shared);
  const auto i32 = at::TensorOptions().dtype(at::kInt);
  std::vector<Tensor> outs;
  if (kernel == "barrier_rounds") {
    // One slot per block along grid x, per round, per thread of a block, set to -1 so that slots
    // the kernel never wrote show up.
    auto out = at::full({int64_t(L.grid.x), rounds, int64_t(count(L, true))}, -1, i32);
    launch_barrier_rounds(L, out.data_ptr<int>(), rounds);
    outs = {out};
  } else if (kernel == "static_shared") {
    // One float per thread of the grid; -1 marks a thread that wrote nothing.
    auto out = at::full({int64_t(count(L, false))}, -1.0f);
    launch_static_shared(L, out.data_ptr<float>());
    outs = {out};
  } else if (kernel == "atomic_count") {
    // Float and int totals both start at zero so the kernel's atomic adds can be counted directly.
    auto total = at::zeros({1});
    auto itotal = at::zeros({1}, i32);
    launch_atomic_count(L, total.data_ptr<float>(), itotal.data_ptr<int>());
    outs = {total, itotal};
  } else if (kernel == "indices") {
    // Twelve ints per thread of the grid, each starting at -1.
    auto out = at::full({int64_t(count(L, false)), 12}, -1, i32);
    launch_indices(L, out.data_ptr<int>());
    outs = {out};
  } else if (kernel == "half_roundtrip") {
    // This kernel needs `input`, a float tensor.
    const Tensor& x = *input;
    // The half result has the shape of `x`; its storage is handed to the kernel as raw half bits.
    auto y = at::empty(x.sizes(), x.options().dtype(at::kHalf));
    auto back = at::empty_like(x);
    launch_half_roundtrip(L, x.data_ptr<float>(),
                          reinterpret_cast<qalix::gpu::half_bits*>(y.data_ptr<at::Half>()),
                          back.data_ptr<float>(), int(x.numel()));
    outs = {y, back};
  } else if (kernel == "read_unwritten_shared") {
    // Sized by block x only: one value per thread along x.
    auto out = at::zeros({int64_t(L.block.x)});
    launch_read_unwritten_shared(L, out.data_ptr<float>());
    outs = {out};
  } else if (kernel == "deep_stack") {
    auto out = at::zeros({1}, i32);
    // `rounds` is passed as the kernel's byte count.
    launch_deep_stack(L, rounds, out.data_ptr<int>());
    outs = {out};
  } else {
    // An unknown kernel name raises KeyError and launches nothing.
    qalix::raise(PyExc_KeyError, kernel);
  }
  // Runs after every branch, so an error from the launch surfaces here instead of being returned
  // with the outputs.
  QALIX_GPU_CHECK_LAUNCH("run");
  return outs;
}
}  // namespace

QALIX_GPU_MODULE(m) {
  qalix::gpu::def_op(m, "run(kernel, grid, block, shared, rounds, input, /)", &run,
                     "Run a probe kernel on the emulated grid.");
  qalix::gpu::def_op(
      m, "interpreter_mismatch(compiled, running, /)",
      [](const std::string& compiled, const std::string& running) {
        return qalix::gpu::interpreter_mismatch(compiled.c_str(), running.c_str());
      },
      "The interpreter guard's ImportError text, or None.");
  // The Python version built for and the runtime name, so tests can compare them with
  // interpreter_mismatch.
  m.attr("BUILT_FOR") = QALIX_GPU_PYVERSION;
  m.attr("RUNTIME") = qalix::gpu::runtime_name();
}
