// Whole standard-family fits: the REML optimum, the Gaussian solution at the chosen λ,
// and the summaries, on designs built the way the drivers build them.

#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <Eigen/LU>
#include <cmath>
#include <limits>
#include <random>

#include "design/design.hpp"
#include "outer/standard_fit.hpp"

namespace vorsk {
namespace {

struct Data {
  Matrix x;
  Vector y;
};

// y = sin(2πx₀) + (x₁ − ½)² + noise; no interaction between the columns.
Data additive_data(Index n, const std::string& family, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Data d{Matrix(n, 2), Vector(n)};
  for (Index i = 0; i < n; ++i) {
    d.x(i, 0) = u(rng);
    d.x(i, 1) = u(rng);
    const double eta = std::sin(2 * M_PI * d.x(i, 0)) + 2.0 * (d.x(i, 1) - 0.5) * (d.x(i, 1) - 0.5);
    if (family == "poisson")
      d.y[i] = static_cast<double>(std::poisson_distribution<int>(std::exp(0.5 + 0.5 * eta))(rng));
    else
      d.y[i] = eta + std::normal_distribution<double>(0.0, 0.25)(rng);
  }
  return d;
}

template <Family F>
ScoreProblem<F> problem_of(const MatrixView& x, const Vector& y, const std::vector<TermSpec>& terms) {
  auto design = additive_design(x, terms);
  EXPECT_TRUE(design.ok());
  auto problem = standard_detail::make_score_problem<F>(*design, y, std::nullopt);
  EXPECT_TRUE(problem.ok());
  return std::move(problem).value();
}

template <Family F>
FitCore fit_of(const MatrixView& x, const Vector& y, const std::vector<TermSpec>& terms) {
  auto design = additive_design(x, terms);
  EXPECT_TRUE(design.ok());
  auto fit = fit_standard<F>(std::move(design).value(), static_cast<std::uint64_t>(x.rows()), y, std::nullopt);
  EXPECT_TRUE(fit.ok()) << fit.error().display();
  return std::move(fit).value();
}

template <Family F>
Vector fd_gradient(const ScoreProblem<F>& p, const Vector& rho) {
  Vector g(rho.size());
  for (Index j = 0; j < rho.size(); ++j) {
    Vector up = rho, down = rho;
    up[j] += 1e-4;
    down[j] -= 1e-4;
    g[j] = (envelope_score(p, up)->value - envelope_score(p, down)->value) / 2e-4;
  }
  return g;
}

TEST(StandardFit, StopsWhereTheRemlGradientVanishes) {
  const Data d = additive_data(400, "poisson", 3);
  const std::vector<TermSpec> terms{CrTermSpec{0, 10}, CrTermSpec{1, 8}};
  const FitCore fit = fit_of<Poisson>(d.x, d.y, terms);
  ASSERT_TRUE(fit.converged);
  const auto problem = problem_of<Poisson>(d.x, d.y, terms);
  auto at = envelope_score(problem, fit.rho);
  ASSERT_TRUE(at.ok());
  EXPECT_NEAR(at->value, fit.reml_value, 1e-9 * std::abs(fit.reml_value));
  for (Index j = 0; j < fit.rho.size(); ++j) EXPECT_LT(std::abs(at->gradient[j]), 1e-3 * (1 + std::abs(at->value)));
  EXPECT_NEAR(fit.edf_per_term.sum(), fit.edf_total - 1.0, 1e-9);
}

TEST(StandardFit, GaussianCoefficientsSolveThePenalisedLeastSquaresProblem) {
  const Data d = additive_data(300, "gaussian", 5);
  const std::vector<TermSpec> terms{CrTermSpec{0, 10}};
  auto design = additive_design(d.x, terms);
  ASSERT_TRUE(design.ok());
  const Matrix x = design->model_matrix.dense();
  const Matrix s = design->penalties[0];
  const FitCore fit = fit_of<Gaussian>(d.x, d.y, terms);
  const Matrix a = x.transpose() * x + std::exp(fit.rho[0]) * s;
  const Vector beta = a.ldlt().solve(x.transpose() * d.y);
  EXPECT_TRUE(fit.beta.isApprox(beta, 1e-9));
  // vcov = σ̂²·A⁻¹ with σ̂² = (RSS + λβᵀSβ)/(n − M_p), M_p = 2.
  const Vector r = d.y - x * beta;
  const double sigma2 = (r.squaredNorm() + std::exp(fit.rho[0]) * beta.dot(s * beta)) / (300.0 - 2.0);
  EXPECT_NEAR(fit.scale, sigma2, 1e-9 * sigma2);
  EXPECT_TRUE(fit.vcov.isApprox(sigma2 * Matrix(a.inverse()), 1e-8));
  EXPECT_NEAR(fit.edf_total, (Matrix(a.inverse()) * x.transpose() * x).trace(), 1e-9);
}

TEST(StandardFit, TensorTermWithoutInteractionStopsAtAFiniteOptimum) {
  const Data d = additive_data(500, "gaussian", 9);
  const std::vector<TermSpec> terms{TensorTermSpec{0, 1, 5, 5}};
  const FitCore fit = fit_of<Gaussian>(d.x, d.y, terms);
  ASSERT_EQ(fit.rho.size(), 2);
  EXPECT_TRUE(fit.converged);
  EXPECT_TRUE(fit.rho.allFinite());
  EXPECT_LT(fit.rho.cwiseAbs().maxCoeff(), 25.0);
  const auto problem = problem_of<Gaussian>(d.x, d.y, terms);
  EXPECT_EQ(problem.blocks.shared.size(), 1u);
  EXPECT_EQ(problem.null_space_dim, 25u - problem.blocks.shared[0].rank);
  const Vector g = envelope_score(problem, fit.rho)->gradient;
  const Vector fd = fd_gradient(problem, fit.rho);
  for (Index j = 0; j < 2; ++j) EXPECT_NEAR(g[j], fd[j], 1e-5 * (1 + std::abs(fd[j])));
  // The two penalties share 24 rows: each counts half of them.
  EXPECT_NEAR(fit.edf_per_term.sum(), fit.edf_total - 1.0, 1e-9);
  EXPECT_LT(fit.edf_per_term.maxCoeff(), 24.0);
}

// A positive response with log-scale mean 0.3·(sin(2πx₀) + (x₁ − ½)²): gamma noise of
// shape 20, which suits the gamma and inverse Gaussian scores alike.
Vector positive_response(const Matrix& x, unsigned seed) {
  std::mt19937_64 rng(seed);
  Vector y(x.rows());
  for (Index i = 0; i < x.rows(); ++i) {
    const double eta = 0.3 * (std::sin(2 * M_PI * x(i, 0)) + (x(i, 1) - 0.5) * (x(i, 1) - 0.5));
    y[i] = std::gamma_distribution<double>(20.0, std::exp(eta) / 20.0)(rng);
  }
  return y;
}

// y → c·y leaves the model unchanged for these families, so the score at ρ + s·log c
// (s = 0, or ±1 where XᵀWX scales with W = μ or 1/μ) has the gradient of the score of
// y at ρ and differs from it in value by a constant, from the densities' units. The
// inner fits start from different means (zero counts start at 0.1 whatever the units)
// and agree to the inner tolerance, which log|H| from the last working weights shows.
template <Family F>
void expect_score_follows_units_of_y(const Data& d, double c, double s) {
  const std::vector<TermSpec> terms{CrTermSpec{0, 10}, CrTermSpec{1, 8}};
  const auto base = problem_of<F>(d.x, d.y, terms);
  const auto scaled = problem_of<F>(d.x, Vector(c * d.y), terms);
  double offset = std::numeric_limits<double>::quiet_NaN();
  // From near interpolation, where φ̂ is smallest, to a straight line.
  for (const double r : {-8.0, -2.0, 3.0, 12.0}) {
    SCOPED_TRACE(testing::Message() << F::kName << " c=" << c << " rho=" << r);
    const Vector rho = (Vector(2) << r, r - 1.0).finished();
    const auto at = envelope_score(base, rho);
    const auto at_c = envelope_score(scaled, Vector(rho.array() + s * std::log(c)));
    ASSERT_TRUE(at.ok() && at_c.ok());
    ASSERT_NE(at->value, 1e12);
    for (Index j = 0; j < 2; ++j) EXPECT_NEAR(at_c->gradient[j], at->gradient[j], 1e-7 * (1 + std::abs(at->gradient[j])));
    if (std::isnan(offset)) offset = at_c->value - at->value;
    EXPECT_NEAR(at_c->value - at->value, offset, 1e-7 * (std::abs(at->value) + std::abs(at_c->value)));
  }
}

TEST(StandardFit, ScoreFollowsTheUnitsOfY) {
  const Data g = additive_data(300, "gaussian", 21);
  const Data q = additive_data(300, "poisson", 22);
  const Data pos{g.x, positive_response(g.x, 23)};
  for (const double c : {1e-8, 1e8}) {
    expect_score_follows_units_of_y<Gaussian>(g, c, 0.0);
    expect_score_follows_units_of_y<QuasiPoisson>(q, c, 1.0);
    expect_score_follows_units_of_y<Gamma>(pos, c, 0.0);
    expect_score_follows_units_of_y<InverseGaussian>(pos, c, -1.0);
  }
  // Fitted means beyond 1e12 keep the inverse Gaussian gradient correction.
  expect_score_follows_units_of_y<InverseGaussian>(pos, 1e14, -1.0);
}

// λ_j·tr(H⁻¹·S_j) with H = XᵀX + Σ_j λ_j·S_j, the Gaussian Hessian, formed directly.
Vector penalty_traces(const Design& design, const Vector& rho) {
  const Matrix x = design.model_matrix.dense();
  Matrix h = x.transpose() * x;
  for (std::size_t j = 0; j < design.penalties.size(); ++j)
    h += std::exp(rho[static_cast<Index>(j)]) * design.penalties[j];
  const Matrix h_inv = h.inverse();
  Vector t(rho.size());
  for (Index j = 0; j < rho.size(); ++j)
    t[j] = std::exp(rho[j]) * (h_inv * design.penalties[static_cast<std::size_t>(j)]).trace();
  return t;
}

TEST(StandardFit, TensorPenaltiesShareTheirBlockEdfEqually) {
  // Wiggly along x₀, quadratic along x₁: the two margins get very different λ.
  const Data d = additive_data(500, "gaussian", 9);
  const FitCore te = fit_of<Gaussian>(d.x, d.y, {TensorTermSpec{0, 1, 6, 6}});
  ASSERT_GT(std::abs(te.rho[0] - te.rho[1]), 3.0);
  EXPECT_DOUBLE_EQ(te.edf_per_term[0], te.edf_per_term[1]);
  EXPECT_GT(te.edf_per_term[0], 0.0);
  EXPECT_NEAR(te.edf_per_term.sum(), te.edf_total - 1.0, 1e-9);

  // A cr term beside a tensor term keeps k − λ·tr(H⁻¹S) of its own.
  Data wide{Matrix(500, 3), d.y};
  wide.x.leftCols(2) = d.x;
  std::mt19937_64 rng(10);
  for (Index i = 0; i < 500; ++i) {
    wide.x(i, 2) = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    wide.y[i] += std::cos(M_PI * wide.x(i, 2));
  }
  const std::vector<TermSpec> terms{CrTermSpec{2, 10}, TensorTermSpec{0, 1, 5, 5}};
  const FitCore both = fit_of<Gaussian>(wide.x, wide.y, terms);
  auto design = additive_design(wide.x, terms);
  ASSERT_TRUE(design.ok());
  const Vector t = penalty_traces(*design, both.rho);
  EXPECT_NEAR(both.edf_per_term[0], 9.0 - t[0], 1e-8);
  EXPECT_DOUBLE_EQ(both.edf_per_term[1], both.edf_per_term[2]);
  EXPECT_NEAR(both.edf_per_term[1], (24.0 - t[1] - t[2]) / 2.0, 1e-8);
}

TEST(StandardFit, RowAndResponseChecksComeFirst) {
  const Data d = additive_data(50, "gaussian", 1);
  auto design = additive_design(d.x, {CrTermSpec{0, 5}});
  ASSERT_TRUE(design.ok());
  Vector y = d.y.head(49);
  auto fit = fit_standard<Poisson>(*design, 50, y, std::nullopt);
  ASSERT_FALSE(fit.ok());
  EXPECT_EQ(fit.error().message(), "x and y must have the same number of rows; got x.nrows()=50, y.len()=49");
  Vector neg = Vector::Ones(50);
  neg[3] = -1.0;
  fit = fit_standard<Poisson>(*design, 50, neg, std::nullopt);
  ASSERT_FALSE(fit.ok());
  EXPECT_EQ(fit.error().message(), "Poisson requires y ≥ 0; got y=-1 at row 3");
}

}  // namespace
}  // namespace vorsk
