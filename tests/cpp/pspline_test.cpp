/*
 * Checks the cubic P-spline basis against an independent Cox–de Boor evaluation on evenly spaced
 * knots, and checks its straight-line continuation outside the range and its second-difference
 * penalty. The last test builds a ps term from rows, rebuilds the same block from the term's
 * predictor and checks the error messages for too small a k, a constant column and a non-finite
 * row.
 */
#include "basis/pspline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "design/model_terms.hpp"
#include "linalg/input.hpp"

#include "test_support.hpp"

namespace vorsk {
namespace {

using test_support::kNaN;
using test_support::vec;

// Cox–de Boor recursion for the cubic B-spline j on the knots t: an evaluation that
// shares nothing with the closed forms of the basis.
double de_boor(const std::vector<double>& t, int j, int degree, double x) {
  // The degree-0 piece uses the half-open span [t_j, t_{j+1}), so at x equal to the last knot
  // every function is zero; this is why the test below samples only up to hi − 1e-9.
  if (degree == 0) return (t[j] <= x && x < t[j + 1]) ? 1.0 : 0.0;
  double out = 0.0;
  // Each guard skips a term whose knot span has zero width, which avoids 0/0; on the evenly spaced
  // knots used here no span is empty.
  if (t[j + degree] > t[j]) out += (x - t[j]) / (t[j + degree] - t[j]) * de_boor(t, j, degree - 1, x);
  if (t[j + degree + 1] > t[j + 1])
    out += (t[j + degree + 1] - x) / (t[j + degree + 1] - t[j + 1]) * de_boor(t, j + 1, degree - 1, x);
  return out;
}

TEST(PsBasis, IsTheCubicBSplineBasisOnEvenlySpacedKnots) {
  const double lo = -2.0, hi = 5.0;
  for (const int k : {4, 5, 9, 20}) {
    const PsBasis basis = PsBasis::create(lo, hi, static_cast<std::uint64_t>(k)).value();
    // k functions of a cubic need k − 3 intervals inside [lo, hi]; for k = 4 that is one interval
    // of width 7.
    const double h = (hi - lo) / (k - 3);
    std::vector<double> t;
    // This gives k + 4 knots running three spacings past each end: t_0 = lo − 3h and t_{k+3} = hi
    // + 3h.
    for (int j = 0; j < k + 4; ++j) t.push_back(lo + (j - 3) * h);
    Vector x = Vector::LinSpaced(211, lo, hi - 1e-9);
    const Matrix b = basis.basis_matrix(x);
    for (Index i = 0; i < x.size(); ++i) {
      // The rows must sum to one, the partition-of-unity property of a B-spline basis, before each
      // column is compared with the recursion.
      EXPECT_NEAR(b.row(i).sum(), 1.0, 1e-14) << "k=" << k << " x=" << x[i];
      for (int j = 0; j < k; ++j) EXPECT_NEAR(b(i, j), de_boor(t, j, 3, x[i]), 1e-13) << "k=" << k << " j=" << j;
    }
  }
}

TEST(PsBasis, ContinuesLinearlyBeyondItsRange) {
  const PsBasis basis = PsBasis::create(0.0, 1.0, 7).value();
  const auto at = [&](double x) { return Matrix(basis.basis_matrix(vec({x}))); };
  for (const double end : {0.0, 1.0}) {
    // The sign points away from the range, so end + out lies outside it and end − step·out lies
    // inside.
    const double out = end == 0.0 ? -1.0 : 1.0;
    // A straight line outside: equal steps give equal changes ...
    EXPECT_LT(((at(end + 2.0 * out) - at(end)) - 2.0 * (at(end + out) - at(end))).cwiseAbs().maxCoeff(), 1e-14);
    // ... along the slope the spline has at the end, from inside.
    const double step = 1e-7;
    // This backward difference from inside approximates the end slope with step 1e-7, which is why
    // the check below allows 1e-5 and not rounding-level agreement.
    const Matrix inside = (at(end) - at(end - step * out)) / step;
    EXPECT_LT(((at(end + out) - at(end)) - inside).cwiseAbs().maxCoeff(), 1e-5) << "end " << end;
  }
  // A NaN argument has to come out as NaN in the row, not as a clamped or extrapolated value.
  EXPECT_TRUE(std::isnan(basis.basis_matrix(vec({kNaN})).sum()));
}

TEST(PsBasis, PenaltyVanishesOnStraightLinesOnly) {
  const PsBasis basis = PsBasis::create(0.0, 3.0, 8).value();
  const Matrix s = basis.penalty();
  Vector line(8), curve(8);
  for (int j = 0; j < 8; ++j) {
    line[j] = 2.0 - 0.5 * j;
    curve[j] = j * j;
  }
  EXPECT_NEAR(line.dot(s * line), 0.0, 1e-12);
  EXPECT_NEAR(curve.dot(s * curve), 4.0 * 6, 1e-12);  // six second differences of 2
  // Coefficients on a line give that line (B-splines reproduce linear functions).
  Vector x = Vector::LinSpaced(50, 0.0, 3.0);
  // The range of 3 is split into k − 3 = 5 intervals.
  const double h = 3.0 / 5;
  Vector slope_coefficients(8);
  // For j = 0 this gives −0.6, the mean of the knots −1.2, −0.6 and 0.0.
  for (int j = 0; j < 8; ++j) slope_coefficients[j] = (j - 1) * h;  // the Greville abscissae of the knots
  const Vector f = basis.basis_matrix(x) * slope_coefficients;
  for (Index i = 0; i < x.size(); ++i) EXPECT_NEAR(f[i], x[i], 1e-12);
}

TEST(PsTerm, PredictionRebuildsTheTrainingBlockAndRefusesBadTerms) {
  Matrix x(40, 1);
  // sin(1 + i) gives 40 distinct values in [−1, 1].
  for (Index i = 0; i < 40; ++i) x(i, 0) = std::sin(1.0 + i);
  const InputMatrix in(x);
  const auto term = build_ps_term(in, 0, 9).value();
  // k = 9 functions give 8 columns because centring removes one.
  EXPECT_EQ(term.block.cols(), 8);
  const Matrix fitted = term.block.to_dense();
  EXPECT_LT(fitted.colwise().sum().cwiseAbs().maxCoeff(), 1e-12);  // centred over the rows
  const Matrix rebuilt = rebuild_rows(term.predictor, x.col(0)).value().to_dense();
  // The equality is exact, so prediction has to rebuild the training block bit for bit.
  EXPECT_TRUE(rebuilt == fitted);
  // k = 3 is below the cubic minimum of 4 functions.
  EXPECT_NE(build_ps_term(in, 0, 3).error().message().find("needs 4 ≤ k"), std::string::npos);
  Matrix constant = Matrix::Constant(10, 1, 2.5);
  EXPECT_NE(build_ps_term(InputMatrix(constant), 0, 5).error().message().find("two distinct values"),
            std::string::npos);
  Matrix with_nan = x;
  with_nan(3, 0) = kNaN;
  // The message names the offending row by its zero-based index.
  EXPECT_NE(build_ps_term(InputMatrix(with_nan), 0, 5).error().message().find("row 3 is not finite"),
            std::string::npos);
}

}  // namespace
}  // namespace vorsk
