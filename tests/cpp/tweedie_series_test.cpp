/*
 * Checks the Tweedie series routines against independent references: `tweedie_log_saturated`
 * against a brute-force series plus a closed-form base term, its density against unit mass and
 * mean μ by Simpson integration, `tweedie_series_terms` against the scalar and finite differences,
 * and `tweedie_shape_gradient` against finite differences of a fixed-fit score. The helpers
 * `brute_log_a`, `saturated_base` and `unit_deviance` are the shared references. `FixedFit`
 * rebuilds the score whose gradient in (log φ, logit of p − 1) is compared.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <string>

#include "family/tweedie_series.hpp"
#include "test_support.hpp"

namespace vorsk {
namespace {

using test_support::vec;

// log a(y, φ) by summing j = 1..5000 in long double with the C library's log Γ.
double brute_log_a(double p, double phi, double y) {
  // For 1 < p < 2 alpha is negative, so −alpha·j is positive and lgamma stays on its positive
  // branch; p = 1.5 gives alpha = −1.
  const long double alpha = (2.0L - p) / (1.0L - p);
  const long double g = std::log(static_cast<long double>(phi)) / (1.0L - p) +
                        alpha * std::log(static_cast<long double>(p) - 1.0L) - std::log(2.0L - p);
  const long double log_y = std::log(static_cast<long double>(y));
  const int terms = 5000;
  // Slot 0 is unused; the loops index 1..terms directly.
  long double log_w[terms + 1];
  // The running maximum feeds a log-sum-exp, so each term is exponentiated relative to the
  // largest.
  long double top = -std::numeric_limits<long double>::infinity();
  for (int j = 1; j <= terms; ++j) {
    log_w[j] = j * g - std::lgamma(j + 1.0L) - std::lgamma(-alpha * j) - alpha * j * log_y;
    top = std::max(top, log_w[j]);
  }
  long double sum = 0.0L;
  // Subtracting top keeps every exp at most 1, so no term overflows even when log_w reaches
  // hundreds.
  for (int j = 1; j <= terms; ++j) sum += std::exp(log_w[j] - top);
  return static_cast<double>(top + std::log(sum));
}

// The part of the saturated log density that lies outside the series; tests compare against this
// base plus log a.
double saturated_base(double p, double phi, double y) {
  return std::pow(y, 2.0 - p) / ((1.0 - p) * (2.0 - p) * phi) - std::log(y);
}

double unit_deviance(double p, double y, double mu) {
  // Flooring μ keeps pow(m, 1 − p), with its negative exponent, finite when μ is 0.
  const double m = std::max(mu, 1e-300);
  // At y = 0 the y-dependent terms vanish and only 2μ^(2−p)/(2−p) remains.
  if (y <= 0.0) return 2.0 * std::pow(m, 2.0 - p) / (2.0 - p);
  return 2.0 * (std::pow(y, 2.0 - p) / ((1.0 - p) * (2.0 - p)) - y * std::pow(m, 1.0 - p) / (1.0 - p) +
                std::pow(m, 2.0 - p) / (2.0 - p));
}

TEST(TweedieLogSaturated, MatchesDirectSummationOfTheSeries) {
  for (double y : {0.3, 1.0, 7.5, 40.0})
    for (double p : {1.05, 1.3, 1.5, 1.8, 1.95})
      for (double phi : {0.2, 1.0, 5.0}) {
        const double expected = saturated_base(p, phi, y) + brute_log_a(p, phi, y);
        // Tolerance is relative once |expected| exceeds 1 and absolute 1e-11 below that.
        EXPECT_NEAR(tweedie_log_saturated(p, phi, y), expected, 1e-11 * std::max(1.0, std::abs(expected)))
            << "y=" << y << " p=" << p << " phi=" << phi;
      }
}

// Nonpositive y gives exactly 0, and p outside (1, 2) must add no series term to the base.
TEST(TweedieLogSaturated, ZeroResponseAndNoSeriesOutsideTheOpenInterval) {
  EXPECT_EQ(tweedie_log_saturated(1.5, 2.0, 0.0), 0.0);
  EXPECT_EQ(tweedie_log_saturated(1.5, 2.0, -1.0), 0.0);
  for (double p : {0.5, 1.0, 2.0, 2.5, 3.0})
    for (double y : {0.4, 3.0}) EXPECT_EQ(tweedie_log_saturated(p, 0.7, y), saturated_base(p, 0.7, y)) << p;
  // φ is floored at 1e-12.
  EXPECT_EQ(tweedie_log_saturated(1.5, 0.0, 1e-20), tweedie_log_saturated(1.5, 1e-12, 1e-20));
}

// P(Y = 0) = exp(−μ^(2−p)/(φ(2−p))) plus ∫ exp(ℓ_s(y) − d(y, μ)/(2φ)) dy over y > 0 is 1,
// and the mean is μ. The integral runs in s = log y, where the integrand y·f(y) is smooth.
TEST(TweedieLogSaturated, DensityHasUnitMassAndMeanMu) {
  struct Case {
    double mu, p, phi;
  };
  for (const Case c : {Case{1.0, 1.3, 1.0}, Case{2.5, 1.5, 0.5}, Case{0.7, 1.8, 2.0}, Case{5.0, 1.1, 0.3}}) {
    // The Tweedie variance is φμ^p; the upper limit sits 40 standard deviations plus 40φ above μ.
    // For μ = 1, p = 1.3, φ = 1 that is s_hi = log 81 ≈ 4.39.
    const double sd = std::sqrt(c.phi * std::pow(c.mu, c.p));
    // At s = −100, y ≈ e^−100, so the mass cut off below is negligible.
    const double s_lo = -100.0, s_hi = std::log(c.mu + 40.0 * sd + 40.0 * c.phi);
    const int steps = 40000;  // even, for Simpson's rule
    const double h = (s_hi - s_lo) / steps;
    double mass = 0.0, mean = 0.0;
    for (int k = 0; k <= steps; ++k) {
      // With y = e^s, dy = y ds, which is why mass accumulates f·y and the mean accumulates f·y².
      const double y = std::exp(s_lo + k * h);
      const double f = std::exp(tweedie_log_saturated(c.p, c.phi, y) - unit_deviance(c.p, y, c.mu) / (2.0 * c.phi));
      // Simpson weights run 1, 4, 2, 4, …, 2, 4, 1; this needs the even step count.
      const double weight = (k == 0 || k == steps) ? 1.0 : (k % 2 ? 4.0 : 2.0);
      mass += weight * f * y;
      mean += weight * f * y * y;
    }
    mass *= h / 3.0;
    mean *= h / 3.0;
    // The point mass at zero is added to the mass only; it contributes nothing to the mean.
    mass += std::exp(-std::pow(c.mu, 2.0 - c.p) / (c.phi * (2.0 - c.p)));
    EXPECT_NEAR(mass, 1.0, 1e-7) << "mu=" << c.mu << " p=" << c.p << " phi=" << c.phi;
    EXPECT_NEAR(mean, c.mu, 1e-6 * c.mu) << "mu=" << c.mu << " p=" << c.p << " phi=" << c.phi;
  }
}

TEST(TweedieSeriesTerms, LogSumMatchesScalarAndDerivativesMatchFiniteDifferences) {
  // y = 40 at φ = 0.05 puts j_max near 250, so the walks leave the smallest table.
  const Vector y = vec({0.0, 0.02, 0.6, 1.0, 3.2, -1.0, 12.0, 40.0});
  struct Case {
    double p, phi;
  };
  for (const Case c : {Case{1.05, 1.3}, Case{1.4, 0.05}, Case{1.5, 2.0}, Case{1.75, 0.4}, Case{1.95, 0.9}}) {
    const TweedieSeriesTerms t = tweedie_series_terms(c.p, c.phi, y);
    const auto at = [&](double p, double log_phi) { return tweedie_series_terms(p, std::exp(log_phi), y).log_a; };
    // log φ enters log W_j as j·log φ/(1 − p): steps shrink with p − 1.
    const double u = std::log(c.phi), h1 = 1e-4 * (c.p - 1.0), h2 = 1e-2 * (c.p - 1.0), hp = 1e-6;
    const Vector d1 = (at(c.p, u + h1) - at(c.p, u - h1)) / (2.0 * h1);
    // The second difference uses the larger step h2 so that rounding, which grows as 1/h², stays
    // small.
    const Vector d2 = (at(c.p, u + h2) - 2.0 * at(c.p, u) + at(c.p, u - h2)) / (h2 * h2);
    const Vector dp = (at(c.p + hp, u) - at(c.p - hp, u)) / (2.0 * hp);
    for (Index i = 0; i < y.size(); ++i) {
      const std::string where = "p=" + std::to_string(c.p) + " phi=" + std::to_string(c.phi) +
                                " y=" + std::to_string(y[i]);
      if (y[i] <= 0.0) {
        EXPECT_EQ(t.log_a[i], 0.0) << where;
        EXPECT_EQ(t.dlog_a_dlog_phi[i], 0.0) << where;
        EXPECT_EQ(t.d2log_a_dlog_phi2[i], 0.0) << where;
        EXPECT_EQ(t.dlog_a_dp[i], 0.0) << where;
        continue;
      }
      // The scalar series part is recovered by removing the closed-form base from the full
      // saturated value.
      const double series = tweedie_log_saturated(c.p, c.phi, y[i]) - saturated_base(c.p, c.phi, y[i]);
      const double scale = std::max(1.0, std::abs(t.log_a[i]));
      EXPECT_NEAR(t.log_a[i], series, 1e-12 * scale) << where;
      EXPECT_NEAR(t.dlog_a_dlog_phi[i], d1[i], 1e-7 * std::max(1.0, std::abs(d1[i]))) << where;
      EXPECT_NEAR(t.d2log_a_dlog_phi2[i], d2[i], 1e-5 * std::max(1.0, std::abs(d2[i]))) << where;
      EXPECT_NEAR(t.dlog_a_dp[i], dp[i], 1e-6 * std::max(1.0, std::abs(dp[i]))) << where;
    }
  }
}

TEST(TweedieSeriesTerms, ZeroOutsideTheOpenInterval) {
  const Vector y = vec({0.5, 2.0});
  for (double p : {1.0, 2.0, 2.5}) {
    const TweedieSeriesTerms t = tweedie_series_terms(p, 1.0, y);
    EXPECT_TRUE(t.log_a.isZero(0.0) && t.dlog_a_dlog_phi.isZero(0.0) && t.d2log_a_dlog_phi2.isZero(0.0) &&
                t.dlog_a_dp.isZero(0.0))
        << p;
  }
}

// The score at a fixed fit, f(u1, u2) = (λq + D(p))/(2φ) − (M_p/2)·log(2πφ) − Σ ℓ_s, with
// φ = e^u1 and p = 1 + 1/(1 + e^−u2); log|H| and log|S_λ|₊ are constants here.
struct FixedFit {
  Vector y, mu;
  std::optional<Vector> pw;
  // penalty is the λq term and mp is M_p in the score above.
  double penalty, mp;
  bool per_row = false;  // row i has dispersion φ/w_i in its saturated term

  // Rows are weighted by pw when present; otherwise each row has weight 1.
  double deviance(double p) const {
    double d = 0.0;
    for (Index i = 0; i < y.size(); ++i) d += (pw ? (*pw)[i] : 1.0) * unit_deviance(p, y[i], mu[i]);
    return d;
  }
  double score(double u1, double u2) const {
    const double phi = std::exp(u1), p = 1.0 + 1.0 / (1.0 + std::exp(-u2));
    double f = (penalty + deviance(p)) / (2.0 * phi) - 0.5 * mp * std::log(2.0 * std::numbers::pi * phi);
    for (Index i = 0; i < y.size(); ++i) {
      // per_row dereferences pw, so it requires weights; each fit with per_row set supplies them.
      const double w = per_row ? (*pw)[i] : 1.0;
      // A zero weight drops the row's saturated term instead of dividing φ by zero.
      if (w > 0.0) f -= tweedie_log_saturated(p, phi / w, y[i]);
    }
    return f;
  }
};

TEST(TweedieShapeGradient, MatchesFiniteDifferencesOfTheFixedFitScore) {
  const Vector y = vec({0.0, 0.3, 2.1, 0.0, 7.4, 1.0, 0.05});
  const Vector mu = vec({0.4, 0.8, 1.7, 1.2, 5.0, 1.1, 0.2});
  const Vector weights = vec({1.0, 2.5, 0.3, 1.7, 0.8, 4.0, 1.2});
  // Aggregate order is y, mu, pw, penalty, mp, then per_row.
  const FixedFit fits[] = {
      {y, mu, weights, 3.2, 2.0},
      {y, mu, std::nullopt, 0.0, 1.0},
      {vec({0.0, 0.0, 0.0}), vec({0.3, 1.1, 2.0}), vec({0.5, 2.0, 1.0}), 1.4, 2.0},
      {y, mu, weights, 3.2, 2.0, true},
      // Repeated weights share a table; a zero weight drops its row.
      {y, mu, vec({2.0, 0.5, 2.0, 0.0, 0.5, 2.0, 1.0}), 0.7, 1.0, true},
  };
  for (const FixedFit& fit : fits)
    for (double p : {1.15, 1.5, 1.85})
      for (double phi : {0.3, 1.0, 4.0}) {
        const double u1 = std::log(phi), u2 = std::log((p - 1.0) / (2.0 - p)), h = 1e-5;
        const TweedieShapeGradient g = tweedie_shape_gradient(
            p, phi, fit.y, fit.mu, fit.pw, fit.penalty + fit.deviance(p), fit.mp, fit.per_row);
        const double fd1 = (fit.score(u1 + h, u2) - fit.score(u1 - h, u2)) / (2.0 * h);
        const double fd2 = (fit.score(u1, u2 + h) - fit.score(u1, u2 - h)) / (2.0 * h);
        EXPECT_NEAR(g.g1, fd1, 1e-6 * std::max(1.0, std::abs(fd1))) << "p=" << p << " phi=" << phi;
        EXPECT_NEAR(g.g2, fd2, 1e-6 * std::max(1.0, std::abs(fd2))) << "p=" << p << " phi=" << phi;
      }
}

TEST(TweedieShapeGradient, AllZeroResponseLeavesOnlyDispersionTerms) {
  const Vector y = Vector::Zero(4);
  const Vector mu = vec({0.5, 1.0, 2.0, 3.0});
  const double dp = 5.5, mp = 3.0, phi = 0.8;
  const TweedieShapeGradient g = tweedie_shape_gradient(1.6, phi, y, mu, std::nullopt, dp, mp);
  // With every y at zero the series terms vanish, so g1 is d/du1 of D/(2φ) − (mp/2)·log(2πφ). That
  // is −mp/2 − D/(2φ) = −1.5 − 3.4375 = −4.9375 here.
  EXPECT_NEAR(g.g1, -mp / 2.0 - dp / (2.0 * phi), 1e-14);
}

}  // namespace
}  // namespace vorsk
