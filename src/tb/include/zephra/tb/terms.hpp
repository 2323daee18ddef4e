// Energy terms shared by the tight-binding SCF: GFN2 multipole potentials, the homogeneous
// external field, the spin-polarisation term, the classical pair geometry and the halogen-bond
// correction. Atomic units: Hartree, Bohr, elementary charges; field in Hartree/(e Bohr).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "zephra/core/atomic_structure.hpp"
#include "zephra/linalg/matrix.hpp"
#include "zephra/tb/basis_set.hpp"
#include "zephra/tb/electronic_state.hpp"
#include "zephra/tb/scf_support.hpp"
#include "zephra/tb/tb_error.hpp"

namespace zephra::tb {

// ---- Spin polarisation --------------------------------------------------------------------

// E = 1/2 sum_A sum_{j,k in shells of A} m_j W_A[k][j] m_k with the shell magnetisation m (the
// second channel of qsh).
struct SpinPolarization {
  std::vector<std::uint64_t> nsh_at, ish_at, id_at;
  std::vector<linalg::Matrix> matrices;  // per species, nsh_id x nsh_id
};
// Per-species matrices of the GFN2 spin constants over the species' shells (-1 everywhere for an
// atomic number outside 1..86).
SpinPolarization gfn2_shell_pair_table(const AtomicStructure& structure, const BasisSet& basis);
std::vector<double> spin_polarization_atom_energies(const SpinPolarization& term, std::size_t nat,
                                                    const ElectronicState& state);
// Adds dE/dm to the second channel of the shell potential.
void add_spin_polarization_potential(const SpinPolarization& term, std::size_t nat, const ElectronicState& state,
                                     TbPotential& potential);

// ---- Classical pair geometry and halogen bonds --------------------------------------------

struct ClassicalPairGeometry {
  std::vector<std::uint64_t> species;          // distinct atomic numbers, first occurrence first
  std::vector<std::uint64_t> species_of_atom;
  linalg::Matrix positions;                    // 3 x nat
  std::vector<Vec3> translations;              // at least the zero translation
};
// Translations by whole lattice vectors along the leading periodic axes: c_k = floor(cutoff /
// |a_k|) images each way (m1 outermost); the zero translation alone for a molecule. A cell too
// small for the cut-off is refused instead of listing an unbounded number of images:
// InvalidInput "classical pair cut-off of {} Bohr needs more than {} lattice translations".
TbResult<std::vector<Vec3>> classical_translations(const AtomicStructure& structure, double cutoff);
TbResult<ClassicalPairGeometry> new_classical_pair_geometry(const AtomicStructure& structure, double cutoff);

struct HalogenBondParameters {
  std::vector<bool> donor, acceptor;   // per atom
  std::vector<double> strength;        // per atom (Hartree)
  std::vector<double> radius;          // per atom (Bohr)
  double k = 1.0;                      // weight of the attractive sixth-power term
  double cutoff = 20.0;                // Bohr
};
// The GFN2 values: strength 0, radius = covalent radius B, acceptors N O P S, donors Cl Br I At.
HalogenBondParameters gfn2_halogen_bond_parameters(const AtomicStructure& structure);
// Adds E = f_A (rho^12 - k rho^6) / (1 + rho^12) (0.5 - 0.25 c)^6 of every donor-acceptor contact
// to the donor's energy, and its derivatives to the gradient (nat x 3 row per atom) and virial
// (3 x 3 row-major) when given.
// Empty gradient or virial spans are not filled. Fails only with the translation refusal.
TbStatus halogen_bond_correction(const HalogenBondParameters& parameters, const AtomicStructure& structure,
                                 std::span<double> atom_energies, std::span<double> gradient, std::span<double> virial);
// M += w v v^T (M 3 x 3 row-major).
void add_scaled_outer_product(std::span<double> m, const Vec3& v, double w);

// ---- GFN2 multipoles ----------------------------------------------------------------------

// The multipole operator of one geometry: pair records of a molecule, or dense kernels.
struct MultipolePair {
  Vec3 r{};           // R_a - R_b
  double g3 = 0.0;    // damped 1/r^3
  double g5 = 0.0;    // damped 1/r^5
};
struct MoleculeMultipoles {
  std::size_t nat = 0;
  std::vector<MultipolePair> pairs;  // a < b at a (2 nat - a - 1) / 2 + (b - a - 1)
  static std::size_t pair_index(std::size_t nat, std::size_t a, std::size_t b) {
    return a * (2 * nat - a - 1) / 2 + (b - a - 1);
  }
};
struct DenseMultipoles {
  std::size_t nat = 0;
  std::vector<double> ksd;  // 3 x nat x nat
  std::vector<double> kdd;  // 3 x nat x 3 x nat
  std::vector<double> ksq;  // 6 x nat x nat
};
using MultipoleOperator = std::variant<MoleculeMultipoles, DenseMultipoles>;

// Charges, dipoles (3 x nat) and quadrupoles (6 x nat) of spin channel 0 of a state.
struct MultipoleChannel {
  std::span<const double> charges;
  const linalg::Matrix* dipoles = nullptr;
  const linalg::Matrix* quadrupoles = nullptr;
};
TbResult<MultipoleChannel> select_multipole_channel(const ElectronicState& state, std::size_t nat);
// Adds the dipole (3 x nat) and quadrupole (6 x nat) potentials of the charges and moments.
// With zero potentials on entry, sum mu . Vdp is the charge-dipole plus dipole-dipole energy and
// sum Theta . Vqp the charge-quadrupole energy. Shape refusals name the argument.
TbStatus gfn2_multipole_potential(const MultipoleOperator& op, std::span<const double> q, const linalg::Matrix& mu,
                                  const linalg::Matrix& theta, linalg::Matrix& vdp, linalg::Matrix& vqp);

// ---- External electric field --------------------------------------------------------------

struct ElectricField {
  Vec3 direction{};
  double strength = 0.0;
  // F = s d / |d|; zero for a zero direction.
  Vec3 vector() const;
};
// vat_i -= F . R_i and vdp_i -= F in the first spin channel.
TbStatus add_electric_field_potential(const ElectricField& field, const AtomicStructure& structure,
                                      TbPotential& potential);
// E = -sum_i (q_i F . R_i + F . mu_i) from qat[0] and dpat[0].
TbResult<double> electric_field_energy(const ElectricField& field, const AtomicStructure& structure,
                                       const ElectronicState& state);

struct MolecularPolarizability {
  std::array<double, 9> tensor_au{};  // row-major
  double isotropic_au = 0.0;
  double anisotropy_au = 0.0;
  double field_au = 0.0;
  double max_asymmetry_au = 0.0;
};
MolecularPolarizability summarize_polarizability(const std::array<double, 9>& alpha, double field_strength);

}  // namespace zephra::tb
