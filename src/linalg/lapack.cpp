#include "linalg/lapack.hpp"

#include <complex>
#include <limits>
#include <mutex>
#include <vector>

#include "common/format.hpp"

#define lapack_complex_float std::complex<float>
#define lapack_complex_double std::complex<double>
#include <lapack.h>

namespace vorsk {

namespace {

// One LAPACK call at a time: an OpenBLAS built or run single-threaded shares its work
// buffers between callers, and concurrent calls then corrupt each other's results. The
// mutex is one for all routines: a static inside the template would be one per call site,
// and a Cholesky factor then ran beside an inverse. The matrices are p × p, so the calls
// are a small part of a fit.
std::mutex lapack_mutex;

template <typename Call>
void locked(Call&& call) {
  const std::lock_guard<std::mutex> lock(lapack_mutex);
  call();
}

}  // namespace

std::string LinalgFailure::display() const {
  switch (kind) {
    case Kind::NotSquare:
      return fmt("Not square: rows({}) != cols({})", a, b);
    case Kind::ComputationalFailure:
      return fmt("Computational failure in LAPACK subroutine: return_code = {}", a);
    case Kind::InvalidArgument:
      return fmt("Invalid value for LAPACK subroutine {}-th argument", a);
    case Kind::InvalidShape:
      return "Invalid shape";
    case Kind::RhsMismatch:
      return "The length of `rhs` must be compatible with the shape of the factored matrix.";
  }
  return "Invalid shape";
}

namespace {

LinalgFailure from_info(lapack_int info) {
  if (info > 0) return {LinalgFailure::Kind::ComputationalFailure, info, 0};
  return {LinalgFailure::Kind::InvalidArgument, -static_cast<long long>(info), 0};
}

// Checks squareness and that the order fits LAPACK's integers.
bool square_order(const MatrixView& a, lapack_int& n, LinalgFailure& why) {
  if (a.rows() != a.cols()) {
    why = {LinalgFailure::Kind::NotSquare, a.rows(), a.cols()};
    return false;
  }
  if (a.rows() > std::numeric_limits<lapack_int>::max()) {
    why = {LinalgFailure::Kind::InvalidShape};
    return false;
  }
  n = static_cast<lapack_int>(a.rows());
  return true;
}

// Copies between row-major and column-major storage tile by tile: an element-wise
// transposing copy strides through one of the two arrays and misses the cache on every
// element once a matrix outgrows it.
template <typename Dst, typename Src>
Dst copied_in_tiles(const Src& src) {
  constexpr Index kTile = 64;
  Dst dst(src.rows(), src.cols());
  for (Index r = 0; r < src.rows(); r += kTile) {
    const Index h = std::min(kTile, src.rows() - r);
    for (Index c = 0; c < src.cols(); c += kTile) {
      const Index w = std::min(kTile, src.cols() - c);
      dst.block(r, c, h, w) = src.block(r, c, h, w);
    }
  }
  return dst;
}

ColMajorMatrix column_major(const MatrixView& a) { return copied_in_tiles<ColMajorMatrix>(a); }
Matrix row_major(const ColMajorMatrix& a) { return copied_in_tiles<Matrix>(a); }

}  // namespace

namespace {

// A square matrix in column-major storage after a LAPACK routine that works in place on
// its lower triangle: routine(uplo, n, a, lda, info).
template <typename Routine>
LinalgResult<ColMajorMatrix> on_lower_triangle(const MatrixView& a, Routine&& routine) {
  lapack_int n = 0;
  LinalgFailure why{};
  if (!square_order(a, n, why)) return why;
  ColMajorMatrix work = column_major(a);
  lapack_int info = 0;
  const lapack_int lda = std::max<lapack_int>(1, n);
  if (n > 0) locked([&] { routine("L", &n, work.data(), &lda, &info); });
  if (info != 0) return from_info(info);
  return work;
}

}  // namespace

LinalgResult<Matrix> cholesky_lower(const MatrixView& a) {
  auto work = on_lower_triangle(a, [](auto... args) { LAPACK_dpotrf(args...); });
  if (failed(work)) return failure(work);
  Matrix l = row_major(std::get<0>(work));
  l.triangularView<Eigen::StrictlyUpper>().setZero();
  return l;
}

LinalgResult<Matrix> inverse_from_cholesky(const MatrixView& l) {
  auto work = on_lower_triangle(l, [](auto... args) { LAPACK_dpotri(args...); });
  if (failed(work)) return failure(work);
  // dpotri leaves the lower triangle; the upper one is its mirror.
  const ColMajorMatrix& lower = std::get<0>(work);
  Matrix inv = row_major(lower);
  inv.triangularView<Eigen::StrictlyUpper>() = lower.transpose();
  return inv;
}

LinalgResult<Eigh> eigh(const MatrixView& a) {
  lapack_int n = 0;
  LinalgFailure why{};
  if (!square_order(a, n, why)) return why;
  ColMajorMatrix work = column_major(a);
  Vector values(n);
  if (n == 0) return Eigh{values, Matrix(0, 0)};
  const lapack_int lda = n;
  lapack_int info = 0;
  lapack_int lwork = -1;
  double optimal = 0.0;
  locked([&] { LAPACK_dsyev("V", "L", &n, work.data(), &lda, values.data(), &optimal, &lwork, &info); });
  if (info != 0) return from_info(info);
  lwork = std::max<lapack_int>(static_cast<lapack_int>(optimal), std::max<lapack_int>(1, 3 * n - 1));
  std::vector<double> workspace(static_cast<std::size_t>(lwork));
  locked([&] { LAPACK_dsyev("V", "L", &n, work.data(), &lda, values.data(), workspace.data(), &lwork, &info); });
  if (info != 0) return from_info(info);
  return Eigh{std::move(values), row_major(work)};
}

LinalgResult<Eigh> eigh_range(const MatrixView& a, Index first, Index last) {
  lapack_int n = 0;
  LinalgFailure why{};
  if (!square_order(a, n, why)) return why;
  if (first < 0 || last < first || last >= a.rows()) return LinalgFailure{LinalgFailure::Kind::InvalidShape};
  ColMajorMatrix work = column_major(a);
  const lapack_int lda = n, il = static_cast<lapack_int>(first + 1), iu = static_cast<lapack_int>(last + 1);
  const lapack_int count = iu - il + 1;
  const double vl = 0.0, vu = 0.0, abstol = 0.0;  // abstol 0: LAPACK's default accuracy
  lapack_int found = 0, info = 0, lwork = -1, liwork = -1, iwork_size = 0;
  Vector values(n);
  ColMajorMatrix vectors(n, count);
  std::vector<lapack_int> support(2 * static_cast<std::size_t>(count));
  double optimal = 0.0;
  locked([&] {
    LAPACK_dsyevr("V", "I", "L", &n, work.data(), &lda, &vl, &vu, &il, &iu, &abstol, &found, values.data(),
                  vectors.data(), &lda, support.data(), &optimal, &lwork, &iwork_size, &liwork, &info);
  });
  if (info != 0) return from_info(info);
  lwork = std::max<lapack_int>(static_cast<lapack_int>(optimal), 26 * n);
  liwork = std::max<lapack_int>(iwork_size, 10 * n);
  std::vector<double> workspace(static_cast<std::size_t>(lwork));
  std::vector<lapack_int> iwork(static_cast<std::size_t>(liwork));
  locked([&] {
    LAPACK_dsyevr("V", "I", "L", &n, work.data(), &lda, &vl, &vu, &il, &iu, &abstol, &found, values.data(),
                  vectors.data(), &lda, support.data(), workspace.data(), &lwork, iwork.data(), &liwork, &info);
  });
  if (info != 0) return from_info(info);
  if (found != count) return LinalgFailure{LinalgFailure::Kind::ComputationalFailure, found, 0};
  return Eigh{Vector(values.head(count)), row_major(vectors)};
}

LinalgResult<Vector> solve_general(const MatrixView& a, const VectorView& b) {
  lapack_int n = 0;
  LinalgFailure why{};
  if (!square_order(a, n, why)) return why;
  if (b.size() != a.rows()) return LinalgFailure{LinalgFailure::Kind::RhsMismatch};
  if (n == 0) return Vector(0);
  ColMajorMatrix work = a;
  Vector x = b;
  std::vector<lapack_int> pivots(static_cast<std::size_t>(n));
  const lapack_int lda = n;
  lapack_int info = 0;
  locked([&] { LAPACK_dgetrf(&n, &n, work.data(), &lda, pivots.data(), &info); });
  if (info != 0) return from_info(info);
  const lapack_int nrhs = 1;
  locked([&] { LAPACK_dgetrs("N", &n, &nrhs, work.data(), &lda, pivots.data(), x.data(), &lda, &info); });
  if (info != 0) return from_info(info);
  return x;
}

}  // namespace vorsk
