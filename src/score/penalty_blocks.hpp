#pragma once
// Penalties that act on the same coefficients (the two margin penalties of a tensor
// term) form one block. For such a block the score needs the exact log
// pseudo-determinant of Σ_j λ_j·S_j, whose rank r_B = rank(Σ_j S_j) does not depend on
// λ > 0; penalties on blocks of their own keep the closed forms r_j·ρ_j + c_j.

#include <cstdint>
#include <vector>

#include "common/result.hpp"
#include "design/design.hpp"
#include "linalg/input.hpp"
#include "linalg/kernels.hpp"
#include "linalg/types.hpp"

namespace vorsk {

struct SharedBlock {
  std::vector<Index> penalties;  // indices into the penalty list, ascending
  std::vector<Index> rows;       // coefficient indices the penalties touch, ascending
  std::uint64_t rank = 0;        // rank of Σ_j S_j on the block
  // Uᵀ·S_j·U per penalty of the block, U an orthonormal basis (the leading eigenvectors)
  // of the range of Σ_j S_j, which is the range of S_λ for every λ > 0: the non-zero
  // eigenvalues of S_λ are those of Uᵀ·S_λ·U, an r_B × r_B positive definite matrix.
  std::vector<Matrix> projected;
};

struct PenaltyBlocks {
  std::vector<SharedBlock> shared;  // blocks carrying two or more penalties
  std::vector<int> block_of;        // per penalty: index into `shared`, or -1
  std::uint64_t null_space_dim = 0;  // p − Σ single r_j − Σ shared r_B, floored at 0
};

// Rows of S that hold an entry that is non-zero or NaN.
std::vector<Index> penalty_support(const MatrixView& s);

// Groups penalties whose supports overlap; `ranks` are the single-penalty ranks.
Result<PenaltyBlocks> find_penalty_blocks(const std::vector<Matrix>& penalties,
                                          const std::vector<std::uint64_t>& ranks, Index p);

struct BlockLogDet {
  double log_det = 0.0;  // Σ log of the r_B largest eigenvalues of S_λ on the block
  Vector traces;         // per penalty of the block: λ_j·tr(S_λ⁺·S_j)
  // When asked: ∂²/∂ρ_j∂ρ_k = δ_jk·λ_j·tr(S_λ⁺·S_j) − λ_j·λ_k·tr(S_λ⁺·S_j·S_λ⁺·S_k).
  Matrix curvature;
};
// From the Cholesky factor of Uᵀ·S_λ·U; if that is not numerically positive definite
// (λ ratios near the limits of double precision), from the eigenvalues of S_λ itself.

Result<BlockLogDet> block_log_pseudo_det(const SharedBlock& block, const std::vector<Matrix>& penalties,
                                         const VectorView& rho, bool curvature = false);

struct LogPseudoDet {
  double value = 0.0;  // log|S_λ|₊
  Vector slope;        // ∂/∂ρ_j
  Matrix curvature;    // ∂²/∂ρ_j∂ρ_k when asked (non-zero within shared blocks only)
};
// log|S_λ|₊ over every penalty: r_j·ρ_j + c_j for a penalty on a block of its own, the
// exact log pseudo-determinant for a shared block.
Result<LogPseudoDet> penalty_log_pseudo_det(const std::vector<Matrix>& penalties,
                                            const std::vector<std::uint64_t>& ranks,
                                            const std::vector<double>& log_dets, const PenaltyBlocks& blocks,
                                            const VectorView& rho, bool curvature = false);

// What a score problem reads of a design's penalties, before they move into its inner
// problem: their ranks and log-determinants, the blocks of shared coefficients and the
// null-space dimension.
template <typename Problem>
Status take_penalty_structure(Problem& problem, const Design& design) {
  VORSK_ASSIGN_OR_RETURN(problem.blocks,
                         find_penalty_blocks(design.penalties, design.penalty_ranks, design.model_matrix.cols()));
  problem.penalty_ranks = design.penalty_ranks;
  problem.penalty_log_dets = design.penalty_log_dets;
  problem.null_space_dim = problem.blocks.null_space_dim;
  return Status::success();
}

// The same, then the design's model matrix, penalties (with their spans) and the
// response move into the problem's inner fit.
template <typename Problem>
Status take_design(Problem& problem, Design& design, const InputVector& y) {
  VORSK_RETURN_IF_ERROR(take_penalty_structure(problem, design));
  problem.inner.spans = penalty_spans(design.penalties);
  problem.inner.penalties = std::move(design.penalties);
  problem.inner.x = std::move(design.model_matrix);
  problem.inner.y = y.to_vector();
  return Status::success();
}

}  // namespace vorsk
