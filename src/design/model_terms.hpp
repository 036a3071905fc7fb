#pragma once
// Term blocks beyond the smooths of design.hpp: the cyclic cubic regression spline, and
// the unpenalised parametric terms (a column entered linearly, a factor in treatment
// coding).

#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.hpp"
#include "design/design.hpp"
#include "linalg/input.hpp"
#include "linalg/types.hpp"

namespace vorsk {

// A periodic cubic spline on [start, start + period), parametrised by its values at the
// knots; the knot after the last is start + period, the same point as knots[0] == start.
struct CyclicPredictor {
  Vector knots;         // k, strictly increasing, in [start, start + period)
  double start = 0;
  double period = 1;
  Matrix centring;      // k × (k−1)
};

// Cyclic spline of column `col` with k knots at start + j·period/k, j = 0..k−1; start
// defaults to the smallest value of the column and period to its range, so that the
// largest value wraps onto the smallest. The block is centred over the training rows
// (n × (k−1)); the one penalty is ∫f''² over a period in the centred coefficients.
Result<TermBlock<CyclicPredictor>> build_cyclic_term(const InputMatrix& x, std::uint64_t col,
                                                     std::uint64_t k, std::optional<double> start,
                                                     std::optional<double> period);
// The centred block at new values, wrapped into the period; a non-finite value gives a
// NaN row, as a cubic regression spline gives for NaN. Its rows carry the centring as
// their map, as the fit's do.
Result<SparsePart> rebuild_rows(const CyclicPredictor& p, const VectorView& column);

// A P-spline of k cubic B-splines evenly spaced over [lo, hi] (basis/pspline.hpp),
// centred over the training rows; k is the centring's row count.
struct PsPredictor {
  double lo = 0;
  double hi = 1;
  Matrix centring;  // k × (k−1)
};

// P-spline of column `col` with k B-splines over the column's range; the block is
// centred over the training rows (n × (k−1)), four raw entries a row, and the one
// penalty is the second-order difference penalty in the centred coefficients.
Result<TermBlock<PsPredictor>> build_ps_term(const InputMatrix& x, std::uint64_t col, std::uint64_t k);
// The centred block at new values, continued linearly beyond [lo, hi]; NaN gives a NaN row.
Result<SparsePart> rebuild_rows(const PsPredictor& p, const VectorView& column);

// A tensor interaction: a tensor product whose margins are each centred over the
// training rows before the product (xp_a, xp_b the margins' centrings, no centring of the
// product), so that it holds no main effect of either variable.
struct TiPredictor {
  TensorPredictor tensor;
};

// ti of columns col_a and col_b with cubic regression spline margins of k_a and k_b knots:
// n × (k_a−1)(k_b−1), one penalty per margin, each margin's centred penalty rescaled to
// unit largest eigenvalue and expanded over the other margin.
Result<TermBlock<TiPredictor>> build_ti_term(const InputMatrix& x, std::uint64_t col_a, std::uint64_t col_b,
                                             std::uint64_t k_a, std::uint64_t k_b);
Result<SparsePart> rebuild_rows(const TiPredictor& p, const InputMatrix& x_new);

// A thin-plate regression spline of the term's columns (basis/tprs.hpp), centred over the
// training rows: its knots, the map of radial values to its wiggly functions, and the
// centring of its k functions.
struct TpPredictor {
  Matrix points;    // n_u × d
  Matrix uz;        // n_u × (k − d − 1)
  Matrix centring;  // k × (k−1)
};
// The centred block at new values of the columns `cols`; a NaN gives a NaN row.
Result<SparsePart> rebuild_rows(const TpPredictor& p, const InputMatrix& x_new, const std::vector<std::uint64_t>& cols);

// A column entered as it is: one column, no penalty.
struct LinearPredictor {};

// A factor's levels, distinct by bit pattern with one canonical NaN, in IEEE total order
// (design/total_order.hpp), as a random effect's.
struct FactorPredictor {
  std::vector<double> levels;
};

// Most levels a factor may have: the bound on a random effect's levels.
inline constexpr std::uint64_t kMaxFactorLevels = kMaxReLevels;

// n × 1 block of column `col`; a non-finite or constant column is refused.
Result<TermBlock<LinearPredictor>> build_linear_term(const InputMatrix& x, std::uint64_t col);
// Several columns entered as they are (an interaction's products and indicators, made by
// the caller): n × m, each column finite and not constant.
Result<TermBlock<LinearPredictor>> build_linear_term(const InputMatrix& x, const std::vector<std::uint64_t>& cols);
// Treatment coding of column `col`: n × (L−1), one indicator per level but the first in
// total order, which is the reference; no penalties. Infinite values are refused, as
// for a random effect.
Result<TermBlock<FactorPredictor>> build_factor_term(const InputMatrix& x, std::uint64_t col);

// The column as an n × 1 block; NaN and infinities pass through.
Result<SparsePart> rebuild_rows(const LinearPredictor& p, const VectorView& column);
// The columns `cols` of x as an n × m block.
Result<SparsePart> linear_rows(const InputMatrix& x, const std::vector<std::uint64_t>& cols);
// The treatment-coded block at new values; a value that is not a level is refused.
Result<SparsePart> rebuild_rows(const FactorPredictor& p, const VectorView& column);
// Their dense blocks are rebuild_block's (design.hpp).

}  // namespace vorsk
