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

// A fit of a shape family and how its joint iteration ended.
struct ShapeFitOutcome {
  FittedGam model;
  StopReason stop = StopReason::GradientTest;
  std::uint64_t inner_fits = 0;  // the final refit included
};

// The checks before it (rows, weights, starting values, response range, one penalty) are
// the driver's; this runs from the initial joint vector on.
Result<ShapeFitOutcome> fit_shape_family(FamilyId id, const ShapeStart& start, Design design,
                                         std::uint64_t n, const InputVector& y,
                                         const std::optional<Vector>& weights);

}  // namespace vorsk
