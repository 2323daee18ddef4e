// The GFN2 engine set-up: core-Hamiltonian tables by species, pair hardness, repulsion,
// halogen-bond parameters, dispersion choice, spin-polarisation term and refusals.
#include <gtest/gtest.h>

#include <cmath>

#include "tb_fixtures.hpp"
#include "zephra/tb/gfn2_model.hpp"

namespace zephra::tb {
namespace {

using testing::molecule;

Gfn2EngineSettings no_dispersion() {
  Gfn2EngineSettings s;
  s.dispersion = 0;
  return s;
}

TEST(Gfn2ModelTest, WaterHamiltonianTables) {
  auto m = build_gfn2_engine(no_dispersion(), testing::water());
  ASSERT_TRUE(m) << m.error().display();
  const CoreHamiltonian& h = m->hamiltonian;
  EXPECT_EQ(h.element_map, (std::vector<std::uint8_t>{8, 1}));
  EXPECT_EQ(h.nid, 2u);
  EXPECT_EQ(h.nslots, 2u);
  EXPECT_EQ(h.hscale.size(), 16u);
  EXPECT_FALSE(h.gxtb);
  // O 2s with H 1s, O 2p with H 1s, H with H.
  const double en = 1.0 + 0.02 * (3.44 - 2.2) * (3.44 - 2.2);
  const auto zfac = [](double a, double b) { return std::sqrt(2.0 * std::sqrt(a * b) / (a + b)); };
  EXPECT_NEAR(h.hscale_at(0, 0, 0, 1), en * 1.85 * zfac(2.439742, 1.23), 1e-15);
  EXPECT_NEAR(h.hscale_at(1, 0, 0, 1), en * 2.04 * zfac(2.137023, 1.23), 1e-15);
  EXPECT_NEAR(h.hscale_at(0, 0, 1, 1), 1.85, 1e-15);
  EXPECT_EQ(h.hscale_at(0, 1, 1, 1), 0.0);  // hydrogen has no second slot
  EXPECT_NEAR(h.at(h.selfenergy, 1, 0), -0.5697290664, 6e-11);
  EXPECT_NEAR(h.at(h.kcn, 0, 1), -0.0018374662, 6e-11);
  EXPECT_EQ(h.at(h.refocc, 1, 0), 4.0);
  EXPECT_EQ(h.at(h.refocc, 1, 1), 0.0);
  EXPECT_NEAR(h.rad[0], 1.2094247198, 6e-11);
  for (const auto* zero : {&h.kcn_en, &h.kq1, &h.kq2, &h.shpoly2, &h.shpoly4}) {
    EXPECT_EQ(zero->size(), h.selfenergy.size());
    for (double v : *zero) EXPECT_EQ(v, 0.0);
  }
  for (const auto* one : {&h.ksig, &h.kpi, &h.kdel})
    for (double v : *one) EXPECT_EQ(v, 1.0);
  EXPECT_TRUE(std::holds_alternative<NoDispersion>(m->dispersion));
  EXPECT_FALSE(m->spin_polarization);
  EXPECT_EQ(m->scf_setting_count, 250u);
  EXPECT_EQ(m->scf_setting_factor, 0.4);
  EXPECT_EQ(m->solvation_flag, 0xFF);
}

TEST(Gfn2ModelTest, CoulombPairHardnessAndRepulsion) {
  auto m = build_gfn2_engine(no_dispersion(), testing::water());
  ASSERT_TRUE(m);
  const EffectiveCoulombRecord& c = m->coulomb;
  EXPECT_EQ(c.species_of_atom, (std::vector<std::uint64_t>{0, 1, 1}));
  EXPECT_EQ(c.kernel_exponent(), 2.0);
  EXPECT_FALSE(c.periodic);
  const double eta_os = 0.451896, eta_op = 0.451896 * 1.149702, eta_h = 0.405771;
  EXPECT_NEAR(c.hubbard_at(1, 0, 0, 1), (eta_op + eta_h) / 2, 1e-15);
  EXPECT_NEAR(c.hubbard_at(0, 1, 0, 0), (eta_os + eta_op) / 2, 1e-15);
  EXPECT_EQ(c.hubbard_at(1, 1, 1, 1), 0.0);
  const RepulsionRecord& r = m->repulsion;
  EXPECT_DOUBLE_EQ(r.zeff[0 * 2 + 1], 5.784415 * 1.105388);
  EXPECT_DOUBLE_EQ(r.alpha[0 * 2 + 1], std::sqrt(2.165712 * 2.213717));
  EXPECT_EQ(r.kexp[0 * 2 + 1], 1.5);
  EXPECT_EQ(r.kexp[1 * 2 + 1], 1.0);
  EXPECT_EQ(r.cutoff, 25.0);
  auto hhe = build_gfn2_basis(molecule({1, 2}, {{0, 0, 0}, {1, 0, 0}}));
  ASSERT_TRUE(hhe);
  EXPECT_EQ(hhe->repulsion.kexp[1], 1.0);
}

TEST(Gfn2ModelTest, HalogenBondFlags) {
  auto m = build_gfn2_basis(molecule({17, 9, 7, 35, 53, 8}, {{0, 0, 0}, {2, 0, 0}, {4, 0, 0}, {6, 0, 0}, {8, 0, 0}, {10, 0, 0}}));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->halogen.donor, (std::vector<bool>{true, false, false, true, true, false}));
  EXPECT_EQ(m->halogen.acceptor, (std::vector<bool>{false, false, true, false, false, true}));
  for (double f : m->halogen.strength) EXPECT_EQ(f, 0.0);
  EXPECT_EQ(m->halogen.cutoff, 20.0);
  EXPECT_EQ(m->halogen.radius[5], 1.19052738);
}

TEST(Gfn2ModelTest, DispersionChoices) {
  auto d4 = build_gfn2_basis(testing::water());
  ASSERT_TRUE(d4);
  const auto* settings = std::get_if<Gfn2D4Settings>(&d4->dispersion);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->s8, 2.7);
  EXPECT_EQ(settings->cutoffs, (std::array<double, 3>{30.0, 50.0, 25.0}));

  Gfn2EngineSettings d3;
  d3.dispersion = 2;
  d3.d3 = {1.0, 2.7, 5.0, 0.52, 5.0, 16.0};
  auto with_d3 = build_gfn2_engine(d3, testing::water());
  ASSERT_TRUE(with_d3) << with_d3.error().display();
  EXPECT_TRUE(std::holds_alternative<dispersion::D3Model>(with_d3->dispersion));

  d3.d3.a2 = -1.0;
  auto refused = build_gfn2_engine(d3, testing::water());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), TbError::Kind::D3);
}

TEST(Gfn2ModelTest, SpinPolarisationTermOnRequest) {
  Gfn2EngineSettings s = no_dispersion();
  s.spin_polarization = true;
  auto m = build_gfn2_engine(s, testing::water());
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->spin_polarization);
  const auto& o = m->spin_polarization->matrices[0];
  ASSERT_TRUE(o.has_shape(2, 2));
  EXPECT_EQ(o(0, 0), -0.035075);
  EXPECT_EQ(o(0, 1), -0.029538);
  EXPECT_EQ(o(1, 0), -0.029538);
  EXPECT_EQ(o(1, 1), -0.02785);
  EXPECT_EQ(m->spin_polarization->matrices[1](0, 0), -0.071625);
}

TEST(Gfn2ModelTest, RefusalsNameTheirCause) {
  AtomicStructure flagged = testing::water();
  flagged.periodic_dimensions = 3;
  auto no_lattice = build_gfn2_engine(no_dispersion(), flagged);
  ASSERT_FALSE(no_lattice);
  EXPECT_EQ(no_lattice.error().display(), "MCTC error: Invalid input: periodic effective Coulomb requires a lattice");

  Gfn2EngineSettings solvated = no_dispersion();
  solvated.solvation = SolvationInput{"alpb", "water"};
  auto refused = build_gfn2_engine(solvated, testing::water());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Invalid input: implicit solvation (alpb in water) is not available in this build");

  auto heavy = build_gfn2_engine(no_dispersion(), molecule({1, 87}, {{0, 0, 0}, {1, 0, 0}}));
  ASSERT_FALSE(heavy);
  EXPECT_EQ(heavy.error().display(), "Invalid input: Element with atomic number 87 > 86 (Radon) not supported by GFN2");
}

TEST(Gfn2ModelTest, PeriodicStructureGetsItsEwaldSetup) {
  const double l = 8.0;
  auto m = build_gfn2_engine(no_dispersion(), testing::bohr_structure({8, 1, 1}, {{0, 0, 0}, {1.8, 0, 0}, {-0.4, 1.7, 0}},
                                                                      Mat3{{{l, 0, 0}, {0, l, 0}, {0, 0, l}}}));
  ASSERT_TRUE(m) << m.error().display();
  ASSERT_TRUE(m->coulomb.periodic);
  EXPECT_NEAR(m->coulomb.periodic->volume, l * l * l, 1e-9);
  EXPECT_EQ(m->coulomb.periodic->images.nimg_max, 27u);
}

}  // namespace
}  // namespace zephra::tb
