#include "linalg/lower_product.hpp"

#if defined(__x86_64__) && defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#define VORSK_LOWER_PRODUCT 1
#endif

namespace vorsk {

#ifdef VORSK_LOWER_PRODUCT

namespace {

// Lanes 0..count−1 of a 4-wide load or store.
__m256i lane_mask(std::ptrdiff_t count) {
  return _mm256_setr_epi64x(count > 0 ? -1 : 0, count > 1 ? -1 : 0, count > 2 ? -1 : 0, count > 3 ? -1 : 0);
}

// Rows a0..a0+kRowsA−1 of C against columns b0..b0+7 (those below p), summed
// over the block's rows: eight accumulators of four lanes.
template <int kRowsA>
void tile(const double* t, std::ptrdiff_t ldt, const double* x, std::ptrdiff_t ldx, std::ptrdiff_t rows,
          std::ptrdiff_t a0, std::ptrdiff_t b0, std::ptrdiff_t p, double* c, std::ptrdiff_t ldc) {
  const std::ptrdiff_t cols = p - b0 < 8 ? p - b0 : 8;
  const __m256i mask0 = lane_mask(cols);
  const __m256i mask1 = lane_mask(cols - 4);
  __m256d acc[kRowsA][2];
  for (int r = 0; r < kRowsA; ++r) acc[r][0] = acc[r][1] = _mm256_setzero_pd();
  for (std::ptrdiff_t i = 0; i < rows; ++i) {
    const double* xi = x + i * ldx + b0;
    const __m256d x0 = _mm256_maskload_pd(xi, mask0);
    const __m256d x1 = _mm256_maskload_pd(xi + 4, mask1);
    const double* ti = t + i * ldt + a0;
    for (int r = 0; r < kRowsA; ++r) {
      const __m256d tr = _mm256_broadcast_sd(ti + r);
      acc[r][0] = _mm256_fmadd_pd(tr, x0, acc[r][0]);
      acc[r][1] = _mm256_fmadd_pd(tr, x1, acc[r][1]);
    }
  }
  alignas(32) double sums[8];
  for (int r = 0; r < kRowsA; ++r) {
    _mm256_store_pd(sums, acc[r][0]);
    _mm256_store_pd(sums + 4, acc[r][1]);
    const std::ptrdiff_t a = a0 + r;
    double* row = c + a * ldc;
    for (std::ptrdiff_t j = 0; j < cols; ++j)
      if (b0 + j <= a) row[b0 + j] += sums[j];
  }
}

}  // namespace

bool lower_product_available() {
  static const bool available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return available;
}

void add_lower_product(const double* t, std::ptrdiff_t ldt, const double* x, std::ptrdiff_t ldx,
                       std::ptrdiff_t rows, std::ptrdiff_t p, double* c, std::ptrdiff_t ldc) {
  for (std::ptrdiff_t a0 = 0; a0 < p; a0 += 4) {
    const std::ptrdiff_t rows_a = p - a0 < 4 ? p - a0 : 4;
    // Column tiles that reach the lower triangle of these rows.
    for (std::ptrdiff_t b0 = 0; b0 < a0 + rows_a; b0 += 8) {
      switch (rows_a) {
        case 4: tile<4>(t, ldt, x, ldx, rows, a0, b0, p, c, ldc); break;
        case 3: tile<3>(t, ldt, x, ldx, rows, a0, b0, p, c, ldc); break;
        case 2: tile<2>(t, ldt, x, ldx, rows, a0, b0, p, c, ldc); break;
        default: tile<1>(t, ldt, x, ldx, rows, a0, b0, p, c, ldc); break;
      }
    }
  }
}

#else

bool lower_product_available() { return false; }

void add_lower_product(const double*, std::ptrdiff_t, const double*, std::ptrdiff_t, std::ptrdiff_t,
                       std::ptrdiff_t, double*, std::ptrdiff_t) {}

#endif

}  // namespace vorsk
