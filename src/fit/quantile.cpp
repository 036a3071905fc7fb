#include "fit/quantile.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/format.hpp"
#include "common/sort.hpp"
#include "family/elf.hpp"
#include "linalg/kernels.hpp"
#include "linalg/lapack.hpp"
#include "outer/outer_newton.hpp"
#include "outer/score_search.hpp"
#include "outer/standard_fit.hpp"
#include "outer/summaries.hpp"
#include "score/envelope.hpp"

namespace vorsk {

namespace {

struct WarmStart {
  Vector beta;               // β₀ shifted by the τ-quantile of its residuals
  double mean_square = 0.0;  // of the residuals of β₀
};

// The Cholesky factor of G + S_λ at λ = 1, for the least-squares starts.
Result<Matrix> unit_lambda_factor(const ElfProblem& inner, Matrix gram) {
  gram += total_penalty(inner.penalties, Vector::Zero(static_cast<Index>(inner.penalties.size())), inner.spans);
  auto l = cholesky_lower(gram);
  if (failed(l)) return VorskError::singular_system("ELF warm-start Cholesky: " + failure(l).display());
  return take(std::move(l));
}

// The weighted τ-quantile: the smallest residual whose cumulative weight reaches τ·Σw.
double weighted_quantile(const Vector& r, const Vector& w, double tau) {
  std::vector<Index> order(static_cast<std::size_t>(r.size()));
  for (Index i = 0; i < r.size(); ++i) order[static_cast<std::size_t>(i)] = i;
  // Partly sorted when asked to stop; the caller's scope reports the stop.
  sort_polled(order.begin(), order.end(), [&](Index a, Index b) {
    return r[a] < r[b] || (!std::isnan(r[a]) && std::isnan(r[b]));
  });
  const double target = tau * w.sum();
  double cumulative = 0.0;
  for (const Index i : order) {
    cumulative += w[i];
    if (cumulative >= target && w[i] > 0.0) return r[i];
  }
  return r[order.back()];
}

// Weighted penalised least squares at λ = 1, then the shift of the fit by the weighted
// τ-quantile q of its residuals.
Result<WarmStart> weighted_warm_start(const ElfProblem& inner, double tau) {
  const RowBlockSource& x = inner.x;
  const Index n = x.rows();
  const Vector w = inner.prior_weights ? *inner.prior_weights : Vector(Vector::Ones(n));
  const Vector known = inner.offset ? Vector(inner.y - *inner.offset) : inner.y;
  VORSK_ASSIGN_OR_RETURN(const Matrix factor, unit_lambda_factor(inner, weighted_gram(x, w)));
  auto solve = [&](const Vector& b) { return solve_lower_transposed(factor, solve_lower(factor, b)); };
  WarmStart out;
  const Vector beta0 = solve(transposed_product(x, w.cwiseProduct(known)));
  Vector fitted;
  row_products(x, beta0, fitted);
  const Vector r = known - fitted;
  const double total = w.sum();
  out.mean_square = w.dot(r.cwiseProduct(r)) / (total > 0.0 ? total : 1.0);
  const double q = weighted_quantile(r, w, tau);
  out.beta = beta0 + solve(transposed_product(x, w * q));
  return out;
}

// Penalised least squares at λ = 1, then the shift of the fit by the τ-quantile q of its
// residuals: δ = A⁻¹·Xᵀ·(q·1), which is q on an unpenalised intercept and 0 elsewhere.
Result<WarmStart> warm_start(const ElfProblem& inner, double tau) {
  if (inner.prior_weights || inner.offset) return weighted_warm_start(inner, tau);
  const RowBlockSource& x = inner.x;
  const Index n = x.rows();
  VORSK_ASSIGN_OR_RETURN(const Matrix factor, unit_lambda_factor(inner, weighted_gram(x, Vector::Ones(n))));
  auto solve = [&](const Vector& b) { return solve_lower_transposed(factor, solve_lower(factor, b)); };

  WarmStart out;
  Vector beta0 = solve(transposed_product(x, inner.y));
  Vector fitted;
  row_products(x, beta0, fitted);
  Vector r = inner.y - fitted;
  out.mean_square = r.squaredNorm() / std::max(static_cast<double>(n), 1.0);
  std::vector<double> sorted(r.data(), r.data() + n);
  // NaN last, so that the finite residuals stay in ascending order.
  if (!sort_polled(sorted.begin(), sorted.end(), [](double u, double v) { return u < v || (!std::isnan(u) && std::isnan(v)); }))
    return VorskError::cancelled();
  const double position = std::floor(static_cast<double>(n - 1) * tau);
  auto j = position > 0.0 ? static_cast<std::size_t>(position) : std::size_t{0};
  j = std::min(j, static_cast<std::size_t>(n - 1));
  const double q = sorted[j];
  out.beta = beta0 + solve(transposed_product(x, Vector::Constant(n, q)));
  return out;
}

}  // namespace

double automatic_elf_sigma(double mean_square, double tau) {
  constexpr double kTwoPi = 6.283185307179586;
  constexpr double kLog4 = 1.3862943611198906;
  return (0.05 * std::sqrt(kTwoPi * std::max(mean_square, 1e-6)) / kLog4) *
         std::max(1.0, 1.0 / (4.0 * tau * (1.0 - tau)));
}

Result<FitCore> fit_quantile(Design design, const InputVector& y, const QuantileRequest& request) {
  VORSK_ASSIGN_OR_RETURN(StandardOutcome out, fit_quantile_outcome(std::move(design), y, request));
  return std::move(out.record);
}

Result<StandardOutcome> fit_quantile_outcome(Design design, const InputVector& y, const QuantileRequest& request,
                                             std::size_t n_jobs, const std::optional<Vector>& weights,
                                             const std::optional<Vector>& offset) {
  const auto n = static_cast<std::uint64_t>(y.size());
  // The order statistic needs an observation to read.
  if (n == 0) return VorskError::invalid_parameter("x and y have no rows; a fit needs observations");

  VORSK_ASSIGN_OR_RETURN(ScoreProblem<Elf> problem,
                         standard_detail::make_score_problem<Elf>(design, y, std::nullopt));
  problem.n_jobs = n_jobs;
  ElfProblem& inner = problem.inner;
  inner.prior_weights = weights;
  inner.offset = offset;
  double mean_square = 0.0;
  {
    VORSK_ASSIGN_OR_RETURN(WarmStart start, warm_start(inner, request.tau));
    inner.beta_start = std::move(start.beta);
    mean_square = start.mean_square;
  }
  // Residuals beyond the doubles leave nothing to tune σ from.
  if (!(request.sigma > 0.0) && !std::isfinite(mean_square))
    return VorskError::invalid_parameter(
        fmt("ELF σ and λ cannot be tuned: the residuals of the least-squares start have mean square {}; "
            "give elf_sigma and elf_lambda",
            mean_square));
  const double sigma = request.sigma > 0.0 ? request.sigma : automatic_elf_sigma(mean_square, request.tau);
  // The default λ is the σ tuned at the median: the widening of σ for extreme τ suits the
  // learning rate, but carried into the loss it smooths the kink over the whole tail, and
  // the τ = 0.01 curve would pass below every observation.
  const double lambda = request.lambda > 0.0 ? request.lambda
                        : request.sigma > 0.0 ? sigma
                                              : automatic_elf_sigma(mean_square, 0.5);
  inner.family = Elf{request.tau, sigma, lambda};
  inner.settings = ArmijoSettings{50, 1e-7, 20};
  // A weighted likelihood counts each observation's normalising constant w_i times.
  problem.saturated_at_one = weights ? inner.family.log_saturated(Vector::Zero(1), 1.0) * weights->sum()
                                     : inner.family.log_saturated(inner.y, 1.0);

  const auto m = static_cast<Index>(inner.penalties.size());
  VORSK_ASSIGN_OR_RETURN(OuterResult outer, minimise_score(problem, Vector::Zero(m)));
  VORSK_ASSIGN_OR_RETURN(InnerFit fit, armijo_fit(inner, outer.x));

  StandardOutcome out;
  out.record = fitted_record(problem, fit, std::move(outer), n);
  out.record.scale = sigma;
  out.record.vcov = posterior_covariance(fit.factor, 1.0);
  out.coefficient_edf = coefficient_edf(inner.x, fit.weights, fit.factor);
  out.fit = std::move(fit);
  return out;
}

}  // namespace vorsk
