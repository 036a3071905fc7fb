// The working model's REML criterion of the fast fit: its derivatives against finite
// differences, and its penalised residual sum against the rows themselves.

#include <gtest/gtest.h>

#include <random>

#include "design/model_design.hpp"
#include "linalg/kernels.hpp"
#include "outer/performance.hpp"

namespace vorsk {
namespace {

struct Fixture {
  Matrix x;
  ModelMatrix rows;
  PenaltyStructure penalties;
  WorkingSums sums;
  Vector base, w, r;
};

// A cr term, a tensor term (two penalties on one block) and a random effect, with
// positive working weights and residuals about a base point.
Fixture make_fixture() {
  const Index n = 3000;
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Fixture f;
  f.x.resize(n, 4);
  for (Index i = 0; i < n; ++i) {
    f.x(i, 0) = u(rng);
    f.x(i, 1) = u(rng);
    f.x(i, 2) = u(rng);
    f.x(i, 3) = std::floor(8.0 * u(rng));
  }
  auto design = model_design(f.x, {term_spec(TermKind::Cr, {0}, {8}), term_spec(TermKind::Te, {1, 2}, {4, 4}),
                                   term_spec(TermKind::Re, {3}, {})});
  EXPECT_TRUE(design.ok());
  Design& d = design->design;
  EXPECT_TRUE(take_penalty_structure(f.penalties, d).ok());
  f.penalties.spans = penalty_spans(d.penalties);
  f.penalties.penalties = std::move(d.penalties);
  f.rows = std::move(d.model_matrix);
  f.w.resize(n);
  f.r.resize(n);
  for (Index i = 0; i < n; ++i) {
    f.w[i] = 0.2 + u(rng);
    f.r[i] = std::sin(6.0 * f.x(i, 0)) + f.x(i, 1) * f.x(i, 2) + 0.3 * (u(rng) - 0.5);
  }
  f.base = Vector::Zero(f.rows.cols());
  for (Index j = 0; j < f.base.size(); ++j) f.base[j] = 0.1 * (u(rng) - 0.5);
  const CrossProducts cp = weighted_crossproducts(f.rows, f.w, f.r);
  // A deviance that differs from the Pearson sum, as it does away from the Gaussian.
  const double rss = f.r.dot(f.w.cwiseProduct(f.r));
  f.sums = WorkingSums{cp.xtwx, cp.xtwz, rss, 1.1 * rss, 0.9 * rss};
  return f;
}

class WorkingReml : public ::testing::TestWithParam<ScoreDispersion> {};

TEST_P(WorkingReml, GradientAndHessianMatchFiniteDifferences) {
  const Fixture f = make_fixture();
  const WorkingModel model{f.penalties, f.sums, f.base, static_cast<double>(f.x.rows()), GetParam()};
  const Vector rho = (Vector(4) << 1.0, -0.5, 2.0, 0.3).finished();
  auto at = working_reml(model, rho, true);
  ASSERT_TRUE(at.ok()) << at.error().display();
  const double h = 1e-4;
  for (Index j = 0; j < rho.size(); ++j) {
    Vector up = rho, down = rho;
    up[j] += h;
    down[j] -= h;
    auto a = working_reml(model, up, true);
    auto b = working_reml(model, down, true);
    ASSERT_TRUE(a.ok() && b.ok());
    const double slope = (a->value - b->value) / (2.0 * h);
    EXPECT_NEAR(at->gradient[j], slope, 1e-6 * (1.0 + std::abs(slope))) << "coordinate " << j;
    const Vector column = (a->gradient - b->gradient) / (2.0 * h);
    for (Index k = 0; k < rho.size(); ++k)
      EXPECT_NEAR(at->hessian(k, j), column[k], 1e-6 * (1.0 + std::abs(column[k]))) << k << "," << j;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryDispersionRule, WorkingReml,
                         ::testing::Values(ScoreDispersion::Fixed, ScoreDispersion::Profiled,
                                           ScoreDispersion::GammaNewton));

TEST(WorkingReml, PenalisedResidualSumIsThatOfTheRows) {
  const Fixture f = make_fixture();
  const WorkingModel model{f.penalties, f.sums, f.base, static_cast<double>(f.x.rows()), ScoreDispersion::Profiled};
  const Vector rho = (Vector(4) << 0.5, 1.0, -1.0, 2.0).finished();
  auto at = working_reml(model, rho, false);
  ASSERT_TRUE(at.ok());
  // z = r + X·β₀, and D_p = Σ w·(z − X·β̂)² + β̂ᵀS_λβ̂ from the dense rows.
  const Matrix xd = f.rows.dense();
  const Vector z = f.r + xd * f.base;
  const Vector resid = z - xd * at->beta;
  const Matrix s = total_penalty(f.penalties.penalties, rho, f.penalties.spans);
  const double direct = resid.dot(f.w.cwiseProduct(resid)) + at->beta.dot(s * at->beta);
  EXPECT_NEAR(at->penalised_rss, direct, 1e-9 * direct);
  // β̂ solves the penalised normal equations of z.
  const Vector normal = (xd.transpose() * f.w.asDiagonal() * xd + s) * at->beta - xd.transpose() * f.w.cwiseProduct(z);
  EXPECT_LT(normal.lpNorm<Eigen::Infinity>(), 1e-8 * (xd.transpose() * f.w.cwiseProduct(z)).lpNorm<Eigen::Infinity>());
}

// The passes of a Gaussian fit whose sums carry noise of relative size `noise`, different
// on every pass, as the rounding of sums over very many rows does.
Result<FastIterations<Gaussian>> noisy_passes(const Fixture& f, double noise, const PerformanceSettings& settings) {
  const Matrix xd = f.rows.dense();
  const Vector y = f.r;  // a Gaussian response
  int calls = 0;
  const auto run = [&](const PassPoint<Gaussian>& point) -> Result<PassSums> {
    const Vector eta = point.beta ? Vector(xd * *point.beta) : Vector::Zero(y.size());
    const Vector r = y - eta;
    const CrossProducts cp = weighted_crossproducts(f.rows, f.w, r);
    const double rss = r.dot(f.w.cwiseProduct(r));
    PassSums out;
    out.sums = WorkingSums{cp.xtwx, cp.xtwz * (1.0 + noise * std::sin(7.0 * ++calls)), rss, rss, rss};
    out.accept_deviance = rss;
    return out;
  };
  return fast_iterations(f.penalties, static_cast<double>(y.size()), FixedRho{}, 0.0, Gaussian{}, Vector(), settings,
                         run);
}

TEST(FastPasses, StopAtTheFloorTheRoundingOfTheSumsSets) {
  const Fixture f = make_fixture();
  PerformanceSettings settings;
  settings.max_passes = 30;
  // Exact sums: the shift falls below tol.
  auto exact = noisy_passes(f, 0.0, settings);
  ASSERT_TRUE(exact.ok()) << exact.error().display();
  EXPECT_TRUE(exact->converged);
  EXPECT_LT(exact->passes, 6u);
  // Sums off by 1e-4, differently on every pass, keep the shift above tol: the passes stop
  // once it no longer falls, converged, where the rule without it runs on until a pass
  // happens to dip below tol.
  auto noisy = noisy_passes(f, 1e-4, settings);
  ASSERT_TRUE(noisy.ok());
  EXPECT_TRUE(noisy->converged);
  EXPECT_LT(noisy->passes, 6u);
  EXPECT_LT((noisy->fit.beta - exact->fit.beta).lpNorm<Eigen::Infinity>(), 1e-3 * exact->fit.beta.lpNorm<Eigen::Infinity>());
  settings.stall_tol = 0.0;
  auto before = noisy_passes(f, 1e-4, settings);
  ASSERT_TRUE(before.ok());
  EXPECT_GT(before->passes, 20u);
}

}  // namespace
}  // namespace vorsk
