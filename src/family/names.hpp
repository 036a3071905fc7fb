#pragma once
// The family names a caller may pass, matched exactly and case-sensitively.

#include <optional>
#include <string>
#include <string_view>
#include <cstddef>
#include <iterator>

namespace vorsk {

enum class FamilyId {
  Gaussian,
  Bernoulli,
  Poisson,
  QuasiPoisson,
  QuasiBinomial,
  Gamma,
  InverseGaussian,
  NegBin,
  TDist,
  Tweedie,
  Ocat,
  Elf,
};

struct FamilyName {
  std::string_view name;
  FamilyId id;
  bool listed = false;  // an alias shown beside its primary name in the additive listing
};

// Every accepted spelling; aliases follow the primary name of their family.
inline constexpr FamilyName kFamilyNames[] = {
    {"gaussian", FamilyId::Gaussian},
    {"bernoulli", FamilyId::Bernoulli},
    {"binomial", FamilyId::Bernoulli, true},
    {"poisson", FamilyId::Poisson},
    {"quasipoisson", FamilyId::QuasiPoisson},
    {"quasibinomial", FamilyId::QuasiBinomial},
    {"gamma", FamilyId::Gamma},
    {"inverse_gaussian", FamilyId::InverseGaussian},
    {"inverse.gaussian", FamilyId::InverseGaussian},
    {"negbin", FamilyId::NegBin},
    {"nb", FamilyId::NegBin},
    {"tdist", FamilyId::TDist},
    {"scat", FamilyId::TDist},
    {"tweedie", FamilyId::Tweedie},
    {"tw", FamilyId::Tweedie},
    {"ocat", FamilyId::Ocat},
    {"elf", FamilyId::Elf},
    {"quantile", FamilyId::Elf},
};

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
  for (std::size_t i = 0; i < std::size(kFamilyNames); ++i) {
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

}  // namespace vorsk
