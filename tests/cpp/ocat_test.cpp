/*
 * Checks the ordered-category logistic family Ocat and the full-Newton inner solver built on it.
 * The family tests cover construction errors, cutpoint layout, rounding of responses to
 * categories, and category probabilities checked against an independent tail-difference formula.
 * They also cover the floor on underflowed probabilities and the derivatives, checked against
 * finite differences of the unit deviance. The solver tests simulate ordered responses from a
 * latent logistic model and compare newton_fit's coefficients and record with a separate
 * quasi-Newton minimisation of a reference objective. Small hand-built problems cover the
 * zero-iteration start, step halving, a singular system and cancellation polling.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/cancel.hpp"
#include "family/ocat.hpp"
#include "inner/newton.hpp"

#include "test_support.hpp"

namespace vorsk {
namespace {

using test_support::kInf;
using test_support::bfgs_minimise;
using test_support::numeric_gradient;
using test_support::kNaN;
using test_support::mat;
using test_support::vec;

// Derives the category count from the thresholds so that create's length rule always holds: theta
// {0.7, -1.2} gives R = 4.
Ocat make_ocat(const std::vector<double>& theta) {
  auto made = Ocat::create(vec(theta), theta.size() + 2);
  EXPECT_TRUE(made.ok());
  return made.value();
}

// F(b) − F(a) through the symmetry F(x) = 1 − F(−x): whenever the interval lies on one
// side of 0, the difference of the two tails, which are small there and exact.
double reference_probability(double a, double b) {
  // Plain logistic CDF; for very negative t the exponential overflows and the result is exactly 0,
  // never NaN.
  auto cdf = [](double t) { return 1.0 / (1.0 + std::exp(-t)); };
  // Both ends at or below 0: both CDF values are small, so subtracting them keeps relative
  // accuracy in the lower tail.
  if (b <= 0.0) return cdf(b) - cdf(a);
  // Both ends at or above 0: mirrored to the lower tail, e.g. a = 2, b = 5 gives F(−2) − F(−5).
  if (a >= 0.0) return cdf(-a) - cdf(-b);
  // The interval straddles 0, so neither tail is tiny and both are taken from 1: a = −1, b = 2
  // gives 1 − F(−1) − F(−2).
  return 1.0 - cdf(a) - cdf(-b);
}

// Gives R = 3, 4 and 5, including thresholds that are negative, so some cutpoint gaps are below 1.
const std::vector<std::vector<double>> kThresholds = {{0.0}, {0.7, -1.2}, {-3.0, 2.5, 0.1}};
// Spans moderate η and values such as ±1e6 where the exponentials overflow, so the extreme tails
// are exercised in every category.
const std::vector<double> kEtas = {-1e6, -800.0, -40.0, -3.7, -1.0, -0.5, 0.0, 0.3, 1.0, 2.9, 40.0, 800.0, 1e6};

// ---------------------------------------------------------------------------
// The family

TEST(Ocat, CreateRejectsWhatTheDriversCheckFirst) {
  struct Case {
    std::vector<double> theta;
    std::uint64_t n_cats;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, 2, "Ocat requires R ≥ 3, got 2"},
      {{}, 0, "Ocat requires R ≥ 3, got 0"},
      {{0.0, 0.0}, 3, "Ocat thresholds length must equal n_cats - 2"},
      {{}, 3, "Ocat thresholds length must equal n_cats - 2"},
  };
  for (const Case& c : cases) {
    const auto made = Ocat::create(vec(c.theta), c.n_cats);
    ASSERT_FALSE(made.ok()) << c.message;
    // Every creation failure is reported with the Internal kind; the message text is compared
    // exactly.
    EXPECT_EQ(made.error().kind(), VorskError::Kind::Internal);
    EXPECT_EQ(made.error().message(), c.message);
  }
  // Two thresholds with R = 4 is the smallest valid multi-gap case.
  EXPECT_TRUE(Ocat::create(vec({0.3, 0.4}), 4).ok());
}

TEST(Ocat, CutpointsArePinnedAtMinusOneAndSpacedByTheExpGaps) {
  // θ = {0} gives cutpoints −∞, −1, −1 + e⁰ = 0, +∞: the first finite cutpoint is fixed and each
  // later one adds exp of a threshold.
  const Vector three = ocat_cutpoints(make_ocat({0.0}));
  ASSERT_EQ(three.size(), 4);
  EXPECT_EQ(three[0], -kInf);
  EXPECT_EQ(three[1], -1.0);
  EXPECT_EQ(three[2], 0.0);
  EXPECT_EQ(three[3], kInf);

  const Vector five = ocat_cutpoints(make_ocat({-3.0, 2.5, 0.1}));
  ASSERT_EQ(five.size(), 6);
  EXPECT_EQ(five[1], -1.0);
  EXPECT_DOUBLE_EQ(five[2] - five[1], std::exp(-3.0));
  EXPECT_DOUBLE_EQ(five[3] - five[2], std::exp(2.5));
  EXPECT_DOUBLE_EQ(five[4] - five[3], std::exp(0.1));
  EXPECT_EQ(five[5], kInf);
}

TEST(Ocat, CategoryRoundsHalvesAwayFromZeroAndClamps) {
  const Ocat f = make_ocat({0.0});
  // Rounds half away from zero, then clamps to [1, R]: 2.5 → 3, 1.5 → 2, −2.5 → −3 → 1, 7 → 3; NaN
  // lands in category 1.
  const std::vector<std::pair<double, Index>> cases = {
      {2.5, 3}, {0.2, 1}, {7.0, 3}, {1.5, 2}, {2.49, 2}, {1.0, 1}, {3.0, 3},
      {0.5, 1}, {-0.3, 1}, {-2.5, 1}, {kNaN, 1}, {kInf, 3}, {-kInf, 1},
  };
  for (const auto& [y, k] : cases) EXPECT_EQ(f.category(y), k) << "y=" << y;
}

TEST(Ocat, ProbabilitiesMatchTheTailReferenceAndSumToOne) {
  for (const auto& theta : kThresholds) {
    const Ocat f = make_ocat(theta);
    const Vector alpha = ocat_cutpoints(f);
    const Index r = static_cast<Index>(f.n_cats());
    for (double eta : kEtas) {
      double sum = 0.0;
      for (Index k = 1; k <= r; ++k) {
        const double p = f.probability(k, eta);
        // Category k is the mass between α_{k−1} − η and α_k − η.
        const double ref = reference_probability(alpha[k - 1] - eta, alpha[k] - eta);
        // The relative tolerance is padded by 1e-300 so that a reference of exactly 0 still
        // passes.
        EXPECT_NEAR(p, ref, 1e-12 * ref + 1e-300) << "R=" << r << " k=" << k << " eta=" << eta;
        EXPECT_GE(p, 0.0);
        sum += p;
      }
      // Allows about one rounding of 2⁻⁵² per category in the sum.
      EXPECT_NEAR(sum, 1.0, 4e-16 * static_cast<double>(r)) << "R=" << r << " eta=" << eta;
    }
  }
}

TEST(Ocat, OutermostCategoriesAtKnownPoints) {
  // θ = {0} puts the finite cutpoints at α₁ = −1 and α₂ = 0.
  const Ocat f = make_ocat({0.0});
  // Lowest category at η = 0: F(−1).
  EXPECT_DOUBLE_EQ(f.probability(1, 0.0), 1.0 / (1.0 + std::exp(1.0)));
  // Highest: 1 − F(α_{R−1} − η) with α₂ = 0.
  EXPECT_NEAR(f.probability(3, 0.4), 1.0 - 1.0 / (1.0 + std::exp(0.4)), 1e-16);
  // The unit deviance is −2·log P(1, 0) = −2·log F(−1) = 2·log(1 + e).
  EXPECT_NEAR(f.unit_deviance(1.0, 0.0), 2.0 * std::log(1.0 + std::exp(1.0)), 1e-15);
}

TEST(Ocat, UnderflowedProbabilityIsFlooredAtTheSmallestNormal) {
  const Ocat f = make_ocat({0.0});
  // F(−1 − 1e6) underflows to 0, so the raw probability is exactly zero.
  EXPECT_EQ(f.probability(1, 1e6), 0.0);
  // The deviance floors the probability at the smallest normal double, so the cost is −2·log of
  // that value, about 1416.8.
  const double floor_cost = -2.0 * std::log(2.2250738585072014e-308);
  EXPECT_EQ(ocat_deviance(f, vec({1.0}), vec({1e6}), nullptr), floor_cost);
  const Vector pw = vec({3.0, 1.0});
  // Row 1 (y = 1) pays the floor at weight 3; row 2 (y = 3) has P = 1 − F(−1e6) = 1 and costs 0,
  // so the total is 3·floor_cost.
  EXPECT_DOUBLE_EQ(ocat_deviance(f, vec({1.0, 3.0}), vec({1e6, 1e6}), &pw), 3.0 * floor_cost);
  // The derivatives stay finite at every extreme η, in every category.
  for (double eta : {-1e6, 1e6}) {
    // Checks every category at once, with one η per row.
    const OcatDerivatives d = ocat_derivatives(f, vec({1.0, 2.0, 3.0}), Vector::Constant(3, eta));
    EXPECT_TRUE(d.g.allFinite() && d.h.allFinite()) << eta;
  }
}

TEST(Ocat, DerivativesMatchCentralDifferencesOfTheDeviance) {
  const std::vector<double> etas = {-30.0, -6.0, -1.3, -0.2, 0.0, 0.45, 1.0, 2.0, 7.0, 30.0};
  for (const auto& theta : kThresholds) {
    const Ocat f = make_ocat(theta);
    const Index r = static_cast<Index>(f.n_cats());
    for (Index k = 1; k <= r; ++k) {
      // A non-integer response that rounds to k.
      const double y = static_cast<double>(k) + 0.3;
      const Vector ys = Vector::Constant(static_cast<Index>(etas.size()), y);
      const OcatDerivatives d = ocat_derivatives(f, ys, vec(etas));
      for (std::size_t i = 0; i < etas.size(); ++i) {
        const double eta = etas[i];
        auto dev = [&](double e) { return f.unit_deviance(y, e); };
        // Gradient step.
        const double e1 = 1e-5;
        const double g_fd = (dev(eta + e1) - dev(eta - e1)) / (2.0 * e1);
        // The second difference divides by e², so it takes a larger step to keep rounding error
        // from dominating.
        const double e2 = 1e-4;
        const double h_fd = (dev(eta + e2) - 2.0 * dev(eta) + dev(eta - e2)) / (e2 * e2);
        const Index j = static_cast<Index>(i);
        EXPECT_NEAR(d.g[j], g_fd, 1e-7 * std::max(1.0, std::abs(g_fd))) << "R=" << r << " k=" << k << " eta=" << eta;
        // The looser Hessian tolerance reflects the coarser second-difference estimate.
        EXPECT_NEAR(d.h[j], h_fd, 2e-5 * std::max(1.0, std::abs(h_fd))) << "R=" << r << " k=" << k << " eta=" << eta;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The full-Newton solver

// Ordered responses from a latent logistic model on a smooth of x, with an intercept, five
// Gaussian bumps and a second-difference penalty on the bump coefficients.
struct Simulated {
  // Inner problem holding the design, the responses, optional prior weights and the true family.
  InnerProblem<Ocat> problem;
  // Unscaled penalty S; the tests scale it by e^ρ to get S_λ.
  Matrix s;  // the one penalty
};

Simulated simulate(const Ocat& truth, Index n, bool weighted, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unif(0.0, 1.0);
  const Vector alpha = ocat_cutpoints(truth);
  const Index bumps = 5;
  const Index p = bumps + 1;
  Matrix x(n, p);
  Vector y(n);
  Vector pw(n);
  for (Index i = 0; i < n; ++i) {
    const double xi = unif(rng);
    x(i, 0) = 1.0;
    for (Index j = 0; j < bumps; ++j) {
      // Bump centres 0, 0.25, 0.5, 0.75, 1 with width 0.15; column 0 is the intercept.
      const double c = static_cast<double>(j) / static_cast<double>(bumps - 1);
      x(i, j + 1) = std::exp(-(xi - c) * (xi - c) / (2.0 * 0.15 * 0.15));
    }
    // Keeps u off 0 and 1 so that the logit log(u/(1−u)) stays finite.
    const double u = std::min(std::max(unif(rng), 1e-12), 1.0 - 1e-12);
    // Adding the logit of a uniform draw gives standard logistic noise on a smooth mean
    // 1.2·sin(2πx) + 0.3.
    const double latent = 1.2 * std::sin(6.283185307179586 * xi) + 0.3 + std::log(u / (1.0 - u));
    Index k = 1;
    while (k < static_cast<Index>(truth.n_cats()) && latent > alpha[k]) ++k;
    y[i] = static_cast<double>(k);
    pw[i] = weighted ? 0.5 + 1.5 * unif(rng) : 1.0;
  }
  // Three second-difference rows on columns 1..5; the intercept column stays unpenalised.
  Matrix d = Matrix::Zero(bumps - 2, p);
  for (Index j = 0; j < bumps - 2; ++j) {
    d(j, j + 1) = 1.0;
    d(j, j + 2) = -2.0;
    d(j, j + 3) = 1.0;
  }
  Simulated out;
  out.s = d.transpose() * d;
  out.problem.penalties = {out.s};
  out.problem.x = std::move(x);
  out.problem.y = std::move(y);
  // Unweighted fits leave prior_weights empty, which reference_objective reads as unit weights.
  if (weighted) out.problem.prior_weights = std::move(pw);
  out.problem.family = truth;
  return out;
}

// D(β) + βᵀ·S_λ·β from the tail reference of the probabilities, independent of the
// family's code.
double reference_objective(const InnerProblem<Ocat>& pr, const Ocat& f, const Matrix& s_lambda,
                           const Vector& beta) {
  const Vector alpha = ocat_cutpoints(f);
  const Vector eta = pr.x.dense() * beta;
  double d = 0.0;
  for (Index i = 0; i < eta.size(); ++i) {
    // Responses here are exact integers, so the cast yields the category directly.
    const Index k = static_cast<Index>(pr.y[i]);
    const double w = pr.prior_weights ? (*pr.prior_weights)[i] : 1.0;
    // −2·w·log P per row, with P from the tail reference, not from the family's own code.
    d += -2.0 * w * std::log(reference_probability(alpha[k - 1] - eta[i], alpha[k] - eta[i]));
  }
  return d + beta.dot(s_lambda * beta);
}

TEST(NewtonFit, ReachesTheMinimiserFoundByAnIndependentQuasiNewton) {
  struct Case {
    std::vector<double> truth;
    std::vector<double> fitted;  // the thresholds the solver is handed
    bool weighted;
    double rho;
  };
  // The second case hands the solver thresholds different from the truth, with weights and a small
  // λ; the third uses R = 3.
  const std::vector<Case> cases = {
      {{0.4, -0.3}, {0.4, -0.3}, false, std::log(2.0)},
      {{0.4, -0.3}, {0.1, 0.2}, true, std::log(0.05)},
      {{0.0}, {0.0}, true, std::log(30.0)},
  };
  std::uint32_t seed = 11;
  for (const Case& c : cases) {
    Simulated sim = simulate(make_ocat(c.truth), 400, c.weighted, seed++);
    const Ocat f = make_ocat(c.fitted);
    const Vector rho = vec({c.rho});
    // The family f passed here supplies the thresholds used for the fit.
    const auto fitted = newton_fit(sim.problem, f, rho);
    ASSERT_TRUE(fitted.ok()) << fitted.error().display();
    const InnerFit& fit = fitted->fit;
    EXPECT_TRUE(fit.converged);
    EXPECT_LT(fit.iterations, 50u);
    EXPECT_LT(fitted->last_change, 1e-9);

    // S_λ = e^ρ·S, matching how the solver scales its single penalty.
    const Matrix s_lambda = std::exp(c.rho) * sim.s;
    auto obj = [&](const Vector& b) { return reference_objective(sim.problem, f, s_lambda, b); };
    // An independent quasi-Newton minimiser started from zero coefficients.
    const Vector reference = bfgs_minimise(obj, Vector::Zero(sim.s.rows()));
    for (Index j = 0; j < reference.size(); ++j)
      EXPECT_NEAR(fit.beta[j], reference[j], 1e-5 * std::max(1.0, std::abs(reference[j]))) << "j=" << j;
    EXPECT_NEAR(fitted->penalized_deviance, obj(fit.beta), 1e-9 * obj(fit.beta));
    EXPECT_LE(obj(fit.beta), obj(reference) + 1e-9 * obj(reference));
    // At a true minimiser the numerical gradient of the reference objective vanishes.
    EXPECT_LT(numeric_gradient(obj, fit.beta).cwiseAbs().maxCoeff(), 1e-7);

    // The record: η = X·β̂ = μ, D at η, and the factor of the penalised Hessian at η.
    EXPECT_LT((fit.eta - sim.problem.x.dense() * fit.beta).cwiseAbs().maxCoeff(), 1e-12);
    // The record stores η itself as μ, so the comparison is exact.
    EXPECT_EQ(fit.mu, fit.eta);
    const Vector* pw = sim.problem.prior_weights ? &*sim.problem.prior_weights : nullptr;
    EXPECT_EQ(fit.deviance, ocat_deviance(f, sim.problem.y, fit.eta, pw));
    const Matrix xd = sim.problem.x.dense();
    // The penalised Hessian XᵀWX + S_λ, built from the recorded working weights.
    const Matrix h = xd.transpose() * fit.weights.asDiagonal() * xd + s_lambda;
    // The stored factor L must satisfy L·Lᵀ = H up to a relative 1e-10.
    EXPECT_LT((fit.factor * fit.factor.transpose() - h).cwiseAbs().maxCoeff(), 1e-10 * h.cwiseAbs().maxCoeff());
    EXPECT_EQ(fit.n, 400u);
    EXPECT_EQ(fit.p, 6u);
  }
}

// Three observations per category of R = 3, θ = [0], on an intercept and a slope.
InnerProblem<Ocat> small_problem(std::uint64_t max_iter) {
  InnerProblem<Ocat> pr;
  pr.x = mat(6, 2, {1, -1, 1, -0.5, 1, 0, 1, 0.2, 1, 0.6, 1, 1});
  pr.y = vec({1, 2, 3, 2, 1, 3});
  // Only the slope is penalised; the intercept is free.
  pr.penalties = {mat(2, 2, {0, 0, 0, 1})};
  pr.settings.max_iter = max_iter;
  pr.family = make_ocat({0.0});
  return pr;
}

TEST(NewtonFit, WithoutIterationsReturnsTheStartAndItsNewtonSystem) {
  InnerProblem<Ocat> pr = small_problem(0);
  const Vector rho = vec({0.0});
  const auto fitted = newton_fit(pr, rho);
  ASSERT_TRUE(fitted.ok());
  const InnerFit& fit = fitted->fit;
  // The family's start puts each row by its category: α₁ − 0.5 = −1.5 for k = 1, the midpoint −0.5
  // of α₁ and α₂ for k = 2, and α₂ + 0.5 = 0.5 for k = 3.
  EXPECT_EQ(fit.eta, vec({-1.5, -0.5, 0.5, -0.5, -1.5, 0.5}));
  EXPECT_EQ(fit.beta, Vector::Zero(2));
  EXPECT_EQ(fit.iterations, 0u);
  EXPECT_FALSE(fit.converged);

  // A start of one's own replaces the family's; at η = 30 in category 1 the curvature
  // is below the floor, so the weight is the floor and z steps far against g ≈ 2.
  pr.eta_start = vec({30.0, 0.0, 0.2, -0.4, 1.0, 2.0});
  const auto own = newton_fit(pr, rho);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->fit.eta, *pr.eta_start);
  const OcatDerivatives d = ocat_derivatives(pr.family, pr.y, *pr.eta_start);
  ASSERT_LT(d.h[0], 1e-12);
  for (Index i = 0; i < 6; ++i) {
    // Weight is half the curvature, floored at 1e-12; the working response divides by the
    // curvature floored the same way.
    EXPECT_EQ(own->fit.weights[i], std::max(0.5 * d.h[i], 1e-12)) << i;
    EXPECT_EQ(own->fit.z[i], (*pr.eta_start)[i] - d.g[i] / std::max(d.h[i], 1e-12)) << i;
  }
  EXPECT_NEAR(own->fit.z[0], 30.0 - 2e12, 1e3);
  const Matrix xd = pr.x.dense();
  const Matrix h = xd.transpose() * own->fit.weights.asDiagonal() * xd + pr.penalties[0];
  // ρ = 0 makes λ = 1, so the unscaled penalty is added directly.
  EXPECT_LT((own->fit.factor * own->fit.factor.transpose() - h).cwiseAbs().maxCoeff(), 1e-14);
  EXPECT_EQ(own->fit.deviance, ocat_deviance(pr.family, pr.y, *pr.eta_start, nullptr));
}

TEST(NewtonFit, HalvesStepsThatRaiseThePenalisedDeviance) {
  // An intercept alone, started where the full Newton step from the first iterate
  // overshoots (from 2, 4 and 6) or does not (from −4).
  InnerProblem<Ocat> pr;
  pr.x = ModelMatrix::intercept(5);
  pr.y = vec({1, 1, 1, 1, 3});
  pr.penalties = {Matrix::Zero(1, 1)};
  pr.family = make_ocat({0.0});
  const Vector rho = vec({0.0});

  // The minimiser by golden-section search on the reference objective, which is convex;
  // comparing values, the search resolves β to about √ε.
  auto obj = [&](double b) { return reference_objective(pr, pr.family, Matrix::Zero(1, 1), vec({b})); };
  double lo = -10.0;
  double hi = 10.0;
  const double golden = 0.5 * (std::sqrt(5.0) - 1.0);
  while (hi - lo > 1e-10) {
    const double m1 = hi - golden * (hi - lo);
    const double m2 = lo + golden * (hi - lo);
    // Keeps the sub-interval that contains the smaller of the two interior values.
    if (obj(m1) < obj(m2)) {
      hi = m2;
    } else {
      lo = m1;
    }
  }
  const double minimiser = 0.5 * (lo + hi);

  for (double start : {-4.0, 2.0, 4.0, 6.0}) {
    pr.eta_start = Vector::Constant(5, start);
    pr.settings.max_iter = 50;
    const auto fitted = newton_fit(pr, rho);
    ASSERT_TRUE(fitted.ok());
    EXPECT_TRUE(fitted->fit.converged) << start;
    EXPECT_NEAR(fitted->fit.beta[0], minimiser, 1e-6) << start;
    // After the first iterate, which is taken whatever it costs, P never rises by τ.
    double previous = kNaN;
    // Refits with max_iter = m to read the penalised deviance after each iteration m in turn.
    for (std::uint64_t m = 1; m <= fitted->fit.iterations; ++m) {
      pr.settings.max_iter = m;
      const double p = newton_fit(pr, rho)->penalized_deviance;
      if (m > 1) {
        // τ = 10·(|P| + 0.1)·√ε, where 1.4901161193847656e-08 is the square root of double machine
        // epsilon.
        const double tau = ((std::abs(previous) + 0.1) * 10.0) * 1.4901161193847656e-08;
        EXPECT_LE(p - previous, tau) << "start " << start << " iteration " << m;
      }
      previous = p;
    }
  }
  // From far out the first step lands where the deviance sits on its floor, flat in β: the
  // coefficients stop moving there, but that is not convergence.
  for (double start : {-8.0, 12.0}) {
    pr.eta_start = Vector::Constant(5, start);
    pr.settings.max_iter = 50;
    const auto stranded = newton_fit(pr, rho);
    ASSERT_TRUE(stranded.ok());
    EXPECT_GT(std::abs(stranded->fit.beta[0] - minimiser), 1.0) << start;  // stranded
    EXPECT_FALSE(stranded->fit.converged) << start;
  }
}

TEST(NewtonFit, SemiDefiniteSystemFailsWithoutJitter) {
  InnerProblem<Ocat> pr = small_problem(50);
  // A column of zeros that no penalty touches.
  Matrix x(6, 3);
  // The third column is all zeros.
  x << pr.x.dense(), Vector::Zero(6);
  pr.x = x;
  // The penalty touches only the slope, so the zero column leaves XᵀWX + S singular.
  pr.penalties = {mat(3, 3, {0, 0, 0, 0, 1, 0, 0, 0, 0})};
  const auto fitted = newton_fit(pr, vec({0.0}));
  ASSERT_FALSE(fitted.ok());
  EXPECT_EQ(fitted.error().kind(), VorskError::Kind::SingularSystem);
  // rfind with position 0 tests that the message starts with the prefix.
  EXPECT_EQ(fitted.error().message().rfind("Cholesky failed: ", 0), 0u) << fitted.error().message();
}

TEST(NewtonFit, PollsForCancellationOncePerIterationAndStops) {
  const InnerProblem<Ocat> pr = small_problem(50);
  const Vector rho = vec({0.0});
  int polls = 0;
  std::uint64_t iterations = 0;
  {
    // The callback only counts polls; the count never goes negative, so it never asks to stop.
    CancelScope scope([](void* count) { return ++*static_cast<int*>(count) < 0; }, &polls);
    const auto fitted = newton_fit(pr, rho);
    ASSERT_TRUE(fitted.ok());
    EXPECT_TRUE(fitted->fit.converged);
    iterations = fitted->fit.iterations;
  }
  // One poll per iteration and one after the final cross-products.
  EXPECT_EQ(static_cast<std::uint64_t>(polls), iterations + 1);

  int stop_after = 2;
  // The counter goes 2 → 1 → 0 → −1, so the third poll requests cancellation.
  CancelScope scope([](void* left) { return --*static_cast<int*>(left) < 0; }, &stop_after);
  const auto cancelled = newton_fit(pr, rho);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().is_cancelled());
}

}  // namespace
}  // namespace vorsk
