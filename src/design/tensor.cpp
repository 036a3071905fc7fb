// Tensor-product terms: two cubic regression spline margins multiplied row by row,
// centred over the product, with one Kronecker-expanded penalty per margin.

#include <algorithm>
#include <cstdint>

#include "basis/cr.hpp"
#include "common/format.hpp"
#include "design/design.hpp"
#include "design/model_terms.hpp"
#include "design/term_parts.hpp"
#include "design/transform.hpp"
#include "linalg/kernels.hpp"
#include "linalg/lapack.hpp"

namespace vorsk {

namespace {

// Overflow-free test of a·b > limit.
bool product_exceeds(std::uint64_t a, std::uint64_t b, std::uint64_t limit) {
  // a·b > limit holds exactly when a > ⌊limit/b⌋, so no product is formed. For example, with limit
  // 10 and b 3 the quotient is 3: a = 4 (12) exceeds and a = 3 (9) does not. When b is 0 the
  // product is 0, which never exceeds.
  return b != 0 && a > limit / b;
}

// S ⊗ I_m: entry (a·m + j, a′·m + j) = S(a, a′).
Matrix kron_with_identity_right(const Matrix& s, Index m) {
  // Index a·m + j pairs margin a's coefficient a with margin b's coefficient j, the column order
  // that tensor_rows uses. With k = 2 and m = 3, S(0,1) lands at (0,3), (1,4) and (2,5), so margin
  // a is penalised separately for each fixed j.
  const Index k = s.rows();
  Matrix out = Matrix::Zero(k * m, k * m);
  for (Index a = 0; a < k; ++a) {
    for (Index a2 = 0; a2 < k; ++a2) {
      for (Index j = 0; j < m; ++j) out(a * m + j, a2 * m + j) = s(a, a2);
    }
  }
  return out;
}

// I_m ⊗ S: m copies of S down the diagonal.
Matrix kron_with_identity_left(Index m, const Matrix& s) {
  // Each k×k block holds the penalty for one fixed index of the first margin. This penalises the
  // second margin along the inner index of the same a·m + j ordering.
  const Index k = s.rows();
  Matrix out = Matrix::Zero(m * k, m * k);
  for (Index a = 0; a < m; ++a) out.block(a * k, a * k, k, k) = s;
  return out;
}

// With coefficients β = Zγ, β′Pβ = γ′(Z′PZ)γ. This is the penalty carried over to the constrained
// coefficients γ.
Matrix constrained_penalty(const Matrix& z, const Matrix& p) {
  const Matrix zt_p = z.transpose() * p;
  return zt_p * z;
}

}  // namespace

// The test uses the requested basis sizes, and build_tensor_term and build_ti_term apply it before
// any rows are built.
bool tensor_exceeds_limit(std::uint64_t k_a, std::uint64_t k_b) {
  return product_exceeds(k_a, k_b, kMaxTensorColumns);
}

SparsePart tensor_rows(const SparsePart& a, const SparsePart& b) {
  // Row i: for each raw entry u of a's row, a run of b's row times u, at raw column
  // u·raw_b + (b's column): a's run length of runs, each of b's run length.
  SparsePart t;
  // Each run of a's row yields a.run_length · b.runs runs. For example, a with one run of 4 and b
  // with one run of 4 give 4 runs of 4, so 16 values per row.
  t.rows = std::min(a.rows, b.rows);
  t.raw = a.raw * b.raw;
  t.runs = a.runs * a.run_length * b.runs;
  t.run_length = b.run_length;
  t.start.resize(static_cast<std::size_t>(t.rows * t.runs));
  t.value.resize(static_cast<std::size_t>(t.rows * t.runs * t.run_length));
  for (Index i = 0; i < t.rows; ++i) {
    if (stop_at_row(i)) break;  // partial; the caller's scope reports the stop
    // out_run advances once per innermost pass, so after row i it has moved exactly t.runs places
    // and lands on row i + 1's first run.
    auto out_run = static_cast<std::size_t>(i * t.runs);
    for (Index ra = 0; ra < a.runs; ++ra) {
      const auto at_a = static_cast<std::size_t>(i * a.runs + ra);
      for (Index ja = 0; ja < a.run_length; ++ja) {
        const double va = a.value[at_a * static_cast<std::size_t>(a.run_length) + static_cast<std::size_t>(ja)];
        const Index ua = a.start[at_a] + ja;
        for (Index rb = 0; rb < b.runs; ++rb, ++out_run) {
          const auto at_b = static_cast<std::size_t>(i * b.runs + rb);
          // Raw product column is u·raw_b + v. For example, with b.raw = 8, a run of a at columns
          // 3 and 4 and a run of b starting at 5, the runs start at 29 and 37.
          t.start[out_run] = static_cast<std::int32_t>(ua * b.raw + b.start[at_b]);
          const double* vb = b.value.data() + at_b * static_cast<std::size_t>(b.run_length);
          double* out = t.value.data() + out_run * static_cast<std::size_t>(t.run_length);
          for (Index jb = 0; jb < b.run_length; ++jb) out[jb] = va * vb[jb];
        }
      }
    }
  }
  // The map of the product is the Kronecker product of the margins' maps.
  const Matrix ma = a.has_map() ? a.map : Matrix(Matrix::Identity(a.raw, a.raw));
  const Matrix mb = b.has_map() ? b.map : Matrix(Matrix::Identity(b.raw, b.raw));
  Matrix m(ma.rows() * mb.rows(), ma.cols() * mb.cols());
  for (Index r = 0; r < ma.rows(); ++r)
    for (Index c = 0; c < ma.cols(); ++c)
      m.block(r * mb.rows(), c * mb.cols(), mb.rows(), mb.cols()) = ma(r, c) * mb;
  t.map = std::move(m);
  return t;
}

// Scales s so its largest eigenvalue becomes 1. For example, eigenvalues {0, 2, 8} become {0,
// 0.25, 1}. When no eigenvalue is positive (or all are NaN), s is returned unchanged.
Result<Matrix> rescale_penalty(const MatrixView& s) {
  auto decomposition = eigh(s);
  if (failed(decomposition)) {
    return VorskError::linalg(
        fmt("eigh failed in tensor penalty rescale: {}", failure(decomposition).display()));
  }
  double largest = 0.0;
  for (const double v : std::get<0>(decomposition).values) {
    if (v > largest) largest = v;  // NaN never compares greater
  }
  Matrix out = s;
  if (largest > 0.0) out /= largest;
  return out;
}

Result<TensorConstraint> constrain_tensor(const CrBasis& margin_a, const CrBasis& margin_b,
                                          const VectorView& column_sums) {
  // Margins on a common scale so that neither smoothing parameter is favoured.
  VORSK_ASSIGN_OR_RETURN(const Matrix s_a, rescale_penalty(margin_a.penalties().front()));
  VORSK_ASSIGN_OR_RETURN(const Matrix s_b, rescale_penalty(margin_b.penalties().front()));
  TensorConstraint c;
  // Here the centring spans all k_a·k_b product columns, so the constraint is on the product as a
  // whole. The rescaled margin penalties are then expanded and carried onto the centred
  // coefficients. Penalty order is margin a first, then margin b.
  c.centring = centring_or_identity(column_sums, margin_a.size() * margin_b.size());
  c.penalties.push_back(constrained_penalty(c.centring, kron_with_identity_right(s_a, margin_b.size())));
  c.penalties.push_back(constrained_penalty(c.centring, kron_with_identity_left(margin_a.size(), s_b)));
  return c;
}

TensorPredictor tensor_predictor(std::uint64_t col_a, std::uint64_t col_b, const CrBasis& margin_a,
                                 const CrBasis& margin_b, Matrix centring) {
  TensorPredictor p;
  p.col_a = col_a;
  p.col_b = col_b;
  p.bs_a = MarginBasis::Cr;
  p.bs_b = MarginBasis::Cr;
  p.knots_a = margin_a.knots();
  p.knots_b = margin_b.knots();
  // Identity margin transforms mean rebuild_rows applies only the product centring stored below.
  p.xp_a = Matrix::Identity(margin_a.size(), margin_a.size());
  p.xp_b = Matrix::Identity(margin_b.size(), margin_b.size());
  p.centring = std::move(centring);
  return p;
}

Result<TermBlock<TensorPredictor>> build_tensor_term(const InputMatrix& x, std::uint64_t col_a,
                                                     std::uint64_t col_b, std::uint64_t k_a,
                                                     std::uint64_t k_b) {
  if (col_a == col_b) {
    return VorskError::invalid_parameter(
        fmt("Tensor term must have distinct margin columns (got col_a == col_b == {})", col_a));
  }
  // Each margin's column is checked and its knots are placed before the other margin is touched.
  // An error in col_a is therefore reported before any check of col_b.
  VORSK_RETURN_IF_ERROR(check_term_column(x, col_a));
  const Vector column_a = x.column(static_cast<Index>(col_a));
  VORSK_ASSIGN_OR_RETURN(const CrBasis margin_a, place_knots(column_a, k_a));
  VORSK_RETURN_IF_ERROR(check_term_column(x, col_b));
  const Vector column_b = x.column(static_cast<Index>(col_b));
  VORSK_ASSIGN_OR_RETURN(const CrBasis margin_b, place_knots(column_b, k_b));
  // The block and both penalties grow with the product; refuse before any of them.
  if (tensor_exceeds_limit(k_a, k_b)) {
    return VorskError::invalid_parameter(fmt(
        "Tensor term needs k_a·k_b ≤ {} (got k_a={}, k_b={})", kMaxTensorColumns, k_a, k_b));
  }
  SparsePart t = tensor_rows(spline_rows(margin_a, column_a), spline_rows(margin_b, column_b));
  if (cancel_requested()) return VorskError::cancelled();
  VORSK_ASSIGN_OR_RETURN(TensorConstraint c, constrain_tensor(margin_a, margin_b, t.column_sums()));
  if (cancel_requested()) return VorskError::cancelled();

  TermBlock<TensorPredictor> term;
  t.map = Matrix(t.map * c.centring);
  term.block = std::move(t);
  term.penalties = std::move(c.penalties);
  term.predictor = tensor_predictor(col_a, col_b, margin_a, margin_b, std::move(c.centring));
  return term;
}

Result<TiConstraint> constrain_ti(const CrBasis& margin_a, const CrBasis& margin_b, const VectorView& sums_a,
                                  const VectorView& sums_b) {
  TiConstraint c;
  // Unlike a tensor term, each margin is centred on its own column sums. Each margin's penalty is
  // constrained first and rescaled after. The Kronecker widths are the centred margins' column
  // counts.
  c.centring_a = centring_matrix(sums_a);
  c.centring_b = centring_matrix(sums_b);
  // Each margin's penalty on its centred coefficients, on a common scale.
  VORSK_ASSIGN_OR_RETURN(const Matrix s_a,
                         rescale_penalty(constrained_penalty(c.centring_a, margin_a.penalties().front())));
  VORSK_ASSIGN_OR_RETURN(const Matrix s_b,
                         rescale_penalty(constrained_penalty(c.centring_b, margin_b.penalties().front())));
  c.penalties.push_back(kron_with_identity_right(s_a, c.centring_b.cols()));
  c.penalties.push_back(kron_with_identity_left(c.centring_a.cols(), s_b));
  return c;
}

TiPredictor ti_predictor(std::uint64_t col_a, std::uint64_t col_b, const CrBasis& margin_a, const CrBasis& margin_b,
                         TiConstraint c) {
  TensorPredictor p = tensor_predictor(col_a, col_b, margin_a, margin_b, Matrix());
  // The margin centrings become the per-margin transforms, and the product centring is an identity
  // of their product width. This lets the tensor rebuild path reproduce a ti term unchanged.
  const Index width = c.centring_a.cols() * c.centring_b.cols();
  p.xp_a = std::move(c.centring_a);
  p.xp_b = std::move(c.centring_b);
  p.centring = Matrix::Identity(width, width);
  return TiPredictor{std::move(p)};
}

Result<TermBlock<TiPredictor>> build_ti_term(const InputMatrix& x, std::uint64_t col_a, std::uint64_t col_b,
                                             std::uint64_t k_a, std::uint64_t k_b) {
  if (col_a == col_b)
    return VorskError::invalid_parameter(
        fmt("ti term must have distinct margin columns (got col_a == col_b == {})", col_a));
  VORSK_RETURN_IF_ERROR(check_term_column(x, col_a));
  VORSK_RETURN_IF_ERROR(check_term_column(x, col_b));
  const Vector column_a = x.column(static_cast<Index>(col_a)), column_b = x.column(static_cast<Index>(col_b));
  VORSK_ASSIGN_OR_RETURN(const CrBasis margin_a, place_knots(column_a, k_a));
  VORSK_ASSIGN_OR_RETURN(const CrBasis margin_b, place_knots(column_b, k_b));
  if (tensor_exceeds_limit(k_a, k_b))
    return VorskError::invalid_parameter(
        fmt("ti term needs k_a·k_b ≤ {} (got k_a={}, k_b={})", kMaxTensorColumns, k_a, k_b));
  SparsePart a = spline_rows(margin_a, column_a), b = spline_rows(margin_b, column_b);
  if (cancel_requested()) return VorskError::cancelled();
  // The column sums are those of each margin's own rows, taken before any product is formed.
  VORSK_ASSIGN_OR_RETURN(TiConstraint c, constrain_ti(margin_a, margin_b, a.column_sums(), b.column_sums()));
  TermBlock<TiPredictor> term;
  term.penalties = std::move(c.penalties);
  term.predictor = ti_predictor(col_a, col_b, margin_a, margin_b, std::move(c));
  a.map = Matrix(a.map * term.predictor.tensor.xp_a);
  b.map = Matrix(b.map * term.predictor.tensor.xp_b);
  term.block = tensor_rows(a, b);
  if (cancel_requested()) return VorskError::cancelled();
  return term;
}

// Delegating is enough because the ti constraint lives entirely in xp_a, xp_b and the identity
// centring.
Result<SparsePart> rebuild_rows(const TiPredictor& p, const InputMatrix& x_new) { return rebuild_rows(p.tensor, x_new); }

Result<SparsePart> rebuild_rows(const TensorPredictor& p, const InputMatrix& x_new) {
  const auto d = static_cast<std::uint64_t>(x_new.cols());
  if (p.col_a >= d || p.col_b >= d) {
    return VorskError::invalid_parameter(
        fmt("TensorPredictor: term reads columns ({}, {}) but x has only {} columns", p.col_a,
            p.col_b, d));
  }
  // Bases are rebuilt from the stored knots, so a prediction repeats the fit's knot placement
  // without needing the fit's rows.
  auto margin_a = CrBasis::create(p.knots_a);
  if (!margin_a.ok()) return VorskError::internal("invalid stored knots_a");
  auto margin_b = CrBasis::create(p.knots_b);
  if (!margin_b.ok()) return VorskError::internal("invalid stored knots_b");

  // Only a hand-edited saved frame can disagree with the knots here; every product
  // below is refused before it could read out of range or allocate without bound.
  if (p.xp_a.rows() != margin_a->size()) {
    return VorskError::internal(
        fmt("invalid stored xp_a: {} rows for {} knots", p.xp_a.rows(), margin_a->size()));
  }
  if (p.xp_b.rows() != margin_b->size()) {
    return VorskError::internal(
        fmt("invalid stored xp_b: {} rows for {} knots", p.xp_b.rows(), margin_b->size()));
  }
  const auto ma = static_cast<std::uint64_t>(p.xp_a.cols());
  const auto mb = static_cast<std::uint64_t>(p.xp_b.cols());
  if (product_exceeds(ma, mb, kMaxStoredTensorColumns)) {
    return VorskError::internal(fmt("invalid stored xp_a, xp_b: {}·{} tensor columns exceed {}",
                                    ma, mb, kMaxStoredTensorColumns));
  }
  if (static_cast<std::uint64_t>(p.centring.rows()) != ma * mb) {
    return VorskError::internal(fmt("invalid stored centring: {} rows for {} tensor columns",
                                    p.centring.rows(), ma * mb));
  }

  // The steps match the fit: margin rows, then each margin's stored transform, then the product,
  // then the product centring.
  SparsePart a = spline_rows(*margin_a, x_new.column(static_cast<Index>(p.col_a)));
  a.map = Matrix(a.map * p.xp_a);
  SparsePart b = spline_rows(*margin_b, x_new.column(static_cast<Index>(p.col_b)));
  b.map = Matrix(b.map * p.xp_b);
  SparsePart t = tensor_rows(a, b);
  t.map = Matrix(t.map * p.centring);
  return t;
}

}  // namespace vorsk
