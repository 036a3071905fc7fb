#pragma once
// Ordered categories 1..R through a latent logistic variable: category k is observed when
// the latent value lies in (α_{k−1}, α_k], shifted by the linear predictor η, so
//
//   P_k(η) = F(α_k − η) − F(α_{k−1} − η),   F(x) = 1/(1 + e^{−x}),
//   d(y, η) = −2·log max(P_k, DBL_MIN)      with k the category of y.
//
// Link identity (η is on the latent scale). The cut points are α₀ = −∞, α₁ = −1 (pinned,
// so that the intercept stays identifiable), α_k = α_{k−1} + exp(θ_{k−2}) for
// k = 2..R−1, α_R = +∞: the R − 2 shape parameters θ are the log-gaps. Responses are
// rounded to the nearest category (halves away from zero) and clamped to 1..R.
//
// There is no variance function: the full-Newton solver fits this family from d and its
// η-derivatives (see newton_family.hpp).

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "family/family.hpp"
#include "family/link.hpp"
#include "family/names.hpp"
#include "family/newton_family.hpp"
#include "family/options.hpp"
#include "linalg/types.hpp"

namespace vorsk {

// Floor of a category probability before its log: the smallest normal double, so an
// underflowed probability costs −2·log(DBL_MIN) ≈ 1416.8 instead of an infinite deviance.
inline constexpr double kOcatProbabilityFloor = 2.2250738585072014e-308;

namespace ocat_detail {

// Logistic density f(x) = e^{−|x|}/(1 + e^{−|x|})²; 0 at ±∞.
inline double density(double x) {
  if (std::isinf(x)) return 0.0;
  const double e = std::exp(-std::abs(x));
  const double d = 1.0 + e;
  return e / (d * d);
}

// f′(x) = σ·(B − B²)/(B + 1)³ with B = e^{−|x|} ≤ 1 (σ = −1 for x > 0), so nothing
// overflows; 0 at ±∞.
inline double density_slope(double x) {
  if (std::isinf(x)) return 0.0;
  double b;
  double sign;
  if (x > 0.0) {
    b = std::exp(-x);
    sign = -1.0;
  } else {
    b = std::exp(x);
    sign = 1.0;
  }
  const double c = b + 1.0;
  return (b - b * b) * sign / (c * c * c);
}

// F(b) − F(a) for a < b, in the form that never subtracts two numbers close to 1.
inline double interval_probability(double a, double b) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (a == -kInf) return b == kInf ? 1.0 : 1.0 / (1.0 + std::exp(-b));
  if (b == kInf) return 1.0 / (1.0 + std::exp(a));
  const double s = std::exp(-std::abs(a));
  const double u = std::exp(-std::abs(b));
  // Both below 0: F(x) = e^{x}/(1 + e^{x}), small and accurate.
  if (b < 0.0) return u / (u + 1.0) - s / (s + 1.0);
  const double v = (s + 1.0) * (u + 1.0);
  // Both above 0: 1 − F(x) = e^{−x}/(1 + e^{−x}) on both sides, subtracted exactly.
  if (a > 0.0) return (s - u) / v;
  return (1.0 - u * s) / v;
}

}  // namespace ocat_detail

class Ocat {
 public:
  static constexpr FamilyId kId = FamilyId::Ocat;
  static constexpr std::string_view kName = "Ocat";
  static constexpr std::array<Spelling, 1> kSpellings{{{"ocat"}}};
  static constexpr FamilyRoute kRoute = FamilyRoute::Ordinal;
  static constexpr LinkKind kLinkKind = LinkKind::Identity;
  static constexpr ResponseDomain kDomain = ResponseDomain::Categories;
  static constexpr bool kScaleEstimated = false;
  // One vector: the R − 1 finite cut points, the first pinned at −1.
  static constexpr std::array<std::string_view, 1> kShapeNames{"cutpoints"};
  // R is checked where each fit reads it, with the response.
  static Status check_options(const FamilyOptions&, FamilySettings&) { return Status::success(); }
  // The cut points from the log-gaps: −1, then −1 plus the running sum of e^gap.
  static std::vector<double> cutpoints(const VectorView& log_gaps) {
    std::vector<double> cuts{-1.0};
    double sum = 0.0;
    for (Index j = 0; j < log_gaps.size(); ++j) {
      sum += std::exp(log_gaps[j]);
      cuts.push_back(-1.0 + sum);
    }
    return cuts;
  }

  // R = 3 with θ = [0]: cut points −1 and 0.
  Ocat();

  // Fails with an internal fault when R < 3 or θ does not have R − 2 entries: the fit
  // path checks user input with its own messages before it builds a family.
  static Result<Ocat> create(Vector thresholds, std::uint64_t n_cats);

  // The same R with other thresholds (the shape coordinates are the log-gaps as they are).
  Ocat with_shape(const VectorView& s) const { return Ocat(s, n_cats_); }
  // The joint score: φ = 1, no saturated term, and the thresholds by differences.
  static constexpr bool kAnalyticShapeGradient = false;
  double score_phi() const { return 1.0; }
  double reported_scale() const { return 1.0; }
  double score_normaliser(double mp) const { return mp * 0.5 * -1.8378770664093453; }
  double log_saturated(const Vector&) const { return 0.0; }

  const Vector& thresholds() const { return thresholds_; }
  std::uint64_t n_cats() const { return n_cats_; }
  // α₀ … α_R, built once from θ.
  const Vector& cutpoints() const { return cutpoints_; }

  // Nearest integer to y (halves away from zero), clamped to 1..R; NaN counts as 1.
  Index category(double y) const {
    const double r = std::round(y);
    if (!(r >= 1.0)) return 1;
    if (r >= static_cast<double>(n_cats_)) return static_cast<Index>(n_cats_);
    return static_cast<Index>(r);
  }

  // P_k(η) for a category k in 1..R, unfloored.
  double probability(Index k, double eta) const {
    return ocat_detail::interval_probability(cutpoints_[k - 1] - eta, cutpoints_[k] - eta);
  }

  // The middle of the category's interval; the open ends are closed at −2 and α_{R−1} + 1.
  double start_eta(double y) const {
    const Index k = category(y);
    const Index r = static_cast<Index>(n_cats_);
    const double lo = k == 1 ? -2.0 : cutpoints_[k - 1];
    const double hi = k == r ? cutpoints_[r - 1] + 1.0 : cutpoints_[k];
    return (lo + hi) * 0.5;
  }

  // The category's probability has underflowed to the deviance floor.
  bool at_floor(double y, double eta) const { return !(probability(category(y), eta) >= kOcatProbabilityFloor); }

  double unit_deviance(double y, double eta) const {
    const double p = probability(category(y), eta);
    return -2.0 * std::log(p < kOcatProbabilityFloor ? kOcatProbabilityFloor : p);
  }

  // g = −2·P′/P and h = 2·(P′²/P − P″)/P with P′ = f(a) − f(b), P″ = f′(b) − f′(a),
  // a = α_{k−1} − η, b = α_k − η, P floored as in the deviance.
  EtaDerivatives unit_derivatives(double y, double eta) const {
    const Index k = category(y);
    const double a = cutpoints_[k - 1] - eta;
    const double b = cutpoints_[k] - eta;
    const double p = ocat_detail::interval_probability(a, b);
    const double pf = p < kOcatProbabilityFloor ? kOcatProbabilityFloor : p;
    const double d1 = ocat_detail::density(a) - ocat_detail::density(b);
    const double d2 = ocat_detail::density_slope(b) - ocat_detail::density_slope(a);
    return {-2.0 * d1 / pf, 2.0 * (d1 * d1 / pf - d2) / pf};
  }

 private:
  Ocat(Vector thresholds, std::uint64_t n_cats);

  Vector thresholds_;
  std::uint64_t n_cats_;
  Vector cutpoints_;
};

static_assert(NewtonFamily<Ocat>);

// α₀ … α_R of the family.
Vector ocat_cutpoints(const Ocat& family);

// D = Σ_i pw_i·d(y_i, η_i) in observation order; pw == nullptr means all ones.
double ocat_deviance(const Ocat& family, const VectorView& y, const VectorView& eta, const Vector* pw);

struct OcatDerivatives {
  Vector g;  // ∂d_i/∂η_i
  Vector h;  // ∂²d_i/∂η_i²
};
// Per observation, before prior weights.
OcatDerivatives ocat_derivatives(const Ocat& family, const VectorView& y, const VectorView& eta);

}  // namespace vorsk
