// Tail probabilities against closed forms that hold for particular degrees of freedom.

#include <gtest/gtest.h>

#include <cmath>

#include "stats/distributions.hpp"

namespace vorsk::stats {
namespace {

constexpr double kPi = 3.141592653589793;

TEST(Distributions, AgreeWithClosedForms) {
  for (const double x : {1e-6, 0.01, 0.5, 1.0, 3.84, 10.0, 40.0, 200.0}) {
    SCOPED_TRACE(x);
    // χ²₂ is exponential with mean 2; χ²₁ is the square of a standard normal.
    EXPECT_NEAR(chi_squared_sf(x, 2.0), std::exp(-x / 2.0), 1e-14 * std::max(1.0, std::exp(-x / 2.0)));
    EXPECT_NEAR(chi_squared_sf(x, 1.0), std::erfc(std::sqrt(x / 2.0)), 1e-13 * std::max(1e-300, std::erfc(std::sqrt(x / 2.0))) + 1e-16);
    // F(2, d₂): (1 + 2x/d₂)^(−d₂/2).
    for (const double d2 : {3.0, 17.5, 1000.0}) EXPECT_NEAR(f_sf(x, 2.0, d2), std::pow(1.0 + 2.0 * x / d2, -d2 / 2.0), 1e-12);
    // t₁ is Cauchy: P(|T| > t) = 1 − 2·atan(t)/π.
    EXPECT_NEAR(t_two_sided(x, 1.0), 1.0 - 2.0 * std::atan(x) / kPi, 1e-12);
  }
  // A large second degree of freedom approaches χ²/d₁; symmetry of the beta function.
  EXPECT_NEAR(f_sf(2.5, 3.0, 1e7), chi_squared_sf(7.5, 3.0), 1e-6);
  EXPECT_NEAR(regularized_beta(0.3, 2.5, 4.0), 1.0 - regularized_beta(0.7, 4.0, 2.5), 1e-14);
  EXPECT_EQ(chi_squared_sf(0.0, 3.0), 1.0);
  EXPECT_EQ(f_sf(-1.0, 3.0, 4.0), 1.0);
  EXPECT_TRUE(std::isnan(chi_squared_sf(std::nan(""), 3.0)));
}

}  // namespace
}  // namespace vorsk::stats
