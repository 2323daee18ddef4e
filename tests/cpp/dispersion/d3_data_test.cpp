// Element data of DFT-D3 against published figures.
#include <gtest/gtest.h>

#include <cmath>

#include "zephra/dispersion/d3_data.hpp"

namespace zephra::dispersion {
namespace {

TEST(D3Data, ReferenceCountsAndCoordinationNumbers) {
  struct Case { int z; std::vector<double> cn; };
  const Case cases[] = {
      {1, {0.9118, 0.0}},
      {2, {0.0}},
      {6, {0.0, 0.9868, 1.9985, 2.9987, 3.9844}},
      {7, {0.0, 0.9944, 2.0143, 2.9903}},
      {8, {0.0, 0.9925, 1.9887}},
      // The actinides of the extended set; mendelevium keeps the published placeholder CN -1 of
      // its sixth reference.
      {94, {0.0, 0.9537, 1.9439, 2.9323, 3.9441, 4.9192, 5.8888}},
      {101, {0.0, 0.9710, 1.9564, 2.9515, 3.9353, -1.0}},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(d3_reference_count(c.z), int(c.cn.size())) << "Z=" << c.z;
    for (std::size_t r = 0; r < c.cn.size(); ++r) EXPECT_DOUBLE_EQ(d3_reference_cn(c.z, int(r)), c.cn[r]) << c.z;
    EXPECT_EQ(d3_reference_cn(c.z, int(c.cn.size())), -1.0);
  }
  EXPECT_EQ(d3_reference_count(0), 0);
  EXPECT_EQ(d3_reference_count(104), 0);
  // Curium stores seven reference CNs but counts six: the count governs.
  EXPECT_EQ(d3_reference_count(96), 6);
  EXPECT_EQ(d3_reference_cn(96, 6), 5.6866);
  EXPECT_EQ(d3_reference_c6(96, 6, 96, 6), 0.0);
}

TEST(D3Data, ReferenceC6Blocks) {
  struct Case { int za, ra, zb, rb; double c6; };
  const Case cases[] = {
      {1, 0, 1, 0, 3.0267}, {1, 0, 1, 1, 4.7379}, {1, 1, 1, 0, 4.7379}, {1, 1, 1, 1, 7.5916},
      {6, 0, 6, 0, 49.113}, {6, 4, 6, 4, 18.2067},
      {1, 0, 103, 0, 61.0318}, {103, 6, 1, 1, 103.252}, {96, 0, 96, 0, 2058.5148}, {96, 5, 96, 5, 1190.8553},
      {94, 0, 94, 0, 2936.9184}, {101, 5, 8, 0, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(d3_reference_c6(c.za, c.ra, c.zb, c.rb), c.c6);
  }
  // Exchanging the two atoms exchanges their references.
  for (int ra = 0; ra < d3_reference_count(8); ++ra) {
    for (int rb = 0; rb < d3_reference_count(1); ++rb) {
      EXPECT_EQ(d3_reference_c6(8, ra, 1, rb), d3_reference_c6(1, rb, 8, ra));
      EXPECT_GT(d3_reference_c6(8, ra, 1, rb), 0.0);
    }
  }
  EXPECT_EQ(d3_reference_c6(1, 2, 1, 0), 0.0);  // hydrogen has two references
  EXPECT_EQ(d3_reference_c6(104, 0, 1, 0), 0.0);
}

TEST(D3Data, CovalentRadiiScaledToBohr) {
  struct Case { int z; double radius; };
  const Case cases[] = {{1, 0.8063}, {2, 1.159}, {6, 1.8897}, {7, 1.7889}, {8, 1.5874}, {11, 3.5275}};
  for (const Case& c : cases) EXPECT_NEAR(d3_cn_radius(c.z), c.radius, 6e-5) << c.z;
  // Every element of the periodic table has a radius; 4/3 x 1.57 Angstrom for oganesson.
  EXPECT_NEAR(d3_cn_radius(118), 3.9558266875387886, 1e-10);
  EXPECT_EQ(d3_cn_radius(119), 0.0);
}

TEST(D3Data, R4R2Ratios) {
  struct Case { int z; double ratio; };
  const Case cases[] = {{1, 8.0589},  {2, 3.4698}, {3, 29.0974}, {6, 7.8715}, {7, 5.5588},
                        {8, 4.7566},  {9, 3.8025}, {17, 6.7463}, {53, 8.411}, {86, 8.0125},
                        {117, 9.4723}, {118, 8.6641}};
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(d3_r4r2_ratio(c.z), c.ratio) << c.z;
    EXPECT_DOUBLE_EQ(d3_r4r2(c.z), std::sqrt(0.5 * c.ratio * std::sqrt(double(c.z))));
  }
  EXPECT_NEAR(d3_r4r2(1), 2.00734898, 1e-7);
  EXPECT_NEAR(d3_r4r2(6), 3.10492822, 1e-7);
  EXPECT_EQ(d3_r4r2(0), 0.0);
  EXPECT_EQ(d3_r4r2(119), 0.0);
}

TEST(D3Data, PairRadii) {
  struct Case { int za, zb; double bohr; };
  const Case cases[] = {
      {1, 1, 4.123949321759188},  {2, 1, 3.5048750433335307}, {2, 2, 3.2781079083790776},
      {6, 1, 4.628317224420383},  {6, 6, 5.4996699404828675}, {8, 1, 4.113555828073775},
      {8, 8, 4.689733323470547},  {103, 103, 7.828946361690023}, {11, 1, 5.6499031673901925},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(d3_pair_radius(c.za, c.zb), c.bohr, 1e-13 * c.bohr) << c.za << "-" << c.zb;
    EXPECT_EQ(d3_pair_radius(c.za, c.zb), d3_pair_radius(c.zb, c.za));
  }
  EXPECT_FALSE(d3_has_pair_radius(104, 1));
  EXPECT_EQ(d3_pair_radius(104, 1), 0.0);
  // The tight-binding model converts the same Angstrom table with the other Bohr factor: the two
  // differ by about 3e-12 relative, which keeps each engine on its published figures.
  EXPECT_NEAR(d3_pair_radius_angstrom(1, 1) * kBohrPerAngstrom / d3_pair_radius(1, 1) - 1.0, 2.82e-12, 1e-13);
}

}  // namespace
}  // namespace zephra::dispersion
