// QalixDatagen: the recordings and their targets, as the loaders and the preparation read
// them (decoding, class folders, flat folders, target tensors, fitting to a length, the
// regression target check).
#include "datagen.h"

#include "qalix/flow.h"
#include "qalix/native.h"

namespace py = pybind11;
using qalix::global;
using qalix::builtin;

namespace datagen {

// One recording as the loaders deliver it: decoded and resampled to target_sr by librosa,
// channels averaged, scaled to the integer range of a listed PCM subtype, float32.
py::object decode_recording(py::handle path, py::handle target_sr) {
  py::object subtype = global("sf").attr("info")(path).attr("subtype");
  py::object bits = global("PCM_SUBTYPE_TO_BITS").attr("get")(subtype);
  py::object y = global("librosa").attr("load")(path, py::arg("sr") = target_sr,
                                                py::arg("mono") = false)[py::int_(0)];
  py::object np = global("np");
  if (y.attr("ndim").cast<int64_t>() > 1) y = np.attr("mean")(y, py::arg("axis") = 0);
  if (!bits.is_none() && qalix::truth(bits))
    y = qalix::num::mul(y, qalix::num::pow(py::int_(2), qalix::num::sub(bits, py::int_(1))));
  return y.attr("astype")(np.attr("float32"));
}

namespace {

std::string shape_text(py::handle tensor) {
  return qalix::str(builtin("tuple")(tensor.attr("shape")));
}

py::list sorted_entries(py::handle folder) {
  return builtin("sorted")(global("os").attr("listdir")(folder));
}

bool is_wav_name(py::handle name) {
  return qalix::truth(name.attr("lower")().attr("endswith")(".wav"));
}

// The globals that the object pickle of a torch file in the legacy (non-zip) format names,
// read from its opcodes without running anything: the file holds the pickles of the magic
// number, the format version and the system information, then that of the object.  Names
// the weights-only loader allows are left out, as for the zip format.
py::list legacy_unsafe_globals(py::handle file) {
  py::object genops = py::module_::import("pickletools").attr("genops");
  py::set names;
  py::object f = builtin("open")(file, "rb");
  qalix::with_finally(
      [&] {
        for (int i = 0; i < 3; ++i)
          for (py::handle item : genops(f)) (void)item;
        // what the opcodes before a STACK_GLOBAL pushed: strings, or None for anything else
        std::vector<py::object> pushed;
        py::dict memo;
        auto top = [&]() -> py::object { return pushed.empty() ? py::object(py::none()) : pushed.back(); };
        for (py::handle item : genops(f)) {
          const std::vector<py::object> op = qalix::unpack(item, 3);
          const std::string name = op[0].attr("name").cast<std::string>();
          if (name == "GLOBAL" || name == "INST") {
            names.add(py::str(".").attr("join")(op[1].attr("split")(" ", 1)));
            pushed.push_back(py::none());
          } else if (name == "STACK_GLOBAL") {
            if (pushed.size() >= 2 && PyUnicode_Check(pushed[pushed.size() - 2].ptr()) &&
                PyUnicode_Check(pushed.back().ptr()))
              names.add(py::str(pushed[pushed.size() - 2]) + py::str(".") + py::str(pushed.back()));
            pushed.push_back(py::none());
          } else if (name.find("UNICODE") != std::string::npos || name.find("STRING") != std::string::npos) {
            pushed.push_back(op[1]);
          } else if (name == "GET" || name == "BINGET" || name == "LONG_BINGET") {
            pushed.push_back(memo.attr("get")(op[1]));
          } else if (name == "MEMOIZE") {
            memo[py::int_(py::len(memo))] = top();
          } else if (name == "PUT" || name == "BINPUT" || name == "LONG_BINPUT") {
            memo[op[1]] = top();
          } else if (name != "FRAME" && name != "PROTO" && name != "STOP") {
            pushed.push_back(py::none());
          }
        }
      },
      [&] { f.attr("close")(); });
  py::object allowed = py::module_::import("torch._weights_only_unpickler");
  py::set safe;
  for (const char* table : {"_get_allowed_globals", "_get_user_allowed_globals"}) {
    py::object get = qalix::getattr_or_null(allowed, py::str(table));
    if (get)
      for (py::handle key : get()) safe.add(key);
  }
  py::list out;
  for (py::handle n : names)
    if (!safe.contains(n)) out.append(n);
  return out;
}

}  // namespace

py::object tqdm(py::handle iterable, const std::string& desc, bool leave) {
  return global("tqdm")(iterable, py::arg("desc") = desc, py::arg("leave") = leave);
}

py::dict load_by_class(py::handle data_folder, py::handle target_sr) {
  qalix::require_str(data_folder, "data_folder");
  qalix::require_int(target_sr, "target_sr");
  py::object path = global("os").attr("path");
  py::dict out;
  py::list classes;
  for (auto name : sorted_entries(data_folder))
    if (qalix::truth(path.attr("isdir")(path.attr("join")(data_folder, name)))) classes.append(name);
  for (auto class_name : tqdm(classes, "Classes (loading wavs)", true)) {
    py::object class_path = path.attr("join")(data_folder, class_name);
    py::list wavs;
    for (auto fn : sorted_entries(class_path))
      if (is_wav_name(fn)) wavs.append(fn);
    py::list pairs;
    const std::string cls = qalix::str(class_name);
    for (auto fn : tqdm(wavs, "Loading " + cls, false)) {
      py::object y = decode_recording(path.attr("join")(class_path, fn), target_sr);
      pairs.append(py::make_tuple(py::str(cls + "/" + qalix::str(fn)), y));
    }
    if (!pairs.empty()) out[class_name] = pairs;
  }
  if (out.empty()) qalix::raise(PyExc_ValueError, "No valid WAVs found under " + qalix::str(data_folder));
  return out;
}

py::list load_flat(py::handle wavs_folder, py::handle target_sr) {
  qalix::require_str(wavs_folder, "wavs_folder");
  qalix::require_int(target_sr, "target_sr");
  py::object path = global("os").attr("path");
  if (!qalix::truth(path.attr("isdir")(wavs_folder)))
    qalix::raise(PyExc_ValueError, "wavs folder not found: " + qalix::str(wavs_folder));
  py::list wavs;
  for (auto fn : sorted_entries(wavs_folder))
    if (is_wav_name(fn)) wavs.append(fn);
  if (wavs.empty()) qalix::raise(PyExc_ValueError, "No .wav files found in: " + qalix::str(wavs_folder));
  py::list items;
  for (auto fn : tqdm(wavs, "Loading wavs (regression)", true)) {
    py::object stem = path.attr("splitext")(fn)[py::int_(0)];
    py::object y = decode_recording(path.attr("join")(wavs_folder, fn), target_sr);
    items.append(py::make_tuple(stem, fn, y));
  }
  return items;
}

py::object load_target(py::handle target_folder, py::handle stem) {
  qalix::require_str(target_folder, "target_folder");
  qalix::require_str(stem, "stem");
  py::object path = global("os").attr("path");
  if (!qalix::truth(path.attr("isdir")(target_folder)))
    qalix::raise(PyExc_ValueError, "target folder not found: " + qalix::str(target_folder));
  py::object file = path.attr("join")(target_folder, qalix::num::add(stem, py::str(".pt")));
  if (!qalix::truth(path.attr("isfile")(file)))
    qalix::raise(PyExc_FileNotFoundError, "Missing target tensor for '" + qalix::str(stem) +
                                              "': expected " + qalix::str(file));
  // Weights-only: a target file is data and may not run code when it is read.
  py::object torch = global("torch");
  py::object y;
  try {
    y = torch.attr("load")(file, py::arg("map_location") = "cpu", py::arg("weights_only") = true);
  } catch (py::error_already_set& e) {
    // Refused by the weights-only loader: the file holds objects of other kinds (a NumPy
    // array, an instance of a user class).  Their globals are read from the pickle without
    // running it, in either format torch.save writes; a file that is no checkpoint at all
    // keeps the loader's own error.
    if (!e.matches(py::module_::import("pickle").attr("UnpicklingError"))) throw;
    py::object found;
    try {
      if (qalix::truth(py::module_::import("zipfile").attr("is_zipfile")(file)))
        found = torch.attr("serialization").attr("get_unsafe_globals_in_checkpoint")(file);
      else
        found = legacy_unsafe_globals(file);
    } catch (py::error_already_set&) {
      throw e;
    }
    if (!qalix::truth(found)) throw;
    qalix::raise_from(e, PyExc_TypeError,
                      "Target file " + qalix::str(file) +
                          " did not contain a torch.Tensor (got an object built from " +
                          qalix::str(py::str(", ").attr("join")(qalix::builtin("sorted")(found))) + ")");
  }
  if (!qalix::truth(torch.attr("is_tensor")(y)))
    qalix::raise(PyExc_TypeError, "Target file " + qalix::str(file) +
                                      " did not contain a torch.Tensor (got " + qalix::type_text(y) + ")");
  return y;
}

py::object pad_or_trim(py::handle y, py::handle target_len) {
  qalix::require_int(target_len, "target_len");
  if (qalix::num::compare(target_len, py::int_(0), Py_LT))
    qalix::raise(PyExc_ValueError, "target_len must be >= 0, got " + qalix::str(target_len));
  py::object n = y.attr("shape")[py::int_(0)];
  if (qalix::num::compare(n, target_len, Py_EQ)) return py::reinterpret_borrow<py::object>(y);
  py::object slice = builtin("slice");
  if (qalix::num::compare(n, target_len, Py_LT)) {
    py::object out = global("np").attr("zeros")(target_len, py::arg("dtype") = y.attr("dtype"));
    out[slice(py::none(), n)] = y;
    return out;
  }
  return y[slice(py::none(), target_len)];
}

void validate_target(py::handle stem, py::handle x, py::handle y, py::handle layout) {
  qalix::require_str(stem, "stem");
  qalix::require_str(layout, "return_layout");
  const std::string lay = qalix::str(layout);
  if (lay != "TF" && lay != "FT") qalix::raise(PyExc_ValueError, kBadLayout);
  const bool tf = lay == "TF";
  if (x.attr("ndim").cast<int64_t>() != 2)
    qalix::raise(PyExc_ValueError, "x must be 2D for " + lay + " layout, got shape " + shape_text(x));
  py::object shape = x.attr("shape");
  py::object t = shape[py::int_(tf ? 0 : 1)];
  const int64_t y_dims = y.attr("ndim").cast<int64_t>();
  py::object y_shape = y.attr("shape");
  if (y_dims == 1 && qalix::num::compare(y_shape[py::int_(0)], t, Py_EQ)) return;
  if (y_dims == 2 && qalix::num::compare(y_shape[py::int_(tf ? 0 : 1)], t, Py_EQ)) return;
  // Every accepted shape, K standing for any number of target channels.
  const std::string expected = "(" + qalix::str(t) + ",), " +
                               (tf ? "(" + qalix::str(t) + ", K)" : "(K, " + qalix::str(t) + ")");
  qalix::raise(PyExc_ValueError,
               "Regression target time dimension mismatch for file '" + qalix::str(stem) + "'.\n" +
                   "  Feature shape: " + shape_text(x) + "\n" +
                   "  Target shape:  " + shape_text(y) + "\n" +
                   "  Expected target time dimension T = " + qalix::str(t) + ".\n" +
                   "  Valid target shapes are: " + expected + ".\n" +
                   "  Fix: ensure the target tensor has the same number of time bins as the features.");
}

}  // namespace datagen
