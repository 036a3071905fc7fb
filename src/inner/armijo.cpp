/*
 * Fits the coefficients of an extended log-F model at fixed log smoothing parameters rho, using
 * damped Newton steps on the penalised loss. Each iteration turns the residuals into working
 * weights and gradients and solves (XᵀWX + S_λ + ridge)·target = Xᵀ(W·Xβ + g). It then halves the
 * step from β toward that target until elf_objective does not rise. The iteration ends when the
 * largest coefficient change falls below tol, when no halving is accepted, or after max_iter
 * passes. The weights, working response, deviance and Cholesky factor are then recomputed once at
 * the final β.
 */
#include "inner/armijo.hpp"

#include <cmath>
#include <limits>

#include "common/cancel.hpp"
#include "common/counters.hpp"
#include "linalg/kernels.hpp"
#include "linalg/lapack.hpp"

namespace vorsk {

namespace {

// The ridge is scaled by add_ridge and added to the Hessian diagonal before every Cholesky
// factorisation here.
constexpr double kRidge = 1e-7;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Σ_i w_i·2·ρ(y_i − η_i)/σ, +∞ at the first term that is not finite.
double elf_loss_sum(const Elf& f, const Vector& y, const Vector& eta, const std::optional<Vector>& pw) {
  double d = 0.0;
  for (Index i = 0; i < y.size(); ++i) {
    // After a stop, the partial sum so far is returned.
    if (stop_at_row(i)) break;
    double term = 2.0 * elf_loss(f.tau, f.lambda, y[i] - eta[i]) / f.sigma;
    if (pw) term *= (*pw)[i];
    // A single infinite or NaN term makes the whole sum +∞, which the line search treats as a
    // rejected step.
    if (!std::isfinite(term)) return kInfinity;
    d += term;
  }
  return d;
}

// H + s·1e-7·I with s = max(1, max_i |H_ii|), NaN diagonal entries ignored.
void add_ridge(Matrix& h) {
  double s = 1.0;
  for (Index i = 0; i < h.rows(); ++i) {
    const double a = std::abs(h(i, i));
    if (a > s) s = a;
  }
  // Example: if the largest diagonal magnitude is 300, every diagonal entry gains 3e-5. If all
  // magnitudes are at most 1, the shift is 1e-7.
  h.diagonal().array() += s * kRidge;
}

// Largest |a_j − b_j|, NaN differences ignored.
double largest_change(const Vector& a, const Vector& b) {
  double m = 0.0;
  for (Index j = 0; j < a.size(); ++j) {
    const double d = std::abs(a[j] - b[j]);
    if (d > m) m = d;
  }
  return m;
}

}  // namespace

double elf_objective(const ElfProblem& problem, const MatrixView& s_lambda, const VectorView& beta) {
  Vector eta;
  row_products(problem.x, beta, eta);
  // The offset enters η but not the penalty, which depends on β alone.
  if (problem.offset) eta += *problem.offset;
  const double loss = elf_loss_sum(problem.family, problem.y, eta, problem.prior_weights);
  if (!std::isfinite(loss)) return kInfinity;
  return loss + beta.dot(s_lambda * beta);
}

Result<InnerFit> armijo_fit(const ElfProblem& problem, const VectorView& rho) {
  VORSK_COUNT(inner_fits);
  const Elf& f = problem.family;
  VORSK_RETURN_IF_ERROR(f.validate());
  const ModelMatrix& x = problem.x;
  const Vector& y = problem.y;
  const Index n = x.rows();
  const Index p = x.cols();

  const Matrix s_lambda = penalty_at(problem.penalties, rho, problem.spans, p);
  // Without a start, β begins at zero. The objective at the start is the bar the first step must
  // meet.
  Vector beta = problem.beta_start ? *problem.beta_start : Vector::Zero(p);
  double objective = elf_objective(problem, s_lambda, beta);

  Vector eta(n), w(n), v(n);
  bool converged = false;
  std::uint64_t iterations = 0;
  for (std::uint64_t iter = 0; iter < problem.settings.max_iter; ++iter) {
    iterations = iter + 1;
    if (cancel_requested()) return VorskError::cancelled();
    // The Newton system; Xᵀ·(w⊙η + g) is Xᵀ·W·z without dividing by w.
    row_products(x, beta, eta);
    for (Index i = 0; i < n; ++i) {
      if (stop_at_row(i)) break;
      // Here eta is Xβ without the offset; the offset only shifts the residual, so v stays in
      // terms of Xβ.
      const double residual = problem.offset ? y[i] - (eta[i] + (*problem.offset)[i]) : y[i] - eta[i];
      const double pr = elf_probability(residual, f.lambda);
      // The curvature and gradient of each row's loss both carry 1/σ, and prior weights scale both
      // together.
      w[i] = pr * (1.0 - pr) / (f.sigma * f.lambda);
      double g = (pr + f.tau - 1.0) / f.sigma;
      if (problem.prior_weights) {
        w[i] *= (*problem.prior_weights)[i];
        g *= (*problem.prior_weights)[i];
      }
      v[i] = w[i] * eta[i] + g;
    }
    VORSK_COUNT(crossproducts);
    Matrix h = weighted_gram(x, w);
    if (cancel_requested()) return VorskError::cancelled();  // the product may be partial
    h += s_lambda;
    add_ridge(h);
    auto l = cholesky_lower(h);
    if (failed(l)) return VorskError::singular_system("ELF Cholesky: " + failure(l).display());
    const Matrix factor = take(std::move(l));
    // The solve gives the full Newton target. Subtracting β turns it into a direction, so t = 1
    // lands exactly on the target.
    const Vector direction = solve_lower_transposed(factor, solve_lower(factor, transposed_product(x, v))) - beta;

    // Backtracking: accept the first step whose objective is finite and does not exceed
    // the current one by more than 1e-10.
    double t = 1.0;
    bool accepted = false;
    Vector beta_new;
    double objective_new = kInfinity;
    for (std::uint64_t trial = 0; trial < problem.settings.max_halvings; ++trial) {
      beta_new = beta + t * direction;
      objective_new = elf_objective(problem, s_lambda, beta_new);
      // The 1e-10 slack accepts a step whose objective changes only by rounding.
      if (std::isfinite(objective_new) && objective_new <= objective + 1e-10) {
        accepted = true;
        break;
      }
      t *= 0.5;
    }
    // If every halving is rejected, the loop ends with β unchanged and converged still false.
    if (!accepted) break;
    const double change = largest_change(beta_new, beta);
    beta = std::move(beta_new);
    objective = objective_new;
    // Convergence is judged on the change made by the step just accepted.
    if (change < problem.settings.tol) {
      converged = true;
      break;
    }
  }

  // The final quantities at the final β.
  // The working response z is that of X·β; η includes the offset.
  InnerFit fit;
  row_products(x, beta, fit.eta);
  Vector z(n);
  double d = 0.0;
  for (Index i = 0; i < n; ++i) {
    if (stop_at_row(i)) break;
    const double linear = fit.eta[i];
    if (problem.offset) fit.eta[i] += (*problem.offset)[i];
    const double r = y[i] - fit.eta[i];
    const double pr = elf_probability(r, f.lambda);
    // This gives the same value as the loop's weight, pr(1 − pr)/(σλ), written with a factor of 2
    // and its half.
    w[i] = (2.0 * pr * (1.0 - pr) / f.lambda) / f.sigma * 0.5;
    double g = (pr + f.tau - 1.0) / f.sigma;
    double loss = 2.0 * elf_loss(f.tau, f.lambda, r) / f.sigma;
    if (problem.prior_weights) {
      const double pw = (*problem.prior_weights)[i];
      w[i] *= pw;
      g *= pw;
      loss *= pw;
    }
    // Rows whose weight is at or below 1e-12 take the linear predictor as working response,
    // avoiding division by a near-zero weight.
    z[i] = w[i] > 1e-12 ? linear + g / w[i] : linear;
    d += loss;
  }
  VORSK_COUNT(crossproducts);
  Matrix h = weighted_gram(x, w);
  if (cancel_requested()) return VorskError::cancelled();
  h += s_lambda;
  add_ridge(h);
  auto l = cholesky_lower(h);
  if (failed(l)) return VorskError::singular_system("Cholesky failed: " + failure(l).display());

  fit.factor = take(std::move(l));
  fit.beta = std::move(beta);
  fit.mu = fit.eta;
  fit.weights = std::move(w);
  fit.z = std::move(z);
  fit.deviance = d;
  // The working residual sum is reported as the deviance itself.
  fit.working_rss = d;
  fit.n = static_cast<std::uint64_t>(n);
  fit.p = static_cast<std::uint64_t>(p);
  fit.iterations = iterations;
  fit.converged = converged;
  return fit;
}

}  // namespace vorsk
