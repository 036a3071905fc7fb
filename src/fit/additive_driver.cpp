/*
 * Fits an additive model under a standard family. It parses the family name and refuses unknown or
 * non-standard families with a message listing the accepted ones. It then builds the additive
 * design, bounded by the family's work per fit where its solver iterates, runs the standard fit
 * and attaches the design's predictor to the result.
 */
#include "fit/additive_driver.hpp"

#include "common/format.hpp"
#include "family/catalogue.hpp"
#include "outer/standard_fit.hpp"

namespace vorsk {

Result<FittedGam> fit_additive_core(const std::string& family_name, const InputMatrix& x,
                                    const InputVector& y, const std::optional<Vector>& weights,
                                    const std::vector<TermSpec>& terms) {
  const auto id = parse_family_name(family_name);
  if (!id || !is_standard_family(*id))
    return VorskError::invalid_parameter(fmt(
        "fit_additive: family {0} is shape-managed and restricted to single-smooth in 94b; use "
        "vorsk.fit(family={0}, …) or wait for multi-smooth shape-aware support. Supported additive "
        "families: {1}",
        family_name, family_listing(is_standard_family, true)));
  // A closed-form fit has no inner iterations to bound.
  std::optional<WorkBound> bound = dispatch_family(
      StandardFamilies{}, *id,
      [&]<typename F>() {
        return F::kSolver == InnerSolver::ClosedForm ? std::nullopt
                                                     : std::optional<WorkBound>(WorkBound{family_name, F::kWorkPerFit});
      },
      [] { return std::optional<WorkBound>(); });
  VORSK_ASSIGN_OR_RETURN(Design design, additive_design(x, terms, bound));
  // The predictor is moved out before the design is moved into the fit, so that it is still
  // available to attach at the end.
  Predictor predictor = std::move(design.predictor);
  VORSK_ASSIGN_OR_RETURN(FitCore fit,
                         fit_standard_family(*id, std::move(design), static_cast<std::uint64_t>(x.rows()), y, weights));
  return with_predictor(std::move(fit), std::move(predictor));
}

}  // namespace vorsk
