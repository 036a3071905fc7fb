/*
 * Turns a fitted model and new inputs into linear-predictor values, their Wald intervals, and
 * intervals for differences between two sets of inputs. The public entry points build the model
 * matrix through the model's predictor and pass it to predict_on, interval_on or difference_on.
 * Those functions do the arithmetic on already-built matrices and accept an optional offset. Each
 * interval is mean ± z·se, where se² is the row's quadratic form in the covariance and z comes
 * from normal_quantile through interval_z or two_sided_z. Row loops poll stop_at_row and stop
 * early when it signals.
 */
#include "fit/predict.hpp"

#include <cmath>

#include "common/cancel.hpp"
#include "common/format.hpp"
#include "family/link.hpp"
#include "linalg/kernels.hpp"

namespace vorsk {

Result<double> normal_quantile(double p) {
  // The negated test also rejects NaN. A p of exactly 0 or 1 is refused because the tails take the
  // log of p or of 1 − p.
  if (!(p > 0.0 && p < 1.0))
    return VorskError::invalid_parameter(fmt("normal_quantile: p must be in (0,1), got {}", p));
  static constexpr double a[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                                 1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
  static constexpr double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                                 6.680131188771972e+01, -1.328068155288572e+01};
  static constexpr double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                                 -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
  static constexpr double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                                 3.754408661907416e+00};
  constexpr double kLow = 0.02425;
  auto tail = [&](double q) {
    return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
           ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
  };
  // In the lower tail, the rational function of q = √(−2 ln p) gives a negative quantile directly.
  // The upper tail reuses it on 1 − p and flips the sign, so the result is odd about p = 0.5.
  if (p < kLow) return tail(std::sqrt(-2.0 * std::log(p)));
  if (p > 1.0 - kLow) return -tail(std::sqrt(-2.0 * std::log(1.0 - p)));
  // In the central region, a rational function of r = (p − 0.5)² is multiplied by q, so p = 0.5
  // yields exactly 0.
  const double q = p - 0.5;
  const double r = q * q;
  return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
         (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
}

namespace {

Status check_level(double level) {
  if (!(level > 0.0 && level < 1.0))
    return VorskError::invalid_parameter(fmt("level must be in (0, 1); got level={}", level));
  return Status::success();
}

// z for a two-sided interval; a level within rounding of 1 has no finite z.
Result<double> two_sided_z(double level) {
  // For a two-sided interval, level 0.95 gives p = 0.975 and z ≈ 1.96. The level is not checked
  // here; interval_z and predict_diff run check_level before reaching this point.
  const double p = (level + 1.0) * 0.5;
  if (!(p < 1.0))
    return VorskError::invalid_parameter(fmt(
        "level={} is too close to 1: (level + 1)/2 rounds to 1, so the interval is unbounded", level));
  return normal_quantile(p);
}

// The matrix width and both covariance dimensions must equal the coefficient count, or the
// products below would combine mismatched sizes.
Status check_shapes(const FitCore& model, Index width) {
  const Index p = model.beta.size();
  if (width != p)
    return VorskError::invalid_parameter(
        fmt("the model matrix has {} columns but the model has {} coefficients", width, p));
  if (model.vcov.rows() != p || model.vcov.cols() != p)
    return VorskError::invalid_parameter(fmt(
        "the covariance is {}x{} but the model has {} coefficients", model.vcov.rows(), model.vcov.cols(), p));
  return Status::success();
}

}  // namespace

Result<Matrix> evaluate_lpmatrix(const FittedGam& model, const InputMatrix& x_new) {
  return model.predictor.lpmatrix(x_new);
}

Result<Vector> predict_on(const FitCore& model, const RowBlockSource& x, const Vector* offset, bool response) {
  if (x.cols() != model.beta.size())
    return VorskError::invalid_parameter(fmt(
        "the model matrix has {} columns but the model has {} coefficients", x.cols(), model.beta.size()));
  Vector eta;
  row_products(x, model.beta, eta);
  // The offset is added on the link scale before any inverse link, so it needs one entry per row.
  if (offset) eta += *offset;
  if (response)
    for (Index i = 0; i < eta.size(); ++i) {
      // After a stop, the remaining entries stay on the link scale.
      if (stop_at_row(i)) break;
      eta[i] = inverse_link(model.link_kind, eta[i]);
    }
  return eta;
}

Result<Vector> predict(const FittedGam& model, const InputMatrix& x_new) {
  VORSK_ASSIGN_OR_RETURN(const ModelMatrix x, model.predictor.rows(x_new));
  return predict_on(model, x, nullptr, false);
}

Result<Vector> predict_response(const FittedGam& model, const InputMatrix& x_new) {
  VORSK_ASSIGN_OR_RETURN(const ModelMatrix x, model.predictor.rows(x_new));
  return predict_on(model, x, nullptr, true);
}

Result<Interval> predict_ci(const FittedGam& model, const InputMatrix& x_new, double level,
                            const std::string& scale) {
  // The scale string is checked before the level and before any rows are built, so a bad argument
  // fails without doing work.
  if (scale != "link" && scale != "response")
    return VorskError::invalid_parameter(fmt("scale must be 'link' or 'response', got {}", scale));
  VORSK_ASSIGN_OR_RETURN(const double z, interval_z(level));
  VORSK_ASSIGN_OR_RETURN(const ModelMatrix x, model.predictor.rows(x_new));
  return interval_on(model, x, z, scale == "response", nullptr);
}

Result<double> interval_z(double level) {
  VORSK_RETURN_IF_ERROR(check_level(level));
  return two_sided_z(level);
}

Result<Interval> interval_on(const FitCore& model, const RowBlockSource& x, double z, bool response,
                             const Vector* offset) {
  VORSK_RETURN_IF_ERROR(check_shapes(model, x.cols()));
  Interval out;
  row_products(x, model.beta, out.mean);
  if (offset) out.mean += *offset;
  // Each entry is x_iᵀ·V·x_i, the variance of row i's linear predictor under the model's
  // covariance.
  const Vector s2 = row_quadratic_forms(x, model.vcov);
  out.lo.resize(out.mean.size());
  out.hi.resize(out.mean.size());
  for (Index i = 0; i < out.mean.size(); ++i) {
    if (stop_at_row(i)) break;
    // Clamping at zero turns a slightly negative variance from rounding into se = 0 instead of
    // NaN.
    const double se = std::sqrt(std::max(s2[i], 0.0));
    out.lo[i] = out.mean[i] - z * se;
    out.hi[i] = out.mean[i] + z * se;
  }
  // Mean, lo and hi are each mapped through the inverse link separately. The response interval is
  // therefore the transformed link-scale interval, not one built on the response scale.
  if (response) {
    for (Vector* v : {&out.mean, &out.lo, &out.hi})
      for (Index i = 0; i < v->size(); ++i) {
        if (stop_at_row(i)) break;
        (*v)[i] = inverse_link(model.link_kind, (*v)[i]);
      }
  }
  return out;
}

Result<Interval> predict_diff(const FittedGam& model, const InputMatrix& x_a, const InputMatrix& x_b,
                              double level) {
  VORSK_RETURN_IF_ERROR(check_level(level));
  VORSK_ASSIGN_OR_RETURN(const ModelMatrix a, model.predictor.rows(x_a));
  VORSK_ASSIGN_OR_RETURN(const ModelMatrix b, model.predictor.rows(x_b));
  return difference_on(model, a, b, level, nullptr, nullptr);
}

Result<Interval> difference_on(const FitCore& model, const ModelMatrix& a, const ModelMatrix& b, double level,
                               const Vector* offset_a, const Vector* offset_b) {
  if (a.cols() != b.cols())
    return VorskError::invalid_parameter(
        fmt("predict_diff: design width mismatch (a={}, b={})", a.cols(), b.cols()));
  const Index na = a.rows();
  const Index nb = b.rows();
  Index n = 0;
  // Broadcast rule: if a has 1 row and b has 5, then n = 5 and a's single row is paired with each
  // row of b. Two different counts that are both above 1 are refused.
  if (na == nb) n = na;
  else if (na == 1) n = nb;
  else if (nb == 1) n = na;
  else
    return VorskError::invalid_parameter(
        fmt("predict_diff: row counts must match or one must be 1 (broadcast); got a={}, b={}", na, nb));
  VORSK_ASSIGN_OR_RETURN(const double z, two_sided_z(level));
  VORSK_RETURN_IF_ERROR(check_shapes(model, a.cols()));
  // D = A − B term by term, a single row of either standing for that row repeated.
  if (a.parts().size() != b.parts().size())
    return VorskError::internal("predict_diff: the two model matrices have different terms");
  // The difference is built term by term, which needs a and b to have the same terms in the same
  // order. minus expands a one-row part to n rows.
  ModelMatrix d;
  for (std::size_t part = 0; part < a.parts().size(); ++part) d.append(a.parts()[part].minus(b.parts()[part], n));
  if (cancel_requested()) return VorskError::cancelled();
  Interval out;
  row_products(d, model.beta, out.mean);
  for (Index i = 0; i < n; ++i) {
    if (stop_at_row(i)) break;
    // When one side has a single row, its single offset applies to every row, matching the
    // broadcast of its matrix row.
    if (offset_a) out.mean[i] += (*offset_a)[na == 1 ? 0 : i];
    if (offset_b) out.mean[i] -= (*offset_b)[nb == 1 ? 0 : i];
  }
  // The variance uses D, so any term equal in both rows cancels from the standard error as well as
  // from the mean.
  const Vector s2 = row_quadratic_forms(d, model.vcov);
  out.lo.resize(n);
  out.hi.resize(n);
  for (Index i = 0; i < n; ++i) {
    if (stop_at_row(i)) break;
    const double se = std::sqrt(std::max(s2[i], 0.0));
    out.lo[i] = out.mean[i] - z * se;
    out.hi[i] = out.mean[i] + z * se;
  }
  return out;
}

std::vector<ColumnRange> term_col_ranges(const FittedGam& model) {
  if (const auto* additive = std::get_if<AdditivePredictor>(&model.predictor.value))
    return additive->term_col_ranges;
  // Without an additive predictor, a single range is returned, built from 1 and the coefficient
  // count.
  return {ColumnRange{1, static_cast<std::uint64_t>(model.beta.size())}};
}

}  // namespace vorsk
