#pragma once
// A model matrix whose terms read covariates rounded to a few distinct values: the row of
// such a term is a row of a small compressed block (its rows at the distinct values),
// picked by one index per row. The sums of a pass then come from per-value and per-pair
// weight sums rather than from the rows themselves: a term's block XⱼᵀWXⱼ = X̄ⱼᵀ·diag(s)·X̄ⱼ
// with s the weights summed per value, a cross block X̄ⱼᵀ·A·X̄ₗ with A the weights summed
// per pair of values (or, when that table would be large, X̄ⱼᵀ·M with M the weighted rows
// of the other term summed per value of this one). Columns that are not discretised (the
// slopes of linear terms) stay as they are.

#include <cstdint>
#include <vector>

#include "linalg/row_blocks.hpp"
#include "linalg/types.hpp"

namespace vorsk {

struct DiscreteTerm {
  // The row of the compressed block each row reads; empty: every row reads row 0 (the
  // intercept).
  std::vector<std::int32_t> index;
  Matrix compressed;  // m × w (rows contiguous), unless `indicator`
  // A block whose every row holds at most one 1 (random effects, factors): row a has
  // its 1 in column level[a] (none where negative); `compressed` is then empty.
  bool indicator = false;
  std::vector<std::int32_t> level;
  Index values = 0;  // m
  Index width = 0;   // w
  Index first_col = 0;
  // Each row's multiplier (a by-variable); empty: 1.
  Vector scale;

  std::int32_t at(Index row) const { return index.empty() ? 0 : index[static_cast<std::size_t>(row)]; }
  double scale_at(Index row) const { return scale.size() == 0 ? 1.0 : scale[row]; }
};

class DiscreteMatrix final : public RowBlockSource {
 public:
  DiscreteMatrix(Index rows, Index cols) : rows_(rows), cols_(cols) {}

  // The terms and the exact columns, each over columns of its own.
  void add_term(DiscreteTerm term) { terms_.push_back(std::move(term)); }
  void add_exact(Index col, Vector values) {
    exact_cols_.push_back(col);
    exact_.push_back(std::move(values));
  }

  Index rows() const override { return rows_; }
  Index cols() const override { return cols_; }
  RowBlock block(Index first, Index count, Matrix& scratch) const override;
  const DiscreteMatrix* as_discrete_matrix() const override { return this; }

  const std::vector<DiscreteTerm>& terms() const { return terms_; }
  const std::vector<Vector>& exact() const { return exact_; }
  const std::vector<Index>& exact_cols() const { return exact_cols_; }

 private:
  Index rows_ = 0;
  Index cols_ = 0;
  std::vector<DiscreteTerm> terms_;
  std::vector<Vector> exact_;
  std::vector<Index> exact_cols_;
};

namespace discrete {

// Pair tables up to this many entries (a table that stays in a core's cache) are formed;
// larger pairs take the weighted rows of the narrower term summed per value of the other.
inline constexpr Index kMaxTable = Index{1} << 15;

// Xᵀ·diag(w)·X and Xᵀ·diag(w)·z (when z is given), the row sums in ascending row order
// with the cancel flag read between blocks of rows.
void crossproducts(const DiscreteMatrix& x, const VectorView& w, const VectorView* z, Matrix& xtwx, Vector* xtwz);
// η = X·β.
void row_products(const DiscreteMatrix& x, const VectorView& beta, Vector& out);

}  // namespace discrete

}  // namespace vorsk
