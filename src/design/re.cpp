// Random-effect terms: one indicator column per distinct value, ridge penalty.
//
// Levels are distinct by bit pattern, so 0.0 and -0.0 are two levels. Every NaN, whatever
// its sign or payload, is the one canonical quiet NaN, at fitting and at prediction alike:
// a saved fit stores NaN as null and reads it back as that NaN, so a level tied to one
// particular NaN pattern would not survive saving. Ordinary comparison cannot order such
// values (NaN is unordered, -0.0 == 0.0), so levels are sorted and searched in the IEEE
// total order of their bit patterns, in which equality is exactly bit equality.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/cancel.hpp"
#include "common/format.hpp"
#include "design/design.hpp"
#include "design/total_order.hpp"

namespace vorsk {

std::vector<std::int32_t> level_index(const std::vector<double>& levels, const VectorView& column) {
  std::vector<std::uint64_t> keys(levels.size());
  std::transform(levels.begin(), levels.end(), keys.begin(), total_order_key);
  std::vector<std::int32_t> out(static_cast<std::size_t>(column.size()), -1);
  for (Index r = 0; r < column.size(); ++r) {
    if (stop_at_row(r)) break;  // partial; the caller's scope reports the stop
    const std::uint64_t key = total_order_key(column[r]);
    const auto it = std::lower_bound(keys.begin(), keys.end(), key);
    if (it != keys.end() && *it == key) out[static_cast<std::size_t>(r)] = static_cast<std::int32_t>(it - keys.begin());
  }
  return out;
}

std::uint64_t count_re_levels(const VectorView& column) { return level_keys(column).size(); }

Result<TermBlock<RePredictor>> build_re_term(const InputMatrix& x, std::uint64_t col) {
  VORSK_RETURN_IF_ERROR(check_term_column(x, col));
  const Vector column = x.column(static_cast<Index>(col));
  // An infinite level would be saved as null and come back as NaN: refuse it here.
  for (Index i = 0; i < column.size(); ++i) {
    if (std::isinf(column[i]))
      return VorskError::invalid_parameter(fmt(
          "Re basis: column {} holds {} at row {}; random-effect levels must be finite or NaN", col,
          column[i], i));
  }

  std::vector<std::uint64_t> keys = level_keys(column);
  if (keys.empty()) return VorskError::invalid_parameter("Re basis: x is empty");
  if (keys.size() > kMaxReLevels) {
    return VorskError::invalid_parameter(
        fmt("Re basis: {} levels exceed the limit of {}", keys.size(), kMaxReLevels));
  }

  // Invert the key map to recover each level's bits.
  std::vector<double> levels(keys.size());
  std::transform(keys.begin(), keys.end(), levels.begin(), value_of_total_order_key);

  TermBlock<RePredictor> term;
  const auto width = static_cast<Index>(levels.size());
  term.block = SparsePart::indicator(width, level_index(levels, column), std::vector<double>(column.size(), 1.0));
  term.penalties.push_back(Matrix::Identity(width, width));
  term.predictor = RePredictor{std::move(levels)};
  return term;
}

}  // namespace vorsk
