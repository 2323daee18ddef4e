// Wigner-Seitz images, neighbour lists and the Ewald set-up of the periodic shell Coulomb term.
#include <gtest/gtest.h>

#include <cmath>

#include "tb_fixtures.hpp"
#include "zephra/tb/periodic.hpp"

namespace zephra::tb {
namespace {

using testing::bohr_structure;

Mat3 cubic(double l) { return Mat3{{{l, 0, 0}, {0, l, 0}, {0, 0, l}}}; }

TEST(WignerSeitzTest, MoleculeHasOneImagePerPair) {
  const auto ws = new_wigner_seitz_cell(bohr_structure({1, 1}, {{0, 0, 0}, {1.4, 0, 0}}));
  ASSERT_EQ(ws.trans.size(), 1u);
  EXPECT_EQ(ws.nimg, (std::vector<std::uint64_t>{1, 1, 1, 1}));
  EXPECT_EQ(ws.nimg_max, 1u);
}

TEST(WignerSeitzTest, CubicCellImages) {
  const auto one = new_wigner_seitz_cell(bohr_structure({1}, {{0, 0, 0}}, cubic(5.0)));
  ASSERT_EQ(one.trans.size(), 27u);
  ASSERT_EQ(one.images(0, 0), 6u);
  for (std::size_t k = 0; k < 6; ++k) EXPECT_NEAR(norm(one.trans[one.image(0, 0, k)]), 5.0, 1e-12);
  // Atoms half a cell apart along a1 see each other at two equal distances.
  const auto two = new_wigner_seitz_cell(bohr_structure({1, 1}, {{0, 0, 0}, {2.5, 0, 0}}, cubic(5.0)));
  EXPECT_EQ(two.images(0, 1), 2u);
  EXPECT_EQ(two.images(0, 0), 6u);
  // One periodic axis flagged still gives all 27 translations.
  const auto slab = new_wigner_seitz_cell(bohr_structure({1}, {{0, 0, 0}}, cubic(5.0), 1));
  EXPECT_EQ(slab.trans.size(), 27u);
}

TEST(LatticeTranslationTest, LeadingPeriodicAxes) {
  EXPECT_EQ(structure_lattice_translations(bohr_structure({1}, {{0, 0, 0}}), 30.0)->size(), 1u);
  auto bulk = structure_lattice_translations(bohr_structure({1}, {{0, 0, 0}}, cubic(5.0)), 1e-8);
  ASSERT_TRUE(bulk);
  EXPECT_EQ(bulk->size(), 27u);
  auto chain = structure_lattice_translations(bohr_structure({1}, {{0, 0, 0}}, cubic(5.0), 1), 12.0);
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->size(), 7u);  // ceil(12 / 5) = 3 images each way along a1 only
  for (const Vec3& t : *chain) EXPECT_EQ(t[1], 0.0);
  EXPECT_FALSE(structure_lattice_translations(bohr_structure({1}, {{0, 0, 0}}, cubic(5.0)), -1.0));
}

TEST(NeighbourListTest, HalfAndFullLists) {
  const auto s = bohr_structure({1, 1, 1}, {{0, 0, 0}, {1.0, 0, 0}, {3.0, 0, 0}});
  const std::vector<Vec3> zero{{0, 0, 0}};
  const auto half = build_neighbour_list(s, zero, false, 2.0);
  EXPECT_EQ(half.offsets, (std::vector<std::uint64_t>{0, 0, 1, 2}));
  EXPECT_EQ(half.flat_neighbours, (std::vector<std::uint64_t>{0, 1}));
  // A pair at exactly the cut-off counts.
  EXPECT_EQ(half.distances[2][0], 2.0);
  const auto full = build_neighbour_list(s, zero, true, 2.0);
  EXPECT_EQ(full.offsets, (std::vector<std::uint64_t>{0, 1, 3, 4}));
  // Periodic images of an atom are its own neighbours.
  const auto cell = bohr_structure({1}, {{0, 0, 0}}, cubic(3.0));
  const std::vector<Vec3> t{{0, 0, 0}, {3, 0, 0}, {-3, 0, 0}};
  const auto self = build_neighbour_list(cell, t, false, 3.0);
  EXPECT_EQ(self.translations[0], (std::vector<std::uint64_t>{1, 2}));
}

TEST(PeriodicCoulombTest, CubicCellFigures) {
  const double l = 10.0;
  auto p = setup_periodic_coulomb(bohr_structure({8}, {{0, 0, 0}}, cubic(l)));
  ASSERT_TRUE(p);
  EXPECT_NEAR(p->volume, 1000.0, 1e-9);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(p->reciprocal[k][k], 2 * M_PI / l, 1e-14);
  EXPECT_EQ(p->translation_counts[0], p->translation_counts[2]);
  // The bisection balances the two tails; the cut-offs put each tail at 1e-6.
  const double g = p->alpha, d = l, f = 2 * M_PI / l;
  EXPECT_LT(std::fabs(std::erfc(g * d) / d - std::exp(-f * f / (4 * g * g)) / (1000.0 * f * f)), 1e-6);
  EXPECT_LT(std::fabs(std::erfc(g * p->real_cutoff) / p->real_cutoff - 1e-6), 1e-7);
  const double k = p->reciprocal_cutoff;
  EXPECT_LT(std::fabs(std::exp(-k * k / (4 * g * g)) / (1000.0 * k * k) - 1e-6), 1e-7);
  EXPECT_EQ(p->translation_counts[0], static_cast<std::uint64_t>(std::ceil(p->real_cutoff / l) + 1));
  EXPECT_EQ(p->reciprocal_counts[0], static_cast<std::uint64_t>(std::ceil(k / f) + 1));
  EXPECT_EQ(p->tolerance, 1e-6);
  EXPECT_EQ(p->images.nimg_max, 27u);
}

TEST(PeriodicCoulombTest, MirrorCellsAndElongatedCells) {
  const Mat3 right{{{6, 0, 0}, {1, 7, 0}, {0.5, 0.3, 8}}};
  Mat3 left = right;
  left[2] = -1.0 * left[2];
  auto r = setup_periodic_coulomb(bohr_structure({1}, {{0, 0, 0}}, right));
  auto l = setup_periodic_coulomb(bohr_structure({1}, {{0, 0, 0}}, left));
  ASSERT_TRUE(r && l);
  EXPECT_DOUBLE_EQ(r->volume, l->volume);
  EXPECT_DOUBLE_EQ(r->alpha, l->alpha);
  // The cofactor rows change sign with the handedness.
  EXPECT_NEAR(l->reciprocal[0][0], -r->reciprocal[0][0], 1e-15);
  EXPECT_NEAR(l->reciprocal[2][2], r->reciprocal[2][2], 1e-15);
  auto longcell = setup_periodic_coulomb(bohr_structure({1}, {{0, 0, 0}}, Mat3{{{4, 0, 0}, {0, 4, 0}, {0, 0, 40}}}));
  ASSERT_TRUE(longcell);
  EXPECT_EQ(shortest_row_length(Mat3{{{4, 0, 0}, {0, 4, 0}, {0, 0, 40}}}), 4.0);
  EXPECT_EQ(longcell->translation_counts[0], longcell->translation_counts[2]);
}

TEST(PeriodicCoulombTest, Refusals) {
  AtomicStructure flagged = bohr_structure({1}, {{0, 0, 0}});
  flagged.periodic_dimensions = 3;
  EXPECT_EQ(setup_periodic_coulomb(flagged).error().display(),
            "Invalid input: periodic effective Coulomb requires a lattice");
  auto flat = setup_periodic_coulomb(bohr_structure({1}, {{0, 0, 0}}, Mat3{{{4, 0, 0}, {0, 4, 0}, {0, 0, 0}}}));
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error().display(), "Invalid input: periodic effective Coulomb requires a non-degenerate lattice, got volume 0");
  // A sliver cell would need billions of lattice vectors: refused by the work cap.
  auto sliver = setup_periodic_coulomb(bohr_structure({1}, {{0, 0, 0}}, Mat3{{{1e-3, 0, 0}, {0, 50, 0}, {0, 0, 50}}}));
  ASSERT_FALSE(sliver);
  EXPECT_NE(sliver.error().display().find("periodic effective Coulomb cell is too small"), std::string::npos);
}

}  // namespace
}  // namespace zephra::tb
