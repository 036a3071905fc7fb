#pragma once
// What every inner solver reads and returns. An inner fit finds the penalised
// coefficients β̂ at fixed log smoothing parameters ρ (and fixed family parameters).

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "common/cancel.hpp"
#include "linalg/kernels.hpp"
#include "linalg/model_matrix.hpp"
#include "linalg/types.hpp"

namespace vorsk {

// The pieces of the inverse Gaussian gradient correction, computed from the Hessian
// with the full Newton weights H^N = Xᵀ·diag(W^N)·X + S_λ.
struct NewtonExtension {
  double log_det = 0.0;   // log|det H^N|
  Vector a;               // dW^N_i/dη_i
  Vector c;               // leverages x_iᵀ·(H^N)⁻¹·x_i
  std::vector<Vector> b;  // per penalty j: dη/dρ_j = X·(−(H^N)⁻¹·λ_j S_j·β̂)
  Vector t_tilde;         // per penalty j: tr((H^N)⁻¹·λ_j S_j)
};

// Defaults describe a fit that never ran: not converged, no iterations.
struct InnerFit {
  std::optional<NewtonExtension> newton_extension;
  Vector beta;
  Vector eta;
  Vector mu;
  Vector weights;  // working weights of the last iteration
  Vector z;        // working responses of the last iteration
  Matrix factor;   // lower Cholesky factor of Xᵀ·diag(W)·X + S_λ, no jitter
  double deviance = std::numeric_limits<double>::quiet_NaN();
  double working_rss = std::numeric_limits<double>::quiet_NaN();
  std::uint64_t n = 0;
  std::uint64_t p = 0;
  std::uint64_t iterations = 0;
  bool converged = false;
};

// S_λ = Σ_j exp(ρ_j)·S_j, or the p × p zero matrix for a problem without penalties.
inline Matrix penalty_at(const std::vector<Matrix>& penalties, const VectorView& rho,
                         const std::vector<PenaltySpan>& spans, Index p) {
  return penalties.empty() ? Matrix(Matrix::Zero(p, p)) : total_penalty(penalties, rho, spans);
}

// The prior weights, or n ones where none were given.
inline Vector prior_weights_or_ones(const std::optional<Vector>& weights, Index n) {
  return weights ? *weights : Vector(Vector::Ones(n));
}

// Xᵀ·W·X and Xᵀ·W·z at the family's starting μ⁰, and the deviance there.
struct PirlsStart {
  CrossProducts products;
  double deviance = 0.0;
};

// Inner-fit settings: iteration cap and relative deviance tolerance.
struct InnerSettings {
  std::uint64_t max_iter = 50;
  double tol = 1e-9;
};

// The problem PIRLS solves at every ρ; built once per fit.
template <typename F>
struct InnerProblem {
  std::vector<Matrix> penalties;  // S_j, p × p
  std::vector<PenaltySpan> spans;  // where each S_j is non-zero; empty: anywhere
  ModelMatrix x;                  // model matrix, n × p, in the structure of its terms
  Vector y;
  std::optional<Vector> prior_weights;
  std::optional<Vector> eta_start;
  // Known part of the linear predictor: η = X·β + offset.
  std::optional<Vector> offset;
  InnerSettings settings;
  F family;
  // The first iteration starts from the family's μ⁰ whatever ρ is, so its products and
  // starting deviance are formed once per fit (see `pirls_start`), not once per inner fit.
  std::optional<PirlsStart> start;
};

// Σ_i w_i·(z_i − (η_i − o_i))², the working residual sum of squares at the final
// iterate, with the offset o taken off η.
inline double working_rss(const Vector& w, const Vector& z, const Vector& eta, const std::optional<Vector>& offset) {
  double rss = 0.0;
  for (Index i = 0; i < eta.size(); ++i) {
    if (stop_at_row(i)) break;
    const double r = z[i] - (offset ? eta[i] - (*offset)[i] : eta[i]);
    rss += w[i] * r * r;
  }
  return rss;
}

// S_λ at ρ and the prior weights (ones where none were given): what PIRLS and the
// full-Newton solver form before their first step.
struct PenalisedAt {
  Matrix s_lambda;
  Vector pw;
};

template <typename F>
PenalisedAt penalised_at(const InnerProblem<F>& problem, const VectorView& rho) {
  const Index p = problem.x.cols();
  return {penalty_at(problem.penalties, rho, problem.spans, p), prior_weights_or_ones(problem.prior_weights, problem.x.rows())};
}

// The Gaussian problem: the cross-products do not depend on ρ and are formed once.
struct GaussianProblem {
  std::vector<Matrix> penalties;
  std::vector<PenaltySpan> spans;  // where each S_j is non-zero; empty: anywhere
  ModelMatrix x;
  Vector y;
  std::optional<Vector> prior_weights;
  Matrix gram;       // Xᵀ·diag(pw)·X
  Vector rhs;        // Xᵀ·diag(pw)·y
  double yty = 0.0;  // yᵀ·diag(pw)·y
};

}  // namespace vorsk
