#pragma once
// The fit routine of the shape families: minimise the joint score over u = (ρ₁, …, ρ_m,
// shape coordinates) from the caller's starting values, refit once at û with the
// back-transformed shape parameters and report the fitted model.

#include <cstdint>
#include <optional>

#include "common/result.hpp"
#include "design/design.hpp"
#include "family/names.hpp"
#include "family/shape.hpp"
#include "outer/fitted.hpp"
#include "linalg/input.hpp"
#include "outer/outer_newton.hpp"
#include "outer/standard_fit.hpp"
#include "outer/summaries.hpp"
#include "score/shape_score.hpp"

namespace vorsk {

// The problem of a design: its model matrix and penalties move in. The family prototype
// is the family's default built from y, where it has one.
template <JointScoreFamily F>
Result<ShapeProblem<F>> make_shape_problem(Design& design, const InputVector& y,
                                           const std::optional<Vector>& weights,
                                           const std::optional<Vector>& offset = std::nullopt) {
  ShapeProblem<F> problem;
  VORSK_RETURN_IF_ERROR(take_design(problem, design, y));
  problem.inner.offset = offset;
  problem.inner.prior_weights = usable_weights(weights);
  problem.inner.settings = InnerSettings{50, 1e-9};
  if constexpr (requires { F::prototype(problem.inner.y); }) problem.inner.family = F::prototype(problem.inner.y);
  return problem;
}

// A joint fit with the final inner fit it was read from.
template <JointScoreFamily F>
struct JointOutcome {
  FitCore record;
  ShapeFit<F> last;
};

// Minimise the joint score from u0, refit at û and report: ρ = û₁…û_m, the shape
// coordinates after them as fitted (before any clamp), the family's scale, and the
// covariance φ·H⁻¹ with the φ of its score (1 where the working weights carry the variance).
// With `fixed`, the ρ_j it holds stay at their values and the rest of u is minimised over.
template <JointScoreFamily F>
Result<JointOutcome<F>> run_joint_outcome(const ShapeProblem<F>& problem, const Vector& u0,
                                          std::uint64_t n, const FixedRho* fixed = nullptr) {
  const Evaluator evaluate = [&problem](const Vector& u) { return shape_aware_eval(problem, u); };
  OuterResult outer;
  if (fixed && !fixed->values.empty()) {
    // The fixed entries of the joint vector (ρ's only; the shape coordinates are free).
    FixedRho joint = *fixed;
    joint.values.resize(static_cast<std::size_t>(u0.size()));
    const std::vector<Index> free = joint.free();
    const Evaluator reduced = [&](const Vector& v) -> Result<ScoreWithHessian> {
      VORSK_ASSIGN_OR_RETURN(ScoreWithHessian at, evaluate(joint.embed(v)));
      Matrix h(static_cast<Index>(free.size()), static_cast<Index>(free.size()));
      for (std::size_t a = 0; a < free.size(); ++a)
        for (std::size_t b = 0; b < free.size(); ++b)
          h(static_cast<Index>(a), static_cast<Index>(b)) = at.hessian(free[a], free[b]);
      return ScoreWithHessian{at.value, joint.restrict(at.gradient), std::move(h)};
    };
    VORSK_ASSIGN_OR_RETURN(outer, outer_newton(reduced, joint.restrict(u0)));
    outer.x = joint.embed(outer.x);
  } else {
    VORSK_ASSIGN_OR_RETURN(outer, outer_newton(evaluate, u0));
  }
  VORSK_ASSIGN_OR_RETURN(ShapeFit<F> last, shape_inner_fit(problem, outer.x));
  const InnerFit& fit = last.fit;

  const Index m = problem.smoothing_params();
  FitCore record;
  const Vector rho = outer.x.head(m);
  record.edf_total = effective_df_total(problem.inner.x, fit.weights, fit.factor);
  record.scale = last.family.reported_scale();
  record.vcov = posterior_covariance(fit.factor, last.family.score_phi());
  record.lambda = rho.array().exp();
  record.edf_per_term = effective_df_per_term(problem.inner.penalties, rho, fit.factor,
                                              m > 1 ? &problem.blocks : nullptr);
  record.beta = fit.beta;
  record.rho = rho;
  record.n = n;
  record.n_iters = outer.iterations;
  record.converged = outer.converged && fit.converged;
  record.reml_value = outer.value;
  record.link_kind = F::kLinkKind;
  record.shape_params = outer.x.tail(outer.x.size() - m);
  return JointOutcome<F>{std::move(record), std::move(last)};
}

template <JointScoreFamily F>
Result<FitCore> run_joint_fit(const ShapeProblem<F>& problem, const Vector& u0, std::uint64_t n) {
  VORSK_ASSIGN_OR_RETURN(JointOutcome<F> out, run_joint_outcome(problem, u0, n));
  return std::move(out.record);
}

// The checks before it (rows, weights, starting values, response range, one penalty) are
// the driver's; this runs from the initial joint vector on.
Result<FitCore> fit_shape_family(FamilyId id, const ShapeStart& start, Design design,
                                         std::uint64_t n, const InputVector& y,
                                         const std::optional<Vector>& weights);

}  // namespace vorsk
