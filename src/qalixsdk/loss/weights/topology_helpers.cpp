// Sign-topology penalty: how far a weight matrix [in, out] is from sharing one sign down
// every output column within each block of input rows.  A block column scores
//
//   1 - |sum w| / (sum |w| + eps),
//
// 0 when its non-zero weights share one sign, 1 when both signs weigh the same (and for a
// column of zeros); the penalty sums the scores of every column of every block.
#include "qalix/native.h"
#include "snn/row_blocks.h"

#include <torch/csrc/autograd/python_variable.h>

namespace py = pybind11;

using qalix::checked;

namespace {

// [[i, ..., min(i + group_size, n_units) - 1] for i in range(0, n_units, group_size)]
py::list make_groups(py::handle n_units, py::handle group_size) {
  qalix::require_int(n_units, "n_units");
  qalix::require_int(group_size, "group_size");
  const int64_t n = qalix::index_value(n_units, "n_units").value();
  const int64_t size = qalix::index_value(group_size, "group_size").value();
  if (size == 0) qalix::raise(PyExc_ValueError, "range() arg 3 must not be zero");
  py::list groups;
  if (size > 0) {
    const snn::RowBlocks blocks = snn::RowBlocks::of(std::max<int64_t>(n, 0), 0, size);
    for (int64_t b = 0; b < blocks.count; ++b) {
      py::list group;
      for (int64_t i = blocks.start(b), stop = i + blocks.length(b); i < stop; ++i) group.append(py::int_(i));
      groups.append(std::move(group));
    }
    return groups;
  }
  // A negative step counts down from 0 towards n; every group, range(start, min(start + size,
  // n)), stops below its start and is empty.
  for (int64_t start = 0; start > n;) {
    groups.append(py::list());
    if (__builtin_add_overflow(start, size, &start)) break;
  }
  return groups;
}

at::Tensor block_pen(const at::Tensor& block, double eps) {
  const at::Tensor num = block.sum(0).abs();
  const at::Tensor den = block.abs().sum(0) + eps;
  return at::rsub(num / den, 1.0).sum();
}

// The rows of W that `group` names, when it is a list of plain integers that all index
// rows of W: what W[group, :] selects.
std::optional<std::vector<int64_t>> row_list(py::handle group, int64_t rows) {
  if (!PyList_CheckExact(group.ptr())) return std::nullopt;
  const Py_ssize_t n = PyList_GET_SIZE(group.ptr());
  std::vector<int64_t> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyList_GET_ITEM(group.ptr(), i);
    if (!qalix::is_int(item)) return std::nullopt;
    int overflow = 0;
    int64_t r = PyLong_AsLongLongAndOverflow(item, &overflow);
    if (overflow || r < -rows || r >= rows) return std::nullopt;
    out.push_back(r < 0 ? r + rows : r);
  }
  return out;
}

// The blocks W[g, :] of every group, in order.  Groups that are lists of row numbers (as
// make_groups makes them) are taken from one gather of all their rows, split into pieces:
// the same values, and one gather and one split in the backward pass instead of one
// scatter into a W-sized gradient per group.  Any other group is indexed as W[g, :].
std::vector<at::Tensor> blocks_of(py::handle W, py::handle groups) {
  std::vector<py::object> items;
  for (const py::handle g : groups) items.push_back(py::reinterpret_borrow<py::object>(g));

  const bool plain = THPVariable_CheckExact(W.ptr()) && THPVariable_Unpack(W.ptr()).dim() >= 2;
  std::vector<std::optional<std::vector<int64_t>>> rows(items.size());
  std::vector<int64_t> all, sizes;
  if (plain) {
    const int64_t n_rows = THPVariable_Unpack(W.ptr()).size(0);
    for (size_t i = 0; i < items.size(); ++i) {
      rows[i] = row_list(items[i], n_rows);
      if (!rows[i]) continue;
      all.insert(all.end(), rows[i]->begin(), rows[i]->end());
      sizes.push_back(static_cast<int64_t>(rows[i]->size()));
    }
  }
  std::vector<at::Tensor> pieces;
  if (!sizes.empty()) {
    const at::Tensor& w = THPVariable_Unpack(W.ptr());
    const at::Tensor index = at::tensor(all, at::TensorOptions().dtype(at::kLong)).to(w.device());
    pieces = w.index_select(0, index).split_with_sizes(sizes);
  }

  const py::object all_columns = checked(PySlice_New(nullptr, nullptr, nullptr));
  std::vector<at::Tensor> blocks;
  size_t next_piece = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (rows[i]) {
      blocks.push_back(pieces[next_piece++]);
    } else {
      const py::tuple key = py::make_tuple(items[i], all_columns);
      blocks.push_back(checked(PyObject_GetItem(W.ptr(), key.ptr())).cast<at::Tensor>());
    }
  }
  return blocks;
}

PyObject* block_pen_function = nullptr;  // _column_mismatch_block_pen as made here

at::Tensor column_mismatch(py::handle W, py::handle groups, double eps) {
  // total = W.new_tensor(0.0): W's dtype and device, no gradient.
  at::Tensor total = THPVariable_Check(W.ptr())
                         ? at::zeros({}, THPVariable_Unpack(W.ptr()).options())
                         : W.attr("new_tensor")(0.0).cast<at::Tensor>();
  const py::object pen = qalix::global("_column_mismatch_block_pen");
  for (const at::Tensor& block : blocks_of(W, groups)) {
    const at::Tensor score = pen.ptr() == block_pen_function
                                 ? block_pen(block, eps)
                                 : pen(block, eps).cast<at::Tensor>();
    total = total + score;
  }
  return total;
}

PyObject* column_mismatch_function = nullptr;

py::object sign_alignment(py::handle W, py::handle groups, double eps) {
  const py::object fn = qalix::global("column_mismatch");
  if (fn.ptr() == column_mismatch_function) return py::cast(column_mismatch(W, groups, eps));
  return fn(W, groups, eps);
}

}  // namespace

QALIX_MODULE(topology_helpers, m) {
  m.doc() = "Row-block sign-topology penalty of weight matrices.";
  qalix::import_as(m, "torch");
  qalix::from_import(m, "typing", {"List", "Sequence"});

  qalix::def(m, "make_groups(n_units: int, group_size: int = 5) -> List[List[int]]", &make_groups,
             "Non-overlapping contiguous index groups.");
  block_pen_function =
      qalix::def(m, "_column_mismatch_block_pen(block: torch.Tensor, eps: float = 1e-12) -> "
                    "torch.Tensor",
                 &block_pen,
                 "Measure sign mismatch down each output column in one row block.\n"
                 "block expected shape: [row_block, columns].")
          .release()
          .ptr();
  column_mismatch_function =
      qalix::def(m, "column_mismatch(W: torch.Tensor, groups: Sequence[Sequence[int]], "
                    "eps: float = 1e-12) -> torch.Tensor",
                 &column_mismatch,
                 "Penalize sign disagreement down columns within each row block.\n"
                 "W is expected [in, out]; every group indexes incoming rows, and each\n"
                 "output column is checked independently.")
          .release()
          .ptr();
  qalix::def(m, "sign_alignment(W: torch.Tensor, groups: Sequence[Sequence[int]], "
                "eps: float = 1e-12) -> torch.Tensor",
             &sign_alignment, "Backward-compatible alias for column_mismatch.");
}
