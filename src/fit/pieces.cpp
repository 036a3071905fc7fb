/*
 * Splits a fit of chunked data into jobs that run chunk by chunk and into partial results that add
 * up, and encodes plans, jobs and partials as CBOR so that other processes can run them. A
 * PiecePlan holds the family, the terms and the rounding setting, and it grows in two stages.
 * take_summary builds the set-up from the merged summaries, and take_sums builds the design from
 * the merged column sums. PiecePlan::run turns one chunk and one job into a PiecePartial, and
 * PiecePartial::merge adds partials of the same kind. fit_model_in_pieces runs the summary pass,
 * the sums pass, the fast method's passes, the statistics passes and, with an offset, null-model
 * steps through a PieceRunner, in that order.
 */
#include "fit/pieces.hpp"

#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/cancel.hpp"
#include "common/format.hpp"
#include "common/progress.hpp"
#include "design/discretise.hpp"
#include "family/catalogue.hpp"
#include "fit/model_parts.hpp"

namespace vorsk {

namespace {

using namespace model_detail;
using Json = nlohmann::json;

// Marks values that cannot be computed: the scale before a Pearson-scale family has its estimate,
// the mean when the total weight is zero, and the deviance explained when the null deviance is not
// positive.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Bumped whenever plans, jobs or results change shape, so that a worker of another build
// refuses them instead of misreading them.
constexpr std::string_view kFormat = "vorsk pieces 2";  // 2: by-variables, ids and tp terms

// ------------------------------------------------------------------ bytes

// Numbers go as their bytes (CBOR binary), so that they arrive bit for bit.
template <typename T>
Json raw(const T* data, std::size_t n) {
  // The bytes are in this machine's own layout and byte order, so read_raw reads them back
  // unchanged only on a machine that shares that layout.
  std::vector<std::uint8_t> bytes(n * sizeof(T));
  // memcpy is skipped when n is zero, because an empty container's data() may be null and memcpy
  // needs valid pointers even for a zero size.
  if (n > 0) std::memcpy(bytes.data(), data, bytes.size());
  return Json::binary(std::move(bytes));
}
Json raw(const Vector& v) { return raw(v.data(), static_cast<std::size_t>(v.size())); }
// A matrix travels as its row count, its column count and its values in the storage order of
// Matrix, and read_matrix maps them back with the same type.
Json raw(const Matrix& m) {
  return Json{{"r", m.rows()}, {"c", m.cols()}, {"v", raw(m.data(), static_cast<std::size_t>(m.size()))}};
}

template <typename T>
std::vector<T> read_raw(const Json& j) {
  const auto& bytes = j.get_binary();
  // A byte count that is not a whole number of T is rejected: for doubles, 12 bytes throws, while
  // 16 bytes gives two values. get_binary also throws if the value is not binary. decode turns
  // either exception into an error.
  if (bytes.size() % sizeof(T) != 0) throw std::runtime_error("a number array of a partial size");
  std::vector<T> out(bytes.size() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}
Vector read_vector(const Json& j) {
  const std::vector<double> v = read_raw<double>(j);
  // The Map only views the temporary std::vector, and returning it builds a Vector that owns a
  // copy of the values.
  return Eigen::Map<const Vector>(v.data(), static_cast<Index>(v.size()));
}
Matrix read_matrix(const Json& j) {
  const auto r = j.at("r").get<Index>(), c = j.at("c").get<Index>();
  const std::vector<double> v = read_raw<double>(j.at("v"));
  // The count of values must equal r·c exactly, so 3 rows and 2 columns need 6 doubles. A negative
  // dimension is refused before the product is taken.
  if (r < 0 || c < 0 || static_cast<std::size_t>(r) * static_cast<std::size_t>(c) != v.size())
    throw std::runtime_error("a matrix whose size does not match its values");
  return Eigen::Map<const Matrix>(v.data(), r, c);
}

Json to_json(const ModelTermSpec& t) {
  // The kind goes as its enum number, which term_of checks against the range Cr..Tp.
  Json j{{"kind", static_cast<int>(t.kind)}, {"cols", t.cols}, {"k", t.k}, {"name", t.name}};
  // Optional fields are written only when they are set, and an id only when it is not empty.
  // term_of treats an absent key as unset, so these round-trip exactly.
  if (t.start) j["start"] = *t.start;
  if (t.period) j["period"] = *t.period;
  if (t.by) j["by"] = *t.by;
  if (t.by_level) j["by_level"] = *t.by_level;
  if (!t.id.empty()) j["id"] = t.id;
  return j;
}
ModelTermSpec term_of(const Json& j) {
  ModelTermSpec t;
  const int kind = j.at("kind").get<int>();
  // This check assumes TermKind's values between Cr and Tp are contiguous. Any number outside that
  // range is refused.
  if (kind < static_cast<int>(TermKind::Cr) || kind > static_cast<int>(TermKind::Tp))
    throw std::runtime_error("a term of no known kind");
  t.kind = static_cast<TermKind>(kind);
  t.cols = j.at("cols").get<std::vector<std::uint64_t>>();
  t.k = j.at("k").get<std::vector<std::uint64_t>>();
  t.name = j.at("name").get<std::string>();
  if (j.contains("start")) t.start = j.at("start").get<double>();
  if (j.contains("period")) t.period = j.at("period").get<double>();
  if (j.contains("by")) t.by = j.at("by").get<std::uint64_t>();
  if (j.contains("by_level")) t.by_level = j.at("by_level").get<double>();
  if (j.contains("id")) t.id = j.at("id").get<std::string>();
  return t;
}

Json to_json(const SetupSummary& s) {
  Json columns = Json::array();
  for (const ColumnSummary& c : s.columns) {
    std::vector<std::uint64_t> hashes;
    std::vector<double> values;
    // Each column's sample is split into two parallel arrays of hashes and values, in the order
    // the sample iterates. summary_of zips them back together.
    for (const auto& [h, v] : c.sample) {
      hashes.push_back(h);
      values.push_back(v);
    }
    // lo and hi go as raw bytes like every other double, so infinities and NaN survive as well.
    columns.push_back(Json{{"rows", c.rows}, {"lo", raw(&c.lo, 1)}, {"hi", raw(&c.hi, 1)},
                           {"hashes", raw(hashes.data(), hashes.size())}, {"values", raw(values.data(), values.size())},
                           {"saturated", c.saturated}, {"levels", raw(c.levels.data(), c.levels.size())}});
  }
  Json tuples = Json::array();
  for (const TupleSample& t : s.tuples) {
    std::vector<std::uint64_t> hashes;
    std::vector<double> values;
    for (const auto& [h, point] : t.points) {
      hashes.push_back(h);
      // Each tuple's points are laid end to end in one array. Their common length is recovered on
      // reading by dividing the value count by the hash count.
      values.insert(values.end(), point.begin(), point.end());
    }
    tuples.push_back(Json{{"hashes", raw(hashes.data(), hashes.size())}, {"values", raw(values.data(), values.size())}});
  }
  return Json{{"columns", std::move(columns)}, {"rows", s.rows}, {"tuples", std::move(tuples)}};
}
SetupSummary summary_of(const Json& j) {
  SetupSummary s;
  s.rows = j.at("rows").get<std::uint64_t>();
  for (const Json& c : j.at("columns")) {
    ColumnSummary out;
    out.rows = c.at("rows").get<std::uint64_t>();
    // .at(0) throws on an empty array, so a missing bound fails the read instead of reading past
    // the end.
    out.lo = read_raw<double>(c.at("lo")).at(0);
    out.hi = read_raw<double>(c.at("hi")).at(0);
    const std::vector<std::uint64_t> hashes = read_raw<std::uint64_t>(c.at("hashes"));
    const std::vector<double> values = read_raw<double>(c.at("values"));
    if (hashes.size() != values.size()) throw std::runtime_error("a sample of unequal hashes and values");
    // The pairs come back in the order to_json walked them, which is why the end is passed as the
    // hint for each insertion.
    for (std::size_t i = 0; i < hashes.size(); ++i) out.sample.emplace_hint(out.sample.end(), hashes[i], values[i]);
    out.saturated = c.at("saturated").get<bool>();
    out.levels = read_raw<std::uint64_t>(c.at("levels"));
    s.columns.push_back(std::move(out));
  }
  for (const Json& t : j.at("tuples")) {
    TupleSample out;
    const std::vector<std::uint64_t> hashes = read_raw<std::uint64_t>(t.at("hashes"));
    const std::vector<double> values = read_raw<double>(t.at("values"));
    // d is the length of each point. With 3 hashes and 6 values, d is 2. With 7 values, d is still
    // 2, but 2·3 ≠ 7, so the read throws. With no hashes, d is 0, and any values at all fail the
    // same check.
    const std::size_t d = hashes.empty() ? 0 : values.size() / hashes.size();
    if (d * hashes.size() != values.size()) throw std::runtime_error("a sample of points of unequal lengths");
    for (std::size_t i = 0; i < hashes.size(); ++i)
      out.points.emplace_hint(out.points.end(), hashes[i],
                              std::vector<double>(values.begin() + static_cast<std::ptrdiff_t>(i * d),
                                                  values.begin() + static_cast<std::ptrdiff_t>((i + 1) * d)));
    s.tuples.push_back(std::move(out));
  }
  return s;
}

Json to_json(const SetupSums& s) {
  Json terms = Json::array();
  for (const SetupSums::Term& t : s.terms)
    terms.push_back(Json{{"sums", raw(t.column_sums)}, {"max", raw(&t.max_row_sum, 1)}, {"seen", t.has_positions},
                         {"lo", raw(&t.position_lo, 1)}, {"hi", raw(&t.position_hi, 1)}, {"by_rows", t.by_rows}});
  // The parametric part is sent as a Matrix, and sums_of reads it back with read_matrix.
  return Json{{"terms", std::move(terms)}, {"r", raw(Matrix(s.parametric_r))}, {"rows", s.rows}};
}
SetupSums sums_of(const Json& j) {
  SetupSums s;
  for (const Json& t : j.at("terms")) {
    SetupSums::Term out;
    out.column_sums = read_vector(t.at("sums"));
    out.max_row_sum = read_raw<double>(t.at("max")).at(0);
    out.has_positions = t.at("seen").get<bool>();
    out.position_lo = read_raw<double>(t.at("lo")).at(0);
    out.position_hi = read_raw<double>(t.at("hi")).at(0);
    out.by_rows = t.at("by_rows").get<std::uint64_t>();
    s.terms.push_back(std::move(out));
  }
  s.parametric_r = read_matrix(j.at("r"));
  s.rows = j.at("rows").get<std::uint64_t>();
  return s;
}

std::string encode(Json body) {
  // Every body is stamped with kFormat before it is turned into CBOR. decode refuses any body
  // whose stamp differs before it reads anything else.
  body["format"] = kFormat;
  const std::vector<std::uint8_t> bytes = Json::to_cbor(body);
  // std::string is only a container for the CBOR bytes here, which may include zero bytes.
  return std::string(bytes.begin(), bytes.end());
}

// The body of bytes this format wrote, or a clear error; `read` turns it into a value.
PieceKind kind_of(const Json& j) {
  // The kind is checked against the range Summary..NullStep. The throw reaches decode's catch,
  // which turns it into an invalid_parameter error.
  const int kind = j.at("kind").get<int>();
  if (kind < static_cast<int>(PieceKind::Summary) || kind > static_cast<int>(PieceKind::NullStep))
    throw std::runtime_error("a job of no known kind");
  return static_cast<PieceKind>(kind);
}

template <typename T, typename Read>
Result<T> decode(std::string_view bytes, std::string_view what, Read&& read) {
  try {
    // Any exception raised while reading becomes an error that names `what`: malformed CBOR, a
    // missing key, a value of the wrong type, or an .at index past an array's end.
    const Json body = Json::from_cbor(bytes.begin(), bytes.end());
    if (!body.is_object() || !body.contains("format") || body.at("format") != kFormat)
      return VorskError::invalid_parameter(fmt("{} was written by another build of vorsk (expected '{}'); "
                                               "install the same vorsk on every worker",
                                               what, kFormat));
    return read(body);
  } catch (const std::exception& e) {
    return VorskError::invalid_parameter(fmt("{} cannot be read: {}", what, e.what()));
  }
}

// ------------------------------------------------------------------ a piece's rows

template <typename F>
constexpr bool kShaped = performance_detail::kShaped<F>;

// `body.template operator()<F>()` for the family of `id`, which the fast method must fit.
template <typename R, typename Body>
Result<R> with_fast_family(FamilyId id, std::string_view what, Body&& body) {
  // The lambda is instantiated for every family type. Families without the fast method become an
  // internal error at compile time, and an id that matches no family takes the second branch.
  return dispatch_family(
      AllFamilies{}, id,
      [&]<typename F>() -> Result<R> {
        if constexpr (!fast_method_fits<F>()) return VorskError::internal(fmt("{}: the family has no fast method", what));
        else return body.template operator()<F>();
      },
      [&] { return Result<R>(VorskError::internal(fmt("{}: not a family", what))); });
}

template <typename F>
F family_at(const Vector& shape) {
  // A shaped family is rebuilt from its prototype at the job's shape vector. Every other family is
  // default-constructed and ignores the shape.
  if constexpr (kShaped<F>) return F::prototype(Vector()).with_shape(shape);
  else return F{};
}

// Prior weights of a piece: its own, ones, or zeros when every weight of the data is zero.
Vector piece_weights(const ChunkRows& c, bool all_zero) {
  // When every weight of the whole data is zero, each piece returns zeros of its row count, even
  // though its own weight vector may be absent.
  if (all_zero) return Vector::Zero(c.y.size());
  return prior_weights_or_ones(c.weights, c.y.size());
}

template <typename F>
Status check_piece(const ChunkRows& c, RowTotals& totals) {
  // `rows` is written only after every check, and merge skips any partial whose row count is zero.
  const auto n = static_cast<std::uint64_t>(c.x.rows());
  totals.seen = true;
  totals.weighted = c.weights.has_value();
  totals.has_offset = c.offset.has_value();
  VORSK_RETURN_IF_ERROR(check_rows(n, c.y, c.weights));
  VORSK_RETURN_IF_ERROR(check_offset(c.offset, c.x.rows()));
  for (Index i = 0; i < c.y.size(); ++i)
    if (!std::isfinite(c.y[i])) return VorskError::invalid_parameter(fmt("y must be finite; got y={} at row {}", c.y[i], i));
  VORSK_RETURN_IF_ERROR(check_response<F>(c.y));
  for (Index i = 0; i < c.y.size(); ++i) {
    // An unweighted piece counts each row with weight 1, so `weight` then equals the row count.
    // For example, 5 rows give weight 5, and weighted_y is the plain sum of y.
    const double w = c.weights ? (*c.weights)[i] : 1.0;
    totals.weight += w;
    totals.weighted_y += w * c.y[i];
    // The offset sum is used only by the null-model start, and only when the data carry an offset.
    if (c.offset) totals.weighted_offset += w * (*c.offset)[i];
  }
  totals.rows = n;
  return Status::success();
}

// The rows of a piece as the fit reads them: the predictor's, or the rounded ones.
template <typename Use>
Status with_rows(const ModelDesign& design, const ModelSetup& setup, std::uint64_t discrete_values, const ChunkRows& c,
                 Use&& use) {
  // With rounding, rows are discretised against the set-up's merged summaries, so every piece
  // rounds to the same values whichever chunk it came from.
  if (discrete_values > 0) {
    VORSK_ASSIGN_OR_RETURN(const DiscreteMatrix x, discretise(design.predictor, c.x, discrete_values, &setup.summaries()));
    return use(static_cast<const RowBlockSource&>(x));
  }
  VORSK_ASSIGN_OR_RETURN(const ModelMatrix x, design.predictor.rows(c.x));
  return use(static_cast<const RowBlockSource&>(x));
}

template <typename F>
constexpr bool kPearsonScale = [] {
  // A shaped family never takes its scale from the Pearson sum. Other families do when their
  // reported scale is Pearson.
  if constexpr (kShaped<F>) return false;
  else return F::kReportedScale == ReportedScale::Pearson;
}();

// The statistics' sums at β over a piece: with `log_likelihood_only`, the log-likelihood
// alone (the second pass of a family whose scale the Pearson sum gives).
template <typename F>
Status statistics_of(const RowBlockSource& x, const ChunkRows& c, const PieceJob& job, bool log_likelihood_only,
                     StatisticSums& out) {
  const F f = family_at<F>(job.shape);
  Vector eta;
  // The linear predictor is η = Xβ for the piece's rows, with the piece's offset added when there
  // is one.
  row_products(x, *job.beta, eta);
  if (c.offset) eta += *c.offset;
  const Vector pw = piece_weights(c, job.all_zero_weights);
  for (Index i = 0; i < eta.size(); ++i) {
    if (stop_at_row(i)) return VorskError::cancelled();
    const double y = c.y[i], mu = f.inverse_link(eta[i]), w = pw[i];
    // A Pearson-scale family has no scale yet in the first pass, so it skips the log-likelihood
    // there and gets it in a LogLikelihood pass. Other families add it in this same pass.
    const bool log_likelihood = log_likelihood_only || !kPearsonScale<F>;
    // Rows of weight zero add nothing to the log-likelihood, and the density is never evaluated
    // for them.
    if (log_likelihood && w > 0.0) {
      if constexpr (kShaped<F>) out.log_likelihood += f.log_likelihood_row(y, mu, w);
      else out.log_likelihood += f.log_density(y, mu, w, job.scale);
    }
    if (log_likelihood_only) continue;
    if constexpr (kPearsonScale<F>) {
      // The Pearson sum that gives the scale uses the mean raised to the family's floor. A fitted
      // mean below kPearsonMeanFloor is replaced by the floor, which keeps the variance function
      // away from values that are too small.
      const double m = mu > F::kPearsonMeanFloor ? mu : F::kPearsonMeanFloor;
      out.pearson_floor += w * (y - m) * (y - m) / F::pearson_variance(m);
    }
    out.pearson += w * (y - mu) * (y - mu) / f.variance(mu);
    out.deviance += w * f.unit_deviance(y, mu);
    // The null deviance at the weighted mean is summed only without an offset. With an offset, the
    // null model needs its own fit, which the NullStep jobs provide.
    if (!c.offset) out.null_at_mean += w * f.unit_deviance(y, job.mean);
  }
  return Status::success();
}

// One Fisher-scoring step's sums of the intercept-only model with the piece's offset.
template <typename F>
StatisticSums null_step(const ChunkRows& c, const PieceJob& job) {
  const F f = family_at<F>(job.shape);
  const Vector pw = piece_weights(c, job.all_zero_weights);
  StatisticSums out;
  for (Index i = 0; i < c.y.size(); ++i) {
    const double y = c.y[i], w = pw[i];
    // The null model's mean for row i is the inverse link of the job's trial intercept plus that
    // row's offset. The caller has already checked that the offset exists.
    const double mu = f.inverse_link(job.intercept + (*c.offset)[i]);
    const double gp = f.link_derivative(mu);
    const double ww = pirls_detail::working_weight(f, w, mu, gp);
    // score and information are the Fisher-scoring gradient and weight sum for the intercept.
    // null_deviance_with_offset adds score/information to b after the pieces are merged.
    out.score += ww * (y - mu) * gp;
    out.information += ww;
    out.deviance += w * f.unit_deviance(y, mu);
  }
  return out;
}

}  // namespace

// ------------------------------------------------------------------ merging

Status PiecePartial::merge(const PiecePartial& piece) {
  // Only partials of the same job kind can be added together.
  if (piece.kind != kind) return VorskError::internal("PiecePartial::merge: results of different jobs");
  switch (kind) {
    case PieceKind::Summary: {
      // An empty partial changes nothing. The first non-empty partial replaces this one wholesale,
      // including its summary and its flags, so later partials are compared with it.
      if (piece.totals.rows == 0) return Status::success();
      if (totals.rows == 0) {
        *this = piece;
        return Status::success();
      }
      // All chunks must agree on whether they carry weights and an offset, judged against the
      // first non-empty chunk.
      if (piece.totals.weighted != totals.weighted || piece.totals.has_offset != totals.has_offset)
        return VorskError::invalid_parameter(
            "every chunk must carry weights, and an offset, if the first one does; this one differs");
      if (piece.summary.columns.size() != summary.columns.size())
        return VorskError::invalid_parameter(
            fmt("a chunk has {} columns; the first has {}", piece.summary.columns.size(), summary.columns.size()));
      totals.rows += piece.totals.rows;
      totals.weight += piece.totals.weight;
      totals.weighted_y += piece.totals.weighted_y;
      totals.weighted_offset += piece.totals.weighted_offset;
      for (std::size_t c = 0; c < summary.columns.size(); ++c) summary.columns[c].merge(piece.summary.columns[c]);
      // A piece may carry more tuple samples than the partial so far. The list is grown to the
      // longer length, and each sample is merged by its index.
      if (summary.tuples.size() < piece.summary.tuples.size()) summary.tuples.resize(piece.summary.tuples.size());
      for (std::size_t t = 0; t < piece.summary.tuples.size(); ++t) summary.tuples[t].merge(piece.summary.tuples[t]);
      summary.rows += piece.summary.rows;
      return Status::success();
    }
    case PieceKind::SetupSums: return sums.merge(piece.sums);
    case PieceKind::Pass:
      // Sizes are compared only when both partials already carry a Gram matrix. A partial with an
      // empty Gram matrix goes straight to pass.add.
      if (piece.pass.sums.gram.size() > 0 && pass.sums.gram.size() > 0 &&
          (piece.pass.sums.gram.rows() != pass.sums.gram.rows() || piece.pass.sums.rhs.size() != pass.sums.rhs.size() ||
           piece.pass.stencil.size() != pass.stencil.size()))
        return VorskError::internal("PiecePartial::merge: pass sums of different sizes");
      pass.add(piece.pass);
      return Status::success();
    case PieceKind::Statistics:
    case PieceKind::LogLikelihood:
    case PieceKind::NullStep: {
      StatisticSums& s = statistics;
      const StatisticSums& p = piece.statistics;
      // All seven sums are added whatever the kind of statistics job, so a field that a kind never
      // fills simply adds as it stands.
      s.pearson += p.pearson;
      s.pearson_floor += p.pearson_floor;
      s.deviance += p.deviance;
      s.null_at_mean += p.null_at_mean;
      s.log_likelihood += p.log_likelihood;
      s.score += p.score;
      s.information += p.information;
      return Status::success();
    }
  }
  // Reached only when `kind` holds a value outside the enum's named cases.
  return VorskError::internal("PiecePartial::merge: not a job");
}

// ------------------------------------------------------------------ the plan

Result<PiecePlan> PiecePlan::create(FamilyId family, std::vector<ModelTermSpec> terms, std::uint64_t discrete_values) {
  // The plan starts with no set-up and no design, so only summary jobs can run until take_summary
  // is called.
  PiecePlan plan;
  plan.family_ = family;
  plan.terms_ = std::move(terms);
  plan.discrete_values_ = discrete_values;
  return plan;
}

Status PiecePlan::take_summary(const SetupSummary& merged) {
  // The set-up's column count comes from the merged summary. Placement runs on the merged data, so
  // every worker that loads this plan places terms identically.
  VORSK_ASSIGN_OR_RETURN(setup_, ModelSetup::create(terms_, static_cast<std::uint64_t>(merged.columns.size())));
  setup_->merge_summary(merged);
  VORSK_RETURN_IF_ERROR(setup_->place());
  ++stage_;
  return Status::success();
}

Status PiecePlan::take_sums(const SetupSums& merged) {
  // take_summary must come first. finish then produces the design that every pass, statistics and
  // null-step job reads.
  if (!setup_) return VorskError::internal("PiecePlan::take_sums before take_summary");
  VORSK_RETURN_IF_ERROR(setup_->merge_sums(merged));
  VORSK_ASSIGN_OR_RETURN(design_, setup_->finish());
  ++stage_;
  return Status::success();
}

Result<PiecePartial> PiecePlan::run(const PieceJob& job, const ChunkRows& c, const PiecePartial* so_far) const {
  const bool needs_setup = job.kind != PieceKind::Summary;
  const bool needs_design = needs_setup && job.kind != PieceKind::SetupSums;
  // Summary jobs need nothing from the plan. SetupSums jobs need the set-up, and every later kind
  // needs the design too.
  if ((needs_setup && !setup_) || (needs_design && !design_))
    return VorskError::internal("a piece's job came before the set-up it reads");
  if ((job.kind == PieceKind::Statistics || job.kind == PieceKind::LogLikelihood) && !job.beta)
    return VorskError::internal("a statistics job without coefficients");
  // Coefficients, when a job carries them, must have one entry per design column.
  if (job.beta && (!design_ || job.beta->size() != design_->design.model_matrix.cols()))
    return VorskError::internal("a job's coefficients do not match the plan's design");
  return with_fast_family<PiecePartial>(family_, "PiecePlan::run", [&]<typename F>() -> Result<PiecePartial> {
    if constexpr (kShaped<F>) {
      // Only jobs that evaluate the family read the shape. A pass at a given β also reads
      // accept_shape, so both must have F::kShapeCount entries.
      const bool reads_shape = job.kind != PieceKind::Summary && job.kind != PieceKind::SetupSums;
      if (reads_shape && (job.shape.size() != F::kShapeCount ||
                          (job.beta && job.kind == PieceKind::Pass && job.accept_shape.size() != F::kShapeCount)))
        return VorskError::internal("a job's shape does not match its family");
    }
    PiecePartial out;
    out.kind = job.kind;
    switch (job.kind) {
      case PieceKind::Summary: {
        VORSK_RETURN_IF_ERROR(check_piece<F>(c, out.totals));
        VORSK_ASSIGN_OR_RETURN(const ModelSetup setup,
                               ModelSetup::create(terms_, static_cast<std::uint64_t>(c.x.cols())));
        // For chunks after the first, the summary merged so far is passed to piece_summary. The
        // first chunk, or a merged summary with no rows, gets null.
        const bool bounded = so_far != nullptr && so_far->kind == PieceKind::Summary && so_far->totals.rows > 0;
        VORSK_ASSIGN_OR_RETURN(out.summary, setup.piece_summary(c.x, 0, bounded ? &so_far->summary : nullptr));
        return out;
      }
      case PieceKind::SetupSums: {
        VORSK_ASSIGN_OR_RETURN(out.sums, setup_->piece_sums(c.x, 0));
        return out;
      }
      case PieceKind::Pass: {
        const F family = family_at<F>(job.shape);
        // When a β is given, its deviance is judged at the family of accept_shape. Without a β,
        // both families are the same.
        const F accept = job.beta ? family_at<F>(job.accept_shape) : family;
        std::vector<F> stencil;
        // Only shaped families need neighbouring families at perturbed shapes. For the others, the
        // stencil stays empty.
        if constexpr (kShaped<F>) stencil = performance_detail::stencil_families(family, job.shape);
        const PassPoint<F> point{job.beta ? &*job.beta : nullptr, job.beta ? &accept : nullptr, &family,
                                 &stencil};
        VORSK_RETURN_IF_ERROR(with_rows(*design_, *setup_, discrete_values_, c, [&](const RowBlockSource& x) {
          Vector eta, mu;
          out.pass = pass_sums(x, c.y.to_vector(), piece_weights(c, job.all_zero_weights), c.offset, point, eta, mu);
          // Cancellation is checked once, after the whole piece has been summed.
          return cancel_requested() ? Status(VorskError::cancelled()) : Status::success();
        }));
        return out;
      }
      case PieceKind::Statistics:
      case PieceKind::LogLikelihood: {
        VORSK_RETURN_IF_ERROR(with_rows(*design_, *setup_, discrete_values_, c, [&](const RowBlockSource& x) {
          return statistics_of<F>(x, c, job, job.kind == PieceKind::LogLikelihood, out.statistics);
        }));
        return out;
      }
      case PieceKind::NullStep: {
        // Null-model steps are only requested when the data carry an offset. A piece without one
        // here means its chunks disagree with the totals.
        if (!c.offset) return VorskError::internal("a null-model step on a piece without an offset");
        out.statistics = null_step<F>(c, job);
        return out;
      }
    }
    return VorskError::internal("PiecePlan::run: not a job");
  });
}

std::string PiecePlan::to_bytes() const {
  // The plan carries its stage with it: the summary once a set-up exists, and the sums once a
  // design exists. from_bytes replays take_summary and take_sums, so a worker reaches the same
  // stage and the same placement.
  Json terms = Json::array();
  for (const ModelTermSpec& t : terms_) terms.push_back(to_json(t));
  Json body{{"family", static_cast<int>(family_)}, {"terms", std::move(terms)}, {"discrete", discrete_values_}};
  if (setup_) {
    body["summary"] = to_json(SetupSummary{setup_->summaries(), setup_->rows(), setup_->tuples()});
    if (design_) body["sums"] = to_json(setup_->sums());
  }
  return encode(std::move(body));
}

Result<PiecePlan> PiecePlan::from_bytes(std::string_view bytes) {
  struct Read {
    FamilyId family;
    std::vector<ModelTermSpec> terms;
    std::uint64_t discrete;
    std::optional<SetupSummary> summary;
    std::optional<SetupSums> sums;
  };
  VORSK_ASSIGN_OR_RETURN(Read read, decode<Read>(bytes, "a fit's plan", [](const Json& j) {
                           const int family = j.at("family").get<int>();
                           // A family number outside the range Gaussian..Elf is refused before it
                           // is cast to FamilyId.
                           if (family < static_cast<int>(FamilyId::Gaussian) || family > static_cast<int>(FamilyId::Elf))
                             throw std::runtime_error("a family of no known kind");
                           Read r{static_cast<FamilyId>(family), {}, j.at("discrete").get<std::uint64_t>(),
                                  std::nullopt, std::nullopt};
                           for (const Json& t : j.at("terms")) r.terms.push_back(term_of(t));
                           if (j.contains("summary")) r.summary = summary_of(j.at("summary"));
                           if (j.contains("sums")) r.sums = sums_of(j.at("sums"));
                           return Result<Read>(std::move(r));
                         }));
  VORSK_ASSIGN_OR_RETURN(PiecePlan plan, create(read.family, std::move(read.terms), read.discrete));
  // The set-up is rebuilt before the sums are applied, in the same order the driver followed.
  if (read.summary) VORSK_RETURN_IF_ERROR(plan.take_summary(*read.summary));
  if (read.sums) VORSK_RETURN_IF_ERROR(plan.take_sums(*read.sums));
  return plan;
}

std::string to_bytes(const PieceJob& job) {
  // The scalars travel as raw bytes, so NaN means and scales arrive unchanged.
  Json body{{"kind", static_cast<int>(job.kind)}, {"shape", raw(job.shape)}, {"accept", raw(job.accept_shape)},
            {"zero", job.all_zero_weights}, {"mean", raw(&job.mean, 1)}, {"scale", raw(&job.scale, 1)},
            {"intercept", raw(&job.intercept, 1)}};
  // beta is written only when present, and its absence on reading leaves the job without
  // coefficients.
  if (job.beta) body["beta"] = raw(*job.beta);
  return encode(std::move(body));
}

Result<PieceJob> piece_job_from_bytes(std::string_view bytes) {
  return decode<PieceJob>(bytes, "a pass's job", [](const Json& j) {
    PieceJob job;
    job.kind = kind_of(j);
    job.shape = read_vector(j.at("shape"));
    job.accept_shape = read_vector(j.at("accept"));
    job.all_zero_weights = j.at("zero").get<bool>();
    job.mean = read_raw<double>(j.at("mean")).at(0);
    job.scale = read_raw<double>(j.at("scale")).at(0);
    job.intercept = read_raw<double>(j.at("intercept")).at(0);
    if (j.contains("beta")) job.beta = read_vector(j.at("beta"));
    return Result<PieceJob>(std::move(job));
  });
}

std::string to_bytes(const PiecePartial& p) {
  Json body{{"kind", static_cast<int>(p.kind)}};
  switch (p.kind) {
    case PieceKind::Summary: {
      const RowTotals& t = p.totals;
      body["totals"] = Json{{"rows", t.rows},
                            {"weighted", t.weighted},
                            {"offset", t.has_offset},
                            {"seen", t.seen},
                            {"sums", raw(std::vector<double>{t.weight, t.weighted_y, t.weighted_offset}.data(), 3)}};
      body["summary"] = to_json(p.summary);
      break;
    }
    case PieceKind::SetupSums: body["sums"] = to_json(p.sums); break;
    case PieceKind::Pass: {
      const PassSums& s = p.pass;
      body["gram"] = raw(s.sums.gram);
      body["rhs"] = raw(s.sums.rhs);
      // The order here, rss, deviance, pearson and accept_deviance, must match the indices used on
      // reading.
      const std::vector<double> scalars{s.sums.rss, s.sums.deviance, s.sums.pearson, s.accept_deviance};
      body["scalars"] = raw(scalars.data(), scalars.size());
      body["finite"] = s.finite;
      body["stencil"] = raw(s.stencil);
      break;
    }
    case PieceKind::Statistics:
    case PieceKind::LogLikelihood:
    case PieceKind::NullStep: {
      const StatisticSums& s = p.statistics;
      // The order of these seven sums must match the indices piece_partial_from_bytes reads. Each
      // of the three statistics kinds sends all seven.
      const std::vector<double> v{s.pearson, s.pearson_floor, s.deviance, s.null_at_mean, s.log_likelihood,
                                  s.score, s.information};
      body["statistics"] = raw(v.data(), v.size());
      break;
    }
  }
  return encode(std::move(body));
}

Result<PiecePartial> piece_partial_from_bytes(std::string_view bytes) {
  return decode<PiecePartial>(bytes, "a piece's result", [](const Json& j) {
    PiecePartial p;
    p.kind = kind_of(j);
    switch (p.kind) {
      case PieceKind::Summary: {
        const Json& t = j.at("totals");
        p.totals.rows = t.at("rows").get<std::uint64_t>();
        p.totals.weighted = t.at("weighted").get<bool>();
        p.totals.has_offset = t.at("offset").get<bool>();
        p.totals.seen = t.at("seen").get<bool>();
        const std::vector<double> sums = read_raw<double>(t.at("sums"));
        p.totals.weight = sums.at(0);
        p.totals.weighted_y = sums.at(1);
        p.totals.weighted_offset = sums.at(2);
        p.summary = summary_of(j.at("summary"));
        break;
      }
      case PieceKind::SetupSums: p.sums = sums_of(j.at("sums")); break;
      case PieceKind::Pass: {
        PassSums& s = p.pass;
        s.sums.gram = read_matrix(j.at("gram"));
        s.sums.rhs = read_vector(j.at("rhs"));
        const std::vector<double> scalars = read_raw<double>(j.at("scalars"));
        s.sums.rss = scalars.at(0);
        s.sums.deviance = scalars.at(1);
        s.sums.pearson = scalars.at(2);
        s.accept_deviance = scalars.at(3);
        s.finite = j.at("finite").get<bool>();
        s.stencil = read_vector(j.at("stencil"));
        break;
      }
      case PieceKind::Statistics:
      case PieceKind::LogLikelihood:
      case PieceKind::NullStep: {
        const std::vector<double> v = read_raw<double>(j.at("statistics"));
        StatisticSums& s = p.statistics;
        s.pearson = v.at(0);
        s.pearson_floor = v.at(1);
        s.deviance = v.at(2);
        s.null_at_mean = v.at(3);
        s.log_likelihood = v.at(4);
        s.score = v.at(5);
        s.information = v.at(6);
        break;
      }
      default: throw std::runtime_error("not a job");
    }
    return Result<PiecePartial>(std::move(p));
  });
}

// ------------------------------------------------------------------ chunks in this process

Result<PiecePartial> ChunkPieces::run(const PiecePlan& plan, const PieceJob& job) {
  // Merges the job's partials over every chunk of the source, in the order for_each gives them,
  // inside this process.
  PiecePartial merged;
  merged.kind = job.kind;
  bool first = true;
  std::uint64_t index = 0;
  VORSK_RETURN_IF_ERROR(source_.for_each([&](const ChunkRows& c) -> Status {
    // Each chunk after the first sees the partial merged so far, which summary jobs pass on to
    // piece_summary.
    Result<PiecePartial> piece = plan.run(job, c, first ? nullptr : &merged);
    Status s = piece.ok() ? Status::success() : Status(piece.error());
    if (s.ok()) {
      // The first result is moved in instead of merged, so a job kind that merge would reject
      // never meets an empty partial.
      if (first) merged = std::move(*piece);
      else s = merged.merge(*piece);
      first = false;
    }
    // Cancellation is checked after each chunk, so at most one more chunk is read after a request
    // to stop.
    if (s.ok() && cancel_requested()) s = VorskError::cancelled();
    // Errors are prefixed with the index of the chunk that failed, counted from 0. A cancellation
    // passes through unchanged, so callers can still recognise it.
    if (!s.ok() && !s.error().is_cancelled()) return s.error().in_context(fmt("chunk {}: ", index));
    ++index;
    return s;
  }));
  return merged;
}

// ------------------------------------------------------------------ the fit

namespace {

// The deviance of the intercept-only model with the weights and offset of the data, by
// Fisher scoring on the intercept, a pass a step.
template <typename F>
Result<double> null_deviance_with_offset(PieceRunner& runner, const PiecePlan& plan, const F& f,
                                         const RowTotals& totals, PieceJob job) {
  job.kind = PieceKind::NullStep;
  // The start is the link of the weighted mean minus the weighted mean offset. For example, with a
  // log link, mean y 4 and mean offset 1, b = ln 4 − 1 ≈ 0.386.
  const double mean = totals.weighted_y / totals.weight;
  double b = f.link(mean) - totals.weighted_offset / totals.weight;
  double previous_b = b, previous_d = std::numeric_limits<double>::infinity();
  for (int step = 0; step < 100; ++step) {
    job.intercept = b;
    VORSK_ASSIGN_OR_RETURN(const PiecePartial sums, runner.run(plan, job));
    const double d = sums.statistics.deviance;
    // A step that raises the deviance beyond a relative tolerance of 1e-12 is halved back towards
    // the last accepted b and tried again. The negated test also catches a NaN deviance. Halvings
    // count towards the 100 steps.
    if (!(d <= previous_d + 1e-12 * (std::abs(previous_d) + 1.0)) && step > 0) {
      b = 0.5 * (b + previous_b);  // the step overshot: halve it
      continue;
    }
    // Converged when b has moved by at most 1e-12·(1+|b|) since the last accepted value.
    if (step > 0 && std::abs(b - previous_b) <= 1e-12 * (1.0 + std::abs(b))) return d;
    previous_b = b;
    previous_d = d;
    // With no positive information, the Fisher step is undefined, so the current deviance is
    // returned.
    if (!(sums.statistics.information > 0.0)) return d;
    b += sums.statistics.score / sums.statistics.information;
  }
  // After 100 steps without convergence, the deviance of the last accepted b is returned.
  return previous_d;
}

template <typename F>
Result<FittedModel> fast_in_pieces(PieceRunner& runner, const PiecePlan& plan, const RowTotals& totals,
                                   const ModelRequest& request, const FixedRho& fixed, F f, Vector shape) {
  using namespace performance_detail;
  PenaltyStructure structure;
  ModelDesign design = plan.design();
  VORSK_RETURN_IF_ERROR(take_penalties(structure, design.design));
  PieceJob job;
  // All weights count as zero when the data are weighted and their total is below the smallest
  // normal double. Each piece then uses zero weights.
  job.all_zero_weights = totals.weighted && totals.weight < std::numeric_limits<double>::min();
  double rho_start = 0.0;
  // Only families without a shape take their starting log λ from the weighted mean of y. Shaped
  // families start at 0.
  if constexpr (!kShaped<F>) rho_start = standard_detail::start_log_lambda_at<F>(totals.weighted_y / totals.weight);
  VORSK_ASSIGN_OR_RETURN(
      FastIterations<F> it,
      fast_iterations(structure, static_cast<double>(totals.rows), fixed, rho_start, f, std::move(shape), {},
                      [&](const PassPoint<F>& point) -> Result<PassSums> {
                        // Each pass copies the base job and takes β and the shapes from the
                        // iteration's point only when the point provides them.
                        PieceJob pass = job;
                        pass.kind = PieceKind::Pass;
                        if (point.beta != nullptr) pass.beta = *point.beta;
                        if (point.shape != nullptr) pass.shape = *point.shape;
                        if (point.accept_shape != nullptr) pass.accept_shape = *point.accept_shape;
                        VORSK_ASSIGN_OR_RETURN(PiecePartial sums, runner.run(plan, pass));
                        return std::move(sums.pass);
                      }));
  const F& family = it.family;
  // h_inv serves three uses: the effective degrees of freedom in the Pearson scale, the
  // per-coefficient degrees of freedom, and fast_record.
  const Matrix h_inv = inverse_from_factor(it.fit.factor);

  // The statistics at β̂ in one pass: the deviance and Pearson sums, the null model's
  // deviance at the weighted mean (without an offset) and the log-likelihood, unless it
  // reads a scale that the Pearson sum gives, which then takes a second pass.
  FitCore record;
  // A family whose scale does not come from the Pearson sum gets its record, and so its scale,
  // before the statistics pass. The log density reads that scale.
  if constexpr (!kPearsonScale<F>) record = fast_record(structure, it, totals.rows, h_inv, kNaN);
  job.beta = it.fit.beta;
  job.shape = it.shape;
  job.mean = totals.weight > 0.0 ? totals.weighted_y / totals.weight : kNaN;
  job.scale = record.scale;
  job.kind = PieceKind::Statistics;
  VORSK_ASSIGN_OR_RETURN(const PiecePartial at, runner.run(plan, job));
  StatisticSums sums = at.statistics;
  if constexpr (kPearsonScale<F>) {
    // The residual degrees of freedom are the row count minus the sum of the elementwise products
    // of h_inv and the Gram matrix. For example, 100 rows with that sum at 7.5 give a scale of
    // pearson_floor/92.5. A denominator that is not positive gives NaN.
    const double denominator = static_cast<double>(totals.rows) - h_inv.cwiseProduct(it.sums.gram).sum();
    record = fast_record(structure, it, totals.rows, h_inv, denominator > 0.0 ? sums.pearson_floor / denominator : kNaN);
    job.scale = record.scale;
    job.kind = PieceKind::LogLikelihood;
    // The log-likelihood is then recomputed in a second pass at the scale just estimated.
    VORSK_ASSIGN_OR_RETURN(const PiecePartial ll, runner.run(plan, job));
    sums.log_likelihood = ll.statistics.log_likelihood;
  }

  FittedModel m;
  m.fit = std::move(record);
  m.family_id = F::kId;
  m.family = std::string(primary_family_name(F::kId));
  m.has_offset = totals.has_offset;
  m.method = request.method;
  m.discrete_values = request.discrete_values;
  ModelStatistics& s = m.statistics;
  s.deviance = sums.deviance;
  if (totals.has_offset) {
    // With an offset, the null deviance comes from Fisher-scoring passes. The job keeps β, the
    // shape and the weights flag, and null_deviance_with_offset resets its kind to NullStep.
    VORSK_ASSIGN_OR_RETURN(s.null_deviance, null_deviance_with_offset(runner, plan, family, totals, job));
  } else {
    s.null_deviance = sums.null_at_mean;
  }
  // A null deviance that is zero or negative leaves the deviance explained as NaN, which avoids
  // dividing by it.
  s.deviance_explained = s.null_deviance > 0.0 ? 1.0 - s.deviance / s.null_deviance : kNaN;
  s.scale_estimated = F::kScaleEstimated;
  // The AIC counts one extra parameter for an estimated scale, or the shape count for shaped
  // families. For example, with edf 8.2 and an estimated scale, AIC = −2·ll + 2·9.2.
  double extra_parameters = s.scale_estimated ? 1.0 : 0.0;
  if constexpr (kShaped<F>) extra_parameters = static_cast<double>(F::kShapeCount);
  s.log_likelihood = sums.log_likelihood;
  s.aic = -2.0 * s.log_likelihood + 2.0 * (m.fit.edf_total + extra_parameters);
  s.pearson_statistic = sums.pearson;
  m.predictor = std::move(design.predictor);
  // Each coefficient's effective degrees of freedom is the matching diagonal entry of h_inv times
  // the Gram matrix. fill_tests splits these among the terms.
  fill_tests(m, (h_inv * it.sums.gram).diagonal());
  return m;
}

}  // namespace

Status check_pieces_request(const ModelRequest& request) {
  FamilySettings settings;
  // The settings filled here are discarded. fit_model_in_pieces repeats the head check to get its
  // own settings.
  const Result<FamilyId> id = check_request_head(request, settings);
  if (!id.ok()) return id.error();
  // Any method other than Fast is refused, and the message names 'exact' for all of them.
  if (request.method != FitMethod::Fast)
    return VorskError::invalid_parameter("data in chunks are fitted by method='fast' only; got method='exact'");
  return Status::success();
}

Result<FittedModel> fit_model_in_pieces(PieceRunner& runner, const ModelRequest& request) {
  VORSK_RETURN_IF_ERROR(check_pieces_request(request));
  FamilySettings settings;
  VORSK_ASSIGN_OR_RETURN(const FamilyId id, check_request_head(request, settings));

  return with_fast_family<FittedModel>(id, "fit_model_in_pieces", [&]<typename F>() -> Result<FittedModel> {
    VORSK_ASSIGN_OR_RETURN(PiecePlan plan, PiecePlan::create(id, request.terms, request.discrete_values));
    // The first pass's totals and summary decide whether there are rows at all and feed
    // take_summary.
    VORSK_ASSIGN_OR_RETURN(const PiecePartial first, runner.run(plan, PieceJob{}));
    if (first.totals.rows == 0) return VorskError::invalid_parameter("the source gave no rows; a fit needs observations");
    report_progress({"set-up pass", 1});
    VORSK_RETURN_IF_ERROR(plan.take_summary(first.summary));
    PieceJob sums_job;
    sums_job.kind = PieceKind::SetupSums;
    VORSK_ASSIGN_OR_RETURN(const PiecePartial second, runner.run(plan, sums_job));
    // take_sums needs the set-up built by take_summary, so the two set-up passes must run in this
    // order.
    VORSK_RETURN_IF_ERROR(plan.take_sums(second.sums));
    report_progress({"set-up pass", 2});
    // There is one fixed-or-free log λ entry for each penalty of the finished design.
    VORSK_ASSIGN_OR_RETURN(const FixedRho fixed, fixed_log_lambda(request.sp, plan.design().design.penalties.size()));
    if constexpr (performance_detail::kShaped<F>) {
      // For shaped families, the requested start is checked first. The same start vector then sets
      // both the family and the shape that the iterations begin from.
      VORSK_RETURN_IF_ERROR(F::check_start(settings.start));
      const Vector u = F::shape_start(settings.start);
      return fast_in_pieces<F>(runner, plan, first.totals, request, fixed, F::prototype(Vector()).with_shape(u), u);
    } else {
      return fast_in_pieces<F>(runner, plan, first.totals, request, fixed, F{}, Vector());
    }
  });
}

}  // namespace vorsk
