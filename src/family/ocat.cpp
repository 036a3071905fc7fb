/*
 * Builds Ocat families and runs batch helpers over them. The factory checks R and the threshold
 * count, and only then constructs. Construction turns the log-gaps into cut points once and caches
 * them. The free functions read those cut points, sum the deviance through the generic family
 * deviance, or fill per-row derivative vectors until stop_at_row signals a stop.
 */
#include "family/ocat.hpp"

#include <limits>
#include <utility>

#include "common/cancel.hpp"
#include "common/format.hpp"
#include "family/family.hpp"

namespace vorsk {

namespace {

Vector build_cutpoints(const Vector& thresholds, std::uint64_t n_cats) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const Index r = static_cast<Index>(n_cats);
  Vector alpha(r + 1);
  alpha[0] = -kInf;
  alpha[1] = -1.0;
  // Each gap is exp(θ), so cut points strictly increase; R = 4, θ = [0, log 2] gives −∞, −1, 0, 2,
  // +∞.
  for (Index k = 2; k <= r - 1; ++k) alpha[k] = alpha[k - 1] + std::exp(thresholds[k - 2]);
  alpha[r] = kInf;
  return alpha;
}

}  // namespace

Ocat::Ocat() : Ocat(Vector::Zero(1), 3) {}

Ocat::Ocat(Vector thresholds, std::uint64_t n_cats)
    : thresholds_(std::move(thresholds)), n_cats_(n_cats), cutpoints_(build_cutpoints(thresholds_, n_cats)) {}

Result<Ocat> Ocat::create(Vector thresholds, std::uint64_t n_cats) {
  // build_cutpoints reads θ[0..R−3] unchecked, so both checks must precede construction.
  if (n_cats < 3) return VorskError::internal(fmt("Ocat requires R ≥ 3, got {}", n_cats));
  if (static_cast<std::uint64_t>(thresholds.size()) != n_cats - 2)
    return VorskError::internal("Ocat thresholds length must equal n_cats - 2");
  return Ocat(std::move(thresholds), n_cats);
}

Vector ocat_cutpoints(const Ocat& family) { return family.cutpoints(); }

double ocat_deviance(const Ocat& family, const VectorView& y, const VectorView& eta, const Vector* pw) {
  return deviance(family, y, eta, pw);
}

OcatDerivatives ocat_derivatives(const Ocat& family, const VectorView& y, const VectorView& eta) {
  OcatDerivatives out{Vector(y.size()), Vector(y.size())};
  for (Index i = 0; i < y.size(); ++i) {
    if (stop_at_row(i)) break;
    const EtaDerivatives d = family.unit_derivatives(y[i], eta[i]);
    out.g[i] = d.g;
    out.h[i] = d.h;
  }
  return out;
}

}  // namespace vorsk
