#include "design/discretise.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <unordered_set>
#include <variant>

#include "common/cancel.hpp"
#include "common/format.hpp"

namespace vorsk {

namespace {

// A column as a code per row into its sorted distinct (possibly rounded) values.
struct Coded {
  std::vector<std::int32_t> code;
  std::vector<double> values;
};

// The column's distinct values if there are at most `cap` of them (ascending), none
// otherwise: a set that stops growing past the cap, so the common case of many values
// costs one pass and no sort of the rows.
Result<std::optional<std::vector<double>>> few_values(const InputMatrix& x, Index col, std::uint64_t cap) {
  std::unordered_set<double> seen;
  seen.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(cap, 1 << 16)) + 1);
  for (Index i = 0; i < x.rows(); ++i) {
    if (stop_at_row(i)) return VorskError::cancelled();
    seen.insert(x(i, col));
    if (seen.size() > cap) return std::optional<std::vector<double>>();
  }
  std::vector<double> values(seen.begin(), seen.end());
  std::sort(values.begin(), values.end());
  return std::optional<std::vector<double>>(std::move(values));
}

// With a summary of the column's rows (the rows x is a chunk of), the choice between its
// values and the grid, and the grid's range, are the whole column's.
Result<Coded> code_column(const InputMatrix& x, Index col, std::uint64_t max_values, const ColumnSummary* summary) {
  const Index n = x.rows();
  Coded out;
  out.code.resize(static_cast<std::size_t>(n));
  std::optional<std::vector<double>> few;
  if (summary) {
    few = summary->few_values(max_values);
  } else {
    VORSK_ASSIGN_OR_RETURN(few, few_values(x, col, max_values));
  }
  if (few) {
    const std::vector<double>& values = *few;
    for (Index i = 0; i < n; ++i) {
      if (stop_at_row(i)) return VorskError::cancelled();
      out.code[static_cast<std::size_t>(i)] =
          static_cast<std::int32_t>(std::lower_bound(values.begin(), values.end(), x(i, col)) - values.begin());
    }
    out.values = std::move(*few);
    return out;
  }
  // The nearest of m equally spaced values over [lo, hi]; the values no row takes are dropped.
  double lo = summary ? summary->lo : x(0, col), hi = summary ? summary->hi : lo;
  for (Index i = summary ? n : 1; i < n; ++i) {
    lo = std::min(lo, x(i, col));
    hi = std::max(hi, x(i, col));
  }
  const auto m = static_cast<Index>(max_values);
  const double step = (hi - lo) / static_cast<double>(m - 1);
  std::vector<std::int32_t> slot(static_cast<std::size_t>(m), -1);
  for (Index i = 0; i < n; ++i) {
    if (stop_at_row(i)) return VorskError::cancelled();
    const auto g = std::clamp<Index>(static_cast<Index>(std::llround((x(i, col) - lo) / step)), 0, m - 1);
    out.code[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(g);
    slot[static_cast<std::size_t>(g)] = 0;
  }
  for (Index g = 0; g < m; ++g) {
    if (slot[static_cast<std::size_t>(g)] < 0) continue;
    slot[static_cast<std::size_t>(g)] = static_cast<std::int32_t>(out.values.size());
    // The last value is hi itself, so that rounding never leaves the data's range.
    out.values.push_back(g == m - 1 ? hi : lo + static_cast<double>(g) * step);
  }
  for (std::int32_t& c : out.code) c = slot[static_cast<std::size_t>(c)];
  return out;
}

// The distinct value tuples of a term's columns: one column, or the pairs of a tensor's
// two margins, in ascending order of their codes.
struct Tuples {
  std::vector<std::int32_t> index;  // per row
  Matrix points;                    // m × d: the term's columns at each tuple, zero elsewhere
};

Result<Tuples> tuples(const ModelTerm& term, const InputMatrix& x, std::uint64_t max_values,
                      const std::vector<ColumnSummary>* summaries) {
  const auto summary = [&](Index col) { return summaries ? &(*summaries)[static_cast<std::size_t>(col)] : nullptr; };
  const auto d = x.cols();
  Tuples out;
  if (term.cols.size() == 1) {
    const auto col = static_cast<Index>(term.cols[0]);
    VORSK_ASSIGN_OR_RETURN(Coded c, code_column(x, col, max_values, summary(col)));
    out.index = std::move(c.code);
    out.points = Matrix::Zero(static_cast<Index>(c.values.size()), d);
    for (std::size_t a = 0; a < c.values.size(); ++a) out.points(static_cast<Index>(a), col) = c.values[a];
    return out;
  }
  // Each of the d columns to at most ⌈max_values^(1/d)⌉ values, and the tuples that occur
  // (a tensor's two margins, a tp term's one to three columns).
  const auto dims = term.cols.size();
  const auto margin = static_cast<std::uint64_t>(
      std::ceil(std::pow(static_cast<double>(max_values), 1.0 / static_cast<double>(dims)) - 1e-9));
  std::vector<Coded> coded;
  std::size_t cells = 1;
  for (const std::uint64_t c : term.cols) {
    const auto col = static_cast<Index>(c);
    VORSK_ASSIGN_OR_RETURN(Coded k, code_column(x, col, margin, summary(col)));
    cells *= k.values.size();
    coded.push_back(std::move(k));
  }
  const std::size_t n = coded[0].code.size();
  const auto key_of = [&](std::size_t i) {
    std::size_t key = 0;
    for (const Coded& k : coded) key = key * k.values.size() + static_cast<std::size_t>(k.code[i]);
    return key;
  };
  std::vector<std::int32_t> slot(cells, -1);
  for (std::size_t i = 0; i < n; ++i) slot[key_of(i)] = 0;
  std::vector<std::size_t> keys;
  for (std::size_t k = 0; k < slot.size(); ++k)
    if (slot[k] == 0) {
      slot[k] = static_cast<std::int32_t>(keys.size());
      keys.push_back(k);
    }
  out.index.resize(n);
  for (std::size_t i = 0; i < n; ++i) out.index[i] = slot[key_of(i)];
  out.points = Matrix::Zero(static_cast<Index>(keys.size()), d);
  for (std::size_t k = 0; k < keys.size(); ++k) {
    std::size_t rest = keys[k];
    for (std::size_t j = dims; j-- > 0;) {
      const std::size_t m = coded[j].values.size();
      out.points(static_cast<Index>(k), static_cast<Index>(term.cols[j])) = coded[j].values[rest % m];
      rest /= m;
    }
  }
  return out;
}

// The term's rows at its tuples: a dense block, or the levels of an indicator block.
void set_rows(DiscreteTerm& t, const SparsePart& rows) {
  const Matrix dense = rows.to_dense();
  t.values = dense.rows();
  t.width = dense.cols();
  std::vector<std::int32_t> level(static_cast<std::size_t>(t.values), -1);
  bool indicator = true;
  for (Index a = 0; a < dense.rows() && indicator; ++a)
    for (Index c = 0; c < dense.cols(); ++c) {
      const double v = dense(a, c);
      if (v == 0.0) continue;
      if (v != 1.0 || level[static_cast<std::size_t>(a)] >= 0) {
        indicator = false;
        break;
      }
      level[static_cast<std::size_t>(a)] = static_cast<std::int32_t>(c);
    }
  if (indicator) {
    t.indicator = true;
    t.level = std::move(level);
  } else {
    t.compressed = dense;
  }
}

}  // namespace

Result<DiscreteMatrix> discretise(const ModelPredictor& predictor, const InputMatrix& x, std::uint64_t max_values,
                                  const std::vector<ColumnSummary>* summaries) {
  if (max_values < 2)
    return VorskError::invalid_parameter(fmt("discrete_values must be ≥ 2; got discrete_values={}", max_values));
  DiscreteMatrix out(x.rows(), static_cast<Index>(predictor.width));
  DiscreteTerm intercept;
  intercept.values = 1;
  intercept.width = 1;
  intercept.compressed = Matrix::Ones(1, 1);
  out.add_term(std::move(intercept));
  for (const ModelTerm& term : predictor.terms) {
    if (cancel_requested()) return VorskError::cancelled();
    const auto first = static_cast<Index>(term.range.first);
    if (std::holds_alternative<LinearPredictor>(term.predictor)) {
      for (std::size_t j = 0; j < term.cols.size(); ++j)
        out.add_exact(first + static_cast<Index>(j), x.column(static_cast<Index>(term.cols[j])));
      continue;
    }
    // Levels are never rounded: as many values as rows keeps every one of them.
    const bool levels = std::holds_alternative<RePredictor>(term.predictor) ||
                        std::holds_alternative<FactorPredictor>(term.predictor);
    VORSK_ASSIGN_OR_RETURN(Tuples t, tuples(term, x, levels ? static_cast<std::uint64_t>(x.rows()) + 1 : max_values,
                                            levels ? nullptr : summaries));
    // A by-variable multiplies each row as it is read, so the rows at the tuples are unscaled.
    VORSK_ASSIGN_OR_RETURN(const SparsePart rows, unscaled_term_rows(term, InputMatrix(t.points)));
    DiscreteTerm dt;
    if (std::optional<Vector> by = by_multiplier(term.by, term.by_level, x)) dt.scale = std::move(*by);
    dt.index = std::move(t.index);
    dt.first_col = first;
    set_rows(dt, rows);
    if (dt.width != static_cast<Index>(term.range.second - term.range.first))
      return VorskError::internal(fmt("term {} discretised to {} columns", term.name, dt.width));
    out.add_term(std::move(dt));
  }
  return out;
}

}  // namespace vorsk
