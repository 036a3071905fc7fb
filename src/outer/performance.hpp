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
// of the working weights: Σ_i w_i·(Δη_i)² ≤ tol·D_p (or, at the floor that rounding sets
// over very many rows, no longer falling), and a family's shape parameters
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
// Each selected log λ is held within [kWorkingRhoBelow, kWorkingRhoAbove] of the log of
// XᵀWX's largest diagonal entry, and one whose penalty leaves its range (or takes from it)
// less than 10⁻⁴ degrees of freedom is set to that box's edge: there the criterion is flat
// to rounding, a search stops anywhere, and the passes would not settle on one λ.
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

inline constexpr double kWorkingRhoBelow = -20.0;
inline constexpr double kWorkingRhoAbove = 12.0;

struct PerformanceSettings {
  std::uint64_t max_passes = 100;
  double tol = 1e-15;        // converged when Σ w·(Δη)² ≤ tol·D_p ...
  double shape_tol = 1e-7;   // ... and every reported shape value moved by less than this, relative
  // ... or when Σ w·(Δη)² ≤ stall_tol·D_p and no longer halves from pass to pass: over very
  // many rows the search for λ stops where the rounding of its gradient hides the rest, a
  // little apart from pass to pass, and moves the iterate by more than tol allows; the
  // passes have then settled as far as the sums can tell.
  double stall_tol = 1e-11;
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
  // Per penalty: λ_j·tr(H⁻¹S_j), the degrees of freedom it takes from its range, and
  // ∂log|S_λ|₊/∂ρ_j less that, those it leaves (its range's rank less the share, for a
  // penalty that overlaps no other).
  Vector penalty_share;
  Vector penalised_edf;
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

// What one pass at a point computes over its rows: the working model's sums under the
// family of that point, the deviance of the family that judges the step (and whether
// every η_i and μ_i is finite), the log-likelihood at each point of a shape family's
// stencil. Chunks' sums add.
struct PassSums {
  WorkingSums sums;
  double accept_deviance = 0.0;
  bool finite = true;
  Vector stencil;

  void add(const PassSums& o) {
    if (sums.gram.size() == 0) {
      *this = o;
      return;
    }
    sums.gram += o.sums.gram;
    sums.rhs += o.sums.rhs;
    sums.rss += o.sums.rss;
    sums.deviance += o.sums.deviance;
    sums.pearson += o.sums.pearson;
    accept_deviance += o.accept_deviance;
    finite = finite && o.finite;
    stencil += o.stencil;
  }
};

// Where a pass is taken: at the family's start (η from y alone), or at η = X·β + o.
// `accept` (none at the start) is the family whose penalised deviance decides the step;
// `family` that of the working model there; `stencil` the shape families whose
// log-likelihood the next shape step reads.
template <typename F>
struct PassPoint {
  const Vector* beta = nullptr;  // none: the start
  const F* accept = nullptr;
  const F* family = nullptr;
  const std::vector<F>* stencil = nullptr;
  // Shape families: the coordinates of `family` (and the stencil's centre) and of `accept`,
  // for passes made elsewhere that rebuild the families from them.
  const Vector* shape = nullptr;
  const Vector* accept_shape = nullptr;
};

namespace performance_detail {

// The family of the first pass, and how the working model finds φ.
template <typename F>
constexpr bool kShaped = F::kRoute == FamilyRoute::Shape;

template <typename F>
ScoreDispersion dispersion_of() {
  if constexpr (kShaped<F>) return ScoreDispersion::Fixed;
  else return F::kScoreDispersion;
}

constexpr double kStencilStep = 1e-3;

// The shape families at u, u ± h·e_a, and u ± h·(e_a + e_b) for a < b.
template <ShapeFamily F>
std::vector<F> stencil_families(const F& prototype, const Vector& u) {
  constexpr Index k = F::kShapeCount;
  constexpr double h = kStencilStep;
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
  return families;
}

// One Newton step on the shape coordinates u of L(u) = Σ_i ℓ_i(y_i; μ_i, u), from central
// differences over the stencil's log-likelihoods; an ascent direction where L is not
// concave there, and no coordinate moved by more than 1.
template <ShapeFamily F>
Vector shape_step(const Vector& l) {
  constexpr Index k = F::kShapeCount;
  constexpr double h = kStencilStep;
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

// One pass over rows x (with y, prior weights pw and the offset) at a point: η and μ there
// are left in `eta` and `mu`, and the working residual is taken about X·β (about o at the
// start, where η is no X·β).
template <Family F>
PassSums pass_sums(const RowBlockSource& x, const Vector& y, const Vector& pw, const std::optional<Vector>& offset,
                   const PassPoint<F>& point, Vector& eta, Vector& mu) {
  const Index n = y.size();
  const F& f = *point.family;
  eta.resize(n);
  mu.resize(n);
  PassSums out;
  if (point.beta == nullptr) {
    pirls_detail::start_point(f, y, eta, mu);
  } else {
    row_products(x, *point.beta, eta);
    if (offset) eta += *offset;
    for (Index i = 0; i < n; ++i) {
      if (stop_at_row(i)) break;
      mu[i] = f.inverse_link(eta[i]);
    }
    const CandidateDeviance d = candidate_deviance(*point.accept, y, eta, mu, &pw);
    out.accept_deviance = d.deviance;
    out.finite = d.finite;
  }
  // A standard family judges the step by the deviance its working model reads.
  const bool same_family = point.beta != nullptr && !performance_detail::kShaped<F>;
  out.sums.deviance = same_family ? out.accept_deviance : deviance(f, y, mu, &pw);
  Vector w(n), r(n);
  double rss = 0.0, pearson = 0.0;
  for (Index i = 0; i < n; ++i) {
    if (stop_at_row(i)) break;
    const double gp = f.link_derivative(mu[i]);
    w[i] = pirls_detail::working_weight(f, pw[i], mu[i], gp);
    r[i] = (y[i] - mu[i]) * gp;
    pearson += w[i] * r[i] * r[i];
    if (point.beta == nullptr) r[i] += eta[i] - (offset ? (*offset)[i] : 0.0);
    rss += w[i] * r[i] * r[i];
  }
  const CrossProducts cp = weighted_crossproducts(x, w, r);
  out.sums.gram = cp.xtwx;
  out.sums.rhs = cp.xtwz;
  out.sums.rss = rss;
  out.sums.pearson = pearson;
  if constexpr (performance_detail::kShaped<F>) {
    const std::vector<F>& stencil = *point.stencil;
    out.stencil = Vector::Zero(static_cast<Index>(stencil.size()));
    for (Index i = 0; i < n; ++i) {
      if (stop_at_row(i)) break;
      if (!(pw[i] > 0.0)) continue;
      for (std::size_t s = 0; s < stencil.size(); ++s)
        out.stencil[static_cast<Index>(s)] += stencil[s].log_likelihood_row(y[i], mu[i], pw[i]);
    }
  }
  return out;
}

// Where the passes of a fast fit end: ρ̂ and the working fit there (its β̂ the reported
// coefficients), the family at its fitted shape, the last pass's sums and the count.
template <typename F>
struct FastIterations {
  Vector rho;
  WorkingFit fit;
  F family;
  Vector shape;
  WorkingSums sums;
  std::uint64_t passes = 0;
  bool converged = false;
};

// The iterations of the fast fit, each pass made by `run(point) -> Result<PassSums>`: over
// rows in memory, or chunk by chunk. A step whose penalised deviance rises is halved
// toward the last iterate, each halving another pass.
template <typename F, typename RunPass>
Result<FastIterations<F>> fast_iterations(const PenaltyStructure& structure, double n, const FixedRho& fixed_in,
                                          double rho_start, F f, Vector shape, const PerformanceSettings& settings,
                                          RunPass&& run) {
  using namespace performance_detail;
  const auto m = static_cast<Index>(structure.penalties.size());
  const F prototype = f;
  FixedRho fixed = fixed_in;
  if (fixed.values.empty()) fixed.values.resize(static_cast<std::size_t>(m));
  FastIterations<F> out{fixed.embed(Vector::Constant(static_cast<Index>(fixed.free().size()), rho_start)),
                        WorkingFit{}, f, shape, WorkingSums{}, 1, false};
  Vector& rho = out.rho;
  WorkingFit& fit = out.fit;
  std::vector<F> stencil;
  if constexpr (kShaped<F>) stencil = stencil_families(prototype, shape);
  VORSK_ASSIGN_OR_RETURN(PassSums current, run(PassPoint<F>{nullptr, nullptr, &f, &stencil, &shape, nullptr}));
  if (cancel_requested()) return VorskError::cancelled();
  const Index width = current.sums.gram.rows();
  Vector base = Vector::Zero(width);

  double last_shift = std::numeric_limits<double>::infinity();
  for (std::uint64_t& passes = out.passes;;) {
    if (cancel_requested()) return VorskError::cancelled();
    double phi = 1.0;
    if constexpr (kShaped<F>) phi = f.score_phi();
    const WorkingModel model{structure, current.sums, base, n, dispersion_of<F>(), phi};
    VORSK_ASSIGN_OR_RETURN(auto selected, select_working_rho(model, rho, fixed));
    rho = std::move(selected.first);
    fit = std::move(selected.second);
    report_progress({"pass", passes, current.sums.deviance, fit.edf});
    // The shape for the next pass, from this pass's μ.
    F next = f;
    Vector next_shape = shape;
    bool shape_settled = true;
    if constexpr (kShaped<F>) {
      next_shape += shape_step<F>(current.stencil);
      next = prototype.with_shape(next_shape);
      const Vector before = reported_shape(f), after = reported_shape(next);
      shape_settled = ((after - before).cwiseAbs().array() <= settings.shape_tol * before.cwiseAbs().array()).all();
    }
    const Vector delta = fit.beta - base;
    const double shift = delta.dot(current.sums.gram * delta);
    const double size = std::max(fit.penalised_rss, std::numeric_limits<double>::min());
    const bool stalled = shift <= settings.stall_tol * size && shift >= 0.5 * last_shift;
    last_shift = shift;
    if (passes > 1 && shape_settled && (shift <= settings.tol * size || stalled)) {
      out.converged = true;
      break;
    }
    if (passes >= settings.max_passes) break;
    const Matrix s_lambda = penalty_at(structure.penalties, rho, structure.spans, width);
    const double p_old = current.sums.deviance + base.dot(s_lambda * base);
    std::vector<F> next_stencil;
    if constexpr (kShaped<F>) next_stencil = stencil_families(prototype, next_shape);
    Vector beta = fit.beta;
    PassSums candidate;
    bool accepted = false;
    for (int halvings = 0; halvings <= kMaxHalvings; ++halvings) {
      if (halvings > 0) beta = (beta + base) * 0.5;
      VORSK_ASSIGN_OR_RETURN(candidate, run(PassPoint<F>{&beta, &f, &next, &next_stencil, &next_shape, &shape}));
      if (cancel_requested()) return VorskError::cancelled();
      const StepCandidate c = penalised_candidate(candidate.accept_deviance, candidate.finite, beta, s_lambda);
      if (!step_rejected(c, passes == 1, p_old)) {
        accepted = true;
        break;
      }
    }
    if (!accepted) break;
    base = std::move(beta);
    f = next;
    shape = std::move(next_shape);
    stencil = std::move(next_stencil);
    current = std::move(candidate);
    ++passes;
  }
  out.family = f;
  out.shape = shape;
  out.sums = std::move(current.sums);
  return out;
}

// A fast fit: what the exact route reports (the record, μ and η at β̂, each coefficient's
// share of the edf) and the family with its fitted shape.
template <typename F>
struct PerformanceOutcome {
  StandardOutcome out;
  F family;
};

// The record of a fast fit from its iterations: `pearson` is the Pearson scale at β̂ for
// the families that report it (read only for those).
template <typename F>
FitCore fast_record(const PenaltyStructure& structure, const FastIterations<F>& it, std::uint64_t n_rows,
                    const Matrix& h_inv, double pearson) {
  FitCore record;
  record.edf_total = h_inv.cwiseProduct(it.sums.gram).sum();
  record.lambda = it.rho.array().exp();
  record.edf_per_term = effective_df_per_term(structure.penalties, it.rho, it.fit.factor, &structure.blocks);
  record.beta = it.fit.beta;
  record.rho = it.rho;
  record.n = n_rows;
  record.n_iters = it.passes;
  record.converged = it.converged;
  record.reml_value = it.fit.value;
  record.link_kind = F::kLinkKind;
  double covariance_scale = 1.0;
  if constexpr (performance_detail::kShaped<F>) {
    record.scale = it.family.reported_scale();
    record.shape_params = it.shape;
    covariance_scale = it.family.score_phi();
  } else if constexpr (F::kReportedScale == ReportedScale::One) {
    record.scale = 1.0;
  } else if constexpr (F::kReportedScale == ReportedScale::WorkingResiduals) {
    const double denominator = static_cast<double>(n_rows) - static_cast<double>(structure.null_space_dim);
    record.scale = denominator > 0.0 ? it.fit.penalised_rss / denominator : std::numeric_limits<double>::quiet_NaN();
  } else {
    record.scale = pearson;
  }
  if constexpr (!performance_detail::kShaped<F>) covariance_scale = record.scale;
  record.vcov = posterior_covariance(it.fit.factor, covariance_scale);
  return record;
}

// The penalties of a design as the working model reads them.
inline Status take_penalties(PenaltyStructure& structure, Design& design) {
  VORSK_RETURN_IF_ERROR(take_penalty_structure(structure, design));
  structure.spans = penalty_spans(design.penalties);
  structure.penalties = std::move(design.penalties);
  return Status::success();
}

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
  VORSK_RETURN_IF_ERROR(take_penalties(structure, design));
  // The design's own rows are dropped when the discretised ones stand in for them.
  const ModelMatrix structured = discrete ? ModelMatrix() : std::move(design.model_matrix);
  const RowBlockSource& x = discrete ? static_cast<const RowBlockSource&>(*discrete) : structured;
  const Vector y = y_in.to_vector();
  const std::optional<Vector> usable = usable_weights(weights);
  const Vector pw = prior_weights_or_ones(usable, x.rows());
  const std::optional<Vector>& offset = extras.offset;
  const Index n = x.rows();

  double rho_start = 0.0;
  if constexpr (!kShaped<F>) rho_start = standard_detail::start_log_lambda<F>(y, usable);
  Vector eta, mu;
  VORSK_ASSIGN_OR_RETURN(
      FastIterations<F> it,
      fast_iterations(structure, static_cast<double>(n), extras.fixed, rho_start, f, std::move(shape), settings,
                      [&](const PassPoint<F>& point) -> Result<PassSums> {
                        return pass_sums(x, y, pw, offset, point, eta, mu);
                      }));

  // η and μ at the reported coefficients.
  row_products(x, it.fit.beta, eta);
  if (offset) eta += *offset;
  for (Index i = 0; i < n; ++i) {
    if (stop_at_row(i)) break;
    mu[i] = it.family.inverse_link(eta[i]);
  }
  if (cancel_requested()) return VorskError::cancelled();

  const Matrix h_inv = inverse_from_factor(it.fit.factor);
  double pearson = 0.0;
  if constexpr (!kShaped<F>)
    if constexpr (F::kReportedScale == ReportedScale::Pearson)
      pearson = pearson_scale(y, mu, usable, h_inv.cwiseProduct(it.sums.gram).sum(), F::kPearsonMeanFloor,
                              [](double v) { return F::pearson_variance(v); });
  PerformanceOutcome<F> result{StandardOutcome{}, it.family};
  StandardOutcome& out = result.out;
  out.record = fast_record(structure, it, n_rows, h_inv, pearson);
  out.coefficient_edf = (h_inv * it.sums.gram).diagonal();
  out.fit.beta = it.fit.beta;
  out.fit.eta = std::move(eta);
  out.fit.mu = std::move(mu);
  out.fit.factor = std::move(it.fit.factor);
  out.fit.n = n_rows;
  out.fit.p = static_cast<std::uint64_t>(x.cols());
  out.fit.iterations = it.passes;
  out.fit.converged = it.converged;
  return result;
}

}  // namespace vorsk
