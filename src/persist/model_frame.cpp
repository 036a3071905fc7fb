/*
 * Saves a fitted model as a versioned JSON frame and loads it back from either a model frame or a
 * version-1 saved-fit frame. Saving refuses repeated metadata keys, builds the body field by field
 * with body_json and hands it to write_frame. Loading reads the header and branches. A version-1
 * frame goes through deserialize_fit and model_of_fit, which turns each predictor into one term
 * and numbers the penalties in order. A model frame is parsed into a Document and walked by
 * ModelDecoder from node 0. Either way check_model tests the cross-field relations before a model
 * is returned, and the kind-name arrays must keep the order of the enums they are indexed by.
 */
#include "persist/model_frame.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "basis/tprs.hpp"
#include <vector>

#include "common/format.hpp"
#include "family/catalogue.hpp"
#include "family/shape.hpp"
#include "persist/fit_schema.hpp"
#include "persist/saved_fit.hpp"

namespace vorsk {
namespace {

using json_frame::Document;
using json_frame::Json;
using json_frame::Kind;
using json_frame::put_payload;
using json_frame::to_json;

constexpr std::string_view kContext = "FittedModel::deserialize";
// byte_is_offset is true, so "at byte" in an error gives the offset into the body, not a column.
constexpr json_frame::Dialect kDialect{kContext, true};

// In the order of TermKind.
constexpr std::array<std::string_view, 11> kTermKinds = {"cr",     "cr_stable", "re", "te", "cc", "linear",
                                                         "factor", "ps",        "ti", "fs", "tp"};
// In the order of the TermPredictor variant; the first four are the saved fit's.
constexpr std::array<std::string_view, 10> kPredictorKinds = {
    "cr", "cr_stable", "re", "tensor", "cyclic", "linear", "factor", "ps", "tensor_interaction", "tp"};
// Adding an alternative to TermPredictor without naming it here fails to compile, rather than
// indexing past the array when a kind tag is written.
static_assert(std::variant_size_v<TermPredictor> == kPredictorKinds.size());

// Each kind of term holds the predictor of the same index; an fs level holds a cr one,
// and a tp term the one after the ti term's.
std::size_t kind_index(TermKind kind) {
  // The two kinds whose predictor index differs from their own. In TermKind order fs is 9 and tp
  // is 10, so fs maps to 0 (cr) and tp to 9 (tp). Every other kind maps to itself; for example ti,
  // 8, maps to tensor_interaction.
  if (kind == TermKind::Fs) return 0;
  if (kind == TermKind::Tp) return 9;
  return static_cast<std::size_t>(kind);
}
// The index into kTermKinds, unlike kind_index, which indexes kPredictorKinds.
std::size_t term_kind_index(TermKind kind) { return static_cast<std::size_t>(kind); }

using Metadata = std::vector<std::pair<std::string, std::string>>;

// A key that the metadata holds twice, if any: a JSON object cannot hold it, and
// writing one would drop a value. Sorted rather than scanned pairwise, so that a frame of
// many keys stays cheap.
const std::string* repeated_key(const Metadata& metadata) {
  std::vector<const std::string*> keys;
  keys.reserve(metadata.size());
  for (const auto& entry : metadata) keys.push_back(&entry.first);
  // Sorting pointers leaves the metadata untouched; the pointer returned points into it. For keys
  // {"b", "a", "b"} the sorted order is a, b, b, and the second b is returned. Empty or
  // single-entry metadata skips the loop and yields nullptr.
  std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  for (std::size_t i = 1; i < keys.size(); ++i)
    if (*keys[i] == *keys[i - 1]) return keys[i];
  return nullptr;
}

// ------------------------------------------------------------------------------- save

Json to_json(const TermPredictor& predictor) {
  Json out = Json::object();
  // The tag is the variant's index looked up in kPredictorKinds, so the reader's read_variant
  // returns that same index.
  out["kind"] = std::string(kPredictorKinds[predictor.index()]);
  std::visit(
      [&]<typename P>(const P& p) {
        // A linear predictor is written as its tag alone. Every other kind has its fields put into
        // this same object beside "kind", so the tag is internal to the payload.
        if constexpr (!std::is_same_v<P, LinearPredictor>) put_payload(out, p);
      },
      predictor);
  return out;
}

Json to_json(const ModelTerm& term) {
  Json out = Json::object();
  out["name"] = term.name;
  out["kind"] = std::string(kTermKinds[term_kind_index(term.kind)]);
  out["cols"] = to_json(term.cols);
  Json range = Json::array();
  // Written as a two-element array, which read_term reads back with read_pair.
  range.push_back(term.range.first);
  range.push_back(term.range.second);
  out["range"] = std::move(range);
  out["penalties"] = to_json(term.penalties);
  out["predictor"] = to_json(term.predictor);
  // Written only when present, so that a model without by-variables saves as before.
  if (term.by) out["by"] = *term.by;
  if (term.by_level) out["by_level"] = *term.by_level;
  return out;
}

Json statistics_json(const ModelStatistics& s) {
  Json out = Json::object();
  out["deviance"] = s.deviance;
  out["null_deviance"] = s.null_deviance;
  out["deviance_explained"] = s.deviance_explained;
  out["log_likelihood"] = s.log_likelihood;
  out["aic"] = s.aic;
  out["pearson_statistic"] = s.pearson_statistic;
  out["residual_df"] = s.residual_df;
  out["scale_estimated"] = s.scale_estimated;
  Json tests = Json::array();
  for (const TermTest& t : s.term_tests) {
    Json test = Json::object();
    test["edf"] = t.edf;
    test["ref_df"] = t.ref_df;
    test["statistic"] = t.statistic;
    test["p_value"] = t.p_value;
    tests.push_back(std::move(test));
  }
  out["term_tests"] = std::move(tests);
  return out;
}

// Keys in the order of the record's fields.
Json body_json(const FittedModel& m) {
  Json body = Json::object();
  body["fit"] = json_frame::fit_json(m.fit, std::nullopt);
  body["family"] = m.family;
  Json predictor = Json::object();
  predictor["width"] = m.predictor.width;
  Json terms = Json::array();
  for (const ModelTerm& term : m.predictor.terms) terms.push_back(to_json(term));
  predictor["terms"] = std::move(terms);
  body["predictor"] = std::move(predictor);
  body["has_offset"] = m.has_offset;
  body["y"] = to_json(m.y);
  body["prior_weights"] = to_json(m.prior_weights);
  body["fitted_values"] = to_json(m.fitted_values);
  body["linear_predictor"] = to_json(m.linear_predictor);
  body["statistics"] = statistics_json(m.statistics);
  Json metadata = Json::object();
  // An ordered_json object keeps insertion order but keeps only one value per key. That is why
  // serialize_model refuses repeated keys before this runs.
  for (const auto& [key, value] : m.metadata) metadata[key] = value;
  body["metadata"] = std::move(metadata);
  // Written for the fast method only, so that frames of exact fits keep their bytes.
  if (m.method == FitMethod::Fast) body["method"] = "fast";
  // Zero is never written, so a frame without "discrete" reads back with the FittedModel's
  // default.
  if (m.discrete_values > 0) body["discrete"] = m.discrete_values;
  return body;
}

// ------------------------------------------------------------------------------- load

class ModelDecoder : public json_frame::SchemaReader {
 public:
  using SchemaReader::SchemaReader;

  Result<FittedModel> model(std::size_t root) {
    static constexpr std::array<std::string_view, 12> kFields = {
        "fit",           "family",           "predictor",  "has_offset", "y",      "prior_weights",
        "fitted_values", "linear_predictor", "statistics", "metadata",   "method", "discrete"};
    FittedModel m;
    // With required set to 10, every field but method and discrete must appear. A missing required
    // one is reported after the root's closing brace.
    VORSK_RETURN_IF_ERROR(read_struct(root, "struct FittedModel", kFields, [&](std::size_t f, std::size_t v) -> Status {
      switch (f) {
        case 0: return read_fit(v, m.fit);
        case 1: return read_family(v, m);
        case 2: return read_predictor(v, m.predictor);
        case 3: return assign(m.has_offset, read_bool(v));
        case 4: return assign(m.y, read_vector(v));
        case 5: return assign(m.prior_weights, read_vector(v));
        case 6: return assign(m.fitted_values, read_vector(v));
        case 7: return assign(m.linear_predictor, read_vector(v));
        case 8: return read_statistics(v, m.statistics);
        case 9: return read_metadata(v, m.metadata);
        case 10: return read_method(v, m.method);
        // Only index 11, discrete, reaches here; read_members never passes an unknown key.
        default: return assign(m.discrete_values, read_u64(v));
      }
    }, kFields.size() - 2));
    return m;
  }

 private:
  Status read_fit(std::size_t obj, FitCore& fit) const {
    return read_struct(obj, "struct FittedGam", json_frame::kFitFields, [&](std::size_t f, std::size_t v) {
      return read_fit_field(fit, json_frame::kFitFields[f], v);
    });
  }

  Status read_family(std::size_t i, FittedModel& m) const {
    VORSK_ASSIGN_OR_RETURN(m.family, read_string(i));
    // The unknown family is accepted without an id. family_id keeps its default, and check_model
    // skips the shape check for it.
    if (m.family == kUnknownFamily) return Status::success();
    const std::optional<FamilyId> id = parse_family_name(m.family);
    // The error is placed after the family string and lists every family the catalogue names.
    if (!id)
      return error_at(at_end(i), fmt("unknown family `{}`, expected `{}` or one of {}", m.family, kUnknownFamily,
                                     family_listing([](FamilyId) { return true; }, true)));
    m.family_id = *id;
    return Status::success();
  }

  Status read_predictor(std::size_t obj, ModelPredictor& out) {
    static constexpr std::array<std::string_view, 2> kFields = {"width", "terms"};
    return read_struct(obj, "struct ModelPredictor", kFields, [&](std::size_t f, std::size_t v) -> Status {
      if (f == 0) return assign(out.width, read_u64(v));
      if (node(v).kind != Kind::Array) return invalid_type(v, "a sequence");
      // The reservation comes from the nodes actually parsed, not from any size the text claims.
      out.terms.reserve(count(v));
      for (std::size_t e = v + 1; e < end_of(v); e = end_of(e)) {
        ModelTerm term;
        VORSK_RETURN_IF_ERROR(read_term(e, term));
        out.terms.push_back(std::move(term));
      }
      return Status::success();
    });
  }

  Status read_term(std::size_t obj, ModelTerm& term) {
    static constexpr std::array<std::string_view, 8> kFields = {"name",      "kind",      "cols", "range",
                                                                "penalties", "predictor", "by",   "by_level"};
    // With required set to 6, only by and by_level may be absent.
    VORSK_RETURN_IF_ERROR(read_struct(
        obj, "struct ModelTerm", kFields, [&](std::size_t f, std::size_t v) -> Status {
      switch (f) {
        case 0: return assign(term.name, read_string(v));
        case 1: {
          VORSK_ASSIGN_OR_RETURN(const std::size_t kind, read_variant(v, kTermKinds));
          // The variant index becomes the TermKind directly, which holds only while kTermKinds
          // follows TermKind's order.
          term.kind = static_cast<TermKind>(kind);
          return Status::success();
        }
        case 2: return assign(term.cols, read_u64_list(v));
        case 3: return assign(term.range, read_pair(v));
        case 4: return assign(term.penalties, read_u64_list(v));
        case 5: return assign(term.predictor, read_term_predictor(v));
        case 6: {
          VORSK_ASSIGN_OR_RETURN(const std::uint64_t by, read_u64(v));
          term.by = by;
          return Status::success();
        }
        default: {
          VORSK_ASSIGN_OR_RETURN(const double level, read_f64(v));
          term.by_level = level;
          return Status::success();
        }
      }
    }, 6));
    // Checked only after the whole object is read, since the kind and predictor members may come
    // in either order. A mismatch is reported after the closing brace; for example, a "tp" term
    // (kind 10) must hold predictor 9.
    if (term.predictor.index() != kind_index(term.kind))
      return error_at(at_end(obj), fmt("a `{}` term holds a `{}` predictor", kTermKinds[term_kind_index(term.kind)],
                                       kPredictorKinds[term.predictor.index()]));
    return Status::success();
  }

  Result<TermPredictor> read_term_predictor(std::size_t obj) {
    return read_stored<TermPredictor>(obj, "internally tagged enum TermPredictor", kPredictorKinds,
                                      [&](std::size_t o, auto type) { return read_payload(o, type); });
  }

  Status read_statistics(std::size_t obj, ModelStatistics& s) const {
    static constexpr std::array<std::string_view, 9> kFields = {
        "deviance",          "null_deviance", "deviance_explained", "log_likelihood", "aic",
        "pearson_statistic", "residual_df",   "scale_estimated",    "term_tests"};
    return read_struct(obj, "struct ModelStatistics", kFields, [&](std::size_t f, std::size_t v) -> Status {
      switch (f) {
        case 0: return assign(s.deviance, read_f64(v));
        case 1: return assign(s.null_deviance, read_f64(v));
        case 2: return assign(s.deviance_explained, read_f64(v));
        case 3: return assign(s.log_likelihood, read_f64(v));
        case 4: return assign(s.aic, read_f64(v));
        case 5: return assign(s.pearson_statistic, read_f64(v));
        case 6: return assign(s.residual_df, read_f64(v));
        case 7: return assign(s.scale_estimated, read_bool(v));
        default: return read_tests(v, s.term_tests);
      }
    });
  }

  Status read_tests(std::size_t array, std::vector<TermTest>& out) const {
    static constexpr std::array<std::string_view, 4> kFields = {"edf", "ref_df", "statistic", "p_value"};
    if (node(array).kind != Kind::Array) return invalid_type(array, "a sequence");
    // As for terms, the reservation is bounded by the parsed elements.
    out.reserve(count(array));
    for (std::size_t e = array + 1; e < end_of(array); e = end_of(e)) {
      TermTest t;
      VORSK_RETURN_IF_ERROR(read_struct(e, "struct TermTest", kFields, [&](std::size_t f, std::size_t v) {
        // The field index picks the member; f is 0 to 3 because kFields has four names.
        return assign(f == 0 ? t.edf : f == 1 ? t.ref_df : f == 2 ? t.statistic : t.p_value, read_f64(v));
      }));
      out.push_back(t);
    }
    return Status::success();
  }

  Status read_method(std::size_t i, FitMethod& out) const {
    static constexpr std::array<std::string_view, 2> kMethods = {"exact", "fast"};
    VORSK_ASSIGN_OR_RETURN(const std::size_t k, read_variant(i, kMethods));
    // read_variant returns only 0 or 1 here, so any value but 1 is exact.
    out = k == 1 ? FitMethod::Fast : FitMethod::Exact;
    return Status::success();
  }

  Status read_metadata(std::size_t obj, Metadata& out) const {
    if (node(obj).kind != Kind::Object) return invalid_type(obj, "a map of strings");
    out.reserve(count(obj) / 2);
    for (std::size_t key = obj + 1; key < end_of(obj); key = end_of(key + 1)) {
      // Each value must be a string. The key text is copied out of the Document's string pool.
      VORSK_ASSIGN_OR_RETURN(std::string value, read_string(key + 1));
      out.emplace_back(std::string(text(key)), std::move(value));
    }
    // Repeats are found only after every entry is read, so the error sits after the object's
    // closing brace rather than after the second key.
    if (const std::string* repeated = repeated_key(out))
      return error_at(at_end(obj), fmt("duplicate metadata key `{}`", *repeated));
    return Status::success();
  }
};

// ------------------------------------------------------------------- checks and version 1

std::size_t columns_read(TermKind kind) { return is_tensor(kind) ? 2 : 1; }
// A linear term needs at least one column and a tp term between one and kMaxTpVariables. Every
// other term needs exactly two columns if it is a tensor kind, otherwise one.
bool columns_fit(const ModelTerm& t) {
  if (t.kind == TermKind::Linear) return !t.cols.empty();
  if (t.kind == TermKind::Tp) return !t.cols.empty() && t.cols.size() <= kMaxTpVariables;
  return t.cols.size() == columns_read(t.kind);
}

// The relations that the predictions, statistics and residuals index by; a frame that
// breaks one is refused rather than read out of bounds later.
Status check_model(const FittedModel& m) {
  const auto invalid = [](std::string what) { return VorskError::invalid_parameter(std::move(what)); };
  const auto p = static_cast<std::uint64_t>(m.fit.beta.size());
  if (m.predictor.width != p)
    return invalid(fmt("the predictor is {} columns wide but the fit has {} coefficients", m.predictor.width, p));
  const auto penalties = static_cast<std::uint64_t>(m.fit.lambda.size());
  for (std::size_t i = 0; i < m.predictor.terms.size(); ++i) {
    const ModelTerm& t = m.predictor.terms[i];
    const std::string where = fmt("term `{}` (terms[{}])", t.name, i);
    if (!columns_fit(t))
      return invalid(fmt("{} lists {} column(s); a {} term reads {}", where, t.cols.size(),
                         kTermKinds[term_kind_index(t.kind)], columns_read(t.kind)));
    // Ranges are half-open and must lie within [1, p). With p = 10, {1, 10} and {4, 4} pass, while
    // {0, 3}, {5, 4} and {2, 11} are refused.
    if (t.range.first < 1 || t.range.first > t.range.second || t.range.second > p)
      return invalid(fmt("{} has coefficients [{}, {}) outside [1, {})", where, t.range.first, t.range.second, p));
    // Each penalty must index the fit's lambda, so with 3 smoothing parameters only 0, 1 and 2 are
    // accepted.
    for (const std::uint64_t j : t.penalties)
      if (j >= penalties)
        return invalid(fmt("{} has penalty {} but the fit has {} smoothing parameters", where, j, penalties));
    if (t.by_level && !t.by) return invalid(fmt("{} has a by level but no by column", where));
    if (t.kind == TermKind::Fs && !t.by_level) return invalid(fmt("{} is an fs level without a by level", where));
    if (t.by && !takes_by(t.kind))
      return invalid(fmt("{} has a by column but a {} term takes none", where, kTermKinds[term_kind_index(t.kind)]));
  }
  // Term tests may be absent altogether, as in a model made from a version-1 frame, but otherwise
  // there must be one per term.
  if (!m.statistics.term_tests.empty() && m.statistics.term_tests.size() != m.predictor.terms.size())
    return invalid(fmt("{} term tests for {} terms", m.statistics.term_tests.size(), m.predictor.terms.size()));
  const Index n = m.y.size();
  // Every training vector must match y in length.
  if (m.prior_weights.size() != n || m.fitted_values.size() != n || m.linear_predictor.size() != n)
    return invalid(fmt("the training vectors differ in length: y {}, prior_weights {}, fitted_values {}, "
                       "linear_predictor {}",
                       n, m.prior_weights.size(), m.fitted_values.size(), m.linear_predictor.size()));
  if (m.family != kUnknownFamily) {
    // Only families in ShapeFamilies report a shape count. For the rest the lambda yields nullopt
    // and the count check below is skipped.
    const std::optional<Index> shape = dispatch_family(
        ShapeFamilies{}, m.family_id, []<typename F>() { return std::optional<Index>(F::kShapeCount); },
        [] { return std::optional<Index>(); });
    if (shape && m.fit.shape_params.size() != *shape)
      return invalid(fmt("the {} family has {} shape parameters; got {}", m.family, *shape,
                         m.fit.shape_params.size()));
  }
  return Status::success();
}

// A converted predictor with the term kind it becomes and how many penalties it consumes.
struct TermOf {
  TermKind kind;
  std::uint64_t penalties;
  TermPredictor predictor;
};

// The term a saved fit's predictor stands for; nullopt for an additive one.
std::optional<TermOf> term_of(Predictor::Variant&& predictor) {
  return std::visit(
      [](auto&& p) -> std::optional<TermOf> {
        using P = std::decay_t<decltype(p)>;
        // Cr, cr_stable and re terms take one penalty and a tensor term two. Any other
        // alternative, which in a saved fit is the additive one, yields nullopt.
        if constexpr (std::is_same_v<P, CrPredictor>) return TermOf{TermKind::Cr, 1, std::move(p)};
        else if constexpr (std::is_same_v<P, CrStablePredictor>) return TermOf{TermKind::CrStable, 1, std::move(p)};
        else if constexpr (std::is_same_v<P, RePredictor>) return TermOf{TermKind::Re, 1, std::move(p)};
        else if constexpr (std::is_same_v<P, TensorPredictor>) return TermOf{TermKind::Te, 2, std::move(p)};
        else return std::nullopt;
      },
      std::move(predictor));
}

ModelTerm model_term(TermOf of, std::vector<std::uint64_t> cols, ColumnRange range, std::uint64_t& next_penalty) {
  // A tensor term reads the columns it names itself, whatever the list beside it says.
  if (const auto* tensor = std::get_if<TensorPredictor>(&of.predictor)) cols = {tensor->col_a, tensor->col_b};
  ModelTerm term;
  term.kind = of.kind;
  term.name = default_term_name(term_spec(of.kind, cols, {}));
  term.cols = std::move(cols);
  term.range = range;
  // Penalties are numbered consecutively across terms. For terms cr, te, cr starting at 0 this
  // gives {0}, {1, 2}, {3}, and next_penalty ends at 4.
  for (std::uint64_t j = 0; j < of.penalties; ++j) term.penalties.push_back(next_penalty++);
  term.predictor = std::move(of.predictor);
  return term;
}

// A saved fit as a model of the same terms; the penalties follow the terms in order, as
// the designs of fit and fit_additive lay them out.
Result<FittedModel> model_of_fit(FittedGam fit) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const auto invalid = [](std::string what) {
    return VorskError::invalid_parameter(fmt("{}: a version-1 frame that is not a model: {}", kContext, what));
  };
  FittedModel m;
  const auto p = static_cast<std::uint64_t>(fit.beta.size());
  std::uint64_t next_penalty = 0;
  if (auto* additive = std::get_if<AdditivePredictor>(&fit.predictor.value)) {
    const std::size_t count = additive->term_predictors.size();
    // The three lists are indexed together below, so they must agree in length first.
    if (additive->cols_used.size() != count || additive->term_col_ranges.size() != count)
      return invalid(fmt("an additive predictor of {} terms with {} column lists and {} coefficient ranges", count,
                         additive->cols_used.size(), additive->term_col_ranges.size()));
    for (std::size_t i = 0; i < count; ++i) {
      std::optional<TermOf> of = term_of(std::move(additive->term_predictors[i].value));
      if (!of) return invalid(fmt("additive term {} is itself additive", i));
      // Te is exempt because model_term replaces its columns with the tensor's own.
      if (of->kind != TermKind::Te && additive->cols_used[i].empty())
        return invalid(fmt("additive term {} lists no input column", i));
      m.predictor.terms.push_back(model_term(std::move(*of), std::move(additive->cols_used[i]),
                                             additive->term_col_ranges[i], next_penalty));
    }
  } else {
    // One smooth of column 0 after the intercept.
    m.predictor.terms.push_back(model_term(*term_of(std::move(fit.predictor.value)), {0}, {1, p}, next_penalty));
  }
  m.predictor.width = p;
  // Only the FitCore part is kept; the predictor was already moved into the terms.
  m.fit = std::move(static_cast<FitCore&>(fit));
  m.family = std::string(kUnknownFamily);
  // A version-1 frame holds no statistics, so they read as NaN, unestimated scale and no term
  // tests. The empty tests pass check_model's count rule.
  m.statistics = ModelStatistics{kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, false, {}};
  if (Status checked = check_model(m); !checked.ok()) return invalid(checked.error().message());
  return m;
}

}  // namespace

Result<std::string> serialize_model(const FittedModel& model) {
  // Checked before encoding, since the JSON object would otherwise silently keep only one of the
  // values.
  if (const std::string* repeated = repeated_key(model.metadata))
    return VorskError::invalid_parameter(fmt("FittedModel::serialize: metadata key `{}` is given twice", *repeated));
  return json_frame::write_frame("FittedModel::serialize", kModelFrameFormatVersion,
                                 [&] { return body_json(model); });
}

Result<FittedModel> deserialize_model(std::string_view bytes) {
  VORSK_ASSIGN_OR_RETURN(const json_frame::Header header, json_frame::read_header(bytes, kContext));
  if (header.version == kFrameFormatVersion) {
    // The whole buffer is passed, header included, since the saved-fit reader parses its own
    // header.
    Result<FittedGam> fit = deserialize_fit(bytes);
    if (!fit.ok()) {
      // The saved-fit reader names itself; the caller asked for a model.
      std::string message = fit.error().message();
      constexpr std::string_view kFitContext = "FittedGam::deserialize: ";
      // Only the saved-fit reader's own prefix is removed; any other message is kept whole.
      if (message.starts_with(kFitContext)) message.erase(0, kFitContext.size());
      return VorskError::invalid_parameter(fmt("{}: version-1 frame: {}", kContext, message));
    }
    return model_of_fit(std::move(fit).value());
  }
  // Any version but the two this file reads is refused before the body is looked at.
  if (header.version != kModelFrameFormatVersion)
    return VorskError::invalid_parameter(
        fmt("{}: unsupported format_version={} (this build reads {} and {})", kContext, header.version,
            kFrameFormatVersion, kModelFrameFormatVersion));
  VORSK_ASSIGN_OR_RETURN(const std::string_view body, json_frame::frame_body(bytes, header, kContext));
  // Node 0 is the top-level value, since the Document stores values in text order.
  const auto decode = [&](const Document& doc) { return ModelDecoder(kDialect, body, doc).model(0); };
  VORSK_ASSIGN_OR_RETURN(FittedModel model, json_frame::decode_body<FittedModel>(kDialect, body, decode));
  // The decoder checks types and keys only; relations between fields are tested here, after the
  // whole model is read.
  if (Status checked = check_model(model); !checked.ok())
    return VorskError::invalid_parameter(fmt("{}: inconsistent model: {}", kContext, checked.error().message()));
  return model;
}

}  // namespace vorsk
