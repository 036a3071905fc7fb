#include <gtest/gtest.h>

#include <Eigen/Cholesky>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "design/design.hpp"
#include "family/elf.hpp"
#include "fit/quantile.hpp"
#include "inner/armijo.hpp"
#include "linalg/kernels.hpp"

#include "test_support.hpp"

namespace vorsk {
namespace {

using test_support::bfgs_minimise;
using test_support::kInf;
using test_support::kNaN;
using test_support::vec;

// λ·log(1 + e^(r/λ)) − (1 − τ)·r + λ·(τ·log τ + (1 − τ)·log(1 − τ)) in long double,
// for |r/λ| small enough that the naive form is exact to double precision.
double reference_loss(double tau, double lambda, double r) {
  const long double t = tau, l = lambda, x = r;
  return static_cast<double>(l * std::log1p(std::exp(x / l)) - (1.0L - t) * x +
                             l * (t * std::log(t) + (1.0L - t) * std::log(1.0L - t)));
}

TEST(Elf, LossMatchesTheDirectFormAndStaysFiniteFarOut) {
  for (double tau : {0.05, 0.5, 0.9})
    for (double lambda : {0.01, 1.0, 7.0})
      for (double r : {-30.0, -2.5, -0.1, 0.0, 0.04, 1.0, 12.0}) {
        if (std::abs(r / lambda) > 30.0) continue;
        const double want = reference_loss(tau, lambda, r);
        EXPECT_NEAR(elf_loss(tau, lambda, r), want, 1e-12 * (1.0 + std::abs(want))) << tau << " " << lambda << " " << r;
      }
  EXPECT_NEAR(elf_loss(0.5, 1.0, 0.0), 0.0, 1e-15);
  // r/λ = 800: the softplus is r/λ itself plus e^(−800), which underflows.
  const double constant = 2.0 * (0.3 * std::log(0.3) + 0.7 * std::log(0.7));
  EXPECT_DOUBLE_EQ(elf_loss(0.3, 2.0, 1600.0), 1600.0 - 0.7 * 1600.0 + constant);
  EXPECT_DOUBLE_EQ(elf_loss(0.3, 2.0, -1600.0), 0.7 * 1600.0 + constant);
}

// exp(κ − ρ(r)/σ) is a density in r: it integrates to 1 for every τ, σ and λ, which
// checks the loss and the saturated term of the score together.
TEST(Elf, SaturatedTermNormalisesTheDensity) {
  struct Case {
    double tau, sigma, lambda;
  };
  for (const Case c : {Case{0.5, 1.0, 1.0}, Case{0.1, 0.3, 0.05}, Case{0.9, 0.2, 0.7}, Case{0.25, 2.0, 2.0}}) {
    const Elf f{c.tau, c.sigma, c.lambda};
    const double kappa = f.log_saturated(Vector::Zero(1), 1.0);
    EXPECT_DOUBLE_EQ(f.log_saturated(Vector::Zero(3), 1.0), 3.0 * kappa);
    const double reach = 80.0 * c.sigma / std::min(c.tau, 1.0 - c.tau) + 40.0 * c.lambda;
    const int steps = 400000;
    const double h = 2.0 * reach / steps;
    double integral = 0.0;
    for (int i = 0; i <= steps; ++i) {
      const double r = -reach + h * i;
      const double v = std::exp(kappa - elf_loss(c.tau, c.lambda, r) / c.sigma);
      integral += (i == 0 || i == steps) ? 0.5 * v : v;
    }
    EXPECT_NEAR(integral * h, 1.0, 1e-7) << c.tau << " " << c.sigma << " " << c.lambda;
  }
}

// w is the second η-derivative of ρ(y − η)/σ and g minus its first.
TEST(Elf, WorkingWeightAndGradientAreTheLossDerivatives) {
  const double tau = 0.2, sigma = 0.4, lambda = 0.3;
  auto loss = [&](double eta, double y) { return elf_loss(tau, lambda, y - eta) / sigma; };
  for (double r : {-2.0, -0.3, 0.0, 0.1, 1.5}) {
    const double eta = 0.7, y = eta + r, e = 1e-4;
    const ElfWorking got = elf_working(tau, sigma, lambda, r, eta);
    const double first = (loss(eta + e, y) - loss(eta - e, y)) / (2.0 * e);
    const double second = (loss(eta + e, y) - 2.0 * loss(eta, y) + loss(eta - e, y)) / (e * e);
    EXPECT_NEAR(got.g, -first, 1e-7) << r;
    EXPECT_NEAR(got.w, second, 1e-5) << r;
    EXPECT_DOUBLE_EQ(got.z, eta + got.g / got.w);
  }
  const ElfWorking at_zero = elf_working(0.5, 1.0, 1.0, 0.0, 3.0);
  EXPECT_DOUBLE_EQ(at_zero.w, 0.25);
  EXPECT_DOUBLE_EQ(at_zero.g, 0.0);
  // Far out the weight underflows and z falls back to η instead of dividing by it.
  const ElfWorking far = elf_working(0.5, 1.0, 0.01, 50.0, 3.0);
  EXPECT_LT(far.w, 1e-12);
  EXPECT_DOUBLE_EQ(far.z, 3.0);
}

TEST(Elf, ValidationMessagesInOrder) {
  struct Case {
    Elf f;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{0.0, 1.0, 1.0}, "ELF τ must be in (0, 1); got 0"},
      {{1.0, -1.0, 1.0}, "ELF τ must be in (0, 1); got 1"},
      {{kNaN, 0.0, 0.0}, "ELF τ must be in (0, 1); got NaN"},
      {{0.5, 0.0, 1.0}, "ELF σ and λ must be > 0; got σ=0 λ=1"},
      {{0.5, 1.0, -2.0}, "ELF σ and λ must be > 0; got σ=1 λ=-2"},
      {{0.5, kInf, 1.0}, "ELF σ and λ must be finite; got σ=inf λ=1"},
      {{0.5, 1.0, kInf}, "ELF σ and λ must be finite; got σ=1 λ=inf"},
      {{0.5, 1e-160, 1e-160}, "ELF σ·λ must be at least the smallest normal double; got σ=0.000"},
      {{0.5, kNaN, kNaN}, ""},
      {{0.01, 1e-300, 1e300}, ""},
  };
  for (const Case& c : cases) {
    const Status s = c.f.validate();
    if (c.message.empty()) {
      EXPECT_TRUE(s.ok()) << s.error().message();
    } else {
      ASSERT_FALSE(s.ok()) << c.message;
      EXPECT_EQ(s.error().kind(), VorskError::Kind::InvalidParameter);
      const std::string& got = s.error().message();
      // Tiny numbers print as long plain decimals: their start is enough.
      if (c.message.ends_with("0.000")) EXPECT_TRUE(got.starts_with(c.message)) << got;
      else EXPECT_EQ(got, c.message);
    }
  }
}

// Heteroscedastic data with one cr smooth: the problem and its design.
struct Simulated {
  Design design;
  ElfProblem problem;
};

Simulated simulate(std::size_t n, double tau, double sigma, double lambda, std::uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  std::normal_distribution<double> noise(0.0, 1.0);
  Vector x(static_cast<Index>(n)), y(static_cast<Index>(n));
  for (Index i = 0; i < x.size(); ++i) {
    x[i] = unif(gen);
    y[i] = std::sin(6.0 * x[i]) + (0.2 + 0.5 * x[i]) * noise(gen);
  }
  const Matrix xm = x;
  auto design = single_smooth_design(SmoothKind::Cr, InputMatrix(xm), 8);
  EXPECT_TRUE(design.ok());
  Simulated sim{std::move(design).value(), {}};
  sim.problem.penalties = sim.design.penalties;
  sim.problem.x = sim.design.model_matrix;
  sim.problem.y = y;
  sim.problem.family = Elf{tau, sigma, lambda};
  return sim;
}

TEST(ArmijoFit, ReachesTheMinimiserFoundByAnIndependentQuasiNewton) {
  struct Case {
    double tau, sigma, lambda, rho;
  };
  std::uint32_t seed = 3;
  for (const Case c : {Case{0.5, 0.05, 0.05, 0.0}, Case{0.1, 0.15, 0.15, 3.0}, Case{0.85, 0.4, 0.02, -2.0}}) {
    const Simulated sim = simulate(300, c.tau, c.sigma, c.lambda, seed++);
    const Vector rho = Vector::Constant(1, c.rho);
    const auto fitted = armijo_fit(sim.problem, rho);
    ASSERT_TRUE(fitted.ok()) << fitted.error().display();
    const InnerFit& fit = *fitted;
    EXPECT_TRUE(fit.converged);

    const Matrix s_lambda = total_penalty(sim.problem.penalties, rho);
    auto objective = [&](const Vector& b) { return elf_objective(sim.problem, s_lambda, b); };
    const Vector reference = bfgs_minimise(objective, Vector::Zero(fit.beta.size()));
    EXPECT_LT((fit.beta - reference).cwiseAbs().maxCoeff(), 1e-5 * (1.0 + reference.cwiseAbs().maxCoeff()))
        << c.tau;
    EXPECT_LE(objective(fit.beta), objective(reference) + 1e-8);

    // The reported quantities at β̂: D = Σ 2ρ(r)/σ twice, μ = η, and the factor of the
    // ridged Hessian.
    double d = 0.0;
    for (Index i = 0; i < sim.problem.y.size(); ++i)
      d += 2.0 * elf_loss(c.tau, c.lambda, sim.problem.y[i] - fit.eta[i]) / c.sigma;
    EXPECT_NEAR(fit.deviance, d, 1e-9 * d);
    EXPECT_EQ(fit.working_rss, fit.deviance);
    EXPECT_EQ(fit.mu, fit.eta);
    const Matrix xd = sim.problem.x.dense();
    Matrix h = xd.transpose() * fit.weights.asDiagonal() * xd + s_lambda;
    h.diagonal().array() += std::max(1.0, h.diagonal().cwiseAbs().maxCoeff()) * 1e-7;
    EXPECT_LT((fit.factor * fit.factor.transpose() - h).cwiseAbs().maxCoeff(), 1e-9 * h.cwiseAbs().maxCoeff());
  }
}

TEST(ArmijoFit, IterationAndLineSearchLimits) {
  Simulated sim = simulate(200, 0.3, 0.1, 0.1, 21);
  const Vector rho = Vector::Constant(1, 1.0);
  const Vector start = Vector::Constant(sim.problem.x.cols(), 0.25);
  sim.problem.beta_start = start;

  sim.problem.settings.max_iter = 0;
  auto fit = armijo_fit(sim.problem, rho);
  ASSERT_TRUE(fit.ok());
  EXPECT_EQ(fit->beta, start);
  EXPECT_FALSE(fit->converged);
  EXPECT_EQ(fit->iterations, 0u);

  // No trial step allowed: the first line search fails and β stays where it was.
  sim.problem.settings.max_iter = 50;
  sim.problem.settings.max_halvings = 0;
  fit = armijo_fit(sim.problem, rho);
  ASSERT_TRUE(fit.ok());
  EXPECT_EQ(fit->beta, start);
  EXPECT_FALSE(fit->converged);
  EXPECT_EQ(fit->iterations, 1u);

  // Restarted at its own minimiser, a step that changes J only by rounding is accepted.
  sim.problem.settings.max_halvings = 20;
  sim.problem.beta_start.reset();
  const auto first = armijo_fit(sim.problem, rho);
  ASSERT_TRUE(first.ok() && first->converged);
  sim.problem.beta_start = first->beta;
  const auto again = armijo_fit(sim.problem, rho);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->converged);
  EXPECT_EQ(again->iterations, 1u);
  EXPECT_LT((again->beta - first->beta).cwiseAbs().maxCoeff(), 1e-7);

  // Parameters are checked before anything is computed.
  sim.problem.family.sigma = 0.0;
  const auto refused = armijo_fit(sim.problem, rho);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "ELF σ and λ must be > 0; got σ=0 λ=0.1");
}

// The automatic σ is 0.05·√(2π·v)/ln 4 · max(1, 1/(4τ(1 − τ))) with v the mean squared
// residual of the penalised least-squares fit at λ = 1, here computed independently.
TEST(FitQuantile, AutomaticSigmaFollowsTheResidualsOfTheWarmStart) {
  const Simulated sim = simulate(400, 0.5, 1.0, 1.0, 8);
  const Matrix x = sim.design.model_matrix.dense();
  const Matrix a = x.transpose() * x + sim.design.penalties[0];
  const Vector beta0 = a.ldlt().solve(x.transpose() * sim.problem.y);
  const double v = (sim.problem.y - x * beta0).squaredNorm() / 400.0;
  const double at_median = 0.05 * std::sqrt(6.283185307179586 * v) / std::log(4.0);

  for (double tau : {0.5, 0.1, 0.97}) {
    const Simulated again = simulate(400, 0.5, 1.0, 1.0, 8);
    const auto fitted = fit_quantile(again.design, InputVector(again.problem.y), QuantileRequest{tau, 0.0, kNaN});
    ASSERT_TRUE(fitted.ok()) << fitted.error().display();
    EXPECT_NEAR(fitted->scale, at_median * std::max(1.0, 1.0 / (4.0 * tau * (1.0 - tau))), 1e-10 * at_median);
    EXPECT_TRUE(fitted->converged);
    EXPECT_EQ(fitted->link_kind, LinkKind::Identity);
    EXPECT_EQ(fitted->shape_params.size(), 0);
  }
  // The floor: residuals of an exact fit.
  EXPECT_DOUBLE_EQ(automatic_elf_sigma(0.0, 0.5), 0.05 * std::sqrt(6.283185307179586e-6) / std::log(4.0));
}

}  // namespace
}  // namespace vorsk
