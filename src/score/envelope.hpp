#pragma once
// The REML score of the standard families and its envelope gradient.
//
// With H = Xᵀ·W·X + S_λ at the inner optimum β̂, D_p = D + β̂ᵀ·S_λ·β̂ and M_p the
// dimension of the unpenalised space,
//   f(ρ) = ½·log|H| + D_p/(2φ) − (M_p/2)·log(2πφ) − ½·log|S_λ|₊ − ℓ_s(φ)
//   g_j  = ½·λ_j·tr(H⁻¹·S_j) + λ_j·β̂ᵀS_jβ̂/(2φ) − ½·r_j
// with ½·log|S_λ|₊ = ½·Σ_j (r_j·ρ_j + c_j) for penalties on blocks of their own; a block
// shared by several penalties contributes its exact log pseudo-determinant, and its
// penalties' −½·r_j become −½·λ_j·tr(S_λ⁺·S_j). Only the explicit dependence on ρ is
// differentiated (dD_p/dβ = 0 at β̂); the inverse Gaussian family adds the change of
// log|H^N| through its Newton weights. φ is 1 or estimated, per family (table below).

#include <cmath>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <vector>

#include "common/cancel.hpp"
#include "common/parallel.hpp"
#include "common/progress.hpp"
#include "common/result.hpp"
#include "family/special.hpp"
#include "family/standard.hpp"
#include "family/elf.hpp"
#include "inner/armijo.hpp"
#include "inner/closed_form.hpp"
#include "inner/pirls.hpp"
#include "linalg/kernels.hpp"
#include "score/penalty_blocks.hpp"
#include "score/score.hpp"

namespace vorsk {

template <ScoreFamily F>
struct ScoreProblem {
  using Inner = std::conditional_t<F::kSolver == InnerSolver::ClosedForm, GaussianProblem,
                                   std::conditional_t<F::kSolver == InnerSolver::Armijo, ElfProblem,
                                                      InnerProblem<F>>>;
  Inner inner;  // penalties, X, y, prior weights (not for ELF), settings
  std::vector<std::uint64_t> penalty_ranks;
  std::vector<double> penalty_log_dets;
  PenaltyBlocks blocks;              // penalties that share coefficients
  std::uint64_t null_space_dim = 0;  // M_p, with a shared block counted once at rank r_B
  // Lower bound of the profiled φ̂, in the units of the data's own dispersion (see
  // profiled_dispersion_floor) so that rescaling y rescales it with φ̂.
  double dispersion_floor = 0.0;
  // ℓ_s(1) of a family with φ fixed at 1, which depends on y alone: summed once per fit
  // rather than once per evaluation (absent: summed at every evaluation).
  std::optional<double> saturated_at_one;
  // Threads for the independent evaluations of one outer step (the Hessian's).
  std::size_t n_jobs = 1;
};

namespace score_detail {

constexpr double kTwoPi = 6.283185307179586;
constexpr double kMinusLogTwoPi = -1.8378770664093453;
constexpr double kFallbackValue = 1e12;

// The stationary point in φ of the gamma score, by Newton's method on φ.
double gamma_dispersion(double dp, double n, double mp);

}  // namespace score_detail

// Σ_i w_i·y_i / Σ_i w_i, with w_i = 1 without prior weights.
inline double weighted_mean(const VectorView& y, const std::optional<Vector>& weights) {
  double sum_w = 0.0, sum_wy = 0.0;
  for (Index i = 0; i < y.size(); ++i) {
    if (stop_at_row(i)) break;
    const double w = weights ? (*weights)[i] : 1.0;
    sum_w += w;
    sum_wy += w * y[i];
  }
  return sum_wy / sum_w;
}

// 1e-8 times the dispersion of the intercept-only fit, Σ_i w_i·d(y_i, ȳ_w)/max(n − 1, 1)
// with ȳ_w the weighted mean: it changes with the units of y exactly as φ̂ does (c² for
// Gaussian, c for quasi-Poisson, 1/c for inverse Gaussian). Zero for a constant response,
// where φ̂ rests on D_p alone and an exact fit takes the score's fallback; non-finite sums
// give no floor either.
template <StandardFamily F>
double profiled_dispersion_floor(const VectorView& y, const std::optional<Vector>& weights) {
  const F family{};
  const Index n = y.size();
  const double mean = weighted_mean(y, weights);
  double deviance = 0.0;
  for (Index i = 0; i < n; ++i) {
    if (stop_at_row(i)) break;
    deviance += (weights ? (*weights)[i] : 1.0) * family.unit_deviance(y[i], mean);
  }
  const double floor = 1e-8 * deviance / std::max(static_cast<double>(n) - 1.0, 1.0);
  return std::isfinite(floor) && floor > 0.0 ? floor : 0.0;
}

// The inner fit as the fitted model needs it (every field filled).
template <ScoreFamily F>
Result<InnerFit> run_inner(const ScoreProblem<F>& problem, const VectorView& rho) {
  if constexpr (F::kSolver == InnerSolver::ClosedForm) return closed_form(problem.inner, rho);
  else if constexpr (F::kSolver == InnerSolver::Armijo) return armijo_fit(problem.inner, rho);
  else return pirls(problem.inner, rho);
}

// The inner fit as the score reads it; the Gaussian closed form skips its n-vectors.
template <ScoreFamily F>
Result<InnerFit> run_inner_for_score(const ScoreProblem<F>& problem, const VectorView& rho) {
  if constexpr (F::kSolver == InnerSolver::ClosedForm) return closed_form_summary(problem.inner, rho);
  else return run_inner(problem, rho);
}

// The family with its parameters; the Gaussian problem carries none.
template <ScoreFamily F>
F score_family(const ScoreProblem<F>& problem) {
  if constexpr (requires { problem.inner.family; }) return problem.inner.family;
  else return F{};
}

// The score and its gradient at ρ, read from one inner fit (whose η it hands out when
// asked: the start of later inner fits in a warm-started search).
template <ScoreFamily F>
Result<ScoreEval> envelope_score(const ScoreProblem<F>& problem, const VectorView& rho, Vector* eta_out = nullptr) {
  using namespace score_detail;
  const auto& penalties = problem.inner.penalties;
  const auto m = static_cast<Index>(penalties.size());
  VORSK_ASSIGN_OR_RETURN(const InnerFit fit, run_inner_for_score(problem, rho));
  if (eta_out) *eta_out = fit.eta;

  const Matrix h_inv = inverse_from_factor(fit.factor);
  Vector lambda(m), q(m), t(m);
  double pen = 0.0, trace = 0.0;
  for (Index j = 0; j < m; ++j) {
    const auto jj = static_cast<std::size_t>(j);
    const auto [first, size] = span_or_whole(problem.inner.spans, jj, h_inv.rows());
    const auto s = penalties[jj].block(first, first, size, size);
    const auto beta = fit.beta.segment(first, size);
    lambda[j] = std::exp(rho[j]);
    q[j] = beta.dot(s * beta);
    t[j] = h_inv.block(first, first, size, size).cwiseProduct(s).sum();
    pen += lambda[j] * q[j];
    trace += lambda[j] * t[j];
  }
  double log_det_h = 0.0;
  if (fit.newton_extension) {
    log_det_h = fit.newton_extension->log_det;
  } else {
    for (Index i = 0; i < fit.factor.rows(); ++i) log_det_h += std::log(fit.factor(i, i));
    log_det_h *= 2.0;
  }
  // log|S_λ|₊ and its derivative along each ρ_j.
  VORSK_ASSIGN_OR_RETURN(const LogPseudoDet log_s,
                         penalty_log_pseudo_det(penalties, problem.penalty_ranks, problem.penalty_log_dets,
                                                problem.blocks, rho));
  const Vector& log_s_slope = log_s.slope;
  const double half_log_s = 0.5 * log_s.value;

  const double d = fit.deviance;
  const double dp = d + pen;
  note_progress(d, static_cast<double>(fit.p) - trace);
  const double n = static_cast<double>(fit.n);
  const double mp = static_cast<double>(problem.null_space_dim);
  const Vector& y = problem.inner.y;
  const F family = score_family(problem);

  ScoreEval out;
  out.gradient.resize(m);
  if constexpr (F::kScoreDispersion == ScoreDispersion::Fixed) {
    const double saturated = problem.saturated_at_one ? *problem.saturated_at_one : family.log_saturated(y, 1.0);
    out.value = 0.5 * log_det_h + dp * 0.5 + mp * 0.5 * kMinusLogTwoPi - half_log_s - saturated;
    for (Index j = 0; j < m; ++j)
      out.gradient[j] = 0.5 * lambda[j] * t[j] + q[j] * lambda[j] * 0.5 - 0.5 * log_s_slope[j];
    return out;
  } else {
    // An exact or saturated fit has no dispersion to estimate.
    if (d <= 0.0 || dp <= 0.0 || static_cast<double>(fit.p) - trace >= n || n - mp <= 0.0) {
      out.value = kFallbackValue;
      out.gradient.setZero();
      return out;
    }
    double phi;
    if constexpr (F::kScoreDispersion == ScoreDispersion::GammaNewton)
      phi = gamma_dispersion(dp, n, mp);
    else
      phi = std::max(dp / std::max(n - mp, 1.0), problem.dispersion_floor);
    const double saturated = family.log_saturated(y, phi);
    out.value = 0.5 * log_det_h + dp / (2.0 * phi) - (mp / 2.0) * std::log(kTwoPi * phi) - half_log_s - saturated;
    for (Index j = 0; j < m; ++j) {
      const double r = log_s_slope[j];
      double g = 0.5 * lambda[j] * t[j] + lambda[j] * q[j] / (2.0 * phi) - 0.5 * r;
      if (fit.newton_extension) {
        const NewtonExtension& ext = *fit.newton_extension;
        const Vector& b = ext.b[static_cast<std::size_t>(j)];
        double correction = 0.0;
        for (Index i = 0; i < b.size(); ++i) {
          if (stop_at_row(i)) break;
          correction += ext.a[i] * b[i] * ext.c[i];
        }
        g = 0.5 * ext.t_tilde[j] + lambda[j] * q[j] / (2.0 * phi) - 0.5 * r + 0.5 * correction;
      }
      out.gradient[j] = g;
    }
    return out;
  }
}

// Central differences of a gradient along the first `columns` coordinates of u (plus side
// first), the 2·columns evaluations on `threads` threads. Each evaluation is independent
// and deterministic, so the columns have the same bits for any number of threads; the
// error reported is that of the first failing evaluation in the sequential order.
template <typename Gradient>
Result<Matrix> difference_columns(const Gradient& gradient, const Vector& u, double step, Index columns,
                                  std::size_t threads) {
  Matrix h(u.size(), columns);
  if (threads <= 1) {
    Vector shifted = u;
    for (Index i = 0; i < columns; ++i) {
      shifted[i] = u[i] + step;
      VORSK_ASSIGN_OR_RETURN(const Vector plus, gradient(shifted));
      shifted[i] = u[i] - step;
      if (cancel_requested()) return VorskError::cancelled();
      VORSK_ASSIGN_OR_RETURN(const Vector minus, gradient(shifted));
      shifted[i] = u[i];
      h.col(i) = (plus - minus) / (2.0 * step);
      if (cancel_requested()) return VorskError::cancelled();
    }
  } else {
    std::vector<std::optional<Result<Vector>>> sides(static_cast<std::size_t>(2 * columns));
    parallel_for(threads, sides.size(), [&](std::size_t k) {
      Vector shifted = u;
      const auto i = static_cast<Index>(k / 2);
      shifted[i] = k % 2 == 0 ? u[i] + step : u[i] - step;
      sides[k].emplace(gradient(shifted));
    });
    for (Index i = 0; i < columns; ++i) {
      Result<Vector>& plus = *sides[static_cast<std::size_t>(2 * i)];
      Result<Vector>& minus = *sides[static_cast<std::size_t>(2 * i + 1)];
      if (!plus.ok()) return std::move(plus).error();
      if (!minus.ok()) return std::move(minus).error();
      h.col(i) = (*plus - *minus) / (2.0 * step);
    }
    if (cancel_requested()) return VorskError::cancelled();
  }
  return h;
}

// The same along every coordinate, symmetrised.
template <typename Gradient>
Result<Matrix> difference_hessian(const Gradient& gradient, const Vector& u, double step, std::size_t threads) {
  VORSK_ASSIGN_OR_RETURN(Matrix h, difference_columns(gradient, u, step, u.size(), threads));
  for (Index a = 0; a < h.rows(); ++a)
    for (Index b = a + 1; b < h.cols(); ++b) h(a, b) = h(b, a) = (h(a, b) + h(b, a)) * 0.5;
  return h;
}

// The Hessian at ρ from central differences of the gradient (step 1e-5), symmetrised;
// `at` holds the value and gradient at ρ.
template <ScoreFamily F>
Status complete_score_hessian(const ScoreProblem<F>& problem, const VectorView& rho, ScoreWithHessian& at) {
  if (cancel_requested()) return VorskError::cancelled();
  const auto gradient = [&problem](const Vector& r) -> Result<Vector> {
    VORSK_ASSIGN_OR_RETURN(ScoreEval e, envelope_score(problem, r));
    return std::move(e.gradient);
  };
  VORSK_ASSIGN_OR_RETURN(at.hessian, difference_hessian(gradient, Vector(rho), 1e-5, problem.n_jobs));
  return Status::success();
}

// Value and gradient at ρ, without the Hessian.
template <ScoreFamily F>
Result<ScoreWithHessian> score_without_hessian(const ScoreProblem<F>& problem, const VectorView& rho) {
  VORSK_ASSIGN_OR_RETURN(ScoreEval at, envelope_score(problem, rho));
  return ScoreWithHessian{at.value, std::move(at.gradient), Matrix()};
}

// Fixed log smoothing parameters: an entry with a value is held there, an empty entry is
// selected. `free` lists the selected coordinates.
struct FixedRho {
  std::vector<std::optional<double>> values;
  std::vector<Index> free() const {
    std::vector<Index> out;
    for (std::size_t j = 0; j < values.size(); ++j)
      if (!values[j]) out.push_back(static_cast<Index>(j));
    return out;
  }
  // The free entries of a full vector.
  Vector restrict(const Vector& full) const {
    const std::vector<Index> f = free();
    Vector out(static_cast<Index>(f.size()));
    for (std::size_t k = 0; k < f.size(); ++k) out[static_cast<Index>(k)] = full[f[k]];
    return out;
  }
  // ρ with the fixed entries in place and u in the free ones.
  Vector embed(const Vector& u) const {
    Vector rho(static_cast<Index>(values.size()));
    Index k = 0;
    for (std::size_t j = 0; j < values.size(); ++j) rho[static_cast<Index>(j)] = values[j] ? *values[j] : u[k++];
    return rho;
  }
};

}  // namespace vorsk
