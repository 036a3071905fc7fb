#pragma once
// Penalised iteratively re-weighted least squares: β̂ minimising D(β) + βᵀ·S_λ·β at fixed
// ρ, by repeated weighted least-squares solves with step halving.

#include "common/result.hpp"
#include "family/family.hpp"
#include "inner/inner_fit.hpp"
#include "linalg/kernels.hpp"

namespace vorsk {

template <Family F>
Result<InnerFit> pirls(const InnerProblem<F>& problem, const VectorView& rho);

// The same with another family of the same type (other shape parameters), so that a
// problem built once serves every evaluation point.
template <Family F>
Result<InnerFit> pirls_with_family(const InnerProblem<F>& problem, const F& family,
                                   const VectorView& rho);

// The cross-products of the first PIRLS iteration of `pirls(problem, ·)`, the same bits
// that iteration would form. Only for a problem without eta_start.
template <Family F>
PirlsStart pirls_start(const InnerProblem<F>& problem);

}  // namespace vorsk
