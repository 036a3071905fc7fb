#pragma once
// Damped Newton minimisation of a smooth criterion over an unconstrained vector (the
// log smoothing parameters, or those joined with transformed shape parameters).
//
// Each iteration: stop if max|g| < 5e-7·(1 + |f|) or, after 3 accepted steps, if f
// changed by less than 1e-7 relative; otherwise δ = −Ĥ⁻¹·g with Ĥ the Hessian whose
// eigenvalues are floored at 1e-8, capped to max|δ| ≤ 5, and halved from t = 1 until
// f(x + t·δ) < f − 1e-10·|f| (giving up below t = 0.001).

#include <cstdint>
#include <functional>

#include "common/result.hpp"
#include "linalg/types.hpp"
#include "score/score.hpp"

namespace vorsk {

struct OuterSettings {
  double gradient_tol = 5e-7;         // converged when max|g| < gradient_tol·(1 + |f|)
  double change_tol = 1e-7;           // converged when |Δf|/max(|f|, 1) < change_tol ...
  std::uint64_t change_min_steps = 3;  // ... once this many steps have been accepted
  double max_step = 5.0;              // cap on max|δ|
  double sufficient_decrease = 1e-10;  // accept when f_t < f − sufficient_decrease·|f|
  double min_step_factor = 0.001;     // the line search gives up below this factor
  int max_trials = 20;                // hard cap on trials per iteration
  double loose_gradient_tol = 0.001;  // converged flag after a failed line search
  std::uint64_t max_iterations = 50;  // accepted steps before NotConverged
  // Each accepted step is reported as an "outer step" with the figures its evaluation
  // noted (see common/progress.hpp); off for searches inside another iteration.
  bool report_steps = true;
  // Where the criterion's value is known only to this much (absolute), a full Newton step
  // that does not raise it by more and lowers max|g| is taken: near the optimum the
  // decrease a step promises is below the value's rounding, and the gradient still points
  // the way. Zero: every step must lower the value.
  double value_noise = 0.0;
};

// Why the iteration stopped. A failed line search ends converged when the loose
// gradient test passes; a parameter running off toward a bound typically ends there
// with the loose test failed, or at the cap.
enum class StopReason {
  GradientTest,
  ChangeTest,
  LineSearchLoosePassed,
  LineSearchLooseFailed,
  IterationCap,
};

// Defaults describe an iteration that never ran.
struct OuterResult {
  Vector x;
  double value = 0.0;
  double grad_norm = 0.0;
  std::uint64_t iterations = 0;
  bool converged = false;
  StopReason stop = StopReason::GradientTest;
};

using Evaluator = std::function<Result<ScoreWithHessian>(const Vector&)>;
// Fills in the Hessian at x of an evaluation whose value and gradient are known. With
// one, the evaluator may leave the Hessian empty: it is formed only at the start and at
// trial points the line search accepts (an error here rejects the trial as an error of
// the evaluator would), so rejected trials do not pay for it.
using HessianCompletion = std::function<Status(const Vector&, ScoreWithHessian&)>;

// max_i |v_i| folded from 0, NaN entries ignored.
double inf_norm(const VectorView& v);

// Σ_k max(e_k, 1e-8)·v_k·v_kᵀ over the eigenpairs of the symmetrised Hs.
Matrix make_positive_definite(const MatrixView& hs);

// The iteration; reaching the cap of accepted steps is NotConverged.
Result<OuterResult> outer_newton(const Evaluator& evaluate, const Vector& x0,
                                 const OuterSettings& settings = {},
                                 const HessianCompletion& hessian = {});
// The same, but the cap ends with a record (stop = IterationCap, converged = false).
Result<OuterResult> outer_newton_record(const Evaluator& evaluate, const Vector& x0,
                                        const OuterSettings& settings = {},
                                        const HessianCompletion& hessian = {});

}  // namespace vorsk
