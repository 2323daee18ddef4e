// Geometric derivatives of the shell Coulomb energy E = 1/2 q.J q at fixed shell charges, and of
// a bilinear form L.J R: coordinate and strain derivatives of the shell potential, energy
// gradients and strain derivatives (dE/d eps in Hartree, not divided by the volume), for
// molecules (pair kernel, split over worker threads when TB_THREADS asks for them) and cells
// (Ewald sum over the minimal-image translations). Units: Bohr, Hartree.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "zephra/tb/electronic_state.hpp"
#include "zephra/tb/shell_coulomb.hpp"

namespace zephra::tb {

// p_i = max(1, nsh_i * sum_{j<i} nsh_j), saturating at the largest 64-bit value.
std::vector<std::uint64_t> shell_pair_work(const std::vector<std::uint64_t>& nsh_at, std::size_t nat);

// Real-space Ewald derivative of one shell pair at a minimal-image displacement d: f = sum_L
// Y(x) x and W = sum_L Y(x) x x^T over x = d + L, Y = phi'(r) / r of the switched pair function.
struct EwaldPairDerivative {
  Vec3 f{};
  Mat3 w{};
};
EwaldPairDerivative ewald_pair_derivative(const Vec3& d, const EffectiveCoulombModel& model,
                                          const std::vector<Vec3>& direct_translations, double eta, double alpha);

// Gradient (nat x 3, row per atom) and strain derivative (3 x 3).
struct ShellCoulombGradient {
  linalg::Matrix gradient;
  linalg::Matrix strain;
};

// D(x, A, u) = dV_u / dR_Ax for shells u not on A, L(a, b, u) = dV_u / d eps_ab; then grad(A, x)
// += sum_u q_u D(x, A, u) and strain += 1/2 sum_u q_u L(., ., u). `setup_owner` (may be null)
// keeps the cell's Ewald set-up while the structure fingerprint matches. With a restricted atom
// only that atom's interactions with its own images are differentiated (nothing for a molecule).
// Refusals (InvalidInput): "effective Coulomb model has no Hubbard tensor", "shell charge length
// {} does not match basis shell count {}", "periodic shell Coulomb requires a lattice", "periodic
// shell Coulomb lattice has zero volume", "shell Coulomb restricted atom {} is outside {} atoms".
TbStatus shell_coulomb_derivatives(const EffectiveCoulombModel& model, const AtomicStructure& structure,
                                   const BasisSet& basis, ConstVecView shell_charges,
                                   std::optional<PeriodicShellCoulomb>* setup_owner,
                                   std::optional<std::size_t> restricted_atom, Array3& dpot, Array3& dlat,
                                   linalg::Matrix& gradient, linalg::Matrix& strain);
TbResult<ShellCoulombGradient> shell_coulomb_gradient(std::optional<PeriodicShellCoulomb>* setup_owner,
                                                      const EffectiveCoulombModel& model,
                                                      const AtomicStructure& structure, const BasisSet& basis,
                                                      ConstVecView shell_charges);
TbResult<ShellCoulombGradient> shell_coulomb_gradient_restricted(std::optional<PeriodicShellCoulomb>* setup_owner,
                                                                 const EffectiveCoulombModel& model,
                                                                 const AtomicStructure& structure,
                                                                 const BasisSet& basis, ConstVecView shell_charges,
                                                                 std::optional<std::size_t> restricted_atom);

// Gradient and strain derivative of B = L.J R between different atoms (an atom's interaction with
// its own images left out). Refusals: InvalidInput "shell bilinear derivative needs exactly {}
// entries, got {}/{}"; External "left shell vector is not contiguous", "right shell vector is not
// contiguous" (molecules).
TbResult<ShellCoulombGradient> shell_bilinear_derivative(std::optional<PeriodicShellCoulomb>* setup_owner,
                                                         const EffectiveCoulombModel& model,
                                                         const AtomicStructure& structure, const BasisSet& basis,
                                                         ConstVecView left, ConstVecView right);

}  // namespace zephra::tb
