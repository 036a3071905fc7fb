// Unpenalised terms: a column entered linearly, and a factor in treatment coding.
//
// Factor levels follow the random effect's rules (design/total_order.hpp): distinct bit
// patterns, every NaN the canonical one, infinities refused because a saved fit would
// read them back as NaN. The first level in total order is the reference and has no
// column; the intercept carries it.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "common/format.hpp"
#include "design/model_terms.hpp"
#include "design/total_order.hpp"

namespace vorsk {

Result<TermBlock<LinearPredictor>> build_linear_term(const InputMatrix& x, std::uint64_t col) {
  VORSK_RETURN_IF_ERROR(check_term_column(x, col));
  const Vector column = x.column(static_cast<Index>(col));
  for (Index i = 0; i < column.size(); ++i) {
    if (!std::isfinite(column[i]))
      return VorskError::invalid_parameter(fmt(
          "linear term of column {} holds {} at row {}; values must be finite", col, column[i], i));
  }
  // Unpenalised, a constant column is confounded with the intercept.
  if (column.size() > 0 && column.maxCoeff() == column.minCoeff())
    return VorskError::invalid_parameter(fmt(
        "linear term of column {} is constant ({}); it duplicates the intercept", col, column[0]));
  TermBlock<LinearPredictor> term;
  VORSK_ASSIGN_OR_RETURN(term.block, rebuild_rows(term.predictor, column));
  return term;
}

Result<TermBlock<LinearPredictor>> build_linear_term(const InputMatrix& x, const std::vector<std::uint64_t>& cols) {
  if (cols.size() == 1) return build_linear_term(x, cols[0]);
  for (const std::uint64_t col : cols) {
    // Each column as a term of its own would be: finite and not constant.
    VORSK_RETURN_IF_ERROR(build_linear_term(x, col));
  }
  TermBlock<LinearPredictor> term;
  VORSK_ASSIGN_OR_RETURN(term.block, linear_rows(x, cols));
  return term;
}

Result<SparsePart> linear_rows(const InputMatrix& x, const std::vector<std::uint64_t>& cols) {
  Matrix out(x.rows(), static_cast<Index>(cols.size()));
  for (std::size_t j = 0; j < cols.size(); ++j) {
    if (cols[j] >= static_cast<std::uint64_t>(x.cols()))
      return VorskError::invalid_parameter(fmt("term reads column {} but x has only {} columns", cols[j], x.cols()));
    out.col(static_cast<Index>(j)) = x.column(static_cast<Index>(cols[j]));
  }
  return SparsePart::dense(out);
}

Result<SparsePart> rebuild_rows(const LinearPredictor&, const VectorView& column) {
  Matrix out(column.size(), 1);
  out.col(0) = column;
  return SparsePart::dense(out);
}

Result<TermBlock<FactorPredictor>> build_factor_term(const InputMatrix& x, std::uint64_t col) {
  VORSK_RETURN_IF_ERROR(check_term_column(x, col));
  const Vector column = x.column(static_cast<Index>(col));
  for (Index i = 0; i < column.size(); ++i) {
    if (std::isinf(column[i]))
      return VorskError::invalid_parameter(
          fmt("factor term of column {} holds {} at row {}; factor levels must be finite or NaN",
              col, column[i], i));
  }
  const std::vector<std::uint64_t> keys = level_keys(column);
  if (keys.empty())
    return VorskError::invalid_parameter(fmt("factor term of column {} has no rows", col));
  if (keys.size() == 1)
    return VorskError::invalid_parameter(
        fmt("factor term of column {} has one level ({}); it duplicates the intercept", col,
            value_of_total_order_key(keys[0])));
  if (keys.size() > kMaxFactorLevels)
    return VorskError::invalid_parameter(fmt("factor term of column {} has {} levels; the limit is {}",
                                             col, keys.size(), kMaxFactorLevels));

  TermBlock<FactorPredictor> term;
  term.predictor.levels.resize(keys.size());
  std::transform(keys.begin(), keys.end(), term.predictor.levels.begin(), value_of_total_order_key);
  VORSK_ASSIGN_OR_RETURN(term.block, rebuild_rows(term.predictor, column));
  return term;
}

Result<SparsePart> rebuild_rows(const FactorPredictor& p, const VectorView& column) {
  std::vector<std::uint64_t> keys(p.levels.size());
  std::transform(p.levels.begin(), p.levels.end(), keys.begin(), total_order_key);
  // Only a hand-edited saved frame can break these; the search below needs them.
  if (keys.size() < 2 || std::adjacent_find(keys.begin(), keys.end(), std::greater_equal<>()) !=
                             keys.end())
    return VorskError::internal(fmt(
        "invalid stored factor levels: {} levels, which must be at least 2, distinct and in total order",
        keys.size()));

  const Index n = column.size();
  // One indicator a row; the reference level, the first, has none.
  std::vector<std::int32_t> index(static_cast<std::size_t>(n));
  for (Index r = 0; r < n; ++r) {
    if (stop_at_row(r)) return VorskError::cancelled();
    const std::uint64_t key = total_order_key(column[r]);
    const auto it = std::lower_bound(keys.begin(), keys.end(), key);
    if (it == keys.end() || *it != key)
      return VorskError::invalid_parameter(
          fmt("factor value {} at row {} is not a level seen in fitting", column[r], r));
    index[static_cast<std::size_t>(r)] = static_cast<std::int32_t>(it - keys.begin()) - 1;
  }
  return SparsePart::indicator(static_cast<Index>(keys.size()) - 1, index,
                               std::vector<double>(static_cast<std::size_t>(n), 1.0));
}

}  // namespace vorsk
