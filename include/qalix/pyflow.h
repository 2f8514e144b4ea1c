// Python control flow and value idioms for module code written in C++: try/finally,
// raising inside a handler, `from x import y` at call time, float(), format(), and
// float division with Python's zero-divisor error.
#pragma once

#include "qalix/native.h"

#include <functional>
#include <optional>
#include <type_traits>

namespace qalix {

namespace detail {
// Called from a catch handler: runs `cleanup`, then rethrows the error being handled.  An
// error raised by `cleanup` replaces it and names it as its __context__, as an exception
// raised in a Python `finally` block does.
[[noreturn]] void finally_unwind(const std::function<void()>& cleanup);
}  // namespace detail

// `try: return body() finally: cleanup()`.
template <class Body, class Cleanup>
auto with_finally(Body&& body, Cleanup&& cleanup) {
  using R = std::invoke_result_t<Body&>;
  if constexpr (std::is_void_v<R>) {
    try {
      body();
    } catch (...) {
      detail::finally_unwind(cleanup);
    }
    cleanup();
  } else {
    std::optional<R> result;
    try {
      result.emplace(body());
    } catch (...) {
      detail::finally_unwind(cleanup);
    }
    cleanup();
    return std::move(*result);
  }
}

// `try: return body() except BaseException: undo(); raise`: on any error of body() (an
// interrupt included), undo() runs and the same error propagates; an error raised by
// undo() replaces it and names it as its __context__.
template <class Body, class Undo>
auto with_undo(Body&& body, Undo&& undo) {
  try {
    return body();
  } catch (...) {
    detail::finally_unwind(undo);
  }
}



}  // namespace qalix
