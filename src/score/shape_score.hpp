#pragma once
// The REML score of the shape families over the joint vector u = (ρ₁, …, ρ_m, s₁, …): the
// log smoothing parameters of the m penalties and the family's shape coordinates. Every
// point gets its own inner fit with the family built from u.
//
//   f(u) = ½·log|H| + (Σ_j λ_j·q_j + D)/(2φ) − (M_p/2)·log(2πφ) − ½·log|S_λ|₊ − ℓ_s
//   g_j  = ½·λ_j·tr(H⁻¹S_j) + λ_j·q_j/(2φ) − ½·∂log|S_λ|₊/∂ρ_j
//
// with q_j = β̂ᵀS_jβ̂, log|S_λ|₊ as in the standard score (r_j·ρ_j + c_j for a penalty of
// its own) and φ = 1 except for the Tweedie family. The shape components of the
// gradient are central differences of f (each side refitted) unless the family has an
// analytic shape gradient (Tweedie), which holds β̂, μ̂ and H fixed. The Hessian is by
// central differences of the gradient; for the Tweedie family its shape columns use the
// gradient at the frozen inner fit of u.

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "common/cancel.hpp"
#include "common/progress.hpp"
#include "common/result.hpp"
#include "family/newton_family.hpp"
#include "family/shape.hpp"
#include "inner/inner_fit.hpp"
#include "inner/newton.hpp"
#include "inner/pirls.hpp"
#include "linalg/kernels.hpp"
#include "score/envelope.hpp"
#include "score/penalty_blocks.hpp"
#include "score/score.hpp"

namespace vorsk {

// What the joint score needs of a family: the family at any point of its shape
// coordinates, the terms of the score, and an inner solver (PIRLS for a `Family`, the
// full-Newton solver for a `NewtonFamily`).
template <typename F>
concept JointScoreFamily =
    (Family<F> || NewtonFamily<F>) && requires(const F& f, const VectorView& s, const Vector& y) {
      { F::kAnalyticShapeGradient } -> std::convertible_to<bool>;
      { f.with_shape(s) } -> std::same_as<F>;
      { f.score_phi() } -> std::same_as<double>;
      { f.reported_scale() } -> std::same_as<double>;
      { f.score_normaliser(0.0) } -> std::same_as<double>;
      { f.log_saturated(y) } -> std::same_as<double>;
    };

// A counter that the problem's copies start from and that threads may bump together.
struct InnerFitCount {
  std::atomic<std::uint64_t> value{0};
  InnerFitCount() = default;
  InnerFitCount(const InnerFitCount& other) : value(other.value.load()) {}
  InnerFitCount& operator=(const InnerFitCount& other) {
    value.store(other.value.load());
    return *this;
  }
  void operator++() { value.fetch_add(1); }
  operator std::uint64_t() const { return value.load(); }  // NOLINT(google-explicit-constructor)
};

template <JointScoreFamily F>
struct ShapeProblem {
  InnerProblem<F> inner;  // its family is the prototype of every point
  std::vector<std::uint64_t> penalty_ranks;
  std::vector<double> penalty_log_dets;
  PenaltyBlocks blocks;              // penalties that share coefficients
  std::uint64_t null_space_dim = 0;  // M_p
  Index smoothing_params() const { return static_cast<Index>(inner.penalties.size()); }
  // Inner fits run so far (the cost of an evaluation is measured in them); counted from
  // several threads when n_jobs > 1.
  mutable InnerFitCount inner_fits;
  std::size_t n_jobs = 1;  // threads for the independent inner fits of one evaluation
  // Prior weights in the saturated term as in the deviance (a weighted likelihood): row
  // i counts w_i times, or for the Tweedie family has dispersion φ/w_i. The
  // single-smooth fit leaves them out of that term.
  bool weighted_likelihood = false;
};

template <JointScoreFamily F>
struct ShapeFit {
  InnerFit fit;
  F family;
};

// What the frozen-fit gradient reads of the inner fit at the centre point.
struct FrozenCentre {
  Vector q;      // β̂ᵀS_jβ̂
  Vector trace;  // tr(H⁻¹S_j)
  double deviance = 0.0;
  Vector mu;
};

namespace shape_detail {

constexpr double kShapeStep = 1e-5;    // shape components of the gradient; frozen columns
constexpr double kHessianStep = 1e-4;  // columns that refit

inline Vector shape_part(const VectorView& u, Index m) { return u.tail(u.size() - m); }

// q_j and tr(H⁻¹S_j) of a fit, per penalty.
inline std::pair<Vector, Vector> penalty_terms(const std::vector<Matrix>& penalties, const InnerFit& fit) {
  const auto m = static_cast<Index>(penalties.size());
  Vector q(m), trace(m);
  const Matrix h_inv = inverse_from_factor(fit.factor);
  for (Index j = 0; j < m; ++j) {
    const Matrix& s = penalties[static_cast<std::size_t>(j)];
    q[j] = fit.beta.dot(s * fit.beta);
    trace[j] = h_inv.cwiseProduct(s).sum();
  }
  return {q, trace};
}

// Σ_j λ_j·q_j.
inline double penalty_sum(const VectorView& rho, const VectorView& q) {
  double pen = 0.0;
  for (Index j = 0; j < q.size(); ++j) pen += std::exp(rho[j]) * q[j];
  return pen;
}

// g_j = ½·λ_j·tr(H⁻¹S_j) + λ_j·q_j/(2φ) − ½·∂log|S_λ|₊/∂ρ_j.
inline Vector rho_gradient(const VectorView& rho, const VectorView& q, const VectorView& trace, double phi,
                           const VectorView& log_det_slope) {
  Vector g(rho.size());
  for (Index j = 0; j < rho.size(); ++j) {
    const double lambda = std::exp(rho[j]);
    g[j] = 0.5 * lambda * trace[j] + lambda * q[j] / (2.0 * phi) - 0.5 * log_det_slope[j];
  }
  return g;
}

}  // namespace shape_detail

template <JointScoreFamily F>
Result<ShapeFit<F>> shape_inner_fit(const ShapeProblem<F>& problem, const VectorView& u) {
  if (cancel_requested()) return VorskError::cancelled();
  const Index m = problem.smoothing_params();
  const F family = problem.inner.family.with_shape(shape_detail::shape_part(u, m));
  const Vector rho = u.head(m);
  ++problem.inner_fits;
  if constexpr (NewtonFamily<F>) {
    VORSK_ASSIGN_OR_RETURN(NewtonFit fitted, newton_fit(problem.inner, family, rho));
    return ShapeFit<F>{std::move(fitted.fit), family};
  } else {
    VORSK_ASSIGN_OR_RETURN(InnerFit fit, pirls_with_family(problem.inner, family, rho));
    return ShapeFit<F>{std::move(fit), family};
  }
}

template <JointScoreFamily F>
Result<LogPseudoDet> shape_log_pseudo_det(const ShapeProblem<F>& problem, const VectorView& u) {
  return penalty_log_pseudo_det(problem.inner.penalties, problem.penalty_ranks, problem.penalty_log_dets,
                                problem.blocks, u.head(problem.smoothing_params()));
}

// Σ_i ℓ_s,i of the score.
template <JointScoreFamily F>
double shape_log_saturated(const ShapeProblem<F>& problem, const F& family) {
  if constexpr (requires { family.log_saturated(problem.inner.y, problem.inner.y); })
    if (problem.weighted_likelihood && problem.inner.prior_weights)
      return family.log_saturated(problem.inner.y, *problem.inner.prior_weights);
  return family.log_saturated(problem.inner.y);
}

template <JointScoreFamily F>
Result<double> shape_score(const ShapeProblem<F>& problem, const VectorView& u, const ShapeFit<F>& at) {
  using namespace shape_detail;
  const InnerFit& fit = at.fit;
  double pen = 0.0;
  for (std::size_t j = 0; j < problem.inner.penalties.size(); ++j)
    pen += std::exp(u[static_cast<Index>(j)]) * fit.beta.dot(problem.inner.penalties[j] * fit.beta);
  double log_det_h = 0.0;
  for (Index i = 0; i < fit.factor.rows(); ++i) log_det_h += std::log(fit.factor(i, i));
  log_det_h *= 2.0;
  const double phi = at.family.score_phi();
  const double mp = static_cast<double>(problem.null_space_dim);
  VORSK_ASSIGN_OR_RETURN(const LogPseudoDet log_s, shape_log_pseudo_det(problem, u));
  return 0.5 * log_det_h + (pen + fit.deviance) / (2.0 * phi) + at.family.score_normaliser(mp) -
         0.5 * log_s.value - shape_log_saturated(problem, at.family);
}

// (∂f/∂ log φ, ∂f/∂u₂) of the Tweedie score with β̂, μ̂ and H fixed.
inline Vector tweedie_shape_components(const ShapeProblem<Tweedie>& problem, const Tweedie& family,
                                       const VectorView& mu, double penalised_deviance) {
  const TweedieShapeGradient g =
      tweedie_shape_gradient(family.p, family.phi, problem.inner.y, mu, problem.inner.prior_weights,
                             penalised_deviance, static_cast<double>(problem.null_space_dim),
                             problem.weighted_likelihood);
  Vector out(2);
  out << g.g1, g.g2;
  return out;
}

// The gradient at u from the inner fit `at` of u.
template <JointScoreFamily F>
Result<Vector> shape_gradient_at(const ShapeProblem<F>& problem, const VectorView& u,
                                 const ShapeFit<F>& at) {
  using namespace shape_detail;
  const Index d = u.size();
  const Index m = problem.smoothing_params();
  const auto [q, trace] = penalty_terms(problem.inner.penalties, at.fit);
  VORSK_ASSIGN_OR_RETURN(const LogPseudoDet log_s, shape_log_pseudo_det(problem, u));
  Vector g(d);
  g.head(m) = rho_gradient(u.head(m), q, trace, at.family.score_phi(), log_s.slope);
  if constexpr (F::kAnalyticShapeGradient) {
    g.tail(d - m) =
        tweedie_shape_components(problem, at.family, at.fit.mu, penalty_sum(u.head(m), q) + at.fit.deviance);
  } else {
    Vector shifted = u;
    for (Index i = m; i < d; ++i) {
      shifted[i] = u[i] + kShapeStep;
      VORSK_ASSIGN_OR_RETURN(const ShapeFit<F> plus, shape_inner_fit(problem, shifted));
      VORSK_ASSIGN_OR_RETURN(const double f_plus, shape_score(problem, shifted, plus));
      shifted[i] = u[i] - kShapeStep;
      VORSK_ASSIGN_OR_RETURN(const ShapeFit<F> minus, shape_inner_fit(problem, shifted));
      VORSK_ASSIGN_OR_RETURN(const double f_minus, shape_score(problem, shifted, minus));
      shifted[i] = u[i];
      g[i] = (f_plus - f_minus) / (2.0 * kShapeStep);
    }
  }
  return g;
}

template <JointScoreFamily F>
Result<Vector> shape_gradient(const ShapeProblem<F>& problem, const VectorView& u) {
  VORSK_ASSIGN_OR_RETURN(const ShapeFit<F> at, shape_inner_fit(problem, u));
  return shape_gradient_at(problem, u, at);
}

// The gradient at u′ from the inner fit of the centre: no refit.
inline Result<Vector> eval_grad_frozen_beta(const ShapeProblem<Tweedie>& problem, const VectorView& u,
                                            const FrozenCentre& centre) {
  using namespace shape_detail;
  const Index m = problem.smoothing_params();
  const Tweedie family = problem.inner.family.with_shape(shape_part(u, m));
  VORSK_ASSIGN_OR_RETURN(const LogPseudoDet log_s, shape_log_pseudo_det(problem, u));
  Vector g(u.size());
  g.head(m) = rho_gradient(u.head(m), centre.q, centre.trace, family.score_phi(), log_s.slope);
  g.tail(2) = tweedie_shape_components(problem, family, centre.mu,
                                       penalty_sum(u.head(m), centre.q) + centre.deviance);
  return g;
}

// Value, gradient and Hessian at u: the objective of the joint Newton iteration.
template <JointScoreFamily F>
Result<ScoreWithHessian> shape_aware_eval(const ShapeProblem<F>& problem, const VectorView& u) {
  using namespace shape_detail;
  const Index d = u.size();
  const Index m = problem.smoothing_params();
  VORSK_ASSIGN_OR_RETURN(const ShapeFit<F> at, shape_inner_fit(problem, u));
  ScoreWithHessian out;
  VORSK_ASSIGN_OR_RETURN(out.value, shape_score(problem, u, at));
  VORSK_ASSIGN_OR_RETURN(out.gradient, shape_gradient_at(problem, u, at));
  out.hessian.resize(d, d);

  // Columns that refit: all of them, or only the ρ's when the shape gradient is analytic.
  const Index refit_columns = F::kAnalyticShapeGradient ? m : d;
  const auto gradient = [&problem](const Vector& v) { return shape_gradient(problem, v); };
  VORSK_ASSIGN_OR_RETURN(const Matrix refit,
                         difference_columns(gradient, Vector(u), kHessianStep, refit_columns, problem.n_jobs));
  out.hessian.leftCols(refit_columns) = refit;
  Vector shifted = u;
  if constexpr (F::kAnalyticShapeGradient) {
    const auto [q, trace] = penalty_terms(problem.inner.penalties, at.fit);
    const FrozenCentre centre{q, trace, at.fit.deviance, at.fit.mu};
    for (Index i = m; i < d; ++i) {
      shifted[i] = u[i] + kShapeStep;
      VORSK_ASSIGN_OR_RETURN(const Vector plus, eval_grad_frozen_beta(problem, shifted, centre));
      shifted[i] = u[i] - kShapeStep;
      VORSK_ASSIGN_OR_RETURN(const Vector minus, eval_grad_frozen_beta(problem, shifted, centre));
      shifted[i] = u[i];
      out.hessian.col(i) = (plus - minus) / (2.0 * kShapeStep);
    }
  }
  for (Index a = 0; a < d; ++a)
    for (Index b = a + 1; b < d; ++b)
      out.hessian(a, b) = out.hessian(b, a) = (out.hessian(a, b) + out.hessian(b, a)) * 0.5;
  // The Hessian's evaluations noted theirs; the step is this point's.
  note_progress(at.fit.deviance, std::numeric_limits<double>::quiet_NaN());
  return out;
}

}  // namespace vorsk
