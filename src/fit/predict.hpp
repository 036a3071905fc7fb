#pragma once
// Operations on a fitted record: the model matrix at new inputs, predictions on the link
// and response scales, Wald intervals for predictions and contrasts.

#include <string>
#include <vector>

#include "common/result.hpp"
#include "outer/fitted.hpp"

namespace vorsk {

// Φ⁻¹(p) for 0 < p < 1 by Acklam's rational approximation (no refinement step).
Result<double> normal_quantile(double p);

struct Interval {
  Vector mean;  // (or the contrast)
  Vector lo;
  Vector hi;
};

Result<Matrix> evaluate_lpmatrix(const FittedGam& model, const InputMatrix& x_new);
Result<Vector> predict(const FittedGam& model, const InputMatrix& x_new);
Result<Vector> predict_response(const FittedGam& model, const InputMatrix& x_new);
Result<Interval> predict_ci(const FittedGam& model, const InputMatrix& x_new, double level,
                            const std::string& scale);
Result<Interval> predict_diff(const FittedGam& model, const InputMatrix& x_a, const InputMatrix& x_b,
                              double level);
std::vector<ColumnRange> term_col_ranges(const FittedGam& model);

// The prediction, interval and contrast arithmetic of every entry point on model matrices
// already built; predict_on gives η = Xβ (+ offset), or its inverse link when `response`; an offset, when given, shifts η (and cancels nowhere in a contrast but
// its mean).
Result<Vector> predict_on(const FitCore& model, const RowBlockSource& x, const Vector* offset, bool response);
Result<Interval> interval_on(const FitCore& model, const RowBlockSource& x, double z, bool response,
                             const Vector* offset);
Result<Interval> difference_on(const FitCore& model, const ModelMatrix& a, const ModelMatrix& b, double level,
                               const Vector* offset_a, const Vector* offset_b);
// level in (0, 1) and its two-sided normal quantile.
Result<double> interval_z(double level);

}  // namespace vorsk
