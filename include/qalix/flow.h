// Control flow of Python statements in module code written in C++: try/finally and
// undo-on-error blocks, `with` blocks, `assert`, and lazy iterators made from a C++ step
// function.
#pragma once

#include "qalix/native.h"

#include <functional>
#include <optional>
#include <type_traits>

namespace qalix {

// ------------------------------------------------------------------ try/finally and with

namespace detail {
// Called from a catch handler: runs `cleanup`, then rethrows the error being handled (a C++
// error translated to its Python error).  An error raised by `cleanup` replaces it and
// names it as its __context__, as an exception raised in a Python `finally` block does.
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

// `with manager as value: body(value)`, as the interpreter runs it: __exit__ receives the
// error that leaves the body (a C++ error translated to its Python error), and may
// suppress it, or three Nones.
void with_block(py::handle manager, const std::function<void(py::handle value)>& body);

// ------------------------------------------------------------------ assert

// False when the interpreter runs with assertions disabled (python -O), as `assert`
// statements are then skipped.
bool assertions_enabled();

// `assert condition, message`: AssertionError(message()) when assertions are enabled and
// the condition is false; the message is built only then.  A condition that must not be
// evaluated under -O (one that calls Python) is written
// `if (assertions_enabled() && !condition) raise(PyExc_AssertionError, message)`.
template <class M>
void check_assert(bool condition, M&& message) {
  if (!condition && assertions_enabled()) raise(PyExc_AssertionError, message());
}
// `assert condition`: a bare AssertionError().
void check_assert(bool condition);

// ------------------------------------------------------------------ iterators

// A Python iterator whose __next__ calls `next`; a null result ends the iteration
// (StopIteration), an exception thrown by `next` propagates from __next__.  The iterator is
// its own __iter__.  Objects captured by `next` live as long as the iterator.
py::object make_iterator(std::function<py::object()> next);

}  // namespace qalix
