// Files written in one step: new files that never replace one, and files replaced whole;
// the temporaries they write through, and the removal of those that killed writers left.
#include "qalix/files.h"
#include "qalix/flow.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string_view>

namespace qalix {
namespace {

std::string fs_bytes(py::handle path) {
  PyObject* b = PyUnicode_EncodeFSDefault(path.ptr());
  if (!b) throw py::error_already_set();
  py::bytes bytes = py::reinterpret_steal<py::bytes>(b);
  return std::string(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
}

py::str fs_text(const std::string& bytes) {
  PyObject* text = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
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

void remove_tree(py::handle path) {
  py::module_::import("shutil").attr("rmtree")(path, py::arg("ignore_errors") = true);
}

// The directory entry of a new name reaches the disk.
void sync_directory(const std::string& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // best effort: the data themselves are already synced
  ::fsync(fd);
  ::close(fd);
}

// The path as a str: os.fspath, with bytes decoded as the file system encodes names.
py::str path_text(py::handle path) {
  py::module_ os = py::module_::import("os");
  py::object p = os.attr("fspath")(path);
  if (PyBytes_Check(p.ptr())) p = os.attr("fsdecode")(p);
  return py::reinterpret_borrow<py::str>(p);
}

// ------------------------------------------------------------------ writers

// The writing process as a temporary's name records it: pid, start time and the space
// (boot and pid namespace) in which the pid means this process.
struct Writer {
  long pid = 0;
  unsigned long long start = 0;
  std::string space;  // eight hex digits
};

// The state letter and the start time (field 22) of a process, from /proc/<pid>/stat.
struct ProcStat {
  char state = '?';
  unsigned long long start = 0;
};

std::optional<ProcStat> read_proc_stat(const std::string& which) {
  const std::string path = "/proc/" + which + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof(buf) - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const std::string_view text(buf, static_cast<size_t>(n));
  // the command name (field 2) is in parentheses and may hold anything, ')' included
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::istringstream rest{std::string(text.substr(close + 1))};
  ProcStat out;
  std::string field;
  rest >> out.state;  // field 3
  for (int i = 4; i < 22 && rest >> field; ++i) {
  }
  if (!(rest >> out.start)) return std::nullopt;
  return out;
}

std::string hex8(uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof(buf), "%08x", v);
  return buf;
}

// The boot and pid namespace of this process, hashed: a pid names the same process for
// every writer of the same space.
std::string current_space() {
  std::string key;
  std::ifstream boot("/proc/sys/kernel/random/boot_id");
  std::getline(boot, key);
  struct stat st;
  if (::stat("/proc/self/ns/pid", &st) == 0)
    key += ":" + std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
  uint32_t h = 2166136261u;  // FNV-1a
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  return hex8(h);
}

const Writer& current_writer() {
  thread_local Writer cached;
  const long pid = static_cast<long>(::getpid());
  if (cached.pid != pid) {  // first call, or a forked child
    Writer w;
    w.pid = pid;
    if (auto st = read_proc_stat("self")) w.start = st->start;
    w.space = current_space();
    cached = w;
  }
  return cached;
}

// A process of this space with this pid and start time exists (a zombie does not count:
// it holds no file open any more).  Where /proc does not show the process, its existence
// is asked with a null signal and taken as alive, since its start time cannot be compared.
bool process_alive(long pid, unsigned long long start) {
  if (auto st = read_proc_stat(std::to_string(pid)))
    return st->start == start && st->state != 'Z' && st->state != 'X';
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  return errno == EPERM;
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

// ------------------------------------------------------------------ temporary names

struct Token {
  long pid = 0;
  unsigned long long start = 0;
  std::string space;
};

// `s` is exactly pid "-" start "-" space "-" random.
bool parse_token(std::string_view s, Token& out) {
  auto digits = [&](std::string_view& rest, unsigned long long& value) {
    size_t n = 0;
    value = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') {
      if (n == 20) return false;
      value = value * 10 + static_cast<unsigned>(rest[n] - '0');
      ++n;
    }
    if (n == 0 || n == rest.size() || rest[n] != '-') return false;
    rest.remove_prefix(n + 1);
    return true;
  };
  auto chars = [](std::string_view part, bool hex) {
    for (char c : part) {
      const bool digit = c >= '0' && c <= '9';
      const bool letter = hex ? (c >= 'a' && c <= 'f') : (c >= 'a' && c <= 'z');
      if (!digit && !letter) return false;
    }
    return true;
  };
  unsigned long long pid = 0;
  if (!digits(s, pid) || pid == 0 || pid > 0x7fffffffULL) return false;
  if (!digits(s, out.start)) return false;
  if (s.size() != 17 || s[8] != '-' || !chars(s.substr(0, 8), true) || !chars(s.substr(9), false)) return false;
  out.pid = static_cast<long>(pid);
  out.space = std::string(s.substr(0, 8));
  return true;
}

// A temporary name of any target: "." + stem + "~" + token + ext, ext empty or from a dot.
bool parse_any_temporary(const std::string& name, Token& out) {
  if (name.size() < 2 || name[0] != '.') return false;
  for (size_t p = name.find('~', 1); p != std::string::npos; p = name.find('~', p + 1)) {
    const size_t end = name.find('.', p + 1);
    const std::string_view token(name.data() + p + 1, (end == std::string::npos ? name.size() : end) - p - 1);
    if (parse_token(token, out)) return true;
  }
  return false;
}

constexpr size_t kNameMax = 255;
constexpr size_t kTokenRoom = 50;  // "~" + the longest token

// The parts of the target's temporary names around the token: "." + stem + "~", and ext.
struct NameParts {
  std::string head, ext;
};

// Shortens `s` to at most `limit` bytes, never inside a UTF-8 sequence.
std::string cut_bytes(const std::string& s, size_t limit) {
  if (s.size() <= limit) return s;
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

NameParts name_parts(const std::string& base) {
  py::object split = py::module_::import("os").attr("path").attr("splitext")(py::bytes(base));
  std::vector<py::object> parts = unpack(split, 2);
  std::string stem = parts[0].cast<std::string>(), ext = parts[1].cast<std::string>();
  if (1 + stem.size() + kTokenRoom + ext.size() > kNameMax) {
    if (ext.size() > kNameMax / 2) {  // no extension a writer would take as a format
      stem = base;
      ext.clear();
    }
    stem = cut_bytes(stem, kNameMax - 1 - kTokenRoom - ext.size());
  }
  return {"." + stem + "~", ext};
}

std::string join_bytes(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// (folder, name) of a str path, as bytes.
std::pair<std::string, std::string> split_path(py::handle path) {
  py::object os_path = py::module_::import("os").attr("path");
  return {fs_bytes(os_path.attr("dirname")(path)), fs_bytes(os_path.attr("basename")(path))};
}

// The name `full` (not followed when a link) is the entry open as `fd`.
bool names_descriptor(const std::string& full, int fd) {
  struct stat named, opened;
  return ::lstat(full.c_str(), &named) == 0 && ::fstat(fd, &opened) == 0 && named.st_dev == opened.st_dev &&
         named.st_ino == opened.st_ino;
}

HeldTemporary make_temporary(const std::string& dir, const std::string& base, bool folder, py::handle target) {
  const NameParts parts = name_parts(base);
  const Writer& w = current_writer();
  for (int attempt = 0;; ++attempt) {
    const std::string name = parts.head + std::to_string(w.pid) + "-" + std::to_string(w.start) + "-" +
                             w.space + "-" + random_part() + parts.ext;
    const std::string full = join_bytes(dir, name);
    int fd;
    if (folder) {
      if (::mkdir(full.c_str(), 0777) != 0) {
        if (errno == EEXIST && attempt < 100) continue;
        raise_os_error(errno, target);
      }
      fd = ::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        ::rmdir(full.c_str());
        raise_os_error(err, target);
      }
    } else {
      fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) {
        if (errno == EEXIST && attempt < 100) continue;
        raise_os_error(errno, target);
      }
    }
    // The lock marks the entry as a live writer's.  A remover that took the entry for
    // abandoned in the moment before it was locked holds its lock, or has removed it: then
    // another name is made.  Where the file system offers no locks, the name alone serves.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 ? errno == EWOULDBLOCK : !names_descriptor(full, fd)) {
      ::close(fd);
      if (attempt < 100) continue;
      raise_os_error(EAGAIN, target);
    }
    return HeldTemporary(fs_text(full), fd);
  }
}

constexpr double kForeignGraceSeconds = 10.0;

// What the temporary's name and age tell of its writer (the lock aside): in the same boot
// and pid namespace, that no process of its pid and start time lives (a pid namespace that
// has no /proc of its own may show another process under the pid: the lock decides then);
// elsewhere the pid says nothing here, and the temporary is taken for abandoned once it is
// old enough (in case the writer's lock does not reach this machine).
bool writer_looks_gone(const Token& token, const struct stat& st) {
  if (token.space == current_writer().space) return !process_alive(token.pid, token.start);
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  const double age = static_cast<double>(now.tv_sec - st.st_mtim.tv_sec) +
                     1e-9 * static_cast<double>(now.tv_nsec - st.st_mtim.tv_nsec);
  return age >= kForeignGraceSeconds;
}

// Removes the entry `name` of `dir` when it is a temporary (of the target whose name parts
// are `parts`, or of any target when `parts` is null) whose writer is gone.  Returns 1 when
// it removed it, 0 otherwise.  Only files and folders are temporaries (never a symbolic link,
// a device or a FIFO).  Its writer holds it locked while it lives: the entry is removed only
// while this process holds that lock (a writer that made it a moment ago and finds it locked
// or gone makes another), and is never removed while anyone else holds it.  Where the file
// system offers no locks, the name alone tells.
int remove_if_abandoned(const std::string& dir, const std::string& name, const NameParts* parts) {
  Token token;
  if (parts) {
    if (name.size() <= parts->head.size() + parts->ext.size() || name.compare(0, parts->head.size(), parts->head) != 0 ||
        name.compare(name.size() - parts->ext.size(), parts->ext.size(), parts->ext) != 0)
      return 0;
    const std::string_view middle(name.data() + parts->head.size(),
                                  name.size() - parts->head.size() - parts->ext.size());
    if (!parse_token(middle, token)) return 0;
  } else if (!parse_any_temporary(name, token)) {
    return 0;
  }
  const std::string full = join_bytes(dir, name);
  struct stat st;
  if (::lstat(full.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return 0;
  const bool is_dir = S_ISDIR(st.st_mode);
  if (!writer_looks_gone(token, st)) return 0;
  const int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | (is_dir ? O_DIRECTORY : 0);
  int fd = ::open(full.c_str(), O_RDONLY | flags);
  if (fd < 0 && errno == EACCES && !is_dir) fd = ::open(full.c_str(), O_WRONLY | flags);  // a write-only file's
  if (fd < 0) return 0;  // its lock cannot be asked: kept
  int removed = 0;
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  const bool no_locks = !locked && errno != EWOULDBLOCK;
  if ((locked || no_locks) && names_descriptor(full, fd)) {
    if (is_dir) {
      remove_tree(fs_text(full));
      removed = ::lstat(full.c_str(), &st) == 0 ? 0 : 1;
    } else {
      removed = ::unlink(full.c_str()) == 0 ? 1 : 0;
    }
  }
  ::close(fd);
  return removed;
}

// The names in `dir` (bytes), "." and ".." left out; empty when it cannot be read.
std::vector<std::string> list_names(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return out;
  while (const struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  ::closedir(d);
  return out;
}

}  // namespace

// ------------------------------------------------------------------ held temporaries

HeldTemporary::HeldTemporary(HeldTemporary&& other) noexcept : path_(std::move(other.path_)), fd_(other.fd_) {
  other.fd_ = -1;
}

HeldTemporary& HeldTemporary::operator=(HeldTemporary&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void HeldTemporary::release() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int HeldTemporary::detach() noexcept {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

HeldTemporary make_temporary_file(py::handle path) {
  const auto [dir, base] = split_path(path);
  if (base.empty()) raise_os_error(EISDIR, path);
  return make_temporary(dir, base, false, path);
}

HeldTemporary make_temporary_directory(py::handle parent, const std::string& name) {
  py::module_::import("os").attr("makedirs")(parent, py::arg("exist_ok") = true);
  py::object target = py::module_::import("os").attr("path").attr("join")(parent, name);
  return make_temporary(fs_bytes(parent), fs_bytes(py::str(name)), true, target);
}

int64_t remove_abandoned_temporaries(py::handle path) noexcept {
  int64_t removed = 0;
  try {
    const auto [dir, base] = split_path(path);
    if (base.empty()) return 0;
    const NameParts parts = name_parts(base);
    // The names are read first and looked at after: removing entries while the folder is
    // read may skip others.  Only names that begin as the target's temporaries do are kept
    // (a folder may hold many thousands of files; this runs after every write).
    std::vector<std::string> candidates;
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return 0;
    while (const struct dirent* e = ::readdir(d))
      if (std::strncmp(e->d_name, parts.head.c_str(), parts.head.size()) == 0) candidates.emplace_back(e->d_name);
    ::closedir(d);
    for (const std::string& name : candidates) removed += remove_if_abandoned(dir, name, &parts);
  } catch (py::error_already_set&) {
    PyErr_Clear();
  } catch (...) {
    PyErr_Clear();
  }
  return removed;
}

int64_t remove_stale_temporaries(py::handle dir) {
  py::object os_path = py::module_::import("os").attr("path");
  if (!truth(os_path.attr("isdir")(dir))) return 0;
  int64_t removed = 0;
  auto sweep = [&](const std::string& folder, bool descend, auto& self) -> void {
    for (const std::string& name : list_names(folder)) {
      Token token;
      if (parse_any_temporary(name, token)) {
        removed += remove_if_abandoned(folder, name, nullptr);
        continue;
      }
      const std::string full = join_bytes(folder, name);
      struct stat st;
      if (descend && ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) self(full, false, self);
    }
  };
  sweep(fs_bytes(path_text(dir)), true, sweep);
  return removed;
}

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
    raise_os_error(ELOOP, path);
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
