#pragma once
// Dense kernels shared by every inner solver: triangular solves, the jittered penalised
// solve, the weighted cross-products Xᵀ·W·X and Xᵀ·W·z, the other passes over rows
// (X·β, Xᵀ·v, quadratic forms, products and copies of row blocks), and the total
// penalty. Every pass over rows polls for cancellation between its blocks.

#include <algorithm>
#include <utility>
#include <vector>

#include "common/cancel.hpp"
#include "common/result.hpp"
#include "linalg/lapack.hpp"
#include "linalg/row_blocks.hpp"
#include "linalg/types.hpp"

namespace vorsk {

// L·y = b by forward substitution over the lower triangle of L. No pivoting and no test
// of the diagonal: a zero pivot yields inf/NaN for the caller's finiteness checks.
Vector solve_lower(const MatrixView& l, const VectorView& b);

// Lᵀ·x = y by back substitution, reading the lower triangle of L by columns.
Vector solve_lower_transposed(const MatrixView& l, const VectorView& y);

// H⁻¹ from its lower Cholesky factor (LAPACK's blocked inverse; column by column by the
// two triangular solves if a diagonal entry of the factor is zero).
Matrix inverse_from_factor(const MatrixView& l);

struct PenalizedSolve {
  Matrix factor;  // Cholesky factor of A itself (no jitter)
  Vector x;       // solution of (A + s·1e-12·I)·x = b, s = max|A_ii|
};
// The penalised normal-equation solve. Fails only with SingularSystem
// "Cholesky failed: ...".
Result<PenalizedSolve> solve_penalized(const MatrixView& a, const VectorView& b);

// The relative diagonal jitter s·1e-12 of `solve_penalized`, NaN diagonal entries ignored.
double penalized_jitter(const MatrixView& a);

struct CrossProducts {
  Matrix xtwx;  // Xᵀ·diag(w)·X (p × p, symmetric)
  Vector xtwz;  // Xᵀ·diag(w)·z
};
// Xᵀ·diag(w)·X and Xᵀ·diag(w)·z in one pass over the row blocks of X. A matrix in memory
// and any source of the same rows give the same bits.
CrossProducts weighted_crossproducts(const RowBlockSource& x, const VectorView& w, const VectorView& z);
CrossProducts weighted_crossproducts(const MatrixView& x, const VectorView& w,
                                     const VectorView& z);
// Xᵀ·diag(w)·X alone.
Matrix weighted_gram(const RowBlockSource& x, const VectorView& w);
Matrix weighted_gram(const MatrixView& x, const VectorView& w);

namespace kernel_detail {
// The same with the choice of kernel for dense blocks: the 256-bit kernel where the
// processor has it (what every caller gets), or the portable one.
CrossProducts weighted_crossproducts(const MatrixView& x, const VectorView& w, const VectorView& z,
                                     bool vector_kernel);
}  // namespace kernel_detail

// s_i = x_iᵀ·M·x_i for every row x_i of X, in blocks of rows so that X·M is never
// formed in full.
Vector row_quadratic_forms(const RowBlockSource& x, const MatrixView& m);
Vector row_quadratic_forms(const MatrixView& x, const MatrixView& m);

// out = X·β, block by block.
void row_products(const RowBlockSource& x, const VectorView& beta, Vector& out);

// Xᵀ·v, accumulated block by block in place, which keeps the bits of the single
// product Xᵀ·v.
Vector transposed_product(const RowBlockSource& x, const VectorView& v);

// Rows of a block of `row_block_product`: a multiple of every register tile height of
// Eigen's product kernel, so that each row is formed by the same kernel as in one
// product of all rows, and never a small-size product (the last block takes the
// remainder). The bits are then those of the single product A·B.
inline constexpr Index kProductRows = 384;

// out = A·B formed in blocks of rows, polling for cancellation between blocks (partial
// when asked to stop).
template <typename A, typename B, typename Out>
void row_block_product_into(const Eigen::MatrixBase<A>& a, const Eigen::MatrixBase<B>& b, Out&& out) {
  const Index n = a.rows();
  if (n <= 2 * kProductRows) {
    out.noalias() = a * b;
    return;
  }
  for (Index start = 0; start < n;) {
    if (start > 0 && cancel_requested()) return;
    const Index rows = n - start < 2 * kProductRows ? n - start : kProductRows;
    out.middleRows(start, rows).noalias() = a.middleRows(start, rows) * b;
    start += rows;
  }
}

template <typename A, typename B>
Matrix row_block_product(const Eigen::MatrixBase<A>& a, const Eigen::MatrixBase<B>& b) {
  Matrix out(a.rows(), b.cols());
  row_block_product_into(a, b, out);
  return out;
}

// to = from, kPollRows rows at a time, polling between them (partial when asked to stop).
template <typename From, typename To>
void copy_rows(const Eigen::MatrixBase<From>& from, To&& to) {
  for (Index start = 0; start < from.rows(); start += kPollRows) {
    if (start > 0 && cancel_requested()) return;
    const Index rows = std::min<Index>(kPollRows, from.rows() - start);
    to.middleRows(start, rows) = from.middleRows(start, rows);
  }
}

// The smallest span holding every entry of S that is non-zero or NaN.
PenaltySpan penalty_span(const MatrixView& s);
// One span per penalty.
std::vector<PenaltySpan> penalty_spans(const std::vector<Matrix>& penalties);
// Span j of the list, or the whole p × p matrix when the list is empty.
inline PenaltySpan span_or_whole(const std::vector<PenaltySpan>& spans, std::size_t j, Index p) {
  return spans.empty() ? PenaltySpan{0, p} : spans[j];
}

// S_λ = Σ_j exp(ρ_j)·S_j, accumulated in list order. The list must not be empty. With
// spans (one per penalty) each penalty is added over its span only.
Matrix total_penalty(const std::vector<Matrix>& penalties, const VectorView& rho,
                     const std::vector<PenaltySpan>& spans = {});

}  // namespace vorsk
