#pragma once
// Full-Newton body; included only by the file that instantiates it for each family.
//
// At the accepted η, with g_i, h_i the first two η-derivatives of d_i:
//   w_i = max(½·pw_i·h_i, 1e-12),  z_i = η_i − g_i/max(h_i, 1e-12)
//   β_new = (Xᵀ·W·X + S_λ)⁻¹·Xᵀ·W·z
// Where no floor binds this is the Newton step on P(β) = D(β) + βᵀ·S_λ·β, whose gradient
// Xᵀ·(pw·g) + 2·S_λ·β and Hessian Xᵀ·diag(pw·h)·X + 2·S_λ are both halved here. The
// floor keeps an observation with vanishing or negative curvature from making the system
// singular. The system is factored without jitter: a semi-definite one is an error.
// A candidate is halved toward the last accepted β while P or some η_i is not finite or
// (after the first iteration) P rises by more than τ = (|P_old| + 0.1)·10·2⁻²⁶. The fit
// has converged when no coefficient moved by tol or more.

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "common/cancel.hpp"
#include "common/counters.hpp"
#include "family/family.hpp"
#include "inner/newton.hpp"
#include "inner/step_halving.hpp"
#include "linalg/kernels.hpp"

namespace vorsk {

namespace newton_detail {

constexpr double kWeightFloor = 1e-12;

// Newton weights and working responses at η.
template <NewtonFamily F>
void newton_weights(const F& f, const Vector& y, const Vector& eta, const Vector& pw, Vector& w, Vector& z) {
  for (Index i = 0; i < y.size(); ++i) {
    if (stop_at_row(i)) break;
    const EtaDerivatives d = f.unit_derivatives(y[i], eta[i]);
    w[i] = std::max(0.5 * pw[i] * d.h, kWeightFloor);
    z[i] = eta[i] - d.g / std::max(d.h, kWeightFloor);
  }
}

inline Result<Matrix> factor_or_error(const Matrix& a) {
  auto l = cholesky_lower(a);
  if (failed(l)) return VorskError::singular_system("Cholesky failed: " + failure(l).display());
  return take(std::move(l));
}

}  // namespace newton_detail

template <NewtonFamily F>
Result<NewtonFit> newton_fit(const InnerProblem<F>& problem, const F& f, const VectorView& rho_view) {
  using namespace newton_detail;
  VORSK_COUNT(inner_fits);
  const RowBlockSource& x = problem.x;  // every pass over the rows goes through the block source
  const Vector& y = problem.y;
  const Index n = x.rows();
  const Index p = x.cols();
  const PenalisedAt at = penalised_at(problem, rho_view);
  const Matrix& s_lambda = at.s_lambda;
  const Vector& pw = at.pw;

  // The last accepted iterate (eta) and the candidate under test (eta_c). The start is
  // the family's, not X·β_old: the first step is taken from it, halving toward β = 0.
  Vector eta(n), eta_c(n);
  if (problem.eta_start) {
    eta = *problem.eta_start;
  } else {
    for (Index i = 0; i < n; ++i) {
      if (stop_at_row(i)) break;
      eta[i] = f.start_eta(y[i]);
    }
  }

  auto evaluate = [&](const Vector& beta) {
    row_products(x, beta, eta_c);
    const bool finite = eta_c.allFinite();
    return penalised_candidate(deviance(f, y, eta_c, &pw), finite, beta, s_lambda);
  };

  double d_old = deviance(f, y, eta, &pw);
  double p_old = d_old;
  Vector beta_old = Vector::Zero(p);
  Vector w(n), z(n);
  double last_change = std::numeric_limits<double>::quiet_NaN();
  bool converged = false;
  std::uint64_t iterations = 0;

  const std::uint64_t max_iter = problem.settings.max_iter;
  for (std::uint64_t iter = 0; iter < max_iter; ++iter) {
    iterations = iter + 1;
    // 1-3) the Newton system at the accepted η
    newton_weights(f, y, eta, pw, w, z);
    VORSK_COUNT(crossproducts);
    CrossProducts cp = weighted_crossproducts(x, w, z);
    // The one poll of the iteration, after the products, which a request leaves partial.
    if (cancel_requested()) return VorskError::cancelled();
    cp.xtwx += s_lambda;
    // 4-5) solve without jitter
    VORSK_ASSIGN_OR_RETURN(const Matrix l, factor_or_error(cp.xtwx));
    Vector beta = solve_lower_transposed(l, solve_lower(l, cp.xtwz));
    StepCandidate c = evaluate(beta);
    // 6-8) accept, or halve toward the last accepted iterate; 9) still rejected: keep the
    // last accepted iterate
    if (!halve_until_accepted(beta, beta_old, c, iter == 0, p_old, evaluate)) break;
    // 10) accept; converged when no coefficient moved by tol
    last_change = p > 0 ? (beta - beta_old).cwiseAbs().maxCoeff() : 0.0;
    beta_old = std::move(beta);
    eta.swap(eta_c);
    d_old = c.deviance;
    p_old = c.penalised;
    if (iter > 0 && last_change < problem.settings.tol) {
      converged = true;
      break;
    }
  }

  // A fit that rests where some observation's deviance sits on its floor is flat there
  // (no gradient, no curvature): the coefficient test passes although β̂ may be far from
  // the minimiser. Such a fit is not reported as converged.
  if constexpr (requires { f.at_floor(0.0, 0.0); }) {
    for (Index i = 0; converged && i < n; ++i)
      if (pw[i] > 0.0 && f.at_floor(y[i], eta[i])) converged = false;
  }

  // The weights, responses and factor at the final η, so that the factor is the penalised
  // Hessian at β̂ rather than at the iterate before it.
  newton_weights(f, y, eta, pw, w, z);
  VORSK_COUNT(crossproducts);
  Matrix a = weighted_gram(x, w);
  if (cancel_requested()) return VorskError::cancelled();
  a += s_lambda;
  VORSK_ASSIGN_OR_RETURN(Matrix factor, factor_or_error(a));

  NewtonFit out;
  InnerFit& fit = out.fit;
  fit.working_rss = working_rss(w, z, eta, std::nullopt);
  fit.beta = std::move(beta_old);
  fit.mu = eta;
  fit.eta = std::move(eta);
  fit.weights = std::move(w);
  fit.z = std::move(z);
  fit.factor = std::move(factor);
  fit.deviance = d_old;
  fit.n = static_cast<std::uint64_t>(n);
  fit.p = static_cast<std::uint64_t>(p);
  fit.iterations = iterations;
  fit.converged = converged;
  out.penalized_deviance = p_old;
  out.last_change = last_change;
  return out;
}

template <NewtonFamily F>
Result<NewtonFit> newton_fit(const InnerProblem<F>& problem, const VectorView& rho) {
  return newton_fit(problem, problem.family, rho);
}

}  // namespace vorsk
