/*
 * Starts the joint fit of a shape family from a starting vector built out of the caller's shape
 * starts. The public routine picks the typed fit from the run-time family id and returns an
 * internal error for an id outside ShapeFamilies.
 */
#include "outer/shape_fit.hpp"

#include <utility>

namespace vorsk {

namespace {

template <ShapeFamily F>
Result<FitCore> fit_shape(const ShapeStart& start, Design design, std::uint64_t n,
                                  const InputVector& y, const std::optional<Vector>& weights) {
  VORSK_ASSIGN_OR_RETURN(const ShapeProblem<F> problem, make_shape_problem<F>(design, y, weights));
  // The vector holds one ρ, set to 0 so λ starts at 1, and then the kShapeCount shape coordinates,
  // which are filled through tail.
  Vector u0(1 + F::kShapeCount);
  u0[0] = 0.0;
  u0.tail(F::kShapeCount) = F::shape_start(start);
  return run_joint_fit(problem, u0, n);
}

}  // namespace

Result<FitCore> fit_shape_family(FamilyId id, const ShapeStart& start, Design design,
                                         std::uint64_t n, const InputVector& y,
                                         const std::optional<Vector>& weights) {
  return dispatch_family(
      ShapeFamilies{}, id,
      [&]<typename F>() { return fit_shape<F>(start, std::move(design), n, y, weights); },
      [] { return Result<FitCore>(VorskError::internal("fit_shape_family: not a shape family")); });
}

}  // namespace vorsk
