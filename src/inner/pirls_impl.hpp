#pragma once
// PIRLS body; included only by the file that instantiates it for each family.
//
// At iterate β with η = X·β, μ = g⁻¹(η):
//   W_i = pw_i / (V(μ_i)·g′(μ_i)²),  z_i = η_i + (y_i − μ_i)·g′(μ_i)
//   β_new = (Xᵀ·W·X + S_λ)⁻¹·Xᵀ·W·z
// A candidate is halved toward the last accepted iterate while its penalised deviance
// P = D + βᵀ·S_λ·β is not finite or (after the first iteration) rises by more than
// τ = (|P_old| + 0.1)·10·2⁻²⁶. The fit has converged when the unpenalised deviance
// changes by less than tol relative to its previous value.

#include <cmath>
#include <utility>

#include "common/cancel.hpp"
#include "common/counters.hpp"
#include "inner/pirls.hpp"
#include "inner/step_halving.hpp"
#include "linalg/kernels.hpp"

namespace vorsk {

namespace pirls_detail {


// W = pw/(V·g′²), evaluated as pw·(1/g′)·((1/g′)/V) so that a floored mean (g′ = 1e300
// for the log link at μ = 0) gives pw·1e-300 instead of overflowing g′² to zero weight.
template <Family F>
double working_weight(const F& f, double pw, double mu, double gp) {
  const double inv = 1.0 / gp;
  return pw * inv * (inv / f.variance(mu));
}

// The family's start: η⁰ = g(μ⁰(y)) and μ = g⁻¹(η⁰).
template <Family F>
void start_point(const F& f, const Vector& y, Vector& eta, Vector& mu) {
  for (Index i = 0; i < y.size(); ++i) {
    if (stop_at_row(i)) break;
    eta[i] = f.link(f.initial_mu(y[i]));
  }
  for (Index i = 0; i < y.size(); ++i) {
    if (stop_at_row(i)) break;
    mu[i] = f.inverse_link(eta[i]);
  }
}

// The first iterate: the problem's η⁰ where it gives one, otherwise the family's start.
template <Family F>
void start_iterate(const InnerProblem<F>& problem, const F& f, Vector& eta, Vector& mu) {
  if (!problem.eta_start) return start_point(f, problem.y, eta, mu);
  eta = *problem.eta_start;
  for (Index i = 0; i < eta.size(); ++i) {
    if (stop_at_row(i)) break;
    mu[i] = f.inverse_link(eta[i]);
  }
}

// Working weights and responses at (η, μ); with an offset the response is that of X·β,
// z − offset.
template <Family F>
void working_quantities(const F& f, const Vector& y, const Vector& pw, const Vector& eta, const Vector& mu,
                        const std::optional<Vector>& offset, Vector& w, Vector& z) {
  for (Index i = 0; i < y.size(); ++i) {
    if (stop_at_row(i)) break;
    const double gp = f.link_derivative(mu[i]);
    w[i] = working_weight(f, pw[i], mu[i], gp);
    z[i] = eta[i] + (y[i] - mu[i]) * gp;
  }
  if (offset) z -= *offset;
}

// The factor used when no solve has been accepted: prior weights in place of W.
inline Result<Matrix> prior_weight_factor(const RowBlockSource& x, const Vector& pw, const Matrix& s_lambda) {
  VORSK_COUNT(crossproducts);
  Matrix a = weighted_gram(x, pw) + s_lambda;
  a.diagonal().array() += penalized_jitter(a);
  auto l = cholesky_lower(a);
  if (failed(l)) return VorskError::singular_system("Cholesky failed: " + failure(l).display());
  return take(std::move(l));
}

// Inverse Gaussian correction terms from the Newton-weighted Hessian. Absent when a
// Newton weight is not finite or H^N has a (near) zero or non-finite eigenvalue.
template <Family F>
std::optional<NewtonExtension> newton_extension(const InnerProblem<F>& problem, const F& f,
                                                const Vector& pw, const Vector& rho,
                                                const Matrix& s_lambda, const InnerFit& fit) {
  const RowBlockSource& x = problem.x;
  const Index n = x.rows();
  Vector wn(n);
  Vector a(n);
  for (Index i = 0; i < n; ++i) {
    if (stop_at_row(i)) break;
    const double mu = fit.mu[i];
    const double resid = problem.y[i] - mu;
    const double r_v = f.variance_log_derivative(mu);
    const double r_g = f.link_log_derivative(mu);
    const double alpha = 1.0 + resid * (r_v + r_g);
    const double gp = f.link_derivative(mu);
    const double base = working_weight(f, pw[i], mu, gp);  // W_i without α
    wn[i] = alpha * base;
    if (!std::isfinite(wn[i])) return std::nullopt;
    // dW^N/dη = (dα/dμ − α·(V′/V + 2·g″/g′))·base·dμ/dη, with dμ/dη = max(μ, floor).
    const double dalpha =
        (f.variance_log_derivative_slope(mu) + f.link_log_derivative_slope(mu)) * resid - (r_v + r_g);
    // Only an overflowed mean is left out: a cut at a fixed μ would depend on the units of y.
    const double slope = (dalpha - alpha * (r_v + 2.0 * r_g)) * base * std::max(mu, kFloor);
    a[i] = std::isfinite(slope) ? slope : 0.0;
  }
  VORSK_COUNT(crossproducts);
  const Matrix hn = weighted_gram(x, wn) + s_lambda;
  auto decomposition = eigh(hn);
  if (failed(decomposition)) return std::nullopt;
  const Eigh e = take(std::move(decomposition));
  NewtonExtension ext;
  for (Index k = 0; k < e.values.size(); ++k) {
    const double v = e.values[k];
    if (!std::isfinite(v) || std::abs(v) < 1e-300) return std::nullopt;
    ext.log_det += std::log(std::abs(v));
  }
  const Matrix hn_inv = e.vectors * e.values.cwiseInverse().asDiagonal() * e.vectors.transpose();
  ext.c = row_quadratic_forms(x, hn_inv);  // leverages x_iᵀ·(H^N)⁻¹·x_i
  ext.a = std::move(a);
  ext.t_tilde.resize(static_cast<Index>(problem.penalties.size()));
  for (std::size_t j = 0; j < problem.penalties.size(); ++j) {
    const double lambda = std::exp(rho[static_cast<Index>(j)]);
    const Matrix& s = problem.penalties[j];
    // tr((H^N)⁻¹·λS) as a sum of elementwise products: O(p²), not O(p³).
    ext.t_tilde[static_cast<Index>(j)] = lambda * hn_inv.cwiseProduct(s.transpose()).sum();
    const Vector dbeta = -(hn_inv * (lambda * (s * fit.beta)));
    ext.b.emplace_back();
    row_products(x, dbeta, ext.b.back());
  }
  return ext;
}

}  // namespace pirls_detail

template <Family F>
Result<InnerFit> pirls_body(const InnerProblem<F>& problem, const F& f, const VectorView& rho_view,
                            const PirlsStart* start) {
  using namespace pirls_detail;
  VORSK_COUNT(inner_fits);
  // Every pass over the rows of X goes through its block source.
  const RowBlockSource& x = problem.x;
  const Vector& y = problem.y;
  const Index n = x.rows();
  const Index p = x.cols();
  const Vector rho = rho_view;
  const PenalisedAt at = penalised_at(problem, rho);
  const Matrix& s_lambda = at.s_lambda;
  const Vector& pw = at.pw;
  const Vector* pw_ptr = &pw;

  // The last accepted iterate (eta, mu) and the candidate under test (eta_c, mu_c).
  Vector eta(n), mu(n), eta_c(n), mu_c(n);
  start_iterate(problem, f, eta, mu);

  // Deviance of the candidate β, and the finiteness test of every η_i, μ_i and
  // unweighted d(y_i, μ_i).
  auto evaluate = [&](const Vector& beta) {
    row_products(x, beta, eta_c);
    if (problem.offset) eta_c += *problem.offset;
    for (Index i = 0; i < n; ++i) {
      if (stop_at_row(i)) break;
      mu_c[i] = f.inverse_link(eta_c[i]);
    }
    const CandidateDeviance d = candidate_deviance(f, y, eta_c, mu_c, pw_ptr);
    return penalised_candidate(d.deviance, d.finite, beta, s_lambda);
  };

  double d_old = start != nullptr ? start->deviance : deviance(f, y, mu, pw_ptr);
  Vector beta_old = Vector::Zero(p);
  double p_old = d_old;
  Vector w = Vector::Ones(n);
  Vector z = eta;  // overwritten by the first iteration
  std::optional<Matrix> factor;
  bool converged = false;
  std::uint64_t iterations = 0;

  const std::uint64_t max_iter = problem.settings.max_iter;
  for (std::uint64_t iter = 0; iter < max_iter; ++iter) {
    iterations = iter + 1;
    if (cancel_requested()) return VorskError::cancelled();
    // 1) working weights and responses at the accepted iterate
    working_quantities(f, y, pw, eta, mu, problem.offset, w, z);
    // 2-3) penalised weighted least squares
    CrossProducts cp;
    if (iter == 0 && start != nullptr) {
      cp = start->products;
    } else {
      VORSK_COUNT(crossproducts);
      cp = weighted_crossproducts(x, w, z);
      if (cancel_requested()) return VorskError::cancelled();  // the products may be partial
    }
    cp.xtwx += s_lambda;
    auto solved = solve_penalized(cp.xtwx, cp.xtwz);
    if (!solved.ok()) {
      VorskError e = std::move(solved).error();
      if (e.kind() == VorskError::Kind::SingularSystem)
        return VorskError::singular_system("PIRLS factor: " + e.message());
      return e;
    }
    Vector beta = std::move(solved->x);
    // 4) the candidate's deviance
    StepCandidate c = evaluate(beta);
    // 5-7) accept, or halve toward the last accepted iterate; 8) still rejected: keep the
    // last accepted iterate and the factor that produced it
    if (!halve_until_accepted(beta, beta_old, c, iter == 0, p_old, evaluate)) break;
    // 9) accept
    beta_old = std::move(beta);
    eta.swap(eta_c);
    mu.swap(mu_c);
    factor = std::move(solved->factor);
    if (iter > 0 && std::abs(d_old - c.deviance) / (std::abs(d_old) + 1e-30) < problem.settings.tol) {
      d_old = c.deviance;
      converged = true;
      break;
    }
    // 10)
    d_old = c.deviance;
    p_old = c.penalised;
  }

  if (!factor) {
    VORSK_ASSIGN_OR_RETURN(Matrix l, prior_weight_factor(x, pw, s_lambda));
    factor = std::move(l);
  }

  InnerFit fit;
  fit.beta = std::move(beta_old);
  fit.eta = std::move(eta);
  fit.mu = std::move(mu);
  fit.working_rss = working_rss(w, z, fit.eta, problem.offset);
  fit.weights = std::move(w);
  fit.z = std::move(z);
  fit.factor = std::move(*factor);
  fit.deviance = d_old;
  fit.n = static_cast<std::uint64_t>(n);
  fit.p = static_cast<std::uint64_t>(p);
  fit.iterations = iterations;
  fit.converged = converged;
  if constexpr (requires { F::kNewtonCorrection; }) {
    fit.newton_extension = newton_extension(problem, f, pw, rho, s_lambda, fit);
  }
  return fit;
}

template <Family F>
Result<InnerFit> pirls_with_family(const InnerProblem<F>& problem, const F& f, const VectorView& rho) {
  return pirls_body(problem, f, rho, nullptr);
}

template <Family F>
Result<InnerFit> pirls(const InnerProblem<F>& problem, const VectorView& rho) {
  const bool cached = problem.start && !problem.eta_start;
  return pirls_body(problem, problem.family, rho, cached ? &*problem.start : nullptr);
}

template <Family F>
PirlsStart pirls_start(const InnerProblem<F>& problem) {
  using namespace pirls_detail;
  const Index n = problem.x.rows();
  const Vector pw = prior_weights_or_ones(problem.prior_weights, n);
  Vector eta(n), mu(n), w(n), z(n);
  start_point(problem.family, problem.y, eta, mu);
  working_quantities(problem.family, problem.y, pw, eta, mu, problem.offset, w, z);
  PirlsStart start;
  start.deviance = deviance(problem.family, problem.y, mu, &pw);
  VORSK_COUNT(crossproducts);
  start.products = weighted_crossproducts(problem.x, w, z);
  return start;
}

}  // namespace vorsk
