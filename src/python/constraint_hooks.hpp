// What the Atoms class asks of the constraint binding: turning a constraint description into a
// native constraint, restricting a Python constraint object to a selection of atoms, and
// repeating fixed atoms over the images of `repeat`. The constraint binding owns
// constraint_hooks.cpp and gives these their full behaviour; the versions there serve until it
// lands.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "binding.hpp"
#include "zephra/constraints/constraint_spec.hpp"
#include "zephra/core/constraint.hpp"

namespace zephra::py {

// Checks one decoded description against n atoms and builds the native constraint in atomic
// units. Failures are InvalidInput with the texts of the constraint checks.
CalcResult<SharedConstraint> native_constraint_from_spec(const ConstraintSpec& spec, std::uint64_t n_atoms);

// The constraint restricted to a selection: `new_index[i]` is the new position of old atom i,
// or -1 when atom i is not selected. Nothing when the constraint no longer applies;
// NotImplementedError "cannot slice unsupported constraint {}" for kinds that cannot be sliced.
PyResult<std::optional<PyRef>> slice_constraint(PyObject* constraint, const std::vector<std::int64_t>& new_index);

// For a FixAtoms object: a new FixAtoms whose index list holds, for image j = 0 .. images-1 in
// turn, every stored index i as i + j·n_atoms. Nothing for any other kind of object.
PyResult<std::optional<PyRef>> repeat_fix_atoms(PyObject* constraint, std::uint64_t n_atoms, std::uint64_t images);

}  // namespace zephra::py
