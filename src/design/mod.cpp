// The single-smooth designs and the predictors that rebuild their model matrices.

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

#include "basis/cr.hpp"
#include "common/format.hpp"
#include "design/design.hpp"
#include "design/model_design.hpp"
#include "linalg/kernels.hpp"
#include "linalg/lapack.hpp"

namespace vorsk {

namespace {

// Rejects only an input with no columns; any number of rows, including none, passes, and columns
// past the first are ignored by the single-smooth builders.
Status check_x_new(const InputMatrix& x_new) {
  if (x_new.cols() == 0) {
    return VorskError::invalid_parameter("x_new has 0 columns; the model reads column 0");
  }
  return Status::success();
}

// The spline's rows at column 0 of x_new with the stored centring in its map: the
// expressions the term builder forms, so the training inputs give the fit's bits.
Result<SparsePart> centred_cr_rows(const Vector& knots, const Matrix& centring, const InputMatrix& x_new) {
  // The input is checked before the knots are turned into a basis, so a column-less x_new fails
  // with its own message rather than a basis error.
  VORSK_RETURN_IF_ERROR(check_x_new(x_new));
  VORSK_ASSIGN_OR_RETURN(const CrBasis basis, CrBasis::create(knots));
  // Only a hand-edited saved frame can disagree here; refuse before the product.
  if (centring.rows() != basis.size()) {
    return VorskError::internal(
        fmt("invalid stored centring: {} rows for {} knots", centring.rows(), basis.size()));
  }
  // The block stays in its sparse row form, and the centring is folded into its map, so each row's
  // few nonzero basis values are multiplied out by the map only when the block is read. The
  // block's width becomes the centring's column count.
  SparsePart b = spline_rows(basis, x_new.column(0));
  b.map = Matrix(b.map * centring);
  return b;
}

// [1, the block] at x_new for a single-smooth predictor; the additive one places its terms.
template <typename P>
Result<ModelMatrix> rows_of(const P& p, const InputMatrix& x_new) {
  // The intercept column comes first and the term's block after it, so the coefficients line up
  // with the single-smooth design, whose term is placed at column 1.
  VORSK_ASSIGN_OR_RETURN(SparsePart block, rebuild_rows(p, x_new));
  ModelMatrix m = ModelMatrix::intercept(x_new.rows());
  m.append(std::move(block));
  return m;
}

// A non-template overload, so overload resolution picks it over the template for the additive
// predictor, which places several terms itself.
Result<ModelMatrix> rows_of(const AdditivePredictor& p, const InputMatrix& x_new) { return additive_rows(p, x_new); }

}  // namespace

Result<SparsePart> rebuild_rows(const CrPredictor& p, const InputMatrix& x_new) {
  return centred_cr_rows(p.knots, p.centring, x_new);
}

// The cr_stable rows are the centred cr rows followed by the stored reparameterisation. The second
// product needs reparam_v to have as many rows as the centred block has columns, so a mismatched
// saved value is refused here.
Result<SparsePart> rebuild_rows(const CrStablePredictor& p, const InputMatrix& x_new) {
  VORSK_ASSIGN_OR_RETURN(SparsePart block, centred_cr_rows(p.knots, p.centring, x_new));
  if (p.reparam_v.rows() != block.cols()) {
    return VorskError::internal(fmt("invalid stored reparam_v: {} rows for a block of {} columns",
                                    p.reparam_v.rows(), block.cols()));
  }
  block.map = Matrix(block.map * p.reparam_v);
  return block;
}

// One indicator column per stored level, with a value of 1 in every row; level_index decides which
// stored level, if any, each row's value takes.
Result<SparsePart> rebuild_rows(const RePredictor& p, const InputMatrix& x_new) {
  VORSK_RETURN_IF_ERROR(check_x_new(x_new));
  const Vector column = x_new.column(0);
  return SparsePart::indicator(static_cast<Index>(p.levels.size()), level_index(p.levels, column),
                               std::vector<double>(static_cast<std::size_t>(column.size()), 1.0));
}

Status check_term_column(const InputMatrix& x, std::uint64_t col) {
  if (col >= static_cast<std::uint64_t>(x.cols()))
    return VorskError::invalid_parameter(
        fmt("term reads column {} but x has only {} columns", col, x.cols()));
  return Status::success();
}

// The model width p is 1 plus every block's width, and column 0 is the intercept. Each term is
// placed at [first, first + w): widths 9 and 4 give p = 14 and the ranges [1, 10) and [10, 14).
// Each penalty is padded into a p × p zero matrix at the term's diagonal block, and its rank and
// log determinant come from its own unpadded block.
Result<Design> assemble_design(Index n, std::vector<TermColumns>& terms, std::vector<TermPlacement>& placements) {
  Index p = 1;
  for (const TermColumns& term : terms) p += term.block.cols();
  Design design;
  design.model_matrix = ModelMatrix::intercept(n);
  placements.clear();
  placements.reserve(terms.size());
  Index first = 1;
  for (TermColumns& term : terms) {
    const Index w = term.block.cols();
    design.model_matrix.append(std::move(term.block));
    // The moved-from block is reset to an empty part, so the caller's term list keeps only the
    // penalties afterwards.
    term.block = SparsePart();
    // Penalty indices are filled in by the next loop, as each padded penalty is pushed onto the
    // design.
    placements.push_back({{static_cast<std::uint64_t>(first), static_cast<std::uint64_t>(first + w)}, {}});
    first += w;
  }
  if (cancel_requested()) return VorskError::cancelled();
  std::uint64_t rank_sum = 0;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    const auto at = static_cast<Index>(placements[i].range.first);
    for (const Matrix& block_penalty : terms[i].penalties) {
      if (cancel_requested()) return VorskError::cancelled();
      VORSK_ASSIGN_OR_RETURN(const RankLogDet rank, penalty_rank_logdet(block_penalty));
      Matrix padded = Matrix::Zero(p, p);
      padded.block(at, at, block_penalty.rows(), block_penalty.cols()) = block_penalty;
      placements[i].penalties.push_back(design.penalties.size());
      design.penalties.push_back(std::move(padded));
      design.penalty_ranks.push_back(rank.rank);
      design.penalty_log_dets.push_back(rank.log_det);
      rank_sum += rank.rank;
    }
  }
  const auto width = static_cast<std::uint64_t>(p);
  // Clamped at zero, so penalties whose ranks add up past the width cannot make the unsigned
  // difference wrap.
  design.null_space_dim = width > rank_sum ? width - rank_sum : 0;
  return design;
}

namespace {

// A square matrix whose off-diagonal entries are all zero and whose diagonal is finite.
bool finite_diagonal(const MatrixView& s) {
  // A NaN off the diagonal also fails, since it compares unequal to 0.0, so such a matrix goes to
  // the full decomposition.
  if (s.rows() != s.cols()) return false;
  for (Index i = 0; i < s.rows(); ++i) {
    if (!std::isfinite(s(i, i))) return false;
    for (Index c = 0; c < s.cols(); ++c) {
      if (c != i && s(i, c) != 0.0) return false;
    }
  }
  return true;
}

// Eigenvalues of the symmetric S in ascending order. A diagonal S (a random effect's
// identity) is not decomposed: its eigenvalues are its diagonal entries, which is what
// the decomposition returns for it, at O(p²) instead of O(p³).
Result<Vector> ascending_eigenvalues(const MatrixView& s) {
  if (finite_diagonal(s)) {
    Vector values = s.diagonal();
    // Sorted so that the diagonal shortcut hands back the same ascending order as eigh.
    std::sort(values.begin(), values.end());
    return values;
  }
  auto decomposition = eigh(s);
  if (failed(decomposition)) return VorskError::internal("penalty eigendecomposition failed");
  return std::move(std::get<0>(decomposition).values);
}

}  // namespace

Result<RankLogDet> penalty_rank_logdet(const MatrixView& s) {
  VORSK_ASSIGN_OR_RETURN(const Vector values, ascending_eigenvalues(s));
  return rank_logdet_of_eigenvalues(values);
}

// Eigenvalues at or below 1e-10 times the largest, or times 1 when the largest is below 1, count
// as zero; negative ones are skipped the same way. For {1e-14, 2, 5} the tolerance is 5e-10, so
// the rank is 2 and the log determinant is log 2 + log 5. An empty input gives rank 0 and a log
// determinant of 0.
RankLogDet rank_logdet_of_eigenvalues(const VectorView& values) {
  double largest = -std::numeric_limits<double>::infinity();
  for (const double v : values) {
    if (v > largest) largest = v;  // NaN never compares greater
  }
  const double tol = 1e-10 * std::max(largest, 1.0);
  RankLogDet out;
  for (const double v : values) {  // ascending, as eigh delivers them
    if (v > tol) {
      ++out.rank;
      out.log_det += std::log(v);
    }
  }
  return out;
}

// Only column 0 of x is read, and only the first penalty the term builder returns is kept. The
// assembled design then gets the version-1 predictor, which fails for any term type that predictor
// cannot hold.
Result<Design> single_smooth_design(SmoothKind kind, const InputMatrix& x, std::uint64_t k) {
  if (x.cols() == 0) {
    return VorskError::invalid_parameter("x has 0 columns; a single-smooth fit reads column 0");
  }
  VORSK_ASSIGN_OR_RETURN(BuiltModelTerm term, build_model_term(x, model_spec(kind, k)));
  std::vector<TermColumns> columns(1);
  columns[0] = TermColumns{std::move(term.block), {std::move(term.penalties.front())}};
  std::vector<TermPlacement> placements;
  VORSK_ASSIGN_OR_RETURN(Design design, assemble_design(x.rows(), columns, placements));
  VORSK_ASSIGN_OR_RETURN(design.predictor, v1_predictor(std::move(term.predictor)));
  return design;
}

Result<ModelMatrix> Predictor::rows(const InputMatrix& x_new) const {
  // Each payload type picks its rows_of overload: the template for single smooths, the
  // non-template one for the additive predictor.
  return std::visit([&](const auto& payload) { return rows_of(payload, x_new); }, value);
}

Result<Matrix> Predictor::lpmatrix(const InputMatrix& x_new) const {
  VORSK_ASSIGN_OR_RETURN(const ModelMatrix m, rows(x_new));
  return m.dense();
}

Result<Design> single_smooth_design(const std::string& design_name, const InputMatrix& x,
                                    std::uint64_t k) {
  // Only the names parse_smooth_kind recognises are accepted; any other name fails with the list
  // of valid designs.
  const std::optional<SmoothKind> kind = parse_smooth_kind(design_name);
  if (!kind)
    return VorskError::invalid_parameter(
        fmt("design must be 'cr', 're', or 'cr_stable'; got {}", design_name));
  return single_smooth_design(*kind, x, k);
}

}  // namespace vorsk
