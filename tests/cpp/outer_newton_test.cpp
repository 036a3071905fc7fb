#include "outer/outer_newton.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "common/cancel.hpp"
#include "test_support.hpp"

namespace vorsk {
namespace {

using test_support::kNaN;

TEST(MakePositiveDefinite, FloorsEigenvaluesAndSymmetrises) {
  Matrix one(1, 1);
  one << -3.0;
  EXPECT_EQ(make_positive_definite(one)(0, 0), 1e-8);
  one << kNaN;
  EXPECT_TRUE(std::isnan(make_positive_definite(one)(0, 0)));
  EXPECT_EQ(make_positive_definite(Matrix(0, 0)).size(), 0);

  // Eigenvalues 3 and -1 of the symmetrised matrix; the -1 is floored.
  Matrix h(2, 2);
  h << 1.0, 1.0, 3.0, 1.0;  // off-diagonal mean 2
  const Matrix pd = make_positive_definite(h);
  Matrix expected(2, 2);
  expected << 3.0 * 0.5 + 1e-8 * 0.5, 3.0 * 0.5 - 1e-8 * 0.5, 3.0 * 0.5 - 1e-8 * 0.5, 3.0 * 0.5 + 1e-8 * 0.5;
  EXPECT_TRUE(pd.isApprox(expected, 1e-12));
  EXPECT_EQ(pd(0, 1), pd(1, 0));
}

// f(x) = ½·(x − a)ᵀ·Q·(x − a) + c with exact gradient and Hessian.
Evaluator quadratic(const Vector& a, const Matrix& q, double c, std::vector<Vector>* trials = nullptr) {
  return [=](const Vector& x) -> Result<ScoreWithHessian> {
    if (trials) trials->push_back(x);
    const Vector d = x - a;
    return ScoreWithHessian{0.5 * d.dot(q * d) + c, q * d, q};
  };
}

TEST(OuterNewton, MinimisesAQuadraticInOneNewtonStep) {
  Vector a(2);
  a << 1.0, -2.0;
  Matrix q(2, 2);
  q << 2.0, 0.5, 0.5, 1.0;
  auto result = outer_newton(quadratic(a, q, 3.0), Vector::Zero(2));
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result->converged);
  EXPECT_EQ(result->iterations, 1u);
  EXPECT_TRUE(result->x.isApprox(a, 1e-12));
  EXPECT_NEAR(result->value, 3.0, 1e-12);
  EXPECT_EQ(result->stop, StopReason::GradientTest);
}

TEST(OuterNewton, StartAtTheOptimumTakesNoStep) {
  Vector a = Vector::Constant(1, 0.25);
  Matrix q = Matrix::Identity(1, 1);
  auto result = outer_newton(quadratic(a, q, 0.0), a);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->iterations, 0u);
  EXPECT_TRUE(result->converged);
}

TEST(OuterNewton, StepIsCappedAtFive) {
  Vector a = Vector::Constant(1, 12.0);
  Matrix q = Matrix::Identity(1, 1);
  std::vector<Vector> trials;
  auto result = outer_newton(quadratic(a, q, 0.0, &trials), Vector::Zero(1));
  ASSERT_TRUE(result.ok());
  ASSERT_GE(trials.size(), 2u);
  EXPECT_DOUBLE_EQ(trials[1][0], 5.0);
  EXPECT_TRUE(result->converged);
  EXPECT_NEAR(result->x[0], 12.0, 1e-10);
}

// With a separate Hessian, the iteration asks for it at the start and at accepted points
// only, and a failure there rejects the trial exactly as a failing evaluation would.
TEST(OuterNewton, HessianOnlyAtAcceptedPointsAndItsFailureRejectsTheTrial) {
  Vector a = Vector::Constant(1, 12.0);
  Matrix q = Matrix::Identity(1, 1);
  auto run = [&](bool separate, bool fail_first_full_step, std::vector<Vector>& hessian_points) {
    std::vector<Vector> trials;
    const Evaluator full = quadratic(a, q, 0.0, &trials);
    const Evaluator value_only = [&](const Vector& x) -> Result<ScoreWithHessian> {
      VORSK_ASSIGN_OR_RETURN(ScoreWithHessian at, full(x));
      at.hessian = Matrix();
      return at;
    };
    const HessianCompletion complete = [&](const Vector& x, ScoreWithHessian& at) -> Status {
      hessian_points.push_back(x);
      if (fail_first_full_step && x[0] == 5.0) return VorskError::singular_system("perturbed");
      at.hessian = q;
      return Status::success();
    };
    if (!separate) {
      const Evaluator combined = [&](const Vector& x) -> Result<ScoreWithHessian> {
        VORSK_ASSIGN_OR_RETURN(ScoreWithHessian at, value_only(x));
        VORSK_RETURN_IF_ERROR(complete(x, at));
        return at;
      };
      return outer_newton(combined, Vector::Zero(1));
    }
    return outer_newton(value_only, Vector::Zero(1), {}, complete);
  };
  for (bool fail : {false, true}) {
    std::vector<Vector> combined_points, separate_points;
    const auto combined = run(false, fail, combined_points);
    const auto separate = run(true, fail, separate_points);
    ASSERT_TRUE(combined.ok() && separate.ok());
    EXPECT_EQ(separate->x, combined->x);
    EXPECT_EQ(separate->iterations, combined->iterations);
    EXPECT_EQ(separate->value, combined->value);
    // Start, then 5 (rejected when its Hessian fails: the halved step 2.5 is taken), ...
    EXPECT_EQ(separate_points[1][0], 5.0);
    if (fail) EXPECT_EQ(separate_points[2][0], 2.5);
    EXPECT_LE(separate_points.size(), combined_points.size());
  }
}

TEST(OuterNewton, FailedLineSearchKeepsThePointAndCountsTheIteration) {
  // f never decreases although the gradient says it should.
  int calls = 0;
  Evaluator flat = [&calls](const Vector&) -> Result<ScoreWithHessian> {
    ++calls;
    return ScoreWithHessian{1.0, Vector::Constant(1, 1e-3), Matrix::Identity(1, 1)};
  };
  auto result = outer_newton(flat, Vector::Zero(1));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->iterations, 1u);
  EXPECT_EQ(result->x[0], 0.0);
  EXPECT_EQ(calls, 1 + 10);  // factors 1 … 1/512
}

TEST(OuterNewton, LooseGradientTestAfterAFailedSearch) {
  for (const auto& [g, converged] : {std::pair{1.9e-3, true}, std::pair{2.1e-3, false}}) {
    Evaluator flat = [g = g](const Vector&) -> Result<ScoreWithHessian> {
      return ScoreWithHessian{1.0, Vector::Constant(1, g), Matrix::Identity(1, 1)};
    };
    auto result = outer_newton(flat, Vector::Zero(1));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->converged, converged) << g;
    EXPECT_EQ(result->stop, converged ? StopReason::LineSearchLoosePassed : StopReason::LineSearchLooseFailed);
  }
}

TEST(OuterNewton, ValueNoiseLetsTheGradientFinishTheSearch) {
  // A quadratic whose value is off by a rounding-like 1e-9 everywhere but at the start,
  // its gradient and Hessian exact: a step toward the optimum promises a decrease of
  // 1e-10, which the value never shows.
  const double a = 0.3, q = 2.0, x0 = a + 1e-5;
  Evaluator noisy = [&](const Vector& x) -> Result<ScoreWithHessian> {
    const double d = x[0] - a;
    return ScoreWithHessian{0.5 * q * d * d + (x[0] == x0 ? 0.0 : 1e-9), Vector::Constant(1, q * d),
                            Matrix::Constant(1, 1, q)};
  };
  OuterSettings s;
  s.gradient_tol = 1e-13;
  s.change_tol = 0.0;
  auto plain = outer_newton_record(noisy, Vector::Constant(1, x0), s);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->x[0], x0);  // without it the search stops where it started
  s.value_noise = 1e-8;
  auto tolerant = outer_newton_record(noisy, Vector::Constant(1, x0), s);
  ASSERT_TRUE(tolerant.ok());
  EXPECT_EQ(tolerant->stop, StopReason::GradientTest);
  EXPECT_NEAR(tolerant->x[0], a, 1e-15);
  // A step that raises the value by more than the noise is still refused.
  s.value_noise = 5e-10;
  auto strict = outer_newton_record(noisy, Vector::Constant(1, x0), s);
  ASSERT_TRUE(strict.ok());
  EXPECT_EQ(strict->x[0], x0);
}

TEST(OuterNewton, ErrorsAtTheStartAreReturnedAndAtTrialsRejected) {
  Evaluator failing = [](const Vector&) -> Result<ScoreWithHessian> {
    return VorskError::singular_system("PIRLS factor: x");
  };
  auto result = outer_newton(failing, Vector::Zero(1));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(), "singular system: PIRLS factor: x");

  // A trial beyond x = 1 fails; the search halves back into the valid region.
  Vector a = Vector::Constant(1, 3.0);
  Evaluator q = quadratic(a, Matrix::Identity(1, 1), 0.0);
  Evaluator bounded = [q](const Vector& x) -> Result<ScoreWithHessian> {
    if (x[0] > 1.0) return VorskError::singular_system("too far");
    return q(x);
  };
  auto walked = outer_newton(bounded, Vector::Zero(1));
  ASSERT_TRUE(walked.ok());
  EXPECT_LE(walked->x[0], 1.0);
  EXPECT_GT(walked->x[0], 0.5);
}

TEST(OuterNewton, FiftyAcceptedStepsIsNotConverged) {
  // f(x) = −x decreases forever; the floored curvature makes every step the capped 5.
  Evaluator linear = [](const Vector& x) -> Result<ScoreWithHessian> {
    return ScoreWithHessian{-x[0], Vector::Constant(1, -1.0), Matrix::Zero(1, 1)};
  };
  auto result = outer_newton(linear, Vector::Zero(1));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), VorskError::Kind::NotConverged);
  EXPECT_EQ(result.error().iters(), 50u);
  EXPECT_EQ(result.error().grad_norm(), 1.0);
  EXPECT_EQ(result.error().display(), "solver did not converge after 50 iterations (last grad norm = 1.000e0)");

  auto recorded = outer_newton_record(linear, Vector::Zero(1));
  ASSERT_TRUE(recorded.ok());
  EXPECT_EQ(recorded->stop, StopReason::IterationCap);
  EXPECT_FALSE(recorded->converged);
  EXPECT_EQ(recorded->iterations, 50u);
  EXPECT_EQ(recorded->x[0], 250.0);
}

TEST(OuterNewton, ChangeTestIsRecorded) {
  // An overstated curvature makes tiny steps: f barely changes while the gradient is large.
  Evaluator stiff = [](const Vector& x) -> Result<ScoreWithHessian> {
    const double d = x[0] - 10.0;
    return ScoreWithHessian{1e6 + d * d, Vector::Constant(1, 2.0 * d), Matrix::Constant(1, 1, 2e4)};
  };
  auto result = outer_newton(stiff, Vector::Zero(1));
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result->converged);
  EXPECT_EQ(result->iterations, 3u);
  EXPECT_EQ(result->stop, StopReason::ChangeTest);
}

TEST(OuterNewton, InfinityNormIgnoresNaN) {
  Vector v(3);
  v << kNaN, -2.0, 1.0;
  EXPECT_EQ(inf_norm(v), 2.0);
  EXPECT_EQ(inf_norm(Vector::Constant(2, kNaN)), 0.0);
  EXPECT_EQ(inf_norm(Vector(0)), 0.0);
}

// A failed trial is halved toward the current point, but a request to stop is not a
// failed trial: it ends the iteration at once, with the request itself.
TEST(OuterNewton, CancelledTrialEndsTheIteration) {
  Vector a = Vector::Constant(1, 3.0);
  const Matrix q = Matrix::Identity(1, 1);
  int calls = 0;
  const Evaluator evaluate = [&](const Vector& x) -> Result<ScoreWithHessian> {
    if (++calls > 1) return VorskError::cancelled();
    const Vector d = x - a;
    return ScoreWithHessian{0.5 * d.dot(d), d, q};
  };
  auto result = outer_newton(evaluate, Vector::Zero(1));
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().is_cancelled());
  EXPECT_EQ(calls, 2);
}

// The scope's answer sticks once given, and is forgotten when the scope ends.
TEST(CancelScope, AnswerSticksUntilTheScopeEnds) {
  EXPECT_FALSE(cancel_requested());
  int polls = 0;
  {
    CancelScope scope([](void* count) { return ++*static_cast<int*>(count) == 2; }, &polls);
    EXPECT_FALSE(cancel_requested());
    EXPECT_TRUE(cancel_requested());
    EXPECT_TRUE(cancel_requested());
    EXPECT_EQ(polls, 2);
  }
  EXPECT_FALSE(cancel_requested());
}

}  // namespace
}  // namespace vorsk
