// Water (O at z = 0.225373 Bohr, H at y = ±1.442312, z = −0.901495) in def2-SVP and def2-TZVP as
// positioned shells whose contracted functions have unit norm, as the basis library builds them.
#pragma once

#include <array>
#include <span>
#include <vector>

#include "eri_test_support.hpp"

namespace zephra::qc::test {

struct RawShell {
  std::size_t l;
  std::array<double, 3> center;
  std::vector<double> exponents, coefficients;
};
inline const RawShell kWaterSvp[] = {
#define ZEPHRA_WATER_DEF2_SVP
#include "water_def2_basis.inc"
#undef ZEPHRA_WATER_DEF2_SVP
};
inline const RawShell kWaterTzvp[] = {
#define ZEPHRA_WATER_DEF2_TZVP
#include "water_def2_basis.inc"
#undef ZEPHRA_WATER_DEF2_TZVP
};

// The shells of `raw`, spherical or Cartesian, every centre moved by `shift` (Bohr).
inline std::vector<PositionedShell> water(std::span<const RawShell> raw, bool spherical = true,
                                          std::array<double, 3> shift = {0, 0, 0}) {
  std::vector<PositionedShell> shells;
  for (const RawShell& r : raw) {
    const std::array<double, 3> c = {r.center[0] + shift[0], r.center[1] + shift[1], r.center[2] + shift[2]};
    const TestShell unit = contraction_normalised(r.l, c, r.exponents, r.coefficients);
    const TestShell prim = primitive_normalised(r.l, c, r.exponents, r.coefficients);
    std::vector<double> scaled = r.coefficients;
    for (double& x : scaled) x *= unit.coefficients[0] / prim.coefficients[0];
    shells.push_back(*normalize_shell_coefficients(r.l, c, r.exponents, scaled, spherical));
  }
  return shells;
}

}  // namespace zephra::qc::test
