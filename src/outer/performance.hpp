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
// of the working weights: Σ_i w_i·(Δη_i)² ≤ tol·D_p, and a family's shape parameters
// have settled. Those (θ of the negative binomial, p and φ of the Tweedie) take one Newton
// step per pass on the log-likelihood at the pass's μ, its derivatives from differences
// summed in the same pass: the maximum-likelihood shape given μ̂ at the fixed point.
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
#include "common/progress.hpp"
#include "common/result.hpp"
#include "design/design.hpp"
#include "family/shape.hpp"
#include "family/standard.hpp"
#include "inner/inner_fit.hpp"
#include "inner/pirls_impl.hpp"
#include "inner/step_halving.hpp"
#include "linalg/discrete_matrix.hpp"
#include "linalg/kernels.hpp"
#include "linalg/lapack.hpp"
#include "outer/standard_fit.hpp"
#include "outer/summaries.hpp"
#include "score/penalty_blocks.hpp"

namespace vorsk {

struct PerformanceSettings {
  std::uint64_t max_passes = 100;
  double tol = 1e-10;        // converged when Σ w·(Δη)² ≤ tol·D_p ...
  double shape_tol = 1e-7;   // ... and every reported shape value moved by less than this, relative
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
// of rows and how φ is found, as in the exact method's score (`phi` when it is fixed:
// 1, or a shape family's own dispersion).
struct WorkingModel {
  const PenaltyStructure& penalties;
  const WorkingSums& sums;
  const Vector& base;
  double n = 0.0;
  ScoreDispersion dispersion = ScoreDispersion::Fixed;
  double phi = 1.0;
};

// D(β₀) − P₀: what turns the working model's D_p into the deviance's.
inline double deviance_shift(const WorkingSums& sums) { return sums.deviance - sums.pearson; }

// The working model's REML criterion at ρ with its derivatives and the coefficients.
// With H = G + S_λ, β̂ = H⁻¹·(Xᵀ·W·z), D_p = ‖W^½(z − X·β̂)‖² + β̂ᵀS_λβ̂ and
// D̃ = D_p + deviance_shift,
//   V = ½·[log|H| − log|S_λ|₊] + Ψ(D̃),  Ψ(D) = min_φ D/(2φ) − (M_p/2)·log(2πφ) − ℓ_s(φ)
// over φ as the family's score finds it: Ψ = D/(2φ) for a fixed φ, (n − M_p)/2·log D profiled,
// and the gamma saturated likelihood's stationary point. Ψ′ = 1/(2φ̂) by the envelope
// theorem; ∂D_p/∂ρ_j = λ_j·β̂ᵀS_jβ̂ and ∂²D_p/∂ρ_j∂ρ_k = δ_jk·∂D_p/∂ρ_j − 2·λ_j·λ_k·β̂ᵀS_jH⁻¹S_kβ̂.
struct WorkingFit {
  double value = 0.0;
  Vector gradient;
  Matrix hessian;
  Vector beta;
  Matrix factor;  // lower Cholesky factor of H
  double penalised_rss = 0.0;  // D_p
  double edf = 0.0;            // tr(H⁻¹·G)
};
Result<WorkingFit> working_reml(const WorkingModel& model, const Vector& rho, bool hessian);

// ρ̂ of the working model by Newton's method over the free coordinates of `fixed` from ρ₀
// (every coordinate when `fixed` holds no entries), and the fit there.
Result<std::pair<Vector, WorkingFit>> select_working_rho(const WorkingModel& model, const Vector& rho0,
                                                         const FixedRho& fixed);

// Whether the fast method fits a family: the standard ones, and the shape families that
// say so (their shape parameters updated between passes).
template <typename F>
constexpr bool fast_method_fits() {
  if constexpr (F::kRoute == FamilyRoute::Standard) return true;
  else if constexpr (requires { F::kFastMethod; }) return F::kFastMethod;
  else return false;
}

namespace performance_detail {

// w, r and the sums at (η, μ). At the family's start η is no X·β₀, and r = z − o.
template <Family F>
WorkingSums working_sums(const RowBlockSource& x, const F& f, const Vector& y, const Vector& pw, const Vector& eta,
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

// The family of the first pass, and how the working model finds φ.
template <typename F>
constexpr bool kShaped = F::kRoute == FamilyRoute::Shape;

template <typename F>
ScoreDispersion dispersion_of() {
  if constexpr (kShaped<F>) return ScoreDispersion::Fixed;
  else return F::kScoreDispersion;
}

// One Newton step on the shape coordinates u of L(u) = Σ_i ℓ_i(y_i; μ_i, u), from central
// differences of step h summed in one loop over the rows; an ascent direction where L is
// not concave there, and no coordinate moved by more than 1.
template <ShapeFamily F>
Vector shape_step(const F& prototype, const Vector& u, const Vector& y, const Vector& mu, const Vector& pw) {
  constexpr Index k = F::kShapeCount;
  constexpr double h = 1e-3;
  // The stencil: u, u ± h·e_a, and u ± h·(e_a + e_b) for a < b.
  std::vector<Vector> points{u};
  for (Index a = 0; a < k; ++a)
    for (const double sign : {1.0, -1.0}) {
      points.push_back(u);
      points.back()[a] += sign * h;
    }
  for (Index a = 0; a < k; ++a)
    for (Index b = a + 1; b < k; ++b)
      for (const double sign : {1.0, -1.0}) {
        points.push_back(u);
        points.back()[a] += sign * h;
        points.back()[b] += sign * h;
      }
  std::vector<F> families;
  for (const Vector& point : points) families.push_back(prototype.with_shape(point));
  Vector l = Vector::Zero(static_cast<Index>(points.size()));
  for (Index i = 0; i < y.size(); ++i) {
    if (stop_at_row(i)) break;
    if (!(pw[i] > 0.0)) continue;
    for (std::size_t s = 0; s < families.size(); ++s) l[static_cast<Index>(s)] += families[s].log_likelihood_row(y[i], mu[i], pw[i]);
  }
  if (!l.allFinite()) return Vector::Zero(k);
  Vector g(k);
  Matrix hess(k, k);
  for (Index a = 0; a < k; ++a) {
    const double up = l[1 + 2 * a], down = l[2 + 2 * a];
    g[a] = (up - down) / (2.0 * h);
    hess(a, a) = (up - 2.0 * l[0] + down) / (h * h);
  }
  Index next = 1 + 2 * k;
  for (Index a = 0; a < k; ++a)
    for (Index b = a + 1; b < k; ++b, next += 2) {
      const double both = l[next] + l[next + 1];
      hess(a, b) = hess(b, a) =
          (both - l[1 + 2 * a] - l[2 + 2 * a] - l[1 + 2 * b] - l[2 + 2 * b] + 2.0 * l[0]) / (2.0 * h * h);
    }
  // Maximise: the step −H⁻¹g with H's eigenvalues made negative.
  auto decomposition = eigh(hess);
  if (failed(decomposition)) return Vector::Zero(k);
  const Eigh e = take(std::move(decomposition));
  const Vector values = e.values.cwiseAbs().cwiseMax(1e-8 * (1.0 + e.values.cwiseAbs().maxCoeff()));
  Vector step = e.vectors * (e.vectors.transpose() * g).cwiseQuotient(values);
  const double largest = step.cwiseAbs().maxCoeff();
  if (largest > 1.0) step /= largest;
  return step;
}

// The reported shape values of a family (none for a standard one), to test that they settled.
template <typename F>
Vector reported_shape(const F& f) {
  if constexpr (kShaped<F>) {
    const auto values = f.reported_shape();
    Vector out(static_cast<Index>(values.size()));
    for (std::size_t a = 0; a < values.size(); ++a) out[static_cast<Index>(a)] = values[a];
    return out;
  } else {
    return Vector();
  }
}

}  // namespace performance_detail

// A fast fit: what the exact route reports (the record, μ and η at β̂, each coefficient's
// share of the edf) and the family with its fitted shape.
template <typename F>
struct PerformanceOutcome {
  StandardOutcome out;
  F family;
};

// The fast fit of a standard family (from F{}) or of a shape family (from `family`, the
// prototype with the starting shape, whose coordinates are `shape`). With `discrete`, its
// passes read those rows (the design's at rounded covariates) instead of the design's.
template <typename F>
  requires(StandardFamily<F> || ShapeFamily<F>)
Result<PerformanceOutcome<F>> fit_performance(Design design, const InputVector& y_in,
                                              const std::optional<Vector>& weights, const FitExtras& extras,
                                              const std::optional<DiscreteMatrix>& discrete = std::nullopt,
                                              F f = F{}, Vector shape = Vector(),
                                              const PerformanceSettings& settings = {}) {
  using namespace performance_detail;
  const auto n_rows = static_cast<std::uint64_t>(y_in.size());
  VORSK_RETURN_IF_ERROR(check_rows(n_rows, y_in, weights));
  VORSK_RETURN_IF_ERROR(check_response<F>(y_in));
  if (n_rows == 0) return VorskError::invalid_parameter("x and y have no rows; a fit needs observations");

  PenaltyStructure structure;
  VORSK_RETURN_IF_ERROR(take_penalty_structure(structure, design));
  structure.spans = penalty_spans(design.penalties);
  structure.penalties = std::move(design.penalties);
  // The design's own rows are dropped when the discretised ones stand in for them.
  const ModelMatrix structured = discrete ? ModelMatrix() : std::move(design.model_matrix);
  const RowBlockSource& x = discrete ? static_cast<const RowBlockSource&>(*discrete) : structured;
  const Vector y = y_in.to_vector();
  const std::optional<Vector> usable = usable_weights(weights);
  const Vector pw = prior_weights_or_ones(usable, x.rows());
  const std::optional<Vector>& offset = extras.offset;
  const Index n = x.rows();
  const Index p = x.cols();
  const auto m = static_cast<Index>(structure.penalties.size());
  const F prototype = f;

  FixedRho fixed = extras.fixed;
  if (fixed.values.empty()) fixed.values.resize(static_cast<std::size_t>(m));
  double rho_start = 0.0;
  if constexpr (!kShaped<F>) rho_start = standard_detail::start_log_lambda<F>(y, usable);
  Vector rho = fixed.embed(Vector::Constant(static_cast<Index>(fixed.free().size()), rho_start));

  Vector eta(n), mu(n), eta_c(n), mu_c(n), w(n), r(n);
  pirls_detail::start_point(f, y, eta, mu);
  WorkingSums sums = working_sums(x, f, y, pw, eta, mu, offset, true, deviance(f, y, mu, &pw), w, r);
  if (cancel_requested()) return VorskError::cancelled();
  Vector base = Vector::Zero(p);

  const auto evaluate = [&](const F& family, const Matrix& s_lambda, const Vector& beta) {
    row_products(x, beta, eta_c);
    if (offset) eta_c += *offset;
    for (Index i = 0; i < n; ++i) {
      if (stop_at_row(i)) break;
      mu_c[i] = family.inverse_link(eta_c[i]);
    }
    const CandidateDeviance d = candidate_deviance(family, y, eta_c, mu_c, &pw);
    return penalised_candidate(d.deviance, d.finite, beta, s_lambda);
  };

  WorkingFit fit;
  bool converged = false;
  std::uint64_t passes = 1;
  for (;;) {
    if (cancel_requested()) return VorskError::cancelled();
    double phi = 1.0;
    if constexpr (kShaped<F>) phi = f.score_phi();
    const WorkingModel model{structure, sums, base, static_cast<double>(n), dispersion_of<F>(), phi};
    VORSK_ASSIGN_OR_RETURN(auto selected, select_working_rho(model, rho, fixed));
    rho = std::move(selected.first);
    fit = std::move(selected.second);
    report_progress({"pass", passes, sums.deviance, fit.edf});
    // The shape for the next pass, from this pass's μ.
    F next = f;
    Vector next_shape = shape;
    bool shape_settled = true;
    if constexpr (kShaped<F>) {
      next_shape += shape_step(prototype, shape, y, mu, pw);
      next = prototype.with_shape(next_shape);
      const Vector before = reported_shape(f), after = reported_shape(next);
      shape_settled = ((after - before).cwiseAbs().array() <= settings.shape_tol * before.cwiseAbs().array()).all();
    }
    const Vector delta = fit.beta - base;
    const double shift = delta.dot(sums.gram * delta);
    if (passes > 1 && shape_settled &&
        shift <= settings.tol * std::max(fit.penalised_rss, std::numeric_limits<double>::min())) {
      converged = true;
      break;
    }
    if (passes >= settings.max_passes) break;
    const Matrix s_lambda = penalty_at(structure.penalties, rho, structure.spans, p);
    const double p_old = sums.deviance + base.dot(s_lambda * base);
    Vector beta = fit.beta;
    const auto candidate = [&](const Vector& b) { return evaluate(f, s_lambda, b); };
    StepCandidate c = candidate(beta);
    if (!halve_until_accepted(beta, base, c, passes == 1, p_old, candidate)) break;
    base = std::move(beta);
    eta.swap(eta_c);
    mu.swap(mu_c);
    f = next;
    shape = std::move(next_shape);
    const double d = kShaped<F> ? deviance(f, y, mu, &pw) : c.deviance;
    sums = working_sums(x, f, y, pw, eta, mu, offset, false, d, w, r);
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
  PerformanceOutcome<F> result{StandardOutcome{}, f};
  StandardOutcome& out = result.out;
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
  double covariance_scale = 1.0;
  if constexpr (kShaped<F>) {
    record.scale = f.reported_scale();
    record.shape_params = shape;
    covariance_scale = f.score_phi();
  } else if constexpr (F::kReportedScale == ReportedScale::One) {
    record.scale = 1.0;
  } else if constexpr (F::kReportedScale == ReportedScale::WorkingResiduals) {
    const double denominator = static_cast<double>(n) - static_cast<double>(structure.null_space_dim);
    record.scale = denominator > 0.0 ? fit.penalised_rss / denominator : std::numeric_limits<double>::quiet_NaN();
  } else {
    record.scale = pearson_scale(y, mu, usable, record.edf_total, F::kPearsonMeanFloor,
                                 [](double v) { return F::pearson_variance(v); });
  }
  if constexpr (!kShaped<F>) covariance_scale = record.scale;
  record.vcov = posterior_covariance(fit.factor, covariance_scale);
  out.coefficient_edf = (h_inv * sums.gram).diagonal();
  out.fit.beta = fit.beta;
  out.fit.eta = std::move(eta);
  out.fit.mu = std::move(mu);
  out.fit.factor = std::move(fit.factor);
  out.fit.n = n_rows;
  out.fit.p = static_cast<std::uint64_t>(p);
  out.fit.iterations = passes;
  out.fit.converged = converged;
  return result;
}

}  // namespace vorsk
