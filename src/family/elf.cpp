/*
 * Implements the extended log-F quantile loss, its logistic probability, and the per-observation
 * Newton working values built from that probability, together with the family's parameter check
 * and its saturated log-likelihood. elf_working calls elf_probability at residual r to get p, and
 * the weight, gradient and working response all follow from p.
 */
#include "family/elf.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "common/cancel.hpp"
#include "common/format.hpp"
#include "family/special.hpp"

namespace vorsk {

namespace {

// The two branches keep exp's argument at zero or below; for b = 800, b + log1p(e^−800) gives 800,
// whereas log1p(e^800) would overflow to ∞.
double softplus(double b) { return b > 0.0 ? b + std::log1p(std::exp(-b)) : std::log1p(std::exp(b)); }

}  // namespace

double elf_loss(double tau, double lambda, double r) {
  return lambda * softplus(r / lambda) - (1.0 - tau) * r +
         lambda * (tau * std::log(tau) + (1.0 - tau) * std::log(1.0 - tau));
}

double elf_probability(double r, double lambda) {
  if (r >= 0.0) return 1.0 / (1.0 + std::exp(-r / lambda));
  const double e = std::exp(r / lambda);
  return e / (1.0 + e);
}

ElfWorking elf_working(double tau, double sigma, double lambda, double r, double eta) {
  const double p = elf_probability(r, lambda);
  ElfWorking out;
  out.w = p * (1.0 - p) / (lambda * sigma);
  out.g = (p + tau - 1.0) / sigma;
  // When |r|/λ is large, p(1 − p) drives the weight below 1e-12, and z then stays at η instead of
  // dividing by that near-zero weight.
  out.z = out.w > 1e-12 ? eta + out.g / out.w : eta;
  return out;
}

Status Elf::validate() const {
  if (!(tau > 0.0 && tau < 1.0)) return VorskError::invalid_parameter(fmt("ELF τ must be in (0, 1); got {}", tau));
  if (sigma <= 0.0 || lambda <= 0.0)
    return VorskError::invalid_parameter(fmt("ELF σ and λ must be > 0; got σ={} λ={}", sigma, lambda));
  // An infinite σ or λ turns every loss term into ∞ − ∞.
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (sigma == kInf || lambda == kInf)
    return VorskError::invalid_parameter(fmt("ELF σ and λ must be finite; got σ={} λ={}", sigma, lambda));
  // The working weights divide by σ·λ; once it underflows they are all infinite.
  if (sigma * lambda < std::numeric_limits<double>::min())
    return VorskError::invalid_parameter(
        fmt("ELF σ·λ must be at least the smallest normal double; got σ={} λ={}", sigma, lambda));
  return Status::success();
}

double Elf::log_saturated(const Vector& y, double) const {
  const double s = std::max(sigma, 1e-12);
  const double l = std::max(lambda, 1e-12);
  const double a = l * tau / s;
  const double b = l * (1.0 - tau) / s;
  const double kappa = a * std::log(tau) + b * std::log(1.0 - tau) - std::log(l) -
                       (special::lgamma(a) + special::lgamma(b) - special::lgamma(a + b));
  // κ does not depend on y, so it is added once per row; a stop request leaves a total over only
  // the rows reached.
  double total = 0.0;
  for (Index i = 0; i < y.size(); ++i) {
    if (stop_at_row(i)) break;
    total += kappa;
  }
  return total;
}

}  // namespace vorsk
