// The thin-plate regression spline basis: its penalty vanishes on the polynomials and is
// positive on the wiggly functions, the full basis interpolates like the thin-plate
// spline, and the radial functions are orthogonal to the polynomials at the knots.

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>

#include <random>

#include "basis/tprs.hpp"

namespace vorsk {
namespace {

Matrix random_points(Index n, Index d, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Matrix p(n, d);
  for (Index i = 0; i < n; ++i)
    for (Index j = 0; j < d; ++j) p(i, j) = u(gen);
  return p;
}

TEST(TpBasis, PenaltyIsPositiveOnTheWigglyFunctionsAndZeroOnThePolynomials) {
  for (const Index d : {1, 2, 3}) {
    const Matrix points = random_points(60, d, 7 + static_cast<unsigned>(d));
    const TpBasis basis = TpBasis::create(points, 20).value();
    ASSERT_EQ(basis.size(), 20);
    const Eigen::SelfAdjointEigenSolver<Matrix> eig(basis.penalty());
    const Vector values = eig.eigenvalues();  // ascending
    for (Index j = 0; j < d + 1; ++j) EXPECT_NEAR(values[j], 0.0, 1e-10 * values.maxCoeff()) << d;
    EXPECT_GT(values[d + 1], 1e-8 * values.maxCoeff()) << d;
    // The wiggly functions at the knots are orthogonal to 1, x_1 … x_d there (Tᵀδ = 0).
    const Matrix rows = basis.rows(points);
    const Matrix wiggly_coefficients = basis.uz();
    Matrix t(points.rows(), d + 1);
    t.col(0).setOnes();
    t.rightCols(d) = points;
    EXPECT_LT((t.transpose() * wiggly_coefficients).cwiseAbs().maxCoeff(), 1e-10) << d;
    // The last d + 1 columns are the polynomials themselves.
    EXPECT_EQ(rows.rightCols(d + 1), t) << d;
  }
}

TEST(TpBasis, FullDimensionReproducesTheThinPlateInterpolant) {
  // With k = n every function of the knots' values is in the span: least squares on the
  // basis interpolates any data at the knots.
  const Matrix points = random_points(25, 2, 3);
  const TpBasis basis = TpBasis::create(points, 25).value();
  const Matrix rows = basis.rows(points);
  Vector y(25);
  for (Index i = 0; i < 25; ++i) y[i] = std::sin(3 * points(i, 0)) + points(i, 1) * points(i, 1);
  const Vector beta = rows.colPivHouseholderQr().solve(y);
  EXPECT_LT((rows * beta - y).cwiseAbs().maxCoeff(), 1e-8);
}

TEST(TpBasis, RefusesTooFewPointsOrTooSmallABasis) {
  const Matrix points = random_points(10, 2, 5);
  const auto few = TpBasis::create(points, 12);
  ASSERT_FALSE(few.ok());
  EXPECT_NE(few.error().message().find("needs at least k distinct points; the data have 10"), std::string::npos);
  const auto small = TpBasis::create(points, 3);
  ASSERT_FALSE(small.ok());
  EXPECT_NE(small.error().message().find("needs k > 3"), std::string::npos);
  const auto wide = TpBasis::create(random_points(30, 4, 1), 10);
  ASSERT_FALSE(wide.ok());
}

}  // namespace
}  // namespace vorsk
