#pragma once
// Levels of a column of doubles, for the terms that give each distinct value its own
// column. Levels are distinct by bit pattern, except that every NaN is the one canonical
// quiet NaN; ordinary comparison cannot order such values (NaN is unordered,
// -0.0 == 0.0), so they are sorted and searched by the IEEE total order of their bits,
// in which equality is exactly bit equality.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/sort.hpp"
#include "linalg/types.hpp"

namespace vorsk {

// Monotone map of the IEEE total order onto unsigned integers: negative values (sign
// bit set) reverse their order, positive ones sit above all of them.
inline std::uint64_t total_order_key(double v) {
  constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;
  if (std::isnan(v)) v = std::numeric_limits<double>::quiet_NaN();
  const auto bits = std::bit_cast<std::uint64_t>(v);
  return (bits & kSignBit) != 0 ? ~bits : bits | kSignBit;
}

// The value whose key this is: the inverse of the map above.
inline double value_of_total_order_key(std::uint64_t key) {
  constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;
  const std::uint64_t bits = (key & kSignBit) != 0 ? key & ~kSignBit : ~key;
  return std::bit_cast<double>(bits);
}

// The levels' keys, sorted and distinct.
inline std::vector<std::uint64_t> level_keys(const VectorView& column) {
  std::vector<std::uint64_t> keys(static_cast<std::size_t>(column.size()));
  for (Index i = 0; i < column.size(); ++i) {
    keys[static_cast<std::size_t>(i)] = total_order_key(column[i]);
  }
  // Partly sorted when asked to stop; the caller's scope reports the stop.
  if (!sort_polled(keys.begin(), keys.end())) return keys;
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

}  // namespace vorsk
