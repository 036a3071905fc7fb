#pragma once
// The fit routine of the seven standard families, for single-smooth and additive
// designs alike: check the request, minimise the REML score over ρ from ρ₀, refit
// once at ρ̂ and report edf, scale and the posterior covariance.

#include <cstdint>
#include <limits>
#include <optional>

#include "common/format.hpp"
#include "common/result.hpp"
#include "design/design.hpp"
#include "family/family.hpp"
#include "family/names.hpp"
#include "family/standard.hpp"
#include "outer/fitted.hpp"
#include "inner/closed_form.hpp"
#include "outer/outer_newton.hpp"
#include "outer/score_search.hpp"
#include "outer/summaries.hpp"
#include "score/envelope.hpp"

namespace vorsk {

// Row counts first, then the weights' length, then their values: a negative or
// non-finite weight has no meaning and would otherwise yield a plausible-looking fit.
inline Status check_rows(std::uint64_t n, const InputVector& y, const std::optional<Vector>& weights) {
  if (n != static_cast<std::uint64_t>(y.size()))
    return VorskError::invalid_parameter(
        fmt("x and y must have the same number of rows; got x.nrows()={}, y.len()={}", n, y.size()));
  if (!weights) return Status::success();
  if (static_cast<std::uint64_t>(weights->size()) != n)
    return VorskError::invalid_parameter(fmt(
        "prior_weights length must match x rows; got weights.len()={}, x.nrows()={}", weights->size(), n));
  for (Index i = 0; i < weights->size(); ++i) {
    const double w = (*weights)[i];
    if (!(w >= 0.0 && w < std::numeric_limits<double>::infinity()))
      return VorskError::invalid_parameter(
          fmt("prior_weights must be finite and ≥ 0; got weights={} at row {}", w, i));
  }
  return Status::success();
}

// Weights whose sum is not even a normal number carry no usable information (their
// products underflow): they are taken as the all-zero weights they round to.
inline std::optional<Vector> usable_weights(const std::optional<Vector>& weights) {
  if (weights && weights->sum() < std::numeric_limits<double>::min())
    return Vector(Vector::Zero(weights->size()));
  return weights;
}

// What a general model adds to a standard fit: a known part of the linear predictor and
// smoothing parameters held fixed instead of selected (log λ per penalty).
struct FitExtras {
  std::optional<Vector> offset;
  FixedRho fixed;
  std::size_t n_jobs = 1;  // threads for the independent evaluations of one outer step
  // Inner fits start from the last accepted point (PIRLS families); see minimise_score_warm.
  bool warm_start = false;
};

namespace standard_detail {

// The score problem takes the design's model matrix and penalties; the predictor
// stays with the design. The extended log-F loss takes no prior weights. A Gaussian
// offset is taken off y, which is the same fit.
template <ScoreFamily F>
Result<ScoreProblem<F>> make_score_problem(Design& design, const InputVector& y,
                                           const std::optional<Vector>& weights,
                                           const std::optional<Vector>& offset = std::nullopt) {
  ScoreProblem<F> problem;
  if constexpr (F::kSolver == InnerSolver::ClosedForm) {
    VORSK_RETURN_IF_ERROR(take_penalty_structure(problem, design));
    std::vector<PenaltySpan> spans = penalty_spans(design.penalties);
    Vector y_known = y.to_vector();
    if (offset) y_known -= *offset;
    problem.inner = make_gaussian_problem(std::move(design.penalties), std::move(design.model_matrix),
                                          std::move(y_known), weights);
    problem.inner.spans = std::move(spans);
  } else {
    VORSK_RETURN_IF_ERROR(take_design(problem, design, y));
    if constexpr (requires { problem.inner.prior_weights; }) problem.inner.prior_weights = weights;
    if constexpr (requires { problem.inner.offset; }) problem.inner.offset = offset;
  }
  if constexpr (F::kSolver == InnerSolver::Pirls) problem.inner.start = pirls_start(problem.inner);
  if (cancel_requested()) return VorskError::cancelled();  // the start's products may be partial
  if constexpr (F::kScoreDispersion == ScoreDispersion::Fixed && F::kSolver != InnerSolver::Armijo)
    problem.saturated_at_one = F{}.log_saturated(problem.inner.y, 1.0);
  if constexpr (F::kScoreDispersion == ScoreDispersion::Profiled)
    problem.dispersion_floor = profiled_dispersion_floor<F>(problem.inner.y, problem.inner.prior_weights);
  return problem;
}

// The dispersion reported by the fit (and used for the covariance).
template <StandardFamily F>
double fitted_scale(const ScoreProblem<F>& problem, const InnerFit& fit, const Vector& rho,
                    double edf_total) {
  if constexpr (F::kReportedScale == ReportedScale::One) {
    return 1.0;
  } else if constexpr (F::kReportedScale == ReportedScale::WorkingResiduals) {
    double pen = 0.0;
    for (std::size_t j = 0; j < problem.inner.penalties.size(); ++j)
      pen += std::exp(rho[static_cast<Index>(j)]) *
             fit.beta.dot(problem.inner.penalties[j] * fit.beta);
    const double denominator = static_cast<double>(fit.n) - static_cast<double>(problem.null_space_dim);
    if (!(denominator > 0.0)) return std::numeric_limits<double>::quiet_NaN();
    return (fit.working_rss + pen) / denominator;
  } else {
    return pearson_scale(problem.inner.y, fit.mu, problem.inner.prior_weights, edf_total,
                         F::kPearsonMeanFloor, [](double m) { return F::pearson_variance(m); });
  }
}

// Start of the outer iteration. λ multiplies a penalty scaled to the model matrix,
// while XᵀWX carries the working weights, which grow with the units of y as ȳ for
// quasi-Poisson (W = μ) and as 1/ȳ for inverse Gaussian (W = 1/μ). Starting at λ = 1
// there would leave a far-off start on the flat, over-smoothed side for some units;
// starting at λ = ȳ^{±1} (ȳ the weighted mean) makes the whole iteration follow
// y → c·y by ρ → ρ ± log c. The other families start at ρ = 0.
template <StandardFamily F>
double start_log_lambda_at(double mean) {
  if constexpr (F::kStartLambdaPower == 0) {
    return 0.0;
  } else {
    if (!(mean > 0.0) || !std::isfinite(mean)) return 0.0;
    return F::kStartLambdaPower > 0 ? std::log(mean) : -std::log(mean);
  }
}

template <StandardFamily F>
double start_log_lambda(const VectorView& y, const std::optional<Vector>& weights) {
  if constexpr (F::kStartLambdaPower == 0) return 0.0;
  else return start_log_lambda_at<F>(weighted_mean(y, weights));
}

}  // namespace standard_detail

// What a fit reports from its final inner fit at the outer optimum, all but the scale and
// the covariance, which differ by family.
template <ScoreFamily F>
FitCore fitted_record(const ScoreProblem<F>& problem, const InnerFit& fit, OuterResult outer, std::uint64_t n) {
  FitCore record;
  record.edf_total = effective_df_total(problem.inner.x, fit.weights, fit.factor);
  record.lambda = outer.x.array().exp();
  record.edf_per_term = effective_df_per_term(problem.inner.penalties, outer.x, fit.factor, &problem.blocks);
  record.beta = fit.beta;
  record.rho = std::move(outer.x);
  record.n = n;
  record.n_iters = outer.iterations;
  record.converged = outer.converged && fit.converged;
  record.reml_value = outer.value;
  record.link_kind = F::kLinkKind;
  return record;
}

// A standard fit with the final inner fit it was read from (η and μ include the offset)
// and, when asked for, each coefficient's share of the edf: diag(H⁻¹·Xᵀ·W·X).
struct StandardOutcome {
  FitCore record;
  InnerFit fit;
  Vector coefficient_edf;
};

// ρ̂ from ρ₀: every free entry selected, warm-started where asked and possible.
template <StandardFamily F>
Result<OuterResult> select_rho(ScoreProblem<F>& problem, const Vector& rho0, const FitExtras& extras) {
  if constexpr (F::kSolver == InnerSolver::Pirls)
    if (extras.warm_start) return minimise_score_warm(problem, rho0, extras.fixed);
  return extras.fixed.values.empty() ? minimise_score(problem, rho0) : minimise_score(problem, rho0, extras.fixed);
}

template <StandardFamily F>
Result<StandardOutcome> fit_standard_outcome(Design design, std::uint64_t n, const InputVector& y,
                                             const std::optional<Vector>& weights, const FitExtras& extras,
                                             bool coefficient_edf) {
  using namespace standard_detail;
  VORSK_RETURN_IF_ERROR(check_rows(n, y, weights));
  VORSK_RETURN_IF_ERROR(check_response<F>(y));
  // Without observations the penalised system is singular whatever λ is; say why.
  if (n == 0) return VorskError::invalid_parameter("x and y have no rows; a fit needs observations");

  VORSK_ASSIGN_OR_RETURN(ScoreProblem<F> problem,
                         make_score_problem<F>(design, y, usable_weights(weights), extras.offset));
  problem.n_jobs = extras.n_jobs;
  const auto m = static_cast<Index>(problem.inner.penalties.size());
  const Vector rho0 = Vector::Constant(m, start_log_lambda<F>(problem.inner.y, problem.inner.prior_weights));
  VORSK_ASSIGN_OR_RETURN(OuterResult outer, select_rho(problem, rho0, extras));
  VORSK_ASSIGN_OR_RETURN(InnerFit fit, run_inner(problem, outer.x));

  StandardOutcome out;
  out.record = fitted_record(problem, fit, std::move(outer), n);
  out.record.scale = fitted_scale(problem, fit, out.record.rho, out.record.edf_total);
  out.record.vcov = posterior_covariance(fit.factor, out.record.scale);
  if (coefficient_edf) out.coefficient_edf = vorsk::coefficient_edf(problem.inner.x, fit.weights, fit.factor);
  if constexpr (F::kSolver == InnerSolver::ClosedForm) {
    if (extras.offset) {
      fit.eta += *extras.offset;
      fit.mu = fit.eta;
      fit.z += *extras.offset;
    }
  }
  out.fit = std::move(fit);
  return out;
}

template <StandardFamily F>
Result<FitCore> fit_standard(Design design, std::uint64_t n, const InputVector& y,
                               const std::optional<Vector>& weights) {
  VORSK_ASSIGN_OR_RETURN(StandardOutcome out, fit_standard_outcome<F>(std::move(design), n, y, weights, {}, false));
  return std::move(out.record);
}

// The routine of a standard family chosen at run time (one of the seven).
Result<FitCore> fit_standard_family(FamilyId id, Design design, std::uint64_t n, const InputVector& y,
                                      const std::optional<Vector>& weights);

}  // namespace vorsk
