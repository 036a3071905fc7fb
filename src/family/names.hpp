#pragma once
// The identities of the families and the shape of their names; the table of names is
// generated from the family list (family/catalogue.hpp).

#include <string_view>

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

// One accepted spelling of a family's name; `listed` marks an alias shown beside the
// primary name in the additive listing.
struct Spelling {
  std::string_view name;
  bool listed = false;
};

// How a family is fitted: the penalised IRLS of a fixed-shape family, the joint search
// over shape parameters and λ, ordered categories, or quantiles.
enum class FamilyRoute { Standard, Shape, Ordinal, Quantile };

}  // namespace vorsk
