#include "zephra/core/constraint.hpp"

#include <algorithm>

#include "zephra/support/format.hpp"

namespace zephra {

// Defaults: a kind that does not override an operation leaves the data alone.
CalcResult<void> Constraint::validate(std::uint64_t) const { return {}; }
void Constraint::adjust_positions(ConstPositions, MutableVectors) const {}
void Constraint::adjust_positions_in_cell(ConstPositions, MutableVectors, const Lattice*) const {}
void Constraint::adjust_positions_in_context(ConstPositions, MutableVectors, const ConstraintContext&) const {}
void Constraint::adjust_forces(ArrayViewN3) const {}
void Constraint::adjust_forces_with_positions(ConstPositions, ArrayViewN3) const {}
void Constraint::adjust_forces_in_cell(ConstPositions, ArrayViewN3, const Lattice*) const {}
void Constraint::adjust_forces_in_context(ConstPositions, ArrayViewN3, const ConstraintContext&) const {}
double Constraint::adjust_potential_energy(ConstPositions) const { return 0.0; }
double Constraint::adjust_potential_energy_in_context(ConstPositions, const ConstraintContext&) const { return 0.0; }
void Constraint::adjust_velocities(MutableVectors) const {}
void Constraint::adjust_velocities_in_cell(MutableVectors, const Lattice*) const {}
void Constraint::adjust_velocities_in_context(ConstPositions, MutableVectors, const ConstraintContext&) const {}
void Constraint::adjust_stress(Mat3&, const Lattice*) const {}
bool Constraint::redistributes_md_forces() const { return false; }
void Constraint::redistribute_forces_md(ConstPositions, ArrayViewN3, const ConstraintContext&, bool) const {}
bool Constraint::adds_potential_energy() const { return false; }
std::uint64_t Constraint::removed_degrees_of_freedom(std::uint64_t) const { return 0; }
void Constraint::mark_fully_fixed(std::span<bool>) const {}

FixAtoms FixAtoms::from_unsorted(std::vector<std::uint64_t> indices) {
  std::sort(indices.begin(), indices.end());
  indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
  return FixAtoms(std::move(indices));
}

std::shared_ptr<Constraint> FixAtoms::clone_shared() const { return std::make_shared<FixAtoms>(indices_); }

std::string FixAtoms::debug() const {
  std::string out = "FixAtoms { indices: [";
  for (std::size_t i = 0; i < indices_.size(); ++i) out += fmt(i ? ", {}" : "{}", indices_[i]);
  return out + "] }";
}

CalcResult<void> FixAtoms::validate(std::uint64_t n_atoms) const {
  for (std::uint64_t i : indices_) {
    if (i >= n_atoms)
      return make_err(CalcError::invalid_input(fmt("fixed atom index {} out of bounds for {} atoms", i, n_atoms)));
  }
  return {};
}

void FixAtoms::adjust_positions(ConstPositions old_positions, MutableVectors new_positions) const {
  for (std::uint64_t i : indices_) {
    if (i < old_positions.size() && i < new_positions.size()) new_positions[i] = old_positions[i];
  }
}
void FixAtoms::adjust_positions_in_cell(ConstPositions old_positions, MutableVectors new_positions,
                                        const Lattice*) const {
  adjust_positions(old_positions, new_positions);
}
void FixAtoms::adjust_positions_in_context(ConstPositions old_positions, MutableVectors new_positions,
                                           const ConstraintContext&) const {
  adjust_positions(old_positions, new_positions);
}

void FixAtoms::zero_rows(ArrayViewN3 array) const {
  for (std::uint64_t i : indices_) {
    if (i >= array.rows) continue;
    for (std::size_t j = 0; j < 3; ++j) array(i, j) = 0.0;
  }
}
void FixAtoms::zero_vectors(MutableVectors vectors) const {
  for (std::uint64_t i : indices_) {
    if (i < vectors.size()) vectors[i] = Vec3{0.0, 0.0, 0.0};
  }
}

void FixAtoms::adjust_forces(ArrayViewN3 forces) const { zero_rows(forces); }
void FixAtoms::adjust_forces_with_positions(ConstPositions, ArrayViewN3 forces) const { zero_rows(forces); }
void FixAtoms::adjust_forces_in_cell(ConstPositions, ArrayViewN3 forces, const Lattice*) const { zero_rows(forces); }
void FixAtoms::adjust_forces_in_context(ConstPositions, ArrayViewN3 forces, const ConstraintContext&) const {
  zero_rows(forces);
}
void FixAtoms::adjust_velocities(MutableVectors velocities) const { zero_vectors(velocities); }
void FixAtoms::adjust_velocities_in_cell(MutableVectors velocities, const Lattice*) const { zero_vectors(velocities); }
void FixAtoms::adjust_velocities_in_context(ConstPositions, MutableVectors velocities,
                                            const ConstraintContext&) const {
  zero_vectors(velocities);
}

std::uint64_t FixAtoms::removed_degrees_of_freedom(std::uint64_t n_atoms) const {
  std::uint64_t dof = 0;
  for (std::uint64_t i : indices_) dof += i < n_atoms ? 3 : 0;
  return dof;
}

void FixAtoms::mark_fully_fixed(std::span<bool> mask) const {
  for (std::uint64_t i : indices_) {
    if (i < mask.size()) mask[i] = true;
  }
}

}  // namespace zephra
