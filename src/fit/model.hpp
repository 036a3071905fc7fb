#pragma once
// The general model: a family with any list of terms, prior weights, an offset and
// smoothing parameters that may be fixed, and the statistics of the fitted model.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "design/model_design.hpp"
#include "family/names.hpp"
#include "fit/driver.hpp"
#include "outer/fitted.hpp"
#include "fit/predict.hpp"
#include "linalg/input.hpp"

namespace vorsk {

// How the smoothing parameters are selected: the exact nested REML (every outer
// evaluation a converged inner fit), or the fast method, one pass over the rows per
// iteration with λ selected on each step's working linear model (standard families).
enum class FitMethod { Exact, Fast };

struct ModelRequest {
  std::string family;
  std::vector<ModelTermSpec> terms;
  std::optional<Vector> weights;
  std::optional<Vector> offset;
  // Empty: every smoothing parameter selected. Otherwise one entry per penalty on the λ
  // scale; an empty or NaN entry is selected.
  std::vector<std::optional<double>> sp;
  FitOptions options;  // the family's own parameters (k and design unused)
  std::uint64_t n_jobs = 1;
  // Inner fits of the standard PIRLS families start from the last accepted point.
  bool warm_start = true;
  FitMethod method = FitMethod::Exact;
  // Fast method only: covariates of spline terms rounded to at most this many distinct
  // values (0: not discretised).
  std::uint64_t discrete_values = 0;
};

// The approximate Wald test of one term: f = 0 for a smooth (the rank-r pseudo-inverse
// of its covariance, r the rounded edf), all coefficients 0 for a parametric term.
struct TermTest {
  double edf = 0.0;
  double ref_df = 0.0;
  double statistic = 0.0;  // χ² (dispersion known) or F (dispersion estimated)
  double p_value = 1.0;
};

struct ModelStatistics {
  double deviance = 0.0;
  double null_deviance = 0.0;
  double deviance_explained = 0.0;
  double log_likelihood = 0.0;  // NaN for the quasi families
  double aic = 0.0;
  double pearson_statistic = 0.0;  // Σ Pearson residuals²
  double residual_df = 0.0;        // n − edf_total
  bool scale_estimated = false;
  std::vector<TermTest> term_tests;  // one per term, in order
};

struct FittedModel {
  FitCore fit;  // coefficients, smoothing parameters, scale, edf, covariance, link
  FamilyId family_id = FamilyId::Gaussian;
  std::string family;  // its primary name
  ModelPredictor predictor;
  bool has_offset = false;
  // The training data the residuals are read from.
  Vector y;
  Vector prior_weights;  // ones when none were given
  Vector fitted_values;  // μ̂
  Vector linear_predictor;  // η̂, the offset included
  ModelStatistics statistics;
  std::vector<std::pair<std::string, std::string>> metadata;  // stored and returned unread
  FitMethod method = FitMethod::Exact;
  std::uint64_t discrete_values = 0;  // as requested; 0: not discretised
};

Result<FittedModel> fit_model(const InputMatrix& x, const InputVector& y, const ModelRequest& request);

enum class ResidualKind { Response, Pearson, Deviance, Working };
Result<Vector> model_residuals(const FittedModel& model, const std::string& kind);

// Predictions at new inputs; `offset` is required exactly when the model was fitted with
// one. `unseen_re_rows` (optional) receives the number of rows with a random-effect
// level not seen in fitting, predicted at the population level.
struct NewData {
  const InputMatrix& x;
  const std::optional<Vector>& offset;
};
Result<Matrix> model_lpmatrix(const FittedModel& model, const InputMatrix& x_new, std::uint64_t* unseen_re_rows);
// The same in the structure of the terms, which the prediction kernels read.
Result<ModelMatrix> model_rows(const FittedModel& model, const InputMatrix& x_new, std::uint64_t* unseen_re_rows);
Result<Vector> model_predict(const FittedModel& model, const NewData& data, bool response, std::uint64_t* unseen);
Result<Interval> model_predict_ci(const FittedModel& model, const NewData& data, double level,
                                  const std::string& scale, std::uint64_t* unseen);
Result<Interval> model_predict_diff(const FittedModel& model, const NewData& a, const NewData& b, double level);

}  // namespace vorsk
