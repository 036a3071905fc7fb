#pragma once
// Sorting that a request to stop can interrupt: a column of millions of values takes
// a second or more to sort, too long to wait on after Ctrl-C.

#include <algorithm>
#include <cstddef>
#include <functional>

#include "common/cancel.hpp"

namespace vorsk {

// Sorts [first, last) by `less`: runs of 2¹⁶ elements first, then merges of neighbouring
// runs, polling between them. False, with the range partly sorted, when asked to stop.
// Up to 2¹⁶ elements this is one std::sort.
template <typename It, typename Less = std::less<>>
bool sort_polled(It first, It last, Less less = {}) {
  constexpr std::ptrdiff_t kRun = std::ptrdiff_t{1} << 16;
  const std::ptrdiff_t n = last - first;
  for (std::ptrdiff_t start = 0; start < n; start += kRun) {
    if (start > 0 && cancel_requested()) return false;
    std::sort(first + start, first + std::min(n, start + kRun), less);
  }
  for (std::ptrdiff_t width = kRun; width < n; width *= 2) {
    for (std::ptrdiff_t start = 0; start + width < n; start += 2 * width) {
      if (cancel_requested()) return false;
      std::inplace_merge(first + start, first + start + width, first + std::min(n, start + 2 * width), less);
    }
  }
  return true;
}

}  // namespace vorsk
