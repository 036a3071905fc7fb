// Cubic regression spline terms: the plain constrained spline and its stable
// reparametrisation onto the eigenvectors of the constrained penalty.

#include <algorithm>
#include <cmath>

#include "basis/cr.hpp"
#include "common/cancel.hpp"
#include "common/format.hpp"
#include "design/design.hpp"
#include "design/term_parts.hpp"
#include "design/transform.hpp"
#include "linalg/kernels.hpp"
#include "linalg/lapack.hpp"

namespace vorsk {

CrConstraint constrain_cr(const CrBasis& basis, double max_row_sum, const VectorView& column_sums) {
  const Matrix s = std::move(basis.penalties().front());
  // Scale the penalty to the size of the basis so that smoothing parameters are
  // comparable whatever the units of x.
  const Matrix scaled = penalty_scale(max_row_sum, s) * s;
  Matrix z = centring_or_identity(column_sums, s.rows());
  // Zᵀ·(s·S)·Z is formed in two products; with the identity for Z it is just the scaled penalty.
  const Matrix zt_s = z.transpose() * scaled;
  Matrix penalty = zt_s * z;
  return CrConstraint{std::move(z), std::move(penalty)};
}

namespace {

struct ConstrainedCr {
  Vector knots;
  SparsePart block;  // B·Z at the training rows, four raw entries a row
  Matrix centring; // Z
  Matrix penalty;  // Zᵀ·(s·S)·Z
};

// Places the knots on the column, builds the rows, then derives the constraint from those training
// rows. The penalty scale comes from their largest absolute row sum and the centring from their
// column sums.
Result<ConstrainedCr> constrained_cr(const InputMatrix& x, std::uint64_t col, std::uint64_t k) {
  VORSK_RETURN_IF_ERROR(check_term_column(x, col));
  const Vector column = x.column(static_cast<Index>(col));
  VORSK_ASSIGN_OR_RETURN(CrBasis basis, place_knots(column, k));
  SparsePart b = spline_rows(basis, column);
  if (cancel_requested()) return VorskError::cancelled();  // b may be partial
  CrConstraint c = constrain_cr(basis, b.max_abs_row_sum(), b.column_sums());
  if (cancel_requested()) return VorskError::cancelled();
  // Z is folded into the map rather than the entries, so each row still stores four raw values.
  // Only the map's column count changes, from k to the width of Z.
  b.map = Matrix(b.map * c.centring);
  return ConstrainedCr{basis.knots(), std::move(b), std::move(c.centring), std::move(c.penalty)};
}

}  // namespace

SparsePart spline_rows(const CrBasis& basis, const VectorView& column) {
  CrBasis::Rows rows = basis.rows(column);
  SparsePart b;
  b.rows = column.size();
  b.raw = 2 * basis.size();
  // One run of four raw entries per row, as basis.rows places them; the basis's raw map carries
  // them onto the k spline columns.
  b.runs = 1;
  b.run_length = 4;
  b.start = std::move(rows.start);
  b.value = std::move(rows.value);
  b.map = basis.raw_map();
  return b;
}

Result<StableReparam> stable_reparam(const Matrix& inner_penalty, Index m) {
  if (inner_penalty.rows() != m || inner_penalty.cols() != m) {
    return VorskError::invalid_parameter(
        fmt("StableReparam: inner_penalty must be ({0}, {0}); got ({1}, {2})", m,
            inner_penalty.rows(), inner_penalty.cols()));
  }
  auto decomposition = eigh(inner_penalty);
  if (failed(decomposition)) {
    return VorskError::linalg(
        fmt("eigh failed in StableReparam: {}", failure(decomposition).display()));
  }
  const Eigh e = take(std::move(decomposition));
  // Descending eigenvalues: column i of V is column m−1−i of E.
  Matrix v(m, m);
  // For m = 3, V takes E's columns 2, 1, 0, so V's first column belongs to the largest eigenvalue.
  for (Index i = 0; i < m; ++i) v.col(i) = e.vectors.col(m - 1 - i);
  return StableReparam{std::move(v)};
}

Result<TermBlock<CrPredictor>> build_cr_term(const InputMatrix& x, std::uint64_t col,
                                             std::uint64_t k) {
  VORSK_ASSIGN_OR_RETURN(ConstrainedCr cr, constrained_cr(x, col, k));
  TermBlock<CrPredictor> term;
  term.predictor = CrPredictor{std::move(cr.knots), std::move(cr.centring)};
  term.block = std::move(cr.block);
  term.penalties.push_back(std::move(cr.penalty));
  return term;
}

Result<TermBlock<CrStablePredictor>> build_cr_stable_term(const InputMatrix& x, std::uint64_t col,
                                                          std::uint64_t k) {
  VORSK_ASSIGN_OR_RETURN(ConstrainedCr cr, constrained_cr(x, col, k));
  // m is the constrained width, Z's column count, which the penalty must match.
  VORSK_ASSIGN_OR_RETURN(StableReparam reparam, stable_reparam(cr.penalty, cr.centring.cols()));
  const Matrix& v = reparam.v;
  TermBlock<CrStablePredictor> term;
  // The rotated map is read before cr.block is moved into the term, then replaces the moved map.
  Matrix rotated = cr.block.map * v;
  term.block = std::move(cr.block);
  term.block.map = std::move(rotated);
  const Matrix vt_p = v.transpose() * cr.penalty;
  // With V's columns the orthonormal eigenvectors of the penalty, Vᵀ·P·V is diagonal up to
  // rounding, its eigenvalues in descending order.
  term.penalties.push_back(vt_p * v);
  // The predictor stores the knots, Z and V, which together rebuild the rows B·Z·V at new inputs.
  term.predictor =
      CrStablePredictor{std::move(cr.knots), std::move(cr.centring), std::move(reparam.v)};
  return term;
}

}  // namespace vorsk
