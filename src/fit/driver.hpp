#pragma once
// The single-smooth fit driver: the one place where a family name and a design name
// become typed values. Checks run in a fixed order and the first failure wins.

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "family/options.hpp"
#include "fit/quantile.hpp"
#include "outer/fitted.hpp"
#include "linalg/input.hpp"

namespace vorsk {

// The optional arguments of `fit`; absent values take each family's defaults.
struct FitOptions : FamilyOptions {
  std::uint64_t k = 10;
  std::string design = "cr";
};

// One smooth of column 0 of x. x and y are read in place; the weights are owned.
Result<FittedGam> fit_single(const std::string& family_name, const InputMatrix& x,
                             const InputVector& y, const std::optional<Vector>& weights,
                             const FitOptions& options);

}  // namespace vorsk
