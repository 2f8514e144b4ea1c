// Byte amounts and the host probes: available memory and sizes on disk.
#include "search.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hpo {

// ====================================================================== byte amounts

// "1.50 KiB": two decimals and the largest unit below 1024 (TiB at most).
std::string bytes_to_human(double value) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  if (value < 0) value = 0;
  size_t u = 0;
  while (!(value < 1024.0) && u + 1 < std::size(units)) {
    value /= 1024.0;
    ++u;
  }
  // Beyond 1024 TiB the number grows: size the text first.
  std::string out(static_cast<size_t>(std::snprintf(nullptr, 0, "%.2f %s", value, units[u])), '\0');
  std::snprintf(out.data(), out.size() + 1, "%.2f %s", value, units[u]);
  return out;
}

std::string bytes_to_human(int64_t n) { return bytes_to_human(static_cast<double>(n)); }

// ====================================================================== host probes
//
// Sizes come from file-system metadata only (status queries and directory listings).

// A path as the operating system takes it (os.fsencode).
std::string fs_path(py::handle path) {
  PyObject* b = PyUnicode_EncodeFSDefault(path.ptr());
  if (!b) throw py::error_already_set();
  py::bytes bytes = py::reinterpret_steal<py::bytes>(b);
  return std::string(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
}

bool has_nul(const std::string& p) { return p.find('\0') != std::string::npos; }

// The size a status query reports for `path` (links followed); 0 when the query fails.
int64_t path_size(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

enum class Kind { missing, file, directory, other };

// os.path.isfile / os.path.isdir: links followed, a failed query is neither.
Kind path_kind(const std::string& path) {
  struct stat st;
  if (has_nul(path) || ::stat(path.c_str(), &st) != 0) return Kind::missing;
  if (S_ISREG(st.st_mode)) return Kind::file;
  if (S_ISDIR(st.st_mode)) return Kind::directory;
  return Kind::other;
}

std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Sum of the sizes of the non-directory entries of the tree below `top`, walked as
// os.walk(top) walks it: the top is entered also through a link; an entry that is a
// directory or a link to one is a sub-directory, entered only when it is not a link;
// every other entry (files, links to files, broken links, special files) counts with the
// size of what its path reaches (0 when that cannot be queried); a directory that cannot
// be listed is skipped with everything below it.
int64_t tree_size(const std::string& top) {
  int64_t total = 0;
  std::vector<std::string> pending{top};
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    const int fd = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      struct stat st;
      bool is_link = e->d_type == DT_LNK;
      if (e->d_type == DT_UNKNOWN) {
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished
        is_link = S_ISLNK(st.st_mode);
        if (!is_link && S_ISDIR(st.st_mode)) {
          pending.push_back(join(dir, name));
          continue;
        }
      } else if (e->d_type == DT_DIR) {
        pending.push_back(join(dir, name));
        continue;
      }
      // A file entry, a link, or an entry of unknown kind that is not a directory.
      const bool ok = ::fstatat(fd, name, &st, 0) == 0;
      if (ok && S_ISDIR(st.st_mode)) continue;  // a link to a directory: not entered
      if (ok) total += static_cast<int64_t>(st.st_size);
    }
    ::closedir(d);
  }
  return total;
}

// The `path: str` argument of the probes, refused as os functions refuse a path holding a
// NUL character.
std::string path_argument(py::handle path) {
  require_exact(path, "path", &PyUnicode_Type);
  std::string p = fs_path(path);
  if (has_nul(p)) qalix::raise(PyExc_ValueError, "embedded null byte");
  return p;
}

// Available host memory in bytes from the first source that answers: psutil, the
// "MemAvailable:" line of /proc/meminfo, the page counts of the system; 0 when none does.
py::object available_ram_bytes() {
  try {
    py::object psutil = py::module_::import("psutil");
    return py::int_(psutil.attr("virtual_memory")().attr("available"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  py::object os = qalix::global("os");
  const char* meminfo = "/proc/meminfo";
  if (qalix::truth(os.attr("path").attr("exists")(meminfo))) {
    try {
      py::object f = qalix::lookup("open")(meminfo, "r", py::arg("encoding") = "utf-8");
      py::object answer;
      qalix::with_block(f, [&](py::handle) {
        for (py::handle line : f) {
          py::object parts = line.attr("split")();
          if (qalix::truth(line.attr("startswith")("MemAvailable:")) && py::len(parts) >= 2) {
            py::object field = parts[py::int_(1)];
            // int(field)
            answer = qalix::num::mul(qalix::checked(PyLong_FromUnicodeObject(field.ptr(), 10)), py::int_(1024));
            break;
          }
        }
      });
      if (answer) return answer;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OSError)) throw;
    }
  }
  try {
    py::object pages = os.attr("sysconf")("SC_AVPHYS_PAGES");
    py::object page_size = os.attr("sysconf")("SC_PAGE_SIZE");
    return py::int_(qalix::num::mul(pages, page_size));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
  }
  return py::int_(0);
}

bool ends_with(const std::string& s, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

int64_t size_of(const std::string& path) {
  switch (path_kind(path)) {
    case Kind::file: return path_size(path);
    case Kind::directory: return tree_size(path);
    default: return 0;
  }
}

// The files and directories that the data settings name ("..._file" / "..._path" keys
// with non-empty text), each counted once, relative ones under the dataset path; the
// dataset path itself when they add up to nothing.
int64_t estimate_dataset_size(py::handle dataset_path, py::handle data_cfg) {
  const std::string root = fs_path(dataset_path);
  std::vector<std::string> seen;
  int64_t hinted = 0;
  for (auto item : py::reinterpret_borrow<py::dict>(data_cfg)) {
    py::handle key = item.first, value = item.second;
    if (!PyUnicode_Check(value.ptr()) || PyUnicode_GET_LENGTH(value.ptr()) == 0) continue;
    if (!PyUnicode_Check(key.ptr())) continue;
    const std::string k = qalix::str(key);
    if (!ends_with(k, "_file") && !ends_with(k, "_path")) continue;
    const std::string v = fs_path(value);
    const std::string candidate = v[0] == '/' ? v : join(root, v);
    if (std::find(seen.begin(), seen.end(), candidate) != seen.end()) continue;
    seen.push_back(candidate);
    hinted += size_of(candidate);
  }
  return hinted > 0 ? hinted : size_of(root);
}

// Trials that the cluster's CPU and GPU totals hold at the per-trial resources, at most
// the number of trials.

}  // namespace hpo
