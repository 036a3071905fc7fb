#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "family/ocat.hpp"

#include "test_support.hpp"

namespace vorsk {
namespace {

using test_support::kInf;
using test_support::kNaN;
using test_support::vec;

Ocat make_ocat(const std::vector<double>& theta) {
  auto made = Ocat::create(vec(theta), theta.size() + 2);
  EXPECT_TRUE(made.ok());
  return made.value();
}

// F(b) − F(a) through the symmetry F(x) = 1 − F(−x): whenever the interval lies on one
// side of 0, the difference of the two tails, which are small there and exact.
double reference_probability(double a, double b) {
  auto cdf = [](double t) { return 1.0 / (1.0 + std::exp(-t)); };
  if (b <= 0.0) return cdf(b) - cdf(a);
  if (a >= 0.0) return cdf(-a) - cdf(-b);
  return 1.0 - cdf(a) - cdf(-b);
}

const std::vector<std::vector<double>> kThresholds = {{0.0}, {0.7, -1.2}, {-3.0, 2.5, 0.1}};
const std::vector<double> kEtas = {-1e6, -800.0, -40.0, -3.7, -1.0, -0.5, 0.0, 0.3, 1.0, 2.9, 40.0, 800.0, 1e6};

// ---------------------------------------------------------------------------
// The family

TEST(Ocat, CreateRejectsWhatTheDriversCheckFirst) {
  struct Case {
    std::vector<double> theta;
    std::uint64_t n_cats;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, 2, "Ocat requires R ≥ 3, got 2"},
      {{}, 0, "Ocat requires R ≥ 3, got 0"},
      {{0.0, 0.0}, 3, "Ocat thresholds length must equal n_cats - 2"},
      {{}, 3, "Ocat thresholds length must equal n_cats - 2"},
  };
  for (const Case& c : cases) {
    const auto made = Ocat::create(vec(c.theta), c.n_cats);
    ASSERT_FALSE(made.ok()) << c.message;
    EXPECT_EQ(made.error().kind(), VorskError::Kind::Internal);
    EXPECT_EQ(made.error().message(), c.message);
  }
  EXPECT_TRUE(Ocat::create(vec({0.3, 0.4}), 4).ok());
}

TEST(Ocat, CutpointsArePinnedAtMinusOneAndSpacedByTheExpGaps) {
  const Vector three = ocat_cutpoints(make_ocat({0.0}));
  ASSERT_EQ(three.size(), 4);
  EXPECT_EQ(three[0], -kInf);
  EXPECT_EQ(three[1], -1.0);
  EXPECT_EQ(three[2], 0.0);
  EXPECT_EQ(three[3], kInf);

  const Vector five = ocat_cutpoints(make_ocat({-3.0, 2.5, 0.1}));
  ASSERT_EQ(five.size(), 6);
  EXPECT_EQ(five[1], -1.0);
  EXPECT_DOUBLE_EQ(five[2] - five[1], std::exp(-3.0));
  EXPECT_DOUBLE_EQ(five[3] - five[2], std::exp(2.5));
  EXPECT_DOUBLE_EQ(five[4] - five[3], std::exp(0.1));
  EXPECT_EQ(five[5], kInf);
}

TEST(Ocat, CategoryRoundsHalvesAwayFromZeroAndClamps) {
  const Ocat f = make_ocat({0.0});
  const std::vector<std::pair<double, Index>> cases = {
      {2.5, 3}, {0.2, 1}, {7.0, 3}, {1.5, 2}, {2.49, 2}, {1.0, 1}, {3.0, 3},
      {0.5, 1}, {-0.3, 1}, {-2.5, 1}, {kNaN, 1}, {kInf, 3}, {-kInf, 1},
  };
  for (const auto& [y, k] : cases) EXPECT_EQ(f.category(y), k) << "y=" << y;
}

TEST(Ocat, ProbabilitiesMatchTheTailReferenceAndSumToOne) {
  for (const auto& theta : kThresholds) {
    const Ocat f = make_ocat(theta);
    const Vector alpha = ocat_cutpoints(f);
    const Index r = static_cast<Index>(f.n_cats());
    for (double eta : kEtas) {
      double sum = 0.0;
      for (Index k = 1; k <= r; ++k) {
        const double p = f.probability(k, eta);
        const double ref = reference_probability(alpha[k - 1] - eta, alpha[k] - eta);
        EXPECT_NEAR(p, ref, 1e-12 * ref + 1e-300) << "R=" << r << " k=" << k << " eta=" << eta;
        EXPECT_GE(p, 0.0);
        sum += p;
      }
      EXPECT_NEAR(sum, 1.0, 4e-16 * static_cast<double>(r)) << "R=" << r << " eta=" << eta;
    }
  }
}

TEST(Ocat, OutermostCategoriesAtKnownPoints) {
  const Ocat f = make_ocat({0.0});
  // Lowest category at η = 0: F(−1).
  EXPECT_DOUBLE_EQ(f.probability(1, 0.0), 1.0 / (1.0 + std::exp(1.0)));
  // Highest: 1 − F(α_{R−1} − η) with α₂ = 0.
  EXPECT_NEAR(f.probability(3, 0.4), 1.0 - 1.0 / (1.0 + std::exp(0.4)), 1e-16);
  EXPECT_NEAR(f.unit_deviance(1.0, 0.0), 2.0 * std::log(1.0 + std::exp(1.0)), 1e-15);
}

TEST(Ocat, UnderflowedProbabilityIsFlooredAtTheSmallestNormal) {
  const Ocat f = make_ocat({0.0});
  EXPECT_EQ(f.probability(1, 1e6), 0.0);
  const double floor_cost = -2.0 * std::log(2.2250738585072014e-308);
  EXPECT_EQ(ocat_deviance(f, vec({1.0}), vec({1e6}), nullptr), floor_cost);
  const Vector pw = vec({3.0, 1.0});
  EXPECT_DOUBLE_EQ(ocat_deviance(f, vec({1.0, 3.0}), vec({1e6, 1e6}), &pw), 3.0 * floor_cost);
  // The derivatives stay finite at every extreme η, in every category.
  for (double eta : {-1e6, 1e6}) {
    const OcatDerivatives d = ocat_derivatives(f, vec({1.0, 2.0, 3.0}), Vector::Constant(3, eta));
    EXPECT_TRUE(d.g.allFinite() && d.h.allFinite()) << eta;
  }
}

TEST(Ocat, DerivativesMatchCentralDifferencesOfTheDeviance) {
  const std::vector<double> etas = {-30.0, -6.0, -1.3, -0.2, 0.0, 0.45, 1.0, 2.0, 7.0, 30.0};
  for (const auto& theta : kThresholds) {
    const Ocat f = make_ocat(theta);
    const Index r = static_cast<Index>(f.n_cats());
    for (Index k = 1; k <= r; ++k) {
      // A non-integer response that rounds to k.
      const double y = static_cast<double>(k) + 0.3;
      const Vector ys = Vector::Constant(static_cast<Index>(etas.size()), y);
      const OcatDerivatives d = ocat_derivatives(f, ys, vec(etas));
      for (std::size_t i = 0; i < etas.size(); ++i) {
        const double eta = etas[i];
        auto dev = [&](double e) { return f.unit_deviance(y, e); };
        const double e1 = 1e-5;
        const double g_fd = (dev(eta + e1) - dev(eta - e1)) / (2.0 * e1);
        const double e2 = 1e-4;
        const double h_fd = (dev(eta + e2) - 2.0 * dev(eta) + dev(eta - e2)) / (e2 * e2);
        const Index j = static_cast<Index>(i);
        EXPECT_NEAR(d.g[j], g_fd, 1e-7 * std::max(1.0, std::abs(g_fd))) << "R=" << r << " k=" << k << " eta=" << eta;
        EXPECT_NEAR(d.h[j], h_fd, 2e-5 * std::max(1.0, std::abs(h_fd))) << "R=" << r << " k=" << k << " eta=" << eta;
      }
    }
  }
}

}  // namespace
}  // namespace vorsk
