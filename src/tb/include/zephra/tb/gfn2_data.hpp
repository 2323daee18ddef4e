// The built-in GFN2-xTB element data (Z = 1 .. 86), the repulsion parameter record, the global
// constants of the model and the STO-nG expansion of Slater shells.
//
// Units: Hartree and Bohr. Per-shell fields follow the element's shell slots (iron: 3d, 4s, 4p);
// per-l fields are indexed by the angular momentum 0, 1, 2.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "zephra/support/errors.hpp"

namespace zephra::tb {

struct Gfn2ElementData {
  unsigned nshell = 0;                       // valence shells (0 for Z = 0)
  std::array<unsigned, 3> n{};               // principal quantum number per shell slot
  std::array<unsigned, 3> l{};               // angular momentum per shell slot
  std::array<unsigned, 3> nprim{};           // STO-nG length per shell slot
  std::array<double, 3> zeta{};              // Slater exponent per shell slot
  std::array<double, 3> selfenergy{};        // atomic level per shell slot (Hartree)
  std::array<double, 3> kcn{};               // CN shift of the level, by l (Hartree)
  std::array<double, 3> shpoly{};            // shell polynomial coefficient, by l
  std::array<double, 3> refocc{};            // reference occupation, by l
  std::array<double, 3> shell_hubbard_scaling{};  // hardness of shell l: hubbard (1 + scaling[l])
  double hubbard = 0.0;                      // chemical hardness (Hartree)
  double hubbard_derivative = 0.0;           // third-order derivative of the hardness
  double dipole_kernel = 0.0;                // on-site dipole exchange-correlation kernel
  double quadrupole_kernel = 0.0;            // on-site quadrupole exchange-correlation kernel
  double multipole_valence_cn = 0.0;         // valence CN of the multipole damping radius
  double multipole_radius = 0.0;             // multipole damping radius (Bohr)
  double covalent_radius_a = 0.0;            // per-species covalent radius (Bohr)
  double covalent_radius_b = 0.0;            // Pyykko-Atsumi single-bond radius (Bohr)
  std::array<double, 6> spin_constants{};    // W(l, l'): (s,s) (s,p) (p,p) (s,d) (p,d) (d,d)
  double electronegativity = 0.0;            // Pauling (He 3.0, Ne 4.5, Ar 3.5)
  double repulsion_alpha = 0.0;
  double repulsion_zeff = 0.0;
};

inline constexpr unsigned kGfn2MaxElement = 86;

// Row of atomic number z (0 .. 86; row 0 is empty). Callers check the range first.
const Gfn2ElementData& gfn2_element(unsigned z);
// W(l, l') from the packed spin constants; 0 when either l is above 2.
double gfn2_spin_constant(unsigned z, unsigned l1, unsigned l2);

// Global constants of the model.
inline constexpr double kGfn2ShellPairSs = 1.85;
inline constexpr double kGfn2ShellPairPp = 2.23;
inline constexpr double kGfn2ShellPairDd = 2.23;
inline constexpr double kGfn2ShellPairSd = 2.0;
inline constexpr double kGfn2ShellPairPd = 2.0;
inline constexpr double kGfn2EnScale = 0.02;        // electronegativity scaling of H0
inline constexpr double kGfn2ZetaPower = 0.5;       // power of the Slater-exponent factor
// k(l, l') of the H0 shell-pair scaling: s-s 1.85; p-p and d-d 2.23; s-p their mean; s-d, p-d 2.0.
double gfn2_shell_pair_scaling(unsigned l1, unsigned l2);

// The repulsion parameters, built afresh for every structure model.
struct Gfn2Parameters {
  std::vector<double> repulsion_alpha;  // 86 values, Z = 1 .. 86
  std::vector<double> repulsion_zeff;   // 86 values
  double repulsion_kexp = 1.5;          // distance exponent of the repulsion damping
  double repulsion_rexp = 1.0;          // power of the distance in the denominator
  double repulsion_kexp_light = 1.0;    // exponent when both atomic numbers are below 3

  static Gfn2Parameters create();
  // Position min(max(Z - 1, 0), 85): atomic number 0 reads hydrogen's values.
  static std::size_t lookup_index(std::uint64_t z);
  double alpha(std::uint64_t z) const { return repulsion_alpha[lookup_index(z)]; }
  double zeff(std::uint64_t z) const { return repulsion_zeff[lookup_index(z)]; }
};

// STO-nG expansion of a Slater shell (n, l, zeta) into nprim Gaussians: the exponents and the
// contraction coefficients with the primitive normalisation folded in,
//   c_i (2 a_i / pi)^(3/4) (4 a_i)^(l/2) / sqrt((2l - 1)!!).
// Shells 1s..5s, 2p..5p, 3d..5d, 4f, 5f, 5g with 1..6 primitives; 6s and 6p with exactly 6.
struct StoNgShell {
  std::vector<double> exponents;
  std::vector<double> coefficients;
};
StructureResult<StoNgShell> expand_slater_sto_ng(unsigned n, unsigned l, unsigned nprim, double zeta);

}  // namespace zephra::tb
