#include "outer/shape_fit.hpp"

#include <cmath>
#include <utility>

#include "outer/summaries.hpp"

namespace vorsk {

namespace {

template <ShapeFamily F>
Result<ShapeFitOutcome> fit_shape(const ShapeStart& start, Design design, std::uint64_t n,
                                  const InputVector& y, const std::optional<Vector>& weights) {
  VORSK_ASSIGN_OR_RETURN(const ShapeProblem<F> problem, make_shape_problem<F>(design, y, weights));
  Vector u0(1 + F::kShapeCount);
  u0[0] = 0.0;
  u0.tail(F::kShapeCount) = F::shape_start(start);

  const Evaluator evaluate = [&problem](const Vector& u) { return shape_aware_eval(problem, u); };
  VORSK_ASSIGN_OR_RETURN(OuterResult outer, outer_newton(evaluate, u0));
  VORSK_ASSIGN_OR_RETURN(const ShapeFit<F> last, shape_inner_fit(problem, outer.x));
  const InnerFit& fit = last.fit;

  FittedGam record;
  const Vector rho = outer.x.head(1);
  record.edf_total = effective_df_total(problem.inner.x, fit.weights, fit.factor);
  record.scale = last.family.reported_scale();
  // Only the Tweedie weights leave φ out; the others carry their variance already.
  record.vcov = posterior_covariance(fit.factor, last.family.score_phi());
  record.lambda = rho.array().exp();
  record.edf_per_term = effective_df_per_term(problem.inner.penalties, rho, fit.factor);
  record.beta = fit.beta;
  record.rho = rho;
  record.n = n;
  record.n_iters = outer.iterations;
  record.converged = outer.converged && fit.converged;
  record.reml_value = outer.value;
  record.predictor = std::move(design.predictor);
  record.link_kind = F::kLinkKind;
  record.shape_params = outer.x.tail(F::kShapeCount);
  return ShapeFitOutcome{std::move(record), outer.stop, problem.inner_fits};
}

}  // namespace

Result<ShapeFitOutcome> fit_shape_family(FamilyId id, const ShapeStart& start, Design design,
                                         std::uint64_t n, const InputVector& y,
                                         const std::optional<Vector>& weights) {
  return dispatch_family(
      ShapeFamilies{}, id,
      [&]<typename F>() { return fit_shape<F>(start, std::move(design), n, y, weights); },
      [] { return Result<ShapeFitOutcome>(VorskError::internal("fit_shape_family: not a shape family")); });
}

}  // namespace vorsk
