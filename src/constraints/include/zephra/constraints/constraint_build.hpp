// From constraint descriptions to native constraints: the checks against the atoms, the
// conversion from Å and eV to atomic units, and the all-or-nothing installation on an atoms
// record.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zephra/constraints/constraint_spec.hpp"
#include "zephra/constraints/constraints.hpp"
#include "zephra/core/native_atoms.hpp"

namespace zephra {

// Builds and validates the native constraint a record describes for an n-atom system. Index
// lists of the single-list kinds are sorted and freed of duplicates first, so a reported
// out-of-range index is the smallest offending one. Failures are InvalidInput with the kind's
// message (for example "fixed atom index 5 out of bounds for 4 atoms").
CalcResult<SharedConstraint> build_constraint(const ConstraintSpec& spec, std::uint64_t n_atoms);

// Reads every JSON text as a ConstraintSpec and builds it, in order; the first failure ends the
// call. A text that cannot be read fails with the message "bad constraint spec: {}" (a plain
// CalcError message), a failed check with the InvalidInput of build_constraint.
CalcResult<std::vector<SharedConstraint>> build_constraints_from_json(std::span<const std::string> texts,
                                                                      std::uint64_t n_atoms);

// Replaces the constraints of the atoms by those the texts describe, all or nothing: on any
// failure the atoms keep their previous constraints.
CalcResult<void> install_constraints_from_json(NativeAtoms& atoms, std::span<const std::string> texts);

}  // namespace zephra
