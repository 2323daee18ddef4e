// The members of the Atoms class, split over py_atoms_data.cpp (per-atom data and geometry) and
// py_atoms_calc.cpp (calculator bridge, constraints, copy); registered in py_atoms.cpp.
#pragma once

#include "py_atoms.hpp"

namespace zephra::py {

// The record's borrow cell, for the duration of one native operation.
PyResult<SharedGuard> read_native(const AtomsRecord& r);
PyResult<ExclusiveGuard> write_native(const AtomsRecord& r);
// Calls atoms.set_constraint(list) when the list is not empty; returns the atoms object.
PyResult<PyRef> attach_constraints(PyObject* atoms, const std::vector<PyRef>& constraints);

// ---- per-atom data ----
PyResult<PyRef> get_chemical_symbols(const AtomsRecord& self);
PyResult<PyRef> get_atomic_numbers(const AtomsRecord& self);
PyResult<PyRef> get_positions(const AtomsRecord& self);
PyResult<Unit> set_positions(AtomsRecord& self, PyObject* positions);
PyResult<PyRef> get_cell(const AtomsRecord& self);
PyResult<Unit> set_cell(AtomsRecord& self, PyObject* cell, PyObject* pbc);
PyResult<PyRef> get_pbc(const AtomsRecord& self);
PyResult<Unit> set_pbc(AtomsRecord& self, PyObject* pbc);
PyResult<PyRef> get_masses(const AtomsRecord& self);
PyResult<Unit> set_masses(AtomsRecord& self, PyObject* masses);
PyResult<PyRef> get_initial_charges(const AtomsRecord& self);
PyResult<Unit> set_initial_charges(AtomsRecord& self, PyObject* charges);
PyResult<PyRef> get_initial_magnetic_moments(const AtomsRecord& self);
PyResult<Unit> set_initial_magnetic_moments(AtomsRecord& self, PyObject* moments);
PyResult<PyRef> get_velocities(const AtomsRecord& self);
PyResult<Unit> set_velocities(AtomsRecord& self, PyObject* velocities);
PyResult<PyRef> get_momenta(const AtomsRecord& self);
PyResult<Unit> set_momenta(AtomsRecord& self, PyObject* momenta);
PyResult<PyRef> get_tags(const AtomsRecord& self);
PyResult<Unit> set_tags(AtomsRecord& self, PyObject* tags);

// ---- geometry ----
PyResult<std::string> get_chemical_formula(const AtomsRecord& self);
PyResult<double> get_volume(const AtomsRecord& self);
PyResult<PyRef> get_scaled_positions(const AtomsRecord& self, std::optional<bool> wrap);
PyResult<Unit> set_scaled_positions(AtomsRecord& self, PyObject* scaled);
PyResult<double> get_distance(const AtomsRecord& self, std::uint64_t a0, std::uint64_t a1, std::optional<bool> mic);
PyResult<Unit> wrap_positions(AtomsRecord& self);
PyResult<Unit> center(AtomsRecord& self, PyObject* vacuum, PyObject* axis);
PyResult<PyRef> get_center_of_mass(const AtomsRecord& self);
PyResult<double> get_kinetic_energy(const AtomsRecord& self);
PyResult<double> get_temperature(const AtomsRecord& self);
// Σ ½ m v² in Hartree, or nothing when velocities were never set.
std::optional<double> kinetic_energy_hartree(const NativeAtoms& atoms);

// ---- calculator bridge, constraints, copy ----
PyResult<double> get_potential_energy(Self<AtomsRecord> self, std::optional<bool> force_consistent,
                                      std::optional<bool> apply_constraint);
PyResult<PyRef> get_forces(Self<AtomsRecord> self, std::optional<bool> apply_constraint, std::optional<bool> md);
PyResult<PyRef> get_stress(Self<AtomsRecord> self, std::optional<bool> voigt, std::optional<bool> apply_constraint,
                           std::optional<bool> include_ideal_gas);
PyResult<double> get_total_energy(Self<AtomsRecord> self);
PyResult<Unit> set_constraint(Self<AtomsRecord> self, PyObject* constraint);
PyResult<PyRef> copy_atoms(Self<AtomsRecord> self);

}  // namespace zephra::py
