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

// Writes a new directory at `path` (a str path) as one unit, never replacing one: `fill`
// receives the str path of a temporary directory beside `path` and writes the files of the
// unit into it (with `write_new_file`, so each is synced); the directory then takes the name
// `path` in one step, so a reader sees either no directory or all of its files.  Returns
// false, and removes the temporary directory, when `path` already exists.  On an error the
// temporary directory is removed and the error propagates.
bool write_new_directory(py::handle path, const std::function<void(py::handle dir)>& fill);

// A temporary directory for a unit that never takes a final name (for instance one that is
// handed to another component, which copies it): made in `parent` under the temporary-name
// pattern of this header, so that `remove_stale_temporaries` removes it when a kill left it.
py::object make_temporary_directory(py::handle parent, const std::string& stem);

// Removes what killed writes of the functions above left in `dir` and in its direct
// subdirectories: the entries named "." + name + "." + random + ".tmp".  Returns how many
// entries were removed.  A missing `dir` removes nothing.
int64_t remove_stale_temporaries(py::handle dir);

}  // namespace qalix
