#pragma once
// A model matrix kept in the structure of its terms. The row of a spline term has a few
// non-zero numbers before a small dense map onto the term's columns (a cubic regression
// spline row: two knot values and two second derivatives, times [I; F] and the
// constraint), a random effect's row one indicator. Each part of the matrix stores, per
// row, a fixed number of runs of consecutive "raw" columns with their values, and the
// raw × w map; X never exists as an n × p array. The cross-products Xᵀ·W·X are then
// sums of small outer products over the raw columns, O(n·(entries per row)²), mapped
// once per pass, O(raw²·p).

#include <cstdint>
#include <optional>
#include <vector>

#include "linalg/row_blocks.hpp"
#include "linalg/types.hpp"

namespace vorsk {

// Rows of one part: row i has `runs` runs of `run_length` consecutive raw columns, the
// r-th starting at start[i·runs + r] (runs ascending and disjoint within a row), with
// values value[(i·runs + r)·run_length + j]. The part's columns are raw · map.
struct SparsePart {
  Index rows = 0;
  Index raw = 0;
  Index runs = 1;
  Index run_length = 1;
  std::vector<std::int32_t> start;
  std::vector<double> value;
  Matrix map;  // raw × w; empty: the identity (w = raw)
  bool has_map() const { return map.size() > 0; }

  Index cols() const { return has_map() ? map.cols() : raw; }
  // A dense n × w block as a part: one run of w values from column 0.
  static SparsePart dense(const MatrixView& block);
  // This part minus b, a part of the same term (same raw columns, runs and map), over n
  // rows; a part of one row stands for that row repeated. Runs of b that start where one
  // of this part's does are subtracted into it, so equal rows give exact zeros; the others
  // follow with their signs changed.
  SparsePart minus(const SparsePart& b, Index n) const;
  // Every row a single entry: column index[i] (or none where index[i] < 0) with value[i].
  static SparsePart indicator(Index raw, const std::vector<std::int32_t>& index, std::vector<double> value,
                              Matrix map = Matrix());
  bool is_dense() const { return !has_map() && runs == 1 && run_length == raw; }
  // The n × w block it stands for.
  Matrix to_dense() const;
  // 1ᵀ·B: the sums of the block's columns, from the sums of its raw columns.
  Vector column_sums() const;
  // max_i Σ_j |B_ij|, rows whose sum is NaN left out.
  double max_abs_row_sum() const;
};

class ModelMatrix final : public RowBlockSource {
 public:
  ModelMatrix() = default;
  // A dense matrix as one part: every kernel reads it as it reads a matrix in memory.
  ModelMatrix(const Matrix& dense);  // NOLINT(google-explicit-constructor): a matrix is a model matrix
  ModelMatrix(Matrix&& dense);       // NOLINT(google-explicit-constructor)
  // n rows of 1.0: the intercept alone.
  static ModelMatrix intercept(Index n);

  // Appends a part after the columns so far; its rows must match.
  void append(SparsePart part);

  Index rows() const override { return rows_; }
  Index cols() const override { return cols_; }
  // Rows of X, formed from the parts (read in place when X is one dense part).
  RowBlock block(Index first, Index count, Matrix& scratch) const override;
  const ModelMatrix* as_model_matrix() const override { return this; }

  const std::vector<SparsePart>& parts() const { return parts_; }
  Index first_column(std::size_t part) const { return first_col_[part]; }
  Index raw_offset(std::size_t part) const { return raw_offset_[part]; }
  Index raw_cols() const { return raw_cols_; }
  // The parts in the order of their raw columns.
  const std::vector<std::size_t>& raw_order() const { return raw_order_; }
  // Whether the kernels take the structured route: some part is not a dense block.
  bool structured() const;
  // The n × p array, for tests and the few callers that need it whole.
  Matrix dense() const;
  // Mᵀ·u for u over the raw columns (R) of every part: a vector over the p columns.
  Vector map_transposed(const VectorView& u) const;
  // M·β: the raw coefficients of β.
  Vector map_forward(const VectorView& beta) const;

 private:
  Index rows_ = 0;
  Index cols_ = 0;
  Index raw_cols_ = 0;
  std::vector<SparsePart> parts_;
  std::vector<Index> first_col_;
  std::vector<Index> raw_offset_;
  std::vector<std::size_t> raw_order_;
};

namespace structured {

// Xᵀ·diag(w)·X (and Xᵀ·diag(w)·z when z is given), summed over row blocks in ascending
// order with the cancel flag read between blocks.
void crossproducts(const ModelMatrix& x, const VectorView& w, const VectorView* z, Matrix& xtwx, Vector* xtwz);
// η = X·β.
void row_products(const ModelMatrix& x, const VectorView& beta, Vector& out);
// Xᵀ·v.
Vector transposed_product(const ModelMatrix& x, const VectorView& v);
// x_iᵀ·M·x_i for every row.
Vector row_quadratic_forms(const ModelMatrix& x, const MatrixView& m);

}  // namespace structured

}  // namespace vorsk
