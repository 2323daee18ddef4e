// The isotropic shell-resolved second-order electrostatics of the tight-binding methods,
// E = 1/2 sum_st q_s J_st q_t, for molecules (generalized-mean "gamma" kernel between shells of
// different atoms, pair Hubbard values on one atom) and for cells (Ewald summation), with the
// cached potential J q and the on-site third-order term. Units: Bohr, Hartree, elementary charges.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "zephra/core/atomic_structure.hpp"
#include "zephra/linalg/matrix.hpp"
#include "zephra/tb/basis_set.hpp"
#include "zephra/tb/electronic_state.hpp"
#include "zephra/tb/gfn2_model.hpp"
#include "zephra/tb/multipole_ewald.hpp"
#include "zephra/tb/periodic.hpp"
#include "zephra/tb/scf_support.hpp"
#include "zephra/tb/tb_error.hpp"

namespace zephra::tb {

// A read-only vector with a stride (in elements).
struct ConstVecView {
  const double* data = nullptr;
  std::size_t size = 0;
  std::ptrdiff_t stride = 1;
  ConstVecView() = default;
  ConstVecView(const double* d, std::size_t n, std::ptrdiff_t s = 1) : data(d), size(n), stride(s) {}
  ConstVecView(const std::vector<double>& v) : data(v.data()), size(v.size()), stride(1) {}  // NOLINT
  double operator[](std::size_t i) const { return data[static_cast<std::ptrdiff_t>(i) * stride]; }
};
struct VecView {
  double* data = nullptr;
  std::size_t size = 0;
  std::ptrdiff_t stride = 1;
  VecView() = default;
  VecView(double* d, std::size_t n, std::ptrdiff_t s = 1) : data(d), size(n), stride(s) {}
  VecView(std::vector<double>& v) : data(v.data()), size(v.size()), stride(1) {}  // NOLINT
  double& operator[](std::size_t i) const { return data[static_cast<std::ptrdiff_t>(i) * stride]; }
};

// Pair Hubbard tensor H[slot b][slot a][species b][species a] (Hartree).
struct HubbardTensor {
  std::array<std::size_t, 4> shape{};
  std::vector<double> values;
  bool covers(std::size_t a, std::size_t b, std::size_t c, std::size_t d) const {
    return a < shape[0] && b < shape[1] && c < shape[2] && d < shape[3];
  }
  double at(std::size_t a, std::size_t b, std::size_t c, std::size_t d) const {
    return values[((a * shape[1] + b) * shape[2] + c) * shape[3] + d];
  }
};

// The model of the shell Coulomb term. With `exponential_hubbard` the pair value grows with
// distance as eta exp(kappa r); the periodic kernel switches from gamma to 1/r over the last Bohr
// before `switch_radius`.
struct EffectiveCoulombModel {
  bool exponential_hubbard = false;
  double hubbard_exponent = 0.0;                        // kappa (1/Bohr)
  std::optional<std::vector<std::uint64_t>> atom_types; // species per atom; else the atomic number
  double switch_radius = 10.0;                          // Bohr
  double kernel_exponent = 2.0;                         // g
  std::optional<HubbardTensor> hubbard;
};
// The model of a GFN2 engine's Coulomb record: plain kernel, its exponent, species and pair
// hardness (slots x slots x species x species), switch radius 10 Bohr.
EffectiveCoulombModel effective_coulomb_model(const EffectiveCoulombRecord& record);

// Ewald set-up of one cell.
struct PeriodicShellCoulomb {
  std::vector<Vec3> direct_translations;      // within the real-space cut-off, origin first
  std::vector<Vec3> reciprocal_translations;  // within the reciprocal cut-off, origin removed
  WignerSeitzCell wigner_seitz;
  std::uint64_t fingerprint = 0;
  double alpha = 0.0;   // splitting parameter (1/Bohr)
  double volume = 0.0;  // Bohr^3
};

// Nothing for a molecule. Refusals: InvalidInput "periodic shell Coulomb requires a lattice",
// "periodic shell Coulomb lattice has zero volume", "periodic shell Coulomb cell is too small: {}
// translations exceed {}" (the work cap of the Ewald sums); Numerical "failed to determine
// periodic shell Coulomb Ewald splitting parameter"; External "failed to build direct lattice
// translations: {}", "failed to build reciprocal lattice translations: {}". Every periodic
// dimension count builds the three-dimensional sum.
TbResult<std::optional<PeriodicShellCoulomb>> periodic_shell_coulomb(const AtomicStructure& structure);

// Kernels shared by the matrix, its Hubbard derivative and its gradients.
// gamma(r; eta) = (r^g + eta~^-g)^(-1/g), eta~ = max(eta exp(kappa r), 1e-12) when exponential.
double shell_gamma(const EffectiveCoulombModel& model, double r, double eta);
// The real-space switch: 1 below r_sw - 1, 0 above r_sw, a quintic step between.
double shell_switch(double r, double switch_radius);

// J (nsh x nsh, symmetric). For a cell without a set-up one is built for the call. Refusals:
// InvalidInput "effective Coulomb model has no Hubbard tensor", the set-up's refusals,
// "periodic shell Coulomb requires periodic geometry"; a tensor or type table that does not cover
// the structure is InvalidInput naming the broken invariant.
TbResult<linalg::Matrix> build_shell_coulomb_matrix(const EffectiveCoulombModel& model,
                                                    const AtomicStructure& structure, const BasisSet& basis,
                                                    const PeriodicShellCoulomb* setup = nullptr);

// dJ_st / d eta_st elementwise; `owner` keeps the cell's set-up while the fingerprint matches.
TbResult<linalg::Matrix> shell_coulomb_hubbard(std::optional<PeriodicShellCoulomb>& owner,
                                               const EffectiveCoulombModel& model, const AtomicStructure& structure,
                                               const BasisSet& basis);

// J of one geometry with the charges and potential of its last refresh.
struct ShellCoulombCache {
  std::vector<double> stored_charges;
  linalg::Matrix matrix;
  std::vector<double> potential;
  std::optional<PeriodicShellCoulomb> periodic;
  std::size_t stored_count = 0;
  bool valid = false;
};

// Builds J (and the cell set-up); refusal "shell Coulomb matrix has shape ({}, {}), expected ({}, {})".
TbResult<ShellCoulombCache> get_shell_coulomb_matrix(const EffectiveCoulombModel& model,
                                                     const AtomicStructure& structure, const BasisSet& basis);
// potential := J q, recomputed only when q differs bit for bit from the stored charges.
// Refusals: InvalidInput "shell Coulomb cache needs {} shell charges, got {}"; External "qsh array
// is not contiguous" (a strided vector with new values). An error changes nothing.
TbStatus refresh_shell_coulomb_potential(ShellCoulombCache& cache, ConstVecView shell_charges);
// potential += J q. Refusal "shell Coulomb potential needs {} input and output shells, got {}/{}".
TbStatus get_shell_coulomb_potential(ShellCoulombCache& cache, ConstVecView shell_charges, VecView potential);
// 1/2 q . J q (Hartree).
TbResult<double> shell_coulomb_energy(ShellCoulombCache& cache, ConstVecView shell_charges);

// ---- Third order: E3 = sum_A sum_l Gamma_Al q_Al^3 / 3 -------------------------------------

struct ThirdOrderModel {
  std::vector<std::uint64_t> shell_counts;   // per atom (shell-resolved only)
  std::vector<std::uint64_t> shell_offsets;  // per atom
  std::size_t atom_count = 0;
  bool shell_resolved = false;
  std::vector<std::vector<double>> gamma;    // by atomic number - 1, per shell (Hartree/e^3)
};
// Shell-resolved with per-element counts (indexed by Z - 1), atom-resolved without. Refusals
// (InvalidInput): "third-order shell counts must cover every species", "third-order
// shell-resolved model needs at least one shell per species", "third-order derivatives must cover
// every species", "third-order derivatives do not cover every species shell".
TbResult<ThirdOrderModel> third_order_shell_model(const AtomicStructure& structure,
                                                  std::vector<std::vector<double>> gamma,
                                                  const std::optional<std::vector<std::uint64_t>>& counts);
// The GFN2 model: shell-resolved, Gamma_l = Gamma_Z * kshell(l).
TbResult<ThirdOrderModel> gfn2_third_order_model(const AtomicStructure& structure);
// energies[A] += E3 of atom A (channel 0 charges).
TbStatus third_order_energy(const ThirdOrderModel& model, const ElectronicState& state,
                            const AtomicStructure& structure, std::vector<double>& energies);
// Channel 0 of vsh (or vat) += Gamma q^2.
TbStatus third_order_potential(const ThirdOrderModel& model, const ElectronicState& state,
                               const AtomicStructure& structure, TbPotential& potential);

}  // namespace zephra::tb
