#include "linalg/kernels.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/format.hpp"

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
  double s = 1.0;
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

using RowBlock = Eigen::Map<const Matrix, 0, Eigen::OuterStride<>>;

// The columns a block of rows touches (a non-zero entry), when they are few enough for
// the product on them alone to pay: at most half of the p columns, as with the indicator
// columns of a random effect. The skipped products are exact zeros, so every sum keeps
// its terms in the same order; a non-finite weight or entry would have turned those
// zeros into NaN, and a block holding one gets the dense product.
bool few_touched_columns(const RowBlock& xb, const VectorView& w, Index start,
                         std::vector<unsigned char>& seen, std::vector<Index>& cols) {
  const Index p = xb.cols();
  const auto limit = static_cast<std::size_t>(p / 2);
  cols.clear();
  std::fill(seen.begin(), seen.end(), 0);
  for (Index i = 0; i < xb.rows(); ++i) {
    if (!std::isfinite(w[start + i])) return false;
    for (Index c = 0; c < p; ++c) {
      const double v = xb(i, c);
      if (v == 0.0) continue;
      if (!std::isfinite(v)) return false;
      if (!seen[static_cast<std::size_t>(c)]) {
        seen[static_cast<std::size_t>(c)] = 1;
        cols.push_back(c);
        if (cols.size() > limit) return false;
      }
    }
  }
  std::sort(cols.begin(), cols.end());
  return true;
}

template <bool kWithRhs>
void accumulate_crossproducts(const MatrixView& x, const VectorView& w, const VectorView* z,
                              Matrix& xtwx, Vector* xtwz) {
  const Index n = x.rows();
  const Index p = x.cols();
  const Index block = std::min(n, kBlockRows);
  xtwx = Matrix::Zero(p, p);
  if (p == 0) return;  // no columns: nothing to read, and data() may be null
  // Rows with unit column stride (the usual C-ordered input) are read in place; any other
  // layout is copied block by block into contiguous rows first.
  const bool in_place = x.innerStride() == 1 || p <= 1;
  Matrix copy(in_place ? 0 : block, p);
  ColMajorMatrix t(p, block);  // Xᵀ·diag(w) for one block: column i is w_i times row i
  std::vector<unsigned char> seen(static_cast<std::size_t>(p));
  std::vector<Index> cols;
  for (Index start = 0; start < n; start += kBlockRows) {
    const Index rows = std::min(kBlockRows, n - start);
    const double* base = x.data() + start * x.outerStride();
    Index stride = x.outerStride();
    if (!in_place) {
      copy.topRows(rows) = x.middleRows(start, rows);
      base = copy.data();
      stride = p;
    }
    const RowBlock xb(base, rows, p, Eigen::OuterStride<>(stride));
    for (Index i = 0; i < rows; ++i) t.col(i) = w[start + i] * xb.row(i).transpose();
    if (few_touched_columns(xb, w, start, seen, cols)) {
      // The same products on the touched columns, added into their places.
      const auto c = static_cast<Index>(cols.size());
      Matrix xc(rows, c);
      ColMajorMatrix tc(c, rows);
      for (Index a = 0; a < c; ++a) {
        const Index col = cols[static_cast<std::size_t>(a)];
        xc.col(a) = xb.col(col);
        tc.row(a) = t.row(col).head(rows);
      }
      Matrix product = Matrix::Zero(c, c);
      product.triangularView<Eigen::Lower>() += tc * xc;
      for (Index a = 0; a < c; ++a)
        for (Index b = 0; b <= a; ++b)
          xtwx(cols[static_cast<std::size_t>(a)], cols[static_cast<std::size_t>(b)]) += product(a, b);
    } else {
      // Only the lower triangle is formed (about half the flops); it is mirrored at the end.
      xtwx.triangularView<Eigen::Lower>() += t.leftCols(rows) * xb;
    }
    if constexpr (kWithRhs) xtwz->noalias() += t.leftCols(rows) * z->segment(start, rows);
  }
  xtwx.triangularView<Eigen::StrictlyUpper>() = xtwx.transpose();
}

}  // namespace

CrossProducts weighted_crossproducts(const MatrixView& x, const VectorView& w,
                                     const VectorView& z) {
  CrossProducts out{Matrix(), Vector::Zero(x.cols())};
  accumulate_crossproducts<true>(x, w, &z, out.xtwx, &out.xtwz);
  return out;
}

Matrix weighted_gram(const MatrixView& x, const VectorView& w) {
  Matrix out;
  accumulate_crossproducts<false>(x, w, nullptr, out, nullptr);
  return out;
}

Vector row_quadratic_forms(const MatrixView& x, const MatrixView& m) {
  constexpr Index kBlock = 4096;
  const Index n = x.rows();
  Vector s(n);
  for (Index start = 0; start < n; start += kBlock) {
    const Index rows = std::min(kBlock, n - start);
    const Matrix xm = x.middleRows(start, rows) * m;
    s.segment(start, rows) = xm.cwiseProduct(x.middleRows(start, rows)).rowwise().sum();
  }
  return s;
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
