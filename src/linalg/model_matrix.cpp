#include "linalg/model_matrix.hpp"

#include <Eigen/SparseCore>

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/cancel.hpp"
#include "linalg/lower_product.hpp"

namespace vorsk {

namespace {

// Rows per block between polls of the cancel flag.
constexpr Index kBlockRows = 4096;

// One run of a row: its first raw column over the whole matrix and its values.
struct Run {
  Index start;
  Index length;
  const double* value;
};

// The runs of row i over every part, in ascending raw column.
void row_runs(const ModelMatrix& x, Index i, std::vector<Run>& out) {
  out.clear();
  const auto& parts = x.parts();
  for (std::size_t b = 0; b < parts.size(); ++b) {
    const SparsePart& part = parts[b];
    const Index offset = x.raw_offset(b);
    const auto first = static_cast<std::size_t>(i * part.runs);
    for (Index r = 0; r < part.runs; ++r) {
      const std::size_t at = first + static_cast<std::size_t>(r);
      out.push_back(Run{offset + part.start[at], part.run_length,
                        part.value.data() + at * static_cast<std::size_t>(part.run_length)});
    }
  }
}

// row(i, runs) for every row in ascending order, with the row's runs over every part;
// the cancel flag is read between blocks of rows.
template <typename Row>
void for_each_row(const ModelMatrix& x, Row&& row) {
  std::vector<Run> runs;
  for (Index first = 0; first < x.rows(); first += kBlockRows) {
    if (first > 0 && cancel_requested()) return;  // partial; the caller's scope reports it
    const Index last = std::min(x.rows(), first + kBlockRows);
    for (Index i = first; i < last; ++i) {
      row_runs(x, i, runs);
      row(i, runs);
    }
  }
}

// A block of G as a sparse matrix when few of its entries are non-zero (the band of a
// spline with itself), so that G·M costs its non-zeros times the columns of M.
Matrix times_map(const Eigen::Ref<const Matrix>& g, const Matrix& m) {
  Index nonzero = 0;
  for (Index r = 0; r < g.rows(); ++r)
    for (Index c = 0; c < g.cols(); ++c)
      if (g(r, c) != 0.0) ++nonzero;  // NaN counts: it must spread as it would
  if (nonzero * 4 > g.size()) return g * m;
  Eigen::SparseMatrix<double, Eigen::RowMajor> s(g.rows(), g.cols());
  std::vector<Eigen::Triplet<double>> entries;
  entries.reserve(static_cast<std::size_t>(nonzero));
  for (Index r = 0; r < g.rows(); ++r)
    for (Index c = 0; c < g.cols(); ++c)
      if (g(r, c) != 0.0) entries.emplace_back(r, c, g(r, c));
  s.setFromTriplets(entries.begin(), entries.end());
  return s * m;
}

// Mᵀ·A for the part's map (A when the map is the identity).
Matrix left_map(const SparsePart& part, const Matrix& a) {
  return part.has_map() ? Matrix(part.map.transpose() * a) : a;
}

// Rows [first, first + count) of a part added into columns [col, col + w) of `out`.
void add_rows_to(const SparsePart& part, Index first, Index count, Index col, Matrix& out) {
  for (Index i = 0; i < count; ++i) {
    const auto row = static_cast<std::size_t>((first + i) * part.runs);
    for (Index r = 0; r < part.runs; ++r) {
      const std::size_t at = row + static_cast<std::size_t>(r);
      const Index s = part.start[at];
      const double* v = part.value.data() + at * static_cast<std::size_t>(part.run_length);
      for (Index j = 0; j < part.run_length; ++j) {
        if (part.has_map())
          out.row(i).segment(col, part.cols()) += v[j] * part.map.row(s + j);
        else
          out(i, col + s + j) += v[j];
      }
    }
  }
}

}  // namespace

SparsePart SparsePart::dense(const MatrixView& block) {
  SparsePart part;
  part.rows = block.rows();
  part.raw = block.cols();
  part.runs = 1;
  part.run_length = block.cols();
  part.start.assign(static_cast<std::size_t>(block.rows()), 0);
  part.value.resize(static_cast<std::size_t>(block.rows() * block.cols()));
  Eigen::Map<Matrix>(part.value.data(), block.rows(), block.cols()) = block;
  return part;
}

SparsePart SparsePart::indicator(Index raw, const std::vector<std::int32_t>& index, std::vector<double> value,
                                 Matrix map) {
  SparsePart part;
  part.rows = static_cast<Index>(index.size());
  part.raw = raw;
  part.runs = 1;
  part.run_length = 1;
  part.start.resize(index.size());
  for (std::size_t i = 0; i < index.size(); ++i) {
    // A row without a column keeps a zero entry on column 0.
    part.start[i] = index[i] < 0 ? 0 : index[i];
    if (index[i] < 0) value[i] = 0.0;
  }
  part.value = std::move(value);
  part.map = std::move(map);
  return part;
}

SparsePart SparsePart::minus(const SparsePart& b, Index n) const {
  SparsePart d;
  d.rows = n;
  d.raw = raw;
  d.runs = runs + b.runs;
  d.run_length = run_length;
  d.map = map;
  const Index len = run_length;
  d.start.resize(static_cast<std::size_t>(n * d.runs));
  d.value.resize(static_cast<std::size_t>(n * d.runs * len));
  for (Index i = 0; i < n; ++i) {
    if (stop_at_row(i)) break;  // partial; the caller's scope reports the stop
    const Index ia = rows == 1 ? 0 : i;
    const Index ib = b.rows == 1 ? 0 : i;
    std::int32_t* ds = d.start.data() + i * d.runs;
    double* dv = d.value.data() + i * d.runs * len;
    std::copy_n(start.data() + ia * runs, runs, ds);
    std::copy_n(value.data() + ia * runs * len, runs * len, dv);
    for (Index rb = 0; rb < b.runs; ++rb) {
      const std::int32_t s = b.start[static_cast<std::size_t>(ib * b.runs + rb)];
      const double* vb = b.value.data() + (ib * b.runs + rb) * len;
      double* slot = dv + (runs + rb) * len;
      ds[runs + rb] = s;
      const std::int32_t* same = std::find(ds, ds + runs, s);
      if (same != ds + runs) {
        double* va = dv + (same - ds) * len;
        for (Index j = 0; j < len; ++j) va[j] -= vb[j], slot[j] = 0.0;
      } else {
        for (Index j = 0; j < len; ++j) slot[j] = -vb[j];
      }
    }
  }
  return d;
}

ModelMatrix::ModelMatrix(const Matrix& dense) { append(SparsePart::dense(dense)); }

ModelMatrix::ModelMatrix(Matrix&& dense) {
  append(SparsePart::dense(dense));
  dense = Matrix();
}

ModelMatrix ModelMatrix::intercept(Index n) {
  ModelMatrix m;
  m.append(SparsePart::dense(Matrix::Ones(n, 1)));
  return m;
}

void ModelMatrix::append(SparsePart part) {
  if (parts_.empty()) rows_ = part.rows;
  first_col_.push_back(cols_);
  cols_ += part.cols();
  raw_cols_ += part.raw;
  parts_.push_back(std::move(part));
  // The raw columns of parts with runs of several entries first, then those of single
  // entries (the intercept, indicators): a pair of the two then adds a run along a row
  // of G, where its entries are consecutive.
  raw_offset_.assign(parts_.size(), 0);
  raw_order_.clear();
  Index offset = 0;
  for (const bool single : {false, true})
    for (std::size_t b = 0; b < parts_.size(); ++b)
      if ((parts_[b].run_length == 1) == single) {
        raw_offset_[b] = offset;
        offset += parts_[b].raw;
        raw_order_.push_back(b);
      }
}

bool ModelMatrix::structured() const {
  return std::any_of(parts_.begin(), parts_.end(), [](const SparsePart& p) { return !p.is_dense(); });
}

RowBlock ModelMatrix::block(Index first, Index count, Matrix& scratch) const {
  if (parts_.size() == 1 && parts_[0].is_dense())
    return RowBlock(parts_[0].value.data() + first * cols_, count, cols_, Eigen::OuterStride<>(cols_));
  scratch.setZero(count, cols_);
  for (std::size_t b = 0; b < parts_.size(); ++b) add_rows_to(parts_[b], first, count, first_col_[b], scratch);
  return RowBlock(scratch.data(), count, cols_, Eigen::OuterStride<>(cols_));
}

Matrix SparsePart::to_dense() const {
  if (is_dense()) return Eigen::Map<const Matrix>(value.data(), rows, cols());
  Matrix out = Matrix::Zero(rows, cols());
  add_rows_to(*this, 0, rows, 0, out);
  return out;
}

Vector SparsePart::column_sums() const {
  Vector raw_sums = Vector::Zero(raw);
  for (Index i = 0; i < rows; ++i) {
    if (stop_at_row(i)) break;  // partial; the caller's scope reports the stop
    for (Index r = 0; r < runs; ++r) {
      const auto at = static_cast<std::size_t>(i * runs + r);
      const double* v = value.data() + at * static_cast<std::size_t>(run_length);
      for (Index j = 0; j < run_length; ++j) raw_sums[start[at] + j] += v[j];
    }
  }
  return has_map() ? Vector(map.transpose() * raw_sums) : raw_sums;
}

double SparsePart::max_abs_row_sum() const {
  double best = 0.0;
  Vector row(cols());
  for (Index i = 0; i < rows; ++i) {
    if (stop_at_row(i)) break;  // partial; the caller's scope reports the stop
    row.setZero();
    for (Index r = 0; r < runs; ++r) {
      const auto at = static_cast<std::size_t>(i * runs + r);
      const double* v = value.data() + at * static_cast<std::size_t>(run_length);
      for (Index j = 0; j < run_length; ++j) {
        if (has_map())
          row += v[j] * map.row(start[at] + j).transpose();
        else
          row[start[at] + j] += v[j];
      }
    }
    const double sum = row.cwiseAbs().sum();
    if (sum > best) best = sum;  // NaN compares false
  }
  return best;
}

Matrix ModelMatrix::dense() const {
  Matrix out(rows_, cols_);
  Matrix scratch;
  for (Index first = 0; first < rows_; first += kBlockRows) {
    const Index count = std::min(kBlockRows, rows_ - first);
    out.middleRows(first, count) = block(first, count, scratch);
  }
  return out;
}

Vector ModelMatrix::map_transposed(const VectorView& u) const {
  Vector out(cols_);
  for (std::size_t b = 0; b < parts_.size(); ++b) {
    const SparsePart& part = parts_[b];
    const auto seg = u.segment(raw_offset_[b], part.raw);
    if (part.has_map())
      out.segment(first_col_[b], part.cols()).noalias() = part.map.transpose() * seg;
    else
      out.segment(first_col_[b], part.cols()) = seg;
  }
  return out;
}

Vector ModelMatrix::map_forward(const VectorView& beta) const {
  Vector out(raw_cols_);
  for (std::size_t b = 0; b < parts_.size(); ++b) {
    const SparsePart& part = parts_[b];
    const auto seg = beta.segment(first_col_[b], part.cols());
    if (part.has_map())
      out.segment(raw_offset_[b], part.raw).noalias() = part.map * seg;
    else
      out.segment(raw_offset_[b], part.raw) = seg;
  }
  return out;
}

namespace structured {

namespace {

// G += Σ_i w_i·a_i·b_iᵀ over rows [first, last) of two parts, on G's rows of a's raw
// columns and columns of b's (with `same`, a's runs against themselves and earlier ones
// only: the lower triangle and whole diagonal blocks). kA and kB fix the run lengths
// the compiler unrolls (0: read from the parts).
template <int kA, int kB>
void add_pair(const SparsePart& a, Index offset_a, const SparsePart& b, Index offset_b, bool same, Index first,
              Index last, const VectorView& w, double* g, Index ld) {
  const Index la = kA ? kA : a.run_length;
  const Index lb = kB ? kB : b.run_length;
  for (Index i = first; i < last; ++i) {
    const double wi = w[i];
    const std::int32_t* sa = a.start.data() + i * a.runs;
    const std::int32_t* sb = b.start.data() + i * b.runs;
    const double* va = a.value.data() + i * a.runs * la;
    const double* vb = b.value.data() + i * b.runs * lb;
    for (Index ra = 0; ra < a.runs; ++ra) {
      const double* vra = va + ra * la;
      double* rows = g + (offset_a + sa[ra]) * ld + offset_b;
      const Index rb_end = same ? ra + 1 : b.runs;
      for (Index rb = 0; rb < rb_end; ++rb) {
        const double* vrb = vb + rb * lb;
        double* dst = rows + sb[rb];
        for (Index r = 0; r < la; ++r) {
          const double t = wi * vra[r];
          double* d = dst + r * ld;
          for (Index c = 0; c < lb; ++c) d[c] += t * vrb[c];
        }
      }
    }
  }
}

// u += Σ_i w_i·z_i·r_i over rows [first, last) of one part.
template <int kLength>
void add_weighted_rows_of(const SparsePart& part, const VectorView& w, const VectorView& z, Index first, Index last,
                          double* u) {
  const Index len = kLength ? kLength : part.run_length;
  for (Index i = first; i < last; ++i) {
    const double wz = w[i] * z[i];
    const std::int32_t* s = part.start.data() + i * part.runs;
    const double* v = part.value.data() + i * part.runs * len;
    for (Index r = 0; r < part.runs; ++r)
      for (Index j = 0; j < len; ++j) u[s[r] + j] += wz * v[r * len + j];
  }
}

void add_weighted_rows(const SparsePart& part, const VectorView& w, const VectorView& z, Index first, Index last,
                       double* u) {
  if (part.run_length == 1) return add_weighted_rows_of<1>(part, w, z, first, last, u);
  if (part.run_length == 4) return add_weighted_rows_of<4>(part, w, z, first, last, u);
  add_weighted_rows_of<0>(part, w, z, first, last, u);
}

// η_i += Σ_entries v·γ over rows [first, last) of one part.
template <int kLength>
void add_row_products_of(const SparsePart& part, const double* gamma, Index first, Index last, double* out) {
  const Index len = kLength ? kLength : part.run_length;
  for (Index i = first; i < last; ++i) {
    const std::int32_t* s = part.start.data() + i * part.runs;
    const double* v = part.value.data() + i * part.runs * len;
    double sum = 0.0;
    for (Index r = 0; r < part.runs; ++r)
      for (Index j = 0; j < len; ++j) sum += v[r * len + j] * gamma[s[r] + j];
    out[i] += sum;
  }
}

void add_row_products(const SparsePart& part, const double* gamma, Index first, Index last, double* out) {
  if (part.run_length == 1) return add_row_products_of<1>(part, gamma, first, last, out);
  if (part.run_length == 4) return add_row_products_of<4>(part, gamma, first, last, out);
  add_row_products_of<0>(part, gamma, first, last, out);
}

using PairKernel = void (*)(const SparsePart&, Index, const SparsePart&, Index, bool, Index, Index, const VectorView&,
                            double*, Index);

template <int kA>
PairKernel pair_kernel_b(Index lb) {
  if (lb == 1) return &add_pair<kA, 1>;
  if (lb == 4) return &add_pair<kA, 4>;
  return &add_pair<kA, 0>;
}

PairKernel pair_kernel(Index la, Index lb) {
  if (la == 1) return pair_kernel_b<1>(lb);
  if (la == 4) return pair_kernel_b<4>(lb);
  return pair_kernel_b<0>(lb);
}

}  // namespace

void crossproducts(const ModelMatrix& x, const VectorView& w, const VectorView* z, Matrix& xtwx, Vector* xtwz) {
  const Index n = x.rows();
  const Index raw = x.raw_cols();
  const auto& parts = x.parts();
  // G = Σ_i w_i·r_i·r_iᵀ over the raw columns, the lower triangle (and the diagonal
  // blocks of runs whole), part pair by part pair over each block of rows; u = Σ_i
  // w_i·z_i·r_i.
  Matrix g = Matrix::Zero(raw, raw);
  Vector u = Vector::Zero(raw);
  // 256-bit fused multiply-adds for runs of four, where the processor has them.
  const bool vector = lower_product_available() && w.innerStride() == 1;
  for (Index first = 0; first < n; first += kBlockRows) {
    if (first > 0 && cancel_requested()) break;  // partial; the caller polls again and stops
    const Index last = std::min(n, first + kBlockRows);
    const auto& order = x.raw_order();
    for (std::size_t ob = 0; ob < order.size(); ++ob) {
      const std::size_t b = order[ob];
      for (std::size_t oc = 0; oc <= ob; ++oc) {
        const std::size_t c = order[oc];
        const SparsePart& pb = parts[b];
        const SparsePart& pc = parts[c];
        if (vector && pb.run_length == 4 && pc.run_length == 4)
          add_run_pairs4(w.data(), pb.start.data(), pb.value.data(), pb.runs, pc.start.data(), pc.value.data(),
                         pc.runs, b == c, first, last, g.data() + x.raw_offset(b) * raw + x.raw_offset(c), raw);
        else
          pair_kernel(pb.run_length, pc.run_length)(pb, x.raw_offset(b), pc, x.raw_offset(c), b == c, first, last, w,
                                                    g.data(), raw);
      }
      if (z) add_weighted_rows(parts[b], w, *z, first, last, u.data() + x.raw_offset(b));
    }
  }
  // The mirror of the lower triangle, so that every block of G is whole.
  for (Index r = 0; r < raw; ++r)
    for (Index c = r + 1; c < raw; ++c) g(r, c) = g(c, r);

  const Index p = x.cols();
  xtwx.resize(p, p);
  const auto& order = x.raw_order();
  for (std::size_t ob = 0; ob < order.size(); ++ob) {
    for (std::size_t oc = 0; oc <= ob; ++oc) {
      const std::size_t b = order[ob], c = order[oc];
      const auto gbc = g.block(x.raw_offset(b), x.raw_offset(c), parts[b].raw, parts[c].raw);
      const Matrix right = parts[c].has_map() ? times_map(gbc, parts[c].map) : Matrix(gbc);
      const Matrix block = left_map(parts[b], right);
      xtwx.block(x.first_column(b), x.first_column(c), block.rows(), block.cols()) = block;
      if (b != c) xtwx.block(x.first_column(c), x.first_column(b), block.cols(), block.rows()) = block.transpose();
    }
  }
  if (xtwz) *xtwz = x.map_transposed(u);
}

void row_products(const ModelMatrix& x, const VectorView& beta, Vector& out) {
  const Index n = x.rows();
  out.setZero(n);
  const Vector gamma = x.map_forward(beta);
  const auto& parts = x.parts();
  // Part by part over each block of rows: η_i = Σ_parts Σ_entries v·γ.
  for (Index first = 0; first < n; first += kBlockRows) {
    if (first > 0 && cancel_requested()) break;  // partial; the caller's scope reports it
    const Index last = std::min(n, first + kBlockRows);
    for (std::size_t b = 0; b < parts.size(); ++b)
      add_row_products(parts[b], gamma.data() + x.raw_offset(b), first, last, out.data());
  }
}

Vector transposed_product(const ModelMatrix& x, const VectorView& v) {
  Vector u = Vector::Zero(x.raw_cols());
  for_each_row(x, [&](Index i, const std::vector<Run>& runs) {
    for (const Run& r : runs)
      for (Index j = 0; j < r.length; ++j) u[r.start + j] += r.value[j] * v[i];
  });
  return x.map_transposed(u);
}

Vector row_quadratic_forms(const ModelMatrix& x, const MatrixView& m) {
  // V = M_all·m·M_allᵀ over the raw columns, then r_iᵀ·V·r_i row by row.
  const auto& parts = x.parts();
  const Index raw = x.raw_cols();
  Matrix right(x.cols(), raw);  // m·M_allᵀ
  for (std::size_t c = 0; c < parts.size(); ++c) {
    const auto cols = m.middleCols(x.first_column(c), parts[c].cols());
    right.middleCols(x.raw_offset(c), parts[c].raw) =
        parts[c].has_map() ? Matrix(cols * parts[c].map.transpose()) : Matrix(cols);
  }
  Matrix v(raw, raw);
  for (std::size_t b = 0; b < parts.size(); ++b) {
    const Matrix rows = right.middleRows(x.first_column(b), parts[b].cols());
    v.middleRows(x.raw_offset(b), parts[b].raw) = parts[b].has_map() ? Matrix(parts[b].map * rows) : rows;
  }
  Vector out(x.rows());
  for_each_row(x, [&](Index i, const std::vector<Run>& runs) {
    double s = 0.0;
    for (const Run& ra : runs)
      for (Index r = 0; r < ra.length; ++r) {
        const double* vrow = v.data() + (ra.start + r) * raw;
        double t = 0.0;
        for (const Run& rb : runs)
          for (Index c = 0; c < rb.length; ++c) t += vrow[rb.start + c] * rb.value[c];
        s += ra.value[r] * t;
      }
    out[i] = s;
  });
  return out;
}

}  // namespace structured

}  // namespace vorsk
