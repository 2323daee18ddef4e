// Element data of the DFT-D3 dispersion model (Grimme, Antony, Ehrlich, Krieg,
// J. Chem. Phys. 132, 154104 (2010)): reference systems with their coordination numbers and
// C6 coefficients, covalent radii for the coordination number, <r^4>/<r^2> ratios for C8 and
// the pair cut-off radii of the zero-damping and three-body terms.
//
// Coverage: reference C6 data and pair cut-off radii exist for H to Lr (Z = 1..103), covalent
// radii and <r^4>/<r^2> ratios for Z = 1..118. Elements 104..118 have no reference systems: their
// C6 with every partner is zero while they still count in their neighbours' coordination numbers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zephra::dispersion {

// Elements 1..kD3MaxElement carry reference data and pair cut-off radii.
inline constexpr int kD3MaxElement = 103;
// Elements 1..kD3MaxRadiusElement carry covalent radii and <r^4>/<r^2> ratios.
inline constexpr int kD3MaxRadiusElement = 118;
// Largest number of reference systems of any covered element.
inline constexpr int kD3MaxReferences = 7;

// Bohr per Angstrom (the reciprocal of 0.529177210903 Angstrom), the factor of the
// tight-binding engines' D3 model.
inline constexpr double kBohrPerAngstrom = 1.8897261246257702;
// Bohr per Angstrom with which the published pair cut-off radii were converted to Bohr (the
// CODATA 2018 Bohr radius evaluated in double arithmetic); the DFTD3 calculator's pair radii
// reproduce the published Bohr figures with it.
inline constexpr double kPairRadiusBohrPerAngstrom = 1.8897261246204404;

inline bool d3_has_reference_data(int z) { return z >= 1 && z <= kD3MaxElement; }
inline bool d3_has_pair_radius(int za, int zb) { return d3_has_reference_data(za) && d3_has_reference_data(zb); }

// Number of reference systems of element z (0 outside 1..103).
int d3_reference_count(int z);
// Coordination number of reference `ref` of element z (-1 for an unused slot or outside 1..103).
double d3_reference_cn(int z, int ref);
// Reference C6 (Hartree Bohr^6) of reference ra of element za with reference rb of element zb;
// symmetric under exchange of (za, ra) and (zb, rb); 0 outside the covered range.
double d3_reference_c6(int za, int ra, int zb, int rb);

// Covalent radius in Angstrom (Pyykko and Atsumi, Chem. Eur. J. 15, 186 (2009), metals
// reduced by 10 % as in the D3 publication); 0 outside 1..118.
double d3_covalent_radius_angstrom(int z);
// Covalent radius of the coordination number: the radius scaled by 4/3, in Bohr.
double d3_cn_radius(int z);
// <r^4>/<r^2> expectation-value ratio k_Z of element z; 0 outside 1..118.
double d3_r4r2_ratio(int z);
// sqrt(0.5 k_Z sqrt(Z)), the per-element factor of the C8/C6 ratio; 0 outside 1..118.
double d3_r4r2(int z);
// Pair cut-off radius R0_ab in Angstrom; 0 when the pair is not tabulated.
double d3_pair_radius_angstrom(int za, int zb);
// Pair cut-off radius in Bohr as the DFTD3 calculator uses it (converted with
// kPairRadiusBohrPerAngstrom); 0 when not tabulated.
double d3_pair_radius(int za, int zb);

}  // namespace zephra::dispersion
