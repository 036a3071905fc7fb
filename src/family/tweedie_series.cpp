#include "family/tweedie_series.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/cancel.hpp"
#include "common/sort.hpp"
#include "family/special.hpp"

namespace vorsk {

namespace {

constexpr double kFloor = 1e-300;
constexpr double kPhiFloor = 1e-12;
// 104·log 2: a term this far below the leading one changes the sum by less than 2⁻¹⁰⁴.
constexpr double kNegligible = 72.0873067782343;
constexpr std::int64_t kUpwardTerms = 1001;
constexpr std::int64_t kLastUpward = 9999999;
// The table only saves work; past this many entries terms are computed where needed.
constexpr std::int64_t kMaxTable = std::int64_t{1} << 20;
constexpr std::int64_t kMaxIndex = std::numeric_limits<std::int64_t>::max();

bool has_series(double p) { return p > 1.0 && p < 2.0; }

// ⌊x⌋ as a signed 64-bit integer, saturating at both ends; NaN gives 0.
std::int64_t saturating_floor(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775808.0) return kMaxIndex;
  if (x < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::floor(x));
}

std::int64_t add_saturating(std::int64_t a, std::int64_t b) { return a > kMaxIndex - b ? kMaxIndex : a + b; }

// The y-free parts of log W_j and of its derivative in p.
struct Series {
  double p, phi;  // phi already floored
  double alpha, log_phi, log_p1, g;

  Series(double p_, double phi_)
      : p(p_),
        phi(phi_),
        alpha((2.0 - p_) / (1.0 - p_)),
        log_phi(std::log(phi_)),
        log_p1(std::log(p_ - 1.0)),
        g(log_phi / (1.0 - p_) + alpha * log_p1 - std::log(2.0 - p_)) {}

  std::int64_t leading_index(double y) const {
    return std::max<std::int64_t>(1, saturating_floor(std::pow(y, 2.0 - p) / ((2.0 - p) * phi)));
  }

  // j·G − log Γ(j + 1) − log Γ(−α·j)
  double lead(std::int64_t j) const {
    const double jd = static_cast<double>(j);
    return jd * g - special::lgamma(jd + 1.0) - special::lgamma(-alpha * jd);
  }

  // ∂/∂p of lead(j), with dα/dp = 1/(1 − p)² and
  // dG/dp = (log φ + log(p − 1) − (2 − p))/(1 − p)² + 1/(2 − p).
  double lead_dp(std::int64_t j) const {
    const double jd = static_cast<double>(j);
    const double q = 1.0 / ((1.0 - p) * (1.0 - p));
    return jd * ((log_phi + log_p1 - (2.0 - p) + special::digamma(-alpha * jd)) * q + 1.0 / (2.0 - p));
  }

  // The α·j·log y part of log W_j and its p-derivative j·log y/(1 − p)².
  double y_part(std::int64_t j, double log_y) const { return alpha * static_cast<double>(j) * log_y; }
  double y_part_dp(std::int64_t j, double log_y) const {
    return static_cast<double>(j) * log_y / ((1.0 - p) * (1.0 - p));
  }
};

// Visits j = j_max, j_max + 1, … and then j_max − 1, …, 1 with log W_j, each walk
// ending after the first negligible term; upward also after j_max + 1001 and last_up.
// Returns log W_{j_max}, or NaN without walking when it is not finite: the sum would
// then be NaN whatever the walk.
template <typename LogW, typename Visit>
double walk_series(std::int64_t j_max, std::int64_t last_up, const LogW& log_w, const Visit& visit) {
  const double lead = log_w(j_max);
  if (!std::isfinite(lead)) return std::numeric_limits<double>::quiet_NaN();
  const double cut = lead - kNegligible;
  const std::int64_t up_end = std::min(add_saturating(j_max, kUpwardTerms), last_up);
  for (std::int64_t j = j_max;; ++j) {
    const double l = j == j_max ? lead : log_w(j);
    visit(j, std::exp(l - lead));
    if (l < cut || j >= up_end) break;
  }
  for (std::int64_t j = j_max - 1; j >= 1; --j) {
    const double l = log_w(j);
    visit(j, std::exp(l - lead));
    if (l < cut) break;
  }
  return lead;
}

double saturated_part(double p, double phi, double y) {
  const double two_p = 2.0 - p;
  return std::pow(y, two_p) / ((1.0 - p) * two_p * phi) - std::log(y);
}

}  // namespace

double tweedie_log_saturated(double p, double phi, double y) {
  if (y <= 0.0) return 0.0;
  const double phi_c = std::max(phi, kPhiFloor);
  const double base = saturated_part(p, phi_c, y);
  if (!has_series(p)) return base;
  const Series s(p, phi_c);
  const double log_y = std::log(y);
  double sum = 0.0;
  const double lead = walk_series(
      s.leading_index(y), kMaxIndex, [&](std::int64_t j) { return s.lead(j) - s.y_part(j, log_y); },
      [&](std::int64_t, double w) { sum += w; });
  return base + lead + std::log(sum);
}

TweedieSeriesTerms tweedie_series_terms(double p, double phi, const VectorView& y) {
  const Index n = y.size();
  TweedieSeriesTerms out{Vector::Zero(n), Vector::Zero(n), Vector::Zero(n), Vector::Zero(n)};
  if (!has_series(p)) return out;
  const Series s(p, std::max(phi, kPhiFloor));

  std::int64_t widest = 0;
  for (Index i = 0; i < n; ++i) {
    if (stop_at_row(i)) break;
    if (y[i] > 0.0) widest = std::max(widest, s.leading_index(y[i]));
  }
  const std::int64_t table_size = std::min(std::max<std::int64_t>(64, add_saturating(widest, 64)), kMaxTable);
  std::vector<double> lead(static_cast<std::size_t>(table_size) + 1), lead_dp(lead.size());
  for (std::int64_t j = 1; j <= table_size; ++j) {
    lead[static_cast<std::size_t>(j)] = s.lead(j);
    lead_dp[static_cast<std::size_t>(j)] = s.lead_dp(j);
  }
  const auto lead_at = [&](std::int64_t j) { return j <= table_size ? lead[static_cast<std::size_t>(j)] : s.lead(j); };
  const auto lead_dp_at = [&](std::int64_t j) {
    return j <= table_size ? lead_dp[static_cast<std::size_t>(j)] : s.lead_dp(j);
  };

  const double inv_1mp = 1.0 / (1.0 - p);
  for (Index i = 0; i < n; ++i) {
    if (stop_at_row(i)) break;
    if (y[i] <= 0.0) continue;  // NaN goes on to a NaN sum, as in the scalar form
    const double log_y = std::log(y[i]);
    const std::int64_t j_max = s.leading_index(y[i]);
    // Moments of j about j_max, so the variance is not a difference of two huge numbers.
    double w0 = 0.0, w1 = 0.0, w2 = 0.0, wp = 0.0;
    const double top = walk_series(
        j_max, kLastUpward, [&](std::int64_t j) { return lead_at(j) - s.y_part(j, log_y); },
        [&](std::int64_t j, double w) {
          const double k = static_cast<double>(j - j_max);
          w0 += w;
          w1 += w * k;
          w2 += w * k * k;
          wp += w * (lead_dp_at(j) - s.y_part_dp(j, log_y));
        });
    const double mean_shift = w1 / w0;
    out.log_a[i] = top + std::log(w0);
    out.dlog_a_dlog_phi[i] = (static_cast<double>(j_max) + mean_shift) * inv_1mp;
    out.d2log_a_dlog_phi2[i] = (w2 / w0 - mean_shift * mean_shift) * inv_1mp * inv_1mp;
    out.dlog_a_dp[i] = wp / w0;
  }
  return out;
}

TweedieSeriesTerms tweedie_series_terms(double p, double phi, const VectorView& y, const VectorView& weights) {
  const Index n = y.size();
  TweedieSeriesTerms out{Vector::Zero(n), Vector::Zero(n), Vector::Zero(n), Vector::Zero(n)};
  std::vector<Index> order;
  order.reserve(static_cast<std::size_t>(n));
  for (Index i = 0; i < n; ++i) {
    if (stop_at_row(i)) break;
    if (weights[i] > 0.0) order.push_back(i);
  }
  // By weight, ties by row, as a stable sort would leave them. Asked to stop, the terms
  // are left at zero (the caller's scope reports the stop) rather than computed for the
  // many small groups of a partly sorted order.
  if (!sort_polled(order.begin(), order.end(), [&](Index a, Index b) {
        return weights[a] < weights[b] || (weights[a] == weights[b] && a < b);
      }))
    return out;
  for (std::size_t start = 0; start < order.size();) {
    if (start > 0 && cancel_requested()) return out;  // each group builds its own series table
    const double w = weights[order[start]];
    std::size_t end = start;
    while (end < order.size() && weights[order[end]] == w) ++end;
    Vector group(static_cast<Index>(end - start));
    for (std::size_t k = start; k < end; ++k) group[static_cast<Index>(k - start)] = y[order[k]];
    const TweedieSeriesTerms part = tweedie_series_terms(p, phi / w, group);
    for (std::size_t k = start; k < end; ++k) {
      const Index i = order[k], g = static_cast<Index>(k - start);
      out.log_a[i] = part.log_a[g];
      out.dlog_a_dlog_phi[i] = part.dlog_a_dlog_phi[g];
      out.d2log_a_dlog_phi2[i] = part.d2log_a_dlog_phi2[g];
      out.dlog_a_dp[i] = part.dlog_a_dp[g];
    }
    start = end;
  }
  return out;
}

TweedieShapeGradient tweedie_shape_gradient(double p, double phi, const VectorView& y, const VectorView& mu,
                                            const std::optional<Vector>& prior_weights,
                                            double penalised_deviance, double null_space_dim,
                                            bool dispersion_per_row) {
  const double phi_c = std::max(phi, kPhiFloor);
  const double a = 1.0 - p, b = 2.0 - p;
  const bool per_row = dispersion_per_row && prior_weights.has_value();
  const TweedieSeriesTerms terms =
      per_row ? tweedie_series_terms(p, phi, y, *prior_weights) : tweedie_series_terms(p, phi, y);

  double sum_y = 0.0;      // Σ Y_i
  double sum_y_dp = 0.0;   // Σ ∂/∂p of Y_i/((1 − p)(2 − p))
  double deviance_dp = 0.0;
  for (Index i = 0; i < y.size(); ++i) {
    if (stop_at_row(i)) break;
    const double m = std::max(mu[i], kFloor);
    const double log_m = std::log(m);
    const double r = std::pow(m, b);
    double yy = 0.0, gy = 0.0, sy = 0.0;
    if (y[i] > 0.0) {
      yy = std::pow(y[i], b);
      gy = yy * std::log(y[i]);
      sy = y[i] * std::pow(m, a);
    }
    // D′ carries the prior weights like the deviance it differentiates; the saturated
    // term carries them only as dispersions.
    const double w = prior_weights ? (*prior_weights)[i] : 1.0;
    const double ws = per_row ? w : 1.0;
    sum_y += ws * yy;
    sum_y_dp += ws * (yy * (1.0 / (a * a) - 1.0 / (b * b)) - gy / (a * b));
    deviance_dp += w * 2.0 *
                   ((sy * log_m - gy) / a + (gy - r * log_m) / b + (yy - sy) / (a * a) - (yy - r) / (b * b));
  }

  TweedieShapeGradient out;
  out.g1 = sum_y / (a * b * phi_c) - 0.5 * null_space_dim - penalised_deviance / (2.0 * phi_c) -
           terms.dlog_a_dlog_phi.sum();
  out.g2 = (p - 1.0) * b * (deviance_dp / (2.0 * phi_c) - sum_y_dp / phi_c - terms.dlog_a_dp.sum());
  return out;
}

}  // namespace vorsk
