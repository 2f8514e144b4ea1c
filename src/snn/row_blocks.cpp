// Row blocks of a weight matrix (see snn/row_blocks.h).
#include "snn/row_blocks.h"

#include <ATen/OpMathType.h>

namespace snn {

// Cuts the rows of a 2-D weight matrix into blocks of height() rows, `count` blocks in all, with a
// shorter last block when `rows` is not a multiple of the height. `padded` and `parts` give two
// shapes of the same rows. `padded` makes one zero-filled 3-D tensor, and `parts` gives the full
// blocks plus an unpadded remainder. `expand` repeats each block's value over that block's rows,
// `block_rows` gives the row count of each block, and `row_order_sum` adds up the rows of each
// block in a fixed order.
at::Tensor RowBlocks::padded(const at::Tensor& w) const {
  const int64_t h = height();
  // The zero rows needed so that `count` blocks of `h` rows fill exactly, e.g. count 3, h 4 and
  // rows 10 give pad 2.
  const int64_t pad = count * h - rows;
  // The pad list runs from the last dimension backwards, so {0, 0, 0, pad} adds `pad` zero rows
  // after the last row and leaves the columns alone.
  at::Tensor p = pad > 0 ? at::constant_pad_nd(w, {0, 0, 0, pad}) : w;
  return p.view({count, h, cols});
}

std::vector<at::Tensor> RowBlocks::parts(const at::Tensor& w) const {
  std::vector<at::Tensor> out;
  const int64_t n = full(), covered = n * size;
  // Each full block in one [n, size, cols] tensor; skipped when there is no full block.
  if (n > 0) out.push_back(w.narrow(0, 0, covered).reshape({n, size, cols}));
  // The leftover rows as a single block of shape [1, rows - covered, cols].
  if (covered < rows) out.push_back(w.narrow(0, covered, rows - covered).unsqueeze(0));
  return out;
}

at::Tensor RowBlocks::expand(const at::Tensor& s_block) const {
  const int64_t h = height();
  if (h <= 0) return s_block.narrow(0, 0, 0);
  // Uses no more block rows than the ceil(rows / h) blocks that cover `rows`, and no more than
  // `s_block` has.
  const int64_t g = std::min<int64_t>(s_block.size(0), (rows + h - 1) / h);
  const at::Tensor used = s_block.narrow(0, 0, g);
  const at::Tensor all = used.unsqueeze(1).expand({g, h, used.size(1)}).reshape({g * h, used.size(1)});
  // Drops the rows that repeat past the matrix, e.g. 3 blocks of 4 rows cut to 10.
  return all.narrow(0, 0, std::min(rows, g * h));
}

at::Tensor RowBlocks::block_rows(const at::TensorOptions& opts) const {
  at::Tensor n = at::full({count, 1}, height(), opts);
  n[count - 1].fill_(length(count - 1));
  return n;
}

at::Tensor RowBlocks::row_order_sum(const at::Tensor& blocks) {
  const at::ScalarType acc_type = at::toOpMathType(blocks.scalar_type());
  // Makes a copy in the wider op-math type, so the in-place adds below never write into `blocks`.
  at::Tensor acc = blocks.select(1, 0).to(acc_type, /*non_blocking=*/false, /*copy=*/true);
  // Adds one slice at a time in index order, which keeps the summation order fixed.
  for (int64_t j = 1; j < blocks.size(1); ++j) acc.add_(blocks.select(1, j));
  return acc;
}

}  // namespace snn
