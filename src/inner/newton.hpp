#pragma once
// Full-Newton inner fit: β̂ minimising D(β) + βᵀ·S_λ·β at fixed ρ for a family given by
// its deviance and the exact η-derivatives of each observation's deviance, with step
// halving and convergence on the coefficients.

#include <limits>

#include "common/result.hpp"
#include "family/newton_family.hpp"
#include "inner/inner_fit.hpp"

namespace vorsk {

// The InnerFit holds what the score reads: β̂, η (μ = η), the Newton weights w and
// working responses z at η, the factor of Xᵀ·diag(w)·X + S_λ at η (no jitter), D,
// working_rss, iterations and converged. Beside it, what the solver knows besides.
struct NewtonFit {
  InnerFit fit;
  // D + β̂ᵀ·S_λ·β̂: the value minimised.
  double penalized_deviance = std::numeric_limits<double>::quiet_NaN();
  // max_j |Δβ_j| of the last accepted step, the quantity tested against tol; NaN when no
  // step was accepted.
  double last_change = std::numeric_limits<double>::quiet_NaN();
};

template <NewtonFamily F>
Result<NewtonFit> newton_fit(const InnerProblem<F>& problem, const VectorView& rho);

// The same with another family of the same type (other thresholds), so that a problem
// built once serves every evaluation point.
template <NewtonFamily F>
Result<NewtonFit> newton_fit(const InnerProblem<F>& problem, const F& family, const VectorView& rho);

}  // namespace vorsk
