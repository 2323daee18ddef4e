// The native constraint interface. An atoms record holds its constraints as shared objects in
// attachment order; every change of positions or velocities and every force, energy, stress and
// degree-of-freedom query walks that list and lets each constraint adjust the data in place.
// All quantities are atomic units (Bohr, Hartree/Bohr, Hartree, Bohr per atomic time unit);
// masses are amu and act only as weights.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zephra/core/atomic_structure.hpp"
#include "zephra/core/vec3.hpp"
#include "zephra/support/errors.hpp"

namespace zephra {

// What every context form receives besides its arrays: the per-atom masses (amu; may be shorter
// than the atom list), the lattice when the structure has one, and the periodicity flags.
struct ConstraintContext {
  std::span<const double> masses;
  const Lattice* lattice = nullptr;
  Pbc pbc{false, false, false};

  // Weight of atom i for the mass-weighted kinds: masses[i] when present and > 0, else 1.0.
  double weight(std::size_t i) const { return i < masses.size() && masses[i] > 0.0 ? masses[i] : 1.0; }
};

// An N × 3 array of doubles reached through a row stride and a column stride (in elements), so
// that a strided view of a larger array (a NumPy buffer, one block of a bigger matrix) can be
// adjusted in place.
struct ArrayViewN3 {
  double* data = nullptr;
  std::size_t rows = 0;
  std::ptrdiff_t row_stride = 3;
  std::ptrdiff_t col_stride = 1;

  double& operator()(std::size_t i, std::size_t j) const {
    return data[static_cast<std::ptrdiff_t>(i) * row_stride + static_cast<std::ptrdiff_t>(j) * col_stride];
  }
  static ArrayViewN3 of(std::vector<Vec3>& v) { return {v.empty() ? nullptr : v[0].data(), v.size(), 3, 1}; }
  static ArrayViewN3 of(std::span<Vec3> v) { return {v.empty() ? nullptr : v[0].data(), v.size(), 3, 1}; }
};

using ConstPositions = std::span<const Vec3>;
using MutableVectors = std::span<Vec3>;

class Constraint {
 public:
  virtual ~Constraint() = default;

  // A new shared object of the same kind with a deep copy of its data (caches copied when set).
  virtual std::shared_ptr<Constraint> clone_shared() const = 0;
  // Kind name and fields by name.
  virtual std::string debug() const = 0;
  // Checks the constraint against an atom count; InvalidInput with the kind's message.
  virtual CalcResult<void> validate(std::uint64_t n_atoms) const;

  // Position forms: `old_positions` are the current positions, `new_positions` the proposed
  // ones; only the proposed ones are edited.
  virtual void adjust_positions(ConstPositions old_positions, MutableVectors new_positions) const;
  virtual void adjust_positions_in_cell(ConstPositions old_positions, MutableVectors new_positions,
                                        const Lattice* lattice) const;
  virtual void adjust_positions_in_context(ConstPositions old_positions, MutableVectors new_positions,
                                           const ConstraintContext& context) const;

  // Force forms (Hartree/Bohr): the array is edited in place; rows beyond it are skipped.
  virtual void adjust_forces(ArrayViewN3 forces) const;
  virtual void adjust_forces_with_positions(ConstPositions positions, ArrayViewN3 forces) const;
  virtual void adjust_forces_in_cell(ConstPositions positions, ArrayViewN3 forces, const Lattice* lattice) const;
  virtual void adjust_forces_in_context(ConstPositions positions, ArrayViewN3 forces,
                                        const ConstraintContext& context) const;

  // Energy contribution in Hartree (0 for projections).
  virtual double adjust_potential_energy(ConstPositions positions) const;
  virtual double adjust_potential_energy_in_context(ConstPositions positions, const ConstraintContext& context) const;

  // Velocity forms (velocities, not momenta).
  virtual void adjust_velocities(MutableVectors velocities) const;
  virtual void adjust_velocities_in_cell(MutableVectors velocities, const Lattice* lattice) const;
  virtual void adjust_velocities_in_context(ConstPositions positions, MutableVectors velocities,
                                            const ConstraintContext& context) const;

  // Stress (Hartree/Bohr³), 3 × 3.
  virtual void adjust_stress(Mat3& stress, const Lattice* lattice) const;

  // Kinds that must redistribute forces during molecular dynamics.
  virtual bool redistributes_md_forces() const;
  // `random` tells that the array holds random (Langevin noise) forces.
  virtual void redistribute_forces_md(ConstPositions positions, ArrayViewN3 forces, const ConstraintContext& context,
                                      bool random) const;
  // Kinds that contribute an energy and its force rather than a projection.
  virtual bool adds_potential_energy() const;
  // Degrees of freedom removed from an n-atom system (for temperatures).
  virtual std::uint64_t removed_degrees_of_freedom(std::uint64_t n_atoms) const;
  // Sets mask[i] for every atom whose three Cartesian coordinates are all fixed.
  virtual void mark_fully_fixed(std::span<bool> mask) const;
};

using SharedConstraint = std::shared_ptr<Constraint>;

// Fixed atoms: listed atoms keep their positions and get zero forces and velocities.
class FixAtoms final : public Constraint {
 public:
  // Indices as given; constructors from user input sort and deduplicate them first.
  explicit FixAtoms(std::vector<std::uint64_t> indices) : indices_(std::move(indices)) {}
  // Sorted ascending, duplicates removed.
  static FixAtoms from_unsorted(std::vector<std::uint64_t> indices);
  const std::vector<std::uint64_t>& indices() const { return indices_; }

  std::shared_ptr<Constraint> clone_shared() const override;
  std::string debug() const override;
  // "fixed atom index {} out of bounds for {} atoms" for the first index not below n.
  CalcResult<void> validate(std::uint64_t n_atoms) const override;
  void adjust_positions(ConstPositions old_positions, MutableVectors new_positions) const override;
  void adjust_positions_in_cell(ConstPositions old_positions, MutableVectors new_positions,
                                const Lattice* lattice) const override;
  void adjust_positions_in_context(ConstPositions old_positions, MutableVectors new_positions,
                                   const ConstraintContext& context) const override;
  void adjust_forces(ArrayViewN3 forces) const override;
  void adjust_forces_with_positions(ConstPositions positions, ArrayViewN3 forces) const override;
  void adjust_forces_in_cell(ConstPositions positions, ArrayViewN3 forces, const Lattice* lattice) const override;
  void adjust_forces_in_context(ConstPositions positions, ArrayViewN3 forces,
                                const ConstraintContext& context) const override;
  void adjust_velocities(MutableVectors velocities) const override;
  void adjust_velocities_in_cell(MutableVectors velocities, const Lattice* lattice) const override;
  void adjust_velocities_in_context(ConstPositions positions, MutableVectors velocities,
                                    const ConstraintContext& context) const override;
  // 3 per stored index below n (an index listed twice counts twice).
  std::uint64_t removed_degrees_of_freedom(std::uint64_t n_atoms) const override;
  void mark_fully_fixed(std::span<bool> mask) const override;

  // Zeroes the rows of the stored indices that lie below the row count.
  void zero_rows(ArrayViewN3 array) const;
  // Zeroes the stored vectors that lie below the list length.
  void zero_vectors(MutableVectors vectors) const;

 private:
  std::vector<std::uint64_t> indices_;
};

}  // namespace zephra
