#pragma once
// The fast fit: one pass over the rows per iteration (Gu's performance iteration).
//
// Each iteration makes one pass at the iterate β₀ (η = X·β₀ + o) for the sums of the
// working linear model z ~ N(X·β, φ·W⁻¹): G = XᵀWX, Xᵀ·W·r and rᵀ·W·r with
// r = z − X·β₀ the working residual, and the deviance there. Every free log λ is then
// selected by REML on that working model from those p × p quantities alone (Newton's
// method with the exact gradient and Hessian), and the penalised least-squares
// coefficients at the selected λ are the next iterate, halved toward β₀ while the
// penalised deviance rises. It stops when the coefficients no longer move on the scale
// of the working weights: Σ_i w_i·(Δη_i)² ≤ tol·D_p.
//
// Where the exact method profiles φ out of the deviance, so does the working model: near
// β₀ the deviance is D(β₀) − P₀ + ‖W^½(z − X·β)‖², P₀ the Pearson sum Σ_i w_i·(z_i − η_i)²
// at β₀ (the quadratic of Fisher scoring), so the criterion reads D_p + D(β₀) − P₀ where
// it reads a deviance. At the fixed point that is the exact method's D_p, and the
// stationarity conditions in ρ are the exact ones but for the change of W with ρ.
//
// Residuals are taken about β₀ rather than about zero so that the working model's
// residual sum of squares does not come from the difference of two large numbers.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "common/cancel.hpp"
#include "common/result.hpp"
#include "design/design.hpp"
#include "family/standard.hpp"
#include "inner/inner_fit.hpp"
#include "inner/pirls_impl.hpp"
#include "inner/step_halving.hpp"
#include "linalg/kernels.hpp"
#include "outer/standard_fit.hpp"
#include "outer/summaries.hpp"
#include "score/penalty_blocks.hpp"

namespace vorsk {

struct PerformanceSettings {
  std::uint64_t max_passes = 100;
  double tol = 1e-10;  // converged when Σ w·(Δη)² ≤ tol·D_p
};

// The sums of one pass at an iterate with η − o = X·β₀ (β₀ = 0 at the family's start).
struct WorkingSums {
  Matrix gram;      // XᵀWX
  Vector rhs;       // XᵀW·r
  double rss = 0.0;  // rᵀW·r
  double deviance = 0.0;  // D at the iterate
  double pearson = 0.0;   // Σ_i w_i·((y_i − μ_i)·g′(μ_i))²
};

// What the working model's criterion reads of the penalties.
struct PenaltyStructure {
  std::vector<Matrix> penalties;
  std::vector<PenaltySpan> spans;
  std::vector<std::uint64_t> penalty_ranks;
  std::vector<double> penalty_log_dets;
  PenaltyBlocks blocks;
  std::uint64_t null_space_dim = 0;
};

// The working model of one pass: its sums, the iterate they are taken about, the number
// of rows and how φ is found, as in the exact method's score.
struct WorkingModel {
  const PenaltyStructure& penalties;
  const WorkingSums& sums;
  const Vector& base;
  double n = 0.0;
  ScoreDispersion dispersion = ScoreDispersion::Fixed;
};

// D(β₀) − P₀: what turns the working model's D_p into the deviance's.
inline double deviance_shift(const WorkingSums& sums) { return sums.deviance - sums.pearson; }

// The working model's REML criterion at ρ with its derivatives and the coefficients.
// With H = G + S_λ, β̂ = H⁻¹·(Xᵀ·W·z), D_p = ‖W^½(z − X·β̂)‖² + β̂ᵀS_λβ̂ and
// D̃ = D_p + deviance_shift,
//   V = ½·[log|H| − log|S_λ|₊] + Ψ(D̃),  Ψ(D) = min_φ D/(2φ) − (M_p/2)·log(2πφ) − ℓ_s(φ)
// over φ as the family's score finds it: Ψ = D/2 for φ = 1, (n − M_p)/2·log D profiled,
// and the gamma saturated likelihood's stationary point. Ψ′ = 1/(2φ̂) by the envelope
// theorem; ∂D_p/∂ρ_j = λ_j·β̂ᵀS_jβ̂ and ∂²D_p/∂ρ_j∂ρ_k = δ_jk·∂D_p/∂ρ_j − 2·λ_j·λ_k·β̂ᵀS_jH⁻¹S_kβ̂.
struct WorkingFit {
  double value = 0.0;
  Vector gradient;
  Matrix hessian;
  Vector beta;
  Matrix factor;  // lower Cholesky factor of H
  double penalised_rss = 0.0;  // D_p
};
Result<WorkingFit> working_reml(const WorkingModel& model, const Vector& rho, bool hessian);

// ρ̂ of the working model by Newton's method over the free coordinates of `fixed` from ρ₀
// (every coordinate when `fixed` holds no entries), and the fit there.
Result<std::pair<Vector, WorkingFit>> select_working_rho(const WorkingModel& model, const Vector& rho0,
                                                         const FixedRho& fixed);

namespace performance_detail {

// w, r and the sums at (η, μ). At the family's start η is no X·β₀, and r = z − o.
template <Family F>
WorkingSums working_sums(const ModelMatrix& x, const F& f, const Vector& y, const Vector& pw, const Vector& eta,
                         const Vector& mu, const std::optional<Vector>& offset, bool at_start, double deviance,
                         Vector& w, Vector& r) {
  double rss = 0.0, pearson = 0.0;
  for (Index i = 0; i < y.size(); ++i) {
    if (stop_at_row(i)) break;
    const double gp = f.link_derivative(mu[i]);
    w[i] = pirls_detail::working_weight(f, pw[i], mu[i], gp);
    r[i] = (y[i] - mu[i]) * gp;
    pearson += w[i] * r[i] * r[i];
    if (at_start) r[i] += eta[i] - (offset ? (*offset)[i] : 0.0);
    rss += w[i] * r[i] * r[i];
  }
  const CrossProducts cp = weighted_crossproducts(x, w, r);
  return WorkingSums{cp.xtwx, cp.xtwz, rss, deviance, pearson};
}

}  // namespace performance_detail

// The fast fit of a standard family: the record, the last pass's μ and η at β̂, and
// each coefficient's share of the edf, as the exact route reports them.
template <StandardFamily F>
Result<StandardOutcome> fit_performance(Design design, std::uint64_t n_rows, const InputVector& y_in,
                                        const std::optional<Vector>& weights, const FitExtras& extras,
                                        const PerformanceSettings& settings = {}) {
  using namespace performance_detail;
  VORSK_RETURN_IF_ERROR(check_rows(n_rows, y_in, weights));
  VORSK_RETURN_IF_ERROR(check_response<F>(y_in));
  if (n_rows == 0) return VorskError::invalid_parameter("x and y have no rows; a fit needs observations");

  PenaltyStructure structure;
  VORSK_RETURN_IF_ERROR(take_penalty_structure(structure, design));
  structure.spans = penalty_spans(design.penalties);
  structure.penalties = std::move(design.penalties);
  const ModelMatrix x = std::move(design.model_matrix);
  const Vector y = y_in.to_vector();
  const std::optional<Vector> usable = usable_weights(weights);
  const Vector pw = prior_weights_or_ones(usable, x.rows());
  const std::optional<Vector>& offset = extras.offset;
  const Index n = x.rows();
  const Index p = x.cols();
  const auto m = static_cast<Index>(structure.penalties.size());
  const F f{};

  FixedRho fixed = extras.fixed;
  if (fixed.values.empty()) fixed.values.resize(static_cast<std::size_t>(m));
  Vector rho = fixed.embed(Vector::Constant(static_cast<Index>(fixed.free().size()),
                                            standard_detail::start_log_lambda<F>(y, usable)));

  Vector eta(n), mu(n), eta_c(n), mu_c(n), w(n), r(n);
  pirls_detail::start_point(f, y, eta, mu);
  WorkingSums sums = working_sums(x, f, y, pw, eta, mu, offset, true, deviance(f, y, mu, &pw), w, r);
  if (cancel_requested()) return VorskError::cancelled();
  Vector base = Vector::Zero(p);

  const auto evaluate = [&](const Matrix& s_lambda, const Vector& beta) {
    row_products(x, beta, eta_c);
    if (offset) eta_c += *offset;
    for (Index i = 0; i < n; ++i) {
      if (stop_at_row(i)) break;
      mu_c[i] = f.inverse_link(eta_c[i]);
    }
    const CandidateDeviance d = candidate_deviance(f, y, eta_c, mu_c, &pw);
    return penalised_candidate(d.deviance, d.finite, beta, s_lambda);
  };

  WorkingFit fit;
  bool converged = false;
  std::uint64_t passes = 1;
  for (;;) {
    if (cancel_requested()) return VorskError::cancelled();
    const WorkingModel model{structure, sums, base, static_cast<double>(n), F::kScoreDispersion};
    VORSK_ASSIGN_OR_RETURN(auto selected, select_working_rho(model, rho, fixed));
    rho = std::move(selected.first);
    fit = std::move(selected.second);
    const Vector delta = fit.beta - base;
    const double shift = delta.dot(sums.gram * delta);
    if (passes > 1 && shift <= settings.tol * std::max(fit.penalised_rss, std::numeric_limits<double>::min())) {
      converged = true;
      break;
    }
    if (passes >= settings.max_passes) break;
    const Matrix s_lambda = penalty_at(structure.penalties, rho, structure.spans, p);
    const double p_old = sums.deviance + base.dot(s_lambda * base);
    Vector beta = fit.beta;
    const auto candidate = [&](const Vector& b) { return evaluate(s_lambda, b); };
    StepCandidate c = candidate(beta);
    if (!halve_until_accepted(beta, base, c, passes == 1, p_old, candidate)) break;
    base = std::move(beta);
    eta.swap(eta_c);
    mu.swap(mu_c);
    sums = working_sums(x, f, y, pw, eta, mu, offset, false, c.deviance, w, r);
    if (cancel_requested()) return VorskError::cancelled();
    ++passes;
  }

  // η and μ at the reported coefficients.
  row_products(x, fit.beta, eta);
  if (offset) eta += *offset;
  for (Index i = 0; i < n; ++i) {
    if (stop_at_row(i)) break;
    mu[i] = f.inverse_link(eta[i]);
  }
  if (cancel_requested()) return VorskError::cancelled();

  const Matrix h_inv = inverse_from_factor(fit.factor);
  StandardOutcome out;
  FitCore& record = out.record;
  record.edf_total = h_inv.cwiseProduct(sums.gram).sum();
  record.lambda = rho.array().exp();
  record.edf_per_term = effective_df_per_term(structure.penalties, rho, fit.factor, &structure.blocks);
  record.beta = fit.beta;
  record.rho = rho;
  record.n = n_rows;
  record.n_iters = passes;
  record.converged = converged;
  record.reml_value = fit.value;
  record.link_kind = F::kLinkKind;
  if constexpr (F::kReportedScale == ReportedScale::One) {
    record.scale = 1.0;
  } else if constexpr (F::kReportedScale == ReportedScale::WorkingResiduals) {
    const double denominator = static_cast<double>(n) - static_cast<double>(structure.null_space_dim);
    record.scale = denominator > 0.0 ? fit.penalised_rss / denominator : std::numeric_limits<double>::quiet_NaN();
  } else {
    record.scale = pearson_scale(y, mu, usable, record.edf_total, F::kPearsonMeanFloor,
                                 [](double v) { return F::pearson_variance(v); });
  }
  record.vcov = posterior_covariance(fit.factor, record.scale);
  out.coefficient_edf = (h_inv * sums.gram).diagonal();
  out.fit.beta = fit.beta;
  out.fit.eta = std::move(eta);
  out.fit.mu = std::move(mu);
  out.fit.factor = std::move(fit.factor);
  out.fit.n = n_rows;
  out.fit.p = static_cast<std::uint64_t>(p);
  out.fit.iterations = passes;
  out.fit.converged = converged;
  return out;
}

}  // namespace vorsk
