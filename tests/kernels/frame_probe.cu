// Kernels that exercise the frame's grid emulation: barriers, shared memory, atomics,
// indices, float16 conversion.
#include "qalix/gpu/kernel.h"
#include "frame_probe.h"

namespace {
__device__ __forceinline__ int linear_thread() {
  return threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
}
__device__ __forceinline__ int block_threads() { return blockDim.x * blockDim.y * blockDim.z; }
}  // namespace

// Each round every thread publishes a value, then reads its right neighbour's value of the
// same round: correct only if nobody passes a barrier before all have reached it.
__global__ void barrier_rounds(int* out, int rounds) {
  QX_DYNAMIC_SHARED(int, slot);
  const int n = block_threads(), tid = linear_thread(), b = blockIdx.x;
  for (int r = 0; r < rounds; ++r) {
    slot[tid] = b * 1000000 + r * 1000 + tid;
    __syncthreads();
    out[(b * rounds + r) * n + tid] = slot[(tid + 1) % n];
    __syncthreads();
  }
}

__global__ void static_shared(float* out) {
  __shared__ float buf[64];
  const int tid = threadIdx.x;
  buf[tid] = float(blockIdx.x * 100 + tid);
  __syncthreads();
  out[blockIdx.x * blockDim.x + tid] = buf[blockDim.x - 1 - tid];
}

__global__ void atomic_count(float* total, int* itotal) {
  atomicAdd(total, 1.0f);
  atomicAdd(itotal, 1);
}

__global__ void indices(int* out) {
  const int block = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
  int* o = out + (block * block_threads() + linear_thread()) * 12;
  o[0] = threadIdx.x, o[1] = threadIdx.y, o[2] = threadIdx.z;
  o[3] = blockIdx.x, o[4] = blockIdx.y, o[5] = blockIdx.z;
  o[6] = blockDim.x, o[7] = blockDim.y, o[8] = blockDim.z;
  o[9] = gridDim.x, o[10] = gridDim.y, o[11] = gridDim.z;
}

__global__ void half_roundtrip(const float* x, __half* y, float* back, int n) {
  for (int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x) {
    y[i] = __float2half(x[i]);
    back[i] = __half2float(y[i]);
  }
}

__global__ void read_unwritten_shared(float* out) {
  QX_DYNAMIC_SHARED(float, s);
  out[threadIdx.x] = s[threadIdx.x];
}

namespace frame_probe {
void launch_barrier_rounds(const Launch& L, int* out, int rounds) {
  QX_LAUNCH(L, barrier_rounds, out, rounds);
}
void launch_static_shared(const Launch& L, float* out) { QX_LAUNCH(L, static_shared, out); }
void launch_atomic_count(const Launch& L, float* total, int* itotal) {
  QX_LAUNCH(L, atomic_count, total, itotal);
}
void launch_indices(const Launch& L, int* out) { QX_LAUNCH(L, indices, out); }
void launch_half_roundtrip(const Launch& L, const float* x, half_bits* y, float* back, int n) {
  QX_LAUNCH(L, half_roundtrip, x, qalix::gpu::as_half(y), back, n);
}
void launch_read_unwritten_shared(const Launch& L, float* out) {
  QX_LAUNCH(L, read_unwritten_shared, out);
}
}  // namespace frame_probe

// Thread 1 writes `bytes` of locals: more than its stack holds when bytes > 32 KiB.
__global__ void deep_stack(int bytes, int* out) {
  if (threadIdx.x != 1) return;
  volatile unsigned char big[40000];
  const int n = bytes < 40000 ? bytes : 40000;
  for (int i = 0; i < n; ++i) big[i] = static_cast<unsigned char>(i);
  out[0] = big[n / 2];
}

namespace frame_probe {
void launch_deep_stack(const Launch& L, int bytes, int* out) { QX_LAUNCH(L, deep_stack, bytes, out); }
}  // namespace frame_probe
