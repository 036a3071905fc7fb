// P-spline terms: the B-spline block centred over the training rows, and the difference
// penalty on the centred coefficients scaled as a cubic regression spline's.

#include <algorithm>
#include <cmath>

#include "basis/cr.hpp"
#include "common/cancel.hpp"
#include "common/format.hpp"
#include "design/model_terms.hpp"
#include "design/term_parts.hpp"
#include "design/transform.hpp"

namespace vorsk {

// Shared by build_ps_term, which passes the column's own minimum and maximum, and by
// ModelSetup::place, which passes the summary's lo and hi. Both paths therefore refuse the same k
// and the same constant column.
Result<PsBasis> ps_basis(std::uint64_t col, std::uint64_t k, double lo, double hi) {
  if (k < kMinPsDimension || k > kMaxSplineDimension)
    return VorskError::invalid_parameter(
        fmt("ps term of column {} needs {} ≤ k ≤ {} (got {})", col, kMinPsDimension, kMaxSplineDimension, k));
  // Written as !(lo < hi), so a NaN bound is refused along with lo == hi.
  if (!(lo < hi))
    return VorskError::invalid_parameter(
        fmt("ps term of column {} needs at least two distinct values; every value is {}", col, lo));
  return PsBasis::create(lo, hi, k);
}

// Each row holds one run of four consecutive raw entries, beginning at that row's start, over
// basis.size() raw columns. map takes the raw coefficients to the term's columns: the identity
// while the centring is still unknown, and the centring once it is known.
SparsePart ps_rows(const PsBasis& basis, const VectorView& column, const Matrix& map) {
  PsBasis::Rows rows = basis.rows(column);
  SparsePart b;
  b.rows = column.size();
  b.raw = basis.size();
  b.runs = 1;
  b.run_length = 4;
  b.start = std::move(rows.start);
  b.value = std::move(rows.value);
  b.map = map;
  return b;
}

// Z comes only from column sums, so this serves both the whole-data build and the chunked set-up,
// which has nothing but sums. The scaled penalty is projected into the centred coefficients as
// ZᵀSZ.
TermBlock<PsPredictor> ps_term_from_sums(const PsBasis& basis, double max_row_sum, const VectorView& column_sums) {
  const Matrix s = basis.penalty();
  const Matrix scaled = penalty_scale(max_row_sum, s) * s;
  Matrix z = centring_or_identity(column_sums, s.rows());
  TermBlock<PsPredictor> term;
  term.penalties.push_back((z.transpose() * scaled) * z);
  term.predictor = PsPredictor{basis.lo(), basis.hi(), std::move(z)};
  return term;
}

Result<TermBlock<PsPredictor>> build_ps_term(const InputMatrix& x, std::uint64_t col, std::uint64_t k) {
  VORSK_RETURN_IF_ERROR(check_term_column(x, col));
  const Vector column = x.column(static_cast<Index>(col));
  if (column.size() == 0) return VorskError::invalid_parameter(fmt("ps term of column {} has no rows", col));
  for (Index i = 0; i < column.size(); ++i)
    if (!std::isfinite(column[i]))
      return VorskError::invalid_parameter(fmt("ps term of column {}: value {} at row {} is not finite", col,
                                               column[i], i));
  VORSK_ASSIGN_OR_RETURN(const PsBasis basis, ps_basis(col, k, column.minCoeff(), column.maxCoeff()));
  const Index width = basis.size();
  SparsePart b = ps_rows(basis, column, Matrix::Identity(width, width));
  if (cancel_requested()) return VorskError::cancelled();  // b may be partial
  TermBlock<PsPredictor> term = ps_term_from_sums(basis, b.max_abs_row_sum(), b.column_sums());
  // The block was built with the identity map so that its sums were raw. It now takes the
  // centring, so its rows give the k−1 centred columns.
  b.map = term.predictor.centring;
  term.block = std::move(b);
  return term;
}

Result<SparsePart> rebuild_rows(const PsPredictor& p, const VectorView& column) {
  const auto k = static_cast<std::uint64_t>(p.centring.rows());
  // An uncentred k × k map is accepted as well as k × (k−1). For example, 10 × 9 and 10 × 10 pass,
  // and 10 × 8 is refused.
  if (p.centring.cols() + 1 != p.centring.rows() && p.centring.cols() != p.centring.rows())
    return VorskError::invalid_parameter(fmt("a ps predictor's centring is {} × {}; it must be k × (k−1) (or k × k, "
                                             "uncentred)",
                                             p.centring.rows(), p.centring.cols()));
  // The basis is rebuilt from lo, hi and k alone, so new rows use the same B-splines the fit used.
  VORSK_ASSIGN_OR_RETURN(const PsBasis basis, PsBasis::create(p.lo, p.hi, k));
  return ps_rows(basis, column, p.centring);
}

}  // namespace vorsk
