#pragma once
// The seven standard families (a = max(y, 1e-300), b = m = max(μ, 1e-300),
// μc = μ clamped to [1e-15, 1 − 1e-15]):
//
//   family           link      μ⁰              V(μ)                 d(y, μ)
//   Gaussian         identity  (closed form)    1                    (y − μ)²
//   Bernoulli        logit     (y + 0.5)/2      max(μ(1 − μ), 1e-300) 2[y log(y/μc) + (1−y) log((1−y)/(1−μc))]
//   QuasiBinomial    as Bernoulli, dispersion estimated
//   Poisson          log       max(y, 0.1)      m                    2[y log(y/m) − (y − m)], y > 0; 2m otherwise
//   QuasiPoisson     as Poisson, dispersion estimated
//   Gamma            log       max(y, 0.001)    max(μ², 1e-300)      2[log(b/a) + (a − b)/b]
//   InverseGaussian  log       max(y, 0.001)    max(μ³, 1e-300)      (a − b)²/(a·b²)
//
// Domains of y: any; [0, 1] (Bernoulli, QuasiBinomial); y ≥ 0 (Poisson, QuasiPoisson);
// y > 0 (Gamma, InverseGaussian).
//
// Beyond the interface of family.hpp each family states what the score and the fit
// routine need of it: how its inner fit is solved, how the score finds φ, its saturated
// log-likelihood ℓ_s(φ), how the fitted scale is reported (with the variance the Pearson
// statistic uses) and where the smoothing parameter starts.

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string_view>

#include "common/cancel.hpp"
#include "family/family.hpp"
#include "family/link.hpp"
#include "family/names.hpp"
#include "family/options.hpp"
#include "family/special.hpp"

namespace vorsk {

template <typename Link>
struct WithLink {
  static constexpr LinkKind kLinkKind = Link::kKind;
  double link(double mu) const { return Link::link(mu); }
  double inverse_link(double eta) const { return Link::inverse_link(eta); }
  double link_derivative(double mu) const { return Link::derivative(mu); }
};

// How the inner fit at fixed ρ is found.
enum class InnerSolver { ClosedForm, Pirls, Armijo };
// How the score treats φ: 1; φ̂ = max(D_p/max(n − M_p, 1), floor); or the stationary
// point of the gamma score in φ.
enum class ScoreDispersion { Fixed, Profiled, GammaNewton };
// The scale a fit reports: 1; (working RSS + penalty)/(n − M_p); or the Pearson statistic.
enum class ReportedScale { One, WorkingResiduals, Pearson };

namespace detail {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kLogTwoPi = 1.8378770664093453;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

inline double floored_y(double y) { return y > 1e-300 ? y : 1e-300; }

// The members most families share; a family overrides what differs.
struct StandardDefaults {
  static constexpr FamilyRoute kRoute = FamilyRoute::Standard;
  static constexpr InnerSolver kSolver = InnerSolver::Pirls;
  // Inner passes of one fit, relative to the others, for the work bound of a design.
  static constexpr unsigned kWorkPerFit = 1;
  static constexpr std::array<std::string_view, 0> kShapeNames{};
  // No options of their own.
  static Status check_options(const FamilyOptions&, FamilySettings&) { return Status::success(); }
  // ρ₀ = kStartLambdaPower·log ȳ: the smoothing parameter follows the units of y for
  // families whose working weights grow with them (see the fit routine).
  static constexpr int kStartLambdaPower = 0;
};

// ℓ_s = −½·log(2πφ) per observation.
inline double normal_saturated(const Vector& y, double phi) {
  const double log_two_pi_phi = std::log(kTwoPi * phi);
  double s = 0.0;
  for (Index i = 0; i < y.size(); ++i) {
    if (stop_at_row(i)) break;
    s += -0.5 * log_two_pi_phi;
  }
  return s;
}

struct BinomialFormulas : WithLink<LogitLink>, StandardDefaults {
  static constexpr ResponseDomain kDomain = ResponseDomain::UnitInterval;
  double initial_mu(double y) const { return (y + 0.5) * 0.5; }
  // The raw μ here; the link derivative sees the clamped μc.
  double variance(double mu) const { return std::max(mu * (1.0 - mu), kFloor); }
  double unit_deviance(double y, double mu) const {
    const double c = clamp_probability(mu);
    double d = 0.0;
    if (y > 0.0) d += y * std::log(y / c);
    if (y < 1.0) d += (1.0 - y) * std::log((1.0 - y) / (1.0 - c));
    return 2.0 * d;
  }
};

struct PoissonFormulas : WithLink<LogLink>, StandardDefaults {
  static constexpr ResponseDomain kDomain = ResponseDomain::NonNegative;
  double initial_mu(double y) const { return std::max(y, 0.1); }
  double variance(double mu) const { return std::max(mu, kFloor); }
  double unit_deviance(double y, double mu) const {
    const double m = std::max(mu, kFloor);
    if (y > 0.0) return 2.0 * (y * std::log(y / m) - (y - m));
    return 2.0 * m;
  }
};

}  // namespace detail

struct Gaussian : WithLink<IdentityLink>, detail::StandardDefaults {
  static constexpr FamilyId kId = FamilyId::Gaussian;
  static constexpr std::string_view kName = "Gaussian";
  static constexpr std::array<Spelling, 1> kSpellings{{{"gaussian"}}};
  static constexpr bool kScaleEstimated = true;
  static constexpr ResponseDomain kDomain = ResponseDomain::Any;
  static constexpr InnerSolver kSolver = InnerSolver::ClosedForm;
  static constexpr ScoreDispersion kScoreDispersion = ScoreDispersion::Profiled;
  static constexpr ReportedScale kReportedScale = ReportedScale::WorkingResiduals;
  double initial_mu(double y) const { return y; }
  double variance(double) const { return 1.0; }
  double unit_deviance(double y, double mu) const { return (y - mu) * (y - mu); }
  double log_saturated(const Vector& y, double phi) const { return detail::normal_saturated(y, phi); }
  // log f(y; μ, φ/w).
  double log_density(double y, double mu, double w, double phi) const {
    return -0.5 * (detail::kLogTwoPi + std::log(phi / w) + w * (y - mu) * (y - mu) / phi);
  }
};

struct Bernoulli : detail::BinomialFormulas {
  static constexpr FamilyId kId = FamilyId::Bernoulli;
  static constexpr std::string_view kName = "Bernoulli";
  static constexpr std::array<Spelling, 2> kSpellings{{{"bernoulli"}, {"binomial", true}}};
  static constexpr bool kScaleEstimated = false;
  // The families to suggest when the data vary more than this one allows.
  static constexpr std::array<std::string_view, 1> kOverdispersed{"quasibinomial"};
  static constexpr ScoreDispersion kScoreDispersion = ScoreDispersion::Fixed;
  static constexpr ReportedScale kReportedScale = ReportedScale::One;
  // Σ over 0 < y < 1 of c·log c + (1 − c)·log(1 − c), c the clamped y.
  double log_saturated(const Vector& y, double) const {
    double s = 0.0;
    for (Index i = 0; i < y.size(); ++i) {
      if (stop_at_row(i)) break;
      const double v = y[i];
      if (v > 0.0 && v < 1.0) {
        const double c = std::min(std::max(v, kProbLow), kProbHigh);
        s += c * std::log(c) + (1.0 - c) * std::log(1.0 - c);
      }
    }
    return s;
  }
  // w·log f(y; μ); binomial counts (w trials, w·y successes) carry their binomial
  // coefficient.
  double log_density(double y, double mu, double w, double) const {
    const double c = clamp_probability(mu);
    double li = 0.0;
    if (y > 0.0) li += y * std::log(c);
    if (y < 1.0) li += (1.0 - y) * std::log(1.0 - c);
    double l = w * li;
    const double s = w * y;
    if (w != 1.0 && w == std::round(w) && std::abs(s - std::round(s)) < 1e-8 * std::max(1.0, w))
      l += special::lgamma(w + 1.0) - special::lgamma(std::round(s) + 1.0) - special::lgamma(w - std::round(s) + 1.0);
    return l;
  }
};

struct QuasiBinomial : detail::BinomialFormulas {
  static constexpr FamilyId kId = FamilyId::QuasiBinomial;
  static constexpr std::string_view kName = "QuasiBinomial";
  static constexpr std::array<Spelling, 1> kSpellings{{{"quasibinomial"}}};
  static constexpr bool kScaleEstimated = true;
  static constexpr ScoreDispersion kScoreDispersion = ScoreDispersion::Profiled;
  static constexpr ReportedScale kReportedScale = ReportedScale::Pearson;
  static constexpr double kPearsonMeanFloor = kProbLow;
  static double pearson_variance(double m) {
    const double c = std::min(m, kProbHigh);
    return c * (1.0 - c);
  }
  double log_saturated(const Vector& y, double phi) const { return detail::normal_saturated(y, phi); }
  // A quasi-likelihood has no density.
  double log_density(double, double, double, double) const { return detail::kNaN; }
};

struct Poisson : detail::PoissonFormulas {
  static constexpr FamilyId kId = FamilyId::Poisson;
  static constexpr std::string_view kName = "Poisson";
  static constexpr std::array<Spelling, 1> kSpellings{{{"poisson"}}};
  static constexpr bool kScaleEstimated = false;
  static constexpr std::array<std::string_view, 2> kOverdispersed{"quasipoisson", "negbin"};
  static constexpr ScoreDispersion kScoreDispersion = ScoreDispersion::Fixed;
  static constexpr ReportedScale kReportedScale = ReportedScale::One;
  // Σ over y > 0 of y·log y − y (the log y! term is left out).
  double log_saturated(const Vector& y, double) const {
    double s = 0.0;
    for (Index i = 0; i < y.size(); ++i) {
      if (stop_at_row(i)) break;
      const double v = y[i];
      if (v > 0.0) s += v * std::log(v) - v;
    }
    return s;
  }
  double log_density(double y, double mu, double w, double) const {
    const double m = std::max(mu, kFloor);
    return w * ((y > 0.0 ? y * std::log(m) : 0.0) - m - special::lgamma(y + 1.0));
  }
};

struct QuasiPoisson : detail::PoissonFormulas {
  static constexpr FamilyId kId = FamilyId::QuasiPoisson;
  static constexpr std::string_view kName = "QuasiPoisson";
  static constexpr std::array<Spelling, 1> kSpellings{{{"quasipoisson"}}};
  static constexpr bool kScaleEstimated = true;
  static constexpr ScoreDispersion kScoreDispersion = ScoreDispersion::Profiled;
  static constexpr ReportedScale kReportedScale = ReportedScale::Pearson;
  static constexpr int kStartLambdaPower = 1;  // W = μ grows with y
  static constexpr double kPearsonMeanFloor = kFloor;
  static double pearson_variance(double m) { return m; }
  double log_saturated(const Vector& y, double phi) const { return detail::normal_saturated(y, phi); }
  double log_density(double, double, double, double) const { return detail::kNaN; }
};

struct Gamma : WithLink<LogLink>, detail::StandardDefaults {
  static constexpr FamilyId kId = FamilyId::Gamma;
  static constexpr std::string_view kName = "Gamma";
  static constexpr std::array<Spelling, 1> kSpellings{{{"gamma"}}};
  static constexpr bool kScaleEstimated = true;
  static constexpr ResponseDomain kDomain = ResponseDomain::Positive;
  static constexpr ScoreDispersion kScoreDispersion = ScoreDispersion::GammaNewton;
  static constexpr ReportedScale kReportedScale = ReportedScale::Pearson;
  static constexpr double kPearsonMeanFloor = kFloor;
  static double pearson_variance(double m) { return m * m; }
  double initial_mu(double y) const { return std::max(y, 0.001); }
  double variance(double mu) const { return std::max(mu * mu, kFloor); }
  double unit_deviance(double y, double mu) const {
    const double a = std::max(y, kFloor);
    const double b = std::max(mu, kFloor);
    return 2.0 * (std::log(b / a) + (a - b) / b);
  }
  // Σ_i [−log φ/φ − 1/φ − log Γ(1/φ) − log y_i].
  double log_saturated(const Vector& y, double phi) const {
    const double kappa_term = -std::log(phi) / phi - 1.0 / phi - special::lgamma(1.0 / phi);
    double s = 0.0;
    for (Index i = 0; i < y.size(); ++i) {
      if (stop_at_row(i)) break;
      s += kappa_term - std::log(detail::floored_y(y[i]));
    }
    return s;
  }
  double log_density(double y, double mu, double w, double phi) const {
    const double a = w / phi, m = std::max(mu, kFloor);
    return a * std::log(a * y / m) - a * y / m - std::log(y) - special::lgamma(a);
  }
};

struct InverseGaussian : WithLink<LogLink>, detail::StandardDefaults {
  static constexpr FamilyId kId = FamilyId::InverseGaussian;
  static constexpr std::string_view kName = "InverseGaussian";
  static constexpr std::array<Spelling, 2> kSpellings{{{"inverse_gaussian"}, {"inverse.gaussian"}}};
  static constexpr bool kScaleEstimated = true;
  // Its Fisher steps can converge slowly (up to the iteration cap), and every fit adds a
  // pass with the full Newton weights.
  static constexpr unsigned kWorkPerFit = 4;
  static constexpr ResponseDomain kDomain = ResponseDomain::Positive;
  static constexpr ScoreDispersion kScoreDispersion = ScoreDispersion::Profiled;
  static constexpr ReportedScale kReportedScale = ReportedScale::Pearson;
  static constexpr int kStartLambdaPower = -1;  // W = 1/μ shrinks as y grows
  static constexpr double kPearsonMeanFloor = kFloor;
  static double pearson_variance(double m) { return m * m * m; }
  double initial_mu(double y) const { return std::max(y, 0.001); }
  double variance(double mu) const { return std::max(mu * mu * mu, kFloor); }
  double unit_deviance(double y, double mu) const {
    const double a = std::max(y, kFloor);
    const double b = std::max(mu, kFloor);
    return (a - b) * (a - b) / (a * b * b);
  }
  // Σ_i [−½·log(2πφ) − 1.5·log y_i].
  double log_saturated(const Vector& y, double phi) const {
    const double log_two_pi_phi = std::log(detail::kTwoPi * phi);
    double s = 0.0;
    for (Index i = 0; i < y.size(); ++i) {
      if (stop_at_row(i)) break;
      s += -0.5 * log_two_pi_phi - 1.5 * std::log(detail::floored_y(y[i]));
    }
    return s;
  }
  double log_density(double y, double mu, double w, double phi) const {
    const double m = std::max(mu, kFloor);
    return -0.5 * (detail::kLogTwoPi + std::log(phi * y * y * y / w) + w * (y - m) * (y - m) / (phi * m * m * y));
  }

  // The log link is not canonical here, so the score corrects its gradient with the
  // full Newton weights W^N = pw·α/(V·g′²), α = 1 + (y − μ)·(V′/V + g″/g′).
  static constexpr bool kNewtonCorrection = true;
  // V′/V = 3μ²/μ³ and g″/g′ = −1/μ, with the mean floor.
  double variance_log_derivative(double mu) const {
    return 3.0 * mu * mu / std::max(mu * mu * mu, kFloor);
  }
  double link_log_derivative(double mu) const { return -1.0 / std::max(mu, kFloor); }
  // d/dμ of the two ratios above, written as the identities (V″/V − (V′/V)²) and
  // (g‴/g′ − (g″/g′)²) with V″ = 6μ and g‴ = 2/μ³.
  double variance_log_derivative_slope(double mu) const {
    const double r = variance_log_derivative(mu);
    return 6.0 * mu / std::max(mu * mu * mu, kFloor) - r * r;
  }
  double link_log_derivative_slope(double mu) const {
    const double m = std::max(mu, kFloor);
    const double r = link_log_derivative(mu);
    return 2.0 / (m * m) - r * r;
  }
};

// What the REML score reads of a family: its inner solver, its dispersion and its
// saturated log-likelihood.
template <typename F>
concept ScoreFamily = requires(const F& f, const Vector& y, double phi) {
  { F::kId } -> std::convertible_to<FamilyId>;
  { F::kLinkKind } -> std::convertible_to<LinkKind>;
  { F::kSolver } -> std::convertible_to<InnerSolver>;
  { F::kScoreDispersion } -> std::convertible_to<ScoreDispersion>;
  { f.log_saturated(y, phi) } -> std::same_as<double>;
};

// What the standard fit routine reads of a family, beyond the solver interface.
template <typename F>
concept StandardFamily = Family<F> && ScoreFamily<F> && requires {
  { F::kReportedScale } -> std::convertible_to<ReportedScale>;
  { F::kStartLambdaPower } -> std::convertible_to<int>;
} && requires(const F& f, double v) {
  { f.log_density(v, v, v, v) } -> std::same_as<double>;
};

// A list of family types; the lists below are the only place a family is enrolled.
template <typename... Fs>
struct FamilyList {};

using StandardFamilies =
    FamilyList<Gaussian, Bernoulli, Poisson, QuasiPoisson, QuasiBinomial, Gamma, InverseGaussian>;

template <typename... Fs>
constexpr bool in_list(FamilyList<Fs...>, FamilyId id) {
  return ((Fs::kId == id) || ...);
}

// visit.template operator()<F>() for the type F of the list whose kId is id, otherwise().
template <typename Visit, typename Otherwise>
auto dispatch_family(FamilyList<>, FamilyId, Visit&&, Otherwise&& otherwise) {
  return otherwise();
}
template <typename F, typename... Rest, typename Visit, typename Otherwise>
auto dispatch_family(FamilyList<F, Rest...>, FamilyId id, Visit&& visit, Otherwise&& otherwise) {
  if (id == F::kId) return visit.template operator()<F>();
  return dispatch_family(FamilyList<Rest...>{}, id, visit, otherwise);
}

inline bool is_standard_family(FamilyId id) { return in_list(StandardFamilies{}, id); }

template <typename... Fs>
constexpr bool all_standard(FamilyList<Fs...>) {
  return (StandardFamily<Fs> && ...);
}
static_assert(all_standard(StandardFamilies{}));

// A family reports an estimated scale exactly when it estimates one.
template <typename... Fs>
constexpr bool scale_flags_agree(FamilyList<Fs...>) {
  return ((Fs::kScaleEstimated == (Fs::kReportedScale != ReportedScale::One)) && ...);
}
static_assert(scale_flags_agree(StandardFamilies{}));

}  // namespace vorsk
