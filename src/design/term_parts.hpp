#pragma once
// The pieces every builder of a spline term shares, so that a term built from all its rows
// at once and one built from sums gathered over chunks of rows take the same steps: the
// constraint and scaled penalty from the basis's column sums and largest absolute row
// sum, and the stable rotation.

#include <optional>

#include "basis/cr.hpp"
#include "basis/pspline.hpp"
#include "basis/tprs.hpp"
#include "common/result.hpp"
#include "design/design.hpp"
#include "design/model_terms.hpp"
#include "linalg/types.hpp"

namespace vorsk {

struct CrConstraint {
  Matrix centring;  // Z, k × (k−1)
  Matrix penalty;   // Zᵀ·(s·S)·Z
};
// The sum-to-zero constraint of a cubic regression spline and its penalty, scaled by the
// basis's largest absolute row sum so that λ does not follow the units of x.
CrConstraint constrain_cr(const CrBasis& basis, double max_row_sum, const VectorView& column_sums);

struct StableReparam {
  Matrix v;  // eigenvectors of the constrained penalty, eigenvalues descending
};
Result<StableReparam> stable_reparam(const Matrix& inner_penalty, Index m);

struct TensorConstraint {
  Matrix centring;
  std::vector<Matrix> penalties;  // margin a's, then margin b's
};
// The centring of a tensor product of two spline margins from the column sums of its
// rows, and its two penalties on the margins' common scale.
Result<TensorConstraint> constrain_tensor(const CrBasis& margin_a, const CrBasis& margin_b,
                                          const VectorView& column_sums);
// A tensor interaction's margin centrings from each margin's column sums, and its two
// penalties.
struct TiConstraint {
  Matrix centring_a, centring_b;
  std::vector<Matrix> penalties;
};
Result<TiConstraint> constrain_ti(const CrBasis& margin_a, const CrBasis& margin_b, const VectorView& sums_a,
                                  const VectorView& sums_b);
TiPredictor ti_predictor(std::uint64_t col_a, std::uint64_t col_b, const CrBasis& margin_a, const CrBasis& margin_b,
                         TiConstraint c);

// A tensor predictor of two spline margins and its centring.
TensorPredictor tensor_predictor(std::uint64_t col_a, std::uint64_t col_b, const CrBasis& margin_a,
                                 const CrBasis& margin_b, Matrix centring);

// A cc term's knots: k equally spaced from `start` (default lo) over `period` (default
// hi − lo), lo and hi the column's smallest and largest values.
struct CyclicKnots {
  Vector knots;
  double start = 0;
  double period = 1;
};
Result<CyclicKnots> cyclic_knots(std::uint64_t col, std::uint64_t k, std::optional<double> start,
                                 std::optional<double> period, double lo, double hi);
// The raw (uncentred) cyclic block at a column, and a value's position in the period.
Result<Matrix> cyclic_raw_rows(const CyclicKnots& knots, const VectorView& column);
double cyclic_position(double x, double start, double period);
// The cc term from its raw block's column sums and largest absolute row sum.
Result<TermBlock<CyclicPredictor>> cyclic_term_from_sums(CyclicKnots knots, double max_row_sum,
                                                         const VectorView& column_sums);

// A ps term's basis over a column's range [lo, hi], its rows mapped by `map` (the
// identity for the raw block, the centring for the term's), and the term from its raw
// block's column sums and largest absolute row sum.
Result<PsBasis> ps_basis(std::uint64_t col, std::uint64_t k, double lo, double hi);
SparsePart ps_rows(const PsBasis& basis, const VectorView& column, const Matrix& map);
TermBlock<PsPredictor> ps_term_from_sums(const PsBasis& basis, double max_row_sum, const VectorView& column_sums);

// A tp term's columns of x (n × d), and the term from its raw rows' column sums and
// largest absolute row sum.
Matrix tp_columns(const InputMatrix& x, const std::vector<std::uint64_t>& cols);
TermBlock<TpPredictor> tp_term_from_sums(const TpBasis& basis, double max_row_sum, const VectorView& column_sums);

}  // namespace vorsk
