/*
 * Validates a P-spline's range and dimension, then evaluates it row by row. rows() finds the
 * interval that holds each x and its four cubic B-spline weights, and switches to the linear end
 * continuation outside [lo, hi]. basis_matrix() scatters those four weights into a dense n × k
 * matrix. penalty() forms DᵀD from second differences, independent of x.
 */
#include "basis/pspline.hpp"

#include <algorithm>
#include <cmath>

#include "common/cancel.hpp"
#include "common/format.hpp"
#include "basis/cr.hpp"

namespace vorsk {

Result<PsBasis> PsBasis::create(double lo, double hi, std::uint64_t k) {
  // The upper bound also keeps every start column, at most k − 4, within the int32 of Rows::start.
  if (k < kMinPsDimension || k > kMaxStoredSplineDimension)
    return VorskError::invalid_parameter(
        fmt("a P-spline needs {} ≤ k ≤ {}; got k={}", kMinPsDimension, kMaxStoredSplineDimension, k));
  if (!std::isfinite(lo) || !std::isfinite(hi) || !(lo < hi))
    return VorskError::invalid_parameter(
        fmt("a P-spline needs a finite range lo < hi; got [{}, {}]", lo, hi));
  return PsBasis(lo, hi, static_cast<Index>(k));
}

PsBasis::Rows PsBasis::rows(const VectorView& x) const {
  const Index n = x.size();
  // k functions span k − 3 intervals; k = 4 gives one interval of width hi − lo.
  const Index intervals = k_ - 3;
  // On the intervals' own scale, so that the weights do not depend on the units of x.
  const double width = (hi_ - lo_) / static_cast<double>(intervals);
  Rows out;
  out.start.resize(static_cast<std::size_t>(n));
  out.value.resize(static_cast<std::size_t>(4 * n));
  for (Index r = 0; r < n; ++r) {
    // Rows after the break keep their value-initialised start 0 and zero weights.
    if (stop_at_row(r)) break;  // partial; the caller's scope reports the stop
    // For example, lo = 0, hi = 10 and k = 13 give width 1, so x = 3.7 gives s = 3.7, i = 3 and u
    // = 0.7.
    const double s = (x[r] - lo_) / width;
    double* w = out.value.data() + 4 * r;
    Index i = 0;
    if (s < 0.0) {
      // Value and slope at lo: (1, 4, 1, 0)/6 and (−1, 0, 1, 0)/2 per interval.
      w[0] = (1.0 - 3.0 * s) / 6.0;
      w[1] = 4.0 / 6.0;
      w[2] = (1.0 + 3.0 * s) / 6.0;
      w[3] = 0.0;
    } else if (s > static_cast<double>(intervals)) {
      i = intervals - 1;
      const double d = s - static_cast<double>(intervals);
      w[0] = 0.0;
      w[1] = (1.0 - 3.0 * d) / 6.0;
      w[2] = 4.0 / 6.0;
      w[3] = (1.0 + 3.0 * d) / 6.0;
    } else {
      // NaN lands here too and yields a NaN row.
      const double floor_s = std::floor(s);
      // The min puts x == hi into the last interval with u = 1 rather than one past it.
      i = std::isnan(s) ? 0 : std::min(static_cast<Index>(floor_s), intervals - 1);
      const double u = s - static_cast<double>(i), v = 1.0 - u;
      const double u2 = u * u, u3 = u2 * u;
      w[0] = v * v * v / 6.0;
      w[1] = (3.0 * u3 - 6.0 * u2 + 4.0) / 6.0;
      w[2] = (-3.0 * u3 + 3.0 * u2 + 3.0 * u + 1.0) / 6.0;
      w[3] = u3 / 6.0;
    }
    out.start[static_cast<std::size_t>(r)] = static_cast<std::int32_t>(i);
  }
  return out;
}

Matrix PsBasis::basis_matrix(const VectorView& x) const {
  const Rows r = rows(x);
  Matrix b = Matrix::Zero(x.size(), k_);
  for (Index i = 0; i < x.size(); ++i)
    for (Index c = 0; c < 4; ++c) b(i, r.start[static_cast<std::size_t>(i)] + c) = r.value[static_cast<std::size_t>(4 * i + c)];
  return b;
}

Matrix PsBasis::penalty() const {
  // Each row of D sends constant and linear coefficient sequences to zero, so the penalty leaves
  // those two directions unpenalised.
  Matrix d = Matrix::Zero(k_ - 2, k_);
  for (Index i = 0; i + 2 < k_; ++i) {
    d(i, i) = 1.0;
    d(i, i + 1) = -2.0;
    d(i, i + 2) = 1.0;
  }
  return d.transpose() * d;
}

}  // namespace vorsk
