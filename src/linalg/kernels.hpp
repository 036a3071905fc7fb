#pragma once
// Dense kernels shared by every inner solver: triangular solves, the jittered penalised
// solve, the weighted cross-products Xᵀ·W·X and Xᵀ·W·z, and the total penalty.

#include <utility>
#include <vector>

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
