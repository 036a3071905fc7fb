#pragma once
// The sum-to-zero constraint of a spline block: c = 1ᵀ·B at the training rows, and an
// orthonormal basis Z of {β : cᵀβ = 0} from one Householder reflection. Callers apply
// B·Z to the block and (Zᵀ·S)·Z to its penalty.

#include "linalg/types.hpp"

namespace vorsk {

// Column sums of the raw basis block.
Vector constraint_vector(const MatrixView& b);

// ‖B‖∞²/‖S‖∞ (largest absolute row sums, NaN rows left out; 1 when S is zero): the
// factor that makes a spline's smoothing parameter comparable whatever the units of x.
double penalty_scale(const Matrix& b, const Matrix& s);
// ‖B‖∞: the largest absolute row sum, NaN row sums left out.
double max_abs_row_sum(const Matrix& b);
// The same from ‖B‖∞ already taken.
double penalty_scale(double b_norm, const Matrix& s);

// q × (q−1) null-space basis of cᵀ; the first q−1 identity columns when ‖c‖ < 2⁻⁵².
Matrix centring_matrix(const VectorView& c);
// The same, or the q × q identity when no sums are given: a term left uncentred (a
// smooth times a varying by-variable, whose intercept is not the model's).
Matrix centring_or_identity(const VectorView& c, Index q);

}  // namespace vorsk
