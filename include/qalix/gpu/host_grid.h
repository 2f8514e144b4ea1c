// The host build's GPU: runs a kernel's grid on the calling CPU thread.
//
// Blocks run one after another in linear order.  The threads of a block are fibers (own
// stacks, switched by a few instructions) that a scheduler resumes in thread order; a
// fiber runs until it reaches __syncthreads() or returns.  When every live thread of the
// block waits at the barrier, all are released together, so no thread passes a barrier
// before every thread of its block has reached it: the semantics of a block barrier, with
// no reliance on warp lockstep.  Dynamic shared memory is one buffer per block, filled
// with NaN bytes before each block so that a kernel reading what it never wrote shows it;
// static __shared__ variables are function statics.  Fibers only switch at barriers, so
// atomic operations are plain read-modify-writes.  Launches are serialised by a mutex.
// Each thread has a 32 KiB stack; a thread that overran it sets the last error
// "emulated thread stack overflow" at the end of its block.
//
// Launch validation follows the GPU runtimes: an empty grid or block, a block of more than
// 1024 threads (x, y <= 1024, z <= 64), a grid beyond 2^31-1 x 65535 x 65535, or more than
// 48 KiB of dynamic shared memory set the last error instead of running anything.
#pragma once

#include <tuple>
#include <utility>

#include "qalix/gpu/launch.h"

namespace qalix {
namespace gpu {
namespace host {

struct uint3 {
  unsigned x, y, z;
};

// What the running fiber sees as threadIdx, blockIdx, blockDim, gridDim.
struct Context {
  uint3 thread_idx{0, 0, 0};
  uint3 block_idx{0, 0, 0};
  uint3 block_dim{1, 1, 1};
  uint3 grid_dim{1, 1, 1};
  unsigned char* dynamic_shared = nullptr;
};
extern Context g_ctx;

// __syncthreads() of the running fiber.
void block_barrier();

// Runs `body(ctx)` as every thread of every block of the launch `L`; on an invalid
// configuration sets the last error and runs nothing.
using Body = void (*)(void*);
void run_grid(const Launch& L, Body body, void* ctx);

Status take_last_error();

template <class... P, class... A>
void launch(const Launch& L, void (*kernel)(P...), A&&... args) {
  static_assert(sizeof...(P) == sizeof...(A), "kernel argument count");
  struct Pack {
    void (*kernel)(P...);
    std::tuple<P...> args;
  };
  Pack pack{kernel, std::tuple<P...>(std::forward<A>(args)...)};
  run_grid(
      L,
      [](void* p) {
        auto* pk = static_cast<Pack*>(p);
        std::apply(pk->kernel, pk->args);
      },
      &pack);
}

}  // namespace host
}  // namespace gpu
}  // namespace qalix
