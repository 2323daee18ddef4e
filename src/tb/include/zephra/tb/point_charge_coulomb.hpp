// The effective Coulomb energy carried by atomic point charges: erf-damped pair sum for a
// molecule, Ewald sum for a cell (with the set-up of setup_periodic_coulomb), and its gradient and
// strain tensor. Units: Bohr, Hartree, elementary charges.
#pragma once

#include <span>
#include <vector>

#include "zephra/core/vec3.hpp"
#include "zephra/support/errors.hpp"
#include "zephra/tb/periodic.hpp"
#include "zephra/tb/tb_error.hpp"

namespace zephra::tb {

// Real-space pairs (including every atom with its own lattice images) within the real cut-off,
// the reciprocal sum, the self term -alpha/sqrt(pi) sum q^2, and for a charged cell the surface
// term 2 pi / (3V) |sum q R|^2. Refusal: InvalidInput "Charges ({}) and positions ({}) must have
// same length".
StructureResult<double> effective_coulomb_ewald_energy(const PeriodicCoulombSetup& ewald, std::span<const double> q,
                                                       std::span<const Vec3> positions);
// dE/dR per atom: central differences (1e-6 Bohr) of the Ewald energy for a cell, the exact
// gradient of sum_{j<i} q_i q_j erf(b r)/r for a molecule (no set-up). Refusal: "periodic
// effective Coulomb Ewald force evaluation failed" when an energy fails.
TbResult<std::vector<Vec3>> effective_coulomb_gradient(const PeriodicCoulombSetup* ewald, double damping_width,
                                                       std::span<const double> q, std::span<const Vec3> positions);
// W[a][b] = sum_i R_ia G_ib for a cell; sum_{j<i} q_i q_j d_a d_b / |d|^3 for a molecule.
TbResult<Mat3> effective_coulomb_virial(const PeriodicCoulombSetup* ewald, double damping_width,
                                        std::span<const double> q, std::span<const Vec3> positions);

}  // namespace zephra::tb
