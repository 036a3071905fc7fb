#pragma once
// The options a caller may give a family, and what its checks turn them into: the
// starting values of the shape parameters or the settings of a quantile fit.

#include <cstdint>
#include <optional>

namespace vorsk {

// As given; absent values take each family's defaults.
struct FamilyOptions {
  std::optional<double> theta;
  std::optional<double> nu;
  std::optional<double> sigma2;
  std::optional<double> tweedie_p;
  std::optional<double> tweedie_phi;
  std::optional<std::uint64_t> r;
  std::optional<double> tau;
  std::optional<double> elf_sigma;
  std::optional<double> elf_lambda;
};

// Starting values of the shape parameters when the caller gives none.
struct ShapeDefaults {
  static constexpr double kTheta = 2.0;   // negbin
  static constexpr double kNu = 5.0;      // tdist
  static constexpr double kSigma2 = 1.0;  // tdist
  static constexpr double kTweedieP = 1.5;
  static constexpr double kTweediePhi = 1.0;
  static constexpr double kTau = 0.5;  // elf
};

// The starting values of a fit, given or defaulted.
struct ShapeStart {
  double theta = ShapeDefaults::kTheta;
  double nu = ShapeDefaults::kNu;
  double sigma2 = ShapeDefaults::kSigma2;
  double p = ShapeDefaults::kTweedieP;
  double phi = ShapeDefaults::kTweediePhi;
};

struct QuantileRequest {
  double tau = 0.5;
  double sigma = 0.0;   // ≤ 0 or NaN: tuned
  double lambda = 0.0;  // ≤ 0 or NaN: the σ given, else the σ tuned at τ = 0.5
};

// What a family's option check fills in.
struct FamilySettings {
  ShapeStart start;
  QuantileRequest quantile;
};

}  // namespace vorsk
