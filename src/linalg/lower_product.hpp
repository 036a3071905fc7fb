#pragma once
// The dense block of the weighted cross-product Xᵀ·W·X with 256-bit fused multiply-adds,
// for processors that have them. Its file is compiled for AVX2 and FMA and defines
// nothing of external linkage but the two functions below (no inline or template code
// shared with other files), so that nothing compiled for those instructions can be linked
// in place of the portable code; callers ask `lower_product_available` first.

#include <cstddef>

namespace vorsk {

// True when the processor runs AVX2 and FMA instructions (and this build has the kernel).
bool lower_product_available();

// C[a·ldc + b] += Σ_i t[i·ldt + a]·x[i·ldx + b] for 0 ≤ b ≤ a < p and 0 ≤ i < rows: the
// lower triangle of T·X_block, with column i of T (length p) at t + i·ldt and row i of
// the block at x + i·ldx. Entries above the diagonal are left alone.
void add_lower_product(const double* t, std::ptrdiff_t ldt, const double* x, std::ptrdiff_t ldx,
                       std::ptrdiff_t rows, std::ptrdiff_t p, double* c, std::ptrdiff_t ldc);

}  // namespace vorsk
