// QalixDatagen: the recordings and their targets, as the loaders and the preparation read
// them (decoding, class folders, flat folders, target tensors, fitting to a length, the
// regression target check).
#include "datagen.h"

#include "qalix/flow.h"
#include "qalix/native.h"
#include "qalix/saved_files.h"

namespace py = pybind11;
using qalix::global;
using qalix::builtin;

namespace datagen {

// One recording as the loaders deliver it: decoded and resampled to target_sr by librosa,
// channels averaged, scaled to the integer range of a listed PCM subtype, float32.
py::object decode_recording(py::handle path, py::handle target_sr) {
  // The subtype comes from the file header before decoding. A subtype that is not in
  // PCM_SUBTYPE_TO_BITS makes get return None, and the samples then stay unscaled below.
  py::object subtype = global("sf").attr("info")(path).attr("subtype");
  py::object bits = global("PCM_SUBTYPE_TO_BITS").attr("get")(subtype);
  // mono=false keeps the channels, so the averaging is done here rather than inside librosa. The
  // [0] drops the sample rate that librosa returns next to the samples.
  py::object y = global("librosa").attr("load")(path, py::arg("sr") = target_sr,
                                                py::arg("mono") = false)[py::int_(0)];
  py::object np = global("np");
  // A multi-channel signal comes as (channels, samples), so the mean over axis 0 leaves one row of
  // samples. A 1-D signal passes through unchanged.
  if (y.attr("ndim").cast<int64_t>() > 1) y = np.attr("mean")(y, py::arg("axis") = 0);
  // The scale factor is 2^(bits-1). For example, a 16-bit subtype multiplies by 32768, which maps
  // librosa's range of about [-1, 1] onto the int16 range. A bits value of 0 fails the truth test
  // and leaves y unscaled.
  if (!bits.is_none() && qalix::truth(bits))
    y = qalix::num::mul(y, qalix::num::pow(py::int_(2), qalix::num::sub(bits, py::int_(1))));
  return y.attr("astype")(np.attr("float32"));
}

namespace {

std::string shape_text(py::handle tensor) {
  return qalix::str(builtin("tuple")(tensor.attr("shape")));
}

// Sorting the names fixes the order of classes, of files and of the returned pairs, whatever order
// os.listdir gives.
py::list sorted_entries(py::handle folder) {
  return builtin("sorted")(global("os").attr("listdir")(folder));
}

// The test ignores case, so "A.WAV" matches, while "a.wav.bak" does not.
bool is_wav_name(py::handle name) {
  return qalix::truth(name.attr("lower")().attr("endswith")(".wav"));
}

}  // namespace

py::object tqdm(py::handle iterable, const std::string& desc, bool leave) {
  return global("tqdm")(iterable, py::arg("desc") = desc, py::arg("leave") = leave);
}

// Each immediate subfolder of data_folder becomes a class, mapped to [("class/file", samples),
// ...] in sorted order. Files lying directly in data_folder are skipped, and ValueError is raised
// when no class has any .wav.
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
      // The key is built from the class and file names, not the full path, so it does not depend
      // on where data_folder lives.
      pairs.append(py::make_tuple(py::str(cls + "/" + qalix::str(fn)), y));
    }
    // A class folder with no .wav gets no key, so out can hold fewer classes than there are
    // subfolders.
    if (!pairs.empty()) out[class_name] = pairs;
  }
  if (out.empty()) qalix::raise(PyExc_ValueError, "No valid WAVs found under " + qalix::str(data_folder));
  return out;
}

// Returns one (stem, file name, samples) triple per .wav, in sorted order. The stem is the name
// without its last extension ("a.b.wav" gives "a.b"), and load_target uses it to find the matching
// .pt.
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

// Reads <target_folder>/<stem>.pt. A missing folder raises ValueError and a missing file raises
// FileNotFoundError, both before the file is opened.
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
  // A target file is data: it is read weights-only, and before any of it runs (the
  // weights-only loader itself calls the constructors it allows, with the sizes the file
  // gives), its pickles are followed without running them, the records of the zip form
  // checked against their CRC-32s, and a file that names any global beyond what a saved
  // tensor needs is refused.  The file is opened once, so the loader reads what was scanned.
  py::object torch = global("torch");
  // with_finally closes f on both the normal path and the raising path.
  py::object f = builtin("open")(file, "rb");
  py::object y;
  qalix::with_finally(
      [&] {
        const int fd = f.attr("fileno")().cast<int>();
        std::optional<std::string> refused;
        std::string unreadable;
        {
          // The scan works on the raw descriptor only, so the GIL is released around it. Its
          // result and any error text are kept in C++ locals and turned into Python exceptions
          // only after the GIL is held again.
          py::gil_scoped_release unlocked;
          try {
            refused = qalix::saved::first_refused_global(fd, qalix::saved::plain_tensor_rules());
          } catch (const qalix::saved::Unreadable& e) {
            unreadable = e.what();
          }
        }
        // A file the scan cannot parse is reported as pickle.UnpicklingError, with the scanner's
        // own message appended.
        if (!unreadable.empty())
          qalix::raise(py::module_::import("pickle").attr("UnpicklingError").ptr(),
                       "Target file " + qalix::str(file) + " cannot be read: " + unreadable);
        // The refused global is raw bytes. It is decoded with backslashreplace, so a name that is
        // not valid UTF-8 still prints.
        if (refused)
          qalix::raise(PyExc_TypeError, "Target file " + qalix::str(file) +
                                            " did not contain a torch.Tensor (got an object built from " +
                                            qalix::str(py::bytes(*refused).attr("decode")("utf-8", "backslashreplace")) +
                                            ")");
        y = torch.attr("load")(f, py::arg("map_location") = "cpu", py::arg("weights_only") = true);
      },
      [&] { f.attr("close")(); });
  // A weights-only load can still return something that is not a tensor, such as a container. Only
  // a bare tensor is accepted here.
  if (!qalix::truth(torch.attr("is_tensor")(y)))
    qalix::raise(PyExc_TypeError, "Target file " + qalix::str(file) +
                                      " did not contain a torch.Tensor (got " + qalix::type_text(y) + ")");
  return y;
}

// Fits the first axis to target_len. Equal lengths return y itself, a shorter y is zero-padded at
// the end, and a longer y keeps its first target_len entries. For example, with n=3, a target of 5
// gives [y0, y1, y2, 0, 0] and a target of 2 gives y[:2].
py::object pad_or_trim(py::handle y, py::handle target_len) {
  qalix::require_int(target_len, "target_len");
  if (qalix::num::compare(target_len, py::int_(0), Py_LT))
    qalix::raise(PyExc_ValueError, "target_len must be >= 0, got " + qalix::str(target_len));
  py::object n = y.attr("shape")[py::int_(0)];
  if (qalix::num::compare(n, target_len, Py_EQ)) return py::reinterpret_borrow<py::object>(y);
  py::object slice = builtin("slice");
  if (qalix::num::compare(n, target_len, Py_LT)) {
    // np.zeros(target_len) is one-dimensional and takes y's dtype, so padding preserves the sample
    // type.
    py::object out = global("np").attr("zeros")(target_len, py::arg("dtype") = y.attr("dtype"));
    out[slice(py::none(), n)] = y;
    return out;
  }
  return y[slice(py::none(), target_len)];
}

// T is taken from the feature time axis: axis 0 for "TF" and axis 1 for "FT". For example, TF
// features x of shape (100, 40) give T=100, so y of shape (100,) or (100, 3) passes and (3, 100)
// fails. FT features of shape (40, 100) accept (3, 100).
void validate_target(py::handle stem, py::handle x, py::handle y, py::handle layout) {
  qalix::require_str(stem, "stem");
  qalix::require_str(layout, "return_layout");
  const std::string lay = qalix::str(layout);
  if (lay != "TF" && lay != "FT") qalix::raise(PyExc_ValueError, kBadLayout);
  const bool tf = lay == "TF";
  // ndim is checked before the shape is read, so a 1-D or 3-D feature is reported as such instead
  // of failing on indexing.
  if (x.attr("ndim").cast<int64_t>() != 2)
    qalix::raise(PyExc_ValueError, "x must be 2D for " + lay + " layout, got shape " + shape_text(x));
  py::object shape = x.attr("shape");
  py::object t = shape[py::int_(tf ? 0 : 1)];
  const int64_t y_dims = y.attr("ndim").cast<int64_t>();
  py::object y_shape = y.attr("shape");
  // A match returns silently. Any other target rank, 0 or 3 for example, falls through to the
  // error.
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
