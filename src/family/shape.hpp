#pragma once
// The families with shape parameters chosen together with the smoothing parameter
// (m = max(μ, 1e-300)):
//
//   family      link      μ⁰               V(μ)              d(y, μ)
//   NegBin      log       max(y, 0.1)      max(μ + μ²/θ, ε)  2[y log(y/m) − (y+θ) log((y+θ)/(m+θ))], y > 0; 2θ log((m+θ)/θ)
//   ScaledT     identity  (y + ȳ)/2        max(σ², ε)        (ν + 1)·log(1 + (y − μ)²/(ν·σ²))
//   Tweedie     log       max(y, 0.1)      max(m^p, ε)       2[y^(2−p)/((1−p)(2−p)) − y·m^(1−p)/(1−p) + m^(2−p)/(2−p)], y > 0; 2m^(2−p)/(2−p)
//
// A family value built for one fit (its prototype) gives the family at any point of the
// unconstrained shape coordinates s (the joint vector without its ρ) by `with_shape`,
// and states its saturated log-likelihood ℓ_s and the φ of its score.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include "common/cancel.hpp"
#include "family/family.hpp"
#include "family/link.hpp"
#include "family/names.hpp"
#include "family/options.hpp"
#include "family/special.hpp"
#include "family/standard.hpp"
#include "family/tweedie_series.hpp"

namespace vorsk {

namespace detail {
// −log(2π), for the (M_p/2)·log(2πφ) term of the score when φ = 1.
inline constexpr double kMinusLogTwoPi = -1.8378770664093453;
}  // namespace detail

struct NegBin : WithLink<LogLink> {
  static constexpr FamilyId kId = FamilyId::NegBin;
  static constexpr std::string_view kName = "NegBin";
  static constexpr std::array<Spelling, 2> kSpellings{{{"negbin"}, {"nb"}}};
  static constexpr FamilyRoute kRoute = FamilyRoute::Shape;
  static constexpr bool kScaleEstimated = false;
  static constexpr std::array<std::string_view, 1> kShapeNames{"theta"};
  static constexpr ResponseDomain kDomain = ResponseDomain::NonNegative;
  static constexpr Index kShapeCount = 1;  // log θ
  static constexpr bool kAnalyticShapeGradient = false;
  static constexpr bool kFastMethod = true;  // θ updated between passes of the fast fit

  double theta = 1.0;

  static NegBin prototype(const Vector&) { return NegBin{}; }
  NegBin with_shape(const VectorView& s) const { return NegBin{{}, std::exp(s[0])}; }
  static Vector shape_start(const ShapeStart& v) { return Vector::Constant(1, std::log(v.theta)); }
  static Status check_options(const FamilyOptions& options, FamilySettings& settings) {
    settings.start.theta = options.theta.value_or(ShapeDefaults::kTheta);
    if (settings.start.theta <= 0.0)
      return VorskError::invalid_parameter(fmt("negbin theta must be > 0; got theta={}", settings.start.theta));
    return Status::success();
  }
  // The reported values of the shape parameters, in the order of kShapeNames.
  std::array<double, 1> reported_shape() const { return {theta}; }
  // θ ≤ 0 is refused before the design; NaN and ±inf only here, after the row checks.
  static Status check_start(const ShapeStart& v) {
    if (!std::isfinite(v.theta))
      return VorskError::invalid_parameter(fmt(
          "NegBin overdispersion init_theta must be a positive finite scalar (small θ → high "
          "variance, large θ → Poisson limit); got init_theta={}",
          v.theta));
    return Status::success();
  }
  // What the fit reports as its scale; the covariance stays H⁻¹ (the weights carry V).
  double reported_scale() const { return theta; }
  double score_phi() const { return 1.0; }
  double score_normaliser(double mp) const { return mp * 0.5 * detail::kMinusLogTwoPi; }

  double initial_mu(double y) const { return std::max(y, 0.1); }
  double variance(double mu) const { return std::max(mu + mu * mu / theta, kFloor); }
  double unit_deviance(double y, double mu) const {
    const double m = std::max(mu, kFloor);
    if (y > 0.0) return 2.0 * (y * std::log(y / m) - (y + theta) * std::log((y + theta) / (m + theta)));
    return 2.0 * theta * std::log((m + theta) / theta);
  }
  // log Γ(y + θ) − log Γ(θ) + y·log(y/(θ + y)) + θ·log(θ/(θ + y)).
  double log_saturated_at(double v) const {
    const double t = v > 0.0 ? v * std::log(v / (theta + v)) : 0.0;
    return special::lgamma(v + theta) - special::lgamma(theta) + t + theta * std::log(theta / (theta + v));
  }
  double log_saturated(const Vector& y) const {
    double s = 0.0;
    for (Index i = 0; i < y.size(); ++i) {
      if (stop_at_row(i)) break;
      s += log_saturated_at(y[i]);
    }
    return s;
  }
  // w·log f(y; μ, θ), with the −log y! that the saturated term leaves out.
  double log_likelihood_row(double y, double mu, double w) const {
    double li = log_saturated_at(y) - unit_deviance(y, mu) / 2.0;
    li -= special::lgamma(y + 1.0);
    return w * li;
  }
  // Row i counted w_i times, as its deviance is.
  double log_saturated(const Vector& y, const Vector& weights) const {
    double s = 0.0;
    Vector one(1);
    for (Index i = 0; i < y.size(); ++i) {
      if (stop_at_row(i)) break;
      if (!(weights[i] > 0.0)) continue;
      one[0] = y[i];
      s += weights[i] * log_saturated(one);
    }
    return s;
  }
};

struct ScaledT : WithLink<IdentityLink> {
  static constexpr FamilyId kId = FamilyId::TDist;
  static constexpr std::string_view kName = "TDist";
  static constexpr std::array<Spelling, 2> kSpellings{{{"tdist"}, {"scat"}}};
  static constexpr FamilyRoute kRoute = FamilyRoute::Shape;
  static constexpr bool kScaleEstimated = false;  // σ² is a shape parameter
  static constexpr std::array<std::string_view, 2> kShapeNames{"nu", "sigma2"};
  static constexpr ResponseDomain kDomain = ResponseDomain::Any;
  static constexpr Index kShapeCount = 2;  // log σ², log(ν − 2)
  static constexpr bool kAnalyticShapeGradient = false;

  double nu = 3.0;
  double sigma2 = 1.0;
  double y_mean = 0.0;  // the unweighted mean of y, for the start; kept by with_shape

  static ScaledT prototype(const Vector& y) { return ScaledT{{}, 3.0, 1.0, y.mean()}; }
  ScaledT with_shape(const VectorView& s) const {
    return ScaledT{{}, 2.0 + std::exp(s[1]), std::exp(s[0]), y_mean};
  }
  static Vector shape_start(const ShapeStart& v) {
    Vector s(2);
    s << std::log(v.sigma2), std::log(v.nu - 2.0);
    return s;
  }
  static Status check_options(const FamilyOptions& options, FamilySettings& settings) {
    settings.start.nu = options.nu.value_or(ShapeDefaults::kNu);
    settings.start.sigma2 = options.sigma2.value_or(ShapeDefaults::kSigma2);
    return Status::success();
  }
  std::array<double, 2> reported_shape() const { return {nu, sigma2}; }
  static Status check_start(const ShapeStart& v) {
    if (!(v.nu > 2.0 && v.nu != std::numeric_limits<double>::infinity()))
      return VorskError::invalid_parameter(fmt(
          "scat/TDist degrees-of-freedom init_nu must be > 2 (finite variance); got init_nu={}", v.nu));
    if (!(v.sigma2 > 0.0 && std::isfinite(v.sigma2)))
      return VorskError::invalid_parameter(fmt(
          "scat/TDist scale init_sigma2 must be a positive finite scalar; got init_sigma2={}", v.sigma2));
    return Status::success();
  }
  // The working weights pw/σ² carry the scale, so the covariance stays H⁻¹.
  double reported_scale() const { return sigma2; }
  double score_phi() const { return 1.0; }
  double score_normaliser(double mp) const { return mp * 0.5 * detail::kMinusLogTwoPi; }

  double initial_mu(double y) const { return (y + y_mean) * 0.5; }
  double variance(double) const { return std::max(sigma2, kFloor); }
  double unit_deviance(double y, double mu) const {
    const double r = y - mu;
    return (nu + 1.0) * std::log(1.0 + r * r / (nu * sigma2));
  }
  // The normalising terms of the t density, once per observation:
  // log Γ((ν + 1)/2) − log Γ(ν/2) − ½·log(π·ν·σ²). Without the gamma terms ν̂ would
  // run to its bound.
  double log_normaliser() const {
    return special::lgamma((nu + 1.0) * 0.5) - special::lgamma(nu * 0.5) -
           0.5 * std::log(3.141592653589793 * nu * sigma2);
  }
  double log_saturated(const Vector& y) const {
    const double term = log_normaliser();
    double s = 0.0;
    for (Index i = 0; i < y.size(); ++i) {
      if (stop_at_row(i)) break;
      s += term;
    }
    return s;
  }
  // Row i counted w_i times, as its deviance is.
  double log_saturated(const Vector&, const Vector& weights) const { return weights.sum() * log_normaliser(); }
  double log_likelihood_row(double y, double mu, double w) const {
    return w * (log_normaliser() - unit_deviance(y, mu) / 2.0);
  }
};

struct Tweedie : WithLink<LogLink> {
  static constexpr FamilyId kId = FamilyId::Tweedie;
  static constexpr std::string_view kName = "Tweedie";
  static constexpr std::array<Spelling, 2> kSpellings{{{"tweedie"}, {"tw"}}};
  static constexpr FamilyRoute kRoute = FamilyRoute::Shape;
  static constexpr bool kScaleEstimated = false;  // φ is a shape parameter
  static constexpr std::array<std::string_view, 2> kShapeNames{"p", "phi"};
  static constexpr ResponseDomain kDomain = ResponseDomain::NonNegative;
  static constexpr Index kShapeCount = 2;  // log φ, log((p − 1)/(2 − p))
  static constexpr bool kAnalyticShapeGradient = true;
  static constexpr bool kFastMethod = true;  // p and φ updated between passes of the fast fit

  double p = 1.5;
  double phi = 1.0;

  static Tweedie prototype(const Vector&) { return Tweedie{}; }
  Tweedie with_shape(const VectorView& s) const {
    const double power = std::min(1.95, std::max(1.05, 1.0 + 1.0 / (1.0 + std::exp(-s[1]))));
    return Tweedie{{}, power, std::max(std::exp(s[0]), 1e-6)};
  }
  static Vector shape_start(const ShapeStart& v) {
    Vector s(2);
    s << std::log(v.phi), std::log((v.p - 1.0) / (2.0 - v.p));
    return s;
  }
  static Status check_options(const FamilyOptions& options, FamilySettings& settings) {
    settings.start.p = options.tweedie_p.value_or(ShapeDefaults::kTweedieP);
    settings.start.phi = options.tweedie_phi.value_or(ShapeDefaults::kTweediePhi);
    if (!(settings.start.p > 1.0 && settings.start.p < 2.0))
      return VorskError::invalid_parameter(fmt("tweedie p must be in (1, 2); got tweedie_p={}", settings.start.p));
    return Status::success();
  }
  std::array<double, 2> reported_shape() const { return {p, phi}; }
  // p is checked before the design; φ here, after the row checks.
  static Status check_start(const ShapeStart& v) {
    if (!(v.phi > 0.0 && std::isfinite(v.phi)))
      return VorskError::invalid_parameter(fmt(
          "Tweedie dispersion init_phi must be a positive finite scalar; got init_phi={}", v.phi));
    return Status::success();
  }
  double reported_scale() const { return phi; }
  double score_phi() const { return phi; }
  double score_normaliser(double mp) const { return -mp * 0.5 * std::log(6.283185307179586 * phi); }

  double initial_mu(double y) const { return std::max(y, 0.1); }
  double variance(double mu) const { return std::max(std::pow(std::max(mu, kFloor), p), kFloor); }
  double unit_deviance(double y, double mu) const {
    const double m = std::max(mu, kFloor);
    const double m2 = std::pow(m, 2.0 - p);
    if (y > 0.0)
      return 2.0 * (std::pow(y, 2.0 - p) / ((1.0 - p) * (2.0 - p)) - y * std::pow(m, 1.0 - p) / (1.0 - p) +
                    m2 / (2.0 - p));
    return 2.0 * m2 / (2.0 - p);
  }
  double log_saturated(const Vector& y) const {
    double s = 0.0;
    for (Index i = 0; i < y.size(); ++i) {
      if (stop_at_row(i)) break;
      s += tweedie_log_saturated(p, phi, y[i]);
    }
    return s;
  }
  // With the dispersion φ/w_i of row i; rows of weight 0 carry no likelihood.
  double log_saturated(const Vector& y, const Vector& weights) const {
    double s = 0.0;
    for (Index i = 0; i < y.size(); ++i) {
      if (stop_at_row(i)) break;
      if (weights[i] > 0.0) s += tweedie_log_saturated(p, phi / weights[i], y[i]);
    }
    return s;
  }
  // With the dispersion φ/w of the row.
  double log_likelihood_row(double y, double mu, double w) const {
    return tweedie_log_saturated(p, phi / w, y) - w * unit_deviance(y, mu) / (2.0 * phi);
  }
};

template <typename F>
concept ShapeFamily = Family<F> && requires(const F& f, const VectorView& s, const Vector& y) {
  { F::kId } -> std::convertible_to<FamilyId>;
  { F::kShapeCount } -> std::convertible_to<Index>;
  { F::kAnalyticShapeGradient } -> std::convertible_to<bool>;
  { F::prototype(y) } -> std::same_as<F>;
  { f.with_shape(s) } -> std::same_as<F>;
  { F::shape_start(ShapeStart{}) } -> std::same_as<Vector>;
  { F::check_start(ShapeStart{}) } -> std::same_as<Status>;
  { f.reported_scale() } -> std::same_as<double>;
  { f.score_phi() } -> std::same_as<double>;
  { f.score_normaliser(0.0) } -> std::same_as<double>;
  { f.log_saturated(y) } -> std::same_as<double>;
  { f.log_likelihood_row(0.0, 0.0, 0.0) } -> std::same_as<double>;
  { f.reported_shape() };
};

using ShapeFamilies = FamilyList<NegBin, ScaledT, Tweedie>;

template <typename... Fs>
constexpr bool all_shape(FamilyList<Fs...>) {
  return (ShapeFamily<Fs> && ...);
}
static_assert(all_shape(ShapeFamilies{}));

inline bool is_shape_family(FamilyId id) { return in_list(ShapeFamilies{}, id); }

}  // namespace vorsk
