// The electronic state: creation for a layout, re-shaping for electron count and spin, the
// layout check, reuse, the storage rule and atom-resolved initial magnetic moments.
#include <gtest/gtest.h>

#include "tb_fixtures.hpp"
#include "zephra/tb/electronic_state.hpp"

namespace zephra::tb {
namespace {

using V = std::vector<double>;

struct Layout {
  AtomicStructure structure;
  BasisSet basis;
};
Layout layout(AtomicStructure s) {
  auto b = build_gfn2_basis_set(s);
  EXPECT_TRUE(b);
  return {std::move(s), std::move(*b)};
}

// C, O, H: 4 + 4 + 1 = 9 AOs over three atoms.
Layout three_atoms() { return layout(testing::molecule({6, 8, 1}, {{0, 0, 0}, {1.2, 0, 0}, {-1.0, 0, 0}})); }

TEST(ElectronicStateTest, NewStateHasTheLayoutShapes) {
  const Layout l = three_atoms();
  const ElectronicState s = new_electronic_state(l.basis, l.structure);
  const std::size_t nao = 9;
  EXPECT_EQ(s.nspin, 1u);
  ASSERT_EQ(s.coeff.size(), 1u);
  for (std::size_t i = 0; i < nao; ++i)
    for (std::size_t j = 0; j < nao; ++j) EXPECT_EQ(s.coeff[0](i, j), i == j ? 1.0 : 0.0);
  ASSERT_EQ(s.focc.size(), 2u);
  EXPECT_EQ(s.focc[1], V(nao, 0.0));
  EXPECT_TRUE(s.dpat[0].has_shape(3, 3));
  EXPECT_TRUE(s.qpat[0].has_shape(6, 3));
  EXPECT_TRUE(s.occupied_block[0].has_shape(nao, 0));
  EXPECT_TRUE(s.orbital_workspace[0].has_shape(0, 0));
  EXPECT_EQ(s.atomic_numbers, (V{6, 8, 1}));
  EXPECT_TRUE(check_electronic_state_layout(s, l.basis, l.structure));
  EXPECT_FALSE(can_reuse_electronic_state(s, l.basis.nsh, nao, 3));  // no electrons yet
}

TEST(ElectronicStateTest, ElectronCountsAndAufbau) {
  const Layout l = three_atoms();
  ElectronicState s = new_electronic_state(l.basis, l.structure);
  s.nuhf = 1;
  set_electron_count_and_spin(s, 9, 1);
  EXPECT_EQ(s.nel, (V{5, 4}));
  set_electron_count(s, 9.0);
  EXPECT_EQ(s.focc[0], (V{1, 1, 1, 1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(s.focc[1], (V{1, 1, 1, 1, 0, 0, 0, 0, 0}));
  s.nuhf = 0;
  set_electron_count(s, 7.5);
  EXPECT_EQ(s.focc[0], (V{1, 1, 1, 0.75, 0, 0, 0, 0, 0}));
  EXPECT_EQ(s.focc[1], s.focc[0]);
  set_electron_count(s, 40.0);
  EXPECT_EQ(s.focc[0], V(9, 1.0));
  EXPECT_TRUE(can_reuse_electronic_state(s, l.basis.nsh, 9, 3));
  EXPECT_EQ(aufbau_occupations(4, -1.0).occupations, V(4, 0.0));
  EXPECT_EQ(aufbau_occupations(4, std::nan("")).occupations, V(4, 0.0));
  EXPECT_EQ(aufbau_occupations(4, 2.75).rounded_count, 3u);
  EXPECT_EQ(aufbau_occupations(4, 2.25).rounded_count, 2u);
}

TEST(ElectronicStateTest, RestrictedOccupationView) {
  const Layout l = three_atoms();
  ElectronicState s = new_electronic_state(l.basis, l.structure);
  s.nuhf = 1;
  set_electron_count_and_spin(s, 3, 1);
  set_electron_count(s, 3.0);
  EXPECT_EQ(*restricted_occupation_view(s, 0), (V{2, 1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(restricted_occupation_view(s, 1));
  set_electron_count_and_spin(s, 3, 2);
  set_electron_count(s, 3.0);
  EXPECT_EQ(*restricted_occupation_view(s, 1), (V{1, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(ElectronicStateTest, SpinChannelsGrowAndShrink) {
  const Layout l = three_atoms();
  ElectronicState s = new_electronic_state(l.basis, l.structure);
  s.density[0](0, 0) = 3.0;
  set_electron_count_and_spin(s, 10, 2);
  ASSERT_EQ(s.density.size(), 2u);
  EXPECT_EQ(s.density[0](0, 0), 0.0);
  EXPECT_EQ(s.coeff.size(), 2u);
  EXPECT_EQ(s.coeff[1](8, 8), 1.0);
  EXPECT_EQ(s.qsh.size(), 2u);
  EXPECT_TRUE(check_electronic_state_layout(s, l.basis, l.structure));
  size_derivative_work(s);
  EXPECT_EQ(s.derivative_work[0].size(), 2u);
  EXPECT_EQ(s.derivative_work[3][1].d2, l.basis.nsh);
  set_electron_count_and_spin(s, 10, 1);
  EXPECT_EQ(s.density.size(), 1u);
  EXPECT_EQ(s.dpat.size(), 1u);
  EXPECT_EQ(s.focc.size(), 2u);
  EXPECT_TRUE(s.derivative_work[0].empty());
  EXPECT_TRUE(check_electronic_state_layout(s, l.basis, l.structure));
}

TEST(ElectronicStateTest, LayoutCheckRefusesAnotherStructure) {
  const Layout l = three_atoms();
  ElectronicState s = new_electronic_state(l.basis, l.structure);
  const char* layout_text = "Invalid input: electronic state does not match the prepared layout: 9 AOs, 5 shells, 3 atoms, 1 spin channels";
  // Same atom count, one other element (N has the same shells as O).
  const Layout other = layout(testing::molecule({6, 7, 1}, {{0, 0, 0}, {1.2, 0, 0}, {-1.0, 0, 0}}));
  auto r = check_electronic_state_layout(s, other.basis, other.structure);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), layout_text);
  ElectronicState wrong = s;
  wrong.qpat[0] = Matrix(6, 4);
  EXPECT_EQ(check_electronic_state_layout(wrong, l.basis, l.structure).error().display(), layout_text);
  wrong = s;
  wrong.nspin = 3;
  EXPECT_FALSE(check_electronic_state_layout(wrong, l.basis, l.structure));
  wrong = s;
  wrong.density[0].data.resize(80);  // storage no longer rows x cols
  EXPECT_EQ(check_electronic_state_layout(wrong, l.basis, l.structure).error().display(),
            "Invalid input: electronic state channels must have contiguous storage");
}

TEST(ElectronicStateTest, StorageRule) {
  EXPECT_TRUE(matrix_is_contiguous(4, 5, 5, 1));
  EXPECT_TRUE(matrix_is_contiguous(4, 5, 1, 4));   // column-major (a transposed matrix)
  EXPECT_FALSE(matrix_is_contiguous(4, 5, 10, 2)); // every second column
  EXPECT_TRUE(matrix_is_contiguous(0, 5, 0, 0));
  EXPECT_TRUE(matrix_is_contiguous(1, 5, 99, 1));
  EXPECT_TRUE(vector_is_contiguous(1, 7));
  EXPECT_FALSE(vector_is_contiguous(3, 2));
}

TEST(ElectronicStateTest, InitialMagneticMoments) {
  const AtomicStructure two = testing::molecule({1, 1}, {{0, 0, 0}, {0.74, 0, 0}});
  auto yes = initial_magnetic_moments(two, 1, V{0.5, 0.5});
  ASSERT_TRUE(yes);
  EXPECT_TRUE(*yes);
  auto no = initial_magnetic_moments(two, 0, V{0.0, 0.0});
  ASSERT_TRUE(no);
  EXPECT_FALSE(*no);
  EXPECT_EQ(initial_magnetic_moments(two, 0, V{0.0, std::nan("")}).error().display(),
            "Invalid input: atom-resolved initial magnetic moment for atom 2 must be finite, got NaN");
  EXPECT_EQ(initial_magnetic_moments(two, 1, V{0.5}).error().display(),
            "Invalid input: atom-resolved initial magnetic moments expected 2 values, got 1");
  EXPECT_EQ(initial_magnetic_moments(two, 2, V{0.5, 0.5}).error().display(),
            "Invalid input: atom-resolved initial magnetic moment sum 1.000000000000 does not match requested Nalpha-Nbeta 2");
}

}  // namespace
}  // namespace zephra::tb
