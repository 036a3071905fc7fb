// The sums of a discretised model matrix against the same rows formed densely.

#include <gtest/gtest.h>

#include <random>

#include "linalg/discrete_matrix.hpp"
#include "linalg/kernels.hpp"

namespace vorsk {
namespace {

double rel_err(const Matrix& a, const Matrix& b) { return (a - b).cwiseAbs().maxCoeff() / b.cwiseAbs().maxCoeff(); }

template <typename Draw>
Matrix draw(Index rows, Index cols, Draw&& next) {
  Matrix out(rows, cols);
  for (Index j = 0; j < cols; ++j)
    for (Index i = 0; i < rows; ++i) out(i, j) = next();
  return out;
}

// An intercept, two dense terms small enough for pair tables, one whose pairs are too
// large for a table (so its cross blocks sum the other term's rows), an indicator term
// with a level of no column, and an exact column.
DiscreteMatrix mixed(Index n, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<std::pair<Index, Index>> shapes = {{12, 3}, {90, 5}, {400, 4}};
  DiscreteMatrix x(n, 1 + 3 + 5 + 4 + 6 + 1);
  DiscreteTerm intercept;
  intercept.values = 1;
  intercept.width = 1;
  intercept.compressed = Matrix::Ones(1, 1);
  x.add_term(intercept);
  Index col = 1;
  for (const auto [m, w] : shapes) {
    DiscreteTerm t;
    t.values = m;
    t.width = w;
    t.first_col = col;
    t.compressed = draw(m, w, [&] { return u(rng); });
    std::uniform_int_distribution<std::int32_t> pick(0, static_cast<std::int32_t>(m - 1));
    for (Index i = 0; i < n; ++i) t.index.push_back(pick(rng));
    x.add_term(t);
    col += w;
  }
  DiscreteTerm levels;
  levels.indicator = true;
  levels.values = 7;
  levels.width = 6;
  levels.first_col = col;
  levels.level = {-1, 0, 1, 2, 3, 4, 5};
  std::uniform_int_distribution<std::int32_t> pick(0, 6);
  for (Index i = 0; i < n; ++i) levels.index.push_back(pick(rng));
  x.add_term(levels);
  col += 6;
  x.add_exact(col, draw(n, 1, [&] { return u(rng); }).col(0));
  return x;
}

TEST(DiscreteMatrix, SumsAgreeWithTheDenseRows) {
  std::mt19937_64 rng(17);
  const Index n = 9000;
  const DiscreteMatrix x = mixed(n, rng);
  ASSERT_GT(x.terms()[2].values * x.terms()[3].values, discrete::kMaxTable);  // a pair without a table
  ASSERT_LE(x.terms()[1].values * x.terms()[2].values, discrete::kMaxTable);  // a pair with one
  Matrix dense(n, x.cols()), scratch;
  dense = x.block(0, n, scratch);
  std::uniform_real_distribution<double> u(0.1, 2.0);
  const Vector w = draw(n, 1, [&] { return u(rng); }).col(0);
  const Vector z = draw(n, 1, [&] { return u(rng) - 1.0; }).col(0);
  const Vector beta = draw(x.cols(), 1, [&] { return u(rng) - 1.0; }).col(0);

  const CrossProducts got = weighted_crossproducts(x, w, z);
  const Matrix want = dense.transpose() * w.asDiagonal() * dense;
  EXPECT_LT(rel_err(got.xtwx, want), 1e-12);
  EXPECT_LT(rel_err(got.xtwz, dense.transpose() * w.cwiseProduct(z)), 1e-12);
  EXPECT_EQ(got.xtwx, got.xtwx.transpose());
  Vector eta;
  row_products(x, beta, eta);
  EXPECT_LT(rel_err(eta, dense * beta), 1e-12);
}

TEST(DiscreteMatrix, AskedToStopEndsItsPassAtTheNextBlock) {
  std::mt19937_64 rng(3);
  const DiscreteMatrix x = mixed(20000, rng);
  CancelScope scope([](void*) { return true; }, nullptr);
  const Vector w = Vector::Ones(x.rows());
  const CrossProducts cp = weighted_crossproducts(x, w, w);
  EXPECT_EQ(cp.xtwx(0, 0), 4096.0);  // the rows before the first poll
}

}  // namespace
}  // namespace vorsk
