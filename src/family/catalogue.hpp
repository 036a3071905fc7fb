#pragma once
// Every family on one list. The table of accepted names, the route of each family's
// fit and the descriptors the bindings export are generated from it; nothing else
// enumerates families.

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "family/elf.hpp"
#include "family/names.hpp"
#include "family/ocat.hpp"
#include "family/shape.hpp"
#include "family/standard.hpp"

namespace vorsk {

// In the order of every listing of family names.
using AllFamilies = FamilyList<Gaussian, Bernoulli, Poisson, QuasiPoisson, QuasiBinomial, Gamma, InverseGaussian,
                               NegBin, ScaledT, Tweedie, Ocat, Elf>;

template <typename... Fs>
constexpr bool routes_match(FamilyList<Fs...>) {
  return ((Fs::kRoute != FamilyRoute::Standard || StandardFamily<Fs>) && ...) &&
         ((Fs::kRoute != FamilyRoute::Shape || ShapeFamily<Fs>) && ...);
}
static_assert(routes_match(AllFamilies{}));

struct FamilyName {
  std::string_view name;
  FamilyId id;
  bool listed = false;  // an alias shown beside its primary name in the additive listing
};

namespace catalogue_detail {

template <typename... Fs>
constexpr auto name_table(FamilyList<Fs...>) {
  std::array<FamilyName, (std::tuple_size_v<decltype(Fs::kSpellings)> + ...)> out{};
  std::size_t k = 0;
  const auto append = [&]<typename F>() {
    for (const Spelling& s : F::kSpellings) out[k++] = FamilyName{s.name, F::kId, s.listed};
  };
  (append.template operator()<Fs>(), ...);
  return out;
}

}  // namespace catalogue_detail

// Every accepted spelling; aliases follow the primary name of their family.
inline constexpr auto kFamilyNames = catalogue_detail::name_table(AllFamilies{});

inline std::optional<FamilyId> parse_family_name(std::string_view name) {
  for (const auto& entry : kFamilyNames)
    if (entry.name == name) return entry.id;
  return std::nullopt;
}

// The primary (first listed) name of a family.
inline std::string_view primary_family_name(FamilyId id) {
  for (const auto& entry : kFamilyNames)
    if (entry.id == id) return entry.name;
  return "?";
}

// "a, b/alias, c": the primary name of every family that `keep` accepts, in table order,
// followed by its listed aliases when `with_aliases`.
template <typename Keep>
std::string family_listing(Keep keep, bool with_aliases) {
  std::string out;
  for (std::size_t i = 0; i < kFamilyNames.size(); ++i) {
    const FamilyName& entry = kFamilyNames[i];
    const bool primary = i == 0 || kFamilyNames[i - 1].id != entry.id;
    if (!keep(entry.id)) continue;
    if (primary) {
      if (!out.empty()) out += ", ";
      out += entry.name;
    } else if (with_aliases && entry.listed) {
      out += "/";
      out += entry.name;
    }
  }
  return out;
}

// The family's own options checked and turned into starting values or a quantile
// request, before any design is built.
inline Status check_family_options(FamilyId id, const FamilyOptions& options, FamilySettings& settings) {
  return dispatch_family(
      AllFamilies{}, id, [&]<typename F>() { return F::check_options(options, settings); },
      [] { return Status(VorskError::internal("not a family")); });
}

template <typename... Fs>
FamilyRoute route_in(FamilyList<Fs...>, FamilyId id) {
  FamilyRoute route = FamilyRoute::Standard;
  ((Fs::kId == id ? (route = Fs::kRoute, true) : false) || ...);
  return route;
}

inline FamilyRoute family_route(FamilyId id) { return route_in(AllFamilies{}, id); }

// What the bindings export of a family.
struct FamilyDescriptor {
  FamilyId id;
  std::vector<std::string_view> names;  // primary first, then the aliases
  FamilyRoute route;
  LinkKind link;
  ResponseDomain domain;
  bool scale_estimated;
  std::vector<std::string_view> shape_names;  // in the order of `shape_values`
  // For a family whose dispersion is fixed at 1: the families to suggest when the data
  // vary more than it allows.
  std::vector<std::string_view> overdispersed;
};

template <typename... Fs>
std::vector<FamilyDescriptor> descriptors_of(FamilyList<Fs...>) {
  std::vector<FamilyDescriptor> out;
  const auto describe = [&]<typename F>() {
    FamilyDescriptor d{F::kId, {}, F::kRoute, F::kLinkKind, F::kDomain, F::kScaleEstimated, {}, {}};
    for (const Spelling& s : F::kSpellings) d.names.push_back(s.name);
    d.shape_names.assign(F::kShapeNames.begin(), F::kShapeNames.end());
    if constexpr (requires { F::kOverdispersed; }) d.overdispersed.assign(F::kOverdispersed.begin(), F::kOverdispersed.end());
    out.push_back(std::move(d));
  };
  (describe.template operator()<Fs>(), ...);
  return out;
}

inline std::vector<FamilyDescriptor> family_descriptors() { return descriptors_of(AllFamilies{}); }

inline FamilyDescriptor family_descriptor(FamilyId id) {
  for (FamilyDescriptor& d : family_descriptors())
    if (d.id == id) return std::move(d);
  return {};
}

// The reported values of a family's shape parameters from its fitted coordinates, one
// vector per name of kShapeNames (one value each, the ordinal cut points all together).
// Empty for a family without shape parameters or coordinates of the wrong length.
template <typename F>
std::vector<std::vector<double>> reported_shape_values(const VectorView& s) {
  if constexpr (F::kRoute == FamilyRoute::Shape) {
    if (s.size() != F::kShapeCount) return {};
    std::vector<std::vector<double>> out;
    for (const double v : F::prototype(Vector::Zero(1)).with_shape(s).reported_shape()) out.push_back({v});
    return out;
  } else if constexpr (F::kRoute == FamilyRoute::Ordinal) {
    return {F::cutpoints(s)};
  } else {
    return {};
  }
}

inline std::vector<std::vector<double>> family_shape_values(FamilyId id, const VectorView& s) {
  return dispatch_family(
      AllFamilies{}, id, [&]<typename F>() { return reported_shape_values<F>(s); },
      [] { return std::vector<std::vector<double>>{}; });
}

}  // namespace vorsk
