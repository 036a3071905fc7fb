/*
 * Tests the linear-algebra layer: the LAPACK-backed factorisations, eigen-decompositions and
 * solves with their failure texts, the jittered penalised solve, the weighted cross-product
 * kernels, the total penalty, and the polling for a stop in every row kernel. The cross-product
 * kernels are checked against a naive row-by-row sum, within a bound scaled by that sum's
 * magnitudes, and against chunked row-block sources, which must give the same bits. Inputs come
 * from seeded std::mt19937_64 engines, so every run sees the same numbers. Results are compared
 * bit for bit where the code promises it, and otherwise within multiples of machine epsilon scaled
 * by order, condition number or magnitude.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/cancel.hpp"
#include "linalg/kernels.hpp"
#include "linalg/lapack.hpp"

#include "test_support.hpp"

namespace vorsk {
namespace {

using test_support::kNaN;

// Machine epsilon of double, 2⁻⁵²; every tolerance below is a multiple of it.
constexpr double kEps = std::numeric_limits<double>::epsilon();

// The column count is taken from the first inner list, and entries are filled row by row:
// rows({{1, 2}, {3, 4}}) gives a 2×2 matrix whose (1, 0) entry is 3.
Matrix rows(std::initializer_list<std::initializer_list<double>> values) {
  Matrix m(static_cast<Index>(values.size()), static_cast<Index>(values.begin()->size()));
  Index i = 0;
  for (const auto& row : values) {
    Index j = 0;
    for (double v : row) m(i, j++) = v;
    ++i;
  }
  return m;
}

// Entries are uniform in [-1, 1) and drawn row by row, so one engine state always yields the same
// matrix.
Matrix random_matrix(Index r, Index c, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Matrix m(r, c);
  for (Index i = 0; i < r; ++i)
    for (Index j = 0; j < c; ++j) m(i, j) = u(rng);
  return m;
}

// Same draws as random_matrix, for a vector of length n.
Vector random_vector(Index n, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Vector v(n);
  for (Index i = 0; i < n; ++i) v[i] = u(rng);
  return v;
}

// A well-conditioned SPD matrix BᵀB + I.
Matrix spd(Index p, std::mt19937_64& rng) {
  const Matrix b = random_matrix(p, p, rng);
  return b.transpose() * b + Matrix::Identity(p, p);
}

// Largest over smallest eigenvalue. This relies on eigh returning ascending values, which a test
// below checks, and on a positive definite input so the divisor is positive.
double condition_number(const Matrix& a) {
  const Eigh e = take(eigh(a));
  return e.values[e.values.size() - 1] / e.values[0];
}

std::string failure_text(const LinalgFailure& f) { return f.display(); }

// ---------------------------------------------------------------------------
// Failure texts

TEST(LinalgFailures, NonSquareInputIsReportedWithRowsThenColumns) {
  // A 2×3 input: the Cholesky, the eigen-decomposition and the LU solve all report the same text,
  // rows first, then columns.
  const Matrix a = Matrix::Zero(2, 3);
  const auto chol = cholesky_lower(a);
  ASSERT_TRUE(failed(chol));
  EXPECT_EQ(failure_text(failure(chol)), "Not square: rows(2) != cols(3)");
  const auto eig = eigh(a);
  ASSERT_TRUE(failed(eig));
  EXPECT_EQ(failure_text(failure(eig)), "Not square: rows(2) != cols(3)");
  const auto lu = solve_general(a, Vector::Zero(2));
  ASSERT_TRUE(failed(lu));
  EXPECT_EQ(failure_text(failure(lu)), "Not square: rows(2) != cols(3)");
}

TEST(LinalgFailures, IndefiniteMatrixReportsTheFailingMinor) {
  // The eigenvalues are 3 and -1. The first leading minor, 1, is positive; the second, 1 - 4 = -3,
  // is not, so LAPACK returns 2, the order of the failing minor.
  const auto chol = cholesky_lower(rows({{1, 2}, {2, 1}}));
  ASSERT_TRUE(failed(chol));
  EXPECT_EQ(failure(chol).kind, LinalgFailure::Kind::ComputationalFailure);
  EXPECT_EQ(failure_text(failure(chol)),
            "Computational failure in LAPACK subroutine: return_code = 2");
}

TEST(LinalgFailures, SingularGeneralSolveReportsZeroPivot) {
  // The first column is all zero, so partial pivoting finds no non-zero pivot at step 1, and the
  // returned code, 1, is also carried in failure.a.
  const auto lu = solve_general(rows({{0, 0}, {0, 1}}), Vector::Ones(2));
  ASSERT_TRUE(failed(lu));
  EXPECT_EQ(failure(lu).kind, LinalgFailure::Kind::ComputationalFailure);
  EXPECT_EQ(failure(lu).a, 1);
  EXPECT_EQ(failure_text(failure(lu)),
            "Computational failure in LAPACK subroutine: return_code = 1");
}

TEST(LinalgFailures, RemainingKindsDisplayTheirFixedTexts) {
  // InvalidArgument puts the number it carries, here 4, into the text as the argument's position.
  EXPECT_EQ(failure_text({LinalgFailure::Kind::InvalidArgument, 4}),
            "Invalid value for LAPACK subroutine 4-th argument");
  EXPECT_EQ(failure_text({LinalgFailure::Kind::InvalidShape}), "Invalid shape");
  // A right-hand side of length 3 against a 2×2 matrix is refused with a text of its own, not a
  // LAPACK code.
  const auto lu = solve_general(Matrix::Identity(2, 2), Vector::Ones(3));
  ASSERT_TRUE(failed(lu));
  EXPECT_EQ(failure_text(failure(lu)),
            "The length of `rhs` must be compatible with the shape of the factored matrix.");
}

// ---------------------------------------------------------------------------
// Factorisations

TEST(Cholesky, OneByOne) {
  // √4 is exactly 2, so the single entry can be compared exactly.
  const Matrix l = take(cholesky_lower(rows({{4}})));
  ASSERT_EQ(l.rows(), 1);
  EXPECT_EQ(l(0, 0), 2.0);
}

TEST(Cholesky, ReconstructsInputWithExactZerosAboveDiagonal) {
  std::mt19937_64 rng(11);
  const Matrix a = spd(6, rng);
  const Matrix l = take(cholesky_lower(a));
  // The strict upper triangle must be exactly zero, not merely small, since callers may read the
  // whole matrix.
  for (Index i = 0; i < 6; ++i)
    for (Index j = i + 1; j < 6; ++j) EXPECT_EQ(l(i, j), 0.0) << i << "," << j;
  // The reconstruction error is bounded relative to the largest entry of a.
  EXPECT_LE((l * l.transpose() - a).cwiseAbs().maxCoeff(), 16 * kEps * a.cwiseAbs().maxCoeff());
}

// Two threads calling different LAPACK routines at once: OpenBLAS shares its work buffers
// between callers, so every routine must wait for every other one, not only for itself.
TEST(Lapack, ConcurrentCallsOfDifferentRoutinesGiveTheSequentialBits) {
  std::mt19937_64 rng(5);
  // Order 52, so the routines run long enough to overlap; the references below come from
  // single-threaded calls made before any thread starts.
  const Matrix a = spd(52, rng);
  const Matrix l_ref = take(cholesky_lower(a));
  const Matrix inv_ref = take(inverse_from_cholesky(l_ref));
  const Eigh e_ref = take(eigh(a));
  std::atomic<int> wrong{0};
  // Runs a check 2000 times and counts every mismatch in the shared atomic, so that threads never
  // need to report through gtest.
  const auto repeat = [&](auto&& once) {
    for (int r = 0; r < 2000; ++r)
      if (!once()) wrong.fetch_add(1);
  };
  // The factorisation and the inverse each run on their own thread while the eigen-decomposition
  // runs on this one; == demands the sequential bits exactly, not results within rounding.
  std::thread factor([&] { repeat([&] { return take(cholesky_lower(a)) == l_ref; }); });
  std::thread inverse([&] { repeat([&] { return take(inverse_from_cholesky(l_ref)) == inv_ref; }); });
  repeat([&] {
    const Eigh e = take(eigh(a));
    return e.values == e_ref.values && e.vectors == e_ref.vectors;
  });
  factor.join();
  inverse.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Eigh, OneByOne) {
  const Eigh e = take(eigh(rows({{4}})));
  EXPECT_EQ(e.values[0], 4.0);
  // An eigenvector's sign is not fixed, so only its magnitude is checked.
  EXPECT_EQ(std::abs(e.vectors(0, 0)), 1.0);
}

TEST(Eigh, AscendingEigenpairsOfSymmetricMatrix) {
  // The tridiagonal 2/-1 matrix of order 4, whose eigenvalues are distinct, so strict ascending
  // order can be demanded.
  const Matrix a = rows({{2, -1, 0, 0}, {-1, 2, -1, 0}, {0, -1, 2, -1}, {0, 0, -1, 2}});
  const Eigh e = take(eigh(a));
  ASSERT_EQ(e.values.size(), 4);
  for (Index j = 0; j + 1 < 4; ++j) EXPECT_LT(e.values[j], e.values[j + 1]);
  // Eigenvalues of the path Laplacian: 2 − 2·cos(kπ/5).
  for (Index j = 0; j < 4; ++j) {
    // k = j + 1 runs from 1 to 4; for k = 1 the expected value is 2 − 2·cos(π/5), about 0.382.
    const double expected = 2.0 - 2.0 * std::cos(static_cast<double>(j + 1) * std::numbers::pi / 5.0);
    EXPECT_NEAR(e.values[j], expected, 16 * kEps);
    const Vector v = e.vectors.col(j);
    EXPECT_NEAR(v.norm(), 1.0, 16 * kEps);
    EXPECT_LE((a * v - e.values[j] * v).cwiseAbs().maxCoeff(), 16 * kEps) << "pair " << j;
  }
}

TEST(Eigh, RangeGivesTheSameEigenpairsAsTheFullDecomposition) {
  // The path Laplacian of order 40: its two smallest and three largest pairs.
  const Index n = 40;
  // Builds the order-40 tridiagonal matrix with 2 on the diagonal and -1 beside it.
  Matrix a = Matrix::Zero(n, n);
  for (Index i = 0; i < n; ++i) {
    a(i, i) = 2.0;
    if (i + 1 < n) a(i, i + 1) = a(i + 1, i) = -1.0;
  }
  const Eigh all = take(eigh(a));
  // Both ends of a range are inclusive: {0, 1} asks for two pairs and {37, 39} for three.
  for (const auto& [first, last] : {std::pair<Index, Index>{0, 1}, std::pair<Index, Index>{37, 39}}) {
    const Eigh part = take(eigh_range(a, first, last));
    ASSERT_EQ(part.values.size(), last - first + 1);
    for (Index j = 0; j <= last - first; ++j) {
      EXPECT_NEAR(part.values[j], all.values[first + j], 64 * kEps);
      const Vector v = part.vectors.col(j);
      EXPECT_LE((a * v - part.values[j] * v).cwiseAbs().maxCoeff(), 64 * kEps) << first + j;
      // The eigenvalues are distinct, so each eigenvector is fixed up to sign, and |v·u| must be 1
      // for the matching vector of the full decomposition.
      EXPECT_NEAR(std::abs(v.dot(all.vectors.col(first + j))), 1.0, 1e-10) << first + j;
    }
  }
  // A range whose first index exceeds its last, and one reaching index n, are both refused.
  EXPECT_TRUE(failed(eigh_range(a, 3, 2)));
  EXPECT_TRUE(failed(eigh_range(a, 0, n)));
}

// Solves with known answers: A = BᵀB + I, b = A·x. The error bound scales with the
// order and the condition number, in units of machine epsilon.
TEST(Solves, KnownAnswersAcrossSizes) {
  std::mt19937_64 rng(5);
  // 150 is more than one block of LAPACK's blocked inverse.
  for (Index p : {1, 2, 5, 17, 60, 150}) {
    const Matrix a = spd(p, rng);
    const Vector x = random_vector(p, rng);
    const Vector b = a * x;
    // The tolerance grows with the order, the condition number and the size of x: for p = 5 and a
    // condition number of 10 it is 400·eps·max|x|.
    const double tol = 8.0 * static_cast<double>(p) * condition_number(a) * kEps * x.cwiseAbs().maxCoeff();

    const Matrix l = take(cholesky_lower(a));
    // Forward substitution with L, then back substitution with Lᵀ, solves L·Lᵀ·x = b.
    const Vector via_cholesky = solve_lower_transposed(l, solve_lower(l, b));
    EXPECT_LE((via_cholesky - x).cwiseAbs().maxCoeff(), tol) << "cholesky p=" << p;

    const Vector via_lu = take(solve_general(a, b));
    EXPECT_LE((via_lu - x).cwiseAbs().maxCoeff(), tol) << "lu p=" << p;

    // inverse_from_factor takes the Cholesky factor l, not a, and its product with a must be close
    // to the identity.
    const Matrix inv = inverse_from_factor(l);
    EXPECT_LE((inv * a - Matrix::Identity(p, p)).cwiseAbs().maxCoeff(),
              8.0 * static_cast<double>(p) * condition_number(a) * kEps)
        << "inverse p=" << p;
  }
}

TEST(Solves, GeneralSolveHandlesNonSymmetricSystemsNeedingPivots) {
  // The zero at (0, 0) forces a row swap before the first elimination step.
  const Matrix a = rows({{0, 2, 1}, {1, 0, 0}, {3, 1, 4}});
  const Vector x = (Vector(3) << 1.0, -2.0, 0.5).finished();
  const Vector got = take(solve_general(a, a * x));
  EXPECT_LE((got - x).cwiseAbs().maxCoeff(), 32 * kEps);
}

TEST(Solves, TriangularSolvesReadOnlyTheLowerTriangle) {
  // Garbage above the diagonal must not leak into either substitution.
  Matrix l = rows({{2, 99, 99}, {1, 3, 99}, {-1, 0.5, 4}});
  const Vector b = (Vector(3) << 2.0, 7.0, 1.0).finished();
  Matrix clean = l;
  // The reference has those entries zeroed, so the residuals are measured against the true
  // lower-triangular system.
  clean.triangularView<Eigen::StrictlyUpper>().setZero();
  const Vector y = solve_lower(l, b);
  EXPECT_LE((clean * y - b).cwiseAbs().maxCoeff(), 8 * kEps);
  // This solves Lᵀ·x = b, still reading only the lower triangle of l, so the check multiplies by
  // the transpose of the clean matrix.
  const Vector x = solve_lower_transposed(l, b);
  EXPECT_LE((clean.transpose() * x - b).cwiseAbs().maxCoeff(), 8 * kEps);
}

TEST(Solves, InverseFromAFactorWithAZeroPivotIsNotFiniteInsteadOfAnError) {
  // The callers' finiteness checks catch the singular factor, as with the solves.
  const Matrix inv = inverse_from_factor(rows({{2, 0, 0}, {1, 0, 0}, {-1, 0.5, 4}}));
  ASSERT_EQ(inv.rows(), 3);
  EXPECT_FALSE(inv.allFinite());
}

// ---------------------------------------------------------------------------
// Penalised solve

TEST(PenalizedJitter, RelativeToLargestFiniteDiagonal) {
  struct Case {
    const char* name;
    Matrix a;
    double expected;
  };
  // Each expectation is 1e-12 times the largest absolute finite diagonal entry. "large negative"
  // gives 1e-6 from |−1e6|, NaN entries are passed over, 0 yields a jitter of 0, and off-diagonal
  // entries never count.
  const std::vector<Case> cases = {
      {"all below one", rows({{0.5, 0.1}, {0.1, -0.25}}), 5e-13},
      {"tiny", rows({{2e-9, 0}, {0, 1e-9}}), 2e-21},
      {"zero", rows({{0, 1}, {1, 0}}), 0.0},
      {"large", rows({{1e6, 0}, {0, 3}}), 1e-6},
      {"large negative", rows({{2, 0}, {0, -1e6}}), 1e-6},
      {"NaN first", rows({{kNaN, 0}, {0, 3}}), 3e-12},
      {"NaN last", rows({{3, 0}, {0, kNaN}}), 3e-12},
      {"off-diagonal ignored", rows({{1, 1e9}, {1e9, 1}}), 1e-12},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(penalized_jitter(c.a), c.expected) << c.name;
}

TEST(PenalizedSolve, ReturnsUnjitteredFactorAndJitteredSolution) {
  const Vector b = (Vector(2) << 3.0, -5.0).finished();
  // For the identity the jitter is 1e-12; the returned factor is the Cholesky factor of the
  // unjittered matrix.
  const PenalizedSolve s = solve_penalized(Matrix::Identity(2, 2), b).value();
  EXPECT_EQ(s.factor, Matrix::Identity(2, 2));
  for (Index i = 0; i < 2; ++i) {
    // The solution is that of (1 + 1e-12)·I, so each x_i is b_i/(1 + 1e-12) and differs from b_i.
    EXPECT_DOUBLE_EQ(s.x[i], b[i] * (1.0 / (1.0 + 1e-12)));
    EXPECT_NE(s.x[i], b[i]);
  }
}

TEST(PenalizedSolve, JitterScalesWithLargestDiagonal) {
  // s = 4e6, so every diagonal entry gains 4e-6, the small one included.
  const Matrix a = rows({{4e6, 0}, {0, 1}});
  const Vector b = (Vector(2) << 1.0, 1.0).finished();
  const PenalizedSolve s = solve_penalized(a, b).value();
  // √4e6 = 2000: the factor comes from the matrix before jitter.
  EXPECT_DOUBLE_EQ(s.factor(0, 0), 2000.0);
  EXPECT_DOUBLE_EQ(s.x[0], 1.0 / (4e6 + 4e-6));
  EXPECT_DOUBLE_EQ(s.x[1], 1.0 / (1.0 + 4e-6));
}

TEST(PenalizedSolve, SolvesTheJitteredSystemToRounding) {
  std::mt19937_64 rng(23);
  for (Index p : {3, 25}) {
    const Matrix a = spd(p, rng);
    const Vector b = random_vector(p, rng);
    const PenalizedSolve s = solve_penalized(a, b).value();
    Matrix jittered = a;
    // Rebuilds the jittered system so that the residual of s.x can be measured against it.
    jittered.diagonal().array() += penalized_jitter(a);
    const double scale = a.cwiseAbs().maxCoeff() * s.x.cwiseAbs().maxCoeff();
    // The residual is bounded relative to max|a|·max|x|, with 8·p·eps as the factor.
    EXPECT_LE((jittered * s.x - b).cwiseAbs().maxCoeff(), 8.0 * static_cast<double>(p) * kEps * scale);
    // The factor reconstructs a itself, not the jittered matrix.
    EXPECT_LE((s.factor * s.factor.transpose() - a).cwiseAbs().maxCoeff(),
              8.0 * static_cast<double>(p) * kEps * a.cwiseAbs().maxCoeff());
  }
}

TEST(PenalizedSolve, SingularPenaltyFailsEvenThoughJitteredMatrixWouldFactor) {
  // Second-difference penalty on four coefficients: rank 2, exact integer arithmetic
  // makes the third pivot exactly zero.
  const Matrix a = rows({{1, -2, 1, 0}, {-2, 5, -4, 1}, {1, -4, 5, -2}, {0, 1, -2, 1}});
  Matrix jittered = a;
  jittered.diagonal().array() += penalized_jitter(a);
  // The jitter alone would make the matrix factorable, so the failure below cannot come from
  // factoring the jittered matrix.
  ASSERT_FALSE(failed(cholesky_lower(jittered)));

  // The error carries LAPACK code 3, the third pivot of a itself, and is reported as a singular
  // system rather than solved with the jitter.
  const auto s = solve_penalized(a, Vector::Ones(4));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), VorskError::Kind::SingularSystem);
  EXPECT_EQ(s.error().message(), "Cholesky failed: Computational failure in LAPACK subroutine: return_code = 3");
}

TEST(PenalizedSolve, NonSquareIsASingularSystem) {
  // A non-square input gives the same SingularSystem kind, with the Cholesky text after the
  // "Cholesky failed: " prefix.
  const auto s = solve_penalized(Matrix::Zero(2, 3), Vector::Zero(2));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind(), VorskError::Kind::SingularSystem);
  EXPECT_EQ(s.error().message(), "Cholesky failed: Not square: rows(2) != cols(3)");
}

// ---------------------------------------------------------------------------
// Weighted cross-products

struct NaiveCross {
  Matrix xtwx;
  Vector xtwz;
  // The sum of the absolute terms bounds the rounding error of any order of summation.
  Matrix magnitude;  // Σ_i |x_ij·w_i·x_ik|, the scale of the rounding error
  Vector magnitude_z;
};

// Row by row, skipping entries that are exactly zero where every factor is finite (their
// terms are exactly zero), so that the wide indicator designs stay cheap.
NaiveCross naive_cross(const Matrix& x, const Vector& w, const Vector& z) {
  const Index n = x.rows();
  const Index p = x.cols();
  // Starts from zeros, so columns never touched keep exact zeros.
  NaiveCross r{Matrix::Zero(p, p), Vector::Zero(p), Matrix::Zero(p, p), Vector::Zero(p)};
  std::vector<Index> touched;
  for (Index i = 0; i < n; ++i) {
    // If any factor in the row is not finite, every column is touched, so that 0·NaN and 0·∞ give
    // NaN here as they do in a dense product.
    const bool finite_row = std::isfinite(w[i]) && std::isfinite(z[i]) && x.row(i).allFinite();
    touched.clear();
    for (Index j = 0; j < p; ++j)
      if (!finite_row || x(i, j) != 0.0) touched.push_back(j);
    for (const Index j : touched) {
      for (const Index k : touched) {
        // The product is formed left to right as x_ij·w_i·x_ik for every ordered pair of touched
        // columns.
        const double t = x(i, j) * w[i] * x(i, k);
        r.xtwx(j, k) += t;
        r.magnitude(j, k) += std::abs(t);
      }
      const double t = x(i, j) * w[i] * z[i];
      r.xtwz[j] += t;
      r.magnitude_z[j] += std::abs(t);
    }
  }
  return r;
}

void expect_matches_naive(const MatrixView& x, const VectorView& w, const VectorView& z,
                          const std::string& label) {
  const NaiveCross ref = naive_cross(x, w, z);
  // The portable kernel, then the one every caller gets (the 256-bit one where the
  // processor has it).
  for (const bool vector_kernel : {false, true}) {
    // false selects the portable kernel; true selects the one callers get, the 256-bit kernel
    // where the processor has it.
    const CrossProducts got = kernel_detail::weighted_crossproducts(x, w, z, vector_kernel);
    const Index p = x.cols();
    ASSERT_EQ(got.xtwx.rows(), p) << label;
    ASSERT_EQ(got.xtwx.cols(), p) << label;
    ASSERT_EQ(got.xtwz.size(), p) << label;
    // Any summation order stays within n·eps of the sum of magnitudes.
    const double bound = static_cast<double>(x.rows() + 2) * kEps;
    for (Index j = 0; j < p; ++j) {
      for (Index k = 0; k < p; ++k) {
        ASSERT_LE(std::abs(got.xtwx(j, k) - ref.xtwx(j, k)), bound * ref.magnitude(j, k))
            << label << " xtwx(" << j << "," << k << ")";
        // The result must be exactly symmetric, not merely within rounding.
        ASSERT_EQ(got.xtwx(j, k), got.xtwx(k, j)) << label << " symmetry";
      }
      ASSERT_LE(std::abs(got.xtwz[j] - ref.xtwz[j]), bound * ref.magnitude_z[j])
          << label << " xtwz(" << j << ")";
    }
    if (vector_kernel) {
      // The public entry points must give the same bits as the kernel chosen when vector_kernel is
      // true.
      EXPECT_EQ(weighted_crossproducts(x, w, z).xtwx, got.xtwx) << label;
      EXPECT_EQ(weighted_gram(x, w), got.xtwx) << label;
    }
  }
}

TEST(WeightedCrossproducts, MatchNaiveSumsOverShapes) {
  std::mt19937_64 rng(42);
  // Row counts avoid multiples of any plausible block size; weights in [-1, 1] include
  // negative ones.
  const std::vector<std::pair<Index, Index>> shapes = {
      {1, 1}, {7, 3}, {257, 1}, {257, 12}, {1031, 40}, {4099, 7}, {3, 101}, {130, 100},
      {300, 5}, {129, 9}, {200, 17}, {513, 41}};
  // The shapes include more columns than rows ({3, 101}) and wide matrices near 100 columns.
  for (const auto& [n, p] : shapes) {
    const Matrix x = random_matrix(n, p, rng);
    const Vector w = random_vector(n, rng);
    const Vector z = random_vector(n, rng);
    expect_matches_naive(x, w, z, "n=" + std::to_string(n) + " p=" + std::to_string(p));
  }
}

// Rows that touch few columns (a random effect's indicators) are multiplied on those
// columns only; the result must not depend on that.
TEST(WeightedCrossproducts, IndicatorColumnsMatchNaiveSums) {
  std::mt19937_64 rng(11);
  struct Case {
    Index n, levels, dense;  // rows, indicator columns, dense columns after them
  };
  // Pair by pair (few non-zeros per row), the product on the touched columns (many), dense.
  const std::vector<Case> cases = {{1031, 300, 0}, {777, 400, 3}, {4099, 1000, 1}, {1031, 1000, 100}, {130, 2, 0}};
  for (const Case& c : cases) {
    // Column 0 is an intercept, the next levels columns are indicators, and dense random columns
    // follow.
    Matrix x = Matrix::Zero(c.n, 1 + c.levels + c.dense);
    for (Index i = 0; i < c.n; ++i) {
      x(i, 0) = 1.0;
      // Each row sets exactly one indicator, chosen by rng() % levels.
      x(i, 1 + static_cast<Index>(rng() % static_cast<std::uint64_t>(c.levels))) = 1.0;
    }
    x.rightCols(c.dense) = random_matrix(c.n, c.dense, rng);
    expect_matches_naive(x, random_vector(c.n, rng), random_vector(c.n, rng),
                         "levels=" + std::to_string(c.levels) + " dense=" + std::to_string(c.dense));
  }
}

TEST(WeightedCrossproducts, NonFiniteWeightsSpreadAsInTheDenseProduct) {
  // 0·NaN is NaN: a NaN weight reaches every entry, even where its row of X is zero.
  Matrix x = Matrix::Zero(300, 201);
  // Each row has its intercept and one indicator, cycling over 200 columns, so most of a row is
  // zero.
  for (Index i = 0; i < 300; ++i) x(i, 1 + i % 200) = 1.0;
  x.col(0).setOnes();
  Vector w = Vector::Ones(300);
  w[17] = kNaN;
  // The NaN weight in row 17 reaches every entry, even pairs of columns where row 17 is zero.
  EXPECT_TRUE(weighted_gram(x, w).array().isNaN().all());
  w[17] = std::numeric_limits<double>::infinity();
  // An infinite weight gives ∞ where row 17 has ones and NaN where it meets a zero, so only some
  // entries are NaN.
  EXPECT_TRUE(weighted_gram(x, w).array().isNaN().any());
}

TEST(WeightedCrossproducts, EmptyShapesGiveZeros) {
  // With no rows, the products are p×p zeros and zero vectors of length p.
  const Matrix x(0, 4);
  const Vector w(0);
  const CrossProducts got = weighted_crossproducts(x, w, w);
  EXPECT_EQ(got.xtwx, Matrix::Zero(4, 4));
  EXPECT_EQ(got.xtwz, Vector::Zero(4));
  EXPECT_EQ(weighted_gram(x, w), Matrix::Zero(4, 4));
  // With no columns, both results are empty.
  const CrossProducts no_columns = weighted_crossproducts(Matrix(5, 0), Vector::Ones(5), Vector::Ones(5));
  EXPECT_EQ(no_columns.xtwx.size(), 0);
  EXPECT_EQ(no_columns.xtwz.size(), 0);
}

TEST(WeightedCrossproducts, ZeroWeightsDropRowsExactly) {
  // Weight 0 on the rows of a huge value: their contribution is exactly zero.
  Matrix x = rows({{1, 2}, {1e200, -1e200}, {3, 4}});
  // Row 1 has weight 0, so only rows 0 and 2 reach the sums.
  const Vector w = (Vector(3) << 1.0, 0.0, 2.0).finished();
  const Vector z = (Vector(3) << 1.0, 1e200, -1.0).finished();
  const CrossProducts got = weighted_crossproducts(x, w, z);
  // Row 0 gives [[1, 2], [2, 4]] and row 2, with weight 2, gives [[18, 24], [24, 32]]; their sum
  // is exact.
  EXPECT_EQ(got.xtwx, rows({{19, 26}, {26, 36}}));
  // The weighted response is 1·1·(1, 2) + 2·(−1)·(3, 4) = (−5, −6).
  EXPECT_EQ(got.xtwz, (Vector(2) << -5.0, -6.0).finished());
}

TEST(WeightedCrossproducts, AcceptsStridedViews) {
  std::mt19937_64 rng(7);
  const Matrix big = random_matrix(1200, 30, rng);
  const Matrix w_holder = random_matrix(1200, 3, rng);
  // w_holder is stored by rows, so its columns are views with a stride of 3.
  const VectorView w = w_holder.col(1);
  const VectorView z = w_holder.col(2);
  using Strides = Eigen::Stride<Eigen::Dynamic, Eigen::Dynamic>;
  using StridedMap = Eigen::Map<const Matrix, 0, Strides>;
  // Rows read in place with a gap between them.
  const StridedMap every_other_row(big.data() + 3, 600, 20, Strides(2 * 30, 1));
  expect_matches_naive(every_other_row, w.head(600), z.head(600), "every other row");
  // Column strides other than 1 go through the block copy.
  const StridedMap every_other_col(big.data() + 1, 1200, 14, Strides(30, 2));
  expect_matches_naive(every_other_col, w, z, "every other column");
  const ColMajorMatrix col_major = big.leftCols(9);
  // A column-major copy read with outer stride 1 and inner stride 1200, so each row's entries lie
  // 1200 apart.
  const StridedMap transposed_layout(col_major.data(), 1200, 9, Strides(1, 1200));
  expect_matches_naive(transposed_layout, w, z, "column-major storage");
}

// Rows kept in separate chunks of uneven sizes, as a source reading them from elsewhere
// would hold them: every block is copied into the caller's scratch, across chunk edges.
class ChunkedRows final : public RowBlockSource {
 public:
  ChunkedRows(const Matrix& x, const std::vector<Index>& sizes) : cols_(x.cols()) {
    for (Index first = 0, k = 0; first < x.rows(); ++k) {
      // Chunk sizes cycle through sizes and the last chunk is cut to the rows left: with 5000 rows
      // and {1000, 37, 4096, 1} the chunks are 1000, 37 and 3963.
      const Index size = std::min(sizes[static_cast<std::size_t>(k) % sizes.size()], x.rows() - first);
      chunks_.emplace_back(x.middleRows(first, size));
      first += size;
      rows_ += size;
    }
  }
  Index rows() const override { return rows_; }
  Index cols() const override { return cols_; }
  RowBlock block(Index first, Index count, Matrix& scratch) const override {
    // The scratch is resized to the requested block, so the caller's buffer may be reused across
    // calls.
    scratch.resize(count, cols_);
    Index chunk_start = 0;
    for (const Matrix& chunk : chunks_) {
      // [lo, hi) is where the requested rows overlap this chunk; a block spanning chunk edges is
      // filled piece by piece.
      const Index lo = std::max(first, chunk_start), hi = std::min(first + count, chunk_start + chunk.rows());
      if (lo < hi) scratch.middleRows(lo - first, hi - lo) = chunk.middleRows(lo - chunk_start, hi - lo);
      chunk_start += chunk.rows();
    }
    // The block points into the caller's scratch and stays valid only while that scratch is
    // neither resized nor freed.
    return RowBlock(scratch.data(), count, cols_, Eigen::OuterStride<>(cols_));
  }

 private:
  std::vector<Matrix> chunks_;
  Index rows_ = 0, cols_;
};

TEST(RowBlockSources, GiveTheBitsOfTheMatrixInMemory) {
  std::mt19937_64 rng(5);
  for (const auto& [n, p] : std::vector<std::pair<Index, Index>>{{1, 3}, {257, 12}, {5000, 9}, {9001, 40}}) {
    const Matrix x = random_matrix(n, p, rng);
    const Vector w = random_vector(n, rng), z = random_vector(n, rng), beta = random_vector(p, rng);
    const Matrix m = random_matrix(p, p, rng);
    const ChunkedRows chunked(x, {1000, 37, 4096, 1});
    // The streamed results must have the same bits as the in-memory ones, so no kernel's summation
    // may depend on how a source cuts its rows.
    const CrossProducts in_memory = weighted_crossproducts(x, w, z), streamed = weighted_crossproducts(chunked, w, z);
    EXPECT_EQ(streamed.xtwx, in_memory.xtwx) << n;
    EXPECT_EQ(streamed.xtwz, in_memory.xtwz) << n;
    EXPECT_EQ(weighted_gram(chunked, w), weighted_gram(x, w)) << n;
    EXPECT_EQ(row_quadratic_forms(chunked, m), row_quadratic_forms(x, m)) << n;
    Vector eta, eta_in_memory;
    row_products(chunked, beta, eta);
    // MatrixRows presents an in-memory matrix as a row source, for the overload that takes one.
    row_products(MatrixRows(x), beta, eta_in_memory);
    EXPECT_EQ(eta, eta_in_memory) << n;
    // Besides matching bits, the row products stay close to the plain product x·beta.
    EXPECT_LE((eta - x * beta).cwiseAbs().maxCoeff(), 1e-12 * static_cast<double>(p)) << n;
  }
}

// ---------------------------------------------------------------------------
// Total penalty

TEST(TotalPenalty, SumsExponentiatedWeightsInOrder) {
  const Matrix s1 = rows({{1, -1, 0}, {-1, 2, -1}, {0, -1, 1}});
  const Matrix s2 = rows({{0, 0, 0}, {0, 3, 0.5}, {0, 0.5, 7}});
  // With a single penalty and rho = 0, the weight is exp(0) = 1 and the result is s1 exactly.
  EXPECT_EQ(total_penalty({s1}, Vector::Zero(1)), s1);
  // The weights are exp(rho_k): log 2 gives 2, and 0 gives 1.
  const Vector rho = (Vector(2) << std::log(2.0), 0.0).finished();
  const Matrix got = total_penalty({s1, s2}, rho);
  const Matrix expected = 2.0 * s1 + s2;
  for (Index i = 0; i < 3; ++i)
    for (Index j = 0; j < 3; ++j) EXPECT_DOUBLE_EQ(got(i, j), expected(i, j));
}

}  // namespace
}  // namespace vorsk

namespace vorsk {

// ------------------------------------------------------------------ polling for a stop

namespace {

// A check that counts the polls and never asks to stop.
struct PollCount {
  int polls = 0;
  // Called through the opaque pointer given to CancelScope; returning false lets the kernel go on.
  static bool check(void* self) {
    ++static_cast<PollCount*>(self)->polls;
    return false;
  }
};

// The seed-taking overload used by the polling tests; each call starts its own engine and fills
// the matrix in storage order.
Matrix random_matrix(Index rows, Index cols, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Matrix m(rows, cols);
  for (Index i = 0; i < m.size(); ++i) m.data()[i] = u(rng);
  return m;
}

}  // namespace

// Ctrl-C must not wait on the number of rows: every pass over rows polls at least once
// per kPollRows rows (more often where a row costs p²), whatever n is.
TEST(Polling, EveryRowKernelPollsInProportionToItsRows) {
  // 50 full stretches of kPollRows rows plus 17 more, with 30 columns, so a row's cost is not
  // trivial.
  const Index n = 50 * kPollRows + 17;
  const Matrix x = random_matrix(n, 30, 1);
  const Vector w = Vector::Ones(n);
  const Vector beta = Vector::Ones(30);
  const Matrix m = Matrix::Identity(30, 30);
  const std::vector<std::pair<std::string, std::function<void()>>> kernels = {
      {"crossproducts", [&] { (void)weighted_crossproducts(x, w, w); }},
      {"gram", [&] { (void)weighted_gram(x, w); }},
      {"quadratic forms", [&] { (void)row_quadratic_forms(x, m); }},
      {"row products", [&] {
         Vector out;
         row_products(MatrixRows(x), beta, out);
       }},
      {"block product", [&] { (void)row_block_product(x, m); }},
      {"row copy", [&] {
         Matrix out(n, 30);
         copy_rows(x, out.leftCols(30));
       }},
  };
  for (const auto& [name, run] : kernels) {
    PollCount count;
    {
      // The scope installs the check only for its lifetime; the inner braces end it before the
      // count is read.
      const CancelScope scope(&PollCount::check, &count);
      run();
    }
    // At least 49 polls whatever the kernel, that is, about one per kPollRows rows.
    EXPECT_GE(count.polls, 49) << name;
  }
}

// A kernel asked to stop returns at its next poll instead of finishing its rows.
TEST(Polling, AKernelAskedToStopEndsAtItsNextPoll) {
  const Index n = 200 * kPollRows;
  const Matrix x = random_matrix(n, 8, 2);
  int polls = 0;
  // The check asks to stop from its first poll on.
  const CancelScope scope([](void* count) { return ++*static_cast<int*>(count) >= 1; }, &polls);
  Vector out;
  row_products(MatrixRows(x), Vector::Ones(8), out);
  // The request stays visible after the kernel returns, for callers that look at it.
  EXPECT_TRUE(cancel_requested());
  // At most two polls over 200·kPollRows rows, so the kernel stopped almost at once instead of
  // finishing.
  EXPECT_LE(polls, 2);
}

// The product in row blocks, which a stop can interrupt, has the bits of the single
// product, so that designs and their rebuilt model matrices keep their numbers.
TEST(Polling, BlockedProductHasTheBitsOfTheSingleProduct) {
  // The shapes include 2·kProductRows + 1 rows, which leaves one row after two full blocks, and
  // shapes whose inner dimension is odd.
  const Index shapes[][3] = {{20011, 12, 11}, {20011, 11, 11}, {20011, 5, 4},  {6145, 40, 39},
                             {2 * kProductRows + 1, 299, 299}, {800, 8, 7}, {7, 3, 2}};
  std::uint64_t seed = 10;
  for (const auto& s : shapes) {
    const Matrix a = random_matrix(s[0], s[1], ++seed);
    const Matrix b = random_matrix(s[1], s[2], ++seed);
    const Matrix single = a * b;
    const Matrix blocked = row_block_product(a, b);
    // == demands exactly the bits of the single product, not a result within rounding.
    EXPECT_TRUE(blocked == single) << s[0] << " × " << s[1] << " × " << s[2];
  }
}

}  // namespace vorsk
