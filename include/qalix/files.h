// Files that must never be seen half-written or replaced, and `with` blocks, for module code.
#pragma once

#include "qalix/native.h"

#include <functional>

namespace qalix {

// Writes a new file at `path` (a str path) without ever replacing one: `write` receives a
// binary file object of a temporary file in the same directory; once it returns, the data
// are flushed to disk and the temporary file takes the name `path` in one step, so a reader
// sees either no file or the whole file.  Returns false, and leaves the existing file as it
// is, when `path` already exists.  On an error the temporary file is removed and the error
// propagates.
bool write_new_file(py::handle path, const std::function<void(py::handle file)>& write);

// `with manager as value: body(value)`, as the interpreter runs it: __exit__ receives the
// error that leaves the body (and may suppress it) or three Nones.
void with_block(py::handle manager, const std::function<void(py::handle value)>& body);

}  // namespace qalix
