/*
 * Adds the lower triangle of T·X_block into C with AVX2 fused multiply-adds, and 4 × 4 run pairs
 * into G. add_lower_product walks C in bands of four rows. For each band it visits only the
 * eight-column tiles that reach the band's lower triangle. Each tile sums all block rows in
 * registers, then adds to C once. When the build lacks AVX2 and FMA, both kernels do nothing and
 * lower_product_available reports false.
 */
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
  // count 2 sets lanes 0 and 1, and count ≤ 0 sets none, so a masked load reads nothing and yields
  // zeros.
  return _mm256_setr_epi64x(count > 0 ? -1 : 0, count > 1 ? -1 : 0, count > 2 ? -1 : 0, count > 3 ? -1 : 0);
}

// Rows a0..a0+kRowsA−1 of C against columns b0..b0+7 (those below p), summed
// over the block's rows: eight accumulators of four lanes.
template <int kRowsA>
void tile(const double* t, std::ptrdiff_t ldt, const double* x, std::ptrdiff_t ldx, std::ptrdiff_t rows,
          std::ptrdiff_t a0, std::ptrdiff_t b0, std::ptrdiff_t p, double* c, std::ptrdiff_t ldc) {
  const std::ptrdiff_t cols = p - b0 < 8 ? p - b0 : 8;
  const __m256i mask0 = lane_mask(cols);
  // This mask is empty when cols ≤ 4, which keeps reads below column p: p = 10, b0 = 8 gives cols
  // 2, so only lanes 0–1 of mask0 are set.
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
  // The buffer is aligned for the aligned store. Lanes then go to C one at a time, only where b0 +
  // j ≤ a and j < cols.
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
  // Tested once, on the first call, against the running processor.
  static const bool available = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return available;
}

void add_lower_product(const double* t, std::ptrdiff_t ldt, const double* x, std::ptrdiff_t ldx,
                       std::ptrdiff_t rows, std::ptrdiff_t p, double* c, std::ptrdiff_t ldc) {
  for (std::ptrdiff_t a0 = 0; a0 < p; a0 += 4) {
    // p = 10 gives bands at a0 = 0, 4 and 8, the last of two rows.
    const std::ptrdiff_t rows_a = p - a0 < 4 ? p - a0 : 4;
    // Column tiles that reach the lower triangle of these rows.
    for (std::ptrdiff_t b0 = 0; b0 < a0 + rows_a; b0 += 8) {
      // The band height is a template argument so that the accumulator loops unroll.
      switch (rows_a) {
        case 4: tile<4>(t, ldt, x, ldx, rows, a0, b0, p, c, ldc); break;
        case 3: tile<3>(t, ldt, x, ldx, rows, a0, b0, p, c, ldc); break;
        case 2: tile<2>(t, ldt, x, ldx, rows, a0, b0, p, c, ldc); break;
        default: tile<1>(t, ldt, x, ldx, rows, a0, b0, p, c, ldc); break;
      }
    }
  }
}

void add_run_pairs4(const double* w, const std::int32_t* start_a, const double* value_a, std::ptrdiff_t runs_a,
                    const std::int32_t* start_b, const double* value_b, std::ptrdiff_t runs_b, bool same,
                    std::ptrdiff_t first, std::ptrdiff_t last, double* g, std::ptrdiff_t ld) {
  for (std::ptrdiff_t i = first; i < last; ++i) {
    const double wi = w[i];
    const std::int32_t* sa = start_a + i * runs_a;
    const std::int32_t* sb = start_b + i * runs_b;
    const double* va = value_a + i * runs_a * 4;
    const double* vb = value_b + i * runs_b * 4;
    for (std::ptrdiff_t ra = 0; ra < runs_a; ++ra) {
      double* rows = g + sa[ra] * ld;
      // The weight is folded into a's four values once per run, and each b run then updates four
      // rows of g, ld apart.
      const __m256d t0 = _mm256_set1_pd(wi * va[4 * ra]);
      const __m256d t1 = _mm256_set1_pd(wi * va[4 * ra + 1]);
      const __m256d t2 = _mm256_set1_pd(wi * va[4 * ra + 2]);
      const __m256d t3 = _mm256_set1_pd(wi * va[4 * ra + 3]);
      // With same, rb ≤ ra: run pairs on or below the diagonal, with diagonal pairs filling their
      // 4 × 4 block whole.
      const std::ptrdiff_t end = same ? ra + 1 : runs_b;
      for (std::ptrdiff_t rb = 0; rb < end; ++rb) {
        const __m256d v = _mm256_loadu_pd(vb + 4 * rb);
        double* d = rows + sb[rb];
        _mm256_storeu_pd(d, _mm256_fmadd_pd(t0, v, _mm256_loadu_pd(d)));
        _mm256_storeu_pd(d + ld, _mm256_fmadd_pd(t1, v, _mm256_loadu_pd(d + ld)));
        _mm256_storeu_pd(d + 2 * ld, _mm256_fmadd_pd(t2, v, _mm256_loadu_pd(d + 2 * ld)));
        _mm256_storeu_pd(d + 3 * ld, _mm256_fmadd_pd(t3, v, _mm256_loadu_pd(d + 3 * ld)));
      }
    }
  }
}

#else

// Without the kernel, both kernels below leave their outputs untouched.
bool lower_product_available() { return false; }

void add_run_pairs4(const double*, const std::int32_t*, const double*, std::ptrdiff_t, const std::int32_t*,
                    const double*, std::ptrdiff_t, bool, std::ptrdiff_t, std::ptrdiff_t, double*, std::ptrdiff_t) {}

void add_lower_product(const double*, std::ptrdiff_t, const double*, std::ptrdiff_t, std::ptrdiff_t,
                       std::ptrdiff_t, double*, std::ptrdiff_t) {}

#endif

}  // namespace vorsk
