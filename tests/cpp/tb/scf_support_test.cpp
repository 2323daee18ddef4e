// Shared SCF building blocks: Fock assembly from the potential, reference occupations, AO maps,
// shell populations, the thread-count rule, interaction cache slots and the Broyden state.
#include <gtest/gtest.h>

#include <cmath>

#include "tb_fixtures.hpp"
#include "zephra/tb/gfn2_model.hpp"
#include "zephra/tb/scf_support.hpp"

namespace zephra::tb {
namespace {

using V = std::vector<double>;
using linalg::ThreadSetting;

// Two shells (s on atom 0, p on atom 1): four AOs; H and S filled with distinct values.
struct Fixture {
  Matrix h{4, 4}, s{4, 4}, f{4, 4};
  ShellPairList pairs;
  std::vector<std::uint64_t> shell_atom{0, 1};
  Fixture() {
    for (std::size_t i = 0; i < 4; ++i)
      for (std::size_t j = 0; j < 4; ++j) {
        h(i, j) = 10.0 * i + j;
        s(i, j) = i == j ? 1.0 : 0.1 * (i + j);
        f(i, j) = -99.0;
      }
  }
};

TEST(FockAssemblyTest, ZeroPotentialCopiesTheUpperTriangle) {
  Fixture x;
  const TbPotential v = new_tb_potential(2, 2, 4, 1);
  ASSERT_TRUE(add_shell_potential_to_fock(x.f.view(), x.h.cview(), x.s.cview(), v, x.shell_atom, 0, x.pairs));
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(x.f(i, j), j >= i ? x.h(i, j) : -99.0);
}

TEST(FockAssemblyTest, ShellAndMultipoleParts) {
  Fixture x;
  TbPotential v = new_tb_potential(2, 2, 4, 2);
  v.shell(1, 1) = 1.0;
  // One diagonal block of the p shell with itself, in spin channel 1: F = H - S there.
  x.pairs.block_offsets = {0, 0, 1};
  x.pairs.blocks = {{1, 1, 1, 3, 3}};
  ASSERT_TRUE(add_shell_potential_to_fock(x.f.view(), x.h.cview(), x.s.cview(), v, x.shell_atom, 1, x.pairs));
  for (std::size_t i = 1; i < 4; ++i)
    for (std::size_t j = i; j < 4; ++j) EXPECT_DOUBLE_EQ(x.f(i, j), x.h(i, j) - x.s(i, j));
  EXPECT_EQ(x.f(0, 1), x.h(0, 1));

  // A multipole record of shells (0, 1) with flag clear writes the block at rows of b, columns
  // of a: only (row, col) with col >= row, here none but the diagonal-adjacent ones.
  Fixture y;
  TbPotential w = new_tb_potential(2, 2, 4, 1);
  w.dipole(0, 1, 0) = 2.0;  // weight of atom 1 (shell b's atom) on component x
  y.pairs.records = {{std::nullopt, 0, 1, 0, 1, 1, 3, 0}};
  y.pairs.multipole_values.assign(27, 0.0);
  for (std::size_t j = 0; j < 3; ++j) y.pairs.multipole_values[j] = 1.0 + j;  // component 0, i_a = 0
  y.pairs.entry_offsets = {0, 2};
  y.pairs.entries = {{0, true}, {7, true}};  // the second names no record and is skipped
  ASSERT_TRUE(add_shell_potential_to_fock(y.f.view(), y.h.cview(), y.s.cview(), w, y.shell_atom, 0, y.pairs));
  for (std::size_t j = 0; j < 3; ++j) EXPECT_DOUBLE_EQ(y.f(0, 1 + j), y.h(0, 1 + j) - 0.5 * (1.0 + j) * 2.0);
  Fixture z;
  z.pairs = y.pairs;
  z.pairs.entries = {{0, false}};  // transposed: rows 1..3, column 0, all below the diagonal
  ASSERT_TRUE(add_shell_potential_to_fock(z.f.view(), z.h.cview(), z.s.cview(), w, z.shell_atom, 0, z.pairs));
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = i; j < 4; ++j) EXPECT_EQ(z.f(i, j), z.h(i, j));
  Fixture e;
  e.pairs = y.pairs;
  e.pairs.records[0].na = 0;  // an empty block changes nothing
  ASSERT_TRUE(add_shell_potential_to_fock(e.f.view(), e.h.cview(), e.s.cview(), w, e.shell_atom, 0, e.pairs));
  EXPECT_EQ(e.f(0, 1), e.h(0, 1));
}

TEST(FockAssemblyTest, BrokenInvariantsAreRefusedNotFatal) {
  Fixture x;
  TbPotential v = new_tb_potential(2, 2, 4, 1);
  EXPECT_FALSE(add_shell_potential_to_fock(x.f.view(), x.h.cview(), x.s.cview(), v, x.shell_atom, 1, x.pairs));
  x.pairs.block_offsets = {0, 1};
  x.pairs.blocks = {{5, 0, 0, 1, 1}};
  auto r = add_shell_potential_to_fock(x.f.view(), x.h.cview(), x.s.cview(), v, x.shell_atom, 0, x.pairs);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find("internal invariant violated"), std::string::npos);
  x.pairs.blocks = {{0, 2, 2, 3, 3}};
  EXPECT_FALSE(add_shell_potential_to_fock(x.f.view(), x.h.cview(), x.s.cview(), v, x.shell_atom, 0, x.pairs));
}

TEST(FockAssemblyTest, RowLookupReadsFirstEntries) {
  ShellPairList p;
  p.block_offsets = {0, 2, 2, 3};
  p.blocks = {{0, 0, 0, 1, 1}, {1, 1, 0, 3, 1}, {2, 4, 4, 5, 5}};
  p.records = {{std::nullopt, 0, 2, 0, 4, 1, 5, 0}};
  p.multipole_row_offsets = {0, 1, 1};
  p.multipole_rows = {0};
  auto l = build_row_lookup(p);
  ASSERT_TRUE(l);
  ASSERT_EQ(l->blocks.size(), 3u);
  EXPECT_EQ(*l->blocks[0], (std::array<std::uint64_t, 3>{0, 0, 1}));
  EXPECT_FALSE(l->blocks[1]);
  EXPECT_EQ(*l->blocks[2], (std::array<std::uint64_t, 3>{2, 4, 5}));
  EXPECT_EQ(*l->multipoles[0], (std::array<std::uint64_t, 3>{0, 4, 5}));
  EXPECT_FALSE(l->multipoles[1]);
  p.block_offsets = {0, 3, 2};
  EXPECT_FALSE(build_row_lookup(p));
}

TEST(ReferenceOccupationTest, FillsShellsAndAtoms) {
  const AtomicStructure w = testing::water();
  auto m = build_gfn2_basis(w);
  ASSERT_TRUE(m);
  ElectronicState s = new_electronic_state(m->basis, w);
  ASSERT_TRUE(fill_reference_occupations(s, m->hamiltonian, m->basis, w));
  EXPECT_EQ(s.n0sh, (V{2, 4, 1, 1}));
  EXPECT_EQ(s.n0at, (V{6, 1, 1}));
  CoreHamiltonian no_h = m->hamiltonian;
  no_h.element_map = {8, 9};
  EXPECT_EQ(fill_reference_occupations(s, no_h, m->basis, w).error().display(),
            "Invalid input: Hamiltonian has no reference occupations for atomic number 1");
  s.n0sh.pop_back();
  EXPECT_EQ(fill_reference_occupations(s, m->hamiltonian, m->basis, w).error().display(),
            "Invalid input: reference occupations need one shell slot per basis shell");
}

TEST(ReferenceOccupationTest, ElectronCountAndCovalentRadii) {
  AtomicStructure w = testing::water();
  auto m = build_gfn2_basis(w);
  ASSERT_TRUE(m);
  EXPECT_EQ(*reference_electron_count(m->hamiltonian, m->basis, w), 8.0);
  w.charge = 1.0;
  EXPECT_EQ(*reference_electron_count(m->hamiltonian, m->basis, w), 7.0);
  CoreHamiltonian no_o = m->hamiltonian;
  no_o.element_map = {9, 1};
  EXPECT_EQ(reference_electron_count(no_o, m->basis, w).error().display(),
            "Invalid input: Hamiltonian has no reference occupations for atomic number 8");
  const CovalentRadii r = gfn_covalent_radii(w);
  EXPECT_EQ(r.cutoff, 25.0);
  ASSERT_EQ(r.radii.size(), 3u);
  EXPECT_NEAR(r.radii[1], 0.604712359878541 * 4.0 / 3.0, 1e-9);
  EXPECT_NEAR(r.radii[0], 0.63 * 1.8897261246 * 4.0 / 3.0, 1e-9);
}

TEST(AoIndexMapTest, BoundsDropEntries) {
  const auto maps = build_ao_index_maps({0, 1, 1, 2}, {0, 0, 1}, 2, 1, 2, 5);
  EXPECT_EQ(maps.shell[3], 2u);
  EXPECT_FALSE(maps.bounded_shell[3]);
  EXPECT_FALSE(maps.shell[4]);
  EXPECT_FALSE(maps.dipole_atom[2]);
  EXPECT_EQ(maps.quadrupole_atom[2], 1u);
  EXPECT_FALSE(maps.quadrupole_atom[3]);
}

// Water's six AOs with a dense overlap as one block per shell row (all columns).
MultipoleIntegralSet dense_integrals(const BasisSet& b, const Matrix& s) {
  MultipoleIntegralSet in;
  in.overlap = s;
  in.overlap_row_offsets.push_back(0);
  in.multipole_row_offsets.push_back(0);
  for (std::size_t sh = 0; sh < b.nsh; ++sh) {
    in.overlap_blocks.push_back({0, b.iao_sh[sh], b.nao, b.nao_sh[sh], 0});
    in.overlap_row_offsets.push_back(in.overlap_blocks.size());
    const std::size_t offset = in.multipole_values.size();
    in.multipole_blocks.push_back({0, b.iao_sh[sh], b.nao, b.nao_sh[sh], offset});
    for (std::size_t k = 0; k < 9 * b.nao * b.nao_sh[sh]; ++k) in.multipole_values.push_back(0.01 * ((k * 7) % 11));
    in.multipole_row_offsets.push_back(in.multipole_blocks.size());
  }
  return in;
}

TEST(ShellPopulationTest, MullikenChargesAndChannels) {
  const AtomicStructure w = testing::water();
  auto m = build_gfn2_basis(w);
  ASSERT_TRUE(m);
  const BasisSet& b = m->basis;
  Matrix s(6, 6), p(6, 6);
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) {
      s(i, j) = i == j ? 1.0 : 0.05 * (1 + (i + j) % 3);
      p(i, j) = i == j ? 0.9 : 0.02 * (1 + (i * j) % 4);
    }
  const MultipoleIntegralSet in = dense_integrals(b, s);
  const RowLookup lookup = integral_row_lookup(in);
  const AoIndexMaps maps = build_ao_index_maps(b.ao2sh, b.ao2at, b.nsh, 3, 3, b.nao);
  ElectronicState st = new_electronic_state(b, w);
  ASSERT_TRUE(fill_reference_occupations(st, m->hamiltonian, b, w));
  st.density[0] = p;
  ASSERT_TRUE(shell_populations_from_density(st, in, lookup, maps));
  V pop(4, 0.0);
  for (std::size_t mu = 0; mu < 6; ++mu)
    for (std::size_t nu = 0; nu < 6; ++nu) pop[b.ao2sh[mu]] += p(mu, nu) * s(nu, mu);
  for (std::size_t sh = 0; sh < 4; ++sh) EXPECT_NEAR(st.qsh[0][sh], st.n0sh[sh] - pop[sh], 1e-14);
  EXPECT_NEAR(st.qat[0][0], st.qsh[0][0] + st.qsh[0][1], 1e-14);
  EXPECT_NE(st.dpat[0](0, 0), 0.0);

  // Two identical channels: no magnetisation, twice the population.
  ElectronicState two = new_electronic_state(b, w);
  ASSERT_TRUE(fill_reference_occupations(two, m->hamiltonian, b, w));
  set_electron_count_and_spin(two, 8, 2);
  two.density = {p, p};
  ASSERT_TRUE(shell_populations_from_density(two, in, lookup, maps));
  for (std::size_t sh = 0; sh < 4; ++sh) {
    EXPECT_NEAR(two.qsh[1][sh], 0.0, 1e-15);
    EXPECT_NEAR(two.qsh[0][sh], two.n0sh[sh] - 2 * pop[sh], 1e-14);
  }
  EXPECT_NEAR(two.dpat[0](1, 2), 2 * st.dpat[0](1, 2), 1e-14);
  EXPECT_NEAR(two.dpat[1](1, 2), 0.0, 1e-15);

  // Without densities nothing but the zeroed charges remains; multipoles are left alone.
  ElectronicState none = st;
  none.density.clear();
  ASSERT_TRUE(shell_populations_from_density(none, in, lookup, maps));
  EXPECT_EQ(none.qsh[0], V(4, 0.0));
  EXPECT_EQ(none.dpat[0].data, st.dpat[0].data);
  // A density of the wrong size leaves its channel at the reference.
  ElectronicState wrong = st;
  wrong.density[0] = Matrix(5, 5);
  ASSERT_TRUE(shell_populations_from_density(wrong, in, lookup, maps));
  EXPECT_EQ(wrong.qsh[0], wrong.n0sh);
}

TEST(ThreadCountTest, TheRule) {
  const ThreadSetting unset{}, automatic{ThreadSetting::Kind::Auto, 0}, four{ThreadSetting::Kind::Count, 4},
      sixteen{ThreadSetting::Kind::Count, 16};
  EXPECT_EQ(*tb_thread_count_for(unset, 16, 10, 1000000, 20000), 1u);
  EXPECT_EQ(*tb_thread_count_for(automatic, 16, 10, 1000000, 20000), 8u);
  EXPECT_EQ(*tb_thread_count_for(four, 16, 10, 1000000, 20000), 4u);
  EXPECT_EQ(*tb_thread_count_for(four, 16, 10, 30000, 20000), 1u);
  EXPECT_EQ(*tb_thread_count_for(automatic, 16, 1, 1000000, 20000), 1u);
  EXPECT_EQ(*tb_thread_count_for(sixteen, 4, 2, 2, 1), 2u);
  EXPECT_EQ(*tb_thread_count_for(sixteen, 4, 10, 1000000, 20000), 4u);
  EXPECT_EQ(tb_thread_count_for(automatic, 0, 2, 2, 1).error().display(),
            "Invalid input: threading was requested, but available parallelism is unknown");
}

TEST(InteractionCacheTest, SlotsAreCreatedKeptAndResized) {
  InteractionCache cache;
  auto none = ensure_interaction_cache_slots(0, cache);
  ASSERT_TRUE(none);
  EXPECT_TRUE((*none)->empty());
  auto two = ensure_interaction_cache_slots(2, cache);
  ASSERT_TRUE(two);
  (**two)[1].payload = 42;
  auto again = ensure_interaction_cache_slots(2, cache);
  EXPECT_EQ(std::any_cast<int>((**again)[1].payload), 42);
  auto three = ensure_interaction_cache_slots(3, cache);
  EXPECT_FALSE((**three)[1].payload.has_value());
  InteractionCache foreign;
  foreign.payload = std::string("not slots");
  EXPECT_EQ(ensure_interaction_cache_slots(1, foreign).error().display(),
            "Invalid input: interaction cache payload type mismatch");
  EXPECT_EQ(std::any_cast<std::string>(foreign.payload), "not slots");
}

TEST(BroydenMixerTest, CreatedState) {
  const BroydenMixer m = BroydenMixer::create(5, 0, 0.4);
  EXPECT_EQ(m.memory, 1u);
  EXPECT_EQ(m.dq, V(5, 0.0));
  EXPECT_EQ(m.work2.size(), 5u);
  EXPECT_EQ(m.damping, 0.4);
  EXPECT_EQ(m.iteration, 0u);
  for (const auto& h : m.history) EXPECT_TRUE(h.empty());
  EXPECT_TRUE(BroydenMixer::create(0, 3, 0.1).dqlast.empty());
}

}  // namespace
}  // namespace zephra::tb
