#pragma once
// The inner fit of the extended log-F family: Newton directions from the family's
// working weights, a relative ridge of 1e-7 on the Hessian, and a backtracking line
// search on the penalised objective. The softened pinball loss is far from quadratic
// where it bends, so the step is judged by the objective itself, not by a deviance test.

#include <cstdint>
#include <optional>
#include <vector>

#include "common/result.hpp"
#include "family/elf.hpp"
#include "inner/inner_fit.hpp"

namespace vorsk {

struct ArmijoSettings {
  std::uint64_t max_iter = 50;      // 0 skips the iteration
  double tol = 1e-7;                // on the largest coefficient change
  std::uint64_t max_halvings = 20;  // step-length halvings per line search
};

struct ElfProblem {
  std::vector<Matrix> penalties;
  std::vector<PenaltySpan> spans;  // where each S_j is non-zero; empty: anywhere
  ModelMatrix x;
  Vector y;
  std::optional<Vector> beta_start;  // zero when absent
  // Weights of the loss terms (a weighted likelihood) and a known part of η = X·β + offset;
  // the fits of one smooth have neither.
  std::optional<Vector> prior_weights;
  std::optional<Vector> offset;
  ArmijoSettings settings;
  Elf family;
};

// J(β) = Σ_i w_i·2·ρ(y_i − η_i)/σ + βᵀ·S_λ·β with η = X·β (+ offset); +∞ as soon as one
// loss term is not finite.
double elf_objective(const ElfProblem& problem, const MatrixView& s_lambda, const VectorView& beta);

// β̂ at ρ. The deviance and working_rss are both Σ_i 2·ρ(r_i)/σ; the factor carries the
// ridge. A fit that hit its iteration cap or a failed line search is returned unconverged.
Result<InnerFit> armijo_fit(const ElfProblem& problem, const VectorView& rho);

}  // namespace vorsk
