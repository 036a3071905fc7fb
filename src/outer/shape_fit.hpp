#pragma once
// The fit routine of the shape families (single smooth): minimise the joint score over
// u = (ρ, shape coordinates) from the caller's starting values, refit once at û with
// the back-transformed shape parameters and report the fitted model.

#include <cstdint>
#include <optional>

#include "common/result.hpp"
#include "design/design.hpp"
#include "family/names.hpp"
#include "family/shape.hpp"
#include "fit/fitted.hpp"
#include "linalg/input.hpp"
#include "outer/outer_newton.hpp"
#include "outer/standard_fit.hpp"
#include "outer/summaries.hpp"
#include "score/shape_score.hpp"

namespace vorsk {

// The problem of a single-smooth design: its model matrix and penalty move in. The
// family prototype is the family's default built from y, where it has one.
template <JointScoreFamily F>
Result<ShapeProblem<F>> make_shape_problem(Design& design, const InputVector& y,
                                           const std::optional<Vector>& weights) {
  ShapeProblem<F> problem;
  problem.penalty_rank = design.penalty_ranks[0];
  problem.penalty_log_det = design.penalty_log_dets[0];
  VORSK_ASSIGN_OR_RETURN(const PenaltyBlocks blocks,
                         find_penalty_blocks(design.penalties, design.penalty_ranks,
                                             design.model_matrix.cols()));
  problem.null_space_dim = blocks.null_space_dim;
  problem.inner.spans = penalty_spans(design.penalties);
  problem.inner.penalties = std::move(design.penalties);
  problem.inner.x = std::move(design.model_matrix);
  problem.inner.y = y.to_vector();
  problem.inner.prior_weights = usable_weights(weights);
  problem.inner.settings = InnerSettings{50, 1e-9};
  if constexpr (requires { F::prototype(problem.inner.y); }) problem.inner.family = F::prototype(problem.inner.y);
  return problem;
}

// Minimise the joint score from u0, refit at û and report: ρ = [û₀], the shape
// coordinates û₁… as fitted (before any clamp), the family's scale, and the covariance
// φ·H⁻¹ with the φ of its score (1 where the working weights carry the variance).
template <JointScoreFamily F>
Result<FittedGam> run_joint_fit(const ShapeProblem<F>& problem, const Vector& u0,
                                      Predictor predictor, std::uint64_t n) {
  const Evaluator evaluate = [&problem](const Vector& u) { return shape_aware_eval(problem, u); };
  VORSK_ASSIGN_OR_RETURN(OuterResult outer, outer_newton(evaluate, u0));
  VORSK_ASSIGN_OR_RETURN(const ShapeFit<F> last, shape_inner_fit(problem, outer.x));
  const InnerFit& fit = last.fit;

  FittedGam record;
  const Vector rho = outer.x.head(1);
  record.edf_total = effective_df_total(problem.inner.x, fit.weights, fit.factor);
  record.scale = last.family.reported_scale();
  record.vcov = posterior_covariance(fit.factor, last.family.score_phi());
  record.lambda = rho.array().exp();
  record.edf_per_term = effective_df_per_term(problem.inner.penalties, rho, fit.factor);
  record.beta = fit.beta;
  record.rho = rho;
  record.n = n;
  record.n_iters = outer.iterations;
  record.converged = outer.converged && fit.converged;
  record.reml_value = outer.value;
  record.predictor = std::move(predictor);
  record.link_kind = F::kLinkKind;
  record.shape_params = outer.x.tail(outer.x.size() - 1);
  return record;
}

// The checks before it (rows, weights, starting values, response range, one penalty) are
// the driver's; this runs from the initial joint vector on.
Result<FittedGam> fit_shape_family(FamilyId id, const ShapeStart& start, Design design,
                                         std::uint64_t n, const InputVector& y,
                                         const std::optional<Vector>& weights);

}  // namespace vorsk
