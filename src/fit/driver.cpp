#include "fit/driver.hpp"

#include <cmath>
#include <limits>

#include "common/format.hpp"
#include "design/design.hpp"
#include "family/catalogue.hpp"
#include "fit/quantile.hpp"
#include "outer/ocat_fit.hpp"
#include "outer/shape_fit.hpp"
#include "outer/standard_fit.hpp"

namespace vorsk {

namespace {

// Route B: negbin, tdist and tweedie, after their design was built.
Result<FitCore> fit_shape_aware(FamilyId id, const ShapeStart& start, Design design,
                                  std::uint64_t n, const InputVector& y,
                                  const std::optional<Vector>& weights) {
  VORSK_RETURN_IF_ERROR(check_rows(n, y, weights));
  // The family's starting values, then its response range (none for the scaled t).
  VORSK_RETURN_IF_ERROR(dispatch_family(
      ShapeFamilies{}, id,
      [&]<typename F>() -> Status {
        Status checked = F::check_start(start);
        return checked.ok() ? check_response<F>(y) : checked;
      },
      [] { return Status(VorskError::internal("route B: not a shape family")); }));
  // Without observations the penalised system is singular whatever λ is; say why.
  if (n == 0) return VorskError::invalid_parameter("x and y have no rows; a fit needs observations");
  if (design.penalties.size() != 1)
    return VorskError::invalid_parameter(
        fmt("shape-aware families (TDist/scat, NegBin, Tweedie, Ocat) are restricted to "
            "single-smooth fits in 94b; got {} terms",
            design.penalties.size()));
  return fit_shape_family(id, start, std::move(design), n, y, weights);
}

// Route D: the extended log-F quantile family.
Result<FitCore> fit_quantile_route(Design design, std::uint64_t n, const InputVector& y,
                                     const std::optional<Vector>& weights, const QuantileRequest& request) {
  VORSK_RETURN_IF_ERROR(check_rows(n, y, weights));
  if (design.penalties.size() != 1)
    return VorskError::invalid_parameter(fmt(
        "ELF/quantile is restricted to single-smooth fits in 94b; got {} terms", design.penalties.size()));
  // The loss takes no prior weights: refuse weights that would matter rather than drop them.
  if (weights) {
    for (Index i = 1; i < weights->size(); ++i)
      if ((*weights)[i] != (*weights)[0])
        return VorskError::invalid_parameter(
            fmt("quantile fits do not use prior weights; got weights={} at row 0 and weights={} at row {} "
                "(weights of one common value are accepted)",
                (*weights)[0], (*weights)[i], i));
  }
  // A quantile of undefined values is undefined, and one infinite y makes every loss infinite.
  for (Index i = 0; i < y.size(); ++i)
    if (!std::isfinite(y[i]))
      return VorskError::invalid_parameter(fmt("ELF requires finite y; got y={} at row {}", y[i], i));
  return fit_quantile(std::move(design), y, request);
}

// The route of each family once its design is built.
template <typename F>
  requires(F::kRoute == FamilyRoute::Standard)
Result<FitCore> fit_single_route(Design design, std::uint64_t n, const InputVector& y,
                                   const std::optional<Vector>& weights, const FamilySettings&) {
  return fit_standard_family(F::kId, std::move(design), n, y, weights);
}

template <typename F>
  requires(F::kRoute == FamilyRoute::Shape)
Result<FitCore> fit_single_route(Design design, std::uint64_t n, const InputVector& y,
                                   const std::optional<Vector>& weights, const FamilySettings& settings) {
  return fit_shape_aware(F::kId, settings.start, std::move(design), n, y, weights);
}

template <typename F>
  requires(F::kRoute == FamilyRoute::Quantile)
Result<FitCore> fit_single_route(Design design, std::uint64_t n, const InputVector& y,
                                   const std::optional<Vector>& weights, const FamilySettings& settings) {
  return fit_quantile_route(std::move(design), n, y, weights, settings.quantile);
}

// Ordered categories build their own design, after R is checked.
template <typename F>
  requires(F::kRoute == FamilyRoute::Ordinal)
Result<FitCore> fit_single_route(Design, std::uint64_t, const InputVector&, const std::optional<Vector>&,
                                   const FamilySettings&) {
  return VorskError::internal("ordered categories take their own route");
}

// Route C: R first (every evaluation costs O(R²) inner fits), then the path checks
// everything else itself, the design name first.
Result<FittedGam> fit_ordinal(const InputMatrix& x, const InputVector& y, const std::optional<Vector>& weights,
                              const FitOptions& options) {
  if (!options.r)
    return VorskError::invalid_parameter("family='ocat' requires r=K (number of ordered categories, K >= 3)");
  if (*options.r < 3) return VorskError::invalid_parameter(fmt("ocat requires r >= 3, got r={}", *options.r));
  if (*options.r > kMaxOcatCategories)
    return VorskError::invalid_parameter(fmt("ocat requires r ≤ {}, got r={}", kMaxOcatCategories, *options.r));
  return fit_ocat(*options.r, Vector::Zero(static_cast<Index>(*options.r) - 2), x, y, weights, options.design,
                  options.k);
}

}  // namespace

Result<FittedGam> fit_single(const std::string& family_name, const InputMatrix& x,
                             const InputVector& y, const std::optional<Vector>& weights,
                             const FitOptions& options) {
  const auto id = parse_family_name(family_name);
  if (!id)
    return VorskError::invalid_parameter(
        fmt("unknown family {}; supported: {}", family_name,
            family_listing([](FamilyId) { return true; }, false)));
  if (family_route(*id) == FamilyRoute::Ordinal) return fit_ordinal(x, y, weights, options);
  // Checks that precede the design.
  FamilySettings settings;
  VORSK_RETURN_IF_ERROR(check_family_options(*id, options, settings));
  VORSK_ASSIGN_OR_RETURN(Design design, single_smooth_design(options.design, x, options.k));
  Predictor predictor = std::move(design.predictor);
  const auto n = static_cast<std::uint64_t>(x.rows());
  VORSK_ASSIGN_OR_RETURN(
      FitCore fit, dispatch_family(
                       AllFamilies{}, *id,
                       [&]<typename F>() { return fit_single_route<F>(std::move(design), n, y, weights, settings); },
                       [] { return Result<FitCore>(VorskError::internal("unreachable family route")); }));
  return with_predictor(std::move(fit), std::move(predictor));
}

}  // namespace vorsk
