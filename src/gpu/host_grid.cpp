// Fiber scheduler behind the host build's grid emulation (see qalix/gpu/host_grid.h).
//
// On x86-64 the context switch is a few instructions of our own: it saves the callee-saved
// general registers on the fiber's own stack and resumes with an indirect jump rather than
// `ret` (a return to another stack always misses the return predictor; the jump's target
// is the same for most switches).  The floating-point control words are left alone:
// kernels never change them, so every fiber runs with the launching thread's settings.
// Elsewhere (or with QALIX_GPU_HOST_UCONTEXT) the fibers are ucontext contexts: the same
// semantics, a slower switch.
#include "qalix/gpu/host_grid.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#if defined(__x86_64__) && !defined(QALIX_GPU_HOST_UCONTEXT)
#define QALIX_GPU_FIBER_ASM 1

extern "C" void qalix_gpu_fiber_switch(void** save_sp, void* load_sp);

asm(R"(
    .text
    .p2align 4
    .globl qalix_gpu_fiber_switch
    .hidden qalix_gpu_fiber_switch
    .type qalix_gpu_fiber_switch,@function
qalix_gpu_fiber_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    popq %rax
    jmp *%rax
    .size qalix_gpu_fiber_switch, .-qalix_gpu_fiber_switch
)");
#else
#include <ucontext.h>
#endif

namespace qalix {
namespace gpu {
namespace host {

Context g_ctx;

namespace {

// Fiber stacks lie side by side in one mapping backed by huge pages where the system allows
// it (a switch to another fiber then rarely misses the TLB); a canary at the bottom of each
// stack is checked after every block instead of guard pages, which would split them.
constexpr std::size_t kSlotBytes = 32 * 1024;
constexpr std::uint64_t kCanary = 0x51a7c0de51a7c0deull;

struct Fiber {
#if defined(QALIX_GPU_FIBER_ASM)
  void* sp;
#else
  ucontext_t uc;
#endif
  uint3 thread_idx;
  bool done;
};

std::mutex g_launch_mutex;
std::vector<Fiber> g_fibers;
unsigned char* g_stacks = nullptr;
#if defined(QALIX_GPU_FIBER_ASM)
void* g_scheduler_sp = nullptr;
#else
ucontext_t g_scheduler_uc;
#endif
std::size_t g_current = 0;
Body g_body = nullptr;
void* g_body_ctx = nullptr;
std::vector<unsigned char> g_shared;
Status g_last_error;

void yield_to_scheduler() {
#if defined(QALIX_GPU_FIBER_ASM)
  qalix_gpu_fiber_switch(&g_fibers[g_current].sp, g_scheduler_sp);
#else
  swapcontext(&g_fibers[g_current].uc, &g_scheduler_uc);
#endif
}

[[noreturn]] void fiber_entry() {
  g_body(g_body_ctx);
  g_fibers[g_current].done = true;
  yield_to_scheduler();
  __builtin_unreachable();
}

// One mapping for the largest block, reserved on first use (pages are touched only as the
// fibers use them), with a guard page below the lowest stack.
constexpr std::size_t kMaxFibers = 1024;
constexpr std::size_t kPage = 4096;

bool ensure_stacks() {
  if (g_stacks) return true;
  const std::size_t bytes = kPage + kMaxFibers * kSlotBytes;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  mprotect(p, kPage, PROT_NONE);
  madvise(static_cast<unsigned char*>(p) + kPage, kMaxFibers * kSlotBytes, MADV_HUGEPAGE);
  g_stacks = static_cast<unsigned char*>(p) + kPage;
  return true;
}

void release_stacks() {
  munmap(g_stacks - kPage, kPage + kMaxFibers * kSlotBytes);
  g_stacks = nullptr;
}

// Stack tops are coloured by a slot-dependent number of cache lines: at one and the same
// page offset, every fiber's hot frame would fall into the same cache sets.
std::uintptr_t stack_top(std::size_t slot) {
  auto top = reinterpret_cast<std::uintptr_t>(g_stacks + slot * kSlotBytes + kSlotBytes);
  return top - (slot % 64) * 64;
}

// A fiber about to start fiber_entry on the stack of `slot`.
void fresh_fiber(std::size_t slot) {
  *reinterpret_cast<std::uint64_t*>(g_stacks + slot * kSlotBytes) = kCanary;
  Fiber& f = g_fibers[slot];
  f.done = false;
#if defined(QALIX_GPU_FIBER_ASM)
  // Laid out as qalix_gpu_fiber_switch leaves a suspended fiber: six callee-saved
  // registers, then fiber_entry as the resume address and a null slot that stands for
  // fiber_entry's own return address (keeps the ABI's stack alignment).
  auto* w = reinterpret_cast<std::uint64_t*>(stack_top(slot));
  w[-1] = 0;
  w[-2] = reinterpret_cast<std::uint64_t>(&fiber_entry);
  for (int r = 3; r <= 8; ++r) w[-r] = 0;
  f.sp = w - 8;
#else
  getcontext(&f.uc);
  f.uc.uc_stack.ss_sp = g_stacks + slot * kSlotBytes + 64;
  f.uc.uc_stack.ss_size = stack_top(slot) - reinterpret_cast<std::uintptr_t>(f.uc.uc_stack.ss_sp);
  f.uc.uc_link = nullptr;
  makecontext(&f.uc, &fiber_entry, 0);
#endif
}

void resume(std::size_t slot) {
#if defined(QALIX_GPU_FIBER_ASM)
  qalix_gpu_fiber_switch(&g_scheduler_sp, g_fibers[slot].sp);
#else
  swapcontext(&g_scheduler_uc, &g_fibers[slot].uc);
#endif
}

void set_error(int code, const char* text) {
  if (g_last_error.code == 0) g_last_error = Status{code, text};
}

bool valid(const Launch& L) {
  const Dim3 &g = L.grid, &b = L.block;
  if (g.x == 0 || g.y == 0 || g.z == 0 || b.x == 0 || b.y == 0 || b.z == 0) return false;
  if (b.x > 1024 || b.y > 1024 || b.z > 64) return false;
  if (std::uint64_t(b.x) * b.y * b.z > 1024) return false;
  if (g.x > 0x7fffffffu || g.y > 65535 || g.z > 65535) return false;
  return true;
}

// Rounds: every live thread runs until its next barrier (or its end); a round ends when
// all have, which releases the barrier for all of them at once.
void run_block(std::size_t n) {
  static std::vector<std::size_t> live;
  live.clear();
  for (std::size_t i = 0; i < n; ++i) {
    fresh_fiber(i);
    live.push_back(i);
  }
  while (!live.empty()) {
    std::size_t kept = 0;
    for (std::size_t i : live) {
      Fiber& f = g_fibers[i];
      g_ctx.thread_idx = f.thread_idx;
      g_current = i;
      resume(i);
      if (!f.done) live[kept++] = i;
    }
    live.resize(kept);
  }
}

bool stacks_intact(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (*reinterpret_cast<std::uint64_t*>(g_stacks + i * kSlotBytes) != kCanary) return false;
  return true;
}

}  // namespace

void block_barrier() { yield_to_scheduler(); }

Status take_last_error() {
  std::lock_guard<std::mutex> lock(g_launch_mutex);
  Status s = g_last_error;
  g_last_error = Status{};
  return s;
}

void run_grid(const Launch& L, Body body, void* ctx) {
  std::lock_guard<std::mutex> lock(g_launch_mutex);
  if (!valid(L)) return set_error(9, "invalid configuration argument");
  if (L.shared_bytes > 48 * 1024) return set_error(1, "invalid argument");
  const std::size_t n = std::size_t(L.block.x) * L.block.y * L.block.z;
  if (!ensure_stacks()) return set_error(2, "out of memory");
  g_fibers.resize(std::max(g_fibers.size(), n));
  for (std::size_t i = 0; i < n; ++i)
    g_fibers[i].thread_idx = uint3{unsigned(i % L.block.x), unsigned(i / L.block.x % L.block.y),
                                   unsigned(i / (std::size_t(L.block.x) * L.block.y))};
  g_shared.resize(std::max<std::size_t>(L.shared_bytes, 16));

  g_body = body;
  g_body_ctx = ctx;
  g_ctx.block_dim = uint3{L.block.x, L.block.y, L.block.z};
  g_ctx.grid_dim = uint3{L.grid.x, L.grid.y, L.grid.z};
  g_ctx.dynamic_shared = g_shared.data();
  for (unsigned z = 0; z < L.grid.z; ++z)
    for (unsigned y = 0; y < L.grid.y; ++y)
      for (unsigned x = 0; x < L.grid.x; ++x) {
        g_ctx.block_idx = uint3{x, y, z};
        std::memset(g_shared.data(), 0xff, L.shared_bytes);
        run_block(n);
        if (!stacks_intact(n)) {
          release_stacks();  // fresh stacks for the next launch
          g_body = nullptr;
          g_body_ctx = nullptr;
          return set_error(700, "emulated thread stack overflow");
        }
      }
  g_body = nullptr;
  g_body_ctx = nullptr;
}

}  // namespace host
}  // namespace gpu
}  // namespace qalix
