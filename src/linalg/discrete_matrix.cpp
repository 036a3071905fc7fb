#include "linalg/discrete_matrix.hpp"

#include <algorithm>

#include "common/cancel.hpp"

namespace vorsk {

namespace {

// X̄·v: the term's value at each of its m distinct rows.
Vector apply(const DiscreteTerm& t, const VectorView& v) {
  if (!t.indicator) return t.compressed * v;
  Vector out = Vector::Zero(t.values);
  for (Index a = 0; a < t.values; ++a) {
    const std::int32_t c = t.level[static_cast<std::size_t>(a)];
    if (c >= 0) out[a] = v[c];
  }
  return out;
}

// X̄ᵀ·M for M with one row per distinct row of the term.
Matrix transpose_times(const DiscreteTerm& t, const Matrix& m) {
  if (!t.indicator) return t.compressed.transpose() * m;
  Matrix out = Matrix::Zero(t.width, m.cols());
  for (Index a = 0; a < t.values; ++a) {
    const std::int32_t c = t.level[static_cast<std::size_t>(a)];
    if (c >= 0) out.row(c) += m.row(a);
  }
  return out;
}

// A·X̄ for A with one column per distinct row of the term.
Matrix times(const Matrix& a, const DiscreteTerm& t) {
  if (!t.indicator) return a * t.compressed;
  Matrix out = Matrix::Zero(a.rows(), t.width);
  for (Index b = 0; b < t.values; ++b) {
    const std::int32_t c = t.level[static_cast<std::size_t>(b)];
    if (c >= 0) out.col(c) += a.col(b);
  }
  return out;
}

// How the cross block of terms j and l is summed: a table of weights per pair of values
// (m_j × m_l), or the weighted rows of term l summed per value of term j (m_j × w_l), l
// then the cheaper term to add a row of (an indicator, or the narrower block).
struct Pair {
  std::size_t j = 0, l = 0;
  bool table = true;
  Matrix sums;
};

Pair plan_pair(const std::vector<DiscreteTerm>& terms, std::size_t j, std::size_t l) {
  const DiscreteTerm& a = terms[j];
  const DiscreteTerm& b = terms[l];
  if (a.values * b.values <= discrete::kMaxTable) return Pair{j, l, true, Matrix::Zero(a.values, b.values)};
  const Index cost_b = b.indicator ? 1 : b.width;
  const Index cost_a = a.indicator ? 1 : a.width;
  if (cost_a < cost_b) std::swap(j, l);
  const DiscreteTerm& added = terms[l];
  return Pair{j, l, false, Matrix::Zero(terms[j].values, added.width)};
}

}  // namespace

RowBlock DiscreteMatrix::block(Index first, Index count, Matrix& scratch) const {
  scratch = Matrix::Zero(count, cols_);
  for (const DiscreteTerm& t : terms_) {
    for (Index i = 0; i < count; ++i) {
      const std::int32_t a = t.at(first + i);
      const double f = t.scale_at(first + i);
      if (t.indicator) {
        const std::int32_t c = t.level[static_cast<std::size_t>(a)];
        if (c >= 0) scratch(i, t.first_col + c) = f;
      } else {
        scratch.row(i).segment(t.first_col, t.width) = f * t.compressed.row(a);
      }
    }
  }
  for (std::size_t e = 0; e < exact_.size(); ++e) scratch.col(exact_cols_[e]) = exact_[e].segment(first, count);
  return RowBlock(scratch.data(), count, cols_, Eigen::OuterStride<>(cols_));
}

namespace discrete {

void crossproducts(const DiscreteMatrix& x, const VectorView& w, const VectorView* z, Matrix& xtwx, Vector* xtwz) {
  const auto& terms = x.terms();
  const auto& exact = x.exact();
  const auto& exact_cols = x.exact_cols();
  const Index n = x.rows();
  const auto q = static_cast<Index>(exact.size());
  xtwx = Matrix::Zero(x.cols(), x.cols());
  if (xtwz) *xtwz = Vector::Zero(x.cols());

  std::vector<Vector> weight_sums, rhs_sums;
  for (const DiscreteTerm& t : terms) {
    weight_sums.push_back(Vector::Zero(t.values));
    rhs_sums.push_back(Vector::Zero(t.values));
  }
  std::vector<Pair> pairs;
  for (std::size_t j = 0; j < terms.size(); ++j)
    for (std::size_t l = j + 1; l < terms.size(); ++l) pairs.push_back(plan_pair(terms, j, l));
  // Per term: the exact columns' weighted values summed per value of the term.
  std::vector<Matrix> exact_sums;
  for (const DiscreteTerm& t : terms) exact_sums.push_back(Matrix::Zero(t.values, q));
  Matrix exact_gram = Matrix::Zero(q, q);
  Vector exact_rhs = Vector::Zero(q);

  std::vector<std::int32_t> at(terms.size());
  // A term's row multiplier (a by-variable) enters its weights: once in its own sums and
  // the sums with the exact columns, squared in its own block, once per side in a pair.
  std::vector<double> mult(terms.size(), 1.0);
  bool scaled = false;
  for (const DiscreteTerm& t : terms) scaled = scaled || t.scale.size() > 0;
  for (Index i = 0; i < n; ++i) {
    if (stop_at_row(i)) break;  // partial; the caller's scope reports the stop
    const double wi = w[i];
    const double wz = z ? wi * (*z)[i] : 0.0;
    for (std::size_t j = 0; j < terms.size(); ++j) {
      at[j] = terms[j].at(i);
      if (scaled) mult[j] = terms[j].scale_at(i);
      weight_sums[j][at[j]] += scaled ? wi * mult[j] * mult[j] : wi;
      rhs_sums[j][at[j]] += scaled ? wz * mult[j] : wz;
    }
    for (Pair& pair : pairs) {
      const std::int32_t a = at[pair.j], b = at[pair.l];
      const double wp = scaled ? wi * mult[pair.j] * mult[pair.l] : wi;
      if (pair.table) {
        pair.sums(a, b) += wp;
        continue;
      }
      const DiscreteTerm& other = terms[pair.l];
      if (other.indicator) {
        const std::int32_t c = other.level[static_cast<std::size_t>(b)];
        if (c >= 0) pair.sums(a, c) += wp;
      } else {
        pair.sums.row(a) += wp * other.compressed.row(b);
      }
    }
    for (Index e = 0; e < q; ++e) {
      const double we = wi * exact[static_cast<std::size_t>(e)][i];
      for (std::size_t j = 0; j < terms.size(); ++j) exact_sums[j](at[j], e) += scaled ? we * mult[j] : we;
      for (Index f = 0; f <= e; ++f) exact_gram(e, f) += we * exact[static_cast<std::size_t>(f)][i];
      exact_rhs[e] += z ? we * (*z)[i] : 0.0;
    }
  }

  for (std::size_t j = 0; j < terms.size(); ++j) {
    const DiscreteTerm& t = terms[j];
    const Index c = t.first_col;
    if (t.indicator) {
      for (Index a = 0; a < t.values; ++a) {
        const std::int32_t col = t.level[static_cast<std::size_t>(a)];
        if (col >= 0) xtwx(c + col, c + col) += weight_sums[j][a];
      }
    } else {
      xtwx.block(c, c, t.width, t.width) = t.compressed.transpose() * (weight_sums[j].asDiagonal() * t.compressed);
    }
    if (xtwz) xtwz->segment(c, t.width) = transpose_times(t, rhs_sums[j]);
    for (Index e = 0; e < q; ++e) {
      const Index ce = exact_cols[static_cast<std::size_t>(e)];
      const Matrix block = transpose_times(t, Matrix(exact_sums[j].col(e)));
      xtwx.block(c, ce, t.width, 1) = block;
      xtwx.block(ce, c, 1, t.width) = block.transpose();
    }
  }
  for (const Pair& pair : pairs) {
    const DiscreteTerm& a = terms[pair.j];
    const DiscreteTerm& b = terms[pair.l];
    const Matrix block =
        pair.table ? transpose_times(a, times(pair.sums, b)) : transpose_times(a, pair.sums);
    xtwx.block(a.first_col, b.first_col, a.width, b.width) = block;
    xtwx.block(b.first_col, a.first_col, b.width, a.width) = block.transpose();
  }
  for (Index e = 0; e < q; ++e) {
    const Index ce = exact_cols[static_cast<std::size_t>(e)];
    for (Index f = 0; f <= e; ++f) {
      const Index cf = exact_cols[static_cast<std::size_t>(f)];
      xtwx(ce, cf) = xtwx(cf, ce) = exact_gram(e, f);
    }
    if (xtwz) (*xtwz)[ce] = exact_rhs[e];
  }
  // A term's own block is formed by a product that need not be symmetric to the last bit.
  xtwx.triangularView<Eigen::StrictlyUpper>() = xtwx.transpose();
}

void row_products(const DiscreteMatrix& x, const VectorView& beta, Vector& out) {
  const Index n = x.rows();
  out = Vector::Zero(n);
  std::vector<Vector> values;
  for (const DiscreteTerm& t : x.terms()) values.push_back(apply(t, beta.segment(t.first_col, t.width)));
  for (Index i = 0; i < n; ++i) {
    if (stop_at_row(i)) break;
    double eta = 0.0;
    for (std::size_t j = 0; j < values.size(); ++j) eta += x.terms()[j].scale_at(i) * values[j][x.terms()[j].at(i)];
    for (std::size_t e = 0; e < x.exact().size(); ++e) eta += beta[x.exact_cols()[e]] * x.exact()[e][i];
    out[i] = eta;
  }
}

}  // namespace discrete

}  // namespace vorsk
