// Atomic grids: counts per element and level, point order, explicit counts and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "grid_test_support.hpp"
#include "zephra/qc/xc/grids.hpp"

namespace zephra::qc {
namespace {

using test::error_text;

std::vector<QcAtom> atoms_of(std::initializer_list<std::uint64_t> zs) {
  std::vector<QcAtom> a;
  double x = 0.0;
  for (auto z : zs) {
    a.push_back({{}, z, {x, 0.0, 0.0}});
    x += 2.0;
  }
  return a;
}

std::size_t points_of(const AtomGridTable& t, const std::string& symbol) { return t.at(symbol).weights.size(); }

// Point counts from tools/gen_grid_sizes.py (Treutler-Ahlrichs, pruned unless stated).
TEST(AtomGrids, PointCountsByLevel) {
  struct Row {
    std::uint64_t level;
    std::size_t h, c, n, o, s, water, water_unpruned;
  };
  const std::vector<Row> table = {
      {0, 620, 1086, 1062, 1086, 1624, 2326, 2290},
      {1, 2472, 5180, 5120, 5180, 6316, 10124, 14360},
      {2, 5372, 11208, 10992, 11208, 11746, 21952, 33640},
      {3, 9808, 14118, 13902, 14082, 18880, 33698, 52850},
      {4, 15708, 28608, 27876, 28260, 28690, 59676, 105180},
  };
  const auto all = atoms_of({1, 6, 7, 8, 16});
  for (const Row& r : table) {
    const auto t = gen_atomic_grids(all, {}, RadialScheme::TreutlerAhlrichs, r.level, true);
    ASSERT_TRUE(t) << error_text(t);
    EXPECT_EQ(points_of(*t, "H"), r.h) << r.level;
    EXPECT_EQ(points_of(*t, "C"), r.c) << r.level;
    EXPECT_EQ(points_of(*t, "N"), r.n) << r.level;
    EXPECT_EQ(points_of(*t, "O"), r.o) << r.level;
    EXPECT_EQ(points_of(*t, "S"), r.s) << r.level;
    const auto full = gen_atomic_grids(test::water(), {}, RadialScheme::TreutlerAhlrichs, r.level, false);
    EXPECT_EQ(points_of(*full, "O") + 2 * points_of(*full, "H"), r.water_unpruned) << r.level;
    EXPECT_EQ(r.o + 2 * r.h, r.water);
  }
  const auto water = *gen_atomic_grids(test::water(), {}, RadialScheme::TreutlerAhlrichs, 3, false);
  ASSERT_EQ(water.size(), 2u);
  EXPECT_EQ(water.begin()->first, "H");
  EXPECT_EQ(points_of(water, "H"), 15100u);
  EXPECT_EQ(points_of(water, "O"), 22650u);
}

TEST(AtomGrids, PointOrderIsGroupsOfTwelveShellsAngularMajor) {
  const auto t = *gen_atomic_grids(atoms_of({8}), AtomGridSetting::make_uniform(30, 302),
                                   RadialScheme::TreutlerAhlrichs, 3, false);
  const AtomGrid& g = t.at("O");
  const RadialGrid rad = *treutler_ahlrichs(8, 30);
  const AngularGrid ang = *make_angular_grid(302);
  ASSERT_EQ(g.weights.size(), 30u * 302u);
  auto expect_point = [&](std::size_t row, std::size_t k, std::size_t q) {
    EXPECT_EQ(g.coords(row, 0), rad.r[k] * ang(q, 0)) << row;
    EXPECT_EQ(g.coords(row, 1), rad.r[k] * ang(q, 1)) << row;
    EXPECT_EQ(g.coords(row, 2), rad.r[k] * ang(q, 2)) << row;
    const double wr = rad.dr[k] * (rad.r[k] * (rad.r[k] * 12.566370614359172));
    EXPECT_EQ(g.weights[row], wr * ang(q, 3)) << row;
  };
  expect_point(0, 0, 0);
  expect_point(1, 1, 0);
  expect_point(11, 11, 0);
  expect_point(12, 0, 1);
  expect_point(12 * 302, 12, 0);
  expect_point(24 * 302, 24, 0);
  expect_point(24 * 302 + 6, 24, 1);
  expect_point(30 * 302 - 1, 29, 301);
  // Pruned: ascending angular counts, the 50-point shells first.
  const auto p = *gen_atomic_grids(atoms_of({8}), {}, RadialScheme::TreutlerAhlrichs, 3, true);
  const RadialGrid r75 = *treutler_ahlrichs(8, 75);
  const auto counts = *nwchem_prune(8, r75.r, 302);
  EXPECT_EQ(counts.front(), 50u);
  EXPECT_EQ(p.at("O").coords(0, 0), r75.r[0] * 1.0);
}

TEST(AtomGrids, WeightsSumToTheRadialVolume) {
  for (bool pruned : {false, true})
    for (RadialScheme scheme : {RadialScheme::TreutlerAhlrichs, RadialScheme::GaussChebyshev}) {
      const auto t = *gen_atomic_grids(atoms_of({6}), {}, scheme, 2, pruned);
      const RadialGrid rad = scheme == RadialScheme::TreutlerAhlrichs ? *treutler_ahlrichs(6, 60) : gauss_chebyshev(60);
      double want = 0.0;
      for (std::size_t k = 0; k < rad.r.size(); ++k) want += 4 * std::numbers::pi * rad.r[k] * rad.r[k] * rad.dr[k];
      EXPECT_NEAR(test::compensated_sum(t.at("C").weights) / want, 1.0, 1e-13);
    }
}

TEST(AtomGrids, ExplicitCounts) {
  const auto w = test::water();
  const auto t = gen_atomic_grids(w, AtomGridSetting::make_per_element({{"default", {40, 194}}, {"O", {60, 11}}, {"h", {5, 6}}, {"Xe", {5, 6}}}),
                                  RadialScheme::TreutlerAhlrichs, 3, false);
  ASSERT_TRUE(t) << error_text(t);
  EXPECT_EQ(points_of(*t, "H"), 40u * 194u);
  EXPECT_EQ(points_of(*t, "O"), 60u * 50u);
  // A level beyond 9 matters only where the tables are needed.
  EXPECT_TRUE(gen_atomic_grids(w, AtomGridSetting::make_uniform(50, 302), RadialScheme::TreutlerAhlrichs, 10, true));
  // One angular point: every point on the nucleus, weights the radial weights.
  const auto one = *gen_atomic_grids(atoms_of({1}), AtomGridSetting::make_uniform(10, 1), RadialScheme::TreutlerAhlrichs, 3, true);
  const RadialGrid rad = *treutler_ahlrichs(1, 10);
  for (std::size_t k = 0; k < 10; ++k) {
    EXPECT_EQ(one.at("H").coords(k, 0), 0.0);
    EXPECT_EQ(one.at("H").weights[k], rad.dr[k] * (rad.r[k] * (rad.r[k] * 12.566370614359172)));
  }
  // Element 104 has no Treutler scale but takes Gauss-Chebyshev with the period-7 tables.
  const auto rf = gen_atomic_grids(atoms_of({104}), {}, RadialScheme::GaussChebyshev, 3, true);
  ASSERT_TRUE(rf) << error_text(rf);
  EXPECT_EQ(rf->count("Rf"), 1u);
  EXPECT_TRUE(gen_atomic_grids({}, {}, RadialScheme::TreutlerAhlrichs, 3, true)->empty());
}

TEST(AtomGrids, EveryLevelAndEveryExplicitCount) {
  // One element per period, Treutler-Ahlrichs up to Lr, Gauss-Chebyshev beyond.
  const auto atoms = atoms_of({1, 6, 14, 26, 53, 92});
  for (std::uint64_t level = 0; level <= 9; ++level) {
    for (bool prune : {false, true}) {
      const auto t = gen_atomic_grids(atoms, {}, RadialScheme::TreutlerAhlrichs, level, prune);
      ASSERT_TRUE(t) << error_text(t);
      EXPECT_EQ(t->size(), atoms.size());
    }
    const auto og = gen_atomic_grids(atoms_of({118}), {}, RadialScheme::GaussChebyshev, level, true);
    ASSERT_TRUE(og) << error_text(og);
  }
  EXPECT_EQ(points_of(*gen_atomic_grids(atoms_of({1}), {}, RadialScheme::TreutlerAhlrichs, 9, false), "H"), 200u * 1454u);
  for (std::uint64_t n : supported_angular_counts()) {
    const auto t = gen_atomic_grids(atoms_of({8}), AtomGridSetting::make_uniform(3, n), RadialScheme::TreutlerAhlrichs, 3, false);
    ASSERT_TRUE(t) << error_text(t);
    EXPECT_EQ(points_of(*t, "O"), 3 * n);
  }
}

TEST(AtomGrids, Refusals) {
  const auto w = test::water();
  const auto ta = RadialScheme::TreutlerAhlrichs;
  using S = AtomGridSetting;
  struct Case {
    std::string got, want;
  };
  const std::vector<Case> cases = {
      {error_text(gen_atomic_grids(w, S::make_per_element({{"O", {60, 13}}}), ta, 3, true)), "Unsupported angular grids 13"},
      {error_text(gen_atomic_grids(w, S::make_per_element({{"O", {0, 302}}}), ta, 3, true)),
       "qc gen_atomic_grids atom 0 O requires at least one radial grid"},
      {error_text(gen_atomic_grids(w, {}, ta, 10, true)), "qc grid level must be 0..=9, got 10"},
      {error_text(gen_atomic_grids(atoms_of({104}), {}, ta, 3, true)),
       "qc 2.13.1 Treutler-Ahlrichs xi data is unavailable for atomic number 104"},
      {error_text(gen_atomic_grids(atoms_of({1, 0}), {}, ta, 3, true)), "qc gen_atomic_grids unknown atomic number 0"},
      {error_text(gen_atomic_grids(atoms_of({1, 119}), S::make_uniform(5, 6), ta, 3, true)),
       "qc gen_atomic_grids unknown atomic number 119"},
      // Explicit counts are bounded before anything is allocated.
      {error_text(gen_atomic_grids(w, S::make_uniform(std::uint64_t{1} << 40, 5810), ta, 3, true)),
       "qc gen_atomic_grids atom 0 O asks for 1099511627776 radial x 5810 angular points, above the limit of 67108864 "
       "points per atom grid"},
      {error_text(gen_atomic_grids(w, S::make_uniform(~std::uint64_t{0}, 1), ta, 3, true)),
       "qc gen_atomic_grids atom 0 O asks for 18446744073709551615 radial x 1 angular points, above the limit of "
       "67108864 points per atom grid"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace zephra::qc
