// Files that must never be seen half-written or replaced, for module code.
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

}  // namespace qalix
