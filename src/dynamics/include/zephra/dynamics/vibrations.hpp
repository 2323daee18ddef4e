// Vibrational analysis by finite differences of forces, and the rescaling of velocities to a
// target temperature. Atomic units throughout: Bohr, Hartree/Bohr, Hartree/Bohr², electron masses.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "zephra/calculators/calculator.hpp"
#include "zephra/core/native_atoms.hpp"
#include "zephra/support/errors.hpp"

namespace zephra {

struct VibrationOptions {
  std::optional<std::vector<std::uint64_t>> active_indices;  // absent: every atom not fully fixed
  double displacement = 0.01 * 1.8897261245650618;            // Bohr
  std::uint64_t nfree = 2;                                    // 2 or 4 displaced structures per coordinate
};

// The Hessian (3m × 3m, rows and columns in active-index order) with its atoms and indices.
class VibrationRecord {
 public:
  VibrationRecord(VibrationInputs inputs) : inputs_(std::move(inputs)) {}
  const NativeAtoms& atoms() const { return inputs_.atoms; }
  const DenseMatrix& hessian() const { return inputs_.hessian; }
  const std::vector<std::uint64_t>& active_indices() const { return inputs_.indices; }
  // Eigenvalues of the mass-weighted Hessian (Hartree / (Bohr² electron mass)), computed once.
  const std::vector<double>& eigenvalues();

 private:
  VibrationInputs inputs_;
  std::optional<std::vector<double>> eigenvalues_;
};

// Central differences of forces (2 or 4 displacements per coordinate), symmetrised.
CalcResult<VibrationRecord> finite_difference_hessian(const NativeAtoms& atoms, Calculator& calculator,
                                                      const VibrationOptions& options);
// The analytic path: (n, n, 3, 3) blocks flattened to 3n × 3n.
DenseMatrix flatten_hessian_blocks(const Array2& blocks_as_3n_by_3n_or_flat, std::size_t n_atoms);
std::vector<std::uint64_t> all_atom_indices(std::uint64_t n);
// Signed vibrational energies in eV, ascending: √λ for λ ≥ 0, −√−λ for imaginary modes.
std::vector<double> vibration_energies_ev(VibrationRecord& record);

// Brings the velocities to the target temperature (K) with one common factor; a target at or
// below 1e-12 K stops every atom.
CalcResult<void> rescale_velocities(NativeAtoms& atoms, double target_kelvin);

}  // namespace zephra
