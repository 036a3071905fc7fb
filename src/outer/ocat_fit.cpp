/*
 * Checks an ordered categorical request and fits it. It builds a single-smooth design, checks rows
 * and weights, the category count, the rounded response and the threshold length, then requires
 * exactly one penalty and at least one row. It sets up a shape problem whose family is an Ocat
 * built from the start thresholds, and runs the joint fit from a start vector of a leading zero
 * followed by those thresholds. The fit is returned together with the design's predictor.
 */
#include "outer/ocat_fit.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "common/cancel.hpp"
#include "common/format.hpp"
#include "design/design.hpp"
#include "family/ocat.hpp"
#include "outer/shape_fit.hpp"

namespace vorsk {

namespace {

// y rounded half away from zero, as a saturating signed integer; NaN gives 0.
std::int64_t rounded_category(double y) {
  const double r = std::round(y);
  if (std::isnan(r)) return 0;
  // 9.2e18 is just below the int64 limit, so the casts below stay in range and anything larger
  // saturates; for example, 2.5 rounds to 3 and -0.5 rounds to -1.
  if (r >= 9.2e18) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.2e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

}  // namespace

Status check_ocat_request(std::uint64_t n_cats, const Vector& start_thresholds, const InputVector& y) {
  if (n_cats < 3)
    return VorskError::invalid_parameter(
        fmt("Ocat requires n_cats ≥ 3 (≤ 2 levels collapses to Bernoulli — use bernoulli_logit "
            "instead); got n_cats={}",
            n_cats));
  for (Index i = 0; i < y.size(); ++i) {
    // When stop_at_row reports a stop, the scan ends early, leaves the remaining rows unchecked,
    // and still goes on to the length check.
    if (stop_at_row(i)) break;
    const std::int64_t c = rounded_category(y[i]);
    // With n_cats = 4, y = 4.4 rounds to 4 and passes, while y = 4.5 rounds to 5 and is rejected,
    // as is 0.4, which rounds to 0.
    if (c < 1 || static_cast<std::uint64_t>(c) > n_cats)
      return VorskError::invalid_parameter(
          fmt("Ocat requires y to be an integer in 1..={}; got y={} at row {}", n_cats, y[i], i));
  }
  // n_cats ≥ 3 was checked above, so n_cats − 2 cannot wrap around.
  if (static_cast<std::uint64_t>(start_thresholds.size()) != n_cats - 2)
    return VorskError::invalid_parameter(
        fmt("Ocat init_theta length must equal n_cats - 2 = {} (log-gap thresholds between "
            "adjacent categories above the first); got {}",
            n_cats - 2, start_thresholds.size()));
  return Status::success();
}

Result<FittedGam> fit_ocat(std::uint64_t n_cats, const Vector& start_thresholds, const InputMatrix& x,
                           const InputVector& y, const std::optional<Vector>& weights,
                           const std::string& design_name, std::uint64_t k) {
  VORSK_ASSIGN_OR_RETURN(Design design, single_smooth_design(design_name, x, k));
  const auto n = static_cast<std::uint64_t>(x.rows());
  VORSK_RETURN_IF_ERROR(check_rows(n, y, weights));
  VORSK_RETURN_IF_ERROR(check_ocat_request(n_cats, start_thresholds, y));
  if (design.penalties.size() != 1)
    return VorskError::invalid_parameter(
        fmt("ocat is restricted to single-smooth fits in 94b; got {} terms", design.penalties.size()));
  if (n == 0) return VorskError::invalid_parameter("x and y have no rows; a fit needs observations");

  VORSK_ASSIGN_OR_RETURN(ShapeProblem<Ocat> problem, make_shape_problem<Ocat>(design, y, weights));
  // Replaces the family that make_shape_problem set up with one built from the caller's thresholds
  // and category count.
  VORSK_ASSIGN_OR_RETURN(problem.inner.family, Ocat::create(start_thresholds, n_cats));
  // The length is n_cats − 1. With n_cats = 4 and thresholds (t1, t2), u0 = (0, t1, t2); the tail
  // assignment fits because of the length check above.
  Vector u0(static_cast<Index>(n_cats) - 1);
  u0[0] = 0.0;
  u0.tail(u0.size() - 1) = start_thresholds;

  VORSK_ASSIGN_OR_RETURN(FitCore fit, run_joint_fit(problem, u0, n));
  return with_predictor(std::move(fit), std::move(design.predictor));
}

}  // namespace vorsk
