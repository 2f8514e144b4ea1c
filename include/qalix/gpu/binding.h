// GPU extension frame, binding side (host compiler, torch).  See qalix/gpu/kernel.h for
// the whole picture.  A binding source reads:
//
//   #include "qalix/gpu/binding.h"
//   #include "include/kernels.h"              // the launchers, torch-free
//
//   static std::vector<at::Tensor> forward(const at::Tensor& x, ..., int threads) {
//     ...checks (on_device(t) is this build's device test)...
//     qalix::gpu::check_launch_limits("forward_binding", x, threads);
//     auto h = at::empty_like(x);
//     auto y = qalix::gpu::new_spikes(x);
//     const int B = int(x.size(0)), T = int(x.size(1)), N = int(x.size(2));
//     if (qalix::gpu::any_work(B, T, N)) {
//       launch_my_kernel(qalix::gpu::ff_launch(B, N, threads), qalix::gpu::f32(x), ...,
//                        qalix::gpu::half_ptr(y), B, T, N);
//       QALIX_GPU_CHECK_LAUNCH("forward_binding");
//     }
//     return {h, y};
//   }
//
//   QALIX_GPU_MODULE(m) {
//     qalix::gpu::def_op(m, "forward_binding(x, A, threads, /)", &forward, "Doc text");
//   }
//
// The module name comes from the build (QALIX_GPU_MODULE_NAME: <stem>_cuda, _hip, _host),
// as does the backend (QALIX_GPU_BACKEND_CUDA / _HIP / _HOST).
#pragma once

#include <c10/core/DeviceType.h>
#include <c10/core/impl/DeviceGuardImplInterface.h>

#include <cstring>
#include <optional>
#include <string>

#include "qalix/gpu/launch.h"
#include "qalix/native.h"

#if !defined(QALIX_GPU_BACKEND_CUDA) && !defined(QALIX_GPU_BACKEND_HIP) && \
    !defined(QALIX_GPU_BACKEND_HOST)
#error "build GPU extensions through qalix_add_gpu_extension (cmake/kernels.cmake)"
#endif

namespace qalix {
namespace gpu {

// ------------------------------------------------------------------ device of this build
// The GPU builds accept tensors of the framework's CUDA device type (HIP builds of the
// framework report their GPUs under it too); the host build accepts CPU tensors instead.
#if defined(QALIX_GPU_BACKEND_HOST)
constexpr c10::DeviceType kDeviceType = c10::DeviceType::CPU;
#else
constexpr c10::DeviceType kDeviceType = c10::DeviceType::CUDA;
#endif

inline bool on_device(const at::Tensor& t) { return t.device().type() == kDeviceType; }

// The framework's current stream of the current device, from the device guard (so only
// core headers are needed); null on the host build.
inline void* current_stream() {
#if defined(QALIX_GPU_BACKEND_HOST)
  return nullptr;
#else
  const auto* impl = c10::impl::getDeviceGuardImpl(c10::DeviceType::CUDA);
  c10::Stream s = impl->getStream(impl->getDevice());
  return s.native_handle();
#endif
}

// ------------------------------------------------------------------ tensor arguments
// A binding's tensor arguments, each named once in a list in argument order: its name (the
// shape checks find tensors by name and their messages name them) and the dtype the kernels
// read it as.
struct TensorArg {
  const char* name;
  const at::Tensor& t;
  at::ScalarType dtype = at::kFloat;
  bool dtype_last = false;  // its dtype is checked after the others of the same dtype
};
using TensorArgs = std::initializer_list<TensorArg>;

// The argument called `name`, or null.
inline const at::Tensor* find(TensorArgs args, const char* name) {
  for (const TensorArg& a : args)
    if (std::strcmp(a.name, name) == 0) return &a.t;
  return nullptr;
}

// The family checks, in this order: every tensor's device, the dtype of each float32
// tensor (those marked dtype_last after the others), then of each float16 one, then every
// tensor's contiguity.  `messages` gives the
// texts of a family: device(), dtype(expected, got) and contig().
template <class Messages>
void check_tensors(TensorArgs args, const Messages& messages) {
  for (const TensorArg& a : args) TORCH_CHECK(on_device(a.t), messages.device());
  for (const at::ScalarType want : {at::kFloat, at::kHalf})
    for (const bool last : {false, true})
      for (const TensorArg& a : args)
        if (a.dtype == want && a.dtype_last == last)
          TORCH_CHECK(a.t.scalar_type() == want, messages.dtype(want, a.t.scalar_type()));
  for (const TensorArg& a : args) TORCH_CHECK(a.t.is_contiguous(), messages.contig());
}

// ------------------------------------------------------------------ limits
// Largest block of the runtimes, and the bound of the kernels' 32-bit signed indices.
constexpr int kMaxBlockThreads = 1024;
constexpr int64_t kIndexLimit = int64_t(1) << 31;

// B*T*N below 2^31: the kernels index elements in 32-bit signed arithmetic.  Sizes of an
// empty tensor may be large in the other dimensions, so the product is formed only where
// it cannot overflow.
inline bool fits_int32_index(int64_t B, int64_t T, int64_t N) {
  if (B == 0 || T == 0 || N == 0) return true;
  return B < kIndexLimit && T < kIndexLimit && N < kIndexLimit && B * T < kIndexLimit &&
         B * T * N < kIndexLimit;
}

// Limits the kernels rely on, after a binding's own checks: a block of 1 to 1024 threads
// (0 would divide by zero in the grid size), each of B, T and N below 2^31 even for an
// empty sequence (the bindings size outputs such as grad_Q [N, N] in 32-bit integers), and
// 32-bit element indices.
inline void check_launch_limits(const char* binding, const at::Tensor& x, int threads) {
  TORCH_CHECK(threads >= 1 && threads <= kMaxBlockThreads, "threads must be between 1 and 1024 (",
              binding, ")");
  TORCH_CHECK(x.size(0) < kIndexLimit && x.size(1) < kIndexLimit && x.size(2) < kIndexLimit,
              "B, T and N must each stay below 2^31 (", binding, ")");
  TORCH_CHECK(fits_int32_index(x.size(0), x.size(1), x.size(2)), "B*T*N must stay below 2^31 (",
              binding, ")");
}

// (B, T, N) of a sequence x [B, T, N] as the kernels take them, once check_launch_limits
// has passed.
struct Btn {
  int B, T, N;
};
inline Btn btn(const at::Tensor& x) { return {int(x.size(0)), int(x.size(1)), int(x.size(2))}; }

// False for an empty sequence: the outputs are then complete (empty, or zero-filled
// accumulators) without a launch.
inline bool any_work(int64_t B, int64_t T, int64_t N) { return B > 0 && T > 0 && N > 0; }

// ------------------------------------------------------------------ outputs and pointers
// The spike output: float16, x's sizes and other options, uninitialised.
inline at::Tensor new_spikes(const at::Tensor& x) {
  return at::empty(x.sizes(), x.options().dtype(at::kHalf));
}

// Data pointers as the launchers take them.
inline const float* f32(const at::Tensor& t) { return t.data_ptr<float>(); }
inline float* f32_out(at::Tensor& t) { return t.data_ptr<float>(); }
inline half_bits* half_ptr(const at::Tensor& t) {
  return reinterpret_cast<half_bits*>(t.data_ptr<at::Half>());
}

// ------------------------------------------------------------------ launch geometry
// Feed-forward kernels: one thread per (sample, neuron), whose index g = block*blockDim +
// thread the kernels form in 32-bit signed arithmetic.  The grid is sized in 64 bits; a
// launch whose last thread index would pass 2^31 - 1 (a block size that does not divide
// 2^31, with B*N within one block of 2^31) is refused before anything runs.
inline Launch ff_launch(int B, int N, int threads) {
  const int64_t count = int64_t(B) * N;
  const int64_t grid = threads > 0 ? (count + threads - 1) / threads : 0;
  TORCH_CHECK(threads > 0 && grid < kIndexLimit && grid * threads <= kIndexLimit,
              "feed-forward launch of B*N = ", count, " threads in blocks of ", threads,
              " does not fit 32-bit thread indices");
  Launch L;
  L.grid.x = unsigned(grid);
  L.block.x = unsigned(threads);
  L.stream = current_stream();
  return L;
}

// Recurrent kernels: one block per sample.
inline Launch block_per_sample_launch(int B, int threads, std::size_t shared_bytes) {
  Launch L;
  L.grid.x = unsigned(B);
  L.block.x = unsigned(threads);
  L.shared_bytes = shared_bytes;
  L.stream = current_stream();
  return L;
}

// Dynamic shared memory of the recurrent kernels: Q (N*N floats), then `vectors` N-vectors
// of floats.
inline std::size_t recurrent_shared_bytes(int N, int vectors) {
  return std::size_t(N) * (N + vectors) * sizeof(float);
}

// ------------------------------------------------------------------ post-launch check
// Reads the runtime's last error; anything but success raises the framework's error with
// the runtime's text, the binding and the source position.
[[noreturn]] void raise_launch_error(const Status& s, const char* unit, const char* binding,
                                     int line);
inline void check_launch(const char* unit, const char* binding, int line) {
  const Status s = last_error();
  if (s.code != 0) raise_launch_error(s, unit, binding, line);
}
#define QALIX_GPU_CHECK_LAUNCH(binding) ::qalix::gpu::check_launch(__FILE__, binding, __LINE__)

// ------------------------------------------------------------------ operations
// An operation with positional parameters only: no parameter names are declared, so a
// keyword argument, or an argument that does not convert, fails with TypeError before the
// body runs.  `signature` is the text signature ("name(x, A, threads, /)"), which
// inspect.signature reads; __doc__ is exactly `doc`.
template <class F>
void def_op(py::module_& m, const std::string& signature, F&& f, const std::string& doc) {
  const std::string name = signature_name(signature);
  py::cpp_function fn(std::forward<F>(f), py::name(name.c_str()), py::scope(m),
                      py::doc(signed_doc(signature, doc).c_str()));
  m.add_object(name.c_str(), fn, /*overwrite=*/true);
}

// ------------------------------------------------------------------ module entry
// The interpreter guard: the running interpreter's version string must start with
// `compiled` ("3.11") and not continue with a digit.  Returns the ImportError text on a
// mismatch.
std::optional<std::string> interpreter_mismatch(const char* compiled, const char* running);
// Sets ImportError and returns false on a mismatch with the running interpreter.
bool interpreter_guard(const char* compiled);

}  // namespace gpu
}  // namespace qalix

#define QALIX_GPU_PYVERSION PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION)

// QALIX_GPU_MODULE(m) { ... }: the module entry point.  Before anything else it compares
// the interpreter with the version the module was built for; then it creates the module
// (no doc string) and runs the body.  A failure in the body raises ImportError
// ("initialization failed" when a Python error was pending, else the native exception's
// text).
#define QALIX_GPU_MODULE(m) QALIX_GPU_MODULE_AS(QALIX_GPU_MODULE_NAME, m)
#define QALIX_GPU_MODULE_AS(name, m) QALIX_GPU_MODULE_IMPL(name, m)
#define QALIX_GPU_MODULE_IMPL(name, m)                                                  \
  static void qalix_gpu_module_body(::pybind11::module_& m);                            \
  extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                                \
    if (!::qalix::gpu::interpreter_guard(QALIX_GPU_PYVERSION)) return nullptr;          \
    try {                                                                               \
      ::pybind11::detail::ensure_internals();                                           \
      static PyModuleDef def;                                                           \
      auto mod = ::pybind11::module_::create_extension_module(#name, nullptr, &def);    \
      ::pybind11::options options;                                                      \
      options.disable_function_signatures();                                            \
      qalix_gpu_module_body(mod);                                                       \
      return mod.ptr();                                                                 \
    }                                                                                   \
    PYBIND11_CATCH_INIT_EXCEPTIONS                                                      \
    return nullptr;                                                                     \
  }                                                                                     \
  static void qalix_gpu_module_body(::pybind11::module_& m)
