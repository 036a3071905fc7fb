// The set-up from summaries: chunk by chunk it is the set-up of all rows at once, and with
// few distinct values it is the exact method's design.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "design/model_design.hpp"
#include "design/setup.hpp"

namespace vorsk {
namespace {

// Largest absolute entrywise difference, the one measure every comparison here holds against its
// tolerance; both matrices must have the same shape.
double max_diff(const Matrix& a, const Matrix& b) { return (a - b).cwiseAbs().maxCoeff(); }

// Columns: a smooth covariate with many distinct values, one with 40, a second te margin,
// a cyclic one, a factor and a slope.
Matrix columns(Index n, std::uint64_t seed) {
  // A fixed seed makes the matrix depend only on (n, seed), so the probe built in
  // expect_same_design is identical for both designs compared.
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Matrix x(n, 6);
  for (Index i = 0; i < n; ++i) {
    x(i, 0) = u(rng);
    // Only the 40 values k/40 for k = 0..39: u = 0.537 gives floor(21.48) = 21, so 0.525.
    x(i, 1) = std::floor(40.0 * u(rng)) / 40.0;
    x(i, 2) = u(rng) * 3.0 - 1.0;
    x(i, 3) = 24.0 * u(rng);
    // Integer codes 0 to 4, the five levels read by both the factor and the random-effect spec.
    x(i, 4) = std::floor(5.0 * u(rng));
    x(i, 5) = u(rng) - 0.5;
  }
  return x;
}

std::vector<ModelTermSpec> terms() {
  // Seven specs; the Re spec at index 5 shares column 4 with the factor and is the only one given
  // an explicit name.
  std::vector<ModelTermSpec> t = {
      term_spec(TermKind::Cr, {0}, {8}),      term_spec(TermKind::CrStable, {1}, {6}),
      term_spec(TermKind::Te, {0, 2}, {4, 5}), term_spec(TermKind::Cc, {3}, {6}),
      term_spec(TermKind::Factor, {4}, {}),   term_spec(TermKind::Re, {4}, {}),
      term_spec(TermKind::Linear, {5}, {}),
  };
  t[5].name = "re(g)";
  return t;
}

Result<ModelDesign> in_chunks(const Matrix& x, const std::vector<Index>& bounds) {
  VORSK_ASSIGN_OR_RETURN(ModelSetup setup, ModelSetup::create(terms(), static_cast<std::uint64_t>(x.cols())));
  // bounds are ascending row offsets and chunk c covers rows [bounds[c], bounds[c+1]): {0, 1,
  // 2500, 5000} gives chunks of 1, 2499 and 2500 rows.
  for (std::size_t c = 0; c + 1 < bounds.size(); ++c) {
    const Matrix chunk = x.middleRows(bounds[c], bounds[c + 1] - bounds[c]);
    VORSK_RETURN_IF_ERROR(setup.add_summary(chunk, 0));
  }
  // Every chunk's summary is added before place() runs, and the sums come only after it, so the
  // same rows are read in two passes.
  VORSK_RETURN_IF_ERROR(setup.place());
  for (std::size_t c = 0; c + 1 < bounds.size(); ++c) {
    const Matrix chunk = x.middleRows(bounds[c], bounds[c + 1] - bounds[c]);
    VORSK_RETURN_IF_ERROR(setup.add_sums(chunk, 0));
  }
  return setup.finish();
}

// Compares penalties entrywise, their ranks exactly, and both predictors through the matrices they
// build at new inputs.
void expect_same_design(const ModelDesign& a, const ModelDesign& b, double tol) {
  ASSERT_EQ(a.design.penalties.size(), b.design.penalties.size());
  for (std::size_t j = 0; j < a.design.penalties.size(); ++j)
    EXPECT_LE(max_diff(a.design.penalties[j], b.design.penalties[j]), tol) << "penalty " << j;
  EXPECT_EQ(a.design.penalty_ranks, b.design.penalty_ranks);
  const Matrix probe = columns(300, 99);
  auto ra = a.predictor.lpmatrix(probe), rb = b.predictor.lpmatrix(probe);
  ASSERT_TRUE(ra.ok() && rb.ok());
  EXPECT_LE(max_diff(*ra, *rb), tol);
}

TEST(Setup, WithFewDistinctValuesIsTheExactDesign) {
  // 3000 rows: fewer distinct values than the sample keeps, so the knots are the exact rule's.
  const Matrix x = columns(3000, 1);
  auto exact = model_design(x, terms());
  auto summarised = setup_design(x, terms());
  ASSERT_TRUE(exact.ok() && summarised.ok());
  expect_same_design(*summarised, *exact, 1e-12);
  // The training model matrix is compared as well, since expect_same_design checks only the
  // predictors' rebuilt matrices.
  EXPECT_LE(max_diff(summarised->design.model_matrix.dense(), exact->design.model_matrix.dense()), 1e-12);
}

TEST(Setup, AnyChunkingGivesTheDesignOfOneChunk) {
  const Matrix x = columns(5000, 2);
  auto whole = in_chunks(x, {0, 5000});
  ASSERT_TRUE(whole.ok());
  // Chunks of 1, 2499 and 2500 rows, then of 777, 777, 3445 and 1 rows, so single-row chunks sit
  // at both ends.
  for (const std::vector<Index>& bounds : {std::vector<Index>{0, 1, 2500, 5000}, std::vector<Index>{0, 777, 1554, 4999, 5000}}) {
    auto chunked = in_chunks(x, bounds);
    ASSERT_TRUE(chunked.ok()) << chunked.error().display();
    expect_same_design(*chunked, *whole, 1e-11);
  }
}

TEST(Setup, TheSampleIsTheSameForAnyGroupingAndUniformOverDistinctValues) {
  // More distinct values than the sample keeps: it is a seeded sample of them.
  const Index n = 3 * static_cast<Index>(kSetupValues);
  std::mt19937_64 rng(5);
  std::normal_distribution<double> z;
  Vector column(n);
  for (Index i = 0; i < n; ++i) column[i] = std::exp(z(rng));
  ColumnSummary whole, merged;
  whole.add(column, true, false);
  // Parts of 1000, 100000 and the remaining rows; the last size is positive only when kSetupValues
  // exceeds 101000/3.
  for (const auto [first, size] : {std::pair<Index, Index>{0, 1000}, {1000, 100000}, {101000, n - 101000}}) {
    ColumnSummary part;
    part.add(column.segment(first, size), true, false);
    merged.merge(part);
  }
  EXPECT_TRUE(whole.saturated);
  EXPECT_EQ(whole.sample.size(), kSetupValues);
  EXPECT_EQ(whole.sample, merged.sample);
  EXPECT_EQ(whole.lo, merged.lo);
  EXPECT_EQ(whole.hi, merged.hi);
  // Its quantiles are those of all values to within a few binomial standard errors.
  std::vector<double> all(column.data(), column.data() + n);
  std::sort(all.begin(), all.end());
  const std::vector<double> sample = whole.sorted_values();
  for (const double q : {0.05, 0.25, 0.5, 0.75, 0.95}) {
    // The q-quantile by position: with 1000 sampled values, q = 0.25 picks index 250.
    const double value = sample[static_cast<std::size_t>(q * static_cast<double>(sample.size()))];
    // Fraction of all n values strictly below the sampled value, found by binary search in the
    // sorted copy.
    const double rank = static_cast<double>(std::lower_bound(all.begin(), all.end(), value) - all.begin()) / static_cast<double>(n);
    EXPECT_NEAR(rank, q, 0.01) << "quantile " << q;
  }
  EXPECT_FALSE(whole.few_values(1000).has_value());
}

TEST(Setup, RefusesWhatTheBuildersRefuse) {
  Matrix x = columns(200, 3);
  // Each call gets one term, so its error comes from that term; edits to x accumulate, but each
  // later term reads a column not edited before.
  x.col(5).setConstant(2.0);
  auto constant = setup_design(x, {term_spec(TermKind::Linear, {5}, {})});
  ASSERT_FALSE(constant.ok());
  EXPECT_NE(constant.error().message().find("linear term of column 5 is constant (2)"), std::string::npos);
  x.col(4).setConstant(1.0);
  auto one_level = setup_design(x, {term_spec(TermKind::Factor, {4}, {})});
  ASSERT_FALSE(one_level.ok());
  EXPECT_NE(one_level.error().message().find("has one level (1)"), std::string::npos);
  x(7, 0) = std::numeric_limits<double>::infinity();
  auto infinite = setup_design(x, {term_spec(TermKind::Cr, {0}, {5})});
  ASSERT_FALSE(infinite.ok());
  EXPECT_NE(infinite.error().message().find("x must be finite in column 0; got x=inf at row 7"), std::string::npos);
  // Column 3 cycles through 0, 6 and 12, all multiples of the period 6 set below.
  for (Index i = 0; i < x.rows(); ++i) x(i, 3) = 6.0 * static_cast<double>(i % 3);
  ModelTermSpec cc = term_spec(TermKind::Cc, {3}, {4});
  cc.period = 6.0;
  auto wraps = setup_design(x, {cc});
  ASSERT_FALSE(wraps.ok());
  EXPECT_NE(wraps.error().message().find("every value wraps to 0"), std::string::npos);
}

}  // namespace
}  // namespace vorsk
