// Element data of the DFT-D3 dispersion model (Grimme, Antony, Ehrlich, Krieg,
// J. Chem. Phys. 132, 154104 (2010)): reference systems with their coordination numbers and
// C6 coefficients, covalent radii for the coordination number, <r^4>/<r^2> ratios for C8 and
// the pair cut-off radii of the zero-damping and three-body terms.
//
// Coverage: reference C6 data, covalent radii and <r^4>/<r^2> ratios exist for H to Pu
// (Z = 1..94); elements outside that range are refused by the calculators. Pair cut-off radii
// are tabulated for H to Ne (Z = 1..10) only; the terms that need them refuse other pairs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zephra::dispersion {

// Elements 1..kD3MaxElement carry reference data.
inline constexpr int kD3MaxElement = 94;
// Largest number of reference systems of any covered element.
inline constexpr int kD3MaxReferences = 5;
// Elements 1..kD3PairRadiusMaxElement carry pair cut-off radii.
inline constexpr int kD3PairRadiusMaxElement = 10;

// Bohr per Angstrom (the reciprocal of 0.529177210903 Angstrom).
inline constexpr double kBohrPerAngstrom = 1.8897261246257702;

inline bool d3_has_reference_data(int z) { return z >= 1 && z <= kD3MaxElement; }
inline bool d3_has_pair_radius(int za, int zb) {
  return za >= 1 && zb >= 1 && za <= kD3PairRadiusMaxElement && zb <= kD3PairRadiusMaxElement;
}

// Number of reference systems of element z (0 outside 1..94).
int d3_reference_count(int z);
// Coordination number of reference `ref` of element z (-1 for an unused slot or outside 1..94).
double d3_reference_cn(int z, int ref);
// Reference C6 (Hartree Bohr^6) of reference ra of element za with reference rb of element zb;
// symmetric under exchange of (za, ra) and (zb, rb); 0 outside the covered range.
double d3_reference_c6(int za, int ra, int zb, int rb);

// Covalent radius in Angstrom (Pyykko and Atsumi, Chem. Eur. J. 15, 186 (2009), metals
// reduced by 10 % as in the D3 publication); 0 outside 1..94.
double d3_covalent_radius_angstrom(int z);
// Covalent radius of the coordination number: the radius scaled by 4/3, in Bohr.
double d3_cn_radius(int z);
// <r^4>/<r^2> expectation-value ratio k_Z of element z; 0 outside 1..94.
double d3_r4r2_ratio(int z);
// sqrt(0.5 k_Z sqrt(Z)), the per-element factor of the C8/C6 ratio; 0 outside 1..94.
double d3_r4r2(int z);
// Pair cut-off radius R0_ab in Angstrom; 0 when the pair is not tabulated.
double d3_pair_radius_angstrom(int za, int zb);
// Pair cut-off radius in Bohr as the dispersion calculator uses it; 0 when not tabulated.
double d3_pair_radius(int za, int zb);

}  // namespace zephra::dispersion
