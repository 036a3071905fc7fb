/*
 * Fits a Gaussian identity-link penalised model with one linear solve per ρ. The cross-products G,
 * c and yᵀWy are formed once when the problem is built and then reused at every ρ, so each fit
 * needs only one p × p factorisation. Both entry points call one solver, which adds S_λ to G,
 * solves, and sets the deviance. The summary path takes the residual sum of squares from the
 * cross-products, while the full path sums it over the rows and then fills the n-vectors.
 */
#include "inner/closed_form.hpp"

#include "common/cancel.hpp"
#include "common/counters.hpp"
#include "linalg/kernels.hpp"

namespace vorsk {

GaussianProblem make_gaussian_problem(std::vector<Matrix> penalties, ModelMatrix x, Vector y,
                                      std::optional<Vector> prior_weights) {
  VORSK_COUNT(crossproducts);
  // ones stays empty when prior weights are given; otherwise it must outlive w, which only views
  // it.
  const Vector ones = prior_weights ? Vector() : Vector::Ones(x.rows());
  const VectorView w = prior_weights ? VectorView(*prior_weights) : VectorView(ones);
  CrossProducts cp = weighted_crossproducts(x, w, y);
  const double yty = y.dot(w.cwiseProduct(y));
  // The spans are left empty, so each penalty is treated as non-zero anywhere.
  return GaussianProblem{std::move(penalties), {}, std::move(x), std::move(y), std::move(prior_weights),
                         std::move(cp.xtwx), std::move(cp.xtwz), yty};
}

namespace {

// Σ_i pw_i·(y_i − x_iᵀβ)², rows taken in blocks so that X·β never exists in full.
double weighted_rss(const GaussianProblem& problem, const Vector& beta) {
  constexpr Index kBlock = 4096;
  const RowBlockSource& x = problem.x;
  const Index n = x.rows();
  Vector f(std::min(n, kBlock));
  Matrix scratch;
  double rss = 0.0;
  for (Index start = 0; start < n; start += kBlock) {
    // The first block is always summed; after a cancel request the returned sum covers only the
    // blocks already read.
    if (start > 0 && cancel_requested()) break;  // partial; the caller's scope reports it
    const Index rows = std::min(kBlock, n - start);
    f.head(rows).noalias() = x.block(start, rows, scratch) * beta;
    for (Index r = 0; r < rows; ++r) {
      const Index i = start + r;
      const double e = problem.y[i] - f[r];
      rss += problem.prior_weights ? (*problem.prior_weights)[i] * e * e : e * e;
    }
  }
  return rss;
}

// The same sum from the cross-products, yᵀWy − 2βᵀc + βᵀGβ, in O(p²). It cancels when
// the fit is close to exact, so below a millionth of yᵀWy the rows are summed instead.
double rss_from_crossproducts(const GaussianProblem& problem, const Vector& beta) {
  const double rss = problem.yty - 2.0 * beta.dot(problem.rhs) + beta.dot(problem.gram * beta);
  // Example: with yᵀWy = 100 the cut is 1e-4, so a formula value of 5e-5 falls back to summing the
  // rows.
  if (rss > 1e-6 * problem.yty) return rss;
  return weighted_rss(problem, beta);
}

Result<InnerFit> solve(const GaussianProblem& problem, const VectorView& rho, bool exact_rss) {
  VORSK_COUNT(inner_fits);
  Matrix a = problem.gram;
  if (!problem.penalties.empty()) a += total_penalty(problem.penalties, rho, problem.spans);
  VORSK_ASSIGN_OR_RETURN(PenalizedSolve solved, solve_penalized(a, problem.rhs));
  InnerFit fit;
  fit.beta = std::move(solved.x);
  fit.factor = std::move(solved.factor);
  fit.deviance = exact_rss ? weighted_rss(problem, fit.beta) : rss_from_crossproducts(problem, fit.beta);
  // With the identity link z = y and W = pw, so the working RSS equals the deviance.
  fit.working_rss = fit.deviance;
  fit.n = static_cast<std::uint64_t>(problem.x.rows());
  fit.p = static_cast<std::uint64_t>(problem.x.cols());
  fit.iterations = 1;
  fit.converged = true;
  return fit;
}

}  // namespace

Result<InnerFit> closed_form_summary(const GaussianProblem& problem, const VectorView& rho) {
  return solve(problem, rho, false);
}

Result<InnerFit> closed_form(const GaussianProblem& problem, const VectorView& rho) {
  VORSK_ASSIGN_OR_RETURN(InnerFit fit, solve(problem, rho, true));
  const Index n = problem.x.rows();
  row_products(problem.x, fit.beta, fit.mu);
  // Under the identity link with no offset, η equals μ = X·β.
  fit.eta = fit.mu;
  fit.weights = problem.prior_weights ? *problem.prior_weights : Vector::Ones(n);
  fit.z = problem.y;
  return fit;
}

}  // namespace vorsk
