#pragma once
// The acceptance rule PIRLS and the full-Newton solver share: a candidate β is halved
// toward the last accepted iterate while its penalised deviance P or some η_i is not
// finite or (after the first iteration) P rises by more than τ = (|P_old| + 0.1)·10·2⁻²⁶.

#include <cmath>

#include "linalg/types.hpp"

namespace vorsk {

inline constexpr int kMaxHalvings = 100;

// A candidate β under test: its deviance, its penalised deviance P = D + βᵀS_λβ, and
// whether every η_i (with μ_i and d_i where the solver forms them) is finite.
struct StepCandidate {
  double deviance = 0.0;
  double penalised = 0.0;
  bool finite = true;
};

inline StepCandidate penalised_candidate(double deviance, bool finite, const Vector& beta, const Matrix& s_lambda) {
  return StepCandidate{deviance, deviance + beta.dot(s_lambda * beta), finite};
}
inline constexpr double kSqrtEpsilon = 1.4901161193847656e-08;  // 2⁻²⁶

// Whether a candidate must be halved: P or some η_i not finite, or (after the first
// iteration) P above P_old by more than τ.
inline bool step_rejected(const StepCandidate& c, bool first_iteration, double p_old) {
  const double tau = ((std::abs(p_old) + 0.1) * 10.0) * kSqrtEpsilon;
  return !std::isfinite(c.penalised) || !c.finite || (!first_iteration && c.penalised - p_old > tau);
}

// Halves `beta` (re-evaluating `c` each time) until the candidate is acceptable or the
// halvings run out; true when it is acceptable.
template <typename Evaluate>
bool halve_until_accepted(Vector& beta, const Vector& beta_old, StepCandidate& c, bool first_iteration,
                          double p_old, Evaluate&& evaluate) {
  auto rejected = [&] { return step_rejected(c, first_iteration, p_old); };
  for (int halvings = 0; rejected() && halvings < kMaxHalvings; ++halvings) {
    beta = (beta + beta_old) * 0.5;
    c = evaluate(beta);
  }
  return !rejected();
}

}  // namespace vorsk
