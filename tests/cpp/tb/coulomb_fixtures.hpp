// GFN2 structures with the basis and shell Coulomb model the electrostatics tests build on.
#pragma once

#include <gtest/gtest.h>

#include "tb_fixtures.hpp"
#include "zephra/tb/gfn2_model.hpp"
#include "zephra/tb/shell_coulomb.hpp"

namespace zephra::tb::testing {

struct CoulombSystem {
  AtomicStructure structure;
  BasisSet basis;
  EffectiveCoulombModel model;
};
inline CoulombSystem coulomb_system(AtomicStructure s) {
  auto m = build_gfn2_basis(s);
  EXPECT_TRUE(m) << m.error().display();
  return {std::move(s), m->basis, effective_coulomb_model(m->coulomb)};
}

// Water in a triclinic cell, and the same atoms as a molecule (Bohr).
inline const Mat3 kWaterCell{Vec3{7.0, 0.0, 0.0}, Vec3{1.2, 6.5, 0.0}, Vec3{-0.8, 0.9, 7.4}};
inline AtomicStructure water_cell() {
  return bohr_structure({8, 1, 1}, {{0.1, 0.2, 0.3}, {1.9, 0.1, 0.2}, {-0.35, 1.85, 0.1}}, kWaterCell);
}
inline AtomicStructure water_molecule_bohr() {
  return bohr_structure({8, 1, 1}, {{0.1, 0.2, 0.3}, {1.9, 0.1, 0.2}, {-0.35, 1.85, 0.1}});
}

}  // namespace zephra::tb::testing
