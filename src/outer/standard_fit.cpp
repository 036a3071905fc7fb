// The standard fit routine for the family chosen at run time.

#include "outer/standard_fit.hpp"

namespace vorsk {

Result<FitCore> fit_standard_family(FamilyId id, Design design, std::uint64_t n, const InputVector& y,
                                      const std::optional<Vector>& weights) {
  return dispatch_family(
      StandardFamilies{}, id,
      [&]<typename F>() { return fit_standard<F>(std::move(design), n, y, weights); },
      [] { return Result<FitCore>(VorskError::internal("fit_standard_family: not a standard family")); });
}

}  // namespace vorsk
