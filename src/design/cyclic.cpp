// Cyclic cubic regression spline: the periodic cubic spline through its values β at k
// knots of one period. Its second derivatives γ at the knots follow from continuity of
// the first derivative, B·γ = D·β, where B and D are tridiagonal with corners (the
// interval before knot 0 is the one after knot k−1); ∫f''² over a period is γᵀ·B·γ,
// so the penalty is Dᵀ·B⁻¹·D.

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "basis/cr.hpp"
#include "common/cancel.hpp"
#include "common/format.hpp"
#include "design/model_terms.hpp"
#include "design/term_parts.hpp"
#include "design/transform.hpp"
#include "linalg/kernels.hpp"
#include "linalg/lapack.hpp"

namespace vorsk {

namespace {

Status check_dimension(std::uint64_t k) {
  if (k < 4) return VorskError::invalid_parameter(fmt("cc term needs k ≥ 4 (got {})", k));
  if (k > kMaxSplineDimension)
    return VorskError::invalid_parameter(
        fmt("cc term needs k ≤ {} (got {})", kMaxSplineDimension, k));
  return Status::success();
}

Status check_start(double start) {
  if (!std::isfinite(start))
    return VorskError::invalid_parameter(fmt("cc start must be finite; got start={}", start));
  return Status::success();
}

Status check_period(double period) {
  if (!(std::isfinite(period) && period > 0.0))
    return VorskError::invalid_parameter(
        fmt("cc period must be finite and > 0; got period={}", period));
  return Status::success();
}

// Position within the period, in [0, period); NaN for a non-finite value.
double wrap(double x, double start, double period) {
  double s = std::fmod(x - start, period);
  if (s < 0.0) s += period;
  // A tiny negative remainder can round up to the period, which is the point 0.
  if (s >= period) s -= period;
  return s;
}

struct CyclicSpline {
  Vector offsets;  // knots − start; offsets[0] == 0
  Vector widths;   // knot j to knot j+1, the last one closing the period
  Matrix d;        // k × k
  Matrix f;        // B⁻¹·D: the second derivatives at the knots per unit knot value
};

// Validates the geometry (which may come from a saved fit) and solves for B⁻¹·D.
Result<CyclicSpline> cyclic_spline(const Vector& knots, double start, double period) {
  VORSK_RETURN_IF_ERROR(check_dimension(static_cast<std::uint64_t>(knots.size())));
  VORSK_RETURN_IF_ERROR(check_start(start));
  VORSK_RETURN_IF_ERROR(check_period(period));
  const Index k = knots.size();
  CyclicSpline s{Vector(k), Vector(k), Matrix::Zero(k, k), Matrix()};
  for (Index j = 0; j < k; ++j) s.offsets[j] = knots[j] - start;
  // Offsets rather than knots are compared: the evaluation works in them, and knots far
  // from zero can be distinct while their offsets round together. Negated so that NaN
  // fails too.
  bool valid = s.offsets[0] == 0.0 && s.offsets[k - 1] < period;
  for (Index j = 0; valid && j + 1 < k; ++j) valid = s.offsets[j + 1] > s.offsets[j];
  if (!valid)
    return VorskError::invalid_parameter(
        fmt("cc knots must run from start, strictly increasing, to below start + period; got "
            "k={} knots, start={}, period={}",
            k, start, period));
  for (Index j = 0; j + 1 < k; ++j) s.widths[j] = s.offsets[j + 1] - s.offsets[j];
  s.widths[k - 1] = period - s.offsets[k - 1];

  Matrix b = Matrix::Zero(k, k);
  for (Index i = 0; i < k; ++i) {
    const Index before = (i + k - 1) % k;
    const Index after = (i + 1) % k;
    const double w_before = s.widths[before];
    const double w = s.widths[i];
    b(i, before) = w_before / 6.0;
    b(i, i) = (w_before + w) / 3.0;
    b(i, after) = w / 6.0;
    s.d(i, before) = 1.0 / w_before;
    s.d(i, i) = -1.0 / w_before - 1.0 / w;
    s.d(i, after) = 1.0 / w;
  }
  // B is strictly diagonally dominant with a positive diagonal, hence positive definite.
  auto factor = cholesky_lower(b);
  if (failed(factor))
    return VorskError::linalg(fmt("cc spline: cholesky of B failed: {}", failure(factor).display()));
  const Matrix l = take(std::move(factor));
  s.f = l.triangularView<Eigen::Lower>().solve(s.d);
  l.transpose().triangularView<Eigen::Upper>().solveInPlace(s.f);
  return s;
}

// n × k: row r holds the weights of the knot values in f(x_r).
Matrix basis_matrix(const CyclicSpline& s, double start, double period, const VectorView& x) {
  const Index k = s.offsets.size();
  const Index n = x.size();
  Matrix out(n, k);
  const double* begin = s.offsets.data();
  for (Index r = 0; r < n; ++r) {
    if (stop_at_row(r)) break;  // partial; the caller's scope reports the stop
    const double u = wrap(x[r], start, period);
    if (std::isnan(u)) {
      out.row(r).setConstant(std::numeric_limits<double>::quiet_NaN());
      continue;
    }
    // The interval [offsets[i], offsets[i+1]) holding u; offsets[0] == 0 ≤ u.
    const Index i = (std::upper_bound(begin, begin + k, u) - begin) - 1;
    const Index next = (i + 1) % k;
    const double w = s.widths[i];
    const double a = s.offsets[i] + w - u;  // distance to the interval's right end
    const double b = u - s.offsets[i];
    const double ca = (a * a * a / w - a * w) / 6.0;
    const double cb = (b * b * b / w - b * w) / 6.0;
    out.row(r) = ca * s.f.row(i) + cb * s.f.row(next);
    out(r, i) += a / w;
    out(r, next) += b / w;
  }
  return out;
}

// Dᵀ·B⁻¹·D, symmetrised against rounding.
Matrix penalty_matrix(const CyclicSpline& s) {
  const Matrix p = s.d.transpose() * s.f;
  return 0.5 * (p + p.transpose());
}

struct CyclicConstraint {
  Matrix centring;
  Matrix penalty;
};

CyclicConstraint constrain_cyclic(const CyclicSpline& spline, double max_row_sum, const VectorView& column_sums) {
  // Scaled like a cubic regression spline's, so that λ does not follow the units of x.
  const Matrix raw = penalty_matrix(spline);
  const Matrix s = penalty_scale(max_row_sum, raw) * raw;
  Matrix z = centring_or_identity(column_sums, s.rows());
  const Matrix zt_s = z.transpose() * s;
  Matrix penalty = zt_s * z;
  return CyclicConstraint{std::move(z), std::move(penalty)};
}

}  // namespace

double cyclic_position(double x, double start, double period) { return wrap(x, start, period); }

Result<CyclicKnots> cyclic_knots(std::uint64_t col, std::uint64_t k, std::optional<double> start,
                                 std::optional<double> period, double lo, double hi) {
  VORSK_RETURN_IF_ERROR(check_dimension(k));
  if (start) VORSK_RETURN_IF_ERROR(check_start(*start));
  if (period) VORSK_RETURN_IF_ERROR(check_period(*period));
  const double first = start.value_or(lo);
  if (!period && hi == lo)
    return VorskError::invalid_parameter(fmt(
        "cc term of column {}: every value is {}, so the default period (max − min) is 0", col, lo));
  const double length = period.value_or(hi - lo);
  if (!std::isfinite(length))
    return VorskError::invalid_parameter(fmt(
        "cc term of column {}: the default period (max − min) overflows; min={}, max={}", col, lo, hi));
  CyclicKnots out{Vector(static_cast<Index>(k)), first, length};
  const double step = length / static_cast<double>(k);
  for (Index j = 0; j < out.knots.size(); ++j) out.knots[j] = first + static_cast<double>(j) * step;
  // Knots that rounding leaves equal (a period tiny against start) are refused here, before
  // anything reads the rows.
  VORSK_RETURN_IF_ERROR(cyclic_spline(out.knots, out.start, out.period));
  return out;
}

Result<Matrix> cyclic_raw_rows(const CyclicKnots& knots, const VectorView& column) {
  VORSK_ASSIGN_OR_RETURN(const CyclicSpline spline, cyclic_spline(knots.knots, knots.start, knots.period));
  return basis_matrix(spline, knots.start, knots.period, column);
}

Result<TermBlock<CyclicPredictor>> cyclic_term_from_sums(CyclicKnots knots, double max_row_sum,
                                                         const VectorView& column_sums) {
  VORSK_ASSIGN_OR_RETURN(const CyclicSpline spline, cyclic_spline(knots.knots, knots.start, knots.period));
  CyclicConstraint c = constrain_cyclic(spline, max_row_sum, column_sums);
  TermBlock<CyclicPredictor> term;
  term.penalties.push_back(std::move(c.penalty));
  term.predictor = CyclicPredictor{std::move(knots.knots), knots.start, knots.period, std::move(c.centring)};
  return term;
}

Result<TermBlock<CyclicPredictor>> build_cyclic_term(const InputMatrix& x, std::uint64_t col,
                                                     std::uint64_t k, std::optional<double> start,
                                                     std::optional<double> period) {
  VORSK_RETURN_IF_ERROR(check_term_column(x, col));
  VORSK_RETURN_IF_ERROR(check_dimension(k));
  if (start) VORSK_RETURN_IF_ERROR(check_start(*start));
  if (period) VORSK_RETURN_IF_ERROR(check_period(*period));

  const Vector column = x.column(static_cast<Index>(col));
  if (column.size() == 0)
    return VorskError::invalid_parameter(fmt("cc term of column {} has no rows", col));
  for (Index i = 0; i < column.size(); ++i) {
    if (!std::isfinite(column[i]))
      return VorskError::invalid_parameter(
          fmt("cc term of column {} holds {} at row {}; values must be finite", col, column[i], i));
  }
  VORSK_ASSIGN_OR_RETURN(CyclicKnots knots,
                         cyclic_knots(col, k, start, period, column.minCoeff(), column.maxCoeff()));
  const double first = knots.start, length = knots.period;

  // One wrapped position makes every centred basis function vanish at the data.
  const double u0 = wrap(column[0], first, length);
  bool varies = false;
  for (Index i = 0; i < column.size(); ++i) {
    const double u = wrap(column[i], first, length);
    if (std::isnan(u))
      return VorskError::invalid_parameter(
          fmt("cc term of column {}: value {} at row {} is too far from start={} to wrap", col,
              column[i], i, first));
    varies = varies || u != u0;
  }
  if (!varies)
    return VorskError::invalid_parameter(
        fmt("cc term of column {}: every value wraps to {} in [start, start + period) = [{}, {}), "
            "which leaves the centred block zero",
            col, first + u0, first, first + length));

  VORSK_ASSIGN_OR_RETURN(const Matrix b, cyclic_raw_rows(knots, column));
  if (cancel_requested()) return VorskError::cancelled();
  VORSK_ASSIGN_OR_RETURN(TermBlock<CyclicPredictor> term,
                         cyclic_term_from_sums(std::move(knots), max_abs_row_sum(b), constraint_vector(b)));
  // cyclic_block rebuilds B from the same knots and forms the same product, so the
  // training inputs give these bits again.
  term.block = SparsePart::dense(b);
  term.block.map = term.predictor.centring;
  return term;
}

Result<SparsePart> rebuild_rows(const CyclicPredictor& p, const VectorView& column) {
  VORSK_ASSIGN_OR_RETURN(const CyclicSpline spline, cyclic_spline(p.knots, p.start, p.period));
  // Only a hand-edited saved frame can disagree here; refuse before the product.
  const Index k = p.knots.size();
  // k − 1 columns, or k for a term left uncentred (a smooth times a by-variable).
  if (p.centring.rows() != k || (p.centring.cols() != k - 1 && p.centring.cols() != k))
    return VorskError::internal(fmt("invalid stored centring: {}×{} for {} cc knots",
                                    p.centring.rows(), p.centring.cols(), k));
  SparsePart rows = SparsePart::dense(basis_matrix(spline, p.start, p.period, column));
  rows.map = p.centring;
  return rows;
}

}  // namespace vorsk
