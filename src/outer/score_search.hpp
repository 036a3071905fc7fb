#pragma once
// The outer iteration over ρ on the REML score of a problem: Newton's method with the
// Hessian from central differences of the score's gradient, over every coordinate or
// over the free ones when some are fixed.

#include <vector>

#include "common/cancel.hpp"
#include "common/result.hpp"
#include "outer/outer_newton.hpp"
#include "score/envelope.hpp"

namespace vorsk {

// Value and gradient at ρ with the Hessian from central differences of the gradient.
template <ScoreFamily F>
Result<ScoreWithHessian> score_with_hessian(const ScoreProblem<F>& problem, const VectorView& rho) {
  VORSK_ASSIGN_OR_RETURN(ScoreWithHessian out, score_without_hessian(problem, rho));
  VORSK_RETURN_IF_ERROR(complete_score_hessian(problem, rho, out));
  return out;
}

// The outer iteration over ρ, the Hessian formed only at the points it accepts.
template <ScoreFamily F>
Result<OuterResult> minimise_score(const ScoreProblem<F>& problem, const Vector& rho0) {
  const Evaluator evaluate = [&problem](const Vector& rho) { return score_without_hessian(problem, rho); };
  const HessianCompletion hessian = [&problem](const Vector& rho, ScoreWithHessian& at) {
    return complete_score_hessian(problem, rho, at);
  };
  return outer_newton(evaluate, rho0, {}, hessian);
}

// The iteration over the free coordinates of `fixed` (the others held at their values),
// the Hessian from central differences of the free gradient at accepted points. With
// `last_eta`, every evaluation on the line search leaves η of its inner fit there, and
// `accepted()` runs at each accepted point before its Hessian is formed.
template <ScoreFamily F, typename Accepted>
Result<OuterResult> search_free(const ScoreProblem<F>& problem, const Vector& rho0, const FixedRho& fixed,
                                Vector* last_eta, Accepted&& accepted) {
  const Evaluator evaluate = [&](const Vector& u) -> Result<ScoreWithHessian> {
    VORSK_ASSIGN_OR_RETURN(ScoreEval at, envelope_score(problem, fixed.embed(u), last_eta));
    return ScoreWithHessian{at.value, fixed.restrict(at.gradient), Matrix()};
  };
  const HessianCompletion hessian = [&](const Vector& u, ScoreWithHessian& at) -> Status {
    if (cancel_requested()) return VorskError::cancelled();
    accepted();
    const auto gradient = [&](const Vector& v) -> Result<Vector> {
      VORSK_ASSIGN_OR_RETURN(const ScoreEval e, envelope_score(problem, fixed.embed(v)));
      return fixed.restrict(e.gradient);
    };
    VORSK_ASSIGN_OR_RETURN(at.hessian, difference_hessian(gradient, u, 1e-5, problem.n_jobs));
    return Status::success();
  };
  VORSK_ASSIGN_OR_RETURN(OuterResult out, outer_newton(evaluate, fixed.restrict(rho0), {}, hessian));
  out.x = fixed.embed(out.x);
  return out;
}

// The same over the free coordinates of ρ only, the others held at their fixed values;
// with none free, the score at the fixed ρ (no iteration).
template <ScoreFamily F>
Result<OuterResult> minimise_score(const ScoreProblem<F>& problem, const Vector& rho0, const FixedRho& fixed) {
  const std::vector<Index> free = fixed.free();
  if (free.size() == fixed.values.size()) return minimise_score(problem, rho0);
  if (free.empty()) {
    const Vector rho = fixed.embed(Vector());
    VORSK_ASSIGN_OR_RETURN(const ScoreEval at, envelope_score(problem, rho));
    OuterResult out;
    out.x = rho;
    out.value = at.value;
    out.converged = true;
    return out;
  }
  return search_free(problem, rho0, fixed, nullptr, [] {});
}

// The same with warm starts: from the first accepted point on, every inner fit starts
// from η of the inner fit at the last accepted point instead of the family's start. The
// line search has just evaluated the point it accepts, so that is the η it left; the
// start is set between outer steps only, never while the evaluations of a step run, so
// the fits do not depend on the number of threads. PIRLS families only.
template <ScoreFamily F>
  requires(F::kSolver == InnerSolver::Pirls)
Result<OuterResult> minimise_score_warm(ScoreProblem<F>& problem, const Vector& rho0, const FixedRho& fixed) {
  if (!fixed.values.empty() && fixed.free().empty()) return minimise_score(problem, rho0, fixed);
  FixedRho all_free;
  all_free.values.resize(problem.inner.penalties.size());
  Vector last_eta;
  return search_free(problem, rho0, fixed.values.empty() ? all_free : fixed, &last_eta,
                     [&] { problem.inner.eta_start = last_eta; });
}

}  // namespace vorsk
