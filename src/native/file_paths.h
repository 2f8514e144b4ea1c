// Paths as the file helpers pass them between Python and the system (internal to the
// helper library): names as bytes in the file system's encoding, and errors that name a path.
#pragma once

#include "qalix/native.h"

#include <cerrno>
#include <string>
#include <utility>

namespace qalix::file_paths {

inline std::string fs_bytes(py::handle path) {
  PyObject* b = PyUnicode_EncodeFSDefault(path.ptr());
  if (!b) throw py::error_already_set();
  py::bytes bytes = py::reinterpret_steal<py::bytes>(b);
  return std::string(PyBytes_AS_STRING(b), static_cast<size_t>(PyBytes_GET_SIZE(b)));
}

inline py::str fs_text(const std::string& bytes) {
  PyObject* text = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

[[noreturn]] inline void raise_os_error(int err, py::handle path) {
  errno = err;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  throw py::error_already_set();
}

inline void remove_tree(py::handle path) {
  py::module_::import("shutil").attr("rmtree")(path, py::arg("ignore_errors") = true);
}

// The path as a str: os.fspath, with bytes decoded as the file system encodes names.
inline py::str path_text(py::handle path) {
  py::module_ os = py::module_::import("os");
  py::object p = os.attr("fspath")(path);
  if (PyBytes_Check(p.ptr())) p = os.attr("fsdecode")(p);
  return py::reinterpret_borrow<py::str>(p);
}

inline std::string join_bytes(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// (folder, name) of a str path, as bytes.
inline std::pair<std::string, std::string> split_path(py::handle path) {
  py::object os_path = py::module_::import("os").attr("path");
  return {fs_bytes(os_path.attr("dirname")(path)), fs_bytes(os_path.attr("basename")(path))};
}

}  // namespace qalix::file_paths
