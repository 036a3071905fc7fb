#include "basis/tprs.hpp"

#include <Eigen/QR>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>
#include <utility>
#include <vector>

#include "common/format.hpp"
#include "linalg/lapack.hpp"

namespace vorsk {

namespace {

// The thin-plate radial function for a second-derivative penalty in d dimensions.
double eta(double r, Index d) {
  constexpr double pi = std::numbers::pi;
  switch (d) {
    case 1: return r * r * r / 12.0;
    case 2: return r > 0.0 ? r * r * std::log(r) / (8.0 * pi) : 0.0;
    default: return -r / (8.0 * pi);
  }
}

// η(‖x_i − p_j‖) for every row i of x and knot j.
Matrix radial(const MatrixView& x, const Matrix& points) {
  Matrix e(x.rows(), points.rows());
  for (Index j = 0; j < points.rows(); ++j)
    for (Index i = 0; i < x.rows(); ++i) e(i, j) = eta((x.row(i) - points.row(j)).norm(), points.cols());
  return e;
}

// [1, x_1 … x_d].
Matrix polynomials(const MatrixView& x) {
  Matrix t(x.rows(), x.cols() + 1);
  t.col(0).setOnes();
  t.rightCols(x.cols()) = x;
  return t;
}

}  // namespace

Result<TpBasis> TpBasis::create(Matrix points, std::uint64_t k) {
  const Index n = points.rows(), d = points.cols();
  const auto m = static_cast<std::uint64_t>(d + 1);
  if (d < 1 || static_cast<std::uint64_t>(d) > kMaxTpVariables)
    return VorskError::invalid_parameter(fmt("a tp basis reads 1 to {} variables; got {}", kMaxTpVariables, d));
  if (k <= m)
    return VorskError::invalid_parameter(fmt("a tp basis of {} variable(s) needs k > {} (got k={})", d, m, k));
  if (static_cast<std::uint64_t>(n) < k)
    return VorskError::invalid_parameter(
        fmt("a tp basis of dimension k={} needs at least k distinct points; the data have {}", k, n));
  const Matrix e = radial(points, points);
  // E is conditionally positive definite on functions orthogonal to the d + 1
  // polynomials, so at most d + 1 of its eigenvalues are negative: the k of largest
  // magnitude are among its k largest and its d + 1 smallest, which are all that is
  // decomposed (the rest of the n_u vectors would cost most of the time).
  const auto kk = static_cast<Index>(k);
  const Index low = std::min<Index>(d + 1, n - kk);
  std::vector<Eigh> parts;
  for (const auto& [first, last] : {std::pair<Index, Index>{n - kk, n - 1}, std::pair<Index, Index>{0, low - 1}}) {
    if (last < first) continue;
    auto decomposition = eigh_range(e, first, last);
    if (failed(decomposition))
      return VorskError::linalg(fmt("eigh failed in the tp basis: {}", failure(decomposition).display()));
    parts.push_back(take(std::move(decomposition)));
  }
  std::vector<std::pair<std::size_t, Index>> order;  // (part, column), by descending magnitude
  for (std::size_t part = 0; part < parts.size(); ++part)
    for (Index c = 0; c < parts[part].values.size(); ++c) order.emplace_back(part, c);
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    return std::abs(parts[a.first].values[a.second]) > std::abs(parts[b.first].values[b.second]);
  });
  Matrix u(n, kk);
  Vector lambda(kk);
  for (Index c = 0; c < kk; ++c) {
    const auto [part, column] = order[static_cast<std::size_t>(c)];
    u.col(c) = parts[part].vectors.col(column);
    lambda[c] = parts[part].values[column];
  }
  // δ = U_k·δ_k with Tᵀδ = 0 (the radial part orthogonal to the polynomials): Z spans the
  // null space of (U_kᵀT)ᵀ, the trailing columns of the Householder Q of U_kᵀT.
  const Matrix utt = u.transpose() * polynomials(points);
  const Eigen::HouseholderQR<Matrix> qr(utt);
  const Matrix q = qr.householderQ();
  const Matrix z = q.rightCols(kk - d - 1);
  const Matrix wiggly = z.transpose() * lambda.asDiagonal() * z;
  Matrix penalty = Matrix::Zero(kk, kk);
  penalty.topLeftCorner(kk - d - 1, kk - d - 1) = 0.5 * (wiggly + wiggly.transpose());
  return TpBasis(std::move(points), u * z, std::move(penalty));
}

Result<TpBasis> TpBasis::stored(Matrix points, Matrix uz) {
  if (points.cols() < 1 || static_cast<std::uint64_t>(points.cols()) > kMaxTpVariables || uz.rows() != points.rows())
    return VorskError::invalid_parameter(
        fmt("a stored tp basis of {} × {} knots and a {} × {} map", points.rows(), points.cols(), uz.rows(), uz.cols()));
  return TpBasis(std::move(points), std::move(uz), Matrix());
}

Matrix TpBasis::rows(const MatrixView& x) const {
  // In blocks of rows, so that the radial values (n × n_u) never exist at once.
  constexpr Index kBlock = 1024;
  Matrix out(x.rows(), size());
  for (Index first = 0; first < x.rows(); first += kBlock) {
    const Index count = std::min(kBlock, x.rows() - first);
    out.block(first, 0, count, uz_.cols()) = radial(x.middleRows(first, count), points_) * uz_;
  }
  out.rightCols(points_.cols() + 1) = polynomials(x);
  return out;
}

}  // namespace vorsk
