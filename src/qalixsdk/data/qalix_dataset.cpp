// Datasets of prepared features with seeded splits: per class (stratified) for
// classification, over all pairs for regression.  Both draw their split with one rule:
// NumPy's legacy RandomState(seed) shuffles arange(n) group after group, the counts are
// the fractions times n rounded half to even, training keeps at least one sample, and the
// permutation is cut into train, val and test.
#include "qalix/flow.h"
#include "qalix/native.h"

#include <pybind11/numpy.h>
#include <torch/csrc/autograd/python_variable.h>

namespace py = pybind11;
using qalix::global;

namespace {

// This message is shared by check_split_name for every name it rejects.
const char* const kSplitNames = "split must be one of {'train','val','test','all'}";

// Exactly these four names are accepted, and the test is case-sensitive.
void check_split_name(py::handle split) {
  const std::string s = qalix::str(split);
  if (s != "train" && s != "val" && s != "test" && s != "all") qalix::raise(PyExc_ValueError, kSplitNames);
}

// This message is used when the split rule leaves the requested split with no rows.
std::string empty_split(py::handle split) {
  return "No samples in split='" + qalix::str(split) + "'. Check your split fractions.";
}

// ------------------------------------------------------------------ the seeded split

struct SplitSettings {
  // The requested split name: "train", "val", "test" or "all".
  std::string split;
  // Fractions of each group that go to validation and to test.
  double val = 0, test = 0;
  // The seed object as stored on the dataset. It is handed unchanged to RandomState.
  py::object seed;
};

// Values are read back from the attributes that __init__ stored, so the split follows whatever is
// on the object at call time. The fractions are converted again through real_argument, with the
// given context used in its messages.
SplitSettings read_settings(py::handle self, const char* context) {
  SplitSettings s;
  s.split = qalix::str(self.attr("split"));
  s.val = qalix::real_argument(self.attr("val_split"), context, "val_split");
  s.test = qalix::real_argument(self.attr("test_split"), context, "test_split");
  s.seed = self.attr("random_state");
  return s;
}

// Both fractions 0 (or the split "all"): every sample, rows ascending, no generator.
bool whole_set(const SplitSettings& s) { return s.split == "all" || (s.val == 0 && s.test == 0); }

// For each group of sizes[g] samples, the rows of the requested split in permutation order.
// One generator serves every group, in group order.
std::vector<std::vector<int64_t>> seeded_split(const std::vector<int64_t>& sizes,
                                               const SplitSettings& s) {
  // out holds one row list per group, in the order of sizes.
  std::vector<std::vector<int64_t>> out(sizes.size());
  // This path returns before the sign checks and creates no generator, so the seed has no effect
  // here.
  if (whole_set(s)) {
    for (size_t g = 0; g < sizes.size(); ++g)
      for (int64_t i = 0; i < sizes[g]; ++i) out[g].push_back(i);
    return out;
  }
  // A negative fraction would give a negative count, and the cuts would then overlap.
  if (s.val < 0) qalix::raise(PyExc_ValueError, "val_split must be >= 0, got " + qalix::repr(py::float_(s.val)));
  if (s.test < 0) qalix::raise(PyExc_ValueError, "test_split must be >= 0, got " + qalix::repr(py::float_(s.test)));
  py::object np = global("np");
  // One RandomState serves all groups, and each shuffle advances it. The permutation of group g
  // therefore depends on the sizes of the groups before it, so resizing one class changes the
  // split of every later class.
  py::object rng = np.attr("random").attr("RandomState")(s.seed);
  for (size_t g = 0; g < sizes.size(); ++g) {
    const int64_t n = sizes[g];
    py::object perm = np.attr("arange")(n);
    rng.attr("shuffle")(perm);
    // forcecast converts NumPy's default integer array to int64, so its data can be read as
    // int64_t.
    const auto order = perm.cast<py::array_t<int64_t, py::array::c_style | py::array::forcecast>>();
    // Counts round half to even. For example, val=0.5 gives 2.5 → 2 for n=5 and 3.5 → 4 for n=7.
    int64_t n_val = qalix::round_half_even(s.val * static_cast<double>(n));
    int64_t n_test = qalix::round_half_even(s.test * static_cast<double>(n));
    int64_t n_train = n - n_val - n_test;
    // For an empty group all counts stay 0 and nothing is adjusted. For example, n=2 with val=0.5
    // and test=0.5 gives n_val=1, n_test=1, n_train=0, so take=1 and the group ends as train 1,
    // val 0, test 1.
    if (n_train <= 0 && n >= 1) {
      // Training keeps one sample: validation gives first, then test.
      const int64_t take = 1 - n_train;
      if (n_val >= take) {
        n_val -= take;
      } else {
        // Validation cannot cover the shortfall, so test gives up the rest. For example, n=1 with
        // val=0 and test=1 gives n_test=1 and take=1, which brings n_test to 0.
        n_test -= take - n_val;
        n_val = 0;
      }
      n_train = n - n_val - n_test;
    }
    // The permutation is cut as [0, n_train) for train, [n_train, n_train+n_val) for val and the
    // remainder for test. The last branch is reached only by "test", because "all" returned
    // earlier.
    int64_t from = 0, to = 0;
    if (s.split == "train") {
      to = n_train;
    } else if (s.split == "val") {
      from = n_train;
      to = n_train + n_val;
    } else {
      from = n_train + n_val;
      to = n;
    }
    const int64_t* rows = order.data();
    // The cut is clamped to [0, n], so the loop never reads outside the permutation.
    for (int64_t k = std::max<int64_t>(from, 0); k < std::min(to, n); ++k) out[g].push_back(rows[k]);
  }
  return out;
}

// ------------------------------------------------------------------ classification

void classification_init(py::handle self, py::handle data_by_class, py::handle split,
                         py::handle val_split, py::handle test_split, py::handle random_state,
                         py::handle return_layout, py::handle filenames_by_class,
                         py::handle return_filename) {
  // Both fractions are converted, and every argument is type-checked, before any attribute is
  // stored on self.
  const std::string qualname = "QalixClassificationDataset.__init__";
  const double val = qalix::real_argument(val_split, qualname, "val_split");
  const double test = qalix::real_argument(test_split, qualname, "test_split");
  qalix::require_dict(data_by_class, "data_by_class");
  qalix::require_str(split, "split");
  qalix::require_int(random_state, "random_state");
  qalix::require_str(return_layout, "return_layout");
  qalix::require_exact(filenames_by_class, "filenames_by_class", &PyDict_Type, /*allow_none=*/true);
  check_split_name(split);

  const bool names = qalix::truth(return_filename);
  // Labels are positions in the sorted key list. For example, {"dog", "cat"} gives cat 0 and dog
  // 1.
  py::list classes = qalix::builtin("sorted")(data_by_class.attr("keys")());
  py::dict class_to_idx;
  for (size_t i = 0; i < classes.size(); ++i) class_to_idx[classes[i]] = py::int_(i);
  self.attr("data_by_class") = data_by_class;
  self.attr("filenames_by_class") = filenames_by_class;
  self.attr("return_filename") = py::bool_(names);
  self.attr("classes") = classes;
  self.attr("class_to_idx") = class_to_idx;
  self.attr("split") = split;
  self.attr("val_split") = py::float_(val);
  self.attr("test_split") = py::float_(test);
  self.attr("random_state") = random_state;
  self.attr("return_layout") = return_layout;

  // With file names requested, every class needs an entry whose length equals the row count of its
  // tensor. Extra keys in filenames_by_class are not checked.
  if (names) {
    if (filenames_by_class.is_none())
      qalix::raise(PyExc_ValueError, "return_filename=True but filenames_by_class is None");
    auto files = py::reinterpret_borrow<py::dict>(filenames_by_class);
    auto data = py::reinterpret_borrow<py::dict>(data_by_class);
    for (auto c : classes) {
      if (!files.contains(c))
        qalix::raise(PyExc_ValueError, "Missing filenames for class '" + qalix::str(c) + "'");
      const size_t count = py::len(files[c]);
      py::object rows = data[c].attr("shape")[py::int_(0)];
      if (!qalix::num::compare(py::int_(count), rows, Py_EQ))
        qalix::raise(PyExc_ValueError, "Filename count mismatch for class '" + qalix::str(c) + "': " +
                                           std::to_string(count) + " vs " + qalix::str(rows));
    }
  }
  // The split is built last, through attribute lookup, so _make_split sees every setting stored
  // above.
  self.attr("samples") = self.attr("_make_split")();
}

py::list classification_make_split(py::handle self) {
  const SplitSettings s = read_settings(self, "QalixClassificationDataset._make_split");
  py::list classes = self.attr("classes");
  py::object data = self.attr("data_by_class");
  std::vector<int64_t> sizes;
  // Group sizes are the first dimension of each class tensor, taken in sorted class order, which
  // is also the order in which the shared generator serves the groups.
  for (auto c : classes) sizes.push_back(data[c].attr("shape")[py::int_(0)].cast<int64_t>());
  const auto rows = seeded_split(sizes, s);
  py::list samples;
  for (size_t g = 0; g < rows.size(); ++g)
    for (int64_t r : rows[g]) samples.append(py::make_tuple(classes[g], r));
  // When every row is taken, an empty result means all class tensors have zero rows, hence the
  // more general message.
  if (samples.empty())
    qalix::raise(PyExc_ValueError, whole_set(s) ? std::string("No samples found.") : empty_split(self.attr("split")));
  return samples;
}

int64_t classification_len(py::handle self) {
  return static_cast<int64_t>(py::len(self.attr("samples")));
}

// The static Names hold the attribute names, so they are not rebuilt on every item.
py::object classification_getitem(py::handle self, py::handle idx) {
  static const qalix::Name samples_name("samples"), data_name("data_by_class"),
      labels_name("class_to_idx"), layout_name("return_layout"), names_name("return_filename"),
      files_name("filenames_by_class");
  qalix::require_int(idx, "idx");
  // idx indexes the samples list, so a negative idx counts from the end, as in Python.
  py::object sample = qalix::checked(PyObject_GetItem(py::getattr(self, samples_name).ptr(), idx.ptr()));
  std::vector<py::object> ci = qalix::unpack(sample, 2);
  py::object stored = qalix::checked(PyObject_GetItem(py::getattr(self, data_name).ptr(), ci[0].ptr()));
  // The tensor type is checked at each access, not in __init__.
  if (!THPVariable_Check(stored.ptr()))
    qalix::raise(PyExc_TypeError, "data_by_class[" + qalix::repr(ci[0]) + "] must be a Tensor, got " +
                                      qalix::type_text(stored));
  const int64_t row = ci[1].cast<int64_t>();
  // select(0, row) takes one row of the class tensor along its first axis, without copying.
  at::Tensor x = THPVariable_Unpack(stored.ptr()).select(0, row);
  py::object label = qalix::checked(PyObject_GetItem(py::getattr(self, labels_name).ptr(), ci[0].ptr()));
  // The label is a 0-dim int64 tensor, so batching stacks the labels into a 1-D long tensor.
  at::Tensor y = at::scalar_tensor(label.cast<int64_t>(), at::TensorOptions().dtype(at::kLong));
  py::object layout = py::getattr(self, layout_name);
  // "TF" transposes the row and makes the copy contiguous, while "FT" returns the row as stored.
  // Any other layout is rejected only at this point.
  if (PyUnicode_Check(layout.ptr()) && PyUnicode_CompareWithASCIIString(layout.ptr(), "TF") == 0)
    x = x.t().contiguous();
  else if (!(PyUnicode_Check(layout.ptr()) && PyUnicode_CompareWithASCIIString(layout.ptr(), "FT") == 0))
    qalix::raise(PyExc_ValueError, "return_layout must be 'TF' or 'FT'");
  if (!qalix::truth(py::getattr(self, names_name))) return py::make_tuple(x, y);
  py::object files = py::getattr(self, files_name);
  qalix::check_assert(!files.is_none());
  // The file name is looked up by class and original row, so it matches x whatever the shuffle
  // did.
  py::object name = files[ci[0]][ci[1]];
  return py::make_tuple(x, y, name);
}

// ------------------------------------------------------------------ regression

void regression_init(py::handle self, py::handle pairs, py::handle split, py::handle val_split,
                     py::handle test_split, py::handle random_state, py::handle return_filename) {
  const std::string qualname = "QalixRegressionDataset.__init__";
  const double val = qalix::real_argument(val_split, qualname, "val_split");
  const double test = qalix::real_argument(test_split, qualname, "test_split");
  qalix::require_str(split, "split");
  qalix::require_int(random_state, "random_state");
  check_split_name(split);
  self.attr("pairs") = pairs;
  self.attr("return_filename") = py::bool_(qalix::truth(return_filename));
  self.attr("split") = split;
  self.attr("val_split") = py::float_(val);
  self.attr("test_split") = py::float_(test);
  self.attr("random_state") = random_state;
  self.attr("indices") = self.attr("_make_split_indices")();
}

py::list regression_make_split_indices(py::handle self) {
  // Empty pairs are rejected before the settings are read, so the message names the missing data
  // rather than a split.
  const int64_t n = static_cast<int64_t>(py::len(self.attr("pairs")));
  if (n == 0) qalix::raise(PyExc_ValueError, "No regression samples found.");
  const SplitSettings s = read_settings(self, "QalixRegressionDataset._make_split_indices");
  py::list indices;
  // All pairs form a single group, so regression follows the same rule as one class of size n.
  const auto rows = seeded_split({n}, s);
  for (int64_t i : rows[0]) indices.append(i);
  if (indices.empty()) qalix::raise(PyExc_ValueError, empty_split(self.attr("split")));
  return indices;
}

int64_t regression_len(py::handle self) { return static_cast<int64_t>(py::len(self.attr("indices"))); }

// The stored element as a tuple of exactly n values.
py::tuple unpack_item(py::handle element, size_t n) {
  py::tuple out(n);
  size_t m = 0;
  for (auto value : py::iter(element)) {
    if (m == n) qalix::raise(PyExc_ValueError, "too many values to unpack (expected " + std::to_string(n) + ")");
    out[m++] = value;
  }
  if (m < n)
    qalix::raise(PyExc_ValueError,
                 "need more than " + std::to_string(m) + " value" + (m == 1 ? "" : "s") + " to unpack");
  return out;
}

py::tuple regression_getitem(py::handle self, py::handle i) {
  qalix::require_int(i, "i");
  // i indexes the split's position list, and the position then indexes pairs.
  py::object position = qalix::checked(PyObject_GetItem(self.attr("indices").ptr(), i.ptr()));
  py::object element = qalix::checked(PyObject_GetItem(self.attr("pairs").ptr(), position.ptr()));
  // Without return_filename each stored element must hold exactly two values. A three-value
  // element raises "too many values".
  return unpack_item(element, qalix::truth(self.attr("return_filename")) ? 3 : 2);
}

}  // namespace

// Both classes subclass torch's Dataset. The typing names, np and torch are imported into the
// module because the method signatures below and global("np") look them up there.
QALIX_MODULE(qalix_dataset, m) {
  m.doc() = "Classification and regression datasets of prepared features, with seeded splits.";
  qalix::from_import(m, "typing", {"Any", "Dict", "List", "Optional", "Sequence", "Tuple"});
  qalix::import_as(m, "numpy", "np");
  qalix::import_as(m, "torch");
  qalix::from_import(m, "torch.utils.data", {"Dataset"});
  py::object dataset = m.attr("Dataset");

  qalix::Class cls(m, "QalixClassificationDataset", py::make_tuple(dataset),
                   "The samples of one split (\"train\", \"val\", \"test\" or \"all\") of per-class\n"
                   "feature tensors {class: (N, F, T)}, split per class with one generator seeded\n"
                   "by random_state. Items are (x, label) or (x, label, file name): x (T, F) for\n"
                   "\"TF\", the (F, T) row itself for \"FT\"; labels index the sorted class names.");
  cls.def("__init__(self, data_by_class: Dict[str, torch.Tensor], split: str, val_split: float, "
          "test_split: float, random_state: int, return_layout: str = 'TF', "
          "filenames_by_class: Optional[Dict[str, List[str]]] = None, return_filename: bool = False)",
          &classification_init)
      .def("_make_split(self) -> List[Tuple[str, int]]", &classification_make_split,
           "The (class name, row) pairs of this split, by the seeded split rule.")
      .def("__len__(self) -> int", &classification_len)
      .def("__getitem__(self, idx: int)", &classification_getitem);

  qalix::Class reg(m, "QalixRegressionDataset", py::make_tuple(dataset),
                   "The prepared (x, y) or (x, y, file name) pairs of one split, chosen by the\n"
                   "seeded split rule over all pairs; items are the stored objects.");
  reg.def("__init__(self, pairs: Sequence[Any], split: str, val_split: float, test_split: float, "
          "random_state: int, return_filename: bool = False)",
          &regression_init)
      .def("_make_split_indices(self) -> List[int]", &regression_make_split_indices,
           "The positions into pairs of this split, by the seeded split rule.")
      .def("__len__(self) -> int", &regression_len)
      .def("__getitem__(self, i: int)", &regression_getitem);
}
