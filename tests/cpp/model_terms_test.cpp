/*
 * Tests the builders of cyclic-spline, factor and linear terms. Each builder reads one column of a
 * matrix and returns a block, its penalties and a predictor, and rebuild_block must recreate that
 * block from the predictor alone. The cyclic tests check knot spacing and centring, continuity at
 * every knot and across the end of the period, the penalty as a fixed multiple of ∫f''²,
 * periodicity and NaN rows for non-finite input. The factor tests check treatment coding in a
 * bit-level total order where every NaN is one level. Every refusal is checked by its exact kind
 * and message.
 */
#include "design/model_terms.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace vorsk {
namespace {

using test_support::kInf;
using test_support::kNaN;
using test_support::mat;
using test_support::vec;

// 80 unevenly spread values in [−1, 2.5], both ends included, in column 1; column 0 is
// junk that no term of column 1 may read.
Matrix training_x() {
  // The wobble term t(1 − t)·sin(6t) vanishes at t = 0 and t = 1, so row 0 is −1 and row 79 is
  // 2.5. The default start is therefore −1 and the default period is 3.5, as the knot test
  // expects.
  Matrix x(80, 2);
  for (Index i = 0; i < 80; ++i) {
    const double t = static_cast<double>(i) / 79.0;
    x(i, 0) = kNaN;
    x(i, 1) = -1.0 + 3.5 * (t + 0.15 * std::sin(6.0 * t) * t * (1.0 - t));
  }
  // Rows 3 and 70 repeat the two ends. The wrap test relies on them: with the default period, 2.5
  // = start + period must map onto the same row as −1.
  x(3, 1) = -1.0;
  x(70, 1) = 2.5;
  return x;
}

// Builds a cyclic term of column col and reports a non-fatal test failure, with the error's
// display text, when the builder refuses.
TermBlock<CyclicPredictor> cyclic_term(const MatrixView& x, std::uint64_t col, std::uint64_t k,
                                       std::optional<double> start = std::nullopt,
                                       std::optional<double> period = std::nullopt) {
  auto term = build_cyclic_term(x, col, k, start, period);
  EXPECT_TRUE(term.ok()) << term.error().display();
  return std::move(term).value();
}

// Goes through the prediction path only: the predictor's start, period, knots and centring are all
// rebuild_block sees, so it can disagree with the training block.
Matrix block_at(const CyclicPredictor& p, const Vector& x) {
  auto block = rebuild_block(p, x);
  EXPECT_TRUE(block.ok()) << block.error().display();
  return std::move(block).value();
}

// Draws independent standard normal entries, used as random coefficients for the centred basis.
Vector random_vector(Index size, std::mt19937& gen) {
  std::normal_distribution<double> normal;
  Vector v(size);
  for (Index i = 0; i < size; ++i) v[i] = normal(gen);
  return v;
}

// The cyclic spline of centred coefficients beta, through the prediction path.
std::function<double(double)> spline_of(const CyclicPredictor& p, const Vector& beta) {
  // p is captured by reference, so the predictor must outlive the returned function, while beta is
  // held by value. Each call rebuilds a one-row block for x and takes its product with beta.
  return [&p, beta](double x) { return (block_at(p, vec({x})) * beta)[0]; };
}

// Value, first derivative and second derivative of one cubic piece at a point.
struct Jet {
  double value, d1, d2;
};

// Value, first and second derivative at x0 of the cubic piece on one side of x0 (side
// ±1), from the cubic through the samples at x0 + side·j·δ, j = 1..4: exact for a cubic,
// so any mismatch between two sides is a real jump.
Jet one_sided_jet(const std::function<double(double)>& f, double x0, double side, double delta) {
  double y[4];
  for (int j = 0; j < 4; ++j) y[j] = f(x0 + side * (j + 1) * delta);
  // Newton forward differences from u = 1, extrapolated to u = 0.
  const double d1 = y[1] - y[0];
  const double d2 = y[2] - 2 * y[1] + y[0];
  const double d3 = y[3] - 3 * y[2] + 3 * y[1] - y[0];
  // With u counting steps, the Newton form from u = 1 evaluated at u = 0 gives y0 − d1 + d2 − d3.
  // Its u-derivatives there are d1 − 1.5·d2 + 11/6·d3 and d2 − 2·d3, scaled by side/δ and 1/δ².
  // Example: f(x) = x², x0 = 0, side 1, δ = 1 gives y = 1, 4, 9, 16, so d1 = 3, d2 = 2, d3 = 0 and
  // the jet is (0, 0, 2).
  return {y[0] - d1 + d2 - d3, side * (d1 - 1.5 * d2 + 11.0 / 6.0 * d3) / delta,
          (d2 - 2 * d3) / (delta * delta)};
}

// An unset start or period asks the builder for its default, which is the data minimum and the
// range.
struct CyclicCase {
  std::string name;
  std::uint64_t k;
  std::optional<double> start, period;
};

// The default period, a period longer than the data and one shorter (the data wrap).
std::vector<CyclicCase> cyclic_cases() {
  return {{"default k=4", 4, std::nullopt, std::nullopt},
          {"default k=10", 10, std::nullopt, std::nullopt},
          {"start -3, period 7.3, k=9", 9, -3.0, 7.3},
          {"period 1.25 wraps the data, k=6", 6, std::nullopt, 1.25}};
}

// The knots must be evenly spaced from start. Centring leaves k − 1 columns, each summing to zero
// over the 80 training rows. The single penalty must be symmetric and of full rank k − 1.
TEST(CyclicTerm, KnotsCentringAndShapes) {
  const Matrix x = training_x();
  for (const CyclicCase& c : cyclic_cases()) {
    SCOPED_TRACE(c.name);
    const TermBlock<CyclicPredictor> term = cyclic_term(x, 1, c.k, c.start, c.period);
    const CyclicPredictor& p = term.predictor;
    const auto k = static_cast<Index>(c.k);
    // Compared exactly, because the defaults are taken straight from the data's minimum and range.
    EXPECT_EQ(p.start, c.start.value_or(-1.0));
    EXPECT_EQ(p.period, c.period.value_or(3.5));
    ASSERT_EQ(p.knots.size(), k);
    // The tolerance is relative to |start| + period, since the knots are computed near start and
    // their rounding scales with it.
    for (Index j = 0; j < k; ++j)
      EXPECT_NEAR(p.knots[j], p.start + j * p.period / k, 1e-15 * (std::abs(p.start) + p.period));

    ASSERT_EQ(term.block.to_dense().rows(), 80);
    ASSERT_EQ(term.block.cols(), k - 1);
    for (Index j = 0; j < k - 1; ++j)
      EXPECT_NEAR(term.block.to_dense().col(j).sum(), 0.0, 1e-12 * term.block.to_dense().col(j).cwiseAbs().sum());

    // Only constants escape ∫f''², and the centring removes them: full rank.
    ASSERT_EQ(term.penalties.size(), 1u);
    const Matrix& s = term.penalties[0];
    ASSERT_EQ(s.rows(), k - 1);
    ASSERT_EQ(s.cols(), k - 1);
    EXPECT_LT((s - s.transpose()).cwiseAbs().maxCoeff(), 1e-12 * s.cwiseAbs().maxCoeff());
    // The rank comes from penalty_rank_logdet, so this also checks that routine accepts the
    // centred penalty.
    auto rank = penalty_rank_logdet(s);
    ASSERT_TRUE(rank.ok());
    EXPECT_EQ(rank->rank, static_cast<std::uint64_t>(k - 1));

    // Basis function j is 1 at knot j and 0 at the others, so the centred block at the
    // knots is the centring matrix itself.
    EXPECT_LT((block_at(p, p.knots) - p.centring).cwiseAbs().maxCoeff(), 1e-12);
  }
}

// Value, slope and curvature are continuous at every knot, and the two ends of the
// period meet: the piece ending at start + period continues into the one after start.
TEST(CyclicTerm, SmoothAtEveryKnotAndAcrossTheEndOfThePeriod) {
  const Matrix x = training_x();
  std::mt19937 gen(11);
  for (const CyclicCase& c : cyclic_cases()) {
    SCOPED_TRACE(c.name);
    const CyclicPredictor p = cyclic_term(x, 1, c.k, c.start, c.period).predictor;
    const auto k = static_cast<Index>(c.k);
    // δ is a fifth of the knot spacing, so the four samples reach 0.8 of an interval and stay
    // inside one cubic piece. Example: default k = 4 gives spacing 0.875 and δ = 0.175, so the
    // last sample lies 0.7 from the knot.
    const double delta = p.period / static_cast<double>(k) / 5.0;
    for (int trial = 0; trial < 3; ++trial) {
      const auto f = spline_of(p, random_vector(k - 1, gen));
      for (Index j = 0; j < k; ++j) {
        SCOPED_TRACE("knot " + std::to_string(j));
        // At knot 0 the piece on the left is the last one, ending at start + period. Comparing it
        // with the piece just right of start is what tests the wrap.
        const double left_end = j == 0 ? p.start + p.period : p.knots[j];
        const Jet left = one_sided_jet(f, left_end, -1.0, delta);
        const Jet right = one_sided_jet(f, p.knots[j], 1.0, delta);
        // Tolerances grow with curvature. The slope and curvature bounds are divided by δ and δ²
        // because the extrapolation divides sample rounding by those factors.
        const double scale = 1.0 + std::abs(right.d2) * delta * delta;
        EXPECT_NEAR(left.value, right.value, 1e-11 * scale);
        EXPECT_NEAR(left.d1, right.d1, 1e-9 * scale / delta);
        EXPECT_NEAR(left.d2, right.d2, 1e-7 * scale / (delta * delta));
      }
    }
  }
}

// On each interval f'' is linear, so two-point Gauss–Legendre integrates f''² exactly;
// f'' at the nodes comes from central second differences, exact for a cubic. The penalty
// carries one positive factor for the units of x, the same for every β.
TEST(CyclicTerm, PenaltyIsIntegratedSquaredSecondDerivativeOverOnePeriod) {
  const Matrix x = training_x();
  std::mt19937 gen(5);
  for (const CyclicCase& c : cyclic_cases()) {
    SCOPED_TRACE(c.name);
    const TermBlock<CyclicPredictor> term = cyclic_term(x, 1, c.k, c.start, c.period);
    const CyclicPredictor& p = term.predictor;
    const auto k = static_cast<Index>(c.k);
    double factor = 0.0;
    for (int trial = 0; trial < 3; ++trial) {
      const Vector beta = random_vector(k - 1, gen);
      const auto f = spline_of(p, beta);
      double integral = 0.0;
      for (Index i = 0; i < k; ++i) {
        const double lo = p.knots[i];
        const double hi = i + 1 < k ? p.knots[i + 1] : p.start + p.period;
        const double h = hi - lo;
        // With e = h/8, every stencil stays inside [lo, hi]. Each Gauss node lies about 0.211·h
        // from an end, which exceeds 0.125·h, so the central difference never crosses a knot.
        const double e = h / 8.0;
        for (const double node : {-1.0 / std::sqrt(3.0), 1.0 / std::sqrt(3.0)}) {
          const double at = lo + h * (1.0 + node) / 2.0;
          const double g = (f(at + e) - 2.0 * f(at) + f(at - e)) / (e * e);
          // Both Gauss–Legendre weights are 1 on [−1, 1], which becomes h/2 on an interval of
          // width h.
          integral += h / 2.0 * g * g;
        }
      }
      // The quadratic form over the integral must be positive and equal for all three random β,
      // which makes the penalty a single scalar multiple of ∫f''².
      const double ratio = beta.dot(term.penalties[0] * beta) / integral;
      EXPECT_GT(ratio, 0.0);
      if (trial == 0) factor = ratio;
      EXPECT_NEAR(ratio, factor, 1e-7 * factor);
    }
  }
}

TEST(CyclicTerm, ValuesAPeriodApartShareARow) {
  const Matrix x = training_x();
  for (const CyclicCase& c : cyclic_cases()) {
    SCOPED_TRACE(c.name);
    const CyclicPredictor p = cyclic_term(x, 1, c.k, c.start, c.period).predictor;
    // The points are start itself, an interior point, knot 1 and a point just below the end of the
    // period.
    const Vector base = vec({p.start, p.start + 0.3 * p.period, p.knots[1], p.start + 0.999 * p.period});
    const Matrix at = block_at(p, base);
    for (const double shift : {1.0, -1.0, 3.0, -7.0}) {
      SCOPED_TRACE(shift);
      // The shifts are whole periods in both directions and up to seven periods away. The 1e-9
      // bound allows for rounding while the input is wrapped back into the period.
      const Matrix shifted = block_at(p, (base.array() + shift * p.period).matrix());
      EXPECT_LT((shifted - at).cwiseAbs().maxCoeff(), 1e-9);
    }
  }
  // With the default period the largest training value is the smallest one, exactly.
  const TermBlock<CyclicPredictor> term = cyclic_term(x, 1, 7);
  // Row 70 holds 2.5 = start + period, which wraps to start, the value of row 3. The rows must
  // therefore match bit for bit.
  EXPECT_EQ(term.block.to_dense().row(70), term.block.to_dense().row(3));
}

// Rebuilding at the training column must give exactly the training block, not merely a close one.
TEST(CyclicTerm, PredictionRebuildsTheTrainingBlock) {
  const Matrix x = training_x();
  for (const CyclicCase& c : cyclic_cases()) {
    SCOPED_TRACE(c.name);
    const TermBlock<CyclicPredictor> term = cyclic_term(x, 1, c.k, c.start, c.period);
    // Read through the strided column view, as from a caller's array.
    EXPECT_EQ(block_at(term.predictor, x.col(1)), term.block.to_dense());
  }
}

TEST(CyclicTerm, NonFiniteInputsPredictNaNRows) {
  // Rows 1 to 3 must be all NaN. Row 4 equals row 0, so a NaN row leaves the finite rows after it
  // untouched.
  const CyclicPredictor p = cyclic_term(training_x(), 1, 6).predictor;
  const Matrix block = block_at(p, vec({0.5, kNaN, kInf, -kInf, 0.5}));
  EXPECT_TRUE(block.row(0).allFinite());
  EXPECT_EQ(block.row(4), block.row(0));
  for (Index r = 1; r <= 3; ++r)
    for (Index j = 0; j < block.cols(); ++j) EXPECT_TRUE(std::isnan(block(r, j))) << r << "," << j;
}

// Checks the error kind and the whole message, text included.
void expect_invalid(const VorskError& e, const std::string& message) {
  EXPECT_EQ(e.kind(), VorskError::Kind::InvalidParameter);
  EXPECT_EQ(e.message(), message);
}

// Each case below differs in one fault from a valid call, and the first fault found decides the
// message.
TEST(CyclicTerm, RefusesBadTermsWithTheirValues) {
  struct Case {
    Matrix x;
    std::uint64_t col, k;
    std::optional<double> start, period;
    std::string message;
  };
  const Matrix x = training_x();
  const std::vector<Case> cases = {
      {x, 2, 5, {}, {}, "term reads column 2 but x has only 2 columns"},
      {x, 1, 3, {}, {}, "cc term needs k ≥ 4 (got 3)"},
      {x, 1, 351, {}, {}, "cc term needs k ≤ 350 (got 351)"},
      {x, 1, 5, kNaN, {}, "cc start must be finite; got start=NaN"},
      {x, 1, 5, -kInf, 1.0, "cc start must be finite; got start=-inf"},
      {x, 1, 5, {}, 0.0, "cc period must be finite and > 0; got period=0"},
      {x, 1, 5, {}, -2.5, "cc period must be finite and > 0; got period=-2.5"},
      {x, 1, 5, 0.0, kInf, "cc period must be finite and > 0; got period=inf"},
      {x, 1, 5, {}, kNaN, "cc period must be finite and > 0; got period=NaN"},
      {x, 0, 5, {}, {}, "cc term of column 0 holds NaN at row 0; values must be finite"},
      {mat(3, 1, {0, 1, -kInf}), 0, 5, {}, {}, "cc term of column 0 holds -inf at row 2; values must be finite"},
      {Matrix(0, 1), 0, 5, 0.0, 1.0, "cc term of column 0 has no rows"},
      {mat(3, 1, {2.5, 2.5, 2.5}), 0, 5, {}, {},
       "cc term of column 0: every value is 2.5, so the default period (max − min) is 0"},
      // The default period is the range, so the two values are one point of the circle.
      {mat(4, 1, {0, 1, 1, 0}), 0, 5, {}, {},
       "cc term of column 0: every value wraps to 0 in [start, start + period) = [0, 1), which "
       "leaves the centred block zero"},
      {mat(3, 1, {0.5, 2.5, -3.5}), 0, 5, 0.0, 2.0,
       "cc term of column 0: every value wraps to 0.5 in [start, start + period) = [0, 2), which "
       "leaves the centred block zero"},
      // Knots 0.25 apart round onto one another this far from zero.
      {mat(2, 1, {0, 1}), 0, 4, 1e17, 1.0,
       "cc knots must run from start, strictly increasing, to below start + period; got k=4 "
       "knots, start=100000000000000000, period=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto term = build_cyclic_term(c.x, c.col, c.k, c.start, c.period);
    ASSERT_FALSE(term.ok());
    expect_invalid(term.error(), c.message);
  }

  // Messages beginning with numbers of 309 digits.
  const std::vector<std::pair<Case, std::string>> overflows = {
      {{mat(2, 1, {-1e308, 1e308}), 0, 5, {}, {}, ""},
       "cc term of column 0: the default period (max − min) overflows; min=-1000"},
      {{mat(2, 1, {0, -1e308}), 0, 4, 1e308, 1e308, ""},
       "cc term of column 0: value -1000"},
  };
  // Only the leading part of each message is compared: rfind(prefix, 0) == 0 holds exactly when
  // the message starts with prefix.
  for (const auto& [c, prefix] : overflows) {
    SCOPED_TRACE(prefix);
    auto term = build_cyclic_term(c.x, c.col, c.k, c.start, c.period);
    ASSERT_FALSE(term.ok());
    EXPECT_EQ(term.error().kind(), VorskError::Kind::InvalidParameter);
    EXPECT_EQ(term.error().message().rfind(prefix, 0), 0u) << term.error().message();
  }
}

// Each copy of a valid predictor is broken in one field, so rebuild_block must check stored fields
// rather than trust them.
TEST(CyclicTerm, RefusesStoredPredictorsThatCannotBeRebuilt) {
  const CyclicPredictor good = cyclic_term(training_x(), 1, 5).predictor;
  const Vector at = vec({0.0, 1.0});

  CyclicPredictor short_period = good;
  short_period.period = 2.0;  // the last knot, -1 + 4·0.7, lies beyond start + period
  auto m = rebuild_block(short_period, at);
  ASSERT_FALSE(m.ok());
  expect_invalid(m.error(),
                 "cc knots must run from start, strictly increasing, to below start + period; got "
                 "k=5 knots, start=-1, period=2");

  CyclicPredictor few_knots = good;
  // Three knots fall below the minimum of four, so this is refused like a bad k at build time.
  few_knots.knots = good.knots.head(3);
  m = rebuild_block(few_knots, at);
  ASSERT_FALSE(m.ok());
  expect_invalid(m.error(), "cc term needs k ≥ 4 (got 3)");

  CyclicPredictor wide_centring = good;
  wide_centring.centring = Matrix::Zero(5, 6);  // k × k is an uncentred term; wider is not
  m = rebuild_block(wide_centring, at);
  ASSERT_FALSE(m.ok());
  // A centring matrix of the wrong width is reported as Internal, not InvalidParameter, unlike the
  // other two faults.
  EXPECT_EQ(m.error().kind(), VorskError::Kind::Internal);
}

// Compares exact bit patterns, so −0.0 and +0.0 differ and so do NaNs with different payloads.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

TEST(FactorTerm, TreatmentCodingAgainstTheFirstLevelInTotalOrder) {
  // A quiet NaN with a nonzero payload and a NaN with its sign bit set. Together with kNaN, they
  // test that every NaN becomes one level.
  const double other_nan = std::bit_cast<double>(std::uint64_t{0x7ff8000000000123});
  const double neg_nan = -std::numeric_limits<double>::quiet_NaN();
  const Matrix x = mat(8, 2, {7, 2,  7, kNaN,  7, 0.0,  7, -0.0,  7, 1,  7, other_nan,  7, -3,  7, neg_nan});
  auto term = build_factor_term(x, 1);
  ASSERT_TRUE(term.ok()) << term.error().display();

  // -3 < -0.0 < +0.0 < 1 < 2 < the one canonical NaN; -3 is the reference.
  const std::vector<std::uint64_t> expected = {bits(-3), bits(-0.0), bits(0.0), bits(1), bits(2), bits(kNaN)};
  const std::vector<double>& levels = term->predictor.levels;
  ASSERT_EQ(levels.size(), expected.size());
  for (std::size_t l = 0; l < levels.size(); ++l) EXPECT_EQ(bits(levels[l]), expected[l]) << l;

  // Columns: -0.0, +0.0, 1, 2, NaN.
  EXPECT_EQ(term->block.to_dense(), mat(8, 5, {0, 0, 0, 1, 0,
                                    0, 0, 0, 0, 1,
                                    0, 1, 0, 0, 0,
                                    1, 0, 0, 0, 0,
                                    0, 0, 1, 0, 0,
                                    0, 0, 0, 0, 1,
                                    0, 0, 0, 0, 0,
                                    0, 0, 0, 0, 1}));
  // Factor terms carry no penalty, so their coefficients are unpenalised.
  EXPECT_TRUE(term->penalties.empty());

  // Rebuilding from the stored levels must reproduce the training coding, NaN rows included.
  auto rebuilt = rebuild_block(term->predictor, x.col(1));
  ASSERT_TRUE(rebuilt.ok());
  EXPECT_EQ(*rebuilt, term->block.to_dense());
}

TEST(FactorTerm, RefusesValuesThatAreNotLevels) {
  // Level 0.0 is the reference, so the block has two columns, for levels 1 and 2.
  const FactorPredictor p{{0.0, 1.0, 2.0}};
  struct Case {
    Vector column;
    std::string message;
  };
  const std::vector<Case> cases = {
      {vec({1, 2.5, 0}), "factor value 2.5 at row 1 is not a level seen in fitting"},
      // Equal to the level 0.0, but not the same bits.
      {vec({0, 1, 2, -0.0}), "factor value -0 at row 3 is not a level seen in fitting"},
      {vec({kNaN}), "factor value NaN at row 0 is not a level seen in fitting"},
      {vec({2, kInf}), "factor value inf at row 1 is not a level seen in fitting"},
  };
  for (const Case& c : cases) {
    auto block = rebuild_block(p, c.column);
    ASSERT_FALSE(block.ok()) << c.message;
    expect_invalid(block.error(), c.message);
  }
  // Value 2 sets column 1, value 0 (the reference) gives an all-zero row, and value 1 sets column
  // 0.
  auto seen = rebuild_block(p, vec({2, 0, 1}));
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ(*seen, mat(3, 2, {0, 1, 0, 0, 1, 0}));
}

TEST(FactorTerm, RefusesColumnsThatCannotBeCoded) {
  const double other_nan = std::bit_cast<double>(std::uint64_t{0x7ff8000000000123});
  Matrix many(1001, 1);
  for (Index i = 0; i < many.rows(); ++i) many(i, 0) = static_cast<double>(i);
  struct Case {
    Matrix x;
    std::uint64_t col;
    std::string message;
  };
  const std::vector<Case> cases = {
      {mat(2, 2, {0, 1, 0, 2}), 2, "term reads column 2 but x has only 2 columns"},
      {mat(3, 3, {0, 1, 3, 0, 1, 3, 0, 2, 3}), 2,
       "factor term of column 2 has one level (3); it duplicates the intercept"},
      // Every NaN is the one level NaN.
      {mat(2, 1, {kNaN, other_nan}), 0,
       "factor term of column 0 has one level (NaN); it duplicates the intercept"},
      {mat(3, 1, {0, kInf, 1}), 0,
       "factor term of column 0 holds inf at row 1; factor levels must be finite or NaN"},
      {Matrix(0, 1), 0, "factor term of column 0 has no rows"},
      {many, 0, "factor term of column 0 has 1001 levels; the limit is 1000"},
  };
  for (const Case& c : cases) {
    auto term = build_factor_term(c.x, c.col);
    ASSERT_FALSE(term.ok()) << c.message;
    expect_invalid(term.error(), c.message);
  }
  EXPECT_TRUE(build_factor_term(many.topRows(1000), 0).ok());
}

TEST(LinearTerm, IsTheColumnItself) {
  // Columns 0 and 2 are constant filler. The 1e-300 entry checks that tiny values are copied
  // unchanged.
  const Matrix x = mat(4, 3, {9, -1.5, 9, 9, 0, 9, 9, 2.25, 9, 9, 1e-300, 9});
  auto term = build_linear_term(x, 1);
  ASSERT_TRUE(term.ok()) << term.error().display();
  EXPECT_EQ(term->block.to_dense(), mat(4, 1, {-1.5, 0, 2.25, 1e-300}));
  EXPECT_TRUE(term->penalties.empty());

  auto rebuilt = rebuild_block(LinearPredictor{}, x.col(1));
  ASSERT_TRUE(rebuilt.ok());
  EXPECT_EQ(*rebuilt, term->block.to_dense());
  // Prediction carries NaN through, as a spline's does.
  auto with_nan = rebuild_block(LinearPredictor{}, vec({1, kNaN}));
  ASSERT_TRUE(with_nan.ok());
  EXPECT_EQ((*with_nan)(0, 0), 1.0);
  EXPECT_TRUE(std::isnan((*with_nan)(1, 0)));
}

// Unlike a factor, a linear term refuses NaN as well as infinities, and a constant column
// duplicates the intercept.
TEST(LinearTerm, RefusesNonFiniteAndConstantColumns) {
  struct Case {
    Matrix x;
    std::uint64_t col;
    std::string message;
  };
  const std::vector<Case> cases = {
      {mat(3, 1, {0, kNaN, 1}), 0, "linear term of column 0 holds NaN at row 1; values must be finite"},
      {mat(3, 2, {0, 0, 0, 1, 0, -kInf}), 1,
       "linear term of column 1 holds -inf at row 2; values must be finite"},
      {mat(3, 1, {4.5, 4.5, 4.5}), 0, "linear term of column 0 is constant (4.5); it duplicates the intercept"},
      {mat(1, 1, {0}), 1, "term reads column 1 but x has only 1 columns"},
  };
  for (const Case& c : cases) {
    auto term = build_linear_term(c.x, c.col);
    ASSERT_FALSE(term.ok()) << c.message;
    expect_invalid(term.error(), c.message);
  }
}

}  // namespace
}  // namespace vorsk
