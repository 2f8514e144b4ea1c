// Files that must never be seen half-written, for module code: new files that never replace
// one, and files replaced in one step.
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

// Writes the file at `path` (a str, bytes or os.PathLike path) whole, replacing the file that
// is there: `write` receives a binary file object of a temporary file in the same directory;
// once it returns, the data are flushed and synced to disk and the temporary file is renamed
// over `path` in one step, so a reader (or a process killed midway) sees either the previous
// file or the whole new one.  On an error the temporary file is removed, `path` is left as it
// was and the error propagates.  A symbolic link at `path` is followed: the file it points to
// is replaced.  The new file keeps the permission bits of the file it replaces.
void write_file_atomically(py::handle path, const std::function<void(py::handle file)>& write);

// The same for writers that take a file name (Matplotlib's savefig, torch.save): `write`
// receives the temporary file's path as a str, in the same directory, with the extension of
// `path` (so a format chosen from the name is kept); the file exists, empty, when `write` is
// called.
void write_path_atomically(py::handle path, const std::function<void(py::handle temp_path)>& write);

// The steps of the two above, for code that holds the temporary file across calls (the
// context manager of qalixsdk.utils._files).  begin_replacement makes the empty temporary
// file and returns (target, temporary), both str; finish_replacement syncs the temporary
// file, renames it over the target and syncs the directory, removing the temporary file if
// any of that fails; abandon_replacement removes it and never raises.
std::pair<py::str, py::str> begin_replacement(py::handle path);
void finish_replacement(py::handle target, py::handle temp_path);
void abandon_replacement(py::handle temp_path) noexcept;

}  // namespace qalix
