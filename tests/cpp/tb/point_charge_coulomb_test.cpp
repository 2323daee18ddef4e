#include "zephra/tb/point_charge_coulomb.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "tb_fixtures.hpp"

namespace zephra::tb {
namespace {

// A cell set-up with the given splitting parameter and cut-offs generous enough for 1e-12.
PeriodicCoulombSetup generous(const AtomicStructure& s, double alpha) {
  auto p = setup_periodic_coulomb(s);
  EXPECT_TRUE(p);
  p->alpha = alpha;
  p->real_cutoff = 7.0 / alpha;
  p->reciprocal_cutoff = 14.0 * alpha;
  for (std::size_t k = 0; k < 3; ++k) {
    p->translation_counts[k] = static_cast<std::uint64_t>(std::ceil(p->real_cutoff / shortest_row_length(p->lattice))) + 1;
    p->reciprocal_counts[k] =
        static_cast<std::uint64_t>(std::ceil(p->reciprocal_cutoff / shortest_row_length(p->reciprocal))) + 1;
  }
  return *p;
}

TEST(PointChargeCoulomb, EwaldEnergyIsIndependentOfTheSplitting) {
  // Rock salt in its primitive cell: the Madelung energy is the same for every splitting only
  // when each ion also meets its own periodic images.
  const double a = 5.6;
  const AtomicStructure s = testing::bohr_structure(
      {11, 17}, {{0, 0, 0}, {a / 2, 0, 0}},
      Mat3{Vec3{0, a / 2, a / 2}, Vec3{a / 2, 0, a / 2}, Vec3{a / 2, a / 2, 0}});
  const std::vector<double> q{1.0, -1.0};
  const double e1 = *effective_coulomb_ewald_energy(generous(s, 0.4), q, s.positions);
  const double e2 = *effective_coulomb_ewald_energy(generous(s, 0.7), q, s.positions);
  EXPECT_NEAR(e1, e2, 1e-10);
  // Madelung constant of rock salt 1.747565 per ion pair at nearest-neighbour distance a / 2.
  EXPECT_NEAR(e1, -1.747564594633 / (a / 2), 1e-9);
  // A neutral set moved as a whole keeps its energy.
  std::vector<Vec3> moved = s.positions;
  for (Vec3& p : moved) p = p + Vec3{0.3, -0.7, 1.1};
  EXPECT_NEAR(*effective_coulomb_ewald_energy(generous(s, 0.4), q, moved), e1, 1e-10);
}

TEST(PointChargeCoulomb, MolecularGradientAndRefusals) {
  const std::vector<Vec3> pos{{0, 0, 0}, {0, 0, 2.0}, {0, 0, 2.0 + 1e-12}};
  const std::vector<double> q{0.5, -0.5};
  const double b = 0.8, r = 2.0;
  auto g = effective_coulomb_gradient(nullptr, b, q, pos);
  ASSERT_TRUE(g);
  const double dphi = (r * (2.0 * b / std::sqrt(M_PI)) * std::exp(-b * b * r * r) - std::erf(b * r)) / (r * r);
  EXPECT_NEAR((*g)[0][2], -(*g)[1][2], 1e-15);
  EXPECT_NEAR(std::fabs((*g)[0][2]), std::fabs(0.25 * dphi), 1e-15);
  // Central differences of the damped pair energy.
  const auto energy = [&](double z) { return q[0] * q[1] * std::erf(b * z) / z; };
  EXPECT_NEAR((*g)[1][2], (energy(r + 1e-6) - energy(r - 1e-6)) / 2e-6, 1e-9);
  EXPECT_EQ((*g)[2], (Vec3{0, 0, 0}));

  const AtomicStructure cell = testing::bohr_structure({1, 1, 1}, {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}},
                                                       Mat3{Vec3{6, 0, 0}, Vec3{0, 6, 0}, Vec3{0, 0, 6}});
  auto setup = setup_periodic_coulomb(cell);
  ASSERT_TRUE(setup);
  auto e = effective_coulomb_ewald_energy(*setup, q, cell.positions);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), "Invalid input: Charges (2) and positions (3) must have same length");
  auto pg = effective_coulomb_gradient(&*setup, b, q, cell.positions);
  ASSERT_FALSE(pg);
  EXPECT_EQ(pg.error().display(), "Invalid input: periodic effective Coulomb Ewald force evaluation failed");
  auto none = effective_coulomb_ewald_energy(*setup, {}, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0.0);
  // The molecular strain tensor.
  auto w = effective_coulomb_virial(nullptr, b, q, pos);
  ASSERT_TRUE(w);
  EXPECT_NEAR((*w)[2][2], q[0] * q[1] * 4.0 / 8.0, 1e-15);
}

}  // namespace
}  // namespace zephra::tb

#include "zephra/tb/d4_cache.hpp"

namespace zephra::tb {
namespace {

TEST(D4CacheWorkspace, KeepsFittingArraysAndSwitchesModes) {
  D4Cache c;
  ensure_d4_cache_workspace(c, 4, 3, 1);
  ASSERT_TRUE(c.atom_pairs && c.reference_atoms && c.reference_channels);
  EXPECT_FALSE(c.reference_pairs);
  c.valid = true;
  c.atom_pairs->data[0] = 7.0;
  ensure_d4_cache_workspace(c, 4, 3, 1);
  EXPECT_TRUE(c.valid);
  EXPECT_EQ(c.atom_pairs->data[0], 7.0);
  ensure_d4_cache_workspace(c, 4, 3, 2);
  EXPECT_FALSE(c.valid);
  EXPECT_FALSE(c.atom_pairs || c.reference_atoms);
  ASSERT_TRUE(c.reference_pairs);
  EXPECT_EQ(c.reference_pairs->shape, (std::array<std::size_t, 4>{4, 3, 4, 3}));
  EXPECT_EQ(c.reference_channels->d2, 2u);
  EXPECT_EQ(c.channels, 2u);
}

}  // namespace
}  // namespace zephra::tb
