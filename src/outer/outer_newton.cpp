/*
 * Minimises a criterion by damped Newton steps. Each iteration tests the gradient and the relative
 * change, solves against the Hessian after flooring its eigenvalues, caps the step, and halves it
 * until the value drops enough. When a Hessian completion is given, it runs at the start and at
 * accepted trial points only. outer_newton wraps the recording variant and turns the iteration cap
 * into a not-converged error.
 */
#include "outer/outer_newton.hpp"

#include <cmath>
#include <limits>

#include "common/cancel.hpp"
#include "common/progress.hpp"
#include "linalg/lapack.hpp"

namespace vorsk {

namespace {

constexpr double kEigenFloor = 1e-8;

bool gradient_small(const OuterSettings& s, double f, double g_norm) {
  // With f = 99 and the default tolerance, the bound is 5e-7·100 = 5e-5.
  return s.gradient_tol * (std::abs(f) + 1.0) > g_norm;
}

bool change_small(const OuterSettings& s, std::uint64_t accepted, double f, double f_prev) {
  // Dividing by max(|f|, 1) makes the change relative for large f and absolute when |f| < 1.
  return accepted >= s.change_min_steps &&
         std::abs((f - f_prev) / std::max(std::abs(f), 1.0)) < s.change_tol;
}

// Newton direction on the floored Hessian, steepest descent if the solve fails.
Vector newton_step(const ScoreWithHessian& at) {
  const Matrix h = make_positive_definite(at.hessian);
  const Vector minus_g = -at.gradient;
  auto solved = solve_general(h, minus_g);
  // Steepest descent is the fallback when the solve fails.
  if (failed(solved)) return minus_g;
  return take(std::move(solved));
}

void cap_step(const OuterSettings& s, Vector& delta) {
  const double m = inf_norm(delta);
  if (m > s.max_step) {
    const double q = s.max_step / m;
    // Scaling every entry by the same factor keeps the direction. With max_step 5, δ = (10, −2)
    // becomes (5, −1).
    for (Index i = 0; i < delta.size(); ++i) delta[i] *= q;
  }
}

}  // namespace

double inf_norm(const VectorView& v) {
  double m = 0.0;
  for (Index i = 0; i < v.size(); ++i) {
    // A NaN entry fails the comparison below, so it never raises m.
    const double a = std::abs(v[i]);
    if (a > m) m = a;
  }
  return m;
}

Matrix make_positive_definite(const MatrixView& hs) {
  const Index d = hs.rows();
  Matrix a = hs;
  if (d == 0) return a;
  if (d == 1) {
    if (a(0, 0) < kEigenFloor) a(0, 0) = kEigenFloor;
    return a;
  }
  // Only the averaged off-diagonal entries are needed, because the diagonal was already copied.
  for (Index i = 0; i < d; ++i)
    for (Index j = i + 1; j < d; ++j) a(i, j) = a(j, i) = (hs(i, j) + hs(j, i)) * 0.5;
  auto decomposition = eigh(a);
  if (failed(decomposition)) {
    for (Index i = 0; i < d; ++i)
      if (a(i, i) < kEigenFloor) a(i, i) = kEigenFloor;
    return a;
  }
  const Eigh e = take(std::move(decomposition));
  Matrix out = Matrix::Zero(d, d);
  for (Index k = 0; k < d; ++k) {
    const double v = e.values[k];
    const double floored = v >= kEigenFloor ? v : kEigenFloor;  // NaN counts as below
    out.noalias() += floored * e.vectors.col(k) * e.vectors.col(k).transpose();
  }
  return out;
}

Result<OuterResult> outer_newton_record(const Evaluator& evaluate, const Vector& x0,
                                        const OuterSettings& s, const HessianCompletion& hessian) {
  VORSK_ASSIGN_OR_RETURN(ScoreWithHessian current, evaluate(x0));
  if (hessian) VORSK_RETURN_IF_ERROR(hessian(x0, current));
  Vector x = x0;
  // An infinite previous value keeps the change test from passing before any step has been
  // accepted.
  double f_prev = std::numeric_limits<double>::infinity();
  std::uint64_t k = 0;
  for (;;) {
    const double g_norm = inf_norm(current.gradient);
    OuterResult result{x, current.value, g_norm, k, true};
    if (gradient_small(s, current.value, g_norm)) return result;
    if (change_small(s, k, current.value, f_prev)) {
      result.stop = StopReason::ChangeTest;
      return result;
    }

    Vector delta = newton_step(current);
    cap_step(s, delta);
    ++k;
    // With f = 100 and the default decrease, the threshold is 100 − 1e-8.
    const double threshold = std::abs(current.value) * (-s.sufficient_decrease) + current.value;
    double t = 1.0;
    bool accepted = false;
    for (int trial = 1;; ++trial) {
      Vector x_t = x;
      for (Index i = 0; i < x.size(); ++i) x_t[i] += t * delta[i];
      auto at = evaluate(x_t);
      // The figures of this evaluation, before a Hessian's evaluations note theirs.
      const ProgressEvent figures = noted_progress();
      // A rejected trial's error is dropped, but a request to stop ends the iteration.
      if (!at.ok() && at.error().is_cancelled()) return std::move(at).error();
      // Non-finite values are rejected, so an evaluation that returns NaN shrinks the step.
      bool acceptable = at.ok() && std::isfinite(at->value) && at->value < threshold;
      // The noise allowance applies only to the full step (trial 1).
      if (!acceptable && trial == 1 && s.value_noise > 0.0 && at.ok() && std::isfinite(at->value) &&
          at->value <= current.value + s.value_noise && inf_norm(at->gradient) < g_norm)
        acceptable = true;
      if (acceptable && hessian) {
        Status completed = hessian(x_t, *at);
        if (!completed.ok() && completed.error().is_cancelled()) return std::move(completed).error();
        acceptable = completed.ok();
      }
      if (acceptable) {
        f_prev = current.value;
        x = std::move(x_t);
        current = std::move(at).value();
        accepted = true;
        if (s.report_steps) report_progress({"outer step", k, figures.deviance, figures.edf});
        break;
      }
      t *= 0.5;
      // With the defaults, t falls below 0.001 after 10 halvings, so the search stops at trial 10,
      // well before max_trials.
      if (t < s.min_step_factor || trial >= s.max_trials) break;
    }
    if (!accepted) {
      result.iterations = k;
      // The record keeps the point and value from before the failed search, and k counts the
      // failed attempt.
      result.converged = s.loose_gradient_tol * (std::abs(current.value) + 1.0) > g_norm;
      result.stop = result.converged ? StopReason::LineSearchLoosePassed : StopReason::LineSearchLooseFailed;
      return result;
    }
    // The cap is checked right after an accepted step, so the new point is not put through the
    // gradient test before returning.
    if (k == s.max_iterations) {
      return OuterResult{x, current.value, inf_norm(current.gradient), k, false, StopReason::IterationCap};
    }
  }
}

Result<OuterResult> outer_newton(const Evaluator& evaluate, const Vector& x0,
                                 const OuterSettings& s, const HessianCompletion& hessian) {
  VORSK_ASSIGN_OR_RETURN(OuterResult result, outer_newton_record(evaluate, x0, s, hessian));
  if (result.stop == StopReason::IterationCap)
    return VorskError::not_converged(result.iterations, result.grad_norm);
  return result;
}

}  // namespace vorsk
