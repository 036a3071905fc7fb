#pragma once
// The dense block of the weighted cross-product Xᵀ·W·X with 256-bit fused multiply-adds,
// for processors that have them. Its file is compiled for AVX2 and FMA and defines
// nothing of external linkage but the two functions below (no inline or template code
// shared with other files), so that nothing compiled for those instructions can be linked
// in place of the portable code; callers ask `lower_product_available` first.

#include <cstddef>
#include <cstdint>

namespace vorsk {

// True when the processor runs AVX2 and FMA instructions (and this build has the kernel).
bool lower_product_available();

// C[a·ldc + b] += Σ_i t[i·ldt + a]·x[i·ldx + b] for 0 ≤ b ≤ a < p and 0 ≤ i < rows: the
// lower triangle of T·X_block, with column i of T (length p) at t + i·ldt and row i of
// the block at x + i·ldx. Entries above the diagonal are left alone.
void add_lower_product(const double* t, std::ptrdiff_t ldt, const double* x, std::ptrdiff_t ldx,
                       std::ptrdiff_t rows, std::ptrdiff_t p, double* c, std::ptrdiff_t ldc);

// The structured cross-product of two parts whose runs are four long: for each row i in
// [first, last) and run pairs (ra, rb) (rb ≤ ra when `same`), the 4 × 4 block of
// g at row start_a[i·runs_a + ra], column start_b[i·runs_b + rb] gains
// w_i·a_run ⊗ b_run. g points at the parts' corner of G, whose rows are ld apart.
void add_run_pairs4(const double* w, const std::int32_t* start_a, const double* value_a, std::ptrdiff_t runs_a,
                    const std::int32_t* start_b, const double* value_b, std::ptrdiff_t runs_b, bool same,
                    std::ptrdiff_t first, std::ptrdiff_t last, double* g, std::ptrdiff_t ld);

}  // namespace vorsk
