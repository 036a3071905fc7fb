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

namespace vorsk {

// A fit of a shape family and how its joint iteration ended.
struct ShapeFitOutcome {
  FittedGam model;
  StopReason stop = StopReason::GradientTest;
};

// The checks before it (rows, weights, starting values, response range, one penalty) are
// the driver's; this runs from the initial joint vector on.
Result<ShapeFitOutcome> fit_shape_family(FamilyId id, const ShapeStart& start, Design design,
                                         std::uint64_t n, const InputVector& y,
                                         const std::optional<Vector>& weights);

}  // namespace vorsk
