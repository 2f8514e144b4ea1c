// Launch records shared by the binding side (host compiler, torch) and the kernel side
// (nvcc, hipcc, or the host compiler for the host build).  Torch-free and runtime-free:
// a binding never includes a GPU runtime header; it fills a Launch, calls the launcher
// function that the kernel source defines, and reads the runtime's last error through
// last_error().  See qalix/gpu/kernel.h for how a kernel source is written.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qalix {
namespace gpu {

struct Dim3 {
  unsigned x = 1, y = 1, z = 1;
};

// Grid, block, dynamic shared memory and the stream (cudaStream_t / hipStream_t as a
// pointer; ignored by the host build).
struct Launch {
  Dim3 grid;
  Dim3 block;
  std::size_t shared_bytes = 0;
  void* stream = nullptr;
};

// Float16 elements as the bindings hand them over (at::Half storage); the kernel side
// reinterprets them as its half type.
using half_bits = std::uint16_t;

// The runtime's last error: code 0 is success.  Reading it clears it, as the runtimes'
// own last-error calls do.  Defined once per module, in the kernel translation unit.
struct Status {
  int code = 0;
  const char* text = "no error";
};
Status last_error();

// "CUDA", "HIP" or "host": the runtime this module was built against.
const char* runtime_name();

}  // namespace gpu
}  // namespace qalix
