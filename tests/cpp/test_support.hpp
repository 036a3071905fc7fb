#pragma once
// Small constructors and constants shared by the C++ tests.

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "linalg/types.hpp"

namespace vorsk::test_support {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

inline Vector vec(std::vector<double> v) { return Eigen::Map<Vector>(v.data(), static_cast<Index>(v.size())); }

// rows × cols from values in row-major order.
// Dense reference computations of the design tests.
// n × (w+1): column 0 = 1.0, the block after it.
inline Matrix with_intercept(const Matrix& block) {
  Matrix out(block.rows(), block.cols() + 1);
  out.col(0).setOnes();
  out.rightCols(block.cols()) = block;
  return out;
}
// Entry (i, a·m_b + b) = A(i, a)·B(i, b).
inline Matrix rowwise_kron(const Matrix& a, const Matrix& b) {
  Matrix out(a.rows(), a.cols() * b.cols());
  for (Index i = 0; i < a.rows(); ++i)
    for (Index ia = 0; ia < a.cols(); ++ia)
      for (Index ib = 0; ib < b.cols(); ++ib) out(i, ia * b.cols() + ib) = a(i, ia) * b(i, ib);
  return out;
}

inline Matrix mat(Index rows, Index cols, std::vector<double> v) { return Eigen::Map<Matrix>(v.data(), rows, cols); }

// Fourth-order central differences: with a step of 1e-3 both the truncation and the
// rounding error stay near 1e-10 for objectives of a few thousand.
inline Vector numeric_gradient(const std::function<double(const Vector&)>& obj, const Vector& beta) {
  Vector g(beta.size());
  Vector b = beta;
  auto at = [&](Index j, double t) {
    b[j] = beta[j] + t;
    const double v = obj(b);
    b[j] = beta[j];
    return v;
  };
  for (Index j = 0; j < beta.size(); ++j) {
    const double e = 1e-3 * std::max(1.0, std::abs(beta[j]));
    g[j] = (8.0 * (at(j, e) - at(j, -e)) - (at(j, 2.0 * e) - at(j, -2.0 * e))) / (12.0 * e);
  }
  return g;
}

// Quasi-Newton (BFGS, inverse-Hessian update, backtracking Armijo search) on the
// objective with central-difference gradients.
inline Vector bfgs_minimise(const std::function<double(const Vector&)>& obj, Vector beta) {
  const Index p = beta.size();
  Matrix hinv = Matrix::Identity(p, p) * 1e-3;
  double f = obj(beta);
  Vector g = numeric_gradient(obj, beta);
  for (int it = 0; it < 500 && g.cwiseAbs().maxCoeff() > 1e-8; ++it) {
    Vector dir = -(hinv * g);
    if (dir.dot(g) >= 0.0) {
      hinv = Matrix::Identity(p, p) * 1e-3;
      dir = -(hinv * g);
    }
    double step = 1.0;
    Vector next = beta + dir;
    double f_next = obj(next);
    while (!(f_next <= f + 1e-4 * step * g.dot(dir)) && step > 1e-12) {
      step *= 0.5;
      next = beta + step * dir;
      f_next = obj(next);
    }
    if (!(f_next < f)) break;  // no descent left at this precision
    const Vector g_next = numeric_gradient(obj, next);
    const Vector sk = next - beta;
    const Vector yk = g_next - g;
    const double sy = sk.dot(yk);
    if (sy > 1e-14) {
      const double rho = 1.0 / sy;
      const Matrix i_p = Matrix::Identity(p, p);
      hinv = (i_p - rho * sk * yk.transpose()) * hinv * (i_p - rho * yk * sk.transpose()) +
             rho * sk * sk.transpose();
    }
    beta = next;
    f = f_next;
    g = g_next;
  }
  return beta;
}

}  // namespace vorsk::test_support
