#include "outer/performance.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "family/special.hpp"
#include "outer/outer_newton.hpp"
#include "score/envelope.hpp"

namespace vorsk {

namespace {

constexpr double kLogTwoPi = 1.8378770664093453;
constexpr double kFallbackValue = 1e12;
constexpr double kFlatEdf = 1e-4;
constexpr double kWorkingGradientTol = 1e-13;
constexpr double kWorkingValueNoise = 1e-10;
// How close to an edge of the box a λ from the last pass counts as on it: the edge moves
// with XᵀWX's diagonal, by far less than this once the passes settle.
constexpr double kEdgeSlack = 1e-3;

// Ψ(D) and its first two derivatives (see working_reml).
struct Profile {
  double value = 0.0, slope = 0.0, curvature = 0.0;
};

Profile dispersion_profile(ScoreDispersion dispersion, double d, double n, double mp) {
  const double k = n - mp;
  switch (dispersion) {
    case ScoreDispersion::Fixed: return {0.5 * (d + k * kLogTwoPi), 0.5, 0.0};
    case ScoreDispersion::Profiled:
      return {0.5 * k * (std::log(d) + 1.0 + kLogTwoPi - std::log(k)), 0.5 * k / d, -0.5 * k / (d * d)};
    case ScoreDispersion::GammaNewton: {
      const double phi = score_detail::gamma_dispersion(d, n, mp);
      const double kappa = 1.0 / phi;
      // −ℓ_s(φ) = n·(log φ/φ + 1/φ + log Γ(1/φ)), y's own term left out.
      const double value = d / (2.0 * phi) - 0.5 * mp * (kLogTwoPi + std::log(phi)) +
                           n * (std::log(phi) * kappa + kappa + special::lgamma(kappa));
      // φ̂′(D) = −1/S_φ with S the stationarity condition of gamma_dispersion.
      const double s_phi = (1.0 - kappa * special::trigamma(kappa)) * (2.0 * n / phi) + mp;
      return {value, 0.5 / phi, 0.5 / (phi * phi * s_phi)};
    }
  }
  return {};
}

// H⁻¹·S_j restricted to the columns of S_j's span: p × s_j.
Matrix inverse_times_penalty(const Matrix& h_inv, const Matrix& s, const PenaltySpan& span) {
  const auto [first, size] = span;
  return h_inv.middleCols(first, size) * s.block(first, first, size, size);
}

}  // namespace

Result<WorkingFit> working_reml(const WorkingModel& model, const Vector& rho, bool hessian) {
  const PenaltyStructure& ps = model.penalties;
  const WorkingSums& sums = model.sums;
  const Index p = sums.gram.rows();
  const auto m = static_cast<Index>(ps.penalties.size());
  const Matrix s_lambda = penalty_at(ps.penalties, rho, ps.spans, p);
  const Vector rhs = sums.rhs + sums.gram * model.base;
  VORSK_ASSIGN_OR_RETURN(PenalizedSolve solved, solve_penalized(sums.gram + s_lambda, rhs));
  WorkingFit out;
  out.beta = std::move(solved.x);
  out.factor = std::move(solved.factor);
  const Vector delta = out.beta - model.base;
  const double dp =
      sums.rss - 2.0 * delta.dot(sums.rhs) + delta.dot(sums.gram * delta) + out.beta.dot(s_lambda * out.beta);
  out.penalised_rss = dp;

  const Matrix h_inv = inverse_from_factor(out.factor);
  out.edf = h_inv.cwiseProduct(sums.gram).sum();
  double log_det_h = 0.0;
  for (Index i = 0; i < p; ++i) log_det_h += std::log(out.factor(i, i));
  log_det_h *= 2.0;
  VORSK_ASSIGN_OR_RETURN(const LogPseudoDet log_s,
                         penalty_log_pseudo_det(ps.penalties, ps.penalty_ranks, ps.penalty_log_dets, ps.blocks,
                                                rho, hessian));

  Vector lambda(m), d1(m), trace(m);
  std::vector<Vector> s_beta(static_cast<std::size_t>(m));
  std::vector<Matrix> h_inv_s;
  for (Index j = 0; j < m; ++j) {
    const auto jj = static_cast<std::size_t>(j);
    const PenaltySpan span = span_or_whole(ps.spans, jj, p);
    const auto [first, size] = span;
    const Matrix& s = ps.penalties[jj];
    lambda[j] = std::exp(rho[j]);
    s_beta[jj] = Vector::Zero(p);
    s_beta[jj].segment(first, size) = s.block(first, first, size, size) * out.beta.segment(first, size);
    d1[j] = lambda[j] * out.beta.dot(s_beta[jj]);
    if (hessian) {
      h_inv_s.push_back(inverse_times_penalty(h_inv, s, span));
      trace[j] = h_inv_s.back().middleRows(first, size).trace();
    } else {
      trace[j] = h_inv.block(first, first, size, size).cwiseProduct(s.block(first, first, size, size)).sum();
    }
  }

  out.penalty_share = lambda.cwiseProduct(trace);
  out.penalised_edf = Vector(log_s.slope) - out.penalty_share;

  const double mp = static_cast<double>(ps.null_space_dim);
  const double k = model.n - mp;
  const double dev = dp + deviance_shift(sums);  // D_p as a deviance
  out.gradient.resize(m);
  if (model.dispersion != ScoreDispersion::Fixed && !(dev > 0.0 && k > 0.0)) {
    // An exact fit has no dispersion to estimate; the criterion is flat there.
    out.value = kFallbackValue;
    out.gradient.setZero();
    if (hessian) out.hessian = Matrix::Identity(m, m);
    return out;
  }
  const Profile psi = dispersion_profile(model.dispersion, dev, model.n, mp);
  out.value = 0.5 * (log_det_h - log_s.value) + psi.value;
  for (Index j = 0; j < m; ++j) out.gradient[j] = 0.5 * (lambda[j] * trace[j] - log_s.slope[j]) + psi.slope * d1[j];
  if (!hessian) return out;

  out.hessian.resize(m, m);
  for (Index j = 0; j < m; ++j) {
    const auto jj = static_cast<std::size_t>(j);
    const auto [fj, sj] = span_or_whole(ps.spans, jj, p);
    for (Index l = 0; l <= j; ++l) {
      const auto ll = static_cast<std::size_t>(l);
      const auto [fl, sl] = span_or_whole(ps.spans, ll, p);
      // β̂ᵀS_j·H⁻¹·S_l·β̂ = (S_jβ̂)·(H⁻¹·S_l·β̂)
      const double cross = s_beta[jj].dot(h_inv * s_beta[ll]);
      double d2 = -2.0 * lambda[j] * lambda[l] * cross;
      if (j == l) d2 += d1[j];
      // tr(H⁻¹S_j·H⁻¹S_l) over the rows of each span
      const double tt = h_inv_s[jj].middleRows(fl, sl).cwiseProduct(h_inv_s[ll].middleRows(fj, sj).transpose()).sum();
      double h = -lambda[j] * lambda[l] * tt - log_s.curvature(j, l);
      if (j == l) h += lambda[j] * trace[j];
      out.hessian(j, l) = out.hessian(l, j) = 0.5 * h + psi.slope * d2 + psi.curvature * d1[j] * d1[l];
    }
  }
  return out;
}

namespace {

// Lets go the λ held at an edge whose criterion, with the others selected, wants it inside:
// it then takes or leaves at least kFlatEdf degrees of freedom there, or the criterion's
// slope toward the inside is that many degrees of freedom (its gradient is in halves of
// them). Each is let go at most once (`at_edge` is emptied), so the search ends.
bool release_edges(const WorkingFit& at, const Vector& rho, double above, std::vector<Index>& at_edge,
                   FixedRho& held) {
  bool released = false;
  for (const Index j : at_edge) {
    const bool high = rho[j] == above;
    const bool inside = high ? (at.penalised_edf[j] >= kFlatEdf || at.gradient[j] > 0.5 * kFlatEdf)
                             : (at.penalty_share[j] >= kFlatEdf || at.gradient[j] < -0.5 * kFlatEdf);
    if (!inside) continue;
    held.values[static_cast<std::size_t>(j)].reset();
    released = true;
  }
  at_edge.clear();
  return released;
}

}  // namespace

Result<std::pair<Vector, WorkingFit>> select_working_rho(const WorkingModel& model, const Vector& rho0,
                                                         const FixedRho& fixed) {
  // Where the criterion keeps falling toward λ → ∞ (or 0) it is flat, and a search stops
  // wherever it tires, a little differently from pass to pass. Held to a box about the size
  // of XᵀWX, such a λ settles on the box's edge; the others are then selected with it held
  // there, so that the passes converge to one point.
  const double scale = std::log(std::max(model.sums.gram.diagonal().maxCoeff(), std::numeric_limits<double>::min()));
  const double below = scale + kWorkingRhoBelow, above = scale + kWorkingRhoAbove;
  FixedRho held = fixed;
  Vector rho = rho0;
  // A λ the last pass left at an edge starts there, held: searched with the others, its flat
  // direction makes their Newton steps long and their line search fail on rounding. It is
  // let go once, below, if the criterion then wants it inside.
  std::vector<Index> at_edge;
  for (const Index j : held.free()) {
    rho[j] = std::clamp(rho[j], below, above);
    const bool high = rho[j] >= above - kEdgeSlack, low = rho[j] <= below + kEdgeSlack;
    if (!high && !low) continue;
    rho[j] = high ? above : below;
    held.values[static_cast<std::size_t>(j)] = rho[j];
    at_edge.push_back(j);
  }
  for (std::vector<Index> free = held.free();; free = held.free()) {
    if (free.empty()) {
      VORSK_ASSIGN_OR_RETURN(WorkingFit at, working_reml(model, rho, false));
      if (!release_edges(at, rho, above, at_edge, held)) return std::make_pair(rho, std::move(at));
      continue;
    }
    const auto restrict_matrix = [&free](const Matrix& full) {
      const auto k = static_cast<Index>(free.size());
      Matrix out(k, k);
      for (Index a = 0; a < k; ++a)
        for (Index b = 0; b < k; ++b) out(a, b) = full(free[static_cast<std::size_t>(a)], free[static_cast<std::size_t>(b)]);
      return out;
    };
    // The criterion counts the rows (its value grows as n·log D_p), while the search's
    // tests are relative to its value: measured from its value at ρ₀ they keep their
    // meaning at any n.
    VORSK_ASSIGN_OR_RETURN(const WorkingFit start, working_reml(model, rho, false));
    const Evaluator evaluate = [&](const Vector& u) -> Result<ScoreWithHessian> {
      VORSK_ASSIGN_OR_RETURN(const WorkingFit at, working_reml(model, held.embed(u), true));
      return ScoreWithHessian{at.value - start.value, held.restrict(at.gradient), restrict_matrix(at.hessian)};
    };
    OuterSettings settings;
    settings.report_steps = false;  // the passes are the steps reported
    // p × p work a step: searched to rounding, so that the passes, which stop on the change
    // of η, are not held up by where the search happened to stop.
    settings.gradient_tol = kWorkingGradientTol;
    settings.change_tol = 0.0;
    // Its value, sums of terms of the size of n·log D_p, holds about 11 digits: close to
    // ρ̂ the decrease a Newton step promises is below that, and the gradient decides.
    settings.value_noise = kWorkingValueNoise * (std::abs(start.value) + 1.0);
    VORSK_ASSIGN_OR_RETURN(const OuterResult outer, outer_newton_record(evaluate, held.restrict(rho), settings));
    rho = held.embed(outer.x);
    // A penalty that leaves its range less than kFlatEdf degrees of freedom (λ → ∞), or
    // takes less than that from them (λ → 0), lies where the criterion is flat to rounding:
    // the search stops anywhere there, so it goes to the box's edge, which changes the fit
    // by less than that share.
    VORSK_ASSIGN_OR_RETURN(WorkingFit at, working_reml(model, rho, false));
    bool clamped = false;
    for (const Index j : free) {
      double v = std::clamp(rho[j], below, above);
      if (at.penalised_edf[j] < kFlatEdf) v = above;
      if (at.penalty_share[j] < kFlatEdf) v = below;
      if (v == rho[j]) continue;
      rho[j] = v;
      held.values[static_cast<std::size_t>(j)] = v;
      clamped = true;
    }
    if (clamped) continue;
    if (!release_edges(at, rho, above, at_edge, held)) return std::make_pair(rho, std::move(at));  // the fit at ρ̂
  }
}

}  // namespace vorsk
