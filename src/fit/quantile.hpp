#pragma once
// Smooth quantile regression with one smooth: the τ-th conditional quantile of y under
// the extended log-F family, with its learning rate σ and loss smoothness λ tuned from
// the data unless given, the smoothing parameter chosen by the REML iteration.

#include <cstdint>

#include "common/result.hpp"
#include "design/design.hpp"
#include "family/options.hpp"
#include "outer/fitted.hpp"
#include "linalg/input.hpp"
#include "outer/standard_fit.hpp"

namespace vorsk {


// The fit after the row checks. The record reports scale = σ and the covariance H⁻¹:
// the working weights already carry σ and the score fixes φ = 1.
Result<FitCore> fit_quantile(Design design, const InputVector& y, const QuantileRequest& request);
// The same with the final inner fit and each coefficient's share of the edf.
// Prior weights weight each loss term (and the start's least squares and quantile); an
// offset is a known part of η.
Result<StandardOutcome> fit_quantile_outcome(Design design, const InputVector& y, const QuantileRequest& request,
                                             std::size_t n_jobs = 1,
                                             const std::optional<Vector>& weights = std::nullopt,
                                             const std::optional<Vector>& offset = std::nullopt);

// The automatic σ for residuals of mean square v at level τ:
// 0.05·√(2π·max(v, 1e-6))/ln 4 · max(1, 1/(4τ(1 − τ))).
double automatic_elf_sigma(double mean_square, double tau);

}  // namespace vorsk
