#pragma once
// Designs: the model matrix [1 | blocks], the padded penalties with their ranks and log
// pseudo-determinants, and the Predictor that rebuilds the model matrix at new inputs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "linalg/input.hpp"
#include "linalg/model_matrix.hpp"
#include "linalg/types.hpp"

namespace vorsk {

struct CrPredictor {
  Vector knots;     // k
  Matrix centring;  // k × (k−1)
};

struct CrStablePredictor {
  Vector knots;
  Matrix centring;
  Matrix reparam_v;  // (k−1) × (k−1), eigenvectors of the constrained penalty, descending
};

struct RePredictor {
  std::vector<double> levels;  // distinct by bit pattern, in IEEE total order
};

enum class MarginBasis { Cr };

struct TensorPredictor {
  std::uint64_t col_a = 0;
  std::uint64_t col_b = 0;
  MarginBasis bs_a = MarginBasis::Cr;
  MarginBasis bs_b = MarginBasis::Cr;
  Vector knots_a;
  Vector knots_b;
  Matrix xp_a;
  Matrix xp_b;
  Matrix centring;
};

struct Predictor;

using ColumnRange = std::pair<std::uint64_t, std::uint64_t>;  // [first, last_exclusive)

struct AdditivePredictor {
  std::vector<Predictor> term_predictors;
  std::vector<std::vector<std::uint64_t>> cols_used;
  std::vector<ColumnRange> term_col_ranges;
};

// Tagged union, variants in this order: cr, re, cr_stable, additive, tensor.
struct Predictor {
  using Variant =
      std::variant<CrPredictor, RePredictor, CrStablePredictor, AdditivePredictor, TensorPredictor>;
  Variant value;

  // The n_new × p model matrix at x_new, in the structure of its terms and dense.
  Result<ModelMatrix> rows(const InputMatrix& x_new) const;
  Result<Matrix> lpmatrix(const InputMatrix& x_new) const;
};

struct Design {
  Predictor predictor;
  std::vector<Matrix> penalties;  // p × p each; intercept row and column zero
  std::vector<std::uint64_t> penalty_ranks;
  std::vector<double> penalty_log_dets;
  ModelMatrix model_matrix;  // n × p in the structure of its terms; column 0 all 1.0
  std::uint64_t null_space_dim = 0;
};

// One term's part of a design before assembly: its block of columns and the penalties
// on them (w × w each).
struct TermColumns {
  SparsePart block;  // n × w
  std::vector<Matrix> penalties;
};

// Where each term landed: its columns and the indices of its penalties in the design.
struct TermPlacement {
  std::pair<std::uint64_t, std::uint64_t> range;  // [first, last_exclusive)
  std::vector<std::uint64_t> penalties;
};

// The one assembly of every design: the model matrix [1, B₁, …, B_m] of n rows and each
// penalty padded to p × p with its rank and log-determinant (the padding adds only zero
// eigenvalues), and the null-space dimension. Each block is released once copied. The
// design's predictor is left for the caller.
Result<Design> assemble_design(Index n, std::vector<TermColumns>& terms, std::vector<TermPlacement>& placements);

// A term block: payload, block matrix (n × w) and its block penalties (w × w).
template <typename P>
struct TermBlock {
  P predictor;
  SparsePart block;
  std::vector<Matrix> penalties;
};

enum class SmoothKind { Cr, CrStable, Re };

// "cr", "cr_stable" or "re", matched exactly.
inline std::optional<SmoothKind> parse_smooth_kind(std::string_view name) {
  if (name == "cr") return SmoothKind::Cr;
  if (name == "re") return SmoothKind::Re;
  if (name == "cr_stable") return SmoothKind::CrStable;
  return std::nullopt;
}

// Size limits of a fit, each set so that a fit at the limit on 10⁴ rows takes under 30 s
// and 4 GiB on two cores (benchmarks/sizes.py); the spline's k is in basis/cr.hpp.
inline constexpr std::uint64_t kMaxReLevels = 1000;       // levels of one random effect
inline constexpr std::uint64_t kMaxTensorColumns = 300;   // k_a·k_b of one tensor term
inline constexpr std::uint64_t kMaxAdditiveColumns = 351; // p of an additive design
// (2m + 1)·d² for an additive design of m smoothing parameters and d columns outside
// random effects, when the family's inner fit iterates: the cross-product work of one
// outer step per row and inner step.
inline constexpr std::uint64_t kMaxIteratedAdditiveWork = 450000;
// Bounds on what a stored predictor may rebuild: the earlier fitting limits, so that
// fits made under them still predict.
inline constexpr std::uint64_t kMaxStoredTensorColumns = 10000;
inline constexpr std::uint64_t kMaxStoredAdditiveColumns = 10001;

class CrBasis;
// The spline's rows at the column in their structure: four raw entries a row, mapped by
// the basis's raw map onto its k values.
SparsePart spline_rows(const CrBasis& basis, const VectorView& column);

Result<TermBlock<CrPredictor>> build_cr_term(const InputMatrix& x, std::uint64_t col,
                                             std::uint64_t k);
Result<TermBlock<CrStablePredictor>> build_cr_stable_term(const InputMatrix& x, std::uint64_t col,
                                                          std::uint64_t k);
// The block penalty of a random effect is the L × L identity, supplied here too.
Result<TermBlock<RePredictor>> build_re_term(const InputMatrix& x, std::uint64_t col);
// The number of levels (distinct bit patterns) a random effect of this column has.
std::uint64_t count_re_levels(const VectorView& column);

// The design of one smooth of column 0 of x (k ignored for Re).
Result<Design> single_smooth_design(SmoothKind kind, const InputMatrix& x, std::uint64_t k);
// The same from the design's name, refusing any name but the three.
Result<Design> single_smooth_design(const std::string& design_name, const InputMatrix& x,
                                    std::uint64_t k);

// InvalidParameter unless x has column `col`; every term builder checks before reading.
Status check_term_column(const InputMatrix& x, std::uint64_t col);


// The level of each row, the one whose bit pattern equals x_r (−1 for a value that is
// not a level): a random effect's indicators.
std::vector<std::int32_t> level_index(const std::vector<double>& levels, const VectorView& column);

struct RankLogDet {
  std::uint64_t rank = 0;
  double log_det = 0.0;
};
// Numerical rank (eigenvalues above 1e-10·max(λ_max, 1)) and the sum of the logs of
// those eigenvalues. A failed eigendecomposition is an Internal error.
Result<RankLogDet> penalty_rank_logdet(const MatrixView& s);
// The same from eigenvalues already in ascending order.
RankLogDet rank_logdet_of_eigenvalues(const VectorView& ascending);

// One term of an additive design.
struct CrTermSpec { std::uint64_t col, k; };
struct CrStableTermSpec { std::uint64_t col, k; };
struct ReTermSpec { std::uint64_t col; };
struct TensorTermSpec { std::uint64_t col_a, col_b, k_a, k_b; };
using TermSpec = std::variant<CrTermSpec, CrStableTermSpec, ReTermSpec, TensorTermSpec>;

// Tensor product of cubic regression spline margins on columns col_a and col_b (margin b
// varies fastest), centred; its penalties are those of margin a, then margin b.
Result<TermBlock<TensorPredictor>> build_tensor_term(const InputMatrix& x, std::uint64_t col_a,
                                                     std::uint64_t col_b, std::uint64_t k_a,
                                                     std::uint64_t k_b);

// The row-wise Kronecker product of two parts in their structure (b's columns fastest),
// with the Kronecker product of their maps.
SparsePart tensor_rows(const SparsePart& a, const SparsePart& b);

// k_a·k_b > kMaxTensorColumns, without overflow.
bool tensor_exceeds_limit(std::uint64_t k_a, std::uint64_t k_b);


// S divided by its largest eigenvalue (unchanged when that is not positive).
Result<Matrix> rescale_penalty(const MatrixView& s);

// The bound on the work of an iterated inner fit: the family's name for the message, and
// the weight of one cross-product against that of a family whose fit converges in a few
// steps.
struct WorkBound {
  std::string_view family;
  std::uint64_t weight = 1;
};

// [1 | block of term 0 | block of term 1 | ...] with one padded penalty per term penalty;
// with a bound, refused before anything is built when weight·(2m + 1)·d² exceeds
// kMaxIteratedAdditiveWork.
Result<Design> additive_design(const InputMatrix& x, const std::vector<TermSpec>& terms,
                               const std::optional<WorkBound>& bound = std::nullopt);

// The model matrices of the two composite predictors; Predictor::lpmatrix dispatches here.
// The one rebuild of each kind of term at new inputs: its block of columns, without an
// intercept. A one-column term reads column 0 of x_new; a tensor reads its own columns.
// Every model matrix (one smooth, additive or general) is [1, blocks].
// The rows are those of the fit, in the structure of the term (the fit's own bits at the
// training inputs); rebuild_block is their dense block, for every kind of term (a
// one-column kind of the general model takes its column).
Result<SparsePart> rebuild_rows(const CrPredictor& p, const InputMatrix& x_new);
Result<SparsePart> rebuild_rows(const CrStablePredictor& p, const InputMatrix& x_new);
Result<SparsePart> rebuild_rows(const RePredictor& p, const InputMatrix& x_new);
Result<SparsePart> rebuild_rows(const TensorPredictor& p, const InputMatrix& x_new);
template <typename P, typename Input>
Result<Matrix> rebuild_block(const P& p, const Input& x_new) {
  VORSK_ASSIGN_OR_RETURN(const SparsePart rows, rebuild_rows(p, x_new));
  return rows.to_dense();
}

Result<ModelMatrix> additive_rows(const AdditivePredictor& p, const InputMatrix& x_new);

}  // namespace vorsk
