// Files written whole or not at all, for the kit's own tools and jobs: a `with` block gets a
// temporary path beside the target and, when the block ends cleanly, the file written there
// replaces the target in one step.
#include "qalix/files.h"

namespace py = pybind11;

namespace {

const qalix::Name kPath("_path"), kTarget("_target"), kTemp("_temp"), kFd("_fd");

// The replacement that a manager entered holds: its target, temporary path and the
// descriptor that holds the temporary's lock (taken back from the attributes).
qalix::Replacement held_replacement(py::handle self) {
  return qalix::Replacement{py::reinterpret_borrow<py::str>(qalix::get_attr(self, kTarget)),
                            qalix::HeldTemporary(py::reinterpret_borrow<py::str>(qalix::get_attr(self, kTemp)),
                                                 qalix::get_attr(self, kFd).cast<int>())};
}

}  // namespace

QALIX_MODULE(_files, m) {
  m.doc() = "Files written whole or not at all.";

  qalix::Class cls(m, "_AtomicWritePath", py::tuple(),
                   "Context manager of atomic_write_path: the temporary path on entry, the "
                   "replacement (or the clean-up) on exit.");
  cls.def("__init__(self, path)",
          [](py::handle self, py::handle path) {
            // The path is checked now, as open() would check it.
            py::object p = py::module_::import("os").attr("fspath")(path);
            py::setattr(self, kPath, p);
            py::setattr(self, kTarget, py::none());
            py::setattr(self, kTemp, py::none());
            py::setattr(self, kFd, py::int_(-1));
          })
      .def("__enter__(self)",
           [](py::handle self) -> py::object {
             if (!qalix::get_attr(self, kTemp).is_none())
               qalix::raise(PyExc_RuntimeError, "atomic_write_path blocks cannot be entered twice");
             qalix::Replacement r = qalix::begin_replacement(qalix::get_attr(self, kPath));
             py::setattr(self, kTarget, r.target);
             py::setattr(self, kTemp, r.temp.path());
             py::str temp = r.temp.path();
             py::setattr(self, kFd, py::int_(r.temp.detach()));
             return std::move(temp);
           })
      .def("__exit__(self, exc_type, exc_value, traceback)",
           [](py::handle self, py::handle exc_type, py::handle, py::handle) {
             // Not entered, already left, or a target written through (no temporary): nothing to do.
             if (qalix::get_attr(self, kTemp).is_none() || qalix::get_attr(self, kFd).cast<int>() < 0)
               return false;
             qalix::Replacement r = held_replacement(self);
             py::setattr(self, kFd, py::int_(-1));  // the replacement owns the descriptor now
             if (exc_type.is_none())
               qalix::finish_replacement(r);
             else
               qalix::abandon_replacement(r);
             return false;
           });

  qalix::def(m, "atomic_write_path(path)",
             [](py::handle path) { return qalix::global("_AtomicWritePath")(path); },
             "Context manager for writers that take a file name: `with atomic_write_path(path) "
             "as tmp:` gives `tmp`, a str path of a new empty file in the folder of `path` with "
             "the same extension.  When the block ends cleanly the file at `tmp` is synced to "
             "disk and renamed over `path` (replacing it) and the folder is synced; when it "
             "raises, `tmp` is removed, `path` is left as it was and the error propagates.  A "
             "kill at any point leaves either the previous file or the whole new one at `path`; "
             "a later clean exit for the same `path` removes the temporary files that killed "
             "writers left beside it.  A `path` that exists and is not a regular file (a FIFO, "
             "a device; through a link too) is written through: `tmp` is `path` itself, and it "
             "stays what it was; a symbolic link loop fails with ELOOP, as open() fails.");
}
