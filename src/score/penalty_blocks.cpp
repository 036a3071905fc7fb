/*
 * Groups penalty matrices that touch common coefficient rows into shared blocks, and computes
 * log|S_λ|₊ with its slope and curvature in ρ. find_penalty_blocks runs first: it merges penalties
 * by their nonzero rows, fixes each block's rank from the unit-weight sum, and stores each penalty
 * projected onto that sum's range. penalty_log_pseudo_det then reuses those blocks at every ρ. A
 * lone penalty adds r_j·ρ_j + c_j; a block adds its exact value, which block_log_pseudo_det takes
 * from a Cholesky factor of the projected sum, or else from an eigendecomposition of S_λ on the
 * block's rows.
 */
#include "score/penalty_blocks.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>

#include "design/design.hpp"
#include "linalg/lapack.hpp"

namespace vorsk {

// Rows with any nonzero entry; a NaN entry also counts, so a penalty holding NaN keeps its rows. A
// 3×3 matrix that is nonzero only at (1,1) gives {1}.
std::vector<Index> penalty_support(const MatrixView& s) {
  std::vector<Index> rows;
  for (Index i = 0; i < s.rows(); ++i) {
    bool used = false;
    for (Index c = 0; c < s.cols() && !used; ++c) used = s(i, c) != 0.0 || std::isnan(s(i, c));
    if (used) rows.push_back(i);
  }
  return rows;
}

namespace {

// Σ_k weights[k]·S, with S the k-th penalty of the block, taken on the block's rows only; weights
// are indexed by position in block.penalties, not by penalty number.
Matrix block_sum(const SharedBlock& block, const std::vector<Matrix>& penalties, const Vector& weights) {
  const auto w = static_cast<Index>(block.rows.size());
  Matrix s = Matrix::Zero(w, w);
  for (std::size_t k = 0; k < block.penalties.size(); ++k) {
    const Matrix& full = penalties[static_cast<std::size_t>(block.penalties[k])];
    for (Index a = 0; a < w; ++a)
      for (Index b = 0; b < w; ++b) s(a, b) += weights[static_cast<Index>(k)] * full(block.rows[a], block.rows[b]);
  }
  return s;
}

}  // namespace

Result<PenaltyBlocks> find_penalty_blocks(const std::vector<Matrix>& penalties,
                                          const std::vector<std::uint64_t>& ranks, Index p) {
  const std::size_t m = penalties.size();
  std::vector<std::vector<Index>> support(m);
  for (std::size_t j = 0; j < m; ++j) support[j] = penalty_support(penalties[j]);
  // Union of penalties that share a row.
  std::vector<std::size_t> parent(m);
  std::iota(parent.begin(), parent.end(), std::size_t{0});
  auto root = [&parent](std::size_t j) {
    while (parent[j] != j) j = parent[j] = parent[parent[j]];
    return j;
  };
  // Records the first penalty to use each row; a later penalty that uses the same row is merged
  // into its set. Every support row must be below p. Example: supports {0,1}, {1,2} and {5} give
  // one set of penalties 0 and 1, with penalty 2 alone.
  std::vector<int> owner(static_cast<std::size_t>(p), -1);
  for (std::size_t j = 0; j < m; ++j)
    for (Index r : support[j]) {
      int& o = owner[static_cast<std::size_t>(r)];
      if (o < 0) o = static_cast<int>(j);
      else parent[root(j)] = root(static_cast<std::size_t>(o));
    }

  PenaltyBlocks out;
  out.block_of.assign(m, -1);
  std::vector<int> shared_of_root(m, -1);
  for (std::size_t j = 0; j < m; ++j) {
    const std::size_t r = root(j);
    bool alone = true;
    // A penalty is shared only if some other penalty has the same root; this check is quadratic in
    // m.
    for (std::size_t i = 0; i < m && alone; ++i) alone = i == j || root(i) != r;
    if (alone) continue;
    if (shared_of_root[r] < 0) {
      shared_of_root[r] = static_cast<int>(out.shared.size());
      out.shared.emplace_back();
    }
    SharedBlock& block = out.shared[static_cast<std::size_t>(shared_of_root[r])];
    block.penalties.push_back(static_cast<Index>(j));
    // Rows may repeat across the block's penalties; they are sorted and deduplicated below.
    block.rows.insert(block.rows.end(), support[j].begin(), support[j].end());
    out.block_of[j] = shared_of_root[r];
  }
  // Sums the ranks of the penalties that stand alone; each shared block adds its own rank once
  // instead.
  std::uint64_t total = 0;
  for (std::size_t j = 0; j < m; ++j)
    if (out.block_of[j] < 0) total += ranks[j];
  for (SharedBlock& block : out.shared) {
    std::sort(block.rows.begin(), block.rows.end());
    block.rows.erase(std::unique(block.rows.begin(), block.rows.end()), block.rows.end());
    // The rank and the range are taken once, at unit weights, and reused for every ρ.
    const Matrix s = block_sum(block, penalties, Vector::Ones(static_cast<Index>(block.penalties.size())));
    auto decomposition = eigh(s);
    if (failed(decomposition)) return VorskError::internal("penalty eigendecomposition failed");
    const Eigh e = take(std::move(decomposition));
    block.rank = rank_logdet_of_eigenvalues(e.values).rank;
    total += block.rank;
    // Ascending eigenvalues: the range is spanned by the last r_B eigenvectors.
    const Index w = s.rows();
    const Index r = static_cast<Index>(std::min<std::uint64_t>(block.rank, static_cast<std::uint64_t>(w)));
    const Matrix u = e.vectors.rightCols(r);
    for (const Index j : block.penalties) {
      // A one-penalty block over the same rows cuts S_j down to the block's coordinates, and P_j =
      // Uᵀ·S_j·U is then r×r.
      const Matrix sj = block_sum(SharedBlock{{j}, block.rows, 0, {}}, penalties, Vector::Ones(1));
      const Matrix sj_u = sj * u;
      block.projected.push_back(u.transpose() * sj_u);
    }
  }
  // p minus the summed ranks, held at zero when they exceed p rather than wrapping the unsigned
  // value. Example: p = 10, lone ranks summing to 3 and one block of rank 4 give 3.
  out.null_space_dim = total > static_cast<std::uint64_t>(p) ? 0 : static_cast<std::uint64_t>(p) - total;
  return out;
}

namespace {

// The block's second derivatives from its (pseudo-)inverse and each penalty's matrix on
// the same coordinates.
Matrix block_curvature(const Matrix& inverse, const std::vector<Matrix>& parts, const Vector& lambda,
                       const Vector& traces) {
  const auto m = static_cast<Index>(parts.size());
  std::vector<Matrix> a;
  a.reserve(parts.size());
  for (const Matrix& part : parts) a.push_back(inverse * part);
  Matrix out(m, m);
  for (Index j = 0; j < m; ++j)
    for (Index k = 0; k <= j; ++k) {
      // Σ A_j(a,b)·A_k(b,a) is tr(A_j·A_k), so each entry is δ_jk·λ_j·tr(M⁻¹P_j) −
      // λ_j·λ_k·tr(M⁻¹P_j·M⁻¹P_k), the second derivative of log|M| in ρ; the lower triangle is
      // filled and mirrored.
      const double t = a[static_cast<std::size_t>(j)].cwiseProduct(a[static_cast<std::size_t>(k)].transpose()).sum();
      out(j, k) = out(k, j) = (j == k ? traces[j] : 0.0) - lambda[j] * lambda[k] * t;
    }
  return out;
}

// log|M| and λ_j·tr(M⁻¹·P_j) with M = Σ_j λ_j·P_j, P_j the projected penalties; absent
// when M is not numerically positive definite.
std::optional<BlockLogDet> projected_log_det(const SharedBlock& block, const Vector& lambda, bool curvature) {
  const auto m = static_cast<Index>(block.penalties.size());
  if (block.projected.size() != block.penalties.size()) return std::nullopt;
  const Index r = block.projected.empty() ? 0 : block.projected.front().rows();
  Matrix total = Matrix::Zero(r, r);
  for (Index k = 0; k < m; ++k) total += lambda[k] * block.projected[static_cast<std::size_t>(k)];
  // A failed factor means the sum is not numerically positive definite at this λ, and the caller
  // takes the eigendecomposition path.
  auto factor = cholesky_lower(total);
  if (failed(factor)) return std::nullopt;
  const Matrix& l = std::get<0>(factor);
  BlockLogDet out;
  for (Index i = 0; i < r; ++i) out.log_det += std::log(l(i, i));
  out.log_det *= 2.0;
  auto inverse = inverse_from_cholesky(l);
  if (failed(inverse)) return std::nullopt;
  const Matrix& inv = std::get<0>(inverse);
  out.traces.resize(m);
  for (Index k = 0; k < m; ++k)
    out.traces[k] = lambda[k] * inv.cwiseProduct(block.projected[static_cast<std::size_t>(k)]).sum();
  if (!std::isfinite(out.log_det) || !out.traces.allFinite()) return std::nullopt;
  if (curvature) out.curvature = block_curvature(inv, block.projected, lambda, out.traces);
  return out;
}

}  // namespace

Result<BlockLogDet> block_log_pseudo_det(const SharedBlock& block, const std::vector<Matrix>& penalties,
                                         const VectorView& rho, bool curvature) {
  const auto m = static_cast<Index>(block.penalties.size());
  Vector lambda(m);
  for (Index k = 0; k < m; ++k) lambda[k] = std::exp(rho[block.penalties[static_cast<std::size_t>(k)]]);
  if (auto fast = projected_log_det(block, lambda, curvature)) return *std::move(fast);
  const Matrix s = block_sum(block, penalties, lambda);
  auto decomposition = eigh(s);
  if (failed(decomposition)) return VorskError::internal("penalty eigendecomposition failed");
  const Eigh e = take(std::move(decomposition));
  const Index w = s.rows();
  // The rank fixed by find_penalty_blocks decides how many eigenvalues enter, whatever the current
  // λ.
  const Index r = static_cast<Index>(std::min<std::uint64_t>(block.rank, static_cast<std::uint64_t>(w)));
  BlockLogDet out;
  // Ascending eigenvalues: the r largest are the last r. Their pseudo-inverse gives
  // ∂ log|S_λ|₊/∂ρ_j = λ_j·tr(S_λ⁺·S_j).
  Matrix pinv = Matrix::Zero(w, w);
  for (Index k = w - r; k < w; ++k) {
    out.log_det += std::log(e.values[k]);
    pinv.noalias() += (1.0 / e.values[k]) * e.vectors.col(k) * e.vectors.col(k).transpose();
  }
  out.traces.resize(m);
  for (Index k = 0; k < m; ++k) {
    const Matrix& full = penalties[static_cast<std::size_t>(block.penalties[static_cast<std::size_t>(k)])];
    double t = 0.0;
    for (Index a = 0; a < w; ++a)
      for (Index b = 0; b < w; ++b) t += pinv(a, b) * full(block.rows[b], block.rows[a]);
    out.traces[k] = lambda[k] * t;
  }
  if (curvature) {
    std::vector<Matrix> parts;
    for (const Index j : block.penalties)
      parts.push_back(block_sum(SharedBlock{{j}, block.rows, 0, {}}, penalties, Vector::Ones(1)));
    out.curvature = block_curvature(pinv, parts, lambda, out.traces);
  }
  return out;
}

Result<LogPseudoDet> penalty_log_pseudo_det(const std::vector<Matrix>& penalties,
                                            const std::vector<std::uint64_t>& ranks,
                                            const std::vector<double>& log_dets, const PenaltyBlocks& blocks,
                                            const VectorView& rho, bool curvature) {
  const auto m = static_cast<Index>(penalties.size());
  LogPseudoDet out;
  out.slope.resize(m);
  if (curvature) out.curvature = Matrix::Zero(m, m);
  for (Index j = 0; j < m; ++j) {
    const auto jj = static_cast<std::size_t>(j);
    // An empty block_of treats every penalty as alone. A lone penalty's value is r_j·ρ_j + c_j and
    // its slope r_j: r = 2, ρ = 1 and c = 0.5 give 2.5 and 2. Its curvature stays zero.
    if (!blocks.block_of.empty() && blocks.block_of[jj] >= 0) continue;
    out.slope[j] = static_cast<double>(ranks[jj]);
    out.value += out.slope[j] * rho[j] + log_dets[jj];
  }
  for (const SharedBlock& block : blocks.shared) {
    VORSK_ASSIGN_OR_RETURN(const BlockLogDet b, block_log_pseudo_det(block, penalties, rho, curvature));
    out.value += b.log_det;
    for (std::size_t k = 0; k < block.penalties.size(); ++k) {
      // A shared penalty's slope is λ_j·tr(S_λ⁺·S_j). Curvature is filled only within a block;
      // entries between different blocks stay zero.
      out.slope[block.penalties[k]] = b.traces[static_cast<Index>(k)];
      if (!curvature) continue;
      for (std::size_t l = 0; l < block.penalties.size(); ++l)
        out.curvature(block.penalties[k], block.penalties[l]) = b.curvature(static_cast<Index>(k), static_cast<Index>(l));
    }
  }
  return out;
}

}  // namespace vorsk
