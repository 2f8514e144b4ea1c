// Control-flow bridges: lazy iterators made from a C++ step function, and Python's
// assertion switch.
#pragma once

#include "qalix/native.h"

namespace qalix {

// A Python iterator whose __next__ calls `next`; a null result ends the iteration
// (StopIteration), an exception thrown by `next` propagates from __next__.  The iterator is
// its own __iter__.  Objects captured by `next` live as long as the iterator.
py::object make_iterator(std::function<py::object()> next);

// False when the interpreter runs with assertions disabled (python -O), as `assert`
// statements are then skipped.
bool assertions_enabled();

// `assert condition, message`: AssertionError(message()) when assertions are enabled and
// the condition is false; the message is built only then.
template <class M>
void check_assert(bool condition, M&& message) {
  if (!condition && assertions_enabled()) raise(PyExc_AssertionError, message());
}

}  // namespace qalix
