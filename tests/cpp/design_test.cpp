/*
 * Tests that single_smooth_design and the build_*_term functions turn one column of x into a model
 * matrix, one penalty with its rank and log determinant, and a stored predictor, for the plain
 * cubic regression spline, its rotated stable form and a random effect. Each design is built from
 * training_x, and its predictor's lpmatrix is then expected to rebuild the very same matrix from
 * new inputs. Other tests pin down how random-effect levels are matched by bit pattern, the error
 * kinds and exact messages for bad input, and how penalty_rank_logdet counts eigenvalues against a
 * relative tolerance.
 */
#include "design/design.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "linalg/lapack.hpp"

#include "test_support.hpp"

namespace vorsk {
namespace {

using test_support::kNaN;
using test_support::mat;

// 100 distinct, unevenly spread values in column 0; the other columns are junk that
// no single-smooth design may read.
Matrix training_x() {
  Matrix x(100, 3);
  for (Index i = 0; i < 100; ++i) {
    // The sine term stays within [-3, 3] and the drift adds at most 0.99, so column 0 lies within
    // [-3, 3.99].
    x(i, 0) = std::sin(0.37 * static_cast<double>(i)) * 3.0 + 0.01 * static_cast<double>(i);
    x(i, 1) = kNaN;
    x(i, 2) = 1e300;
  }
  return x;
}

// Failure is recorded as non-fatal with the error's display text, so each caller receives the
// Design directly.
Design design_of(SmoothKind kind, const MatrixView& x, std::uint64_t k) {
  auto design = single_smooth_design(kind, x, k);
  EXPECT_TRUE(design.ok()) << design.error().display();
  return std::move(design).value();
}

// Column 0 must be exactly 1.0 in every row; each other column must sum to zero within 1e-12 of
// its absolute mass, so the smooth cannot absorb the intercept.
void expect_centred_block(const Matrix& m) {
  for (Index r = 0; r < m.rows(); ++r) EXPECT_EQ(m(r, 0), 1.0);
  for (Index j = 1; j < m.cols(); ++j) {
    EXPECT_NEAR(m.col(j).sum(), 0.0, 1e-12 * m.col(j).cwiseAbs().sum()) << "column " << j;
  }
}

// The tolerance is 0.0: the intercept's row and column must be exactly zero, not merely small.
void expect_intercept_unpenalised(const Matrix& s) {
  EXPECT_TRUE(s.row(0).isZero(0.0));
  EXPECT_TRUE(s.col(0).isZero(0.0));
}

// With k = 10 the spline has 10 basis functions; centring drops one, and the intercept brings the
// count back to 10 columns. Rank 8 is k - 2 for the linear null space; null_space_dim 2 counts the
// intercept plus the one linear direction left after centring.
TEST(CrDesign, IsCentredWithRankEightPenalty) {
  const Matrix x = training_x();
  const Design d = design_of(SmoothKind::Cr, x, 10);
  ASSERT_EQ(d.model_matrix.rows(), 100);
  ASSERT_EQ(d.model_matrix.cols(), 10);
  expect_centred_block(d.model_matrix.dense());
  ASSERT_EQ(d.penalties.size(), 1u);
  ASSERT_EQ(d.penalties[0].rows(), 10);
  ASSERT_EQ(d.penalties[0].cols(), 10);
  expect_intercept_unpenalised(d.penalties[0]);
  EXPECT_EQ(d.penalty_ranks, std::vector<std::uint64_t>{8});
  EXPECT_EQ(d.null_space_dim, 2u);
  ASSERT_EQ(d.penalty_log_dets.size(), 1u);
  EXPECT_TRUE(std::isfinite(d.penalty_log_dets[0]));

  const auto& p = std::get<CrPredictor>(d.predictor.value);
  EXPECT_EQ(p.knots.size(), 10);
  // Exact equality, since the outer knots are the column's own minimum and maximum.
  EXPECT_EQ(p.knots[0], x.col(0).minCoeff());
  EXPECT_EQ(p.knots[9], x.col(0).maxCoeff());
  EXPECT_EQ(p.centring.rows(), 10);
  EXPECT_EQ(p.centring.cols(), 9);
}

// The penalty scale makes the design independent of the units of x: shifting and
// stretching the column leaves the model matrix and the penalty unchanged.
TEST(CrDesign, PenaltyIsInvariantToTheUnitsOfX) {
  const Matrix x = training_x();
  Matrix stretched = x;
  // An affine change of units: every value becomes 1000·x + 5.
  stretched.col(0) = x.col(0) * 1000.0 + Vector::Constant(100, 5.0);
  for (const SmoothKind kind : {SmoothKind::Cr, SmoothKind::CrStable}) {
    const Design a = design_of(kind, x, 10);
    const Design b = design_of(kind, stretched, 10);
    const double size = a.penalties[0].cwiseAbs().maxCoeff();
    // The penalty is compared relative to its largest entry, the model matrix with an absolute
    // 1e-9.
    EXPECT_LT((a.penalties[0] - b.penalties[0]).cwiseAbs().maxCoeff(), 1e-8 * size);
    EXPECT_LT((a.model_matrix.dense() - b.model_matrix.dense()).cwiseAbs().maxCoeff(), 1e-9);
    EXPECT_NEAR(a.penalty_log_dets[0], b.penalty_log_dets[0], 1e-8);
  }
}

TEST(CrStableDesign, RotatesOntoDescendingDiagonalPenalty) {
  const Matrix x = training_x();
  const Design cr = design_of(SmoothKind::Cr, x, 10);
  const Design stable = design_of(SmoothKind::CrStable, x, 10);
  ASSERT_EQ(stable.model_matrix.cols(), 10);
  expect_centred_block(stable.model_matrix.dense());
  expect_intercept_unpenalised(stable.penalties[0]);
  EXPECT_EQ(stable.penalty_ranks, cr.penalty_ranks);
  EXPECT_EQ(stable.null_space_dim, 2u);
  EXPECT_NEAR(stable.penalty_log_dets[0], cr.penalty_log_dets[0], 1e-9);

  // Row and column 0 belong to the intercept, so the smooth part is the bottom-right 9×9 corner.
  const Matrix block = stable.penalties[0].bottomRightCorner(9, 9);
  const double top = block(0, 0);
  for (Index i = 0; i + 1 < 9; ++i) EXPECT_GE(block(i, i), block(i + 1, i + 1)) << i;
  for (Index i = 0; i < 9; ++i) {
    for (Index j = 0; j < 9; ++j) {
      if (i != j) {
        EXPECT_LT(std::abs(block(i, j)), 1e-12 * top) << i << "," << j;
      }
    }
  }

  const auto& p = std::get<CrStablePredictor>(stable.predictor.value);
  const auto& plain = std::get<CrPredictor>(cr.predictor.value);
  // The stable form keeps the plain spline's knots and centring and adds reparam_v, which must be
  // orthogonal to within 1e-13.
  EXPECT_EQ(p.knots, plain.knots);
  EXPECT_EQ(p.centring, plain.centring);
  ASSERT_EQ(p.reparam_v.rows(), 9);
  ASSERT_EQ(p.reparam_v.cols(), 9);
  EXPECT_LT((p.reparam_v.transpose() * p.reparam_v - Matrix::Identity(9, 9)).cwiseAbs().maxCoeff(),
            1e-13);
  // Same span as the plain spline, only rotated.
  const Matrix rotated = cr.model_matrix.dense().rightCols(9) * p.reparam_v;
  EXPECT_LT((stable.model_matrix.dense().rightCols(9) - rotated).cwiseAbs().maxCoeff(), 1e-13);
}

TEST(ReDesign, OneIndicatorPerLevelWithRidgePenalty) {
  // mat fills row by row, so column 0 holds 2, 1, 2, 3 and column 1 is a constant 7. Sorted levels
  // 1, 2, 3 take model columns 1 to 3 after the intercept.
  const Matrix x = mat(4, 2, {2, 7, 1, 7, 2, 7, 3, 7});
  const Design d = design_of(SmoothKind::Re, x, 0);
  EXPECT_EQ(std::get<RePredictor>(d.predictor.value).levels, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(d.model_matrix.dense(), mat(4, 4, {1, 0, 1, 0, 1, 1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1}));
  ASSERT_EQ(d.penalties.size(), 1u);
  // Ridge on the level columns only; its three unit eigenvalues give rank 3 and log determinant 0.
  EXPECT_EQ(d.penalties[0], Matrix(Eigen::Vector4d(0, 1, 1, 1).asDiagonal()));
  EXPECT_EQ(d.penalty_ranks, std::vector<std::uint64_t>{3});
  EXPECT_EQ(d.penalty_log_dets, std::vector<double>{0.0});
  EXPECT_EQ(d.null_space_dim, 1u);

  // Values that are not levels (unseen, NaN) keep only the intercept.
  auto m = d.predictor.lpmatrix(mat(5, 1, {2.5, 3, 1, 0, kNaN}));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(*m, mat(5, 4, {1, 0, 0, 0, 1, 0, 0, 1, 1, 1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}));
}

// Comparing bits tells -0.0 from 0.0 and one NaN from another, which == cannot.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

TEST(ReDesign, LevelsAreDistinctBitPatternsWithOneNaN) {
  const double neg_nan = -std::numeric_limits<double>::quiet_NaN();
  const double other_nan = std::bit_cast<double>(std::uint64_t{0x7ff8000000000123});
  // Seven rows, four levels: the signed zeros stay apart, while the three differently encoded NaNs
  // must merge into one level stored with kNaN's bits.
  const Matrix x = mat(7, 1, {0.0, -0.0, other_nan, 1.0, -0.0, neg_nan, kNaN});
  auto term = build_re_term(x, 0);
  ASSERT_TRUE(term.ok()) << term.error().display();
  const std::vector<double>& levels = term->predictor.levels;
  // IEEE total order: -0.0, +0.0, 1.0, then the one canonical NaN.
  const std::vector<std::uint64_t> expected = {bits(-0.0), bits(0.0), bits(1.0), bits(kNaN)};
  ASSERT_EQ(levels.size(), expected.size());
  for (std::size_t l = 0; l < levels.size(); ++l) EXPECT_EQ(bits(levels[l]), expected[l]) << l;

  // The term block has no intercept column, so each row must hold exactly one 1.0; its penalty is
  // therefore the full 4×4 identity.
  const Matrix block = term->block.to_dense();
  for (Index r = 0; r < x.rows(); ++r) {
    EXPECT_EQ(block.row(r).sum(), 1.0) << "row " << r;
    for (Index l = 0; l < block.cols(); ++l) {
      if (block(r, l) == 1.0) {
        if (std::isnan(x(r, 0))) EXPECT_EQ(l, 3) << "row " << r;
        else EXPECT_EQ(bits(levels[l]), bits(x(r, 0))) << "row " << r;
      }
    }
  }
  EXPECT_EQ(term->penalties.at(0), Matrix::Identity(4, 4));

  // Values equal to a level but with other bits are not that level; any NaN is the NaN level.
  const Vector values = Eigen::Vector3d(-0.0, other_nan, 1.0);
  // Traced: -0.0 matches no level, leaving row 0 empty; other_nan maps to the NaN level at index
  // 2; 1.0 maps to index 1.
  const Matrix only_positive_zero =
      SparsePart::indicator(3, level_index({0.0, 1.0, kNaN}, values), std::vector<double>(3, 1.0)).to_dense();
  EXPECT_EQ(only_positive_zero, mat(3, 3, {0, 0, 0, 0, 0, 1, 0, 1, 0}));
}

TEST(ReDesign, RejectsInfiniteLevels) {
  const double inf = std::numeric_limits<double>::infinity();
  for (const double v : {inf, -inf}) {
    // Column 1 holds 1, 2, v, 1, so the infinity is at row 2, which the message must name.
    auto term = build_re_term(mat(4, 2, {0, 1, 0, 2, 0, v, 0, 1}), 1);
    ASSERT_FALSE(term.ok());
    EXPECT_EQ(term.error().message(),
              "Re basis: column 1 holds " + std::string(v > 0 ? "inf" : "-inf") +
                  " at row 2; random-effect levels must be finite or NaN");
  }
}

TEST(ReDesign, RejectsEmptyAndOversizedColumns) {
  auto empty = build_re_term(Matrix(0, 1), 0);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind(), VorskError::Kind::InvalidParameter);
  EXPECT_EQ(empty.error().message(), "Re basis: x is empty");

  // The values 0 to 1000 are all distinct, giving 1001 levels; the first 1000 rows sit exactly at
  // the limit and are accepted.
  Matrix many(1001, 1);
  for (Index i = 0; i < many.rows(); ++i) many(i, 0) = static_cast<double>(i);
  auto oversized = build_re_term(many, 0);
  ASSERT_FALSE(oversized.ok());
  EXPECT_EQ(oversized.error().kind(), VorskError::Kind::InvalidParameter);
  EXPECT_EQ(oversized.error().message(), "Re basis: 1001 levels exceed the limit of 1000");
  EXPECT_TRUE(build_re_term(many.topRows(1000), 0).ok());
}

TEST(CrDesign, EmptyColumnGivesEmptyDesign) {
  // With no data the knots fall back to even spacing on [0, 1]: for k = 4 they are 0, 1/3, 2/3, 1,
  // and the matrix keeps its 4 columns.
  const Design d = design_of(SmoothKind::Cr, Matrix(0, 1), 4);
  EXPECT_EQ(d.model_matrix.rows(), 0);
  EXPECT_EQ(d.model_matrix.cols(), 4);
  const Vector& knots = std::get<CrPredictor>(d.predictor.value).knots;
  ASSERT_EQ(knots.size(), 4);
  for (Index j = 0; j < 4; ++j) EXPECT_DOUBLE_EQ(knots[j], static_cast<double>(j) / 3.0);
}

// Rebuilding at the training inputs must give the very same bits, and only column 0
// of x_new may matter.
TEST(Predictor, LpmatrixReproducesTrainingModelMatrix) {
  Matrix x = training_x();
  // Copying row 7 into row 5 gives the random effect one level shared by two rows.
  x(5, 0) = x(7, 0);  // a repeated value for the random effect
  Matrix other_junk = x;
  // Columns 1 and 2 differ between the two inputs, so identical results show they are never read.
  other_junk.col(1).setConstant(-3.0);
  other_junk.col(2).setZero();
  for (const SmoothKind kind : {SmoothKind::Cr, SmoothKind::CrStable, SmoothKind::Re}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const Design d = design_of(kind, x, 8);
    for (const Matrix* x_new : {&x, &other_junk}) {
      auto m = d.predictor.lpmatrix(*x_new);
      ASSERT_TRUE(m.ok()) << m.error().display();
      ASSERT_EQ(m->rows(), d.model_matrix.rows());
      ASSERT_EQ(m->cols(), d.model_matrix.cols());
      // Matrix equality here is exact, entry by entry, not within a tolerance.
      EXPECT_EQ(*m, d.model_matrix.dense());
    }
    // A single-column x_new is enough, since only column 0 is read.
    auto one_column = d.predictor.lpmatrix(x.leftCols(1));
    ASSERT_TRUE(one_column.ok());
    EXPECT_EQ(*one_column, d.model_matrix.dense());
  }
}

void expect_invalid(const VorskError& e, const std::string& message) {
  EXPECT_EQ(e.kind(), VorskError::Kind::InvalidParameter);
  EXPECT_EQ(e.message(), message);
}

TEST(Designs, RefuseMissingColumns) {
  const Matrix no_columns(5, 0);
  for (const SmoothKind kind : {SmoothKind::Cr, SmoothKind::CrStable, SmoothKind::Re}) {
    auto d = single_smooth_design(kind, no_columns, 5);
    ASSERT_FALSE(d.ok());
    // The same message is expected for all three kinds.
    expect_invalid(d.error(), "x has 0 columns; a single-smooth fit reads column 0");

    const Design fitted = design_of(kind, training_x(), 5);
    auto m = fitted.predictor.lpmatrix(no_columns);
    ASSERT_FALSE(m.ok());
    expect_invalid(m.error(), "x_new has 0 columns; the model reads column 0");
  }
  const Matrix two_columns = training_x().leftCols(2);
  // The term builders take an explicit column index; 3 is out of range for two columns, and all
  // three builders must report it in the same words.
  const std::string message = "term reads column 3 but x has only 2 columns";
  auto cr = build_cr_term(two_columns, 3, 5);
  ASSERT_FALSE(cr.ok());
  expect_invalid(cr.error(), message);
  auto stable = build_cr_stable_term(two_columns, 3, 5);
  ASSERT_FALSE(stable.ok());
  expect_invalid(stable.error(), message);
  auto re = build_re_term(two_columns, 3);
  ASSERT_FALSE(re.ok());
  expect_invalid(re.error(), message);
}

TEST(Designs, PassBasisErrorsThrough) {
  for (const SmoothKind kind : {SmoothKind::Cr, SmoothKind::CrStable}) {
    auto small_k = single_smooth_design(kind, training_x(), 2);
    ASSERT_FALSE(small_k.ok());
    expect_invalid(small_k.error(), "CR spline needs k ≥ 3 (got 2)");
  }
  // Stored knots are validated again when the model matrix is rebuilt.
  const Predictor bad_knots{CrPredictor{Eigen::Vector3d(0, 1, 1), Matrix::Zero(3, 2)}};
  auto m = bad_knots.lpmatrix(training_x());
  ASSERT_FALSE(m.ok());
  expect_invalid(m.error(), "CR spline knots must be strictly increasing");
}

TEST(Predictor, RefusesStoredMatricesOfTheWrongShape) {
  const Vector knots = Eigen::Vector4d(0, 1, 2, 3);
  // Both stored predictors disagree with their 4 knots: a 3-row centring in the first, and in the
  // second a 2×2 reparam_v against a 3-column centring; these are reported as Internal rather than
  // InvalidParameter.
  const std::vector<Predictor> bad = {
      Predictor{CrPredictor{knots, Matrix::Zero(3, 2)}},
      Predictor{CrStablePredictor{knots, Matrix::Zero(4, 3), Matrix::Identity(2, 2)}},
  };
  for (const Predictor& p : bad) {
    auto m = p.lpmatrix(training_x());
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().kind(), VorskError::Kind::Internal);
  }
}

TEST(PenaltyRankLogDet, CountsEigenvaluesAboveRelativeTolerance) {
  struct Case {
    Vector diagonal;
    std::uint64_t rank;
    double log_det;
  };
  // tol = 1e-10·max(λ_max, 1): the floor of 1 matters when every eigenvalue is small.
  const std::vector<Case> cases = {
      {Eigen::Vector3d(0, 2, 3), 2, std::log(6.0)},
      {Eigen::Vector2d(4, 3e-10), 1, std::log(4.0)},
      {Eigen::Vector2d(4, 5e-10), 2, std::log(4.0) + std::log(5e-10)},
      {Eigen::Vector2d(0.5, 8e-11), 1, std::log(0.5)},
      {Eigen::Vector2d(0.5, 2e-10), 2, std::log(0.5) + std::log(2e-10)},
      {Eigen::Vector2d(0, 0), 0, 0.0},
  };
  for (const auto& c : cases) {
    // Traced: (4, 3e-10) has tol 4e-10, so rank 1; (0.5, 8e-11) uses the floor tol 1e-10, so rank
    // 1; (0.5, 2e-10) passes it; the zero matrix gives rank 0 and an empty log-determinant sum of
    // 0.
    auto r = penalty_rank_logdet(Matrix(c.diagonal.asDiagonal()));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->rank, c.rank) << c.diagonal.transpose();
    EXPECT_NEAR(r->log_det, c.log_det, 1e-12) << c.diagonal.transpose();
  }
  // A 2×3 matrix has no symmetric eigendecomposition, which must come back as an Internal error
  // with a fixed message.
  auto failed_eigh = penalty_rank_logdet(Matrix::Zero(2, 3));
  ASSERT_FALSE(failed_eigh.ok());
  EXPECT_EQ(failed_eigh.error().kind(), VorskError::Kind::Internal);
  EXPECT_EQ(failed_eigh.error().message(), "penalty eigendecomposition failed");
}

}  // namespace
}  // namespace vorsk
