// Figures of trained spiking classifiers in the kit's accent colour: a confusion matrix
// over a classification data loader and a per-layer spike raster of one sample.  Drawing
// goes through Matplotlib's pyplot; the module selects no backend and changes no setting.
// The figure functions read `brand_color` and `dpi` from the module at every call.
#include "qalix/files.h"
#include "qalix/native.h"

#include <pybind11/numpy.h>
#include <torch/csrc/autograd/python_variable.h>

namespace py = pybind11;
using qalix::global;
using namespace pybind11::literals;
using qalix::builtin;

namespace {

// Every colour helper goes through this call. Matplotlib's to_rgb accepts any colour it knows (a
// name, a hex string or a tuple) and gives a 3-tuple of floats in 0..1, so mixing below works on
// plain channel values.
py::tuple rgb(py::handle colour) { return global("mcolors").attr("to_rgb")(colour); }

// ------------------------------------------------------------------ colours

py::tuple blend(py::handle c1, py::handle c2, py::handle t) {
  using namespace qalix::num;
  // Both ends are converted first, so c1 and c2 may be given in any Matplotlib colour form; the
  // result is always an (r, g, b) tuple, never the input form.
  py::tuple a = rgb(c1), b = rgb(c2);
  py::tuple out(3);
  // Each channel is a + (b - a) * t in Python arithmetic, so t may be any Python number. For
  // example, blending "black" into "white" at t = 0.25 gives (0.25, 0.25, 0.25).
  for (size_t i = 0; i < 3; ++i) out[i] = add(a[i], mul(sub(b[i], a[i]), t));
  return out;
}

// Builds four evenly spaced stops for from_list, running dark to light: 80% black, 45% black, the
// brand colour itself, then the brand colour 35% of the way to white.
py::object brand_cmap(py::handle brand) {
  // The mixer is looked up as the module's _blend attribute at each call rather than called
  // directly. Replacing that attribute therefore changes these stops.
  py::object mix = global("_blend");
  py::list stops;
  stops.append(mix("black", brand, 0.2));
  stops.append(mix("black", brand, 0.55));
  stops.append(rgb(brand));
  stops.append(mix(brand, "white", 0.35));
  return global("mcolors").attr("LinearSegmentedColormap").attr("from_list")("brand_cmap", stops);
}

// Gives n colours for n >= 2: tints (mixed toward white) and shades (mixed toward black),
// interleaved so that neighbouring entries differ in lightness.
py::list brand_palette(py::handle n, py::handle brand) {
  py::list out;
  // Any n up to 1, including 0 or a negative count, yields a one-item list holding only the brand
  // colour.
  if (qalix::num::compare(n, py::int_(1), Py_LE)) {
    out.append(rgb(brand));
    return out;
  }
  // Tints take the larger half, ceil(n / 2), and shades the rest. For n = 5 that is 3 tints and 2
  // shades.
  py::object tints_count = qalix::num::floordiv(qalix::num::add(n, py::int_(1)), py::int_(2));
  py::object shades_count = qalix::num::sub(n, tints_count);
  py::object np = global("np"), mix = global("_blend");
  py::list tints, shades;
  // linspace includes both ends. For n = 5 the tints mix 0.15, 0.425 and 0.7 toward white, and the
  // shades mix 0.1 and 0.55 toward black.
  for (auto t : np.attr("linspace")(0.15, 0.7, tints_count)) tints.append(mix(brand, "white", t));
  for (auto t : np.attr("linspace")(0.1, 0.55, shades_count)) shades.append(mix(brand, "black", t));
  // Alternates tint, shade, tint and so on, and takes the leftover tint at the end when n is odd.
  // n = 5 gives T0, S0, T1, S1, T2.
  for (size_t i = 0; i < std::max(tints.size(), shades.size()); ++i) {
    if (i < tints.size()) out.append(tints[i]);
    if (i < shades.size()) out.append(shades[i]);
  }
  return out;
}

// ------------------------------------------------------------------ saving

// Writes the figure at the module's dpi, transparent, with a tight box, to the file that
// Matplotlib's savefig(target) writes: a str or path-object name without an extension gets
// "." and the default format's extension (savefig.format, "png") and that file is written,
// a file of the bare name is left alone; a bytes name is written as it is, in the default
// format.  The figure is written, in the format the name chose, into the file as
// open(name, "wb") gives it: a regular file is replaced in one step through a temporary file
// beside it, so a failed or killed save leaves the previous file whole, and a FIFO or a
// device is written through.  Any other target (a file object) is handed to savefig as it is.
void save_figure(py::handle fig, py::handle target) {
  // dpi is read from the module's global at each save, so changing plots.dpi affects later
  // figures. format is passed only when it was settled from a name.
  auto save = [&](py::handle where, py::handle format) {
    py::dict kwargs;
    kwargs["dpi"] = global("dpi");
    kwargs["transparent"] = true;
    kwargs["bbox_inches"] = "tight";
    kwargs["pad_inches"] = 0.05;
    if (!format.is_none()) kwargs["format"] = format;
    qalix::checked(PyObject_Call(fig.attr("savefig").ptr(), py::make_tuple(where).ptr(), kwargs.ptr()));
  };
  py::module_ os = py::module_::import("os");
  // Looked up once per process and kept in an object that is never destroyed, so later calls skip
  // the lookup.
  static py::object* path_like = new py::object(os.attr("PathLike"));
  py::object name = py::reinterpret_borrow<py::object>(target);
  // Path objects become str or bytes here, so the name checks below only need to handle plain
  // strings.
  if (py::isinstance(name, *path_like)) name = os.attr("fspath")(name);
  if (PyUnicode_Check(name.ptr()) || PyBytes_Check(name.ptr())) {
    // This is the canvas's default file type, which savefig uses for a name without an extension.
    // It stays the format for bytes names.
    py::object format = fig.attr("canvas").attr("get_default_filetype")();
    if (PyUnicode_Check(name.ptr())) {
      // splitext gives the last extension with its dot. "fig.pdf" gives ".pdf", which selects
      // format "pdf". "fig" gives "" and "fig." gives ".", and both are rewritten to "fig." plus
      // the default format.
      py::str ext = os.attr("path").attr("splitext")(name)[py::int_(1)];
      if (py::len(ext) <= 1)  // no extension, or a bare dot: savefig's default format
        name = name.attr("rstrip")(".") + py::str(".") + format;
      else
        format = ext[py::slice(1, {}, {})];
    }
    // The format is fixed before writing and passed explicitly, so the output follows the caller's
    // name whatever handle the atomic writer passes to the callback.
    qalix::write_file_atomically(name, [&](py::handle file) { save(file, format); });
  } else {
    // File objects and any other targets go to savefig unchanged and with no format, so Matplotlib
    // chooses as it normally would.
    save(target, py::none());
  }
}

// ------------------------------------------------------------------ spike raster

py::object plot_spike_raster(py::handle spks, py::handle sample_idx, py::handle savepath) {
  // spks is indexed per layer. Each layer must support shape[2] (its neuron count) and indexing by
  // sample_idx, which gives a (time steps, neurons) slice for that sample.
  py::object plt = global("plt"), np = global("np");
  const size_t layers = py::len(spks);
  py::list names, neurons;
  for (size_t i = 0; i < layers; ++i) {
    names.append("Layer " + std::to_string(i));
    neurons.append(py::reinterpret_borrow<py::object>(spks)[py::int_(i)].attr("shape")[py::int_(2)]);
  }
  // Figure height is 0.1 inch per neuron over all layers, with a floor of 5. Layers of 100 and 10
  // neurons give 11.0. Layers of 20 and 10 give 3.0, which is raised to 5.
  py::object height = py::int_(0);
  for (auto n : neurons) height = qalix::num::add(height, qalix::num::mul(n, py::float_(0.1)));
  if (!qalix::num::compare(height, py::int_(5), Py_GT)) height = py::int_(5);

  py::dict grid;
  // Using the neuron counts as height ratios gives every neuron row about the same height across
  // subplots.
  grid["height_ratios"] = neurons;
  py::tuple made = plt.attr("subplots")(layers, 1, "figsize"_a = py::make_tuple(12, height),
                                        "gridspec_kw"_a = grid, "sharex"_a = true, "facecolor"_a = "none");
  py::object fig = made[0];
  py::list axes;
  // subplots returns a bare Axes for one row and an array of Axes otherwise. Both cases become a
  // list so that axes[i] works below.
  if (layers == 1)
    axes.append(made[1]);
  else
    for (auto ax : made[1]) axes.append(ax);
  const py::object brand = global("brand_color");
  // One palette colour per layer. A single layer gets the brand colour itself, since the palette
  // returns that for n <= 1.
  py::list colors = global("_brand_palette")(layers, "brand"_a = brand);
  fig.attr("suptitle")("Raster plot for sample " + qalix::str(sample_idx), "fontsize"_a = 14,
                       "color"_a = brand);
  // White ticks, labels, spines and a faint grid, chosen for the transparent face and figure
  // backgrounds.
  for (auto ax : axes) {
    ax.attr("set_facecolor")("none");
    ax.attr("tick_params")("colors"_a = "white", "which"_a = "both");
    ax.attr("xaxis").attr("label").attr("set_color")("white");
    ax.attr("yaxis").attr("label").attr("set_color")("white");
    ax.attr("title").attr("set_color")("white");
    for (auto spine : ax.attr("spines").attr("values")()) spine.attr("set_color")("white");
    ax.attr("grid")(true, "alpha"_a = 0.15, "color"_a = "white", "linewidth"_a = 0.6);
  }
  for (size_t i = 0; i < layers; ++i) {
    py::object layer = py::reinterpret_borrow<py::object>(spks)[py::int_(i)];
    // The sample is taken with a generic getitem, so sample_idx can be any index the layer object
    // accepts. The slice is then moved to the CPU and detached before conversion to NumPy.
    py::object data = qalix::checked(PyObject_GetItem(layer.ptr(), sample_idx.ptr()))
                          .attr("cpu")().attr("detach")().attr("numpy")();
    // The sample slice must have exactly two dimensions. The second gives the neuron count n.
    const std::vector<py::object> shape = qalix::unpack(data.attr("shape"), 2);
    const int64_t n = shape[1].cast<int64_t>();
    py::list events;  // per neuron, the time steps of its spikes (values above 0.5)
    for (int64_t j = 0; j < n; ++j) {
      // data[:, j] is neuron j's value at every time step.
      py::object column = data[py::make_tuple(builtin("slice")(py::none()), j)];
      py::object spiked = qalix::checked(PyObject_RichCompare(column.ptr(), py::float_(0.5).ptr(), Py_GT));
      // np.where(...)[0] gives the indices of the time steps where this neuron spiked.
      events.append(np.attr("where")(spiked)[py::int_(0)]);
    }
    py::object ax = axes[i];
    py::list colour;
    // The colour is wrapped in a one-item list so that eventplot applies that single colour to
    // every neuron row.
    colour.append(colors[i]);
    // Neuron j is drawn on row j. The y-limits below, -0.5 to n - 0.5, centre each row in its
    // band.
    ax.attr("eventplot")(events, "colors"_a = colour, "lineoffsets"_a = np.attr("arange")(n),
                         "linelengths"_a = 0.8, "linewidths"_a = 0.85);
    ax.attr("set_title")(names[i]);
    ax.attr("set_ylabel")("Neuron Index");
    ax.attr("set_ylim")(-0.5, static_cast<double>(n) - 0.5);
  }
  // The x axis is shared, so only the bottom subplot is labelled.
  axes[layers - 1].attr("set_xlabel")("Time Step");
  // The layout leaves the top 4% of the figure free for the suptitle.
  plt.attr("tight_layout")("rect"_a = py::make_tuple(0, 0, 1, 0.96));
  // Any truthy savepath saves and closes the figure and is returned as given. A falsy one, such as
  // None or "", shows the figure and returns None.
  if (qalix::truth(savepath)) {
    save_figure(fig, savepath);
    plt.attr("close")(fig);
    return py::reinterpret_borrow<py::object>(savepath);
  }
  plt.attr("show")();
  return py::none();
}

// ------------------------------------------------------------------ confusion matrix

// The device of the model's first parameter, else of its first buffer, else the CPU.
py::object model_device(py::handle model) {
  // Parameters are checked first, then buffers. A model with neither is evaluated on the CPU.
  for (const char* source : {"parameters", "buffers"}) {
    py::iterator it = py::iter(model.attr(source)());
    // An iterator equal to the sentinel is already exhausted. Comparing against it tests whether
    // the generator yields anything without consuming more than one item.
    if (it != py::iterator::sentinel()) return (*it).attr("device");
  }
  return global("torch").attr("device")("cpu");
}

std::string length_text(py::handle obj) {
  // Objects without __len__ are reported as "NA" in the batch error message.
  if (!qalix::has_attr(obj, py::str("__len__"))) return "NA";
  return std::to_string(py::len(obj));
}

std::string shape_text(const at::Tensor& t) {
  // Formats the tensor's sizes as Python tuple text, for example "(4, 10)".
  return qalix::str(builtin("tuple")(py::cast(t.sizes().vec())));
}

// One batch's predicted classes from the model's output.
at::Tensor batch_predictions(py::handle output, py::handle index, bool population, int64_t classes) {
  py::object spk = py::reinterpret_borrow<py::object>(output);
  // Only list or tuple outputs are indexed with index_last_spike. A bare output object is used as
  // it is, and the index is then ignored.
  if (PyList_Check(output.ptr()) || PyTuple_Check(output.ptr())) {
    try {
      // Any Python error from this lookup, such as an index out of range, is re-raised as
      // ValueError with the original chained.
      spk = qalix::checked(PyObject_GetItem(output.ptr(), index.ptr()));
    } catch (py::error_already_set& e) {
      qalix::raise_from(e, PyExc_ValueError, "Model returned a " + qalix::type_text(output) +
                                                 " but index_last_spike=" + qalix::str(index) + " failed.");
    }
  }
  if (!THPVariable_Check(spk.ptr()))
    qalix::raise(PyExc_ValueError, "Selected model output is not a tensor. Got " + qalix::type_text(spk));
  const at::Tensor t = THPVariable_Unpack(spk.ptr());
  // Both methods need (batch, time, outputs). A 2-D tensor is rejected even though spike_sum could
  // sum it.
  if (t.dim() != 3)
    qalix::raise(PyExc_ValueError, std::string(population ? "Population coding" : "spike_sum") +
                                       " requires spk with shape (B, T, O). Got spk.ndim=" +
                                       std::to_string(t.dim()) + ", shape=" + shape_text(t));
  if (population) {
    // Population coding is delegated to _popvote_pred, looked up at call time. Its result must be
    // a tensor of predicted classes.
    py::object preds = global("_popvote_pred")(spk, "num_classes"_a = classes);
    if (!THPVariable_Check(preds.ptr()))
      qalix::raise(PyExc_TypeError, "_popvote_pred must return a Tensor, got " + qalix::type_text(preds));
    return THPVariable_Unpack(preds.ptr());
  }
  // Spike counts are summed over time (dim 1) and the output with the most spikes wins. Counts [2,
  // 5, 1] predict class 1; ties go to the lower index, as with argmax.
  return t.sum(1).argmax(1);
}

// The cell matrix drawn as a heat map with a percentage in every cell (22 drawing calls).
std::pair<py::object, py::object> draw_matrix(const std::vector<double>& cm, int64_t classes,
                                              py::list class_names, py::handle title) {
  py::object plt = global("plt"), np = global("np");
  const py::object brand = global("brand_color");
  py::object cmap = global("_brand_cmap")("brand"_a = brand);
  py::tuple made = plt.attr("subplots")("figsize"_a = py::make_tuple(7.5, 6.5), "facecolor"_a = "none");
  py::object fig = made[0], ax = made[1];
  ax.attr("set_facecolor")("none");
  // cm holds classes × classes fractions in row-major order, with row = true class and column =
  // predicted class. It is copied into a new array for imshow.
  py::array_t<double> image({classes, classes});
  std::copy(cm.begin(), cm.end(), image.mutable_data());
  py::object im = ax.attr("imshow")(image, "interpolation"_a = "nearest", "cmap"_a = cmap);
  py::object cbar = fig.attr("colorbar")(im, "ax"_a = ax, "fraction"_a = 0.046, "pad"_a = 0.04);
  cbar.attr("outline").attr("set_edgecolor")("white");
  cbar.attr("ax").attr("yaxis").attr("set_tick_params")("color"_a = "white");
  plt.attr("setp")(cbar.attr("ax").attr("get_yticklabels")(), "color"_a = "white");
  for (auto spine : ax.attr("spines").attr("values")()) spine.attr("set_color")("white");
  ax.attr("tick_params")("colors"_a = "white", "which"_a = "both");
  ax.attr("xaxis").attr("label").attr("set_color")("white");
  ax.attr("yaxis").attr("label").attr("set_color")("white");
  py::object ticks = np.attr("arange")(classes);
  ax.attr("set")("xticks"_a = ticks, "yticks"_a = ticks, "xticklabels"_a = class_names,
                 "yticklabels"_a = class_names, "ylabel"_a = "True label", "xlabel"_a = "Predicted label");
  plt.attr("setp")(ax.attr("get_xticklabels")(), "rotation"_a = 45, "ha"_a = "right",
                   "rotation_mode"_a = "anchor", "color"_a = "white");
  plt.attr("setp")(ax.attr("get_yticklabels")(), "color"_a = "white");
  ax.attr("grid")(false);
  // Minor ticks sit on the cell borders, -0.5, 0.5, ... For 3 classes they are -0.5, 0.5, 1.5 and
  // 2.5, so the minor grid outlines every cell.
  py::object borders = np.attr("arange")(-0.5, classes, 1);
  ax.attr("set_xticks")(borders, "minor"_a = true);
  ax.attr("set_yticks")(borders, "minor"_a = true);
  ax.attr("grid")("which"_a = "minor", "color"_a = "white", "linestyle"_a = "-", "linewidth"_a = 0.6,
                  "alpha"_a = 0.15);
  ax.attr("tick_params")("which"_a = "minor", "bottom"_a = false, "left"_a = false);
  ax.attr("set_title")(title, "color"_a = brand, "fontsize"_a = 14);
  // Cells above 70% of the largest fraction get black text so it stays readable on the bright end
  // of the colormap. With vmax 0.9 the cutoff is 0.63. An all-zero matrix keeps white text
  // everywhere.
  const double vmax = *std::max_element(cm.begin(), cm.end());
  for (int64_t i = 0; i < classes; ++i) {
    for (int64_t j = 0; j < classes; ++j) {
      const double value = cm[i * classes + j];
      // Fractions are shown as percentages with one decimal: 0.8333 becomes "83.3%".
      const std::string txt = builtin("format")(value * 100.0, ".1f").cast<std::string>() + "%";
      const char* colour = vmax > 0 && value > 0.7 * vmax ? "black" : "white";
      ax.attr("text")(j, i, txt, "ha"_a = "center", "va"_a = "center", "color"_a = colour, "fontsize"_a = 8);
    }
  }
  // Limits from n - 0.5 down to -0.5 keep row 0 at the top and every cell fully shown.
  ax.attr("set_ylim")(static_cast<double>(classes) - 0.5, -0.5);
  fig.attr("tight_layout")();
  return {fig, ax};
}

py::tuple plot_confusion_matrix(py::handle model, py::handle method, py::handle dataloader,
                                py::handle index_last_spike, py::handle title, py::handle savepath) {
  // Arguments are checked before anything runs. Unlike the raster's savepath, this one must be
  // exactly str or None.
  qalix::require_int(index_last_spike, "index_last_spike");
  qalix::require_exact(title, "title", &PyUnicode_Type, /*allow_none=*/true);
  qalix::require_exact(savepath, "savepath", &PyUnicode_Type, /*allow_none=*/true);
  // The model's device is read before the loader checks, so an error raised there comes first.
  const py::object device = model_device(model);

  if (!py::isinstance(dataloader, global("DataLoader")))
    qalix::raise(PyExc_ValueError, "dataloader must be a torch.utils.data.DataLoader, got " +
                                       qalix::type_text(dataloader));
  py::object ds = qalix::getattr_or_null(dataloader, py::str("dataset"));
  if (!ds || ds.is_none())
    qalix::raise(PyExc_ValueError, "dataloader has no .dataset; expected a DataLoader from QalixClassificationDataset.");
  if (!py::isinstance(ds, global("QalixClassificationDataset")))
    qalix::raise(PyExc_ValueError, "Passed dataloader is not a QalixClassificationDataset");
  // Uses Python ==, so method must equal one of the two strings.
  const bool population = qalix::num::compare(method, py::str("population"), Py_EQ);
  if (!population && !qalix::num::compare(method, py::str("spike_sum"), Py_EQ))
    qalix::raise(PyExc_ValueError, "classification_method must be 'population' or 'spike_sum'");
  py::object classes_obj = ds.attr("classes");
  // classes comes from the dataset's classes attribute, and that length sizes the whole matrix.
  const int64_t classes = static_cast<int64_t>(py::len(classes_obj));
  if (classes <= 0)
    qalix::raise(PyExc_ValueError, "num_classes must be a positive int, got " + std::to_string(classes));
  py::list class_names;
  // A list or tuple of classes supplies the tick labels. Any other classes object is labelled "0"
  // to "classes - 1".
  if (PyList_Check(classes_obj.ptr()) || PyTuple_Check(classes_obj.ptr()))
    class_names = builtin("list")(classes_obj);
  else
    for (int64_t i = 0; i < classes; ++i) class_names.append(py::str(std::to_string(i)));

  // Evaluation, without gradient recording; the model's mode comes back only after a loop
  // that ended without an error.
  const bool was_training = qalix::truth(model.attr("training"));
  model.attr("eval")();
  py::list all_preds, all_tgts;
  {
    at::NoGradGuard no_grad;
    for (auto batch : dataloader) {
      // Each batch must be a list or tuple of at least two items. Items after x and y, such as
      // file names, are ignored.
      if (!(PyList_Check(batch.ptr()) || PyTuple_Check(batch.ptr())) || py::len(batch) < 2)
        qalix::raise(PyExc_ValueError, "Expected dataloader to yield (x, y) or (x, y, fname). Got batch type=" +
                                           qalix::type_text(batch) + " with len=" + length_text(batch));
      // Inputs and targets go to the model's device. Both are brought back to the CPU after
      // prediction.
      py::object x = batch[py::int_(0)].attr("to")(device);
      py::object y = batch[py::int_(1)].attr("to")(device);
      const at::Tensor preds = batch_predictions(model(x), index_last_spike, population, classes);
      all_preds.append(preds.detach().cpu());
      all_tgts.append(y.attr("detach")().attr("cpu")());
    }
  }
  if (was_training) model.attr("train")();

  py::object torch = global("torch"), np = global("np");
  // Joins the per-batch tensors, converts them to NumPy and casts to int. The cast gives a
  // contiguous int64 array that is read element by element below.
  auto as_ints = [&](py::list parts) {
    return torch.attr("cat")(parts, "dim"_a = 0).attr("numpy")().attr("astype")(builtin("int"))
        .cast<py::array_t<int64_t, py::array::c_style | py::array::forcecast>>();
  };
  const auto y_true = as_ints(all_tgts);
  const auto y_pred = as_ints(all_preds);
  py::array_t<double> counts = np.attr("zeros")(py::make_tuple(classes, classes), "dtype"_a = np.attr("float64"));
  double* c = counts.mutable_data();
  // Only the first min(len) pairs are counted. A pair with either class outside 0 to classes - 1
  // is skipped without an error.
  const int64_t n = std::min<int64_t>(y_true.size(), y_pred.size());
  for (int64_t k = 0; k < n; ++k) {
    const int64_t t = y_true.data()[k], p = y_pred.data()[k];
    if (t >= 0 && t < classes && p >= 0 && p < classes) c[t * classes + p] += 1.0;
  }
  // The raw counts are copied before row normalisation, so the returned counts array keeps whole
  // counts.
  std::vector<double> cm(c, c + classes * classes);
  for (int64_t i = 0; i < classes; ++i) {
    double sum = 0;
    for (int64_t j = 0; j < classes; ++j) sum += cm[i * classes + j];
    // A true class that never occurs keeps a row of zeros instead of being divided by zero. A row
    // [3, 1, 0] becomes [0.75, 0.25, 0].
    if (sum == 0) sum = 1.0;
    for (int64_t j = 0; j < classes; ++j) cm[i * classes + j] /= sum;
  }
  // A title of None is drawn as "Confusion Matrix".
  const py::object plot_title = title.is_none() ? py::object(py::str("Confusion Matrix"))
                                                : py::reinterpret_borrow<py::object>(title);
  auto [fig, ax] = draw_matrix(cm, classes, class_names, plot_title);
  // Saving happens only for a non-empty path, and the figure is then closed. Otherwise it stays
  // open and is returned without being shown.
  if (!savepath.is_none() && py::len(savepath) > 0) {
    save_figure(fig, savepath);
    global("plt").attr("close")(fig);
  }
  // Returns the figure, its axes and the unnormalised float64 count matrix.
  return py::make_tuple(fig, ax, counts);
}

}  // namespace

QALIX_MODULE(plots, m) {
  m.doc() = "Confusion-matrix and spike-raster figures of spiking classifiers in the kit's colours.";
  // Module globals set here (dpi, brand_color and the imports) are read by name at call time, so
  // reassigning them on the module changes later figures.
  py::dict g = m.attr("__dict__");
  qalix::from_import(m, "typing", {"Literal", "Optional", "Tuple"});
  qalix::from_import(m, "torch.utils.data", {"DataLoader"});
  qalix::import_as(m, "torch");
  qalix::import_as(m, "matplotlib.pyplot", "plt");
  qalix::import_as(m, "numpy", "np");
  qalix::import_as(m, "matplotlib.colors", "mcolors");
  qalix::from_import(m, "qalixsdk.metrics.accuracy", {"_popvote_pred"});
  qalix::from_import(m, "qalixsdk.data.qalix_dataset", {"QalixClassificationDataset"});
  // ClassificationMethod is Literal["population", "spike_sum"], used in plot_confusion_matrix's
  // signature text.
  g["ClassificationMethod"] = g["Literal"][py::make_tuple("population", "spike_sum")];
  g["dpi"] = 300;
  g["brand_color"] = "#ff5e37";

  qalix::def(m, "_blend(c1, c2, t)", &blend, "Linear blend between two colors (0->c1, 1->c2).");
  // The signature's default brand is a fixed string. Both figure functions pass the module's
  // current brand_color explicitly instead of relying on it.
  qalix::def(m, "_brand_cmap(brand='#ff5e37')", &brand_cmap,
             "\n    Dark-friendly colormap: near-black -> deep brand -> bright brand tint.\n"
             "    Works well on transparent backgrounds with white annotations.\n    ");
  qalix::def(m, "_brand_palette(n, brand='#ff5e37')", &brand_palette,
             "\n    Generate n visually distinct colors based on a single brand color by mixing\n"
             "    with white (tints) and black (shades).\n    ");
  qalix::def(m, "plot_spike_raster(spks, sample_idx, savepath=None)", &plot_spike_raster);
  // savepath is keyword-only in this signature. Its value is checked as str or None by
  // plot_confusion_matrix itself.
  qalix::def(m,
             "plot_confusion_matrix(model: 'torch.nn.Module', classification_method: 'ClassificationMethod', "
             "dataloader: 'DataLoader', index_last_spike: 'int', title: 'Optional[str]' = None, *, "
             "savepath: 'Optional[str]' = None) -> 'Tuple[plt.Figure, plt.Axes, np.ndarray]'",
             &plot_confusion_matrix);
}
