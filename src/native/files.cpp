// Files written in one step: new files that never replace one, and files replaced whole
// (the temporaries they write through are made and cleared in temporaries.cpp).
#include "file_paths.h"
#include "qalix/files.h"
#include "qalix/flow.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace qalix {
using namespace file_paths;
namespace {

// Gives `tmp` the name `dst` unless `dst` exists: 0 on success, EEXIST when it exists, or
// another errno.  The kernel's no-replace rename where the file system offers it, else a
// hard link (which also never replaces) followed by removing the temporary name.
int move_without_replacing(const std::string& tmp, const std::string& dst) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
#endif
  if (::link(tmp.c_str(), dst.c_str()) != 0) return errno;
  ::unlink(tmp.c_str());
  return 0;
}

// The same for a directory, which cannot be hard-linked: where the no-replace rename is not
// offered, a rename after a check (rename itself never replaces a non-empty directory).
int move_directory_without_replacing(const std::string& tmp, const std::string& dst) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
#endif
  struct stat st;
  if (::lstat(dst.c_str(), &st) == 0) return EEXIST;
  if (::rename(tmp.c_str(), dst.c_str()) != 0) return errno == ENOTEMPTY ? EEXIST : errno;
  return 0;
}

// The directory entry of a new name reaches the disk.
void sync_directory(const std::string& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // best effort: the data themselves are already synced
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

// ------------------------------------------------------------------ replaced files

Replacement begin_replacement(py::handle path) {
  py::module_ os = py::module_::import("os");
  py::object os_path = os.attr("path");
  py::str target = path_text(path);
  // What open() would open: a FIFO, a device or a socket is written through (open fails on
  // a socket, as it would), never replaced; a symbolic link loop fails as open() fails.
  struct stat st;
  if (::stat(fs_bytes(target).c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return Replacement{target, HeldTemporary(target, -1), true};
  } else if (errno == ELOOP) {
    raise_os_error(ELOOP, os.attr("fspath")(path));  // named as open() names it
  }
  // Through a symbolic link the file it names is replaced, as writing in place would.
  if (truth(os_path.attr("islink")(target))) target = os_path.attr("realpath")(target);
  if (!truth(os_path.attr("basename")(target))) raise_os_error(EISDIR, path);
  Replacement r{target, make_temporary_file(target)};
  if (::stat(fs_bytes(target).c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(r.temp.fd(), st.st_mode & 07777);
  return r;
}

void finish_replacement(Replacement& r) {
  if (r.through) return;  // the writer's own close has handed the data over
  const std::string temp = fs_bytes(r.temp.path());
  const std::string dst = fs_bytes(r.target);
  try {
    if (::fsync(r.temp.fd()) != 0) raise_os_error(errno, r.temp.path());
    if (::rename(temp.c_str(), dst.c_str()) != 0) raise_os_error(errno, r.target);
  } catch (...) {
    ::unlink(temp.c_str());
    r.temp.release();
    throw;
  }
  r.temp.release();
  sync_directory(split_path(r.target).first);
  remove_abandoned_temporaries(r.target);
}

void abandon_replacement(Replacement& r) noexcept {
  if (r.through) return;  // the target itself: what was written through stays written
  try {
    ::unlink(fs_bytes(r.temp.path()).c_str());
  } catch (...) {
    PyErr_Clear();  // a name that cannot be encoded was never created
  }
  r.temp.release();
}

void write_path_atomically(py::handle path, const std::function<void(py::handle temp_path)>& write) {
  Replacement r = begin_replacement(path);
  try {
    write(r.temp.path());
  } catch (...) {
    abandon_replacement(r);
    throw;
  }
  finish_replacement(r);
}

void write_file_atomically(py::handle path, const std::function<void(py::handle file)>& write) {
  write_path_atomically(path, [&](py::handle temp) {
    py::object file = py::module_::import("io").attr("open")(temp, "wb");
    with_finally([&] { write(file); }, [&] { file.attr("close")(); });
  });
}

// ------------------------------------------------------------------ new files and folders

bool write_new_file(py::handle path, const std::function<void(py::handle file)>& write) {
  py::module_ os = py::module_::import("os");
  py::object os_path = os.attr("path");
  const std::string target = fs_bytes(path);
  if (truth(os_path.attr("lexists")(path))) return false;
  HeldTemporary tmp = make_temporary_file(path);
  const std::string tmp_path = fs_bytes(tmp.path());
  try {
    py::object file = py::module_::import("io").attr("open")(tmp.path(), "wb");
    with_finally(
        [&] {
          write(file);
          file.attr("flush")();
          os.attr("fsync")(file.attr("fileno")());
        },
        [&] { file.attr("close")(); });
    const int err = move_without_replacing(tmp_path, target);
    if (err == EEXIST) {
      ::unlink(tmp_path.c_str());
      return false;
    }
    if (err != 0) raise_os_error(err, path);
  } catch (...) {
    ::unlink(tmp_path.c_str());
    throw;
  }
  tmp.release();
  sync_directory(split_path(path).first);
  remove_abandoned_temporaries(path);
  return true;
}

bool write_new_directory(py::handle path, const std::function<void(py::handle dir)>& fill) {
  py::module_ os = py::module_::import("os");
  py::object os_path = os.attr("path");
  const std::string target = fs_bytes(path);
  if (truth(os_path.attr("lexists")(path))) return false;
  py::object parent = os_path.attr("dirname")(path);
  HeldTemporary tmp = make_temporary_directory(truth(parent) ? parent : py::str("."),
                                               py::str(os_path.attr("basename")(path)).cast<std::string>());
  try {
    fill(tmp.path());
    sync_directory(fs_bytes(tmp.path()));
    const int err = move_directory_without_replacing(fs_bytes(tmp.path()), target);
    if (err == EEXIST) {
      remove_tree(tmp.path());
      return false;
    }
    if (err != 0) raise_os_error(err, path);
  } catch (...) {
    remove_tree(tmp.path());
    throw;
  }
  tmp.release();
  sync_directory(fs_bytes(parent));
  remove_abandoned_temporaries(path);
  return true;
}

}  // namespace qalix
