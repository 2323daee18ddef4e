// Derivatives of the GFN2 anisotropic multipole electrostatics of a molecule at fixed atomic
// charges, dipoles and quadrupoles: the pair energy
//   E_ai = f3 (q_i mu_a.r - q_a mu_i.r) / R^3
//        + f5 (R^2 mu_a.mu_i - 3 (mu_a.r)(mu_i.r) + q_i r.Theta_a.r + q_a r.Theta_i.r) / R^5,
// r = x_i - x_a, with the rational damping f3 = 1 / (1 + 6 (R0/R)^3), f5 = 1 / (1 + 6 (R0/R)^4)
// and R0 the mean of the two multipole radii. Units: Bohr, Hartree, elementary charges.
#pragma once

#include <cstddef>
#include <vector>

#include "zephra/linalg/matrix.hpp"
#include "zephra/core/vec3.hpp"
#include "zephra/tb/tb_error.hpp"

namespace zephra::tb {

// Dipoles are 3 x nat (row = x, y, z), quadrupoles 6 x nat (rows xx, xy, yy, xz, yz, zz;
// off-diagonal elements count twice in r.Theta.r).
struct MultipoleMoments {
  const std::vector<Vec3>& positions;
  const std::vector<double>& radii;
  const std::vector<double>& charges;
  const linalg::Matrix& dipoles;
  const linalg::Matrix& quadrupoles;
};

// The pair energy of atoms a and i (i < a), as differentiated below.
double multipole_pair_energy(const MultipoleMoments& m, std::size_t a, std::size_t i);

// Adds, for every pair (a, i < a) with first <= a < end: the gradient (nat x 3) and strain
// derivative (3 x 3) of the pair energy, and to the radius accumulator of both atoms minus the
// derivative of the pair energy by either atom's radius.
void multipole_gradient_rows(std::size_t first, std::size_t end, const MultipoleMoments& m,
                             std::vector<double>& radius, linalg::Matrix& gradient, linalg::Matrix& strain);

// The whole molecule, on scoped workers when TB_THREADS asks for them and the pair count
// reaches 2000 per worker. Every worker owns the rows of its atoms (each pair is evaluated for
// both of its atoms), so the sums do not depend on the thread count. Accumulates into the
// outputs, with the radius accumulator as in multipole_gradient_rows (minus dE/dr). Refusals:
// shapes that do not cover the atoms, named by argument.
TbStatus multipole_coulomb_gradient_parallel(const MultipoleMoments& m, std::vector<double>& radius,
                                             linalg::Matrix& gradient, linalg::Matrix& strain);

}  // namespace zephra::tb
