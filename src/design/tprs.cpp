// Thin-plate regression spline terms: the basis of basis/tprs.hpp at the term's columns,
// centred over the training rows, its penalty scaled as a cubic regression spline's.

#include "basis/tprs.hpp"
#include "common/format.hpp"
#include "design/model_terms.hpp"
#include "design/term_parts.hpp"
#include "design/transform.hpp"

namespace vorsk {

// Copies the columns named in `cols` out of x, in that order, into a dense n × d matrix; each
// entry must be a valid column index of x.
Matrix tp_columns(const InputMatrix& x, const std::vector<std::uint64_t>& cols) {
  Matrix out(x.rows(), static_cast<Index>(cols.size()));
  for (std::size_t j = 0; j < cols.size(); ++j) out.col(static_cast<Index>(j)) = x.column(static_cast<Index>(cols[j]));
  return out;
}

TermBlock<TpPredictor> tp_term_from_sums(const TpBasis& basis, double max_row_sum, const VectorView& column_sums) {
  const Matrix& s = basis.penalty();
  // Scales S by ‖B‖∞²/‖S‖∞, so λ does not depend on the units of x; for example, a largest row sum
  // of 3 and ‖S‖∞ = 2 give a factor of 4.5.
  const Matrix scaled = penalty_scale(max_row_sum, s) * s;
  // Empty column_sums leave the term uncentred with the identity; otherwise Z has one column fewer
  // than the basis.
  Matrix z = centring_or_identity(column_sums, basis.size());
  TermBlock<TpPredictor> term;
  term.penalties.push_back((z.transpose() * scaled) * z);
  term.predictor = TpPredictor{basis.points(), basis.uz(), std::move(z)};
  return term;
}

// The new rows are returned raw, and the stored centring is attached as their map instead of being
// multiplied in here; a width of either size or size − 1 is accepted because an uncentred term
// stores the identity.
Result<SparsePart> rebuild_rows(const TpPredictor& p, const InputMatrix& x_new, const std::vector<std::uint64_t>& cols) {
  if (static_cast<std::size_t>(p.points.cols()) != cols.size())
    return VorskError::invalid_parameter(
        fmt("a tp predictor of {} variable(s) for a term of {} column(s)", p.points.cols(), cols.size()));
  VORSK_ASSIGN_OR_RETURN(const TpBasis basis, TpBasis::stored(p.points, p.uz));
  if (p.centring.rows() != basis.size() || (p.centring.cols() != basis.size() - 1 && p.centring.cols() != basis.size()))
    return VorskError::invalid_parameter(fmt("a tp predictor's centring is {} × {} for {} functions",
                                             p.centring.rows(), p.centring.cols(), basis.size()));
  SparsePart rows = SparsePart::dense(basis.rows(tp_columns(x_new, cols)));
  rows.map = p.centring;
  return rows;
}

}  // namespace vorsk
