// The DFTD3 calculator behind the native calculator interface: requests, cache and results.
#include <gtest/gtest.h>

#include "zephra/core/native_atoms.hpp"
#include "zephra/dispersion/d3_calculator.hpp"

namespace zephra::dispersion {
namespace {

NativeAtoms water_dimer() {
  auto s = AtomicStructure::from_numbers_and_positions(
      {8, 1, 1, 8, 1, 1},
      {{0.0, 0.0, 0.0}, {1.81, 0.0, 0.0}, {-0.45, 1.75, 0.1}, {5.4, 0.3, -0.2}, {6.0, 1.9, 0.4}, {6.1, -1.1, 0.8}});
  EXPECT_TRUE(s);
  return NativeAtoms::from_structure(std::move(*s));
}

std::vector<std::string> names(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

TEST(D3Calculator, Identity) {
  auto calc = build_d3_calculator("PBE", "");
  ASSERT_TRUE(calc);
  EXPECT_EQ((*calc)->name(), "DFT-D3");
  EXPECT_EQ((*calc)->backend(), "pellic");
  EXPECT_EQ((*calc)->implemented_properties(), names({"energy", "forces", "gradient", "stress"}));
  EXPECT_EQ((*calc)->hessian(water_dimer()).error().display(), "calculator did not return requested property: hessian");
  auto bad = build_d3_calculator("B3LYP", "");
  EXPECT_EQ(bad.error().display(), "invalid input: no recommended DFT-D3 correction is registered for method 'B3LYP'");
}

TEST(D3Calculator, RequestChecks) {
  auto calc = std::move(*build_d3_calculator("PBE", "bj"));
  NativeAtoms molecule = water_dimer();
  NativeAtoms no_cell = water_dimer();
  no_cell.pbc = {true, false, false};
  struct Case { NativeAtoms* atoms; std::vector<std::string> names; std::string error; };
  const Case cases[] = {
      {&molecule, names({"energy", "dipole"}), "calculator did not return requested property: dipole"},
      {&molecule, names({"Energy"}), "calculator did not return requested property: Energy"},
      {&molecule, names({""}), "calculator did not return requested property: "},
      {&molecule, names({"stress"}), "invalid input: DFT-D3 stress requires a cell; a molecule has no volume to divide by"},
      {&no_cell, names({"energy"}), "invalid input: periodic DFT-D3 calculation requires a cell"},
  };
  for (const Case& c : cases) {
    auto r = calc->calculate(*c.atoms, c.names);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
  }
  EXPECT_EQ(calc->evaluations(), 0u);
}

TEST(D3Calculator, CacheAndResults) {
  auto calc = std::move(*build_d3_calculator("PBE", "bj"));
  NativeAtoms atoms = water_dimer();
  auto e = calc->calculate(atoms, names({"energy"}));
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->forces || e->gradient || e->stress);
  double sum = 0.0;
  for (double x : e->energy_terms) sum += x;
  EXPECT_NEAR(sum, e->energy, 1e-15);
  EXPECT_EQ(calc->evaluations(), 1u);
  // The cached energy-only result has no forces: a forces request recomputes.
  auto f = calc->calculate(atoms, names({"forces"}));
  ASSERT_TRUE(f && f->forces && f->gradient);
  EXPECT_EQ(calc->evaluations(), 2u);
  EXPECT_EQ(f->energy, e->energy);
  auto again = calc->calculate(atoms, names({"forces"}));
  EXPECT_EQ(calc->evaluations(), 2u);
  EXPECT_EQ(again->forces->data, f->forces->data);
  for (int c = 0; c < 3; ++c) {
    double total = 0.0;
    for (std::size_t i = 0; i < 6; ++i) total += (*f->forces)(i, c);
    EXPECT_NEAR(total, 0.0, 1e-14);
  }
  // A moved atom is a new geometry.
  auto moved = atoms.clone();
  moved.structure.positions[3][0] += 0.1;
  auto g = calc->calculate(moved, names({"gradient"}));
  ASSERT_TRUE(g && g->gradient && g->forces);
  EXPECT_EQ(calc->evaluations(), 3u);
  EXPECT_EQ((*g->gradient)(0, 0), -(*g->forces)(0, 0));
  EXPECT_FALSE(g->stress);
}

TEST(D3Calculator, StressOfAPeriodicCell) {
  auto calc = std::move(*build_d3_calculator("PBE", "bj"));
  NativeAtoms atoms = water_dimer();
  const zephra::Mat3 cell{{{14.0, 0.0, 0.0}, {1.0, 13.0, 0.0}, {0.5, -0.4, 12.0}}};
  atoms.set_cell(cell, {true, true, true});
  auto r = calc->calculate(atoms, names({"gradient"}));
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(r->stress && r->forces);
  EXPECT_TRUE(r->stress->has_shape(3, 3));
  EXPECT_NEAR((*r->stress)(0, 1), (*r->stress)(1, 0), 1e-14);
  auto s = calc->calculate(atoms, names({"stress"}));
  EXPECT_EQ(calc->evaluations(), 1u);
  EXPECT_EQ(s->stress->data, r->stress->data);
  // A cell without periodic axes gives the molecular energy and still a stress over the box.
  NativeAtoms boxed = water_dimer();
  boxed.set_cell(cell, {false, false, false});
  auto b = calc->calculate(boxed, names({"stress"}));
  auto m = calc->calculate(water_dimer(), names({"energy"}));
  ASSERT_TRUE(b && m && b->stress);
  EXPECT_EQ(b->energy, m->energy);
}

TEST(D3Calculator, BuiltByTheFactory) {
  register_d3_engine();
  struct Case { Dftd3Spec spec; std::string error; };
  const Case cases[] = {
      {{"PBE", ""}, ""},
      {{"b3-lyp", "D3-BJ"}, ""},
      {{"B3LYP", ""}, "invalid input: no recommended DFT-D3 correction is registered for method 'B3LYP'"},
      {{"pbe", "D3(BJ)"},
       "invalid input: failed to load DFT-D3 parameters for method 'pbe' and variant 'D3(BJ)': Variant 'd3(bj)' not "
       "found for this method"},
  };
  for (const Case& c : cases) {
    auto calc = build_native_calculator(CalcSpec(c.spec), water_dimer(), nullptr);
    if (c.error.empty()) {
      ASSERT_TRUE(calc) << calc.error().display();
      EXPECT_EQ((*calc)->name(), "DFT-D3");
      auto r = (*calc)->calculate(water_dimer(), names({"energy"}));
      ASSERT_TRUE(r);
      EXPECT_LT(r->energy, 0.0);
    } else {
      ASSERT_FALSE(calc);
      EXPECT_EQ(calc.error().display(), c.error);
    }
  }
}

}  // namespace
}  // namespace zephra::dispersion
