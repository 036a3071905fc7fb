#pragma once
// Tweedie densities for 1 < p < 2 (compound Poisson–gamma). For y > 0
//   f(y; μ, φ) = a(y, φ)/y · exp((y·θ − κ)/φ),  θ = μ^(1−p)/(1−p),  κ = μ^(2−p)/(2−p),
//   a(y, φ) = Σ_{j≥1} W_j,
//   log W_j = j·G − log Γ(j + 1) − log Γ(−α·j) − α·j·log y,
//   α = (2−p)/(1−p) < 0,  G = log φ/(1−p) + α·log(p−1) − log(2−p),
// and P(Y = 0) = exp(−κ/φ). The series is summed outward from
// j_max = max(1, ⌊y^(2−p)/((2−p)·φ)⌋), close to its largest term, and stops once a term
// falls 2⁻¹⁰⁴ below that one (upward also after 1001 terms). φ below 1e-12 is read as
// 1e-12. Outside 1 < p < 2 there is no series: log a = 0.
//
// The score of the family at a fixed inner fit, with shape coordinates u1 = log φ and
// u2 = log((p − 1)/(2 − p)):
//   f = ½·log|H| + D_p/(2φ) − (M_p/2)·log(2πφ) − ½·log|S_λ|₊ − Σ_i ℓ_s(p, φ, y_i),
// D_p = β̂ᵀS_λβ̂ + Σ_i pw_i·d(y_i, μ̂_i), ℓ_s the saturated log-density below and
//   d(y, μ) = 2·[y^(2−p)/((1−p)(2−p)) − y·m^(1−p)/(1−p) + m^(2−p)/(2−p)]  (y > 0),
//   d(0, μ) = 2·m^(2−p)/(2−p),  m = max(μ, 1e-300).

#include <optional>

#include "linalg/types.hpp"

namespace vorsk {

// ℓ_s = log f(y; μ = y, φ) = y^(2−p)/((1−p)(2−p)·φ) − log y + log a(y, φ); 0 for y ≤ 0.
double tweedie_log_saturated(double p, double phi, double y);

struct TweedieSeriesTerms {  // one entry per observation, all 0 where y_i <= 0
  Vector log_a;              // log normalising sum
  Vector dlog_a_dlog_phi;    // ∂ log a_i/∂ log φ
  Vector d2log_a_dlog_phi2;  // ∂² log a_i/∂(log φ)²
  Vector dlog_a_dp;          // ∂ log a_i/∂p
};

// log a_i and its derivatives for every observation, from one table of the y-free part
// of log W_j shared by all of them. Every output is 0 when p ∉ (1, 2), as the series
// part of tweedie_log_saturated is. The upward walk here also ends at j = 9 999 999.
TweedieSeriesTerms tweedie_series_terms(double p, double phi, const VectorView& y);

// The same with the dispersion φ/w_i of row i (a weighted likelihood): rows of equal
// weight share one table; rows of weight 0 carry no likelihood and get 0.
TweedieSeriesTerms tweedie_series_terms(double p, double phi, const VectorView& y, const VectorView& weights);

struct TweedieShapeGradient {
  double g1 = 0.0, g2 = 0.0;
};

// ∂f/∂u1 and ∂f/∂u2 with β̂, μ̂ and H held fixed (the change of log|H| with p is left
// out). penalised_deviance is D_p at this p; null_space_dim is M_p. dφ/du1 = φ and
// dp/du2 = (p − 1)(2 − p) are applied as is, also where the caller has clamped φ or p.
// With dispersion_per_row, row i has dispersion φ/w_i in its saturated term too (the
// score then subtracts Σ_i ℓ_s(p, φ/w_i, y_i)); otherwise the weights enter D_p only.
TweedieShapeGradient tweedie_shape_gradient(double p, double phi, const VectorView& y, const VectorView& mu,
                                            const std::optional<Vector>& prior_weights,
                                            double penalised_deviance, double null_space_dim,
                                            bool dispersion_per_row = false);

}  // namespace vorsk
