#pragma once
// Discretised covariates for the fast fit: each covariate a smooth term reads is rounded to
// at most a bounded number of distinct values, and the term's rows become an index per row
// into its rows at those values.

#include <cstdint>

#include "common/result.hpp"
#include "design/model_design.hpp"
#include "design/setup.hpp"
#include "linalg/discrete_matrix.hpp"
#include "linalg/input.hpp"

namespace vorsk {

// Distinct values a discretised covariate keeps by default.
inline constexpr std::uint64_t kDefaultDiscreteValues = 1000;

// The model matrix of the predictor's terms at x with every covariate of a spline term
// (cr, cr_stable, cc) rounded to at most `max_values` distinct values, and each margin of
// a tensor product to at most ⌈√max_values⌉: a column with no more distinct values than
// that keeps them exactly; otherwise x is rounded to the nearest of that many equally
// spaced values between its smallest and largest. Random effects and factors index their
// levels as they are; linear terms keep their column. With `summaries` (design/setup.hpp)
// x is a chunk of the rows they summarise, and the choice and range are theirs.
Result<DiscreteMatrix> discretise(const ModelPredictor& predictor, const InputMatrix& x, std::uint64_t max_values,
                                  const std::vector<ColumnSummary>* summaries = nullptr);

}  // namespace vorsk
