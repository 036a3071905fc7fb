#pragma once
// Thin-plate regression spline of d = 1, 2 or 3 variables with a penalty on second
// derivatives (Wood 2003): the thin-plate spline with a knot at every one of n_u points,
// truncated to the k directions of its radial basis matrix E (η(‖p_i − p_j‖)) with the
// largest eigenvalues, and the polynomials of degree < 2 (1, x_1 … x_d) unpenalised. The
// function is isotropic: it depends on its arguments only through distances and the
// linear terms, so rotating the inputs rotates the function.

#include <cstdint>

#include "common/result.hpp"
#include "linalg/types.hpp"

namespace vorsk {

// Points a tp basis places knots at, at most: the cost of its set-up is O(n_u³) and of its
// rows O(n·n_u·d).
inline constexpr std::uint64_t kMaxTpPoints = 2000;
// Variables a tp term reads, at most: a second-derivative penalty needs 2·2 > d.
inline constexpr std::uint64_t kMaxTpVariables = 3;

class TpBasis {
 public:
  // From the knots (n_u × d, distinct rows) and the basis dimension k: d + 1 < k ≤ n_u.
  static Result<TpBasis> create(Matrix points, std::uint64_t k);
  // A stored basis: its knots and the map of radial values to its wiggly coefficients.
  static Result<TpBasis> stored(Matrix points, Matrix uz);

  Index dimension() const { return points_.cols(); }
  Index size() const { return uz_.cols() + points_.cols() + 1; }  // k
  const Matrix& points() const { return points_; }
  const Matrix& uz() const { return uz_; }

  // The n × k rows at x (n × d): the k − d − 1 wiggly functions, then 1, x_1 … x_d. A row
  // with a NaN is NaN.
  Matrix rows(const MatrixView& x) const;
  // k × k: the wiggly functions' penalty, zero on the polynomials.
  const Matrix& penalty() const { return penalty_; }

 private:
  TpBasis(Matrix points, Matrix uz, Matrix penalty)
      : points_(std::move(points)), uz_(std::move(uz)), penalty_(std::move(penalty)) {}
  Matrix points_;
  Matrix uz_;       // n_u × (k − d − 1): U_k·Z
  Matrix penalty_;  // k × k
};

}  // namespace vorsk
