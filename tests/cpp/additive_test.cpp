/*
 * Tests additive designs built from several term specs over one input matrix. They check that each
 * term's columns follow an intercept column, that each penalty is embedded in its own diagonal
 * block of the full p×p space, and that the ranks and null-space dimension come out as expected.
 * They also check that the stored predictor rebuilds the model matrix at the training inputs and
 * at new inputs. The remaining tests fix the order in which bad requests and hand-edited
 * predictors are refused, and the exact error kind and message of each refusal.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "design/design.hpp"

#include "test_support.hpp"

namespace vorsk {
namespace {

using test_support::kNaN;

// Four columns: two smooth inputs, a factor with three levels, one more smooth input.
Matrix training_x() {
  // Column 2 cycles through three values, so a random effect on it sees exactly three levels. The
  // other columns are smooth in the row index.
  Matrix x(80, 4);
  const double levels[] = {1.5, -2.0, 7.0};
  for (Index i = 0; i < 80; ++i) {
    const auto t = static_cast<double>(i);
    x(i, 0) = std::sin(0.37 * t) * 3.0 + 0.01 * t;
    x(i, 1) = std::cos(0.11 * t) + 0.3 * std::sin(2.3 * t);
    x(i, 2) = levels[i % 3];
    x(i, 3) = 0.05 * t * t - t;
  }
  return x;
}

// Records the refusal's display text as a test failure when the build does not succeed.
Design design_of(const MatrixView& x, const std::vector<TermSpec>& terms) {
  auto design = additive_design(x, terms);
  EXPECT_TRUE(design.ok()) << design.error().display();
  return std::move(design).value();
}

// std::get throws std::bad_variant_access if the design's predictor is of another kind.
const AdditivePredictor& additive_of(const Design& d) {
  return std::get<AdditivePredictor>(d.predictor.value);
}

// The memcmp requires the shapes to agree and then bit-identical doubles, so even a last-bit
// rounding difference fails.
bool same_bits(const Matrix& a, const Matrix& b) {
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         std::memcmp(a.data(), b.data(), sizeof(double) * static_cast<std::size_t>(a.size())) == 0;
}

// An empty matrix counts as 0, so a cleared or zero-width block passes the all-zero check.
double max_abs(const Matrix& m) { return m.size() == 0 ? 0.0 : m.cwiseAbs().maxCoeff(); }

TEST(AdditiveDesign, MatchesWorkedExamples) {
  const Matrix x = training_x();
  struct Case {
    std::string name;
    std::vector<TermSpec> terms;
    std::vector<ColumnRange> ranges;
    std::vector<std::uint64_t> ranks;
    std::uint64_t null_space_dim;
  };
  // Ranges are half-open and start at 1 because column 0 is the intercept. The null-space
  // dimension traces as p − Σ ranks: 19 − 16 = 3, 8 − 6 = 2 and 20 − 19 = 1.
  const std::vector<Case> cases = {
      {"cr + cr", {CrTermSpec{0, 10}, CrTermSpec{1, 10}}, {{1, 10}, {10, 19}}, {8, 8}, 3},
      {"re + cr", {ReTermSpec{2}, CrTermSpec{1, 5}}, {{1, 4}, {4, 8}}, {3, 3}, 2},
      {"te + cr",
       {TensorTermSpec{0, 1, 4, 4}, CrTermSpec{3, 5}},
       {{1, 16}, {16, 20}},
       {8, 8, 3},
       1},
      // Two penalties of rank 15 on one block of 24: the sum exceeds p and is floored.
      {"te alone", {TensorTermSpec{0, 1, 5, 5}}, {{1, 25}}, {15, 15}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Design d = design_of(x, c.terms);
    // The ranges are contiguous, so p is the end of the last one.
    const auto p = static_cast<Index>(c.ranges.back().second);
    ASSERT_EQ(d.model_matrix.rows(), 80);
    ASSERT_EQ(d.model_matrix.cols(), p);
    EXPECT_TRUE(d.model_matrix.dense().col(0).isOnes(0.0));
    EXPECT_EQ(additive_of(d).term_col_ranges, c.ranges);
    EXPECT_EQ(d.penalty_ranks, c.ranks);
    EXPECT_EQ(d.null_space_dim, c.null_space_dim);
    ASSERT_EQ(d.penalties.size(), c.ranks.size());
    ASSERT_EQ(d.penalty_log_dets.size(), c.ranks.size());

    // Each penalty lives on its own term's columns only.
    std::size_t j = 0;
    for (std::size_t i = 0; i < c.terms.size(); ++i) {
      const auto [first, last] = c.ranges[i];
      const auto w = static_cast<Index>(last - first);
      // A tensor term carries two penalties and every other term one, so j walks the flat penalty
      // list in term order.
      const std::size_t count = std::holds_alternative<TensorTermSpec>(c.terms[i]) ? 2 : 1;
      for (std::size_t k = 0; k < count; ++k, ++j) {
        Matrix outside = d.penalties[j];
        ASSERT_EQ(outside.rows(), p);
        ASSERT_EQ(outside.cols(), p);
        // The penalty must be non-zero inside its own diagonal block; once that block is cleared,
        // nothing may remain.
        EXPECT_GT(max_abs(outside.block(first, first, w, w)), 0.0) << j;
        outside.block(first, first, w, w).setZero();
        EXPECT_EQ(max_abs(outside), 0.0) << j;
        EXPECT_TRUE(std::isfinite(d.penalty_log_dets[j])) << j;
      }
    }
  }

  // The random effect's penalty is the identity on its three columns.
  const Design re = design_of(x, {ReTermSpec{2}, CrTermSpec{1, 5}});
  // In "re + cr", p = 8 and the three level columns are [1, 4).
  Matrix identity = Matrix::Zero(8, 8);
  identity.block(1, 1, 3, 3).setIdentity();
  EXPECT_EQ(re.penalties[0], identity);
  // The identity's log-determinant is exactly 0.
  EXPECT_EQ(re.penalty_log_dets[0], 0.0);
}

// Blocks, penalties and predictors are those of the terms built on their own, placed
// one after another.
TEST(AdditiveDesign, ConcatenatesIndependentlyBuiltTerms) {
  const Matrix x = training_x();
  // The widths are 5, 4, 3 and 11 (4·3 − 1 for the tensor), giving the ranges below and 24
  // columns.
  const Design d = design_of(x, {CrTermSpec{0, 6}, CrStableTermSpec{3, 5}, ReTermSpec{2},
                                 TensorTermSpec{1, 3, 4, 3}});
  auto cr = build_cr_term(x, 0, 6);
  auto stable = build_cr_stable_term(x, 3, 5);
  auto re = build_re_term(x, 2);
  auto te = build_tensor_term(x, 1, 3, 4, 3);
  ASSERT_TRUE(cr.ok() && stable.ok() && re.ok() && te.ok());

  const AdditivePredictor& p = additive_of(d);
  const std::vector<ColumnRange> ranges = {{1, 6}, {6, 10}, {10, 13}, {13, 24}};
  EXPECT_EQ(p.term_col_ranges, ranges);
  // The tensor term lists both of its margin columns, in the order given in its spec.
  EXPECT_EQ(p.cols_used, (std::vector<std::vector<std::uint64_t>>{{0}, {3}, {2}, {1, 3}}));
  ASSERT_EQ(p.term_predictors.size(), 4u);
  EXPECT_EQ(std::get<CrPredictor>(p.term_predictors[0].value).centring, cr->predictor.centring);
  EXPECT_EQ(std::get<CrStablePredictor>(p.term_predictors[1].value).reparam_v,
            stable->predictor.reparam_v);
  EXPECT_EQ(std::get<RePredictor>(p.term_predictors[2].value).levels, re->predictor.levels);
  EXPECT_EQ(std::get<TensorPredictor>(p.term_predictors[3].value).centring,
            te->predictor.centring);

  ASSERT_EQ(d.model_matrix.cols(), 24);
  const Matrix cr_block = cr->block.to_dense(), stable_block = stable->block.to_dense(),
               re_block = re->block.to_dense(), te_block = te->block.to_dense();
  const std::vector<std::pair<const Matrix*, const std::vector<Matrix>*>> blocks = {
      {&cr_block, &cr->penalties},
      {&stable_block, &stable->penalties},
      {&re_block, &re->penalties},
      {&te_block, &te->penalties}};
  std::size_t j = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto first = static_cast<Index>(ranges[i].first);
    const Matrix& block = *blocks[i].first;
    // The design's columns must be the standalone blocks bit for bit, not just close.
    EXPECT_TRUE(same_bits(d.model_matrix.dense().middleCols(first, block.cols()), block)) << i;
    for (const Matrix& penalty : *blocks[i].second) {
      // Each standalone penalty reappears unchanged in the term's diagonal block of the full
      // penalty.
      EXPECT_EQ(Matrix(d.penalties[j].block(first, first, penalty.rows(), penalty.cols())),
                penalty)
          << i;
      ++j;
    }
  }
  // The designs carry no penalties beyond those of the terms.
  EXPECT_EQ(j, d.penalties.size());
}

TEST(AdditivePredictor, LpmatrixReproducesModelMatrix) {
  const Matrix x = training_x();
  // Column 1 is all NaN, and none of the one-column terms below reads it (they read 3, 2 and 0).
  Matrix junk = x;
  junk.col(1).setConstant(kNaN);

  // One-column terms rebuild bit for bit, whichever column they read.
  const Design one_column = design_of(x, {CrStableTermSpec{3, 7}, ReTermSpec{2}, CrTermSpec{0, 5}});
  auto m = one_column.predictor.lpmatrix(junk);
  ASSERT_TRUE(m.ok()) << m.error().display();
  EXPECT_TRUE(same_bits(*m, one_column.model_matrix.dense()));

  const Design with_tensor = design_of(x, {CrTermSpec{0, 5}, TensorTermSpec{3, 1, 5, 4}});
  auto t = with_tensor.predictor.lpmatrix(x);
  ASSERT_TRUE(t.ok()) << t.error().display();
  ASSERT_EQ(t->cols(), with_tensor.model_matrix.cols());
  // The intercept and the first term's 4 columns rebuild bit for bit. The tensor columns are only
  // required to agree within 1e-13.
  EXPECT_TRUE(same_bits(t->leftCols(5), with_tensor.model_matrix.dense().leftCols(5)));
  EXPECT_LT(max_abs(*t - with_tensor.model_matrix.dense()), 1e-13);
}

TEST(AdditivePredictor, PlacesSingleTermRebuildsAtNewInputs) {
  const Matrix x = training_x();
  const Design d = design_of(x, {TensorTermSpec{3, 0, 4, 3}, ReTermSpec{2}, CrTermSpec{1, 6}});
  // Beyond the knots, an unseen level, and a column the model does not read.
  Matrix x_new(3, 5);
  // Column 4 is NaN and read by no term. Row 1's 2.5 in the factor column is not one of the
  // training levels.
  x_new << -10, 0.2, 7.0, 50, kNaN,  //
      0.5, 3.0, 2.5, -1, kNaN,       //
      4.0, -2.0, -2.0, 300, kNaN;
  auto m = d.predictor.lpmatrix(x_new);
  ASSERT_TRUE(m.ok()) << m.error().display();

  auto te = build_tensor_term(x, 3, 0, 4, 3);
  auto re = build_re_term(x, 2);
  auto cr = build_cr_term(x, 1, 6);
  ASSERT_TRUE(te.ok() && re.ok() && cr.ok());
  // The tensor predictor gets the whole x_new and picks out its own columns 3 and 0. The
  // one-column predictors are given their single column.
  auto te_m = Predictor{te->predictor}.lpmatrix(x_new);
  auto re_m = Predictor{re->predictor}.lpmatrix(Matrix(x_new.col(2)));
  auto cr_m = Predictor{cr->predictor}.lpmatrix(Matrix(x_new.col(1)));
  ASSERT_TRUE(te_m.ok() && re_m.ok() && cr_m.ok());

  // The width is 1 + 11 + 3 + 5 = 20; each standalone contributes only its last 11, 3 or 5
  // columns.
  Matrix expected(3, 1 + 11 + 3 + 5);
  expected << Vector::Ones(3), te_m->rightCols(11), re_m->rightCols(3), cr_m->rightCols(5);
  ASSERT_EQ(m->cols(), expected.cols());
  // The last 8 columns (the random effect and the CR term) must match bit for bit; the tensor part
  // only within tolerance.
  EXPECT_TRUE(same_bits(m->rightCols(8), expected.rightCols(8)));
  EXPECT_LT(max_abs(*m - expected), 1e-13);
  // Columns 12 to 14 (after the intercept and 11 tensor columns) are the random effect, all zero
  // for the unseen level.
  EXPECT_EQ(Matrix(m->block(1, 12, 1, 3)), Matrix::Zero(1, 3));  // 2.5 is not a level
}

// Both the kind and the full message text must match.
void expect_error(const VorskError& e, VorskError::Kind kind, const std::string& message) {
  EXPECT_EQ(e.kind(), kind) << message;
  EXPECT_EQ(e.message(), message);
}

TEST(AdditiveDesign, RefusesBadRequestsInOrder) {
  const Matrix x = training_x();
  const Matrix no_rows(0, 4);
  Matrix constant = x;
  constant.col(0).setConstant(2.0);
  // The width is 1 + 35·10 + 3 = 354 against a limit of 351, so the request is refused before any
  // term is built.
  std::vector<TermSpec> too_wide(35, CrTermSpec{0, 11});
  too_wide.push_back(ReTermSpec{2});
  struct Case {
    const Matrix* x;
    std::vector<TermSpec> terms;
    std::string message;
  };
  // In the second width case, 1 + 4 + 299 + 99 = 403.
  const std::vector<Case> cases = {
      // Every column is checked before any term is built.
      {&x,
       {CrTermSpec{0, 2}, CrTermSpec{4, 5}},
       "Additive term 1 reads column 4 but x has only 4 columns"},
      {&x,
       {CrTermSpec{0, 2}, TensorTermSpec{1, 9, 5, 5}},
       "Additive term 1 reads column 9 but x has only 4 columns"},
      {&x, {ReTermSpec{7}}, "Additive term 0 reads column 7 but x has only 4 columns"},
      // Then the first failing term wins.
      {&x, {CrTermSpec{0, 5}, CrTermSpec{1, 2}, ReTermSpec{2}}, "CR spline needs k ≥ 3 (got 2)"},
      {&x, {CrTermSpec{0, 5}, TensorTermSpec{1, 1, 5, 5}, CrStableTermSpec{3, 2}},
       "Tensor term must have distinct margin columns (got col_a == col_b == 1)"},
      {&no_rows, {CrTermSpec{0, 5}, ReTermSpec{2}}, "Re basis: x is empty"},
      // The width is checked from the terms before any is built: the constant column
      // would fail its knots, and the random effect counts its three levels.
      {&x, too_wide, "Additive design would have 354 columns; the limit is 351"},
      {&constant, {CrTermSpec{0, 5}, CrTermSpec{1, 300}, TensorTermSpec{1, 3, 10, 10}},
       "Additive design would have 403 columns; the limit is 351"},
      // A term refused for its own size reports that, after the terms before it are built;
      // the width counts only the terms before it.
      {&constant, {CrTermSpec{0, 5}, CrTermSpec{1, 351}, CrTermSpec{3, 350}},
       "CR spline knots must be strictly increasing"},
      {&x, {CrTermSpec{0, 5}, CrTermSpec{1, 351}, CrTermSpec{3, 350}}, "CR spline needs k ≤ 350 (got 351)"},
      {&x, {CrTermSpec{0, 5}, TensorTermSpec{1, 3, 20, 20}, CrTermSpec{3, 350}},
       "Tensor term needs k_a·k_b ≤ 300 (got k_a=20, k_b=20)"},
  };
  // Every refusal of a bad request is an InvalidParameter error.
  for (const Case& c : cases) {
    auto d = additive_design(*c.x, c.terms);
    ASSERT_FALSE(d.ok()) << c.message;
    expect_error(d.error(), VorskError::Kind::InvalidParameter, c.message);
  }
}

TEST(AdditivePredictor, ChecksEachTermsColumnsAsItGoes) {
  const Matrix x = training_x();
  const Design d = design_of(x, {CrTermSpec{0, 5}, CrTermSpec{1, 5}});
  // Term 0 finds its column 0, but term 1 needs column 1.
  auto narrow = d.predictor.lpmatrix(x.leftCols(1));
  ASSERT_FALSE(narrow.ok());
  expect_error(narrow.error(), VorskError::Kind::InvalidParameter,
               "AdditivePredictor: term 1 expects column 1 but x has only 1 columns");

  // Term 0 is rebuilt, and fails, before term 1's columns are looked at.
  AdditivePredictor bad_first = additive_of(d);
  // A NaN knot makes term 0's rebuild fail before term 1's missing column is reached.
  std::get<CrPredictor>(bad_first.term_predictors[0].value).knots[1] = kNaN;
  auto first = Predictor{bad_first}.lpmatrix(x.leftCols(1));
  ASSERT_FALSE(first.ok());
  expect_error(first.error(), VorskError::Kind::InvalidParameter,
               "CR spline knots must be strictly increasing");

  // The tensor reads columns 0 and 3, and x is cut to three columns.
  const Design te = design_of(x, {TensorTermSpec{0, 3, 4, 4}});
  auto missing = te.predictor.lpmatrix(x.leftCols(3));
  ASSERT_FALSE(missing.ok());
  expect_error(missing.error(), VorskError::Kind::InvalidParameter,
               "AdditivePredictor: term 0 expects column 3 but x has only 3 columns");
}

// A saved frame edited by hand must end in an error, never in an out-of-range read.
TEST(AdditivePredictor, RefusesHandEditedPredictors) {
  const Matrix x = training_x();
  const Design d = design_of(x, {CrTermSpec{0, 5}, TensorTermSpec{1, 3, 4, 3}, ReTermSpec{2}});
  // Edits to a stored predictor are reported as Internal errors, not InvalidParameter ones.
  const AdditivePredictor valid = additive_of(d);
  struct Case {
    std::function<void(AdditivePredictor&)> edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[](AdditivePredictor& p) { p.cols_used.pop_back(); },
       "AdditivePredictor: cols_used has 2 entries for 3 terms"},
      {[](AdditivePredictor& p) { p.cols_used[2].clear(); },
       "AdditivePredictor: term 2 lists no input column"},
      {[&](AdditivePredictor& p) { p.term_predictors[0] = Predictor{valid}; },
       "AdditivePredictor: term 0 is itself an additive predictor"},
      {[](AdditivePredictor& p) {
         // A single term wider than 10001 columns is refused by the additive predictor itself.
         std::get<CrPredictor>(p.term_predictors[0].value).centring = Matrix::Zero(5, 10001);
       },
       "AdditivePredictor: the terms have more than 10001 columns"},
      {[](AdditivePredictor& p) {
         // The knots 0, 2, 1 are not increasing.
         std::get<TensorPredictor>(p.term_predictors[1].value).knots_b = Eigen::Vector3d(0, 2, 1);
       },
       "invalid stored knots_b"},
      {[](AdditivePredictor& p) {
         // The tensor has 4·3 = 12 columns before centring, so 13 rows do not fit.
         std::get<TensorPredictor>(p.term_predictors[1].value).centring = Matrix::Zero(13, 11);
       },
       "invalid stored centring: 13 rows for 12 tensor columns"},
      {[](AdditivePredictor& p) {
         std::get<CrPredictor>(p.term_predictors[0].value).centring = Matrix::Zero(4, 4);
       },
       "invalid stored centring: 4 rows for 5 knots"},
  };
  for (const Case& c : cases) {
    AdditivePredictor edited = valid;
    c.edit(edited);
    auto m = Predictor{edited}.lpmatrix(x);
    ASSERT_FALSE(m.ok()) << c.message;
    expect_error(m.error(), VorskError::Kind::Internal, c.message);
  }

  // The stored ranges are reported, not used: placement follows the rebuilt blocks.
  AdditivePredictor no_ranges = valid;
  // With the ranges cleared, lpmatrix still succeeds and places each block by the width of its
  // rebuild.
  no_ranges.term_col_ranges.clear();
  auto m = Predictor{no_ranges}.lpmatrix(x);
  ASSERT_TRUE(m.ok()) << m.error().display();
  EXPECT_LT(max_abs(*m - d.model_matrix.dense()), 1e-13);
}

// A tensor term's entry in cols_used is checked against x_new like any other; the whole
// x_new then goes to the tensor predictor, which reads and checks its own columns.
TEST(AdditivePredictor, TensorTermsReadTheirOwnColumns) {
  const Matrix x = training_x();
  const Design d = design_of(x, {CrTermSpec{0, 5}, TensorTermSpec{1, 3, 4, 3}, ReTermSpec{2}});
  const AdditivePredictor valid = additive_of(d);
  using Edit = std::function<void(AdditivePredictor&)>;

  // Entries within x_new that differ from the predictor's columns, and entries past the
  // last term, change nothing.
  const std::vector<Edit> harmless = {
      [](AdditivePredictor& p) { p.cols_used[1] = {1}; },
      [](AdditivePredictor& p) { p.cols_used[1] = {3, 1}; },
      [](AdditivePredictor& p) { p.cols_used[1] = {0, 2}; },
      [](AdditivePredictor& p) { p.cols_used[1].clear(); },
      [](AdditivePredictor& p) { p.cols_used.push_back({9}); },
  };
  // The reference every harmless edit must reproduce bit for bit.
  const auto expected = d.predictor.lpmatrix(x);
  ASSERT_TRUE(expected.ok());
  for (std::size_t i = 0; i < harmless.size(); ++i) {
    AdditivePredictor edited = valid;
    harmless[i](edited);
    const auto m = Predictor{edited}.lpmatrix(x);
    ASSERT_TRUE(m.ok()) << "edit " << i << ": " << m.error().display();
    EXPECT_TRUE(same_bits(*m, *expected)) << "edit " << i;
  }

  // On the first three columns the tensor predictor (columns 1 and 3) cannot be rebuilt.
  struct Case {
    Edit edit;
    std::string message;
  };
  // The unedited entry {1, 3} fails the additive check at column 3. {0, 1} and an empty entry pass
  // that check, so the tensor predictor reports its own columns. In {2, 4, 1, 5} the first
  // out-of-range entry, 4, is the one named.
  const std::vector<Case> cases = {
      {[](AdditivePredictor&) {}, "AdditivePredictor: term 1 expects column 3 but x has only 3 columns"},
      {[](AdditivePredictor& p) { p.cols_used[1] = {0, 1}; },
       "TensorPredictor: term reads columns (1, 3) but x has only 3 columns"},
      {[](AdditivePredictor& p) { p.cols_used[1].clear(); },
       "TensorPredictor: term reads columns (1, 3) but x has only 3 columns"},
      {[](AdditivePredictor& p) { p.cols_used[1] = {2, 4, 1, 5}; },
       "AdditivePredictor: term 1 expects column 4 but x has only 3 columns"},
      // Term 0's columns are checked before term 2's missing entry is noticed.
      {[](AdditivePredictor& p) {
         p.cols_used[0] = {7};
         p.cols_used.pop_back();
       },
       "AdditivePredictor: term 0 expects column 7 but x has only 3 columns"},
  };
  for (const Case& c : cases) {
    AdditivePredictor edited = valid;
    c.edit(edited);
    // Cut to three columns, so column 3 is missing for the tensor term.
    const auto m = Predictor{edited}.lpmatrix(x.leftCols(3));
    ASSERT_FALSE(m.ok()) << c.message;
    expect_error(m.error(), VorskError::Kind::InvalidParameter, c.message);
  }
}

}  // namespace
}  // namespace vorsk
