#include "fit/driver.hpp"

#include <cmath>
#include <limits>

#include "common/format.hpp"
#include "design/design.hpp"
#include "family/names.hpp"
#include "family/standard.hpp"
#include "fit/quantile.hpp"
#include "outer/ocat_fit.hpp"
#include "outer/shape_fit.hpp"
#include "outer/standard_fit.hpp"

namespace vorsk {

namespace {

// Route B: negbin, tdist and tweedie, after their design was built.
Result<FittedGam> fit_shape_aware(FamilyId id, const ShapeStart& start, Design design,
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
Result<FittedGam> fit_quantile_route(Design design, std::uint64_t n, const InputVector& y,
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

}  // namespace

Result<FittedGam> fit_single(const std::string& family_name, const InputMatrix& x,
                             const InputVector& y, const std::optional<Vector>& weights,
                             const FitOptions& options) {
  const auto id = parse_family_name(family_name);
  if (!id)
    return VorskError::invalid_parameter(
        fmt("unknown family {}; supported: {}", family_name,
            family_listing([](FamilyId) { return true; }, false)));
  const auto n = static_cast<std::uint64_t>(x.rows());

  // Checks that precede the design.
  ShapeStart start;
  QuantileRequest quantile;
  if (*id != FamilyId::Ocat) {
    VORSK_RETURN_IF_ERROR(check_family_options(*id, options, start, quantile));
  } else {
    if (!options.r)
      return VorskError::invalid_parameter(
          "family='ocat' requires r=K (number of ordered categories, K >= 3)");
    if (*options.r < 3)
      return VorskError::invalid_parameter(fmt("ocat requires r >= 3, got r={}", *options.r));
    // Every evaluation costs O(r²) inner fits.
    if (*options.r > kMaxOcatCategories)
      return VorskError::invalid_parameter(
          fmt("ocat requires r ≤ {}, got r={}", kMaxOcatCategories, *options.r));
    // Route C: the path checks everything else itself, the design name first.
    return fit_ocat(*options.r, Vector::Zero(static_cast<Index>(*options.r) - 2), x, y, weights,
                    options.design, options.k);
  }

  VORSK_ASSIGN_OR_RETURN(Design design, single_smooth_design(options.design, x, options.k));

  if (is_standard_family(*id)) return fit_standard_family(*id, std::move(design), n, y, weights);
  switch (*id) {
    case FamilyId::NegBin:
    case FamilyId::TDist:
    case FamilyId::Tweedie:
      return fit_shape_aware(*id, start, std::move(design), n, y, weights);
    case FamilyId::Elf:
      return fit_quantile_route(std::move(design), n, y, weights, quantile);
    default:
      break;
  }
  return VorskError::internal("unreachable family route");
}

Status check_family_options(FamilyId id, const FitOptions& options, ShapeStart& start,
                            QuantileRequest& quantile) {
  switch (id) {
    case FamilyId::NegBin:
      start.theta = options.theta.value_or(ShapeDefaults::kTheta);
      if (start.theta <= 0.0)
        return VorskError::invalid_parameter(
            fmt("negbin theta must be > 0; got theta={}", start.theta));
      break;
    case FamilyId::Tweedie:
      start.p = options.tweedie_p.value_or(ShapeDefaults::kTweedieP);
      start.phi = options.tweedie_phi.value_or(ShapeDefaults::kTweediePhi);
      if (!(start.p > 1.0 && start.p < 2.0))
        return VorskError::invalid_parameter(
            fmt("tweedie p must be in (1, 2); got tweedie_p={}", start.p));
      break;
    case FamilyId::Elf:
      quantile.tau = options.tau.value_or(ShapeDefaults::kTau);
      quantile.sigma = options.elf_sigma.value_or(0.0);
      quantile.lambda = options.elf_lambda.value_or(0.0);
      if (!(quantile.tau > 0.0 && quantile.tau < 1.0))
        return VorskError::invalid_parameter(
            fmt("elf/quantile tau must be in (0, 1); got tau={}", quantile.tau));
      break;
    case FamilyId::TDist:
      start.nu = options.nu.value_or(ShapeDefaults::kNu);
      start.sigma2 = options.sigma2.value_or(ShapeDefaults::kSigma2);
      break;
    default:
      break;
  }
  return Status::success();
}

}  // namespace vorsk
