#include "zephra/tb/multipole_ewald.hpp"

#include <gtest/gtest.h>

#include "tb_fixtures.hpp"

namespace zephra::tb {
namespace {

using testing::bohr_structure;

Mat3 cubic(double a) { return Mat3{Vec3{a, 0, 0}, Vec3{0, a, 0}, Vec3{0, 0, a}}; }

TEST(MultipoleEwald, CubicCellsGiveTheirSplittingAndCutOffs) {
  struct Case {
    double edge, eta;
    std::size_t real, reciprocal;
  };
  for (const Case& c : {Case{10.0, 0.3125, 27, 342}, Case{20.0, 0.15625, 27, 0}}) {
    auto e = new_multipole_ewald(bohr_structure({1}, {{0, 0, 0}}, cubic(c.edge)));
    ASSERT_TRUE(e && e->has_value()) << c.edge;
    EXPECT_EQ((*e)->eta, c.eta);
    EXPECT_EQ((*e)->real_translations.front(), (Vec3{0, 0, 0}));
    for (const Vec3& g : (*e)->reciprocal_vectors) EXPECT_NE(g, (Vec3{0, 0, 0}));
    if (c.edge == 10.0) {
      EXPECT_EQ((*e)->real_translations.size(), c.real);
      EXPECT_EQ((*e)->reciprocal_vectors.size(), c.reciprocal);
    }
  }
  auto mol = new_multipole_ewald(bohr_structure({1}, {{0, 0, 0}}));
  ASSERT_TRUE(mol);
  EXPECT_FALSE(mol->has_value());
  auto flat = new_multipole_ewald(
      bohr_structure({1}, {{0, 0, 0}}, Mat3{Vec3{5, 0, 0}, Vec3{10, 0, 0}, Vec3{0, 0, 5}}));
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error().display(), "Invalid input: periodic multipole lattice has zero volume");
}

TEST(MultipoleEwald, FingerprintAndGeometryKey) {
  // Reference values: CPython's SipHash-1-3 with zero keys (PYTHONHASHSEED=0) over the same 34
  // and 32 bytes.
  const AtomicStructure h = bohr_structure({1}, {{0, 0, 0}});
  EXPECT_EQ(structure_fingerprint(h), 1578750714493843491ULL);
  EXPECT_EQ(multipole_geometry_key(h), 11360107092273899494ULL);
  AtomicStructure he = h;
  he.atomic_numbers[0] = 2;
  EXPECT_NE(structure_fingerprint(he), structure_fingerprint(h));
  EXPECT_EQ(multipole_geometry_key(he), multipole_geometry_key(h));
  AtomicStructure moved = h;
  moved.positions[0][2] = 1e-300;
  EXPECT_NE(structure_fingerprint(moved), structure_fingerprint(h));
}

}  // namespace
}  // namespace zephra::tb
