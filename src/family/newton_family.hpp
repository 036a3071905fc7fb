#pragma once
// What a family offers the full-Newton inner solver: a deviance and its first two
// derivatives along the linear predictor, per observation. Families of this kind have no
// variance function, so they are not a `Family` and PIRLS does not take them.
//
// A Newton family F provides
//   F::kName                  display name
//   F::kLinkKind              the link stored in a fitted model
//   start_eta(y)              η⁰ from the response alone
//   unit_deviance(y, η)       d(y, η), finite wherever η is
//   unit_derivatives(y, η)    {g, h} = {∂d/∂η, ∂²d/∂η²}, before prior weights

#include <concepts>
#include <string_view>

#include "family/link.hpp"

namespace vorsk {

struct EtaDerivatives {
  double g = 0.0;
  double h = 0.0;
};

template <typename F>
concept NewtonFamily = requires(const F& f, double y, double eta) {
  { F::kName } -> std::convertible_to<std::string_view>;
  { F::kLinkKind } -> std::convertible_to<LinkKind>;
  { f.start_eta(y) } -> std::same_as<double>;
  { f.unit_deviance(y, eta) } -> std::same_as<double>;
  { f.unit_derivatives(y, eta) } -> std::same_as<EtaDerivatives>;
};

}  // namespace vorsk
