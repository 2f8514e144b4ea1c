// Files that must never be seen half-written, for module code: new files that never replace
// one, and files replaced in one step; and the temporaries that writers killed midway leave.
#pragma once

#include "qalix/native.h"

#include <functional>

namespace qalix {

// ------------------------------------------------------------------ temporaries
//
// Every temporary entry (file or folder) that the functions below make is named, in the
// folder of its target,
//
//   "." + stem + "~" + pid + "-" + start + "-" + space + "-" + random + ext
//
// stem and ext being the target's name split as os.path.splitext splits it (the stem
// shortened when the whole name would pass 255 bytes), pid the writing process's id, start
// its start time (clock ticks after boot, as /proc/<pid>/stat gives it), space eight hex
// digits naming the boot and the pid namespace the pid belongs to, and random eight letters
// or digits.  The writer holds an flock on the entry while it writes, and a temporary whose
// lock is held is never removed, whatever its name says (a pid namespace without a /proc of
// its own shows other processes under its pids).  One nobody holds is abandoned when, in the
// same boot and pid namespace, no process of its pid and start time exists (a zombie counts
// as gone), or, of another boot, machine or namespace, once it is 10 s old; it is removed
// while the remover holds its lock (where the file system offers no locks, the name alone
// decides).  A killed writer's temporary is removed by the next successful write of the same
// target (and, in a trial's checkpoint folder, when the trial starts); a live writer's is
// never touched.

// A temporary entry that this process made and still holds (its lock is released when the
// object is destroyed or `release` is called; the entry itself stays where it is).
class HeldTemporary {
 public:
  HeldTemporary() = default;
  HeldTemporary(py::str path, int fd) : path_(std::move(path)), fd_(fd) {}
  HeldTemporary(HeldTemporary&& other) noexcept;
  HeldTemporary& operator=(HeldTemporary&& other) noexcept;
  HeldTemporary(const HeldTemporary&) = delete;
  HeldTemporary& operator=(const HeldTemporary&) = delete;
  ~HeldTemporary() { release(); }

  const py::str& path() const { return path_; }
  int fd() const { return fd_; }
  // Closes the descriptor that holds the lock; returns it to the caller instead when
  // `detach` (who must close it).
  void release() noexcept;
  int detach() noexcept;

 private:
  py::str path_;
  int fd_ = -1;
};

// A new, empty temporary file for the target `path` (a str path), in the target's folder,
// made with the mode a plain open() gives; its descriptor is open for writing and locked.
HeldTemporary make_temporary_file(py::handle path);

// A new, empty temporary folder for a folder named `name` in `parent` (made with its
// parents when missing); for a unit that takes the name `name`, or one that never takes a
// final name (for instance one that is handed to another component, which copies it).
HeldTemporary make_temporary_directory(py::handle parent, const std::string& name);

// Removes the temporaries of the target `path` (a str path: file or folder) that writers
// now gone left in its folder.  Returns how many entries were removed; never raises
// (an entry that cannot be removed stays).
int64_t remove_abandoned_temporaries(py::handle path) noexcept;

// Removes the temporaries of any target whose writers are gone, in `dir` and in its direct
// subdirectories.  Returns how many entries were removed.  A missing `dir` removes nothing.
int64_t remove_stale_temporaries(py::handle dir);

// ------------------------------------------------------------------ new files and folders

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

// ------------------------------------------------------------------ replaced files

// Writes the file at `path` (a str, bytes or os.PathLike path) whole, replacing the file that
// is there: `write` receives a binary file object of a temporary file in the same directory;
// once it returns, the data are flushed and synced to disk and the temporary file is renamed
// over `path` in one step, so a reader (or a process killed midway) sees either the previous
// file or the whole new one.  On an error the temporary file is removed, `path` is left as it
// was and the error propagates.  A symbolic link at `path` is followed: the file it points to
// is replaced.  The new file keeps the permission bits of the file it replaces.  A target that
// exists and is neither a regular file nor a folder (a FIFO, a device, a socket; through a
// link too) is written through as open(path, "wb") would (a FIFO without a reader waits for
// one, a socket fails with ENXIO) and stays what it was; a symbolic link loop fails with
// ELOOP, naming `path`, as open() fails.
void write_file_atomically(py::handle path, const std::function<void(py::handle file)>& write);

// The same for writers that take a file name (Matplotlib's savefig, torch.save): `write`
// receives the temporary file's path as a str, in the same directory, with the extension of
// `path` (so a format chosen from the name is kept); the file exists, empty, when `write` is
// called.  A target written through is handed to `write` as it is (the str path).
void write_path_atomically(py::handle path, const std::function<void(py::handle temp_path)>& write);

// The steps of the two above, for code that holds the temporary file across calls (the
// context manager of qalixsdk.utils._files).  begin_replacement makes the empty temporary
// file and holds it; finish_replacement syncs the temporary file, renames it over the
// target, syncs the directory and removes what killed writers of the same target left,
// removing the temporary file if any of the first steps fails; abandon_replacement removes
// it and never raises.  Both release the temporary's lock.  For a target written through,
// `temp` holds the target's path and no descriptor, and both do nothing.
struct Replacement {
  py::str target;        // the file that is replaced (a symbolic link followed)
  HeldTemporary temp;    // the temporary file beside it
  bool through = false;  // a target that is not a regular file, written in place
};
Replacement begin_replacement(py::handle path);
void finish_replacement(Replacement& r);
void abandon_replacement(Replacement& r) noexcept;

}  // namespace qalix
