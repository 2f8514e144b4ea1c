// The temporaries that the file helpers write through: their names (after the writing
// process), their making and locking, and the removal of those whose writers are gone.
#include "file_paths.h"
#include "qalix/files.h"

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
using namespace file_paths;
namespace {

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

// The errors of flock that say the file system offers no locks.
bool locks_not_offered(int err) { return err == ENOLCK || err == EOPNOTSUPP || err == ENOTSUP || err == EINVAL; }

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
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 ? !locks_not_offered(errno) : !names_descriptor(full, fd)) {
      ::close(fd);
      if (attempt < 100) continue;
      raise_os_error(EAGAIN, target);
    }
    return HeldTemporary(fs_text(full), fd);
  }
}

// ------------------------------------------------------------------ removal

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
  struct Descriptor {
    int fd;
    ~Descriptor() {
      if (fd >= 0) ::close(fd);  // releases the lock
    }
  } held{::open(full.c_str(), O_RDONLY | flags)};
  if (held.fd < 0 && errno == EACCES && !is_dir) held.fd = ::open(full.c_str(), O_WRONLY | flags);  // write-only
  if (held.fd < 0) return 0;  // its lock cannot be asked: kept
  if (::flock(held.fd, LOCK_EX | LOCK_NB) != 0 && !locks_not_offered(errno)) return 0;
  if (!names_descriptor(full, held.fd)) return 0;
  if (is_dir) {
    remove_tree(fs_text(full));
    return ::lstat(full.c_str(), &st) == 0 ? 0 : 1;
  }
  return ::unlink(full.c_str()) == 0 ? 1 : 0;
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

}  // namespace qalix
