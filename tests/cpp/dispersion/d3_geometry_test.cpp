// Wrapping into the central cell, lattice translations, coordination numbers and weights.
#include <gtest/gtest.h>

#include <cmath>

#include "zephra/dispersion/d3_data.hpp"
#include "zephra/dispersion/d3_engine.hpp"

namespace zephra::dispersion {
namespace {

constexpr std::array<bool, 3> kAll{true, true, true};

TEST(D3Translations, Counts) {
  struct Case {
    std::array<bool, 3> periodic;
    Mat3 lattice;
    double cutoff;
    std::array<std::int64_t, 3> images;
  };
  const Case cases[] = {
      {kAll, {10, 0, 0, 0, 10, 0, 0, 0, 10}, 40.0, {4, 4, 4}},
      {{true, false, false}, {10, 0, 0, 0, 10, 0, 0, 0, 10}, 40.0, {4, 0, 0}},
      {kAll, {10, 0, 0, 5, 8.66, 0, 0, 0, 10}, 40.0, {5, 5, 4}},
      {{true, true, false}, {10, 0, 0, 5, 8.66, 0, 0, 0, 10}, 40.0, {5, 5, 0}},
      {kAll, {10, 0, 0, 0, 10, 0, 0, 0, 10}, 39.0, {4, 4, 4}},
      {kAll, {10, 0, 0, 0, 10, 0, 0, 0, 10}, 41.0, {5, 5, 5}},
  };
  for (const Case& c : cases) {
    auto t = translations_within_cutoff(c.periodic, c.lattice, c.cutoff);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->images, c.images);
    const std::size_t m = std::size_t((2 * c.images[0] + 1) * (2 * c.images[1] + 1) * (2 * c.images[2] + 1));
    ASSERT_EQ(t->vectors.size(), m);
    EXPECT_EQ(t->vectors[(m - 1) / 2], (Vec3{0, 0, 0}));
  }
  auto cubic = translations_within_cutoff(kAll, Mat3{10, 0, 0, 0, 10, 0, 0, 0, 10}, 40.0);
  EXPECT_EQ(cubic->vectors.size(), 729u);
  EXPECT_EQ(cubic->vectors[364], (Vec3{0, 0, 0}));
  EXPECT_EQ(cubic->vectors[0], (Vec3{-40, -40, -40}));
  auto wire = translations_within_cutoff({true, false, false}, Mat3{10, 0, 0, 0, 10, 0, 0, 0, 10}, 40.0);
  for (int k = 0; k < 9; ++k) EXPECT_EQ(wire->vectors[k], (Vec3{10.0 * (k - 4), 0, 0}));
  auto molecule = translations_within_cutoff({false, false, false}, std::nullopt, 40.0);
  ASSERT_EQ(molecule->vectors.size(), 1u);
}

TEST(D3Translations, PruningKeepsEveryImageWithinTheCutoff) {
  // For random displacements in sheared cells, the translations visited by for_each_near and
  // lying within the cut-off are exactly those of the full list within the cut-off, in order.
  unsigned state = 7u;
  auto uniform = [&] {
    state = state * 1664525u + 1013904223u;
    return double(state >> 8) / double(1u << 24);
  };
  const std::array<bool, 3> patterns[] = {kAll, {true, true, false}, {true, false, false}};
  for (int trial = 0; trial < 60; ++trial) {
    const Mat3 lat{6 + 4 * uniform(), 0, 0, 3 * uniform() - 1.5, 6 + 4 * uniform(), 0,
                   3 * uniform() - 1.5, 3 * uniform() - 1.5, 6 + 4 * uniform()};
    const double cutoff = 5 + 20 * uniform();
    auto t = translations_within_cutoff(patterns[trial % 3], lat, cutoff);
    ASSERT_TRUE(t);
    for (int k = 0; k < 20; ++k) {
      const Vec3 d{30 * uniform() - 15, 30 * uniform() - 15, 30 * uniform() - 15};
      auto near = [&](const Vec3& v) {
        const double x = d[0] - v[0], y = d[1] - v[1], z = d[2] - v[2];
        return x * x + y * y + z * z <= cutoff * cutoff;
      };
      std::vector<Vec3> full, pruned;
      for (const Vec3& v : t->vectors) {
        if (near(v)) full.push_back(v);
      }
      t->for_each_near(d, cutoff, [&](const Vec3& v) {
        if (near(v)) pruned.push_back(v);
      });
      EXPECT_EQ(full, pruned) << trial;
    }
  }
}

TEST(D3Translations, RefusesHugeCounts) {
  // A needle-thin cell would need billions of images: refused instead of allocated.
  auto t = translations_within_cutoff(kAll, Mat3{1e-3, 0, 0, 0, 1e-3, 0, 0, 0, 1e-3}, 60.0);
  ASSERT_FALSE(t);
  EXPECT_NE(t.error().display().find("too small"), std::string::npos) << t.error().display();
  auto none = translations_within_cutoff(kAll, std::nullopt, 40.0);
  EXPECT_EQ(none.error().display(), "invalid input: periodic DFT-D3 calculation requires a cell");
}

TEST(D3Wrap, FractionalCoordinates) {
  struct Case { double f, wrapped; };
  const Case cases[] = {{1.0, 0.0}, {1.0 - 1e-15, 0.0}, {1.5, 0.5}, {-0.25, 0.75},
                        {-1.0, 0.0}, {-5e-15, -5e-15}, {0.999, 0.999}, {3.25, 0.25}};
  for (const Case& c : cases) {
    D3Geometry g;
    g.numbers = {1};
    g.positions = {{10.0 * c.f, 0.0, 0.0}};
    g.periodic = kAll;
    g.lattice = Mat3{10, 0, 0, 0, 10, 0, 0, 0, 10};
    auto w = wrap_to_central_cell(g);
    ASSERT_TRUE(w);
    EXPECT_NEAR(w->positions[0][0], 10.0 * c.wrapped, 1e-13) << c.f;
  }
}

TEST(D3Wrap, OpenAxesKeepTheirCoordinates) {
  D3Geometry slab;
  slab.numbers = {1};
  slab.positions = {{15.0, -12.0, 25.0}};
  slab.periodic = {true, true, false};
  slab.lattice = Mat3{10, 0, 0, 0, 10, 0, 0, 0, 10};
  auto w = wrap_to_central_cell(slab);
  ASSERT_TRUE(w);
  EXPECT_NEAR(w->positions[0][0], 5.0, 1e-12);
  EXPECT_NEAR(w->positions[0][1], 8.0, 1e-12);
  EXPECT_EQ(w->positions[0][2], 25.0);
  slab.lattice = Mat3{10, 0, 0, 20, 0, 0, 0, 0, 10};
  auto singular = wrap_to_central_cell(slab);
  ASSERT_FALSE(singular);
  EXPECT_NE(singular.error().display().find("singular"), std::string::npos);
}

D3Geometry molecule(std::vector<std::uint8_t> z, std::vector<Vec3> r) {
  D3Geometry g;
  g.numbers = std::move(z);
  g.positions = std::move(r);
  return g;
}

TEST(D3CoordinationNumbers, HydrogenMoleculeAndWeights) {
  const D3Geometry h2 = molecule({1, 1}, {{0, 0, 0}, {1.4, 0, 0}});
  const LatticeTranslations t = *translations_within_cutoff(h2.periodic, std::nullopt, 40.0);
  const std::vector<double> cn = count_coordination_numbers(h2, t, 40.0);
  EXPECT_NEAR(cn[0], 0.91904, 5e-6);
  EXPECT_EQ(cn[0], cn[1]);

  // An isolated hydrogen: CN 0, weights exp(-4 * 0.9118^2) / S and 1 / S.
  const D3Geometry h = molecule({1}, {{0, 0, 0}});
  const std::vector<double> cn0 = count_coordination_numbers(h, t, 40.0);
  EXPECT_EQ(cn0[0], 0.0);
  const D3ReferenceTable table = build_reference_table(h.numbers);
  const ReferenceWeights w = weight_references(table, 1, cn0, true, 4.0);
  const double g0 = std::exp(-4.0 * 0.9118 * 0.9118);
  EXPECT_NEAR(w.gwvec[0], g0 / (g0 + 1.0), 1e-15);
  EXPECT_NEAR(w.gwvec[0], 0.0347, 5e-5);
  EXPECT_NEAR(w.gwvec[1], 0.9653, 5e-5);

  // Far above every reference: all weight on the highest-CN reference, zero derivatives.
  const ReferenceWeights far = weight_references(table, 1, {40.0}, true, 4.0);
  EXPECT_EQ(far.gwvec[0], 1.0);
  EXPECT_EQ(far.gwvec[1], 0.0);
  EXPECT_EQ((*far.gwdcn)[0], 0.0);
  EXPECT_EQ((*far.gwdcn)[1], 0.0);
}

TEST(D3CoordinationNumbers, SpeciesAndC6Symmetry) {
  const D3Geometry water = molecule({8, 1, 1}, {{0, 0, 0}, {1.8, 0, 0}, {-0.45, 1.74, 0}});
  const D3ReferenceTable table = build_reference_table(water.numbers);
  EXPECT_EQ(table.species_numbers, (std::vector<std::uint8_t>{8, 1}));
  EXPECT_EQ(table.species_of_atom, (std::vector<std::size_t>{0, 1, 1}));
  EXPECT_EQ(table.maxref, 3u);
  const LatticeTranslations t = *translations_within_cutoff(water.periodic, std::nullopt, 40.0);
  const std::vector<double> cn = count_coordination_numbers(water, t, 40.0);
  const ReferenceWeights w = weight_references(table, 3, cn, true, 4.0);
  const PairC6 c6 = interpolate_c6(table, 3, w.gwvec, &*w.gwdcn);
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(c6.c6[i * 3 + j], c6.c6[j * 3 + i]);
  }
  EXPECT_NE((*c6.dc6dcn)[0 * 3 + 1], (*c6.dc6dcn)[1 * 3 + 0]);
  // dC6/dCN against a finite difference of the interpolation in the CN of atom 0.
  const double h = 1e-6;
  std::vector<double> up = cn, down = cn;
  up[0] += h;
  down[0] -= h;
  const ReferenceWeights wu = weight_references(table, 3, up, false, 4.0);
  const ReferenceWeights wd = weight_references(table, 3, down, false, 4.0);
  const double fd = (interpolate_c6(table, 3, wu.gwvec, nullptr).c6[1] - interpolate_c6(table, 3, wd.gwvec, nullptr).c6[1]) / (2 * h);
  EXPECT_NEAR((*c6.dc6dcn)[0 * 3 + 1], fd, 1e-6 * std::fabs(fd) + 1e-9);
}

TEST(D3CoordinationNumbers, PeriodicSelfImagesCount) {
  // One atom in a cubic cell: its own images count once per translation (T and -T separately).
  D3Geometry g = molecule({6}, {{0, 0, 0}});
  g.periodic = kAll;
  g.lattice = Mat3{3, 0, 0, 0, 3, 0, 0, 0, 3};
  const LatticeTranslations t = *translations_within_cutoff(g.periodic, g.lattice, 40.0);
  const std::vector<double> cn = count_coordination_numbers(g, t, 40.0);
  double expected = 0.0;
  for (const Vec3& v : t.vectors) {
    const double r = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (r < 1e-6 || r > 40.0) continue;
    expected += 1.0 / (1.0 + std::exp(-16.0 * (2.0 * d3_cn_radius(6) / r - 1.0)));
  }
  EXPECT_NEAR(cn[0], expected, 1e-12);
}

}  // namespace
}  // namespace zephra::dispersion
