#pragma once
// The extended log-F family: quantile regression as a smooth likelihood. The pinball
// loss of quantile τ is softened with sharpness λ and scaled by the learning rate σ:
//   ρ(r) = λ·softplus(r/λ) − (1 − τ)·r + λ·(τ·log τ + (1 − τ)·log(1 − τ)),  r = y − η,
// and the inner fit minimises Σ_i 2·ρ(r_i)/σ + βᵀ·S_λ·β (identity link, no prior
// weights). The constant makes ρ small at a perfect fit without moving the minimiser.

#include <array>
#include <string_view>

#include "common/result.hpp"
#include "family/link.hpp"
#include "common/format.hpp"
#include "family/names.hpp"
#include "family/options.hpp"
#include "family/standard.hpp"
#include "linalg/types.hpp"

namespace vorsk {

// ρ(r) with the two-branch softplus, finite for every finite r/λ.
double elf_loss(double tau, double lambda, double r);

// Working quantities at one observation: with p = F(r/λ), F the logistic distribution
// function, w = p(1 − p)/(λσ) is the second derivative of ρ/σ along η and g = (p + τ − 1)/σ
// minus its first, so (w, z) gives a Newton step on the objective.
struct ElfWorking {
  double w;
  double g;
  double z;  // η + g/w, or η where w ≤ 1e-12
};
ElfWorking elf_working(double tau, double sigma, double lambda, double r, double eta);

// F(r/λ), through e^(−r/λ) for r ≥ 0 and e^(r/λ) otherwise so that neither overflows.
double elf_probability(double r, double lambda);

struct Elf {
  static constexpr FamilyId kId = FamilyId::Elf;
  static constexpr std::string_view kName = "ELF";
  static constexpr std::array<Spelling, 2> kSpellings{{{"elf"}, {"quantile"}}};
  static constexpr FamilyRoute kRoute = FamilyRoute::Quantile;
  static constexpr LinkKind kLinkKind = LinkKind::Identity;
  static constexpr ResponseDomain kDomain = ResponseDomain::Finite;
  static constexpr bool kScaleEstimated = false;
  static constexpr std::array<std::string_view, 0> kShapeNames{};
  static constexpr InnerSolver kSolver = InnerSolver::Armijo;
  static constexpr ScoreDispersion kScoreDispersion = ScoreDispersion::Fixed;

  double tau = 0.5;     // quantile level
  double sigma = 1.0;   // learning rate
  double lambda = 1.0;  // loss smoothness

  // τ, σ and λ given or defaulted; τ must lie in (0, 1) before a design is built.
  static Status check_options(const FamilyOptions& options, FamilySettings& settings) {
    QuantileRequest& q = settings.quantile;
    q.tau = options.tau.value_or(ShapeDefaults::kTau);
    q.sigma = options.elf_sigma.value_or(0.0);
    q.lambda = options.elf_lambda.value_or(0.0);
    if (!(q.tau > 0.0 && q.tau < 1.0))
      return VorskError::invalid_parameter(fmt("elf/quantile tau must be in (0, 1); got tau={}", q.tau));
    return Status::success();
  }

  // τ in (0, 1), then σ and λ positive (NaN passes that test), not infinite, and with a
  // product that does not underflow.
  Status validate() const;

  // n·κ, κ the log normalising constant of the extended log-F density with σ and λ
  // floored at 1e-12; y enters only through its length.
  double log_saturated(const Vector& y, double phi) const;
};

}  // namespace vorsk
