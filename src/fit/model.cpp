// The general model's driver, its statistics and its predictions.

#include "fit/model.hpp"

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/cancel.hpp"
#include "common/format.hpp"
#include "family/catalogue.hpp"
#include "fit/quantile.hpp"
#include "inner/pirls.hpp"
#include "outer/ocat_fit.hpp"
#include "design/discretise.hpp"
#include "design/setup.hpp"
#include "fit/model_parts.hpp"
#include "outer/performance.hpp"
#include "outer/shape_fit.hpp"
#include "outer/standard_fit.hpp"
#include "stats/distributions.hpp"

namespace vorsk {

namespace {

// Quiet NaN marks each statistic that a route cannot define, such as the null deviance of the
// ordinal and quantile fits, and the deviance explained when the null deviance is not positive.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();



// Σ_i log f(y_i; μ̂_i, φ̂/w_i) over the rows of positive weight; NaN for a quasi-likelihood.
template <StandardFamily F>
double log_likelihood(const FittedModel& m) {
  const F family{};
  // φ̂ is the fitted scale from the record, and each row is passed its own prior weight w, so a
  // row of weight 2 has dispersion φ̂/2.
  const double phi = m.fit.scale;
  double l = 0.0;
  for (Index i = 0; i < m.y.size(); ++i) {
    const double w = m.prior_weights[i];
    // Rows of zero or negative prior weight add nothing, so the sum runs over the rows that
    // entered the fit.
    if (w <= 0.0) continue;
    l += family.log_density(m.y[i], m.fitted_values[i], w, phi);
  }
  return l;
}

// The deviance of the intercept-only model with the same weights and offset.
template <StandardFamily F>
Result<double> null_deviance(const FittedModel& m, const std::optional<Vector>& offset) {
  const F family{};
  const Index n = m.y.size();
  // With no offset, the intercept-only fit is the weighted mean of y under every link, so no
  // iteration is needed.
  if (!offset) {
    const double mean = weighted_mean(m.y, std::optional<Vector>(m.prior_weights));
    return deviance(family, m.y, Vector::Constant(n, mean), &m.prior_weights);
  }
  // For closed-form families the offset model is fitted as μ = offset + mean(y − offset). For
  // example, y = (3, 5) with offset (1, 1) gives a mean of 3 and μ = (4, 4). The other families
  // need a PIRLS fit of an intercept-only matrix.
  if constexpr (F::kSolver == InnerSolver::ClosedForm) {
    const Vector shifted = m.y - *offset;
    const double mean = weighted_mean(shifted, std::optional<Vector>(m.prior_weights));
    return deviance(family, m.y, Vector((offset->array() + mean).matrix()), &m.prior_weights);
  } else {
    InnerProblem<F> problem;
    problem.x = ModelMatrix::intercept(n);
    problem.y = m.y;
    problem.prior_weights = m.prior_weights;
    problem.offset = offset;
    // The empty vector gives PIRLS no starting coefficients. Any failure of that fit is returned
    // as the error of the whole model.
    VORSK_ASSIGN_OR_RETURN(const InnerFit fit, pirls(problem, Vector()));
    return fit.deviance;
  }
}

// Wald test of the coefficients `range` with the rank-r pseudo-inverse of their
// covariance (r = round(edf), at least 1, for a smooth; every direction for a
// parametric term).
TermTest wald_test(const FittedModel& m, const ModelTerm& term, const Vector& coefficient_edf) {
  const auto first = static_cast<Index>(term.range.first);
  const auto w = static_cast<Index>(term.range.second - term.range.first);
  TermTest t;
  // The term's edf is the sum of the per-coefficient edf shares over its column range.
  t.edf = coefficient_edf.segment(first, w).sum();
  const Vector beta = m.fit.beta.segment(first, w);
  const Matrix v = m.fit.vcov.block(first, first, w, w);
  // The eigenvalues of the term's covariance block give the directions of the pseudo-inverse.
  // Projecting β onto each eigenvector and dividing by its eigenvalue adds that direction's share
  // of βᵀV⁻β.
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(v);
  const Vector values = eig.eigenvalues();  // ascending
  // For example, a smooth with w = 10 columns and edf 3.4 rounds to a rank of 3, and an edf of 0.2
  // is clamped up to 1. A parametric term uses all w directions.
  const Index rank =
      is_parametric(term.kind) ? w : std::clamp<Index>(static_cast<Index>(std::llround(t.edf)), 1, w);
  const double top = values.size() ? values[values.size() - 1] : 0.0;
  double stat = 0.0;
  Index used = 0;
  // Directions are taken from the largest eigenvalue downward. The loop stops once rank directions
  // have been used, or at the first eigenvalue not above 1e-12 times the largest. A term with no
  // columns runs no iteration, since k starts at −1.
  for (Index k = values.size() - 1; k >= 0 && used < rank; --k, ++used) {
    if (!(values[k] > top * 1e-12)) break;
    const double proj = eig.eigenvectors().col(k).dot(beta);
    stat += proj * proj / values[k];
  }
  // The reference df is the number of directions actually used, but never below 1. A statistic of
  // 0 over no usable direction still gets a valid p-value.
  t.ref_df = static_cast<double>(std::max<Index>(used, 1));
  // When the scale is estimated, the statistic is divided by its df and referred to F on the
  // residual df, floored at 1. Otherwise the raw statistic is referred to χ².
  if (m.statistics.scale_estimated) {
    t.statistic = stat / t.ref_df;
    t.p_value = stats::f_sf(t.statistic, t.ref_df, std::max(m.statistics.residual_df, 1.0));
  } else {
    t.statistic = stat;
    t.p_value = stats::chi_squared_sf(stat, t.ref_df);
  }
  return t;
}

}  // namespace

namespace model_detail {

Status check_offset(const std::optional<Vector>& offset, Index n) {
  if (!offset) return Status::success();
  // A length mismatch is reported before any value is read.
  if (offset->size() != n)
    return VorskError::invalid_parameter(
        fmt("offset length must match x rows; got offset.len()={}, x.nrows()={}", offset->size(), n));
  for (Index i = 0; i < n; ++i) {
    if (stop_at_row(i)) break;
    if (!std::isfinite((*offset)[i]))
      return VorskError::invalid_parameter(fmt("offset must be finite; got offset={} at row {}", (*offset)[i], i));
  }
  return Status::success();
}

// log λ for every fixed entry of sp; none for the entries to select.
Result<FixedRho> fixed_log_lambda(const std::vector<std::optional<double>>& sp, std::size_t penalties) {
  FixedRho fixed;
  if (sp.empty()) return fixed;
  // A non-empty sp must match the design's penalty count exactly. An empty sp leaves values empty,
  // which means every λ is selected.
  if (sp.size() != penalties)
    return VorskError::invalid_parameter(
        fmt("sp must have one entry per penalty; got {} entries for {} penalties", sp.size(), penalties));
  for (std::size_t j = 0; j < sp.size(); ++j) {
    // A missing or NaN entry becomes an empty slot, so that position is selected while the others
    // stay fixed. For example, sp = {NaN, 2} gives {none, log 2 ≈ 0.693}.
    if (!sp[j] || std::isnan(*sp[j])) {
      fixed.values.emplace_back();
      continue;
    }
    const double v = *sp[j];
    // This refuses negative entries and ±∞. NaN was already turned into a selected slot above.
    if (!(v >= 0.0) || std::isinf(v))
      return VorskError::invalid_parameter(fmt("sp entries must be finite and ≥ 0 (or None/NaN to select); got sp[{}]={}", j, v));
    // λ = 0 leaves the term unpenalised; its log is held at the smallest normal double's
    // so that the score stays finite.
    fixed.values.emplace_back(std::log(std::max(v, std::numeric_limits<double>::min())));
  }
  return fixed;
}

void fill_tests(FittedModel& m, const Vector& coefficient_edf) {
  // residual_df must be set before the tests, because wald_test reads it for the F reference df.
  // Each call appends one test per term, so the function is called once per model.
  m.statistics.residual_df = static_cast<double>(m.fit.n) - m.fit.edf_total;
  for (const ModelTerm& term : m.predictor.terms) m.statistics.term_tests.push_back(wald_test(m, term, coefficient_edf));
}

// The fast method needs a family whose fit is penalised IRLS on a working linear model
// (with its shape parameters, if any, updated between passes).
Status check_method(FamilyId id, const ModelRequest& request) {
  // Discretisation checks come first. Any nonzero discrete_values needs the fast method, and 1 is
  // refused because at least two distinct values are needed. The count is also capped at
  // kSetupValues.
  if (request.discrete_values > 0 && request.method != FitMethod::Fast)
    return VorskError::invalid_parameter("discrete=True needs method='fast'");
  if (request.discrete_values == 1)
    return VorskError::invalid_parameter("discrete_values must be ≥ 2; got discrete_values=1");
  if (request.discrete_values > kSetupValues)
    return VorskError::invalid_parameter(
        fmt("discrete_values must be ≤ {}; got discrete_values={}", kSetupValues, request.discrete_values));
  // The exact method accepts every known family. Only the fast method is restricted, to families
  // whose type reports fast_method_fits, and a family id that fails to dispatch counts as not
  // fitting.
  if (request.method == FitMethod::Exact) return Status::success();
  const auto fits = [](FamilyId f) {
    return dispatch_family(AllFamilies{}, f, []<typename F>() { return fast_method_fits<F>(); }, [] { return false; });
  };
  if (fits(id)) return Status::success();
  return VorskError::invalid_parameter(fmt("method='fast' fits the families {}; got family={}; use method='exact'",
                                           family_listing(fits, true), request.family));
}

Result<FamilyId> check_request_head(const ModelRequest& request, FamilySettings& settings) {
  // The name is parsed first, so an unknown family is reported with the full listing before its
  // options are looked at. check_family_options then fills settings, which the shape and quantile
  // routes read later.
  const auto id = parse_family_name(request.family);
  if (!id)
    return VorskError::invalid_parameter(fmt("unknown family {}; families: {}", request.family,
                                             family_listing([](FamilyId) { return true; }, true)));
  VORSK_RETURN_IF_ERROR(check_family_options(*id, request.options, settings));
  VORSK_RETURN_IF_ERROR(check_method(*id, request));
  if (request.n_jobs < 1) return VorskError::invalid_parameter(fmt("n_jobs must be ≥ 1; got n_jobs={}", request.n_jobs));
  return *id;
}

}  // namespace model_detail

using namespace model_detail;

namespace {

// Σ_i w_i·(y_i − μ̂_i)²/V(μ̂_i).
template <typename F>
double pearson_statistic(const F& family, const FittedModel& m) {
  double sum = 0.0;
  // Every row contributes, including those of zero weight. Their term is w·r²/V = 0 when V(μ̂) is
  // finite and nonzero.
  for (Index i = 0; i < m.y.size(); ++i) {
    const double r = m.y[i] - m.fitted_values[i];
    sum += m.prior_weights[i] * r * r / family.variance(m.fitted_values[i]);
  }
  return sum;
}

// What every route fills in the same way from its final fit.
void fill_common(FittedModel& m, ModelDesign& design, const InputVector& y, const ModelRequest& request,
                 FitCore record, FamilyId id) {
  // The predictor is moved out of design here. Each route must therefore hand design.design to its
  // fitter before this call and not read design.predictor afterwards.
  m.fit = std::move(record);
  m.family_id = id;
  m.family = std::string(primary_family_name(id));
  m.predictor = std::move(design.predictor);
  m.has_offset = request.offset.has_value();
  // y and the prior weights are copied into the model so that residuals can be computed later
  // without the training inputs. The weights fall back to ones when none are usable.
  m.y = y.to_vector();
  m.prior_weights = prior_weights_or_ones(usable_weights(request.weights), y.size());
  m.method = request.method;
  m.discrete_values = request.discrete_values;
}


// Σ_i of each row's log-likelihood, as the family states it.
template <ShapeFamily F>
double shape_log_likelihood(const F& family, const FittedModel& m) {
  double l = 0.0;
  for (Index i = 0; i < m.y.size(); ++i) {
    const double w = m.prior_weights[i];
    // Rows of zero or negative weight are skipped, as in the standard log-likelihood. Each
    // remaining row's weight is passed to the family's own row likelihood.
    if (w <= 0.0) continue;
    l += family.log_likelihood_row(m.y[i], m.fitted_values[i], w);
  }
  return l;
}

// The rows of the fast method's passes when it discretises: the design's terms at rounded
// covariates.
Result<std::optional<DiscreteMatrix>> discrete_rows(const ModelDesign& design, const InputMatrix& x,
                                                    const ModelRequest& request) {
  // A value of 0 means no discretisation, and the fast fitter then reads the full rows of the
  // design.
  if (request.discrete_values == 0) return std::optional<DiscreteMatrix>();
  VORSK_ASSIGN_OR_RETURN(DiscreteMatrix rows, discretise(design.predictor, x, request.discrete_values));
  return std::optional<DiscreteMatrix>(std::move(rows));
}

// The exact joint fit over (ρ, shape), or the fast one; either way the record, the
// family at its fitted shape, μ̂ and η̂ and each coefficient's share of the edf.
template <ShapeFamily F>
struct ShapeRoute {
  // record is the outer fit's core result and family holds the fitted shape. mu, eta and
  // coefficient_edf come from the last inner fit.
  FitCore record;
  F family;
  Vector mu, eta, coefficient_edf;
};

template <ShapeFamily F>
Result<ShapeRoute<F>> shape_route(ModelDesign& design, const InputMatrix& x, const InputVector& y,
                                  const ModelRequest& request, const FixedRho& fixed, const ShapeStart& start) {
  const auto n = static_cast<std::uint64_t>(y.size());
  // The fast branch is compiled only for families that support it. check_method has already
  // refused the fast method for the rest, so they always take the exact joint fit below.
  if constexpr (fast_method_fits<F>()) {
    if (request.method == FitMethod::Fast) {
      FitExtras extras;
      extras.offset = request.offset;
      extras.fixed = fixed;
      // The fast fitter starts from the family's prototype at y with its shape set to the start u.
      // It takes ownership of the design matrix, while the predictor stays in design for
      // fill_common.
      const Vector u = F::shape_start(start);
      VORSK_ASSIGN_OR_RETURN(const std::optional<DiscreteMatrix> rows, discrete_rows(design, x, request));
      VORSK_ASSIGN_OR_RETURN(
          PerformanceOutcome<F> fast,
          fit_performance<F>(std::move(design.design), y, request.weights, extras, rows,
                             F::prototype(y.to_vector()).with_shape(u), u));
      return ShapeRoute<F>{std::move(fast.out.record), fast.family, std::move(fast.out.fit.mu),
                           std::move(fast.out.fit.eta), std::move(fast.out.coefficient_edf)};
    }
  }
  VORSK_ASSIGN_OR_RETURN(ShapeProblem<F> problem,
                         make_shape_problem<F>(design.design, y, request.weights, request.offset));
  problem.n_jobs = request.n_jobs;
  problem.weighted_likelihood = true;
  // u0 puts the log smoothing parameters first, all at 0 (λ = 1), followed by the shape start. For
  // example, two penalties and one shape parameter give u0 = (0, 0, s).
  const Index m = problem.smoothing_params();
  Vector u0 = Vector::Zero(m + F::kShapeCount);
  u0.tail(F::kShapeCount) = F::shape_start(start);
  VORSK_ASSIGN_OR_RETURN(JointOutcome<F> outcome, run_joint_outcome(problem, u0, n, &fixed));
  InnerFit& fit = outcome.last.fit;
  // The exact path computes each coefficient's edf share from the final inner fit's weights and
  // factor.
  Vector edf = coefficient_edf(problem.inner.x, fit.weights, fit.factor);
  return ShapeRoute<F>{std::move(outcome.record), outcome.last.family, std::move(fit.mu), std::move(fit.eta),
                       std::move(edf)};
}

template <ShapeFamily F>
Result<FittedModel> fit_model_shape(ModelDesign design, const InputMatrix& x, const InputVector& y,
                                    const ModelRequest& request, const FixedRho& fixed, const ShapeStart& start) {
  // The start values and the response are validated before any row count or design work.
  VORSK_RETURN_IF_ERROR(F::check_start(start));
  VORSK_RETURN_IF_ERROR(check_response<F>(y));
  const auto n = static_cast<std::uint64_t>(x.rows());
  if (n == 0) return VorskError::invalid_parameter("x and y have no rows; a fit needs observations");
  VORSK_ASSIGN_OR_RETURN(ShapeRoute<F> route, shape_route<F>(design, x, y, request, fixed, start));
  FittedModel model;
  fill_common(model, design, y, request, std::move(route.record), F::kId);
  model.fitted_values = std::move(route.mu);
  model.linear_predictor = std::move(route.eta);
  const F& family = route.family;
  ModelStatistics& s = model.statistics;
  s.deviance = deviance(family, model.y, model.fitted_values, &model.prior_weights);
  {
    // The null deviance comes from an intercept-only PIRLS fit that uses the family held at its
    // fitted shape, with the same weights and offset. This keeps the deviance explained on one
    // shape.
    InnerProblem<F> null;
    null.x = ModelMatrix::intercept(x.rows());
    null.y = model.y;
    null.prior_weights = model.prior_weights;
    null.offset = request.offset;
    VORSK_ASSIGN_OR_RETURN(const InnerFit null_fit, pirls_with_family(null, family, Vector()));
    s.null_deviance = deviance(family, model.y, null_fit.mu, &model.prior_weights);
  }
  s.deviance_explained = s.null_deviance > 0.0 ? 1.0 - s.deviance / s.null_deviance : kNaN;
  s.scale_estimated = F::kScaleEstimated;  // false: the shape parameters carry the dispersion
  s.log_likelihood = shape_log_likelihood(family, model);
  // The shape parameters count as extra degrees of freedom. For example, edf 5.2 with one shape
  // parameter gives AIC = −2ℓ + 12.4.
  s.aic = -2.0 * s.log_likelihood + 2.0 * (model.fit.edf_total + static_cast<double>(F::kShapeCount));
  s.pearson_statistic = pearson_statistic(family, model);
  fill_tests(model, route.coefficient_edf);
  return model;
}

// Ordered categories: u = (ρ₁, …, ρ_m, log-gap thresholds) from R − 2 zeros.
Result<FittedModel> fit_model_ocat(ModelDesign design, const InputMatrix& x, const InputVector& y,
                                   const ModelRequest& request, const FixedRho& fixed) {
  // The category count r is required and is checked against kMaxOcatCategories before the start
  // vector is built. Beyond that, check_ocat_request decides which r and y are acceptable.
  if (!request.options.r)
    return VorskError::invalid_parameter("family='ocat' requires r=K (number of ordered categories, K >= 3)");
  const std::uint64_t r = *request.options.r;
  if (r > kMaxOcatCategories)
    return VorskError::invalid_parameter(fmt("ocat requires r ≤ {}, got r={}", kMaxOcatCategories, r));
  // The thresholds start as r − 2 zeros, so r = 4 gives two log-gaps at 0. The size is guarded so
  // that r < 2 gives an empty vector rather than a negative size.
  const Vector start = Vector::Zero(r >= 2 ? static_cast<Index>(r) - 2 : 0);
  VORSK_RETURN_IF_ERROR(check_ocat_request(r, start, y));
  if (request.offset) return VorskError::invalid_parameter("ocat fits take no offset");
  const auto n = static_cast<std::uint64_t>(x.rows());
  if (n == 0) return VorskError::invalid_parameter("x and y have no rows; a fit needs observations");
  VORSK_ASSIGN_OR_RETURN(ShapeProblem<Ocat> problem, make_shape_problem<Ocat>(design.design, y, request.weights));
  VORSK_ASSIGN_OR_RETURN(problem.inner.family, Ocat::create(start, r));
  problem.n_jobs = request.n_jobs;
  const Index m = problem.smoothing_params();
  Vector u0 = Vector::Zero(m + start.size());
  // u0 holds zeros for the m log smoothing parameters and for the r − 2 threshold parameters
  // together.
  VORSK_ASSIGN_OR_RETURN(JointOutcome<Ocat> outcome, run_joint_outcome(problem, u0, n, &fixed));
  FittedModel model;
  fill_common(model, design, y, request, std::move(outcome.record), FamilyId::Ocat);
  const InnerFit& fit = outcome.last.fit;
  model.linear_predictor = fit.eta;
  model.fitted_values = fit.eta;  // the latent mean; category probabilities follow from the cut points
  ModelStatistics& s = model.statistics;
  s.deviance = fit.deviance;
  s.null_deviance = kNaN;
  s.deviance_explained = kNaN;
  // The log-likelihood is taken as −deviance/2. The AIC adds start.size() + 1 = r − 1 to the edf,
  // so r = 4 adds 3.
  s.log_likelihood = -0.5 * fit.deviance;
  s.aic = -2.0 * s.log_likelihood + 2.0 * (model.fit.edf_total + static_cast<double>(start.size()) + 1.0);
  s.pearson_statistic = kNaN;
  // scale_estimated keeps its default of false on this route, so each term is tested against χ².
  fill_tests(model, coefficient_edf(problem.inner.x, fit.weights, fit.factor));
  return model;
}

// Quantiles: every ρ_j tuned, σ and λ as for one smooth; prior weights weight the loss
// terms (weights of one common value change nothing, as in `fit`).
Result<FittedModel> fit_model_quantile(ModelDesign design, const InputVector& y,
                                       const ModelRequest& request, const FixedRho& fixed,
                                       const QuantileRequest& quantile) {
  // Any non-empty sp is refused, even one made entirely of NaN entries, because fixed_log_lambda
  // still returns a slot for each of them.
  if (!fixed.values.empty()) return VorskError::invalid_parameter("quantile fits select every sp; give sp=None");
  std::optional<Vector> weights = usable_weights(request.weights);
  // Weights that are all one positive value are dropped, so {2, 2, 2} fits exactly as if no
  // weights were given.
  if (weights && (weights->array() == (*weights)[0]).all() && (*weights)[0] > 0.0) weights.reset();
  for (Index i = 0; i < y.size(); ++i) {
    // When stop_at_row signals, the scan ends without an error and the fit goes on.
    if (stop_at_row(i)) break;
    if (!std::isfinite(y[i]))
      return VorskError::invalid_parameter(fmt("ELF requires finite y; got y={} at row {}", y[i], i));
  }
  VORSK_ASSIGN_OR_RETURN(StandardOutcome outcome, fit_quantile_outcome(std::move(design.design), y, quantile, request.n_jobs, weights,
                                                              request.offset));
  FittedModel model;
  fill_common(model, design, y, request, std::move(outcome.record), FamilyId::Elf);
  model.fitted_values = outcome.fit.mu;
  model.linear_predictor = outcome.fit.eta;
  ModelStatistics& s = model.statistics;
  // scale_estimated stays false here as well, so the Wald tests for quantile fits use χ².
  s.deviance = outcome.fit.working_rss;  // the extended log-F loss
  s.null_deviance = kNaN;
  s.deviance_explained = kNaN;
  s.log_likelihood = kNaN;
  s.aic = kNaN;
  s.pearson_statistic = kNaN;
  fill_tests(model, outcome.coefficient_edf);
  return model;
}

template <StandardFamily F>
Result<FittedModel> fit_model_standard(ModelDesign design, const InputMatrix& x, const InputVector& y,
                                       const ModelRequest& request, const FixedRho& fixed) {
  // These extras are shared by both methods, and each fitter takes ownership of the design matrix.
  // Only the exact path receives the row count n.
  FitExtras extras;
  extras.offset = request.offset;
  extras.fixed = fixed;
  extras.n_jobs = request.n_jobs;
  extras.warm_start = request.warm_start;
  const auto n = static_cast<std::uint64_t>(x.rows());
  StandardOutcome outcome;
  if (request.method == FitMethod::Fast) {
    VORSK_ASSIGN_OR_RETURN(const std::optional<DiscreteMatrix> rows, discrete_rows(design, x, request));
    VORSK_ASSIGN_OR_RETURN(PerformanceOutcome<F> fast,
                           fit_performance<F>(std::move(design.design), y, request.weights, extras, rows));
    outcome = std::move(fast.out);
  } else {
    VORSK_ASSIGN_OR_RETURN(outcome, fit_standard_outcome<F>(std::move(design.design), n, y, request.weights, extras, true));
  }
  FittedModel m;
  fill_common(m, design, y, request, std::move(outcome.record), F::kId);
  m.fitted_values = std::move(outcome.fit.mu);
  m.linear_predictor = std::move(outcome.fit.eta);

  ModelStatistics& s = m.statistics;
  const F family{};
  s.deviance = deviance(family, m.y, m.fitted_values, &m.prior_weights);
  // The null deviance depends on the offset, so request.offset is passed through unchanged rather
  // than the offset baked into η̂.
  VORSK_ASSIGN_OR_RETURN(s.null_deviance, null_deviance<F>(m, request.offset));
  s.deviance_explained = s.null_deviance > 0.0 ? 1.0 - s.deviance / s.null_deviance : kNaN;
  s.scale_estimated = F::kScaleEstimated;
  s.log_likelihood = log_likelihood<F>(m);
  // An estimated scale counts as one extra parameter. For example, a Gaussian fit with edf 7.3
  // adds 2 × 8.3 = 16.6.
  s.aic = -2.0 * s.log_likelihood + 2.0 * (m.fit.edf_total + (s.scale_estimated ? 1.0 : 0.0));
  s.pearson_statistic = pearson_statistic(family, m);
  fill_tests(m, outcome.coefficient_edf);
  return m;
}

// What every route of the general model reads besides its design.
struct ModelRoute {
  // These are references to fit_model's arguments and locals. A route is valid only for the
  // duration of that call.
  const InputMatrix& x;
  const InputVector& y;
  const ModelRequest& request;
  const FixedRho& fixed;
  const FamilySettings& settings;
};

// Exactly one of the four overloads matches a family type, chosen by its kRoute through the
// requires clauses. The lambda in fit_model therefore compiles to a single route per family.
template <typename F>
  requires(F::kRoute == FamilyRoute::Standard)
Result<FittedModel> fit_model_route(ModelDesign design, const ModelRoute& r) {
  return fit_model_standard<F>(std::move(design), r.x, r.y, r.request, r.fixed);
}

template <typename F>
  requires(F::kRoute == FamilyRoute::Shape)
Result<FittedModel> fit_model_route(ModelDesign design, const ModelRoute& r) {
  return fit_model_shape<F>(std::move(design), r.x, r.y, r.request, r.fixed, r.settings.start);
}

template <typename F>
  requires(F::kRoute == FamilyRoute::Ordinal)
Result<FittedModel> fit_model_route(ModelDesign design, const ModelRoute& r) {
  return fit_model_ocat(std::move(design), r.x, r.y, r.request, r.fixed);
}

template <typename F>
  requires(F::kRoute == FamilyRoute::Quantile)
Result<FittedModel> fit_model_route(ModelDesign design, const ModelRoute& r) {
  return fit_model_quantile(std::move(design), r.y, r.request, r.fixed, r.settings.quantile);
}

template <typename F>
Vector residuals_of(const FittedModel& m, ResidualKind kind, const F& family) {
  Vector r(m.y.size());
  for (Index i = 0; i < r.size(); ++i) {
    const double y = m.y[i], mu = m.fitted_values[i], w = m.prior_weights[i];
    switch (kind) {
      case ResidualKind::Response: r[i] = y - mu; break;
      case ResidualKind::Pearson: r[i] = (y - mu) * std::sqrt(w / family.variance(mu)); break;
      case ResidualKind::Deviance: {
        // The unit deviance is scaled by the prior weight and clamped at 0 before the root, so a
        // tiny negative value cannot give NaN. For example, Poisson y = 3, μ = 2, w = 1 gives d ≈
        // 0.433, so r ≈ 0.658.
        const double d = std::max(w * family.unit_deviance(y, mu), 0.0);
        r[i] = (y > mu ? 1.0 : (y < mu ? -1.0 : 0.0)) * std::sqrt(d);
        break;
      }
      // The working residual is (y − μ)·g′(μ), the residual on the scale of the linear predictor.
      case ResidualKind::Working: r[i] = (y - mu) * family.link_derivative(mu); break;
    }
  }
  return r;
}

// Residuals of each kind from the family's variance and deviance; the ordinal and
// quantile families have response residuals only.
template <typename F>
Result<Vector> residuals_route(const FittedModel& m, ResidualKind k, const std::string& kind) {
  if constexpr (F::kRoute == FamilyRoute::Standard) {
    return residuals_of(m, k, F{});
  } else {
    if (k == ResidualKind::Response) return Vector(m.y - m.fitted_values);
    if constexpr (F::kRoute == FamilyRoute::Shape) {
      // The shape family is rebuilt from its prototype at the stored y with the fitted shape
      // parameters, so its variance and deviance match the fit.
      return residuals_of(m, k, F::prototype(m.y).with_shape(m.fit.shape_params));
    } else {
      return VorskError::invalid_parameter(
          fmt("the {} family has response residuals only; got kind={}", m.family, kind));
    }
  }
}

}  // namespace

namespace {

// Values no fit can use, refused as the formula front end refuses them: a non-finite
// response, or a non-finite value in a column that a term reads (a missing value is not
// a level of a factor either). y first, then each column once, in the order the terms
// read them; a column no term can read is left to the design's own check.
Status check_model_values(const InputMatrix& x, const InputVector& y, const std::vector<ModelTermSpec>& terms) {
  for (Index i = 0; i < y.size(); ++i) {
    if (stop_at_row(i)) return VorskError::cancelled();
    if (!std::isfinite(y[i])) return VorskError::invalid_parameter(fmt("y must be finite; got y={} at row {}", y[i], i));
  }
  // Each column is scanned at most once, even when several terms read it. An index beyond x's
  // columns is skipped here and left to the design check.
  std::vector<bool> checked(static_cast<std::size_t>(x.cols()), false);
  for (const ModelTermSpec& term : terms) {
    for (const std::uint64_t col : term.cols) {
      if (col >= static_cast<std::uint64_t>(x.cols()) || checked[col]) continue;
      checked[col] = true;
      const auto j = static_cast<Index>(col);
      for (Index i = 0; i < x.rows(); ++i) {
        // Unlike the offset and quantile scans, a stop signal here ends the whole fit with a
        // cancellation error.
        if (stop_at_row(i)) return VorskError::cancelled();
        if (!std::isfinite(x(i, j)))
          return VorskError::invalid_parameter(
              fmt("x must be finite in column {} (read by term {}); got x={} at row {}", col,
                  term.name.empty() ? default_term_name(term) : term.name, x(i, j), i));
      }
    }
  }
  return Status::success();
}


}  // namespace

// The request is checked in this order, each check in one place: the family and its
// options, the method, n_jobs, the rows of x, y and the weights (length, then values), the offset,
// the values of y and of the columns the terms read, then the terms themselves with the
// design, and the smoothing parameters against the penalties it makes.
Result<FittedModel> fit_model(const InputMatrix& x, const InputVector& y, const ModelRequest& request) {
  FamilySettings settings;
  VORSK_ASSIGN_OR_RETURN(const FamilyId id, check_request_head(request, settings));
  VORSK_RETURN_IF_ERROR(check_rows(static_cast<std::uint64_t>(x.rows()), y, request.weights));
  VORSK_RETURN_IF_ERROR(check_offset(request.offset, x.rows()));
  // Values are checked before the design is built, so a non-finite value is reported by column and
  // term rather than by the basis setup.
  VORSK_RETURN_IF_ERROR(check_model_values(x, y, request.terms));
  // The fast method sets its basis up by the rule it follows for rows read in chunks.
  VORSK_ASSIGN_OR_RETURN(ModelDesign design,
                         request.method == FitMethod::Fast
                             ? setup_design(x, request.terms, request.discrete_values == 0)
                             : model_design(x, request.terms));
  // This check comes after the design because only the design knows how many penalties its terms
  // make.
  VORSK_ASSIGN_OR_RETURN(const FixedRho fixed, fixed_log_lambda(request.sp, design.design.penalties.size()));
  const ModelRoute route{x, y, request, fixed, settings};
  // design is moved into the one route that dispatch selects. The fallback runs only for an id
  // that matches no family type.
  return dispatch_family(
      AllFamilies{}, id, [&]<typename F>() { return fit_model_route<F>(std::move(design), route); },
      [] { return Result<FittedModel>(VorskError::internal("fit_model: not a family")); });
}

Result<Vector> model_residuals(const FittedModel& model, const std::string& kind) {
  ResidualKind k;
  if (kind == "deviance") k = ResidualKind::Deviance;
  else if (kind == "pearson") k = ResidualKind::Pearson;
  else if (kind == "response") k = ResidualKind::Response;
  else if (kind == "working") k = ResidualKind::Working;
  else
    return VorskError::invalid_parameter(
        fmt("residual kind must be 'deviance', 'pearson', 'response' or 'working'; got {}", kind));
  // A model read from a saved fit has neither its family nor its training data.
  if (!parse_family_name(model.family))
    return VorskError::invalid_parameter(
        fmt("residuals need the model's family and training data; this model's family is {}", model.family));
  // A model fitted in chunks keeps fewer y rows than fit.n, and this mismatch is how such a model
  // is told apart.
  if (static_cast<std::uint64_t>(model.y.size()) != model.fit.n)
    return VorskError::invalid_parameter(
        "this model was fitted from data in chunks and keeps none of their rows; residuals need them");
  return dispatch_family(
      AllFamilies{}, model.family_id, [&]<typename F>() { return residuals_route<F>(model, k, kind); },
      [] { return Result<Vector>(VorskError::internal("not a family")); });
}

namespace {

Status check_new_offset(const FittedModel& model, const NewData& data) {
  // The offset must be present exactly when the model was fitted with one. Its length is then
  // checked against the new rows, not against the training rows.
  if (model.has_offset && !data.offset)
    return VorskError::invalid_parameter("the model was fitted with an offset; give offset for the new rows");
  if (!model.has_offset && data.offset)
    return VorskError::invalid_parameter("the model was fitted without an offset; offset must be None");
  if (data.offset) return check_offset(data.offset, data.x.rows());
  return Status::success();
}

// The pointer refers into data and is valid only while the caller's NewData and its offset live.
const Vector* offset_of(const NewData& data) { return data.offset ? &*data.offset : nullptr; }

}  // namespace

Result<ModelMatrix> model_rows(const FittedModel& model, const InputMatrix& x_new, std::uint64_t* unseen) {
  VORSK_ASSIGN_OR_RETURN(ModelMatrix x, model.predictor.rows(x_new, unseen));
  // The new rows must give one column per coefficient. This catches a predictor whose terms no
  // longer match the stored β.
  if (x.cols() != model.fit.beta.size())
    return VorskError::invalid_parameter(fmt(
        "the model matrix has {} columns but the model has {} coefficients", x.cols(), model.fit.beta.size()));
  return x;
}

Result<Matrix> model_lpmatrix(const FittedModel& model, const InputMatrix& x_new, std::uint64_t* unseen) {
  VORSK_ASSIGN_OR_RETURN(const ModelMatrix x, model_rows(model, x_new, unseen));
  return x.dense();
}

Result<Vector> model_predict(const FittedModel& model, const NewData& data, bool response, std::uint64_t* unseen) {
  VORSK_RETURN_IF_ERROR(check_new_offset(model, data));
  VORSK_ASSIGN_OR_RETURN(const ModelMatrix x, model_rows(model, data.x, unseen));
  return predict_on(model.fit, x, offset_of(data), response);
}

Result<Interval> model_predict_ci(const FittedModel& model, const NewData& data, double level,
                                  const std::string& scale, std::uint64_t* unseen) {
  // The scale name and the level are checked before the offset and the rows, so argument errors
  // are reported first.
  if (scale != "link" && scale != "response")
    return VorskError::invalid_parameter(fmt("scale must be 'link' or 'response', got {}", scale));
  VORSK_ASSIGN_OR_RETURN(const double z, interval_z(level));
  VORSK_RETURN_IF_ERROR(check_new_offset(model, data));
  VORSK_ASSIGN_OR_RETURN(const ModelMatrix x, model_rows(model, data.x, unseen));
  return interval_on(model.fit, x, z, scale == "response", offset_of(data));
}

Result<Interval> model_predict_diff(const FittedModel& model, const NewData& a, const NewData& b, double level) {
  VORSK_ASSIGN_OR_RETURN(const double z, interval_z(level));
  (void)z;
  VORSK_RETURN_IF_ERROR(check_new_offset(model, a));
  VORSK_RETURN_IF_ERROR(check_new_offset(model, b));
  VORSK_ASSIGN_OR_RETURN(const ModelMatrix xa, model_rows(model, a.x, nullptr));
  VORSK_ASSIGN_OR_RETURN(const ModelMatrix xb, model_rows(model, b.x, nullptr));
  // level is passed on unchanged, so difference_on sees the same value that interval_z has just
  // accepted.
  return difference_on(model.fit, xa, xb, level, offset_of(a), offset_of(b));
}

}  // namespace vorsk
