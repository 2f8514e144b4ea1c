// GPU extension frame, kernel side.
//
// How a GPU extension module is made
// ----------------------------------
// A module is two sources in its package folder, built three ways by
// `qalix_add_gpu_extension(<stem> <package dir> <binding .cpp> <kernel .cu>)` in
// cmake/kernels.cmake:
//
//   <stem>_cuda   kernels by nvcc (sm_86), binding by the host compiler; accepts CUDA tensors
//   <stem>_hip    kernels by hipcc (gfx10/gfx11, wave32), same binding;  accepts CUDA (ROCm) tensors
//   <stem>_host   kernels by the host compiler on an emulated grid;       accepts CPU tensors
//
// The kernel source (.cu) includes no torch header.  It starts with
//     #include "qalix/gpu/kernel.h"          // once per module: it also defines last_error()
// and is written as plain CUDA with these rules, so that the same text compiles everywhere:
//   - kernels are `__global__ void name(...)`; per-thread arithmetic goes into
//     `QX_HD` (host+device) inline functions, ideally in a torch-free header;
//   - dynamic shared memory: `QX_DYNAMIC_SHARED(float, smem);` (not `extern __shared__`);
//     static `__shared__` arrays are fine;
//   - barriers: `__syncthreads()` in uniform control flow (every thread of the block reaches
//     the same barriers).  Warp-synchronous code (lockstep, shuffles, __syncwarp) is not
//     available: the host build does not emulate warps;
//   - atomics: `atomicAdd` on float, int and unsigned;
//   - float16: `__half`, `__float2half`, `__half2float`; launchers receive `half_bits*` and
//     convert with `as_half(p)`;
//   - fast math: `qalix::gpu::fast_exp`, `fast_rcp` (the device's approximate instructions on
//     GPU builds, exact std::exp and 1/x on the host build); use fmaf() for fused
//     multiply-adds (the host kernel unit is compiled with -ffp-contract=off, so only
//     the fmaf() calls fuse there);
//   - each kernel gets a launcher, a plain host function declared in a torch-free header
//     that the binding includes too:
//         void launch_my_kernel(const qalix::gpu::Launch& L, const float* x, ..., int B) {
//           QX_LAUNCH(L, my_kernel, x, ..., B);
//         }
//
// The binding source (.cpp) includes "qalix/gpu/binding.h" (torch side: module entry with
// the interpreter guard, positional-only operations, the accepted device, the current stream
// and the post-launch error check; see that header).
#pragma once

#include <cmath>
#include <cstdint>

#include "qalix/gpu/launch.h"

#if defined(__HIPCC__)
#define QALIX_GPU_KERNEL_BACKEND_HIP 1
#include <hip/hip_fp16.h>
#include <hip/hip_runtime.h>
#elif defined(__CUDACC__)
#define QALIX_GPU_KERNEL_BACKEND_CUDA 1
#include <cuda_fp16.h>
#include <cuda_runtime.h>
#else
#define QALIX_GPU_KERNEL_BACKEND_HOST 1
#include <cstring>

#include "qalix/gpu/host_grid.h"
#endif

#if defined(QALIX_GPU_BACKEND_HOST) && !defined(QALIX_GPU_KERNEL_BACKEND_HOST)
#error "host build of a kernel source compiled by a GPU compiler"
#endif

// ------------------------------------------------------------------ host build vocabulary
#if defined(QALIX_GPU_KERNEL_BACKEND_HOST)
// Kernels get an FMA clone beside the baseline one, chosen when the library loads: fmaf()
// is then one instruction instead of a library call (same results; contraction stays off).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define __global__ __attribute__((target_clones("fma", "default")))
#else
#define __global__
#endif
#define __device__
#define __host__
#define __forceinline__ inline __attribute__((always_inline))
#define __launch_bounds__(...)
#define __shared__ static
#define threadIdx (::qalix::gpu::host::g_ctx.thread_idx)
#define blockIdx (::qalix::gpu::host::g_ctx.block_idx)
#define blockDim (::qalix::gpu::host::g_ctx.block_dim)
#define gridDim (::qalix::gpu::host::g_ctx.grid_dim)

inline void __syncthreads() { ::qalix::gpu::host::block_barrier(); }

// Fibers switch only at barriers, so a read-modify-write is atomic with respect to the
// other threads of the grid.
template <class T>
inline T qalix_host_atomic_add(T* address, T value) {
  T old = *address;
  *address = old + value;
  return old;
}
inline float atomicAdd(float* a, float v) { return qalix_host_atomic_add(a, v); }
inline double atomicAdd(double* a, double v) { return qalix_host_atomic_add(a, v); }
inline int atomicAdd(int* a, int v) { return qalix_host_atomic_add(a, v); }
inline unsigned atomicAdd(unsigned* a, unsigned v) { return qalix_host_atomic_add(a, v); }

// IEEE binary16 storage with round-to-nearest-even conversion.
struct __half {
  std::uint16_t bits;
};
inline __half __float2half(float f) {
  std::uint32_t x;
  std::memcpy(&x, &f, 4);
  const std::uint32_t sign = (x >> 16) & 0x8000u;
  const std::uint32_t abs = x & 0x7fffffffu;
  std::uint16_t h;
  if (abs >= 0x7f800000u) {  // inf, nan
    h = std::uint16_t(sign | 0x7c00u | (abs > 0x7f800000u ? 0x200u : 0u));
  } else if (abs >= 0x477ff000u) {  // rounds to >= 65520: overflow
    h = std::uint16_t(sign | 0x7c00u);
  } else if (abs >= 0x38800000u) {  // normal half
    const std::uint32_t mant = abs & 0x7fffffu;
    std::uint32_t v = ((abs >> 23) - 112u) << 10 | (mant >> 13);
    const std::uint32_t rest = mant & 0x1fffu;
    if (rest > 0x1000u || (rest == 0x1000u && (v & 1u))) ++v;
    h = std::uint16_t(sign | v);
  } else if (abs >= 0x33000000u) {  // subnormal half (or rounds up to the smallest)
    const std::uint32_t e = abs >> 23;
    const std::uint32_t mant = (abs & 0x7fffffu) | 0x800000u;
    const std::uint32_t shift = 126u - e;  // 14..24
    std::uint32_t v = mant >> shift;
    const std::uint32_t rest = mant & ((1u << shift) - 1u);
    const std::uint32_t halfway = 1u << (shift - 1u);
    if (rest > halfway || (rest == halfway && (v & 1u))) ++v;
    h = std::uint16_t(sign | v);
  } else {
    h = std::uint16_t(sign);
  }
  return __half{h};
}
inline float __half2float(__half h) {
  const std::uint32_t sign = std::uint32_t(h.bits & 0x8000u) << 16;
  const std::uint32_t exp = (h.bits >> 10) & 0x1fu;
  std::uint32_t mant = h.bits & 0x3ffu;
  std::uint32_t x;
  if (exp == 0x1fu) {
    x = sign | 0x7f800000u | (mant << 13);
  } else if (exp != 0) {
    x = sign | ((exp + 112u) << 23) | (mant << 13);
  } else if (mant == 0) {
    x = sign;
  } else {  // subnormal: normalise
    std::uint32_t e = 113u;
    while (!(mant & 0x400u)) {
      mant <<= 1;
      --e;
    }
    x = sign | (e << 23) | ((mant & 0x3ffu) << 13);
  }
  float f;
  std::memcpy(&f, &x, 4);
  return f;
}
#endif

// ------------------------------------------------------------------ common vocabulary
#define QX_HD __host__ __device__ __forceinline__

#if defined(QALIX_GPU_KERNEL_BACKEND_HOST)
#define QX_DYNAMIC_SHARED(type, name) \
  type* name = reinterpret_cast<type*>(::qalix::gpu::host::g_ctx.dynamic_shared)
#define QX_LAUNCH(L, kernel, ...) ::qalix::gpu::host::launch((L), kernel, __VA_ARGS__)
#else
#define QX_DYNAMIC_SHARED(type, name)                                  \
  extern __shared__ __align__(16) unsigned char qalix_dynamic_shared[]; \
  type* name = reinterpret_cast<type*>(qalix_dynamic_shared)
#endif

#if defined(QALIX_GPU_KERNEL_BACKEND_CUDA)
#define QX_LAUNCH(L, kernel, ...)                                                    \
  kernel<<<dim3((L).grid.x, (L).grid.y, (L).grid.z),                                 \
           dim3((L).block.x, (L).block.y, (L).block.z), (L).shared_bytes,            \
           static_cast<cudaStream_t>((L).stream)>>>(__VA_ARGS__)
#elif defined(QALIX_GPU_KERNEL_BACKEND_HIP)
#define QX_LAUNCH(L, kernel, ...)                                                          \
  hipLaunchKernelGGL(kernel, dim3((L).grid.x, (L).grid.y, (L).grid.z),                     \
                     dim3((L).block.x, (L).block.y, (L).block.z), (L).shared_bytes,        \
                     static_cast<hipStream_t>((L).stream), __VA_ARGS__)
#endif

namespace qalix {
namespace gpu {

// Device compilation pass of a GPU build (the host pass of nvcc/hipcc compiles QX_HD
// functions for the CPU too, where the device intrinsics do not exist).
#if defined(__CUDA_ARCH__) || defined(__HIP_DEVICE_COMPILE__)
#define QALIX_GPU_DEVICE_PASS 1
#endif

// e^x: the device's fast approximate exponential on GPU builds, exact on the host build.
QX_HD float fast_exp(float x) {
#if defined(QALIX_GPU_DEVICE_PASS)
  return __expf(x);
#else
  return std::exp(x);
#endif
}

// 1/x: the device's fast approximate reciprocal on GPU builds, exact on the host build.
QX_HD float fast_rcp(float x) {
#if defined(QALIX_GPU_DEVICE_PASS) && defined(QALIX_GPU_KERNEL_BACKEND_HIP)
  return __frcp_rn(x);  // v_rcp_f32
#elif defined(QALIX_GPU_DEVICE_PASS)
  return __fdividef(1.0f, x);  // MUFU.RCP
#else
  return 1.0f / x;
#endif
}

inline __half* as_half(half_bits* p) { return reinterpret_cast<__half*>(p); }
inline const __half* as_half(const half_bits* p) { return reinterpret_cast<const __half*>(p); }

// ------------------------------------------------------------------ runtime of this module
// Defined here, so kernel.h is included by exactly one translation unit per module.
#if defined(QALIX_GPU_KERNEL_BACKEND_CUDA)
Status last_error() {
  cudaError_t e = cudaGetLastError();
  return Status{int(e), cudaGetErrorString(e)};
}
const char* runtime_name() { return "CUDA"; }
#elif defined(QALIX_GPU_KERNEL_BACKEND_HIP)
Status last_error() {
  hipError_t e = hipGetLastError();
  return Status{int(e), hipGetErrorString(e)};
}
const char* runtime_name() { return "HIP"; }
#else
Status last_error() { return host::take_last_error(); }
const char* runtime_name() { return "host"; }
#endif

}  // namespace gpu
}  // namespace qalix
