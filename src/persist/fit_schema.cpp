/*
 * Writes a fitted model and its predictor's data to JSON and reads them back. Each put_payload
 * overload writes one predictor kind under fixed member names, and the matching SchemaReader
 * method reads an object by the same names. read_members hands each member's index in kFields,
 * with its value, to a callback that stores it, and require then checks the members seen against
 * kFields. A writer's member names and its reader's kFields must therefore stay identical.
 */
#include "persist/fit_schema.hpp"

#include <string>

namespace vorsk::json_frame {

// read_cr reads these two names back, and require checks both against the members seen.
void put_payload(Json& out, const CrPredictor& p) {
  out["knots"] = to_json(p.knots);
  out["centring"] = to_json(p.centring);
}

// The re and factor predictors write only their levels, and read_re and read_factor both read them
// back with read_levels.
void put_payload(Json& out, const RePredictor& p) { out["levels"] = to_json(p.levels); }

void put_payload(Json& out, const CrStablePredictor& p) {
  out["knots"] = to_json(p.knots);
  out["centring"] = to_json(p.centring);
  // reparam_v is a second matrix beside centring, and read_cr_stable tells the two apart by field
  // index 1 or 2.
  out["reparam_v"] = to_json(p.reparam_v);
}

void put_payload(Json& out, const TensorPredictor& p) {
  // Column indices go out as plain numbers and are read back with read_u64.
  out["col_a"] = p.col_a;
  out["col_b"] = p.col_b;
  // The reader checks this name against its one-entry list and sets each margin to
  // MarginBasis::Cr.
  out["bs_a"] = "cr";  // the only margin basis
  out["bs_b"] = "cr";
  out["knots_a"] = to_json(p.knots_a);
  out["knots_b"] = to_json(p.knots_b);
  out["xp_a"] = to_json(p.xp_a);
  out["xp_b"] = to_json(p.xp_b);
  out["centring"] = to_json(p.centring);
}

// start and period are plain numbers beside the knot vector, and read_cyclic reads them with
// read_f64.
void put_payload(Json& out, const CyclicPredictor& p) {
  out["knots"] = to_json(p.knots);
  out["start"] = p.start;
  out["period"] = p.period;
  out["centring"] = to_json(p.centring);
}

void put_payload(Json& out, const FactorPredictor& p) { out["levels"] = to_json(p.levels); }

// Ti writes its tensor's members unchanged and adds none, so its object has the same nine members
// as a tensor's.
void put_payload(Json& out, const TiPredictor& p) { put_payload(out, p.tensor); }

void put_payload(Json& out, const TpPredictor& p) {
  out["points"] = to_json(p.points);
  out["uz"] = to_json(p.uz);
  out["centring"] = to_json(p.centring);
}

void put_payload(Json& out, const PsPredictor& p) {
  out["lo"] = p.lo;
  out["hi"] = p.hi;
  out["centring"] = to_json(p.centring);
}

// The name is chosen by position in kLinkNames, and read_link turns the position it finds back
// into a LinkKind by a plain cast. The round trip therefore holds only while Identity, Log and
// Logit have the values 0, 1 and 2 and kLinkNames lists their names in that order.
std::string_view link_name(LinkKind kind) {
  switch (kind) {
    case LinkKind::Identity:
      return kLinkNames[0];
    case LinkKind::Log:
      return kLinkNames[1];
    case LinkKind::Logit:
      return kLinkNames[2];
  }
  // This line is reached only by a value outside the three enumerators, which is then written
  // under the first name and reads back as Identity.
  return kLinkNames[0];
}

// The member names are the ones read_fit_field looks up through kFitFields. The link goes out as
// its name rather than its number, and predictor is written only when the caller passes one.
Json fit_json(const FitCore& m, std::optional<Json> predictor) {
  Json body = Json::object();
  body["beta"] = to_json(m.beta);
  body["rho"] = to_json(m.rho);
  body["lambda"] = to_json(m.lambda);
  body["scale"] = m.scale;
  body["edf_total"] = m.edf_total;
  body["edf_per_term"] = to_json(m.edf_per_term);
  body["n"] = m.n;
  body["n_iters"] = m.n_iters;
  body["converged"] = m.converged;
  body["reml_value"] = m.reml_value;
  if (predictor) body["predictor"] = std::move(*predictor);
  body["vcov"] = to_json(m.vcov);
  body["link_kind"] = std::string(link_name(m.link_kind));
  body["shape_params"] = to_json(m.shape_params);
  return body;
}

Result<LinkKind> SchemaReader::read_link(std::size_t i) const {
  VORSK_ASSIGN_OR_RETURN(const std::size_t index, read_variant(i, kLinkNames));
  return static_cast<LinkKind>(index);
}


// Index 0 is the knot vector and any other index is the centring matrix, so the ternary relies on
// kFields having exactly two entries.
Result<CrPredictor> SchemaReader::read_cr(std::size_t obj) const {
  static constexpr std::array<std::string_view, 2> kFields = {"knots", "centring"};
  CrPredictor p;
  VORSK_ASSIGN_OR_RETURN(const auto seen, read_members(obj, kFields, [&](std::size_t f, std::size_t v) {
                           return f == 0 ? assign(p.knots, read_vector(v)) : assign(p.centring, read_matrix(v));
                         }));
  VORSK_RETURN_IF_ERROR(require(obj, kFields, seen));
  return p;
}

Result<RePredictor> SchemaReader::read_re(std::size_t obj) const { return read_levels<RePredictor>(obj); }

Result<CrStablePredictor> SchemaReader::read_cr_stable(std::size_t obj) const {
  static constexpr std::array<std::string_view, 3> kFields = {"knots", "centring", "reparam_v"};
  CrStablePredictor p;
  VORSK_ASSIGN_OR_RETURN(const auto seen, read_members(obj, kFields, [&](std::size_t f, std::size_t v) {
                           if (f == 0) return assign(p.knots, read_vector(v));
                           return assign(f == 1 ? p.centring : p.reparam_v, read_matrix(v));
                         }));
  VORSK_RETURN_IF_ERROR(require(obj, kFields, seen));
  return p;
}

Result<TensorPredictor> SchemaReader::read_tensor(std::size_t obj) const {
  static constexpr std::array<std::string_view, 9> kFields = {
      "col_a", "col_b", "bs_a", "bs_b", "knots_a", "knots_b", "xp_a", "xp_b", "centring"};
  static constexpr std::array<std::string_view, 1> kMarginNames = {"cr"};
  TensorPredictor p;
  // The return type is spelled out because the margin cases return Status::success() while the
  // others return what assign gives.
  VORSK_ASSIGN_OR_RETURN(const auto seen, read_members(obj, kFields, [&](std::size_t f, std::size_t v) -> Status {
                           switch (f) {
                             case 0: return assign(p.col_a, read_u64(v));
                             case 1: return assign(p.col_b, read_u64(v));
                             case 2:
                             case 3: {
                               // Only one margin basis exists; it only has to be named.
                               VORSK_RETURN_IF_ERROR(read_variant(v, kMarginNames));
                               (f == 2 ? p.bs_a : p.bs_b) = MarginBasis::Cr;
                               return Status::success();
                             }
                             case 4: return assign(p.knots_a, read_vector(v));
                             case 5: return assign(p.knots_b, read_vector(v));
                             case 6: return assign(p.xp_a, read_matrix(v));
                             case 7: return assign(p.xp_b, read_matrix(v));
                             // The default case takes index 8, the centring matrix, which is the
                             // last entry of kFields.
                             default: return assign(p.centring, read_matrix(v));
                           }
                         }));
  VORSK_RETURN_IF_ERROR(require(obj, kFields, seen));
  return p;
}

Result<CyclicPredictor> SchemaReader::read_cyclic(std::size_t obj) const {
  static constexpr std::array<std::string_view, 4> kFields = {"knots", "start", "period", "centring"};
  CyclicPredictor p;
  VORSK_ASSIGN_OR_RETURN(const auto seen, read_members(obj, kFields, [&](std::size_t f, std::size_t v) -> Status {
                           switch (f) {
                             case 0: return assign(p.knots, read_vector(v));
                             case 1: return assign(p.start, read_f64(v));
                             case 2: return assign(p.period, read_f64(v));
                             default: return assign(p.centring, read_matrix(v));
                           }
                         }));
  VORSK_RETURN_IF_ERROR(require(obj, kFields, seen));
  return p;
}

Result<PsPredictor> SchemaReader::read_ps(std::size_t obj) const {
  static constexpr std::array<std::string_view, 3> kFields = {"lo", "hi", "centring"};
  PsPredictor p;
  VORSK_ASSIGN_OR_RETURN(const auto seen, read_members(obj, kFields, [&](std::size_t f, std::size_t v) -> Status {
                           switch (f) {
                             case 0: return assign(p.lo, read_f64(v));
                             case 1: return assign(p.hi, read_f64(v));
                             default: return assign(p.centring, read_matrix(v));
                           }
                         }));
  VORSK_RETURN_IF_ERROR(require(obj, kFields, seen));
  return p;
}

Result<TpPredictor> SchemaReader::read_tp(std::size_t obj) const {
  static constexpr std::array<std::string_view, 3> kFields = {"points", "uz", "centring"};
  TpPredictor p;
  VORSK_ASSIGN_OR_RETURN(const auto seen, read_members(obj, kFields, [&](std::size_t f, std::size_t v) -> Status {
                           switch (f) {
                             case 0: return assign(p.points, read_matrix(v));
                             case 1: return assign(p.uz, read_matrix(v));
                             default: return assign(p.centring, read_matrix(v));
                           }
                         }));
  VORSK_RETURN_IF_ERROR(require(obj, kFields, seen));
  return p;
}

Result<FactorPredictor> SchemaReader::read_factor(std::size_t obj) const {
  return read_levels<FactorPredictor>(obj);
}

// The case numbers are positions in kFitFields and must follow its order, from beta at 0 to
// shape_params at 12. Any other index reaches the default case and returns an internal error that
// names the field.
Status SchemaReader::read_fit_field(FitCore& out, std::string_view name, std::size_t value) const {
  switch (index_of(kFitFields, name)) {
    case 0: return assign(out.beta, read_vector(value));
    case 1: return assign(out.rho, read_vector(value));
    case 2: return assign(out.lambda, read_vector(value));
    case 3: return assign(out.scale, read_f64(value));
    case 4: return assign(out.edf_total, read_f64(value));
    case 5: return assign(out.edf_per_term, read_vector(value));
    case 6: return assign(out.n, read_u64(value));
    case 7: return assign(out.n_iters, read_u64(value));
    case 8: return assign(out.converged, read_bool(value));
    case 9: return assign(out.reml_value, read_f64(value));
    case 10: return assign(out.vcov, read_matrix(value));
    // link_kind is stored as a name, so it is read through read_link rather than as a number.
    case 11: return assign(out.link_kind, read_link(value));
    case 12: return assign(out.shape_params, read_vector(value));
    default: return VorskError::internal(fmt("read_fit_field: no field `{}`", name));
  }
}

}  // namespace vorsk::json_frame
