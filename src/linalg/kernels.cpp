#include "linalg/kernels.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/cancel.hpp"
#include "common/format.hpp"
#include "linalg/discrete_matrix.hpp"
#include "linalg/lower_product.hpp"
#include "linalg/model_matrix.hpp"

namespace vorsk {

Vector solve_lower(const MatrixView& l, const VectorView& b) {
  const Index p = b.size();
  Vector y(p);
  for (Index i = 0; i < p; ++i) {
    double s = b[i];
    for (Index j = 0; j < i; ++j) s -= l(i, j) * y[j];
    y[i] = s / l(i, i);
  }
  return y;
}

Vector solve_lower_transposed(const MatrixView& l, const VectorView& y) {
  const Index p = y.size();
  Vector x(p);
  for (Index i = p - 1; i >= 0; --i) {
    double s = y[i];
    for (Index j = i + 1; j < p; ++j) s -= l(j, i) * x[j];
    x[i] = s / l(i, i);
  }
  return x;
}

Matrix inverse_from_factor(const MatrixView& l) {
  auto blocked = inverse_from_cholesky(l);
  if (!failed(blocked)) return take(std::move(blocked));
  // A zero pivot: column by column, so that it shows as inf/NaN as in the solves.
  const Index p = l.rows();
  Matrix inv(p, p);
  Vector e = Vector::Zero(p);
  for (Index i = 0; i < p; ++i) {
    e[i] = 1.0;
    inv.col(i) = solve_lower_transposed(l, solve_lower(l, e));
    e[i] = 0.0;
  }
  return inv;
}

double penalized_jitter(const MatrixView& a) {
  // No floor at 1: the working weights, and so A, scale with the units of y.
  double s = 0.0;
  for (Index i = 0; i < a.rows(); ++i) {
    const double d = std::abs(a(i, i));
    if (d > s) s = d;  // NaN compares false and leaves s unchanged
  }
  return s * 1e-12;
}

Result<PenalizedSolve> solve_penalized(const MatrixView& a, const VectorView& b) {
  auto l0 = cholesky_lower(a);
  if (failed(l0)) return VorskError::singular_system("Cholesky failed: " + failure(l0).display());
  Matrix jittered = a;
  jittered.diagonal().array() += penalized_jitter(a);
  auto l1 = cholesky_lower(jittered);
  if (failed(l1)) return VorskError::singular_system("Cholesky failed: " + failure(l1).display());
  const Matrix& l = std::get<0>(l1);
  Vector x = solve_lower_transposed(l, solve_lower(l, b));
  return PenalizedSolve{take(std::move(l0)), std::move(x)};
}

namespace {

// Rows per block. Measured flat from 64 to 256 rows for p from 5 to 100 and slower from
// 512 on, once a block of X and its scaled copy T no longer sit in L1/L2 together.
constexpr Index kBlockRows = 128;
// Multiply-adds between polls for cancellation: about a millisecond.
constexpr double kPollWork = 0x1p21;

// Blocks of kBlockRows rows between polls in a pass whose rows cost p² each.
Index blocks_per_poll(Index p) {
  const double rows = kPollWork / std::max(1.0, static_cast<double>(p) * static_cast<double>(p));
  return std::max<Index>(1, static_cast<Index>(rows) / kBlockRows);
}

// The upper triangle of A set from the lower one, 64 × 64 tiles at a time so that the
// transposed reads stay in cache.
void mirror_lower(Matrix& a) {
  constexpr Index kTile = 64;
  const Index p = a.rows();
  for (Index r = 0; r < p; r += kTile) {
    const Index h = std::min(kTile, p - r);
    auto diagonal = a.block(r, r, h, h);
    diagonal.triangularView<Eigen::StrictlyUpper>() = diagonal.transpose();
    for (Index c = r + kTile; c < p; c += kTile) {
      const Index w = std::min(kTile, p - c);
      a.block(r, c, h, w) = a.block(c, r, w, h).transpose();
    }
  }
}

// Where a block of rows is non-zero: the columns it touches and, row by row, the touched
// columns of that row.
struct BlockPattern {
  std::vector<Index> cols;       // ascending
  std::vector<Index> entries;    // row after row, each row's columns in ascending order
  std::vector<Index> row_end;    // row i's entries end at row_end[i]
  std::vector<Index> slot;       // per column of X: its position in `cols`
  std::vector<unsigned char> seen;
  Matrix sums;                   // per block, the sums of the touched pairs
  double pairs = 0.0;            // Σ_i (non-zeros of row i)²
};

// How a block's share of Xᵀ·W·X is formed. Rows that touch few columns (a random effect's
// indicators) skip the products with their zeros, either pair by pair or by the dense
// product on the touched columns. The skipped products are exact zeros and every sum
// keeps its other terms in the same order (summed from zero in row order, then added),
// so all three give the same bits.
enum class BlockProduct { Dense, TouchedColumns, Pairs };

// A block with a non-finite weight or entry, where the skipped zeros would have been NaN,
// is dense, as is one touching more than half of the columns. Otherwise the cheapest, in
// multiply-adds, counting a pair summed through the pattern as ten vectorised ones.
BlockProduct choose_product(const RowBlock& xb, const VectorView& w, Index start, BlockPattern& pattern) {
  const Index p = xb.cols();
  const auto max_cols = static_cast<std::size_t>(p / 2);
  pattern.cols.clear();
  pattern.entries.clear();
  pattern.row_end.clear();
  pattern.seen.assign(static_cast<std::size_t>(p), 0);
  pattern.pairs = 0.0;
  for (Index i = 0; i < xb.rows(); ++i) {
    if (!std::isfinite(w[start + i])) return BlockProduct::Dense;
    const auto row_start = pattern.entries.size();
    for (Index c = 0; c < p; ++c) {
      const double v = xb(i, c);
      if (v == 0.0) continue;
      if (!std::isfinite(v)) return BlockProduct::Dense;
      pattern.entries.push_back(c);
      if (!pattern.seen[static_cast<std::size_t>(c)]) {
        pattern.seen[static_cast<std::size_t>(c)] = 1;
        pattern.cols.push_back(c);
        if (pattern.cols.size() > max_cols) return BlockProduct::Dense;
      }
    }
    const auto nnz = static_cast<double>(pattern.entries.size() - row_start);
    pattern.pairs += nnz * nnz;
    pattern.row_end.push_back(static_cast<Index>(pattern.entries.size()));
  }
  std::sort(pattern.cols.begin(), pattern.cols.end());
  pattern.slot.resize(static_cast<std::size_t>(p));
  for (std::size_t a = 0; a < pattern.cols.size(); ++a)
    pattern.slot[static_cast<std::size_t>(pattern.cols[a])] = static_cast<Index>(a);
  const auto rows = static_cast<double>(xb.rows());
  const auto c = static_cast<double>(pattern.cols.size());
  const double touched_cost = rows * c * c + c * c;
  const double pairs_cost = 10.0 * pattern.pairs + c * c;
  return pairs_cost < touched_cost ? BlockProduct::Pairs : BlockProduct::TouchedColumns;
}

// The lower triangle of the block's products, on its touched columns, added into xtwx.
// t is Xᵀ·diag(w) of the block, as the dense product reads it.
void add_sparse_block(const RowBlock& xb, const ColMajorMatrix& t, BlockProduct how,
                      BlockPattern& pattern, Matrix& xtwx) {
  const auto c = static_cast<Index>(pattern.cols.size());
  const auto col = [&](Index s) { return pattern.cols[static_cast<std::size_t>(s)]; };
  if (how == BlockProduct::TouchedColumns) {
    Matrix xc(xb.rows(), c);
    ColMajorMatrix tc(c, xb.rows());
    for (Index a = 0; a < c; ++a) {
      xc.col(a) = xb.col(col(a));
      tc.row(a) = t.row(col(a)).head(xb.rows());
    }
    pattern.sums.setZero(c, c);
    pattern.sums.triangularView<Eigen::Lower>() += tc * xc;
  } else {
    pattern.sums.setZero(c, c);
    const auto slot = [&](Index column) { return pattern.slot[static_cast<std::size_t>(column)]; };
    Index first = 0;
    for (Index i = 0; i < xb.rows(); ++i) {
      const Index last = pattern.row_end[static_cast<std::size_t>(i)];
      for (Index j = first; j < last; ++j) {
        const Index a = pattern.entries[static_cast<std::size_t>(j)];
        const double ta = t(a, i);
        const Index sa = slot(a);
        for (Index k = first; k <= j; ++k) {
          const Index b = pattern.entries[static_cast<std::size_t>(k)];
          pattern.sums(sa, slot(b)) += ta * xb(i, b);
        }
      }
      first = last;
    }
  }
  for (Index sa = 0; sa < c; ++sa)
    for (Index sb = 0; sb <= sa; ++sb) xtwx(col(sa), col(sb)) += pattern.sums(sa, sb);
}

// The model matrix behind a source, when it keeps its terms' structure.
const ModelMatrix* structured_source(const RowBlockSource& x) {
  const ModelMatrix* m = x.as_model_matrix();
  return m && m->structured() ? m : nullptr;
}

template <bool kWithRhs>
void accumulate_crossproducts(const RowBlockSource& x, const VectorView& w, const VectorView* z,
                              Matrix& xtwx, Vector* xtwz, bool vector_kernel) {
  if (const ModelMatrix* m = structured_source(x)) {
    structured::crossproducts(*m, w, z, xtwx, xtwz);
    return;
  }
  if (const DiscreteMatrix* d = x.as_discrete_matrix()) {
    discrete::crossproducts(*d, w, z, xtwx, xtwz);
    return;
  }
  const Index n = x.rows();
  const Index p = x.cols();
  xtwx = Matrix::Zero(p, p);
  if (p == 0) return;  // no columns: nothing to read
  Matrix scratch;
  ColMajorMatrix t(p, std::min(n, kBlockRows));  // Xᵀ·diag(w) for one block: column i is w_i times row i
  BlockPattern pattern;
  const Index poll_every = blocks_per_poll(p);
  for (Index start = 0, block = 0; start < n; start += kBlockRows, ++block) {
    // A request to stop leaves the products partial; the callers poll again and stop.
    if (block % poll_every == 0 && block > 0 && cancel_requested()) break;
    const Index rows = std::min(kBlockRows, n - start);
    const RowBlock xb = x.block(start, rows, scratch);
    for (Index i = 0; i < rows; ++i) t.col(i) = w[start + i] * xb.row(i).transpose();
    const BlockProduct how = choose_product(xb, w, start, pattern);
    if (how != BlockProduct::Dense) {
      add_sparse_block(xb, t, how, pattern, xtwx);
    } else {
      // Only the lower triangle is formed (about half the flops); it is mirrored at the end.
      if (vector_kernel)
        add_lower_product(t.data(), p, xb.data(), xb.outerStride(), rows, p, xtwx.data(), p);
      else
        xtwx.triangularView<Eigen::Lower>() += t.leftCols(rows) * xb;
    }
    if constexpr (kWithRhs) xtwz->noalias() += t.leftCols(rows) * z->segment(start, rows);
  }
  mirror_lower(xtwx);
}

}  // namespace

namespace kernel_detail {

CrossProducts weighted_crossproducts(const MatrixView& x, const VectorView& w, const VectorView& z,
                                     bool vector_kernel) {
  CrossProducts out{Matrix(), Vector::Zero(x.cols())};
  accumulate_crossproducts<true>(MatrixRows(x), w, &z, out.xtwx, &out.xtwz,
                                 vector_kernel && lower_product_available());
  return out;
}

}  // namespace kernel_detail

CrossProducts weighted_crossproducts(const RowBlockSource& x, const VectorView& w, const VectorView& z) {
  CrossProducts out{Matrix(), Vector::Zero(x.cols())};
  accumulate_crossproducts<true>(x, w, &z, out.xtwx, &out.xtwz, lower_product_available());
  return out;
}

CrossProducts weighted_crossproducts(const MatrixView& x, const VectorView& w,
                                     const VectorView& z) {
  return weighted_crossproducts(MatrixRows(x), w, z);
}

Matrix weighted_gram(const RowBlockSource& x, const VectorView& w) {
  Matrix out;
  accumulate_crossproducts<false>(x, w, nullptr, out, nullptr, lower_product_available());
  return out;
}

Matrix weighted_gram(const MatrixView& x, const VectorView& w) { return weighted_gram(MatrixRows(x), w); }

Vector row_quadratic_forms(const RowBlockSource& x, const MatrixView& m) {
  if (const ModelMatrix* mm = structured_source(x)) return structured::row_quadratic_forms(*mm, m);
  constexpr Index kBlock = 4096;
  const Index n = x.rows();
  Vector s = Vector::Zero(n);
  Matrix scratch;
  for (Index start = 0; start < n; start += kBlock) {
    if (start > 0 && cancel_requested()) break;  // partial; the caller's scope reports it
    const Index rows = std::min(kBlock, n - start);
    // Through the strided view type, whose product rounds as the callers' always has.
    const MatrixView xb = x.block(start, rows, scratch);
    const Matrix xm = xb * m;
    s.segment(start, rows) = xm.cwiseProduct(xb).rowwise().sum();
  }
  return s;
}

Vector row_quadratic_forms(const MatrixView& x, const MatrixView& m) {
  return row_quadratic_forms(MatrixRows(x), m);
}

void row_products(const RowBlockSource& x, const VectorView& beta, Vector& out) {
  if (const ModelMatrix* m = structured_source(x)) return structured::row_products(*m, beta, out);
  if (const DiscreteMatrix* d = x.as_discrete_matrix()) return discrete::row_products(*d, beta, out);
  constexpr Index kBlock = 4096;
  const Index n = x.rows();
  out.resize(n);
  if (x.cols() == 0) {
    out.setZero();
    return;
  }
  Matrix scratch;
  for (Index start = 0; start < n; start += kBlock) {
    if (start > 0 && cancel_requested()) break;  // partial; the caller's scope reports it
    const Index rows = std::min(kBlock, n - start);
    out.segment(start, rows).noalias() = x.block(start, rows, scratch) * beta;
  }
}

Vector transposed_product(const RowBlockSource& x, const VectorView& v) {
  if (const ModelMatrix* m = structured_source(x)) return structured::transposed_product(*m, v);
  constexpr Index kBlock = 4096;
  const Index n = x.rows();
  Vector out = Vector::Zero(x.cols());
  if (x.cols() == 0) return out;
  Matrix scratch;
  for (Index start = 0; start < n; start += kBlock) {
    if (start > 0 && cancel_requested()) break;  // partial; the caller's scope reports it
    const Index rows = std::min(kBlock, n - start);
    out.noalias() += x.block(start, rows, scratch).transpose() * v.segment(start, rows);
  }
  return out;
}

PenaltySpan penalty_span(const MatrixView& s) {
  Index first = s.rows();
  Index last = 0;
  for (Index i = 0; i < s.rows(); ++i) {
    for (Index c = 0; c < s.cols(); ++c) {
      if (s(i, c) != 0.0 || std::isnan(s(i, c))) {
        first = std::min({first, i, c});
        last = std::max({last, i + 1, c + 1});
      }
    }
  }
  return first < last ? PenaltySpan{first, last - first} : PenaltySpan{};
}

std::vector<PenaltySpan> penalty_spans(const std::vector<Matrix>& penalties) {
  std::vector<PenaltySpan> spans;
  spans.reserve(penalties.size());
  for (const Matrix& s : penalties) spans.push_back(penalty_span(s));
  return spans;
}

Matrix total_penalty(const std::vector<Matrix>& penalties, const VectorView& rho,
                     const std::vector<PenaltySpan>& spans) {
  const Index p = penalties.at(0).rows();
  Matrix s = Matrix::Zero(p, p);
  for (std::size_t j = 0; j < penalties.size(); ++j) {
    const double lambda = std::exp(rho[static_cast<Index>(j)]);
    if (spans.empty()) {
      s += lambda * penalties[j];
    } else {
      const auto [first, size] = spans[j];
      s.block(first, first, size, size) += lambda * penalties[j].block(first, first, size, size);
    }
  }
  return s;
}

}  // namespace vorsk
