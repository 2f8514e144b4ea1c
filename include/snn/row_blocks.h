// Row blocks of a weight matrix [rows, cols]: consecutive blocks of `size` rows, the last
// one shorter when `size` does not divide `rows`.  Under the chip's row-block sign
// convention every block column (a block's rows in one column) carries one sign; the
// parametrization, the sign-topology penalty, the deployability check and the coherence
// metrics all walk a weight this way.
//
// Plain C++ on tensors and integers, free of Python.  A layout is a value: the views it makes
// are views of the tensor given (no copy, except where a reshape of a non-contiguous tensor
// needs one).
#pragma once

#include <ATen/ATen.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace snn {

struct RowBlocks {
  int64_t rows = 0;   // rows of the matrix, >= 0
  int64_t cols = 0;   // its columns
  int64_t size = 1;   // rows per block, >= 1 (any height, taller than the matrix included)
  int64_t count = 0;  // blocks: ceil(rows / size)

  // The layout of `rows` rows in blocks of `size` >= 1.
  static RowBlocks of(int64_t rows, int64_t cols, int64_t size) {
    return RowBlocks{rows, cols, size, rows / size + (rows % size != 0)};
  }
  // The layout of a 2-D tensor's rows.
  static RowBlocks of(const at::Tensor& w, int64_t size) { return of(w.size(0), w.size(1), size); }

  // The first row of block b and its number of rows (b < count).
  int64_t start(int64_t b) const { return b * size; }
  int64_t length(int64_t b) const { return std::min(size, rows - b * size); }
  // Blocks of exactly `size` rows, and the rows of the shorter last block (0: none).
  int64_t full() const { return rows / size; }
  int64_t tail() const { return rows - full() * size; }
  // Rows of the tallest block: `size`, or all rows when one block holds them.
  int64_t height() const { return std::min(size, rows); }

  // [rows, cols] -> [count, height, cols], zero rows appended to the last block (count > 0).
  at::Tensor padded(const at::Tensor& w) const;
  // The blocks as at most two views [n, h, cols]: the full() blocks [full, size, cols], then
  // the shorter last block [1, tail, cols]; none for a matrix without rows.
  std::vector<at::Tensor> parts(const at::Tensor& w) const;
  // [count, cols] one row per block -> [rows, cols]: row g repeated over the rows of block g
  // (the first rows of s_block when it has more).  Gradients sum over the copies.
  at::Tensor expand(const at::Tensor& s_block) const;
  // Rows in each block, [count, 1] (count > 0): height(), the last block its own length.
  at::Tensor block_rows(const at::TensorOptions& opts) const;

  // [n, h, cols] -> [n, cols]: each block column's sum, adding its rows in row order in the
  // dtype's accumulation type (float for the half types), and left in that type.
  static at::Tensor row_order_sum(const at::Tensor& blocks);
};

}  // namespace snn
