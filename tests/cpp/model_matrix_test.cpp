// The structured model matrix against the dense one it stands for: the basis rows of a
// spline, and every kernel on a design of every kind of term.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "basis/cr.hpp"
#include "common/cancel.hpp"
#include "design/design.hpp"
#include "design/model_design.hpp"
#include "linalg/kernels.hpp"
#include "linalg/model_matrix.hpp"

namespace vorsk {
namespace {

double rel_err(const Matrix& a, const Matrix& b) {
  return (a - b).cwiseAbs().maxCoeff() / std::max(1.0, b.cwiseAbs().maxCoeff());
}

TEST(CrRows, TimesTheRawMapGiveTheBasisInsideAndBeyondTheKnots) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Vector x(400);
  for (Index i = 0; i < x.size(); ++i) x[i] = 5.0 * u(rng) * u(rng);
  auto basis = place_knots(x, 12);
  ASSERT_TRUE(basis.ok());
  // Inputs at the knots, between them and beyond both ends.
  Vector at(x.size() + 5);
  at << x, basis->knots()[0], basis->knots()[11], -1.0, 7.5, basis->knots()[4];
  const SparsePart rows = spline_rows(*basis, at);
  EXPECT_LT(rel_err(rows.to_dense(), basis->basis_matrix(at)), 1e-13);
}

// Data with every kind of term of the general model, NaN-free.
Matrix mixed_data(Index n) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Matrix x(n, 5);
  for (Index i = 0; i < n; ++i) {
    x(i, 0) = u(rng);
    x(i, 1) = std::exp(2.0 * u(rng));
    x(i, 2) = std::floor(6.0 * u(rng));
    x(i, 3) = 10.0 * u(rng);
    x(i, 4) = u(rng) - 0.5;
  }
  return x;
}

TEST(ModelMatrix, EveryKernelAgreesWithTheDenseMatrixToRounding) {
  const Matrix x = mixed_data(5000);
  const std::vector<ModelTermSpec> terms = {
      term_spec(TermKind::Cr, {0}, {8}),       term_spec(TermKind::CrStable, {1}, {6}), term_spec(TermKind::Re, {2}, {}),
      term_spec(TermKind::Te, {0, 3}, {4, 5}), term_spec(TermKind::Cc, {3}, {7}),       term_spec(TermKind::Linear, {4}, {}),
      term_spec(TermKind::Factor, {2}, {})};
  // A factor and a random effect of one column are both allowed: only identifiability of
  // parametric terms is checked, and the random effect is penalised.
  auto design = model_design(x, terms);
  ASSERT_TRUE(design.ok()) << design.error().display();
  const ModelMatrix& m = design->design.model_matrix;
  ASSERT_TRUE(m.structured());
  const Matrix d = m.dense();
  ASSERT_EQ(d.cols(), m.cols());

  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Vector w(x.rows()), z(x.rows()), beta(m.cols());
  for (Index i = 0; i < w.size(); ++i) w[i] = 0.1 + u(rng), z[i] = u(rng) - 0.5;
  for (Index j = 0; j < beta.size(); ++j) beta[j] = u(rng) - 0.5;

  const CrossProducts s = weighted_crossproducts(m, w, z);
  const CrossProducts dense = weighted_crossproducts(MatrixRows(d), w, z);
  EXPECT_LT(rel_err(s.xtwx, dense.xtwx), 1e-12);
  EXPECT_LT(rel_err(s.xtwz, dense.xtwz), 1e-12);
  EXPECT_LT(rel_err(weighted_gram(m, w), dense.xtwx), 1e-12);

  Vector eta, eta_dense;
  row_products(m, beta, eta);
  row_products(MatrixRows(d), beta, eta_dense);
  EXPECT_LT(rel_err(eta, eta_dense), 1e-12);
  EXPECT_LT(rel_err(transposed_product(m, z), transposed_product(MatrixRows(d), z)), 1e-12);

  Matrix v = Matrix::Random(m.cols(), m.cols());
  v = (v * v.transpose()).eval();
  EXPECT_LT(rel_err(row_quadratic_forms(m, v), row_quadratic_forms(MatrixRows(d), v)), 1e-12);
}

TEST(ModelMatrix, AskedToStopEndsItsPassesAtTheNextBlock) {
  const Matrix x = mixed_data(20000);
  auto design = model_design(x, {term_spec(TermKind::Cr, {0}, {10})});
  ASSERT_TRUE(design.ok());
  const ModelMatrix& m = design->design.model_matrix;
  CancelScope scope([](void*) { return true; }, nullptr);
  const Vector w = Vector::Ones(x.rows());
  const CrossProducts cp = weighted_crossproducts(m, w, w);
  // The first block is summed, the rest are not: the intercept entry counts 4096 rows.
  EXPECT_EQ(cp.xtwx(0, 0), 4096.0);
}

}  // namespace
}  // namespace vorsk
