// The XTB calculator adapter: periodic masks, stress from the virial (finite strain, wrapped
// atoms, cell refusals), the magnetic-moment threshold, the dipole from the retained state, the
// refusals of the parts this build lacks, and engine reuse.
#include <gtest/gtest.h>

#include <cmath>

#include "tb_fixtures.hpp"
#include "zephra/tb/tb_calculator.hpp"

namespace zephra::tb {
namespace {

NativeAtoms native(const AtomicStructure& s, Pbc pbc = {false, false, false}) {
  NativeAtoms a;
  a.structure = s;
  a.pbc = pbc;
  return a;
}

TEST(TbCalculatorChecks, PeriodicMasks) {
  const Mat3 cell{{{8, 0, 0}, {0, 8, 0}, {0, 0, 8}}};
  const AtomicStructure h2 = testing::bohr_structure({1, 1}, {{0, 0, 0}, {1.4, 0, 0}}, cell);
  struct Case {
    Pbc pbc;
    bool ok;
    const char* text;
  };
  const Case cases[] = {
      {{true, false, false}, true, ""},
      {{true, true, false}, true, ""},
      {{false, true, true}, false, "invalid input: XTB cannot encode periodic-axis mask [false, true, true]"},
      {{true, false, true}, false, "invalid input: XTB cannot encode periodic-axis mask [true, false, true]"},
  };
  for (const Case& c : cases) {
    auto r = check_tb_periodicity(native(h2, c.pbc));
    EXPECT_EQ(static_cast<bool>(r), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().display(), c.text);
    }
  }
  AtomicStructure no_cell = h2;
  no_cell.lattice.reset();
  EXPECT_EQ(check_tb_periodicity(native(no_cell, {true, true, true})).error().display(),
            "invalid input: periodic XTB calculations require a cell");
}

Gfn2Model engine_for(const AtomicStructure& s) {
  Gfn2EngineSettings settings;
  settings.dispersion = 0;
  return std::move(build_gfn2_engine(settings, s)).value();
}

Array2 gradient_of(const ClassicalTerms& t) {
  Array2 g = Array2::zeros(t.gradient->size() / 3, 3);
  g.data = *t.gradient;
  return g;
}

// A small LiH rock-salt-like cell; the repulsion term gives energy, gradient and virial.
AtomicStructure crystal() {
  const Mat3 cell{{{4.0, 0.2, 0.0}, {0.0, 4.2, 0.1}, {0.3, 0.0, 4.1}}};
  return testing::bohr_structure({3, 1}, {{0.1, 0.2, 0.0}, {2.0, 2.1, 1.9}}, cell);
}

TEST(TbCalculatorStress, FiniteStrainAndWrapping) {
  const AtomicStructure s = crystal();
  const Gfn2Model model = engine_for(s);
  auto base = gfn2_repulsion(s, model, true);
  ASSERT_TRUE(base);
  auto sigma = gfn2_stress(s, gradient_of(*base), *base->virial);
  ASSERT_TRUE(sigma) << sigma.error().display();
  const double h = 1e-5;
  const double volume = std::abs(s.lattice->volume);
  for (std::size_t a = 0; a < 3; ++a)
    for (std::size_t b = 0; b < 3; ++b) {
      // Symmetric strain e_ab = e_ba = h/2 applied to positions and cell rows.
      auto strained = [&](double sign) {
        AtomicStructure t = s;
        auto apply = [&](Vec3 r) {
          Vec3 out = r;
          out[a] += sign * 0.5 * h * r[b];
          out[b] += sign * 0.5 * h * r[a];
          return out;
        };
        for (auto& r : t.positions) r = apply(r);
        Mat3 m = t.lattice->matrix;
        for (auto& row : m) row = apply(row);
        t.lattice = Lattice::from_matrix(m);
        return gfn2_repulsion(t, model, false)->energy;
      };
      const double fd = (strained(1.0) - strained(-1.0)) / (2 * h) / volume;
      EXPECT_NEAR((*sigma)(a, b), fd, 1e-9) << a << b;
    }
  // Wrapping an atom by a lattice vector changes neither the energy nor the stress.
  AtomicStructure wrapped = s;
  for (std::size_t k = 0; k < 3; ++k) wrapped.positions[1][k] += s.lattice->matrix[0][k] - s.lattice->matrix[2][k];
  auto w = gfn2_repulsion(wrapped, model, true);
  auto sigma_w = gfn2_stress(wrapped, gradient_of(*w), *w->virial);
  ASSERT_TRUE(sigma_w);
  EXPECT_NEAR(w->energy, base->energy, 1e-12);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(sigma_w->data[i], sigma->data[i], 1e-12);
}

TEST(TbCalculatorStress, CellRefusals) {
  const std::array<double, 9> virial{1, 0, 0, 0, 1, 0, 0, 0, 1};
  const Array2 g = Array2::zeros(2, 3);
  const AtomicStructure molecule = testing::bohr_structure({1, 1}, {{0, 0, 0}, {1.4, 0, 0}});
  EXPECT_EQ(gfn2_stress(molecule, g, virial).error().display(), "invalid input: periodic stress requires a cell");
  const AtomicStructure flat =
      testing::bohr_structure({1, 1}, {{0, 0, 0}, {1.4, 0, 0}}, Mat3{{{4, 0, 0}, {8, 0, 0}, {0, 0, 4}}});
  EXPECT_EQ(gfn2_stress(flat, g, virial).error().display(),
            "invalid input: periodic stress requires a positive finite cell volume");
  EXPECT_EQ(gfn2_stress(flat, Array2::zeros(3, 3), virial).error().display(),
            "invalid input: gradient shape mismatch for stress: got [3, 3], expected [2, 3]");
  const AtomicStructure left =
      testing::bohr_structure({1, 1}, {{0, 0, 0}, {1.4, 0, 0}}, Mat3{{{0, 4, 0}, {4, 0, 0}, {0, 0, 2}}});
  auto s = gfn2_stress(left, g, virial);
  ASSERT_TRUE(s);
  EXPECT_DOUBLE_EQ((*s)(0, 0), 1.0 / 32.0);
}

TEST(TbCalculatorRequest, MagneticMomentThreshold) {
  EXPECT_FALSE(requested_magnetic_moments({0.0, 1e-15, -1e-15}).has_value());
  auto sent = requested_magnetic_moments({0.0, 1e-13});
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, (std::vector<double>{0.0, 1e-13}));
}

TEST(TbCalculatorDipole, FromRetainedState) {
  const AtomicStructure s = testing::bohr_structure({8, 1}, {{0, 0, 0}, {0, 0, 1.8}});
  ElectronicState state;
  EXPECT_EQ(tb_molecular_dipole(s, state).error().display(), "calculator did not return requested property: dipole charges");
  state.qat = {{-0.4, 0.4}};
  EXPECT_EQ(tb_molecular_dipole(s, state).error().display(), "calculator did not return requested property: atomic dipoles");
  state.dpat = {linalg::Matrix(3, 1)};
  EXPECT_EQ(tb_molecular_dipole(s, state).error().display(),
            "calculator did not return requested property: dipole wavefunction channels do not match atoms");
  state.dpat = {linalg::Matrix(3, 2)};
  state.dpat[0](2, 0) = 0.1;
  auto mu = tb_molecular_dipole(s, state);
  ASSERT_TRUE(mu);
  EXPECT_DOUBLE_EQ((*mu)[2], 0.4 * 1.8 + 0.1);
  EXPECT_EQ((*mu)[0], 0.0);
}

TEST(TbCalculatorBuild, RefusalsAndEngineReuse) {
  const NativeAtoms water = native(testing::water());
  XtbSpec gxtb;
  gxtb.method = "gxtb";
  EXPECT_EQ(build_tb_engine_calculator(gxtb, water).error().display(),
            "invalid input: backend unavailable: g-xTB needs its element parameter tables, which this build lacks");

  auto calc = TbCalculator::build(XtbSpec{}, water);
  ASSERT_TRUE(calc);
  EXPECT_EQ((*calc)->name(), "GFN2-xTB");
  EXPECT_EQ((*calc)->backend(), "valtic");
  const std::vector<std::string> energy{"energy"};
  auto r = (*calc)->calculate(water, energy);
  ASSERT_FALSE(r);  // the missing pieces are named, never a partial energy
  EXPECT_NE(r.error().display().find("not available in this build"), std::string::npos) << r.error().display();
  EXPECT_EQ((*calc)->engine_builds(), 1u);
  EXPECT_TRUE((*calc)->retained_state().has_value());

  NativeAtoms moved = water;
  moved.structure.positions[1][0] += 0.05;
  ASSERT_FALSE((*calc)->calculate(moved, energy));
  EXPECT_EQ((*calc)->engine_builds(), 2u);
  EXPECT_EQ((*calc)->runs_started(), 2u);
  ASSERT_FALSE((*calc)->calculate(moved, energy));
  EXPECT_EQ((*calc)->engine_builds(), 2u);

  EXPECT_EQ((*calc)->native_excitations(water, ExcitationRequest{}).error().display(), "sTDA parameters unavailable");

  // Reference state: nothing saved when the force run cannot happen; restore needs a saved state.
  auto saved = (*calc)->save_reference_state(water);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().display().find("not available in this build"), std::string::npos);
  EXPECT_FALSE((*calc)->has_reference_state());
  EXPECT_EQ((*calc)->restore_reference_state().error().display(),
            "calculator did not return requested property: saved reference electronic state");
  (*calc)->clear_reference_state();
  EXPECT_FALSE((*calc)->has_reference_state());
}

}  // namespace
}  // namespace zephra::tb
