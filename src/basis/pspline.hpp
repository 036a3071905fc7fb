#pragma once
// P-spline of one input column (Eilers and Marx 1996): k cubic B-splines on knots evenly
// spaced over [lo, hi] with three more on each side, and the second-order difference
// penalty on their coefficients. Beyond [lo, hi] the spline continues linearly from its
// value and slope at the end, so that a row always has four entries.

#include <cstdint>
#include <vector>

#include "common/result.hpp"
#include "linalg/types.hpp"

namespace vorsk {

class PsBasis {
 public:
  // At least kMinPsDimension functions; lo < hi, both finite.
  static Result<PsBasis> create(double lo, double hi, std::uint64_t k);

  double lo() const { return lo_; }
  double hi() const { return hi_; }
  Index size() const { return k_; }

  // The rows in their structure: a row in the i-th interval (or continued from the
  // first or last) has four consecutive entries from column i, the B-splines there.
  // NaN gives a NaN row.
  struct Rows {
    std::vector<std::int32_t> start;
    std::vector<double> value;  // four per row
  };
  Rows rows(const VectorView& x) const;
  // The n × k basis matrix.
  Matrix basis_matrix(const VectorView& x) const;

  // DᵀD, D the (k−2) × k second differences.
  Matrix penalty() const;

 private:
  PsBasis(double lo, double hi, Index k) : lo_(lo), hi_(hi), k_(k) {}
  double lo_, hi_;
  Index k_;
};

// Fewest B-splines a P-spline takes: one interval, whose four cubics are then the basis.
inline constexpr std::uint64_t kMinPsDimension = 4;

}  // namespace vorsk
