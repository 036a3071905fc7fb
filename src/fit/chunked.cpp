#include "fit/chunked.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "common/cancel.hpp"
#include "common/format.hpp"
#include "common/progress.hpp"
#include "design/discretise.hpp"
#include "design/setup.hpp"
#include "family/catalogue.hpp"
#include "fit/model_parts.hpp"
#include "outer/performance.hpp"

namespace vorsk {

namespace {

using namespace model_detail;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Visits every chunk, naming the chunk in any error; rows are counted within the chunk.
class Chunks {
 public:
  explicit Chunks(ChunkSource& source) : source_(source) {}

  template <typename Visit>
  Status each(Visit&& visit) {
    std::uint64_t index = 0;
    return source_.for_each([&](const ChunkRows& chunk) -> Status {
      Status s = visit(chunk);
      if (!s.ok() && !s.error().is_cancelled()) return s.error().in_context(fmt("chunk {}: ", index));
      ++index;
      return s;
    });
  }

 private:
  ChunkSource& source_;
};

// What the first pass learns of the rows besides the set-up.
struct RowTotals {
  std::uint64_t rows = 0;
  bool weighted = false, has_offset = false, seen = false;
  double weight = 0.0, weighted_y = 0.0, weighted_offset = 0.0;
};

template <typename F>
Status check_chunk(const ChunkRows& c, RowTotals& totals) {
  const auto n = static_cast<std::uint64_t>(c.x.rows());
  if (totals.seen && (c.weights.has_value() != totals.weighted || c.offset.has_value() != totals.has_offset))
    return VorskError::invalid_parameter(
        "every chunk must carry weights, and an offset, if the first one does; this one differs");
  totals.seen = true;
  totals.weighted = c.weights.has_value();
  totals.has_offset = c.offset.has_value();
  VORSK_RETURN_IF_ERROR(check_rows(n, c.y, c.weights));
  VORSK_RETURN_IF_ERROR(check_offset(c.offset, c.x.rows()));
  for (Index i = 0; i < c.y.size(); ++i)
    if (!std::isfinite(c.y[i])) return VorskError::invalid_parameter(fmt("y must be finite; got y={} at row {}", c.y[i], i));
  VORSK_RETURN_IF_ERROR(check_response<F>(c.y));
  for (Index i = 0; i < c.y.size(); ++i) {
    const double w = c.weights ? (*c.weights)[i] : 1.0;
    totals.weight += w;
    totals.weighted_y += w * c.y[i];
    if (c.offset) totals.weighted_offset += w * (*c.offset)[i];
  }
  totals.rows += n;
  return Status::success();
}

// The rows of a chunk as the fit reads them: the predictor's, or the rounded ones.
class ChunkRowsOf {
 public:
  ChunkRowsOf(const ModelPredictor& predictor, const ModelSetup& setup, std::uint64_t discrete_values)
      : predictor_(predictor), setup_(setup), discrete_values_(discrete_values) {}

  template <typename Use>
  Status with_rows(const ChunkRows& c, Use&& use) const {
    if (discrete_values_ > 0) {
      VORSK_ASSIGN_OR_RETURN(const DiscreteMatrix x, discretise(predictor_, c.x, discrete_values_, &setup_.summaries()));
      return use(static_cast<const RowBlockSource&>(x));
    }
    VORSK_ASSIGN_OR_RETURN(const ModelMatrix x, predictor_.rows(c.x));
    return use(static_cast<const RowBlockSource&>(x));
  }

 private:
  const ModelPredictor& predictor_;
  const ModelSetup& setup_;
  std::uint64_t discrete_values_;
};

// Prior weights of a chunk: its own, ones, or zeros when every weight of the data is zero.
Vector chunk_weights(const ChunkRows& c, bool all_zero) {
  if (all_zero) return Vector::Zero(c.y.size());
  return prior_weights_or_ones(c.weights, c.y.size());
}

// Visits every row at μ = g⁻¹(X·β + o) with (y, μ, prior weight).
template <typename F, typename Row>
Status rows_at(Chunks& chunks, const ChunkRowsOf& rows, const F& f, const Vector& beta, bool all_zero, Row&& row) {
  return chunks.each([&](const ChunkRows& c) {
    return rows.with_rows(c, [&](const RowBlockSource& x) -> Status {
      Vector eta;
      row_products(x, beta, eta);
      if (c.offset) eta += *c.offset;
      const Vector pw = chunk_weights(c, all_zero);
      for (Index i = 0; i < eta.size(); ++i) {
        if (stop_at_row(i)) return VorskError::cancelled();
        row(c.y[i], f.inverse_link(eta[i]), pw[i]);
      }
      return Status::success();
    });
  });
}

// The deviance of the intercept-only model with the weights and offset of the data, by
// Fisher scoring on the intercept, a pass a step (without an offset it is the deviance at
// the weighted mean, summed with the other statistics).
template <typename F>
Result<double> null_deviance_with_offset(Chunks& chunks, const F& f, const RowTotals& totals, bool all_zero) {
  const double mean = totals.weighted_y / totals.weight;
  const auto unit = [&f](double y, double mu, double w) { return w * f.unit_deviance(y, mu); };
  const auto over_rows = [&](auto&& row) -> Result<double> {
    double total = 0.0;
    VORSK_RETURN_IF_ERROR(chunks.each([&](const ChunkRows& c) -> Status {
      const Vector pw = chunk_weights(c, all_zero);
      for (Index i = 0; i < c.y.size(); ++i) total += row(c.y[i], pw[i], (*c.offset)[i]);
      return Status::success();
    }));
    return total;
  };
  double b = f.link(mean) - totals.weighted_offset / totals.weight;
  double previous_b = b, previous_d = std::numeric_limits<double>::infinity();
  for (int step = 0; step < 100; ++step) {
    double score = 0.0, information = 0.0;
    VORSK_ASSIGN_OR_RETURN(const double d, over_rows([&](double y, double w, double o) {
      const double mu = f.inverse_link(b + o);
      const double gp = f.link_derivative(mu);
      const double ww = pirls_detail::working_weight(f, w, mu, gp);
      score += ww * (y - mu) * gp;
      information += ww;
      return unit(y, mu, w);
    }));
    if (!(d <= previous_d + 1e-12 * (std::abs(previous_d) + 1.0)) && step > 0) {
      b = 0.5 * (b + previous_b);  // the step overshot: halve it
      continue;
    }
    if (step > 0 && std::abs(b - previous_b) <= 1e-12 * (1.0 + std::abs(b))) return d;
    previous_b = b;
    previous_d = d;
    if (!(information > 0.0)) return d;
    b += score / information;
  }
  return previous_d;
}

template <typename F>
Result<FittedModel> fast_chunked(Chunks& chunks, ModelSetup& setup, ModelDesign design, const RowTotals& totals,
                                 const ModelRequest& request, const FixedRho& fixed, F f, Vector shape) {
  using namespace performance_detail;
  PenaltyStructure structure;
  VORSK_RETURN_IF_ERROR(take_penalties(structure, design.design));
  const bool all_zero = totals.weighted && totals.weight < std::numeric_limits<double>::min();
  const ChunkRowsOf rows(design.predictor, setup, request.discrete_values);
  double rho_start = 0.0;
  if constexpr (!kShaped<F>) rho_start = standard_detail::start_log_lambda_at<F>(totals.weighted_y / totals.weight);
  VORSK_ASSIGN_OR_RETURN(
      FastIterations<F> it,
      fast_iterations(structure, static_cast<double>(totals.rows), fixed, rho_start, f, std::move(shape), {},
                      [&](const PassPoint<F>& point) -> Result<PassSums> {
                        PassSums total;
                        Vector eta, mu;
                        VORSK_RETURN_IF_ERROR(chunks.each([&](const ChunkRows& c) {
                          return rows.with_rows(c, [&](const RowBlockSource& x) -> Status {
                            const Vector y = c.y.to_vector();
                            total.add(pass_sums(x, y, chunk_weights(c, all_zero), c.offset, point, eta, mu));
                            return cancel_requested() ? Status(VorskError::cancelled()) : Status::success();
                          });
                        }));
                        return total;
                      }));
  const F& family = it.family;
  const Matrix h_inv = inverse_from_factor(it.fit.factor);

  // The statistics at β̂ in one pass: the deviance and Pearson sums, the null model's
  // deviance at the weighted mean (without an offset) and the log-likelihood, unless it
  // reads a scale that the Pearson sum gives, which then takes a second pass.
  constexpr bool kPearsonScale = [] {
    if constexpr (kShaped<F>) return false;
    else return F::kReportedScale == ReportedScale::Pearson;
  }();
  const double mean = totals.weight > 0.0 ? totals.weighted_y / totals.weight : kNaN;
  double pearson_statistic = 0.0, pearson_floor_sum = 0.0, deviance_at = 0.0, null_at_mean = 0.0;
  double log_likelihood = 0.0;
  FitCore record;
  if constexpr (!kPearsonScale) record = fast_record(structure, it, totals.rows, h_inv, kNaN);
  const auto add_log_likelihood = [&](double y, double mu, double w) {
    if (!(w > 0.0)) return;
    if constexpr (kShaped<F>) log_likelihood += family.log_likelihood_row(y, mu, w);
    else log_likelihood += family.log_density(y, mu, w, record.scale);
  };
  VORSK_RETURN_IF_ERROR(rows_at(chunks, rows, family, it.fit.beta, all_zero, [&](double y, double mu, double w) {
    if constexpr (kPearsonScale) {
      const double m = mu > F::kPearsonMeanFloor ? mu : F::kPearsonMeanFloor;
      pearson_floor_sum += w * (y - m) * (y - m) / F::pearson_variance(m);
    } else {
      add_log_likelihood(y, mu, w);
    }
    pearson_statistic += w * (y - mu) * (y - mu) / family.variance(mu);
    deviance_at += w * family.unit_deviance(y, mu);
    if (!totals.has_offset) null_at_mean += w * family.unit_deviance(y, mean);
  }));
  if constexpr (kPearsonScale) {
    const double denominator = static_cast<double>(totals.rows) - h_inv.cwiseProduct(it.sums.gram).sum();
    record = fast_record(structure, it, totals.rows, h_inv, denominator > 0.0 ? pearson_floor_sum / denominator : kNaN);
    VORSK_RETURN_IF_ERROR(rows_at(chunks, rows, family, it.fit.beta, all_zero, add_log_likelihood));
  }

  FittedModel m;
  m.fit = std::move(record);
  m.family_id = F::kId;
  m.family = std::string(primary_family_name(F::kId));
  m.has_offset = totals.has_offset;
  m.method = request.method;
  m.discrete_values = request.discrete_values;
  ModelStatistics& s = m.statistics;
  s.deviance = deviance_at;
  if (totals.has_offset) {
    VORSK_ASSIGN_OR_RETURN(s.null_deviance, null_deviance_with_offset(chunks, family, totals, all_zero));
  } else {
    s.null_deviance = null_at_mean;
  }
  s.deviance_explained = s.null_deviance > 0.0 ? 1.0 - s.deviance / s.null_deviance : kNaN;
  s.scale_estimated = F::kScaleEstimated;
  double extra_parameters = s.scale_estimated ? 1.0 : 0.0;
  if constexpr (kShaped<F>) extra_parameters = static_cast<double>(F::kShapeCount);
  s.log_likelihood = log_likelihood;
  s.aic = -2.0 * s.log_likelihood + 2.0 * (m.fit.edf_total + extra_parameters);
  s.pearson_statistic = pearson_statistic;
  m.predictor = std::move(design.predictor);  // the passes are over
  fill_tests(m, (h_inv * it.sums.gram).diagonal());
  return m;
}

}  // namespace

Result<FittedModel> fit_model_chunked(ChunkSource& source, const ModelRequest& request) {
  FamilySettings settings;
  VORSK_ASSIGN_OR_RETURN(const FamilyId id, check_request_head(request, settings));
  if (request.method != FitMethod::Fast)
    return VorskError::invalid_parameter("data in chunks are fitted by method='fast' only; got method='exact'");

  return dispatch_family(
      AllFamilies{}, id,
      [&]<typename F>() -> Result<FittedModel> {
        if constexpr (!fast_method_fits<F>()) {
          return VorskError::internal("fit_model_chunked: the family has no fast method");
        } else {
          Chunks chunks(source);
          std::optional<ModelSetup> setup;
          RowTotals totals;
          const auto summarise = [&](const ChunkRows& c) -> Status {
            if (!setup) {
              VORSK_ASSIGN_OR_RETURN(setup, ModelSetup::create(request.terms, static_cast<std::uint64_t>(c.x.cols())));
            }
            VORSK_RETURN_IF_ERROR(check_chunk<F>(c, totals));
            return setup->add_summary(c.x, 0);
          };
          VORSK_RETURN_IF_ERROR(chunks.each(summarise));
          if (!setup || totals.rows == 0) return VorskError::invalid_parameter("the source gave no rows; a fit needs observations");
          report_progress({"set-up pass", 1});
          VORSK_RETURN_IF_ERROR(setup->place());
          VORSK_RETURN_IF_ERROR(chunks.each([&](const ChunkRows& c) {
            return setup->add_sums(c.x, 0);
          }));
          report_progress({"set-up pass", 2});
          VORSK_ASSIGN_OR_RETURN(ModelDesign design, setup->finish());
          VORSK_ASSIGN_OR_RETURN(const FixedRho fixed, fixed_log_lambda(request.sp, design.design.penalties.size()));
          if constexpr (performance_detail::kShaped<F>) {
            VORSK_RETURN_IF_ERROR(F::check_start(settings.start));
            const Vector u = F::shape_start(settings.start);
            return fast_chunked<F>(chunks, *setup, std::move(design), totals, request, fixed,
                                   F::prototype(Vector()).with_shape(u), u);
          } else {
            return fast_chunked<F>(chunks, *setup, std::move(design), totals, request, fixed, F{}, Vector());
          }
        }
      },
      [] { return Result<FittedModel>(VorskError::internal("fit_model_chunked: not a family")); });
}

}  // namespace vorsk
