/*
 * Writes and reads the version-1 saved-fit frame of a FittedGam. On save, to_json turns the
 * predictor variant into an object tagged by "kind", recursing through additive predictors, and
 * serialize_fit hands that object to fit_json and write_frame. On load, deserialize_fit checks the
 * header and version, cuts out the body and has decode_body parse it. A Decoder then walks the
 * parsed nodes by index: it reads the record's fields by name, and the predictor through the tag
 * list, with additive predictors read here and the other kinds by the shared schema reader.
 */
#include "persist/saved_fit.hpp"

#include <array>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/format.hpp"
#include "persist/fit_schema.hpp"

namespace vorsk {
namespace {

using json_frame::Json;
using json_frame::Kind;
using json_frame::put_payload;
using json_frame::to_json;

// Keeps the header size this module advertises equal to the one json_frame writes and reads, so
// the two cannot drift apart.
static_assert(kFrameHeaderSize == json_frame::kHeaderSize);

constexpr std::string_view kContext = "FittedGam::deserialize";
// This frame's messages have always given the column where they say "byte".
constexpr json_frame::Dialect kDialect{kContext, false};

// The members of the record, its predictor in the middle.
constexpr std::array<std::string_view, 14> kFitGamFields = {
    "beta", "rho", "lambda", "scale", "edf_total", "edf_per_term", "n",
    "n_iters", "converged", "reml_value", "predictor", "vcov", "link_kind", "shape_params"};

// The tag values to_json writes under "kind"; read_predictor passes this list to read_stored to
// recognise a stored tag, so a new kind must be added here and to the visitor together.
constexpr std::array<std::string_view, 5> kPredictorKinds = {"cr", "re", "cr_stable", "additive", "tensor"};

// Combines the lambdas below into one callable, so std::visit calls the one that takes the
// predictor's alternative.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

// ------------------------------------------------------------------------------- save

Json to_json(const Predictor& predictor) {
  Json out = Json::object();
  // Each alternative writes its "kind" tag and then its members beside it in the same object;
  // every kind but the additive one writes its members through put_payload.
  std::visit(Overloaded{
                 [&](const CrPredictor& p) {
                   out["kind"] = "cr";
                   put_payload(out, p);
                 },
                 [&](const RePredictor& p) {
                   out["kind"] = "re";
                   put_payload(out, p);
                 },
                 [&](const CrStablePredictor& p) {
                   out["kind"] = "cr_stable";
                   put_payload(out, p);
                 },
                 [&](const AdditivePredictor& p) {
                   out["kind"] = "additive";
                   Json terms = Json::array();
                   // Additive predictors hold whole predictors, so this recurses; that nesting
                   // counts toward the 64 levels the loader accepts.
                   for (const Predictor& term : p.term_predictors) terms.push_back(to_json(term));
                   out["term_predictors"] = std::move(terms);
                   Json cols = Json::array();
                   for (const auto& used : p.cols_used) cols.push_back(to_json(used));
                   out["cols_used"] = std::move(cols);
                   Json ranges = Json::array();
                   // Each column range is written as a two-element array [first, last], the form
                   // read_pair reads back.
                   for (const auto& [first, last] : p.term_col_ranges) {
                     Json pair = Json::array();
                     pair.push_back(first);
                     pair.push_back(last);
                     ranges.push_back(std::move(pair));
                   }
                   out["term_col_ranges"] = std::move(ranges);
                 },
                 [&](const TensorPredictor& p) {
                   out["kind"] = "tensor";
                   put_payload(out, p);
                 },
             },
             predictor.value);
  return out;
}

// ------------------------------------------------------------------------------- load

class Decoder : public json_frame::SchemaReader {
 public:
  using SchemaReader::SchemaReader;

  // shape_params, the last field, may be absent: families without shape parameters.
  Result<FittedGam> fitted(std::size_t root) {
    FittedGam out;
    // The final argument is the number of leading fields that must be present: 13 of the 14, so
    // only shape_params may be missing.
    VORSK_RETURN_IF_ERROR(read_struct(
        root, "struct FittedGam", kFitGamFields,
        [&](std::size_t field, std::size_t value) -> Status {
          // Index 10 is "predictor" in kFitGamFields, so reordering that array means changing this
          // number; every other field is decoded by its name.
          if (field == 10) return assign(out.predictor, read_predictor(value));
          return read_fit_field(out, kFitGamFields[field], value);
        },
        kFitGamFields.size() - 1));
    return out;
  }

 private:
  using SchemaReader::read_payload;
  // The generic lambda in read_predictor reaches this overload when the tag names the additive
  // kind; the using-declaration above keeps the base overloads for the other kinds visible.
  Result<AdditivePredictor> read_payload(std::size_t obj, std::type_identity<AdditivePredictor>) {
    return read_additive(obj);
  }

  Result<Predictor> read_predictor(std::size_t obj) {
    VORSK_ASSIGN_OR_RETURN(Predictor::Variant value,
                           read_stored<Predictor::Variant>(obj, "internally tagged enum Predictor", kPredictorKinds,
                                                           [&](std::size_t o, auto type) { return read_payload(o, type); }));
    return Predictor{std::move(value)};
  }

  Result<AdditivePredictor> read_additive(std::size_t obj) {
    static constexpr std::array<std::string_view, 3> kFields = {"term_predictors", "cols_used", "term_col_ranges"};
    AdditivePredictor p;
    // read_members reports which of the three fields appeared, and require then fails the load if
    // any of them is missing.
    VORSK_ASSIGN_OR_RETURN(const auto seen, read_members(obj, kFields, [&](std::size_t f, std::size_t v) {
                             if (f == 0) return read_terms(v, p.term_predictors);
                             if (f == 1) return read_columns(v, p.cols_used);
                             return read_ranges(v, p.term_col_ranges);
                           }));
    VORSK_RETURN_IF_ERROR(require(obj, kFields, seen));
    return p;
  }

  Status read_terms(std::size_t array, std::vector<Predictor>& out) {
    if (node(array).kind != Kind::Array) return invalid_type(array, "a sequence");
    out.reserve(count(array));
    // Nodes are stored in document order: an array's first element sits just after it, and end_of
    // gives the index past a node's whole subtree, so this steps from one element to the next.
    for (std::size_t e = array + 1; e < end_of(array); e = end_of(e)) {
      VORSK_ASSIGN_OR_RETURN(Predictor term, read_predictor(e));
      out.push_back(std::move(term));
    }
    return Status::success();
  }
  Status read_columns(std::size_t array, std::vector<std::vector<std::uint64_t>>& out) const {
    if (node(array).kind != Kind::Array) return invalid_type(array, "a sequence");
    out.reserve(count(array));
    for (std::size_t e = array + 1; e < end_of(array); e = end_of(e)) {
      VORSK_ASSIGN_OR_RETURN(std::vector<std::uint64_t> cols, read_u64_list(e));
      out.push_back(std::move(cols));
    }
    return Status::success();
  }
  Status read_ranges(std::size_t array, std::vector<ColumnRange>& out) const {
    if (node(array).kind != Kind::Array) return invalid_type(array, "a sequence");
    out.reserve(count(array));
    for (std::size_t e = array + 1; e < end_of(array); e = end_of(e)) {
      VORSK_ASSIGN_OR_RETURN(const ColumnRange range, read_pair(e));
      out.push_back(range);
    }
    return Status::success();
  }
};

}  // namespace

// Frames are written with version 1; the lambda builds the body only when write_frame calls it.
Result<std::string> serialize_fit(const FittedGam& model) {
  return json_frame::write_frame("FittedGam::serialize", kFrameFormatVersion,
                                 [&] { return json_frame::fit_json(model, to_json(model.predictor)); });
}

Result<FittedGam> deserialize_fit(std::string_view bytes) {
  VORSK_ASSIGN_OR_RETURN(const json_frame::Header header, json_frame::read_header(bytes, kContext));
  // Any other version, a version-2 model frame included, is refused, and the message gives both
  // numbers.
  if (header.version != kFrameFormatVersion)
    return VorskError::invalid_parameter(
        fmt("FittedGam::deserialize: unsupported format_version={} (this build expects {}). "
            "Re-serialize with a matching vorsk release, or roll a migration.",
            header.version, kFrameFormatVersion));
  // The body is cut to the length the header gives, which is why bytes after the frame are
  // ignored.
  VORSK_ASSIGN_OR_RETURN(const std::string_view body, json_frame::frame_body(bytes, header, kContext));
  // Node 0 is the document's root, the FittedGam object.
  return json_frame::decode_body<FittedGam>(kDialect, body,
                                            [&](const json_frame::Document& doc) { return Decoder(kDialect, body, doc).fitted(0); });
}

}  // namespace vorsk
