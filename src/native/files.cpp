// Files written in one step: new files that never replace one, and files replaced whole.
#include "qalix/files.h"
#include "qalix/flow.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <random>

namespace qalix {
namespace {

std::string fs_bytes(py::handle path) {
  PyObject* b = PyUnicode_EncodeFSDefault(path.ptr());
  if (!b) throw py::error_already_set();
  py::bytes bytes = py::reinterpret_steal<py::bytes>(b);
  return std::string(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
}

[[noreturn]] void raise_os_error(int err, py::handle path) {
  errno = err;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  throw py::error_already_set();
}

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

// The directory entry of a new name reaches the disk.
void sync_directory(const std::string& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;  // best effort: the data themselves are already synced
  ::fsync(fd);
  ::close(fd);
}

// A short random name part: letters and digits only, never a dot, so the extension of the
// name it goes into stays the target's.
std::string random_part() {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::string out(8, 'a');
  for (char& c : out) c = kChars[gen() % (sizeof(kChars) - 1)];
  return out;
}

// The path as a str: os.fspath, with bytes decoded as the file system encodes names.
py::str path_text(py::handle path) {
  py::module_ os = py::module_::import("os");
  py::object p = os.attr("fspath")(path);
  if (PyBytes_Check(p.ptr())) p = os.attr("fsdecode")(p);
  return py::reinterpret_borrow<py::str>(p);
}

}  // namespace

std::pair<py::str, py::str> begin_replacement(py::handle path) {
  py::module_ os = py::module_::import("os");
  py::object os_path = os.attr("path");
  py::str target = path_text(path);
  // Through a symbolic link the file it names is replaced, as writing in place would.
  if (truth(os_path.attr("islink")(target))) target = os_path.attr("realpath")(target);
  py::object dir = os_path.attr("dirname")(target);
  py::object base = os_path.attr("basename")(target);
  if (!truth(base)) raise_os_error(EISDIR, path);
  const std::vector<py::object> parts = unpack(os_path.attr("splitext")(base), 2);
  py::object stem = parts[0], ext = parts[1];
  // Room for the hidden-name dot and the random part within a file name's 255 bytes.
  if (fs_bytes(base).size() > 230) stem = stem[py::slice(0, 100, 1)];
  py::object prefix = os_path.attr("join")(dir, py::str(".") + stem + py::str("~"));
  for (int attempt = 0;; ++attempt) {
    py::str temp = prefix + py::str(random_part()) + ext;
    const std::string temp_bytes = fs_bytes(temp);
    const int fd = ::open(temp_bytes.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 100) continue;
      raise_os_error(errno, path);
    }
    struct stat st;
    if (::stat(fs_bytes(target).c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd, st.st_mode & 07777);
    ::close(fd);
    return {target, temp};
  }
}

void finish_replacement(py::handle target, py::handle temp_path) {
  const std::string temp = fs_bytes(temp_path);
  const std::string dst = fs_bytes(target);
  try {
    const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) raise_os_error(errno, temp_path);
    const int synced = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (synced != 0) raise_os_error(err, temp_path);
    if (::rename(temp.c_str(), dst.c_str()) != 0) raise_os_error(errno, target);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  sync_directory(fs_bytes(py::module_::import("os").attr("path").attr("dirname")(target)));
}

void abandon_replacement(py::handle temp_path) noexcept {
  try {
    ::unlink(fs_bytes(temp_path).c_str());
  } catch (...) {
    PyErr_Clear();  // a name that cannot be encoded was never created
  }
}

void write_path_atomically(py::handle path, const std::function<void(py::handle temp_path)>& write) {
  const auto [target, temp] = begin_replacement(path);
  try {
    write(temp);
  } catch (...) {
    abandon_replacement(temp);
    throw;
  }
  finish_replacement(target, temp);
}

void write_file_atomically(py::handle path, const std::function<void(py::handle file)>& write) {
  write_path_atomically(path, [&](py::handle temp) {
    py::object file = py::module_::import("io").attr("open")(temp, "wb");
    with_finally([&] { write(file); }, [&] { file.attr("close")(); });
  });
}

bool write_new_file(py::handle path, const std::function<void(py::handle file)>& write) {
  py::module_ os = py::module_::import("os");
  py::object os_path = os.attr("path");
  const std::string target = fs_bytes(path);
  if (truth(os_path.attr("lexists")(path))) return false;
  py::object dir = os_path.attr("dirname")(path);
  py::object base = os_path.attr("basename")(path);
  py::tuple made = py::module_::import("tempfile")
                       .attr("mkstemp")(py::arg("prefix") = py::str(".") + py::str(base) + py::str("."),
                                        py::arg("suffix") = ".tmp",
                                        py::arg("dir") = truth(dir) ? dir : py::str("."));
  py::object tmp = made[1];
  const std::string tmp_path = fs_bytes(tmp);
  try {
    py::object file = os.attr("fdopen")(made[0], "wb");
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
  sync_directory(fs_bytes(dir));
  return true;
}

}  // namespace qalix
