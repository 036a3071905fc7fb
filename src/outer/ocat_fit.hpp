#pragma once
// The ordered categorical fit: check the request, choose ρ and the R − 2 log-gap
// thresholds jointly by the outer Newton iteration (the joint score of the shape
// families, with the full-Newton inner fit), refit at the optimum and report.

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "outer/fitted.hpp"
#include "linalg/input.hpp"

namespace vorsk {

// One evaluation costs 1 + 2(R − 2) + 2(R − 1)(1 + 2(R − 2)) inner fits, so R is bounded
// like the other sizes: a fit at the limit on 10⁴ rows takes well under 30 s.
inline constexpr std::uint64_t kMaxOcatCategories = 10;

// R, the response rounded into 1..R and the thresholds' length, in that order.
Status check_ocat_request(std::uint64_t n_cats, const Vector& start_thresholds, const InputVector& y);

// The checks in order: design name (and the design), rows, weights, R, the response
// rounded into 1..R, the thresholds' length, one penalty.
Result<FittedGam> fit_ocat(std::uint64_t n_cats, const Vector& start_thresholds, const InputMatrix& x,
                           const InputVector& y, const std::optional<Vector>& weights,
                           const std::string& design_name, std::uint64_t k);

}  // namespace vorsk
