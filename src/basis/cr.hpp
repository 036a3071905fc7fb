#pragma once
// Cubic regression spline of one input column, parametrised by its values at k knots.
// Basis function j is the natural cubic spline that is 1 at knot j and 0 at the other
// knots, continued linearly outside [t_0, t_{k-1}]. The penalty is the integrated
// squared second derivative, S = Dᵀ·B⁻¹·D in the knot values.

#include <cstdint>
#include <vector>

#include "common/result.hpp"
#include "linalg/types.hpp"

namespace vorsk {

// Largest basis dimension a fit places knots for: a fit of one such spline on 10⁴ rows
// takes under 30 s and 4 GiB on two cores (benchmarks/sizes.py).
inline constexpr std::uint64_t kMaxSplineDimension = 350;
// Largest knot vector a basis accepts, which bounds stored knots read back for prediction
// too: fits made under the earlier limit of 10000 still predict.
inline constexpr std::uint64_t kMaxStoredSplineDimension = 10000;

class CrBasis {
 public:
  // Validates the knots: at least 3, strictly increasing (NaN fails).
  static Result<CrBasis> create(Vector knots);

  const Vector& knots() const { return knots_; }
  Index size() const { return knots_.size(); }

  // n × k basis matrix at the inputs x. Never fails.
  Matrix basis_matrix(const VectorView& x) const;

  // The basis in the structure of its rows. Over the raw columns (f_0, c_0, f_1, c_1, …)
  // of the knot values f_j and half second derivatives c_j, a row in [t_j, t_{j+1}] has
  // four consecutive entries from column 2j: the interpolation weights of f_j, c_j,
  // f_{j+1} and c_{j+1}; beyond the end knots the linear continuation has them too.
  // basis_matrix(x) = rows(x)·raw_map() up to rounding.
  struct Rows {
    std::vector<std::int32_t> start;  // 2j per row
    std::vector<double> value;        // four per row
  };
  Rows rows(const VectorView& x) const;
  // The 2k × k map from the knot values onto the raw columns: row 2j is e_j, row 2j+1
  // the half second derivative at knot j of each cardinal spline, both on the knots'
  // unit scale (x − t_0)/(t_{k−1} − t_0).
  Matrix raw_map() const;

  // [S], the k × k penalty.
  std::vector<Matrix> penalties() const;

 private:
  explicit CrBasis(Vector knots) : knots_(std::move(knots)) {}
  Vector knots_;
};

// Knots at the quantiles of the distinct values of x (or evenly spaced when there are
// fewer than k distinct values), validated.
Result<CrBasis> place_knots(const VectorView& x, std::uint64_t k);

}  // namespace vorsk
