// The joint score of the shape families: their mappings, the cost of one evaluation,
// and gradients against central differences of the score.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "design/design.hpp"
#include "family/ocat.hpp"
#include "outer/shape_fit.hpp"

namespace vorsk {
namespace {

Vector vec(std::initializer_list<double> v) {
  Vector out(static_cast<Index>(v.size()));
  Index i = 0;
  for (const double x : v) out[i++] = x;
  return out;
}

TEST(ShapeFamilies, MappingsAndClamps) {
  EXPECT_EQ(NegBin{}.with_shape(vec({0.0})).theta, 1.0);
  const ScaledT t = ScaledT{}.with_shape(vec({0.0, 0.0}));
  EXPECT_EQ(t.sigma2, 1.0);
  EXPECT_EQ(t.nu, 3.0);
  struct Case {
    double s0, s1, phi, p;
  };
  for (const Case& c : {Case{0, 0, 1.0, 1.5}, Case{0, 100, 1.0, 1.95}, Case{0, -100, 1.0, 1.05},
                        Case{-50, 0, 1e-6, 1.5}}) {
    const Tweedie tw = Tweedie{}.with_shape(vec({c.s0, c.s1}));
    EXPECT_EQ(tw.phi, c.phi) << c.s0 << " " << c.s1;
    EXPECT_EQ(tw.p, c.p) << c.s0 << " " << c.s1;
  }
  // The starts read the mappings backwards.
  const ShapeStart start{3.0, 6.0, 0.5, 1.4, 2.0};
  EXPECT_NEAR(NegBin{}.with_shape(NegBin::shape_start(start)).theta, 3.0, 1e-14);
  const ScaledT back = ScaledT{}.with_shape(ScaledT::shape_start(start));
  EXPECT_NEAR(back.nu, 6.0, 1e-14);
  EXPECT_NEAR(back.sigma2, 0.5, 1e-15);
  const Tweedie tw = Tweedie{}.with_shape(Tweedie::shape_start(start));
  EXPECT_NEAR(tw.p, 1.4, 1e-14);
  EXPECT_NEAR(tw.phi, 2.0, 1e-14);
}

// Counts with a smooth mean on [0, 1]; the scaled t reads the same responses as values.
template <ShapeFamily F>
ShapeProblem<F> problem_for(Index n, unsigned seed, bool weighted = false) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Matrix x(n, 1);
  Vector y(n), w(n);
  for (Index i = 0; i < n; ++i) {
    x(i, 0) = u(rng);
    const double mu = std::exp(0.7 + 0.6 * std::sin(2 * M_PI * x(i, 0)));
    y[i] = static_cast<double>(std::poisson_distribution<int>(mu)(rng));
    w[i] = 0.5 + u(rng);
  }
  auto design = single_smooth_design(SmoothKind::Cr, x, 8);
  EXPECT_TRUE(design.ok());
  auto problem = make_shape_problem<F>(*design, y, weighted ? std::optional<Vector>(w) : std::nullopt);
  EXPECT_TRUE(problem.ok());
  return std::move(problem).value();
}

template <ShapeFamily F>
void expect_one_evaluation(const Vector& u, std::uint64_t fits) {
  const ShapeProblem<F> problem = problem_for<F>(120, 3);
  auto at = shape_aware_eval(problem, u);
  ASSERT_TRUE(at.ok()) << at.error().display();
  EXPECT_EQ(problem.inner_fits, fits) << F::kName;
  EXPECT_TRUE(std::isfinite(at->value));
  EXPECT_TRUE(at->gradient.allFinite());
  EXPECT_EQ(at->hessian, at->hessian.transpose());
}

TEST(ShapeAwareEval, InnerFitsPerEvaluationAndASymmetricHessian) {
  expect_one_evaluation<ScaledT>(Vector::Zero(3), 35);
  expect_one_evaluation<NegBin>(Vector::Zero(2), 15);
  expect_one_evaluation<Tweedie>(Vector::Zero(3), 3);
}

TEST(ShapeAwareEval, OrderedCategoriesCostOneAndTwoPerThresholdPlusTheFullHessian) {
  // 1 + 2(R − 2) fits for value and gradient, 2(R − 1) times that for the Hessian.
  for (const std::uint64_t r : {3u, 4u}) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const Index n = 150;
    Matrix x(n, 1);
    Vector y(n);
    for (Index i = 0; i < n; ++i) {
      x(i, 0) = u(rng);
      y[i] = 1.0 + static_cast<double>(i % static_cast<Index>(r));
    }
    auto design = single_smooth_design(SmoothKind::Cr, x, 6);
    ASSERT_TRUE(design.ok());
    auto problem = make_shape_problem<Ocat>(*design, y, std::nullopt);
    ASSERT_TRUE(problem.ok());
    auto family = Ocat::create(Vector::Zero(static_cast<Index>(r) - 2), r);
    ASSERT_TRUE(family.ok());
    problem->inner.family = *family;
    auto at = shape_aware_eval(*problem, Vector::Zero(static_cast<Index>(r) - 1));
    ASSERT_TRUE(at.ok()) << at.error().display();
    const std::uint64_t one = 1 + 2 * (r - 2);
    EXPECT_EQ(problem->inner_fits, one + 2 * (r - 1) * one) << r;
    EXPECT_EQ(at->hessian, at->hessian.transpose());
  }
}

// f at u from a refit there. g₀ is the envelope derivative along ρ: it holds the working
// weights of H fixed, which the log link of these families does not (their change with
// ρ moves the difference quotient by about 1e-3 here), so the match is to 1e-2.
template <ShapeFamily F>
double refitted_score(const ShapeProblem<F>& problem, const Vector& u) {
  auto at = shape_inner_fit(problem, u);
  EXPECT_TRUE(at.ok());
  return shape_score(problem, u, *at).value();
}

TEST(ShapeGradient, RhoComponentFollowsTheScore) {
  const double h = 1e-4;
  const auto check = [h](const auto& problem, Vector u) {
    auto g = shape_gradient(problem, u);
    ASSERT_TRUE(g.ok());
    Vector plus = u, minus = u;
    plus[0] += h;
    minus[0] -= h;
    const double fd = (refitted_score(problem, plus) - refitted_score(problem, minus)) / (2 * h);
    EXPECT_NEAR((*g)[0], fd, 1e-2 * (1.0 + std::abs(fd)));
  };
  check(problem_for<NegBin>(200, 7), vec({1.0, 0.5}));
  check(problem_for<Tweedie>(200, 7, true), vec({-1.0, 0.3, 0.2}));
}

TEST(ShapeGradient, TweedieShapeComponentsAreDerivativesAtTheFixedFit) {
  // β̂, μ̂ and H held; the deviance follows p at the fixed mean.
  for (const bool weighted : {false, true}) {
    const ShapeProblem<Tweedie> problem = problem_for<Tweedie>(200, 11, weighted);
    const Vector u = vec({0.5, 0.4, -0.3});
    auto at = shape_inner_fit(problem, u);
    ASSERT_TRUE(at.ok());
    auto g = shape_gradient_at(problem, u, *at);
    ASSERT_TRUE(g.ok());
    const Vector* pw = problem.inner.prior_weights ? &*problem.inner.prior_weights : nullptr;
    const auto frozen_score = [&](const Vector& v) {
      ShapeFit<Tweedie> moved = *at;
      moved.family = problem.inner.family.with_shape(v.tail(2));
      moved.fit.deviance = deviance(moved.family, problem.inner.y, moved.fit.mu, pw);
      return shape_score(problem, v, moved).value();
    };
    for (Index i = 1; i < 3; ++i) {
      const double h = 1e-5;
      Vector plus = u, minus = u;
      plus[i] += h;
      minus[i] -= h;
      const double fd = (frozen_score(plus) - frozen_score(minus)) / (2 * h);
      // The Tweedie p-derivative leaves out ½·∂log|H|/∂p, which the fixed fit holds.
      EXPECT_NEAR((*g)[i], fd, 1e-5 * (1.0 + std::abs(fd))) << "component " << i << " weighted " << weighted;
    }
  }
}

}  // namespace
}  // namespace vorsk
