/*
 * Computes upper-tail probabilities for chi-squared, F, t and normal statistics by reducing each
 * one to a regularised incomplete gamma or beta function. Each public function checks its domain
 * and edge values first. It then picks an expansion: a series or a continued fraction for the
 * gamma function. For the beta function it evaluates I_x directly, or uses I_x(a, b) = 1 −
 * I_{1−x}(b, a), so that the expansion it uses is the one suited to the argument. The helpers
 * share one relative tolerance, one floor for Lentz denominators and one cap on iterations.
 */
#include "stats/distributions.hpp"

#include <cmath>
#include <limits>

#include "family/special.hpp"

namespace vorsk::stats {

namespace {

// kEps is the relative change at which a sum or product stops. kTiny replaces a Lentz denominator
// that would otherwise be zero. If kMaxTerms is reached, the loop ends and the current partial
// value is returned.
constexpr double kEps = 1e-16;
constexpr double kTiny = 1e-300;
constexpr int kMaxTerms = 10000;

// P(a, x) by its power series; converges fast for x < a + 1.
double lower_gamma_series(double a, double x) {
  double term = 1.0 / a, sum = term;
  for (int k = 1; k < kMaxTerms; ++k) {
    term *= x / (a + k);
    sum += term;
    if (std::abs(term) < std::abs(sum) * kEps) break;
  }
  // Multiplies by x^a·e^(−x)/Γ(a), formed in logs so that a large a or x does not overflow before
  // the terms cancel.
  return sum * std::exp(-x + a * std::log(x) - special::lgamma(a));
}

// Q(a, x) by its continued fraction (modified Lentz); for x ≥ a + 1.
double upper_gamma_fraction(double a, double x) {
  // Modified Lentz start: c = 1/kTiny stands for an infinite previous value, and d and h begin
  // from the first denominator x + 1 − a.
  double b = x + 1.0 - a, c = 1.0 / kTiny, d = 1.0 / b, h = d;
  for (int i = 1; i < kMaxTerms; ++i) {
    // The i-th partial numerator −i·(i − a); the denominators grow by 2 at each step.
    const double an = -i * (i - a);
    b += 2.0;
    d = an * d + b;
    if (std::abs(d) < kTiny) d = kTiny;
    c = b + an / c;
    if (std::abs(c) < kTiny) c = kTiny;
    d = 1.0 / d;
    const double delta = d * c;
    h *= delta;
    if (std::abs(delta - 1.0) < kEps) break;
  }
  return std::exp(-x + a * std::log(x) - special::lgamma(a)) * h;
}

// The continued fraction of I_x(a, b) (modified Lentz), for x < (a + 1)/(a + b + 2).
double beta_fraction(double x, double a, double b) {
  const double qab = a + b, qap = a + 1.0, qam = a - 1.0;
  double c = 1.0, d = 1.0 - qab * x / qap;
  if (std::abs(d) < kTiny) d = kTiny;
  d = 1.0 / d;
  double h = d;
  for (int m = 1; m < kMaxTerms; ++m) {
    const int m2 = 2 * m;
    double aa = m * (b - m) * x / ((qam + m2) * (a + m2));
    d = 1.0 + aa * d;
    if (std::abs(d) < kTiny) d = kTiny;
    c = 1.0 + aa / c;
    if (std::abs(c) < kTiny) c = kTiny;
    d = 1.0 / d;
    h *= d * c;
    aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
    d = 1.0 + aa * d;
    if (std::abs(d) < kTiny) d = kTiny;
    c = 1.0 + aa / c;
    if (std::abs(c) < kTiny) c = kTiny;
    d = 1.0 / d;
    const double delta = d * c;
    h *= delta;
    if (std::abs(delta - 1.0) < kEps) break;
  }
  return h;
}

}  // namespace

double upper_regularized_gamma(double a, double x) {
  // Outside a > 0, x ≥ 0 (or with NaN input) the result is NaN. Q(a, 0) = 1 and Q(a, ∞) = 0 are
  // returned exactly, before the log of x is taken.
  if (std::isnan(a) || std::isnan(x) || a <= 0.0 || x < 0.0) return std::numeric_limits<double>::quiet_NaN();
  if (x == 0.0) return 1.0;
  if (std::isinf(x)) return 0.0;
  // Below a + 1 the series for P converges quickly, and Q is its complement.
  if (x < a + 1.0) return 1.0 - lower_gamma_series(a, x);
  return upper_gamma_fraction(a, x);
}

double regularized_beta(double x, double a, double b) {
  if (std::isnan(x) || !(a > 0.0) || !(b > 0.0) || x < 0.0 || x > 1.0)
    return std::numeric_limits<double>::quiet_NaN();
  if (x == 0.0) return 0.0;
  if (x == 1.0) return 1.0;
  // log of x^a·(1 − x)^b / B(a, b); log1p keeps (1 − x) accurate when x is small.
  const double log_front = special::lgamma(a + b) - special::lgamma(a) - special::lgamma(b) + a * std::log(x) +
                           b * std::log1p(-x);
  const double front = std::exp(log_front);
  // The switch point is (a + 1)/(a + b + 2). For example, with a = 2 and b = 3 it is 3/7 ≈ 0.43: x
  // = 0.2 uses the fraction directly, and x = 0.8 becomes 1 − I_0.2(3, 2).
  if (x < (a + 1.0) / (a + b + 2.0)) return front * beta_fraction(x, a, b) / a;
  return 1.0 - front * beta_fraction(1.0 - x, b, a) / b;
}

// χ²_df is a gamma with shape df/2 and scale 2, so its tail is Q(df/2, x/2). For df = 2 and x = 2
// that is Q(1, 1) = e^(−1) ≈ 0.368. Negative and zero x give 1.
double chi_squared_sf(double x, double df) {
  if (std::isnan(x)) return x;
  if (x <= 0.0) return 1.0;
  return upper_regularized_gamma(0.5 * df, 0.5 * x);
}

double f_sf(double x, double d1, double d2) {
  if (std::isnan(x)) return x;
  if (x <= 0.0) return 1.0;
  // As d2 grows without bound, d1·F tends to χ²_d1, so that limit is used directly.
  if (std::isinf(d2)) return chi_squared_sf(x * d1, d1);
  // P(F > x) = I_{d2/(d2 + d1·x)}(d2/2, d1/2) = 1 − I_{d1·x/(d1·x + d2)}(d1/2, d2/2); the
  // smaller argument is formed without cancellation, so that one is used.
  const double small = d1 * x / (d1 * x + d2);
  if (small < 0.5) return 1.0 - regularized_beta(small, 0.5 * d1, 0.5 * d2);
  return regularized_beta(d2 / (d2 + d1 * x), 0.5 * d2, 0.5 * d1);
}

// P(|Z| > |z|) = erfc(|z|/√2); z = 1.96 gives about 0.05.
double normal_two_sided(double z) { return std::erfc(std::abs(z) / std::sqrt(2.0)); }

double t_two_sided(double t, double df) {
  if (std::isnan(t)) return t;
  // An infinite df is the normal limit. A NaN df is not caught here and passes into the beta
  // function.
  if (std::isinf(df)) return normal_two_sided(t);
  // As for F(1, df) at t², from the argument that is formed without cancellation.
  const double small = t * t / (df + t * t);
  if (small < 0.5) return 1.0 - regularized_beta(small, 0.5, 0.5 * df);
  return regularized_beta(df / (df + t * t), 0.5 * df, 0.5);
}

}  // namespace vorsk::stats
