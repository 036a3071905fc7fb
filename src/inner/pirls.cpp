// The PIRLS instances of every enrolled family, emitted here for the other files to call.

#include <tuple>

#include "family/shape.hpp"
#include "family/standard.hpp"
#include "inner/pirls_impl.hpp"

namespace vorsk {

namespace {

template <typename... Fs>
constexpr auto pirls_entry_points(FamilyList<Fs...>) {
  return std::tuple{&pirls<Fs>..., &pirls_with_family<Fs>..., &pirls_start<Fs>...};
}

}  // namespace

// Externally visible, so that the optimiser keeps every instance it points to.
extern const auto kPirlsEntryPoints = pirls_entry_points(StandardFamilies{});
extern const auto kShapePirlsEntryPoints = pirls_entry_points(ShapeFamilies{});

}  // namespace vorsk
