// Radial quadratures, NWChem pruning and Treutler's size adjustment.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "grid_test_support.hpp"
#include "zephra/qc/xc/grids.hpp"

namespace zephra::qc {
namespace {

using test::error_text;

TEST(Radial, OnePointGridsSitAtTheMappingsMidpoint) {
  const double ln2 = std::log(2.0);
  for (const auto& [z, xi] : std::vector<std::pair<std::uint64_t, double>>{{1, 0.8}, {6, 1.1}, {89, 3.685}}) {
    const auto g = treutler_ahlrichs(z, 1);
    ASSERT_TRUE(g) << error_text(g);
    EXPECT_NEAR(g->r[0], xi, 1e-15);
    EXPECT_NEAR(g->dr[0], (xi / ln2) * (std::numbers::pi / 2) * (1.0 + 0.6 * ln2), 1e-14);
  }
  EXPECT_NEAR(treutler_ahlrichs(6, 1)->dr[0], 3.5295, 1e-4);
  const RadialGrid gc = gauss_chebyshev(1);
  EXPECT_EQ(gc.r[0], 1.0);
  EXPECT_NEAR(gc.dr[0], 8.0 / (3.0 * ln2), 1e-15);
}

TEST(Radial, GridsAscendWithPositiveWeightsAndIntegrateAGaussian) {
  for (std::uint64_t n : {2, 5, 30, 75, 200}) {
    const RadialGrid ta = *treutler_ahlrichs(8, n);
    const RadialGrid gc = gauss_chebyshev(n);
    for (const RadialGrid* g : {&ta, &gc}) {
      ASSERT_EQ(g->r.size(), n);
      ASSERT_EQ(g->dr.size(), n);
      for (std::size_t i = 0; i < n; ++i) {
        EXPECT_GT(g->dr[i], 0.0);
        if (i) {
          EXPECT_GT(g->r[i], g->r[i - 1]);
        }
      }
    }
    if (n >= 75) {
      // 4 pi int r^2 exp(-r^2) dr = pi^(3/2)
      for (const RadialGrid* g : {&ta, &gc}) {
        double s = 0.0;
        for (std::size_t i = 0; i < n; ++i) s += 4 * std::numbers::pi * g->r[i] * g->r[i] * std::exp(-g->r[i] * g->r[i]) * g->dr[i];
        EXPECT_NEAR(s, std::pow(std::numbers::pi, 1.5), 1e-9) << n;
      }
    }
  }
}

TEST(Radial, Refusals) {
  struct Case {
    std::string got, want;
  };
  const std::vector<Case> cases = {
      {error_text(treutler_ahlrichs(104, 10)), "qc 2.13.1 Treutler-Ahlrichs xi data is unavailable for atomic number 104"},
      {error_text(treutler_ahlrichs(0, 10)), "qc 2.13.1 Treutler-Ahlrichs xi data is unavailable for atomic number 0"},
      {error_text(treutler_ahlrichs(200, 0)), "Treutler-Ahlrichs radial grid requires at least one point"},
      {error_text(nwchem_prune(0, std::vector<double>{1.0}, 302)), "qc grid atomic number must be in 1..=118, got 0"},
      {error_text(nwchem_prune(119, std::vector<double>{1.0}, 302)), "qc grid atomic number must be in 1..=118, got 119"},
      {error_text(nwchem_prune(1, std::vector<double>{1.0}, 2)), "unsupported qc Lebedev grid with 2 points"},
      {error_text(nwchem_prune(1, std::vector<double>{-1e-300}, 302)),
       "NWChem pruning radial coordinates must be finite and non-negative"},
      {error_text(nwchem_prune(1, std::vector<double>{NAN}, 302)),
       "NWChem pruning radial coordinates must be finite and non-negative"},
      {error_text(treutler_radii_adjustment(std::vector<std::uint64_t>{1, 119, 0})),
       "qc grid atomic number must be in 1..=118, got 119"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Pruning, AngularCountsByDistanceFromTheNucleus) {
  const double ra_h = 0.35 * kBraggSlaterBohrPerAngstrom;
  const std::vector<double> t = {0.25, 0.3, 0.7, 2.0, 5.0};
  std::vector<double> r;
  for (double x : t) r.push_back(x * ra_h);
  EXPECT_EQ(*nwchem_prune(1, r, 302), (std::vector<std::uint64_t>{50, 86, 266, 302, 266}));
  EXPECT_EQ(*nwchem_prune(1, r, 590), (std::vector<std::uint64_t>{50, 86, 434, 590, 434}));
  EXPECT_EQ(*nwchem_prune(1, r, 50), (std::vector<std::uint64_t>{50, 74, 74, 74, 50}));
  EXPECT_EQ(*nwchem_prune(1, r, 74), (std::vector<std::uint64_t>{50, 86, 50, 74, 50}));
  EXPECT_EQ(*nwchem_prune(1, r, 38), (std::vector<std::uint64_t>(5, 38)));
  EXPECT_EQ(*nwchem_prune(1, std::vector<double>{-0.0}, 302), (std::vector<std::uint64_t>{50}));
  // Second-row and heavier thresholds.
  const double ra_c = 0.7 * kBraggSlaterBohrPerAngstrom;
  EXPECT_EQ(*nwchem_prune(6, std::vector<double>{0.16 * ra_c, 0.17 * ra_c, 0.6 * ra_c, 1.0 * ra_c, 3.6 * ra_c}, 302),
            (std::vector<std::uint64_t>{50, 86, 266, 302, 266}));
  const double ra_s = 1.0 * kBraggSlaterBohrPerAngstrom;
  EXPECT_EQ(*nwchem_prune(16, std::vector<double>{0.1 * ra_s, 0.3 * ra_s, 0.5 * ra_s, 0.81 * ra_s, 2.6 * ra_s}, 434),
            (std::vector<std::uint64_t>{50, 86, 350, 434, 350}));
}

TEST(Pruning, TreutlerSizeAdjustment) {
  EXPECT_TRUE(treutler_radii_adjustment({})->empty());
  EXPECT_EQ(*treutler_radii_adjustment(std::vector<std::uint64_t>{1, 1}), (std::vector<double>{0, 0, 0, 0}));
  const auto hc = *treutler_radii_adjustment(std::vector<std::uint64_t>{1, 6});
  const double expect = 0.25 * (std::sqrt(2.0) - 1.0 / std::sqrt(2.0));
  EXPECT_NEAR(hc[1], expect, 1e-15);
  EXPECT_NEAR(hc[1], 0.17678, 1e-5);
  EXPECT_NEAR(hc[2], -expect, 1e-15);
  EXPECT_EQ(hc[0], 0.0);
  EXPECT_EQ(hc[3], 0.0);
  const auto hcs = *treutler_radii_adjustment(std::vector<std::uint64_t>{1, 55});
  EXPECT_EQ(hcs[1], 0.5);
  EXPECT_EQ(hcs[2], -0.5);
  EXPECT_EQ(*bragg_slater_radius_angstrom(118), 1.75);
  EXPECT_FALSE(bragg_slater_radius_angstrom(119));
}

}  // namespace
}  // namespace zephra::qc
