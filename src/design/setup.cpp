/*
 * Builds a model's design from data fed in chunks, in two passes that meet at place. The first
 * pass (piece_summary, merge_summary, add_summary) gathers for each column its range, a sample of
 * distinct values kept by smallest hash, and its levels, plus a tuple sample for each tp term.
 * place turns these into knots, bases, levels and column widths. The second pass (piece_sums,
 * merge_sums, add_sums) accumulates the column sums, row sums, by counts, cyclic positions and the
 * triangular factor of the parametric rows. finish then makes penalties and predictors with empty
 * row blocks. Pieces may be computed apart and merged in any order; setup_design runs the sequence
 * on one matrix.
 */
#include "design/setup.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>
#include <limits>
#include <utility>

#include <Eigen/Eigenvalues>

#include "common/cancel.hpp"
#include "common/format.hpp"
#include "design/total_order.hpp"
#include "design/transform.hpp"

namespace vorsk {

namespace {

// Levels kept beyond the largest count any term accepts, so that a refusal still states
// how many there were (up to this many).
constexpr std::size_t kLevelsKept = std::size_t{1} << 20;

// A fixed seed, so that the sample is the same on every run and machine.
constexpr std::uint64_t kSampleSeed = 0x5eed'7a1c'0de5'ca1eULL;

// The finaliser of splitmix64: a bijection of 64-bit words, so distinct values never share
// a hash, and one that scatters nearby bit patterns uniformly.
std::uint64_t value_hash(double v) {
  // Once −0 is folded into +0 the two share a hash, so the value sample treats them as one value,
  // while the level keys keep them apart.
  std::uint64_t z = std::bit_cast<std::uint64_t>(v + 0.0) ^ kSampleSeed;  // −0 as +0
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// A tuple's hash: each coordinate's folded into the last.
std::uint64_t tuple_hash(const std::vector<double>& point) {
  // Each step hashes the running word XOR the coordinate's hash, so the order of coordinates
  // enters the result.
  std::uint64_t h = kSampleSeed;
  for (const double v : point) h = value_hash(std::bit_cast<double>(h ^ value_hash(v)));
  return h;
}

// std::map orders by hash, so trimming from the end keeps the kSetupValues smallest hashes. That
// set does not depend on the order in which values arrived. saturated records that a value was
// lost, so the sample no longer holds every distinct value.
void keep_smallest(std::map<std::uint64_t, double>& sample, bool& saturated) {
  while (sample.size() > kSetupValues) {
    sample.erase(std::prev(sample.end()));
    saturated = true;
  }
}

// set_union needs both inputs sorted and yields the sorted union, each key once. Trimming to
// kLevelsKept keeps the smallest keys but still holds more than any term accepts, so a refusal can
// report the count.
void merge_levels(std::vector<std::uint64_t>& into, const std::vector<std::uint64_t>& keys) {
  std::vector<std::uint64_t> merged;
  merged.reserve(into.size() + keys.size());
  std::set_union(into.begin(), into.end(), keys.begin(), keys.end(), std::back_inserter(merged));
  if (merged.size() > kLevelsKept) merged.resize(kLevelsKept);
  into = std::move(merged);
}

// Kinds for which ColumnSummary::add keeps the hashed value sample of every column the term reads.
bool reads_values(TermKind kind) {
  return kind == TermKind::Cr || kind == TermKind::CrStable || kind == TermKind::Te || kind == TermKind::Cc ||
         kind == TermKind::Ps || kind == TermKind::Ti || kind == TermKind::Fs || kind == TermKind::Tp;
}

// Kinds that need each distinct level, held as sorted total-order keys.
bool reads_levels(TermKind kind) { return kind == TermKind::Re || kind == TermKind::Factor; }

// Inverts the key map element by element, so the levels keep the keys' total order.
std::vector<double> level_values(const std::vector<std::uint64_t>& keys) {
  std::vector<double> levels(keys.size());
  std::transform(keys.begin(), keys.end(), levels.begin(), value_of_total_order_key);
  return levels;
}

// A zero-row block that carries only the term's width into assemble_model.
SparsePart no_rows(Index width) { return SparsePart::dense(Matrix(0, width)); }

}  // namespace

// bound is a ceiling on hashes. A value hashing above it is counted as dropped without being
// inserted, since the caller's earlier pieces show that it cannot be among the smallest.
void ColumnSummary::add(const VectorView& column, bool values, bool with_levels, std::uint64_t bound) {
  const Index n = column.size();
  // An empty chunk changes nothing; in particular lo and hi are not touched before the first row.
  if (n == 0) return;
  // On the first data, the range starts from the first value rather than from whatever lo and hi
  // held.
  if (rows == 0) lo = hi = column[0];
  rows += static_cast<std::uint64_t>(n);
  for (Index i = 0; i < n; ++i) {
    lo = std::min(lo, column[i]);
    hi = std::max(hi, column[i]);
  }
  if (values) {
    // NaN compares unequal to everything, so the first value is never skipped as a repeat.
    double previous = std::numeric_limits<double>::quiet_NaN();
    for (Index i = 0; i < n; ++i) {
      if (stop_at_row(i)) return;  // partial; the caller's scope reports the stop
      const double v = column[i];
      if (v == previous) continue;  // runs of one value, common in sorted or rounded data
      previous = v;
      const std::uint64_t h = value_hash(v);
      // A hash above bound, or above the largest one held once the sample is full, could not
      // survive keep_smallest. For example, with the sample full and its largest hash 900, a value
      // hashing to 950 is skipped and saturated is set.
      if (h > bound || (sample.size() >= kSetupValues && h > sample.rbegin()->first)) {
        saturated = true;  // not among the smallest, so not held either
        continue;
      }
      // emplace does nothing for a hash already held, which by the bijection is the same value.
      // Only a new entry can push the sample over its size.
      if (sample.emplace(h, v + 0.0).second) keep_smallest(sample, saturated);
    }
  }
  // merge_levels relies on level_keys returning sorted keys, as the level searches elsewhere do.
  if (with_levels) merge_levels(levels, level_keys(column));
}

// The sample keeps the smallest hashes and the levels keep the sorted union, so the merged summary
// is the same whatever order pieces are merged in.
void ColumnSummary::merge(const ColumnSummary& other) {
  if (other.rows == 0) return;
  // An empty summary takes the other's range outright, since its own lo and hi hold no data.
  if (rows == 0) {
    lo = other.lo;
    hi = other.hi;
  }
  rows += other.rows;
  lo = std::min(lo, other.lo);
  hi = std::max(hi, other.hi);
  sample.insert(other.sample.begin(), other.sample.end());
  saturated = saturated || other.saturated;
  // saturated is set if either side was, or if the union itself overflows.
  keep_smallest(sample, saturated);
  merge_levels(levels, other.levels);
}

// Keeps, for one tp term, the kMaxTpPoints column tuples of smallest hash, each coordinate with −0
// folded into +0. A tuple whose hash is already held is not added again, so repeated tuples count
// once.
void TupleSample::add(const InputMatrix& chunk, const std::vector<std::uint64_t>& cols) {
  std::vector<double> point(cols.size());
  for (Index i = 0; i < chunk.rows(); ++i) {
    if (stop_at_row(i)) return;  // partial; the caller's scope reports the stop
    for (std::size_t j = 0; j < cols.size(); ++j) point[j] = chunk(i, static_cast<Index>(cols[j])) + 0.0;
    const std::uint64_t h = tuple_hash(point);
    // Once the sample is full, a hash not below the largest held cannot enter.
    if (points.size() >= kMaxTpPoints && h >= points.rbegin()->first) continue;
    points.emplace(h, point);
    // Inserting and then trimming one holds the size at kMaxTpPoints.
    if (points.size() > kMaxTpPoints) points.erase(std::prev(points.end()));
  }
}

void TupleSample::merge(const TupleSample& other) {
  points.insert(other.points.begin(), other.points.end());
  while (points.size() > kMaxTpPoints) points.erase(std::prev(points.end()));
}

// The sample is held in hash order; here it is sorted by value for knot placement. Once saturated,
// it is a subset of the distinct values.
std::vector<double> ColumnSummary::sorted_values() const {
  std::vector<double> out;
  out.reserve(sample.size());
  for (const auto& entry : sample) out.push_back(entry.second);
  std::sort(out.begin(), out.end());
  return out;
}

// Returns every distinct value only when none was dropped and there are at most cap of them;
// otherwise returns nullopt.
std::optional<std::vector<double>> ColumnSummary::few_values(std::uint64_t cap) const {
  if (saturated || sample.size() > cap) return std::nullopt;
  return sorted_values();
}

// After check_model_terms, each column is marked with the kinds of summary it needs, OR'd over
// every term that reads it.
Result<ModelSetup> ModelSetup::create(std::vector<ModelTermSpec> terms, std::uint64_t d) {
  ModelSetup s;
  VORSK_ASSIGN_OR_RETURN(s.names_, check_model_terms(terms, d));
  s.d_ = d;
  s.summaries_.resize(d);
  s.wants_values_.assign(d, 0);
  s.wants_levels_.assign(d, 0);
  for (const ModelTermSpec& t : terms)
    for (const std::uint64_t c : t.cols) {
      // Because the flags are OR'd, a column read by both a cr term and a factor term gathers both
      // the value sample and the levels.
      s.wants_values_[c] |= reads_values(t.kind) ? 1 : 0;
      s.wants_levels_[c] |= reads_levels(t.kind) ? 1 : 0;
    }
  // A by column is read for its range (is it constant?) and checked finite as the others.
  for (const ModelTermSpec& t : terms)
    if (t.by) s.by_cols_.push_back(*t.by);
  s.terms_ = std::move(terms);
  return s;
}

Result<SetupSummary> ModelSetup::piece_summary(const InputMatrix& chunk, std::uint64_t first_row,
                                               const SetupSummary* so_far) const {
  if (static_cast<std::uint64_t>(chunk.cols()) != d_)
    return VorskError::invalid_parameter(fmt("a chunk has {} columns; the model reads {}", chunk.cols(), d_));
  // tuples gets one slot per term, but only tp terms fill theirs.
  SetupSummary out{std::vector<ColumnSummary>(d_), static_cast<std::uint64_t>(chunk.rows()), {}};
  out.tuples.resize(terms_.size());
  // done makes each column be checked and summarised once, however many terms read it.
  std::vector<std::uint8_t> done(d_, 0);
  std::vector<std::vector<std::uint64_t>> reads;
  for (const ModelTermSpec& t : terms_) reads.push_back(t.cols);
  // by columns come last, so one already read by a term is not read again.
  reads.push_back(by_cols_);
  for (const std::vector<std::uint64_t>& cols : reads)
    for (const std::uint64_t c : cols) {
      if (done[c]) continue;
      done[c] = 1;
      const Vector column = chunk.column(static_cast<Index>(c));
      // The error reports the row within the whole data: first_row plus the row in the chunk.
      for (Index i = 0; i < column.size(); ++i)
        if (!std::isfinite(column[i]))
          return VorskError::invalid_parameter(
              fmt("x must be finite in column {}; got x={} at row {}", c, column[i],
                  first_row + static_cast<std::uint64_t>(i)));
      // With so_far, a column's sample can skip hashes above the bound of what is already merged.
      // Without it, the bound is the largest word, so no value is skipped on that account.
      const bool bounded = so_far != nullptr && c < so_far->columns.size();
      out.columns[c].add(column, wants_values_[c] != 0, wants_levels_[c] != 0,
                         bounded ? so_far->columns[c].bound() : std::numeric_limits<std::uint64_t>::max());
      if (cancel_requested()) return VorskError::cancelled();
    }
  for (std::size_t i = 0; i < terms_.size(); ++i)
    if (terms_[i].kind == TermKind::Tp) out.tuples[i].add(chunk, terms_[i].cols);
  if (cancel_requested()) return VorskError::cancelled();
  return out;
}

void ModelSetup::merge_summary(const SetupSummary& piece) {
  for (std::size_t c = 0; c < summaries_.size() && c < piece.columns.size(); ++c) summaries_[c].merge(piece.columns[c]);
  tuples_.resize(terms_.size());
  for (std::size_t i = 0; i < tuples_.size() && i < piece.tuples.size(); ++i) tuples_[i].merge(piece.tuples[i]);
  // rows_ counts every row summarised; finish requires the same count to have been summed.
  rows_ += piece.rows;
}

// The sequential form: a chunk summarised with no bound and merged at once.
Status ModelSetup::add_summary(const InputMatrix& chunk, std::uint64_t first_row) {
  VORSK_ASSIGN_OR_RETURN(const SetupSummary piece, piece_summary(chunk, first_row));
  merge_summary(piece);
  return Status::success();
}
// Fixes each term's structure from the summaries and counts the model's columns. The width is
// checked after each term, so a refusal names the term that went over.
Status ModelSetup::place() {
  if (rows_ == 0) return VorskError::invalid_parameter("x and y have no rows; a fit needs observations");
  placed_.assign(terms_.size(), Placed{});
  // The count starts at one for the intercept column.
  std::uint64_t p = 1;
  for (std::size_t i = 0; i < terms_.size(); ++i) {
    const ModelTermSpec& t = terms_[i];
    Placed& out = placed_[i];
    // Most kinds read only their first column's summary; te and ti also read the second, tp uses
    // its tuples, and linear checks each of its columns.
    const ColumnSummary& s = summaries_[t.cols[0]];
    Index width = 0;
    switch (t.kind) {
      case TermKind::Cr:
      case TermKind::CrStable:
      case TermKind::Fs: {
        const std::vector<double> values = s.sorted_values();
        // Knots are placed among the sampled distinct values in sorted order, and centring removes
        // one column.
        VORSK_ASSIGN_OR_RETURN(out.a, place_knots(Eigen::Map<const Vector>(values.data(), static_cast<Index>(values.size())), t.k[0]));
        width = out.a->size() - 1;
        // An fs level keeps its constant: the level's own intercept, penalised.
        if (t.kind == TermKind::Fs) {
          // fs keeps the column that centring would remove, so its width is the full basis size.
          out.centre = false;
          width += 1;
        }
        break;
      }
      case TermKind::Te:
      case TermKind::Ti: {
        const std::vector<double> va = s.sorted_values(), vb = summaries_[t.cols[1]].sorted_values();
        VORSK_ASSIGN_OR_RETURN(out.a, place_knots(Eigen::Map<const Vector>(va.data(), static_cast<Index>(va.size())), t.k[0]));
        VORSK_ASSIGN_OR_RETURN(out.b, place_knots(Eigen::Map<const Vector>(vb.data(), static_cast<Index>(vb.size())), t.k[1]));
        if (tensor_exceeds_limit(t.k[0], t.k[1]))
          return VorskError::invalid_parameter(
              fmt("Tensor term needs k_a·k_b ≤ {} (got k_a={}, k_b={})", kMaxTensorColumns, t.k[0], t.k[1]));
        // te centres the whole product, dropping one of a·b columns; ti centres each margin first.
        // For example, bases of 5 and 4 give 19 columns for te and 4·3 = 12 for ti.
        width = t.kind == TermKind::Te ? out.a->size() * out.b->size() - 1
                                       : (out.a->size() - 1) * (out.b->size() - 1);
        break;
      }
      case TermKind::Cc: {
        VORSK_ASSIGN_OR_RETURN(out.cyclic, cyclic_knots(t.cols[0], t.k[0], t.start, t.period, s.lo, s.hi));
        width = out.cyclic->knots.size() - 1;
        break;
      }
      case TermKind::Ps: {
        VORSK_ASSIGN_OR_RETURN(out.ps, ps_basis(t.cols[0], t.k[0], s.lo, s.hi));
        width = out.ps->size() - 1;
        break;
      }
      case TermKind::Tp: {
        // The sampled tuples, in hash order, become the points the basis is built on.
        const auto& sample = tuples_[i].points;
        Matrix points(static_cast<Index>(sample.size()), static_cast<Index>(t.cols.size()));
        Index r = 0;
        for (const auto& entry : sample) {
          for (std::size_t j = 0; j < entry.second.size(); ++j) points(r, static_cast<Index>(j)) = entry.second[j];
          ++r;
        }
        Result<TpBasis> basis = TpBasis::create(std::move(points), t.k[0]);
        if (!basis.ok()) return VorskError::invalid_parameter(fmt("term {}: {}", names_[i], basis.error().message()));
        out.tp = std::move(basis).value();
        width = out.tp->size() - 1;
        break;
      }
      case TermKind::Re: {
        // The levels may hold up to kLevelsKept keys, so a count above the limit is still seen and
        // reported.
        if (s.levels.size() > kMaxReLevels)
          return VorskError::invalid_parameter(
              fmt("Re basis: {} levels exceed the limit of {}", s.levels.size(), kMaxReLevels));
        out.levels = level_values(s.levels);
        width = static_cast<Index>(out.levels.size());
        break;
      }
      case TermKind::Factor: {
        const std::uint64_t col = t.cols[0];
        if (s.levels.size() == 1)
          return VorskError::invalid_parameter(
              fmt("factor term of column {} has one level ({}); it duplicates the intercept", col,
                  value_of_total_order_key(s.levels[0])));
        if (s.levels.size() > kMaxFactorLevels)
          return VorskError::invalid_parameter(fmt("factor term of column {} has {} levels; the limit is {}", col,
                                                   s.levels.size(), kMaxFactorLevels));
        out.levels = level_values(s.levels);
        // The first level in total order is the reference and gets no column.
        width = static_cast<Index>(out.levels.size()) - 1;
        break;
      }
      case TermKind::Linear: {
        for (const std::uint64_t col : t.cols) {
          const ColumnSummary& c = summaries_[col];
          // The range alone shows a constant column; no values are needed.
          if (c.hi == c.lo)
            return VorskError::invalid_parameter(
                fmt("linear term of column {} is constant ({}); it duplicates the intercept", col, c.lo));
        }
        width = static_cast<Index>(t.cols.size());
        break;
      }
    }
    // A varying coefficient z·f(x) is not centred unless z is constant: its constant
    // function is z's slope, which no other term holds.
    if (t.by && !t.by_level && summaries_[*t.by].lo != summaries_[*t.by].hi) {
      // The by slope adds a column. For example, a cr term whose knots give 9 centred columns
      // takes 10 when its numeric by varies.
      out.centre = false;
      width += 1;
    }
    p += static_cast<std::uint64_t>(width);
    VORSK_RETURN_IF_ERROR(check_model_width(p, names_[i]));
  }
  // piece_sums, merge_sums and finish all refuse to run until this flag is set.
  placed_done_ = true;
  return Status::success();
}

// Computes, with the bases fixed, what each term needs from its rows: column sums for centring,
// the largest absolute row sum for penalty scaling, and by and position counts. The parametric
// rows (factor, linear) are reduced to a triangular factor, so their rank can be checked without
// keeping the rows.
Result<SetupSums> ModelSetup::piece_sums(const InputMatrix& chunk, std::uint64_t first_row) const {
  if (!placed_done_) return VorskError::internal("ModelSetup::piece_sums before place");
  if (static_cast<std::uint64_t>(chunk.cols()) != d_)
    return VorskError::invalid_parameter(fmt("a chunk has {} columns; the model reads {}", chunk.cols(), d_));
  const Index n = chunk.rows();
  SetupSums out;
  out.terms.resize(terms_.size());
  out.rows = static_cast<std::uint64_t>(n);
  std::vector<SparsePart> parametric(terms_.size());
  // Entries stay null for terms that are not parametric.
  std::vector<const SparsePart*> blocks(terms_.size(), nullptr);
  for (std::size_t i = 0; i < terms_.size(); ++i) {
    if (cancel_requested()) return VorskError::cancelled();
    const ModelTermSpec& t = terms_[i];
    const Placed& at = placed_[i];
    SetupSums::Term& sum = out.terms[i];
    const Vector column = chunk.column(static_cast<Index>(t.cols[0]));
    // The raw rows times the by-variable, when the term has one.
    const std::optional<Vector> by = by_multiplier(t.by, t.by_level, chunk);
    // by_rows counts rows with a nonzero multiplier. finish uses it to refuse a by level with
    // fewer than two rows, or a numeric by that is zero everywhere.
    if (by)
      for (Index r = 0; r < n; ++r) sum.by_rows += (*by)[r] != 0.0 ? 1 : 0;
    const auto scaled = [&](SparsePart b) {
      if (by) scale_rows(b, *by);
      return b;
    };
    switch (t.kind) {
      case TermKind::Cr:
      case TermKind::CrStable:
      case TermKind::Fs: {
        // The sums are taken after by-scaling, so the centring is over the term as it enters the
        // model.
        const SparsePart b = scaled(spline_rows(*at.a, column));
        sum.column_sums = b.column_sums();
        sum.max_row_sum = b.max_abs_row_sum();
        break;
      }
      case TermKind::Te: {
        const SparsePart b = scaled(
            tensor_rows(spline_rows(*at.a, column), spline_rows(*at.b, chunk.column(static_cast<Index>(t.cols[1])))));
        sum.column_sums = b.column_sums();
        break;
      }
      case TermKind::Ti: {
        // Each margin's column sums, one after the other.
        const Vector a = spline_rows(*at.a, column).column_sums();
        const Vector b = spline_rows(*at.b, chunk.column(static_cast<Index>(t.cols[1]))).column_sums();
        sum.column_sums.resize(a.size() + b.size());
        sum.column_sums << a, b;
        break;
      }
      case TermKind::Cc: {
        const CyclicKnots& k = *at.cyclic;
        for (Index r = 0; r < n; ++r) {
          const double u = cyclic_position(column[r], k.start, k.period);
          // NaN marks a value too far from start to be wrapped, which is refused here with its
          // row.
          if (std::isnan(u))
            return VorskError::invalid_parameter(
                fmt("cc term of column {}: value {} at row {} is too far from start={} to wrap", t.cols[0], column[r],
                    first_row + static_cast<std::uint64_t>(r), k.start));
          // The first wrapped position sets both ends of the range; finish refuses a range of one
          // point.
          if (!sum.has_positions) sum.position_lo = sum.position_hi = u;
          sum.has_positions = true;
          sum.position_lo = std::min(sum.position_lo, u);
          sum.position_hi = std::max(sum.position_hi, u);
        }
        VORSK_ASSIGN_OR_RETURN(Matrix b, cyclic_raw_rows(k, column));
        // Multiplying by the diagonal scales each row of the dense raw rows by its by value.
        if (by) b = by->asDiagonal() * b;
        sum.column_sums = constraint_vector(b);
        sum.max_row_sum = max_abs_row_sum(b);
        break;
      }
      case TermKind::Ps: {
        const PsBasis& basis = *at.ps;
        const SparsePart b = scaled(ps_rows(basis, column, Matrix::Identity(basis.size(), basis.size())));
        sum.column_sums = b.column_sums();
        sum.max_row_sum = b.max_abs_row_sum();
        break;
      }
      case TermKind::Tp: {
        const Matrix b = at.tp->rows(tp_columns(chunk, t.cols));
        sum.column_sums = constraint_vector(b);
        sum.max_row_sum = max_abs_row_sum(b);
        break;
      }
      case TermKind::Factor: {
        VORSK_ASSIGN_OR_RETURN(parametric[i], rebuild_rows(FactorPredictor{at.levels}, column));
        blocks[i] = &parametric[i];
        break;
      }
      case TermKind::Linear: {
        VORSK_ASSIGN_OR_RETURN(parametric[i], linear_rows(chunk, t.cols));
        blocks[i] = &parametric[i];
        break;
      }
      // A random effect needs no sums: its levels alone fix its block and its identity penalty.
      case TermKind::Re: break;
    }
  }
  // The chunk's parametric blocks are laid side by side. Their triangular factor stands in for the
  // chunk's rows in the later rank check.
  const ParametricRows rows = parametric_rows(n, terms_, blocks);
  if (!rows.ends.empty()) {
    VORSK_ASSIGN_OR_RETURN(out.parametric_r, triangular_factor(rows.rows));
  }
  return out;
}

Status ModelSetup::merge_sums(const SetupSums& piece) {
  if (!placed_done_) return VorskError::internal("ModelSetup::merge_sums before place");
  if (sums_.terms.empty()) sums_.terms.resize(terms_.size());
  return sums_.merge(piece);
}

Status ModelSetup::add_sums(const InputMatrix& chunk, std::uint64_t first_row) {
  VORSK_ASSIGN_OR_RETURN(const SetupSums piece, piece_sums(chunk, first_row));
  return merge_sums(piece);
}

// Column sums and row counts add, row sums and positions widen, and triangular factors are
// combined. The running factor then stands for all rows merged so far, whatever order the pieces
// came in.
Status SetupSums::merge(const SetupSums& piece) {
  if (terms.empty()) terms.resize(piece.terms.size());
  if (piece.terms.size() != terms.size())
    return VorskError::internal(fmt("SetupSums::merge: {} terms into {}", piece.terms.size(), terms.size()));
  for (std::size_t i = 0; i < terms.size(); ++i) {
    Term& into = terms[i];
    const Term& from = piece.terms[i];
    if (from.column_sums.size() > 0) {
      // A running sum with nothing yet starts as zeros of the piece's size.
      if (into.column_sums.size() == 0) into.column_sums = Vector::Zero(from.column_sums.size());
      if (into.column_sums.size() != from.column_sums.size())
        return VorskError::internal("SetupSums::merge: column sums of different sizes");
      into.column_sums += from.column_sums;
    }
    into.max_row_sum = std::max(into.max_row_sum, from.max_row_sum);
    into.by_rows += from.by_rows;
    if (from.has_positions) {
      // The first piece with positions takes its range outright, since the running bounds hold no
      // data.
      into.position_lo = into.has_positions ? std::min(into.position_lo, from.position_lo) : from.position_lo;
      into.position_hi = into.has_positions ? std::max(into.position_hi, from.position_hi) : from.position_hi;
      into.has_positions = true;
    }
  }
  if (piece.parametric_r.size() > 0) {
    if (parametric_r.size() > 0 && parametric_r.cols() != piece.parametric_r.cols())
      return VorskError::internal("SetupSums::merge: factors of different widths");
    // The first factor is taken as it is; later ones are folded into it.
    if (parametric_r.size() == 0) {
      parametric_r = piece.parametric_r;
    } else {
      VORSK_ASSIGN_OR_RETURN(parametric_r, triangular_factor(ModelMatrix(piece.parametric_r), std::move(parametric_r)));
    }
  }
  rows += piece.rows;
  return Status::success();
}
// Requires that every summarised row has been summed, so the centring is over the same rows the
// knots came from.
Result<ModelDesign> ModelSetup::finish() {
  if (!placed_done_ || sums_.rows != rows_)
    return VorskError::internal(fmt("ModelSetup::finish after summing {} of {} rows", sums_.rows, rows_));
  {
    // Sums that came from elsewhere must have the shapes these terms give.
    VORSK_ASSIGN_OR_RETURN(const SetupSums empty, piece_sums(Matrix(0, static_cast<Index>(d_)), 0));
    bool same = sums_.terms.size() == empty.terms.size() &&
                (sums_.parametric_r.size() == 0 || sums_.parametric_r.cols() == empty.parametric_r.cols());
    for (std::size_t i = 0; same && i < empty.terms.size(); ++i)
      same = sums_.terms[i].column_sums.size() == empty.terms[i].column_sums.size();
    if (!same) return VorskError::internal("ModelSetup::finish: the set-up sums do not match the terms");
  }
  std::vector<BuiltModelTerm> built(terms_.size());
  for (std::size_t i = 0; i < terms_.size(); ++i) {
    const ModelTermSpec& t = terms_[i];
    const Placed& at = placed_[i];
    const SetupSums::Term& sum = sums_.terms[i];
    BuiltModelTerm& out = built[i];
    // A by level applies the term to that level's rows only, and fewer than two rows cannot fit a
    // curve.
    if (t.by_level && sum.by_rows < 2)
      return VorskError::invalid_parameter(
          fmt("term {}: level {} of its by column {} has {} row(s); a smooth of one level needs at least two",
              names_[i], *t.by_level, *t.by, sum.by_rows));
    if (t.by && !t.by_level && sum.by_rows == 0)
      return VorskError::invalid_parameter(
          fmt("term {}: its by column {} is zero in every row, which leaves the term zero", names_[i], *t.by));
    // No sums: the term stays uncentred.
    const Vector centre_sums = at.centre ? sum.column_sums : Vector();
    // A term of a builder from sums, which leaves the rows to the predictor.
    const auto take = [&out]<typename P>(TermBlock<P> term) {
      out.block = no_rows(term.predictor.centring.cols());
      out.penalties = std::move(term.penalties);
      out.predictor = std::move(term.predictor);
    };
    switch (t.kind) {
      case TermKind::Cr:
      case TermKind::CrStable: {
        CrConstraint c = constrain_cr(*at.a, sum.max_row_sum, centre_sums);
        out.block = no_rows(c.centring.cols());
        if (t.kind == TermKind::Cr) {
          out.penalties.push_back(std::move(c.penalty));
          out.predictor = CrPredictor{at.a->knots(), std::move(c.centring)};
        } else {
          // For CrStable the penalty is re-expressed as VᵀSV, and V goes into the predictor, so
          // new rows are mapped into the same coefficients.
          VORSK_ASSIGN_OR_RETURN(StableReparam reparam, stable_reparam(c.penalty, c.centring.cols()));
          const Matrix vt_p = reparam.v.transpose() * c.penalty;
          out.penalties.push_back(vt_p * reparam.v);
          out.predictor = CrStablePredictor{at.a->knots(), std::move(c.centring), std::move(reparam.v)};
        }
        break;
      }
      case TermKind::Fs: {
        // The spline's penalty, and one on each direction of its null space (the level's
        // constant and slope), so that every level's curve shrinks to zero: the curves are
        // random, around the population curve of the other terms.
        CrConstraint c = constrain_cr(*at.a, sum.max_row_sum, Vector());
        out.block = no_rows(c.centring.cols());
        const Vector knots = at.a->knots();
        const Index k = knots.size();
        // The null-space penalties are scaled to the spline penalty's largest eigenvalue, putting
        // all three on one scale.
        const double top = Eigen::SelfAdjointEigenSolver<Matrix>(c.penalty, Eigen::EigenvaluesOnly).eigenvalues().maxCoeff();
        // A unit vector: for k = 4 each entry is 0.5.
        const Vector constant = Vector::Constant(k, 1.0 / std::sqrt(static_cast<double>(k)));
        // Removing the knots' mean makes the slope orthogonal to the constant, so the two
        // null-space penalties act on separate directions.
        Vector slope = knots.array() - knots.mean();
        slope /= slope.norm();
        out.penalties.push_back(std::move(c.penalty));
        // top·vvᵀ has eigenvalue top along v and zero across it.
        out.penalties.push_back(top * constant * constant.transpose());
        out.penalties.push_back(top * slope * slope.transpose());
        out.predictor = CrPredictor{knots, std::move(c.centring)};
        break;
      }
      case TermKind::Te: {
        VORSK_ASSIGN_OR_RETURN(TensorConstraint c, constrain_tensor(*at.a, *at.b, centre_sums));
        out.block = no_rows(c.centring.cols());
        out.penalties = std::move(c.penalties);
        out.predictor = tensor_predictor(t.cols[0], t.cols[1], *at.a, *at.b, std::move(c.centring));
        break;
      }
      case TermKind::Cc: {
        const CyclicKnots& k = *at.cyclic;
        // Equal ends mean every value wraps to the same position.
        if (sum.position_lo == sum.position_hi)
          return VorskError::invalid_parameter(
              fmt("cc term of column {}: every value wraps to {} in [start, start + period) = [{}, {}), "
                  "which leaves the centred block zero",
                  t.cols[0], k.start + sum.position_lo, k.start, k.start + k.period));
        VORSK_ASSIGN_OR_RETURN(TermBlock<CyclicPredictor> term,
                               cyclic_term_from_sums(k, sum.max_row_sum, centre_sums));
        out.block = no_rows(term.predictor.centring.cols());
        out.penalties = std::move(term.penalties);
        out.predictor = std::move(term.predictor);
        break;
      }
      case TermKind::Ti: {
        const Index ka = at.a->size();
        // The concatenated sums are split at the first margin's size, as piece_sums stacked them.
        VORSK_ASSIGN_OR_RETURN(TiConstraint c, constrain_ti(*at.a, *at.b, sum.column_sums.head(ka),
                                                            sum.column_sums.tail(sum.column_sums.size() - ka)));
        out.penalties = c.penalties;
        TiPredictor predictor = ti_predictor(t.cols[0], t.cols[1], *at.a, *at.b, std::move(c));
        out.block = no_rows(predictor.tensor.centring.cols());
        out.predictor = std::move(predictor);
        break;
      }
      case TermKind::Ps:
        take(ps_term_from_sums(*at.ps, sum.max_row_sum, centre_sums));
        break;
      case TermKind::Tp:
        take(tp_term_from_sums(*at.tp, sum.max_row_sum, centre_sums));
        break;
      case TermKind::Re: {
        const auto width = static_cast<Index>(at.levels.size());
        out.block = no_rows(width);
        out.penalties.push_back(Matrix::Identity(width, width));
        out.predictor = RePredictor{at.levels};
        break;
      }
      case TermKind::Factor: {
        // The reference level takes no column and the term takes no penalty, so it is fitted
        // unpenalised.
        out.block = no_rows(static_cast<Index>(at.levels.size()) - 1);
        out.predictor = FactorPredictor{at.levels};
        break;
      }
      case TermKind::Linear: {
        out.block = no_rows(static_cast<Index>(t.cols.size()));
        out.predictor = LinearPredictor{};
        break;
      }
    }
  }
  // A margin's basis means from the te term's own sums: the other margin's functions sum
  // to one in every row.
  side_constraints(terms_, built, [&](std::size_t i, int margin) {
    // The te sums are laid out with index a·kb + b. Summing out the other margin and dividing by
    // the total gives that margin's mean basis values. For example, with ka = kb = 2 and sums 1,
    // 2, 3, 4, margin 0 gets (3, 7)/10.
    const Vector& sums = sums_.terms[i].column_sums;
    const Index ka = placed_[i].a->size(), kb = placed_[i].b->size();
    Vector out = Vector::Zero(margin == 0 ? ka : kb);
    for (Index a = 0; a < ka; ++a)
      for (Index b = 0; b < kb; ++b) out[margin == 0 ? a : b] += sums[a * kb + b];
    return Vector(out / sums.sum());
  });
  std::vector<const SparsePart*> blocks;
  for (const BuiltModelTerm& term : built) blocks.push_back(&term.block);
  const ParametricRows parametric = parametric_rows(0, terms_, blocks);
  // The merged triangular factor stands for every row's parametric columns, so rank is checked
  // without the rows themselves.
  if (!parametric.ends.empty()) VORSK_RETURN_IF_ERROR(check_parametric_rank(sums_.parametric_r, parametric.ends, names_));
  return assemble_model(0, terms_, names_, std::move(built));
}

// Runs the whole order on one matrix: summary, place, sums, finish. with_rows then builds the
// model matrix through the finished predictor.
Result<ModelDesign> setup_design(const InputMatrix& x, const std::vector<ModelTermSpec>& terms, bool with_rows) {
  VORSK_ASSIGN_OR_RETURN(ModelSetup setup, ModelSetup::create(terms, static_cast<std::uint64_t>(x.cols())));
  VORSK_RETURN_IF_ERROR(setup.add_summary(x, 0));
  VORSK_RETURN_IF_ERROR(setup.place());
  VORSK_RETURN_IF_ERROR(setup.add_sums(x, 0));
  VORSK_ASSIGN_OR_RETURN(ModelDesign design, setup.finish());
  if (with_rows) {
    VORSK_ASSIGN_OR_RETURN(design.design.model_matrix, design.predictor.rows(x));
  }
  return design;
}

}  // namespace vorsk
