#pragma once
// The schema the saved-fit frame and the model frame share, over the codec of
// json_frame.hpp: the names of the links, the members of a fit, and one writer and one
// reader for each kind of stored term predictor.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "design/design.hpp"
#include "design/model_terms.hpp"
#include "family/link.hpp"
#include "outer/fitted.hpp"
#include "persist/json_frame.hpp"

namespace vorsk::json_frame {

inline constexpr std::array<std::string_view, 3> kLinkNames = {"Identity", "Log", "Logit"};
// The members of a fit but its predictor, in the order of the record.
inline constexpr std::array<std::string_view, 13> kFitFields = {
    "beta", "rho", "lambda", "scale", "edf_total", "edf_per_term", "n", "n_iters", "converged", "reml_value",
    "vcov", "link_kind", "shape_params"};

// The members of each stored predictor after its "kind".
void put_payload(Json& out, const CrPredictor& p);
void put_payload(Json& out, const RePredictor& p);
void put_payload(Json& out, const CrStablePredictor& p);
void put_payload(Json& out, const TensorPredictor& p);
void put_payload(Json& out, const CyclicPredictor& p);
void put_payload(Json& out, const FactorPredictor& p);
void put_payload(Json& out, const PsPredictor& p);
void put_payload(Json& out, const TiPredictor& p);
void put_payload(Json& out, const TpPredictor& p);

std::string_view link_name(LinkKind kind);

// The fields of a fit in the order of the record; `predictor` (already encoded) stands
// after reml_value when given.
Json fit_json(const FitCore& m, std::optional<Json> predictor);

class SchemaReader : public Reader {
 public:
  using Reader::Reader;

 protected:
  Result<LinkKind> read_link(std::size_t i) const;

  // The payload of each stored predictor after its "kind".
  Result<CrPredictor> read_cr(std::size_t obj) const;
  Result<RePredictor> read_re(std::size_t obj) const;
  Result<CrStablePredictor> read_cr_stable(std::size_t obj) const;
  Result<TensorPredictor> read_tensor(std::size_t obj) const;
  Result<CyclicPredictor> read_cyclic(std::size_t obj) const;
  Result<FactorPredictor> read_factor(std::size_t obj) const;
  Result<PsPredictor> read_ps(std::size_t obj) const;
  Result<TpPredictor> read_tp(std::size_t obj) const;

  // Each payload by the type it decodes, for read_stored.
  Result<CrPredictor> read_payload(std::size_t obj, std::type_identity<CrPredictor>) const { return read_cr(obj); }
  Result<RePredictor> read_payload(std::size_t obj, std::type_identity<RePredictor>) const { return read_re(obj); }
  Result<CrStablePredictor> read_payload(std::size_t obj, std::type_identity<CrStablePredictor>) const {
    return read_cr_stable(obj);
  }
  Result<TensorPredictor> read_payload(std::size_t obj, std::type_identity<TensorPredictor>) const {
    return read_tensor(obj);
  }
  Result<CyclicPredictor> read_payload(std::size_t obj, std::type_identity<CyclicPredictor>) const {
    return read_cyclic(obj);
  }
  Result<FactorPredictor> read_payload(std::size_t obj, std::type_identity<FactorPredictor>) const {
    return read_factor(obj);
  }
  Result<PsPredictor> read_payload(std::size_t obj, std::type_identity<PsPredictor>) const { return read_ps(obj); }
  Result<TpPredictor> read_payload(std::size_t obj, std::type_identity<TpPredictor>) const { return read_tp(obj); }
  Result<TiPredictor> read_payload(std::size_t obj, std::type_identity<TiPredictor>) const {
    VORSK_ASSIGN_OR_RETURN(TensorPredictor tensor, read_tensor(obj));
    return TiPredictor{std::move(tensor)};
  }
  Result<LinearPredictor> read_payload(std::size_t, std::type_identity<LinearPredictor>) const {
    return LinearPredictor{};
  }

  // A stored predictor of the variant V: its "kind" is one of `kinds`, named in the order
  // of V's alternatives, and `read(obj, std::type_identity<T>{})` decodes the payload of
  // the alternative T (a frame passes its own overload set, nested kinds included).
  template <typename V, std::size_t N, typename Read>
  Result<V> read_stored(std::size_t obj, std::string_view what, const std::array<std::string_view, N>& kinds,
                        Read&& read) {
    static_assert(std::variant_size_v<V> == N);
    return read_tagged(obj, what, kinds, [&](std::size_t kind) {
      return alternative<V>(kind, [&]<typename T>() { return read(obj, std::type_identity<T>{}); },
                            std::make_index_sequence<N>{});
    });
  }

  // The member `name` of a fit, one of kFitFields.
  Status read_fit_field(FitCore& out, std::string_view name, std::size_t value) const;


 private:
  // The payload {"levels": [...]} of a random effect or a factor.
  template <typename P>
  Result<P> read_levels(std::size_t obj) const {
    static constexpr std::array<std::string_view, 1> kFields = {"levels"};
    P p;
    VORSK_ASSIGN_OR_RETURN(const auto seen, read_members(obj, kFields, [&](std::size_t, std::size_t v) {
                             return read_numbers(v, p.levels);
                           }));
    VORSK_RETURN_IF_ERROR(require(obj, kFields, seen));
    return p;
  }

  template <typename V, typename Read, std::size_t... I>
  static Result<V> alternative(std::size_t kind, Read&& read, std::index_sequence<I...>) {
    Result<V> out = VorskError::internal("unknown predictor kind");
    const auto take = [&]<typename T>() {
      Result<T> payload = read.template operator()<T>();
      if (payload.ok()) out = V{std::move(payload).value()};
      else out = std::move(payload).error();
    };
    ((kind == I ? (take.template operator()<std::variant_alternative_t<I, V>>(), true) : false) || ...);
    return out;
  }
};

}  // namespace vorsk::json_frame
