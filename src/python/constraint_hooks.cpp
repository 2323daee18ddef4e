// Constraint services of the Atoms class as far as the structure model offers them: fixed atoms
// are built natively; the other kinds and the Python constraint classes come with the
// constraint binding, which replaces this file.
#include "constraint_hooks.hpp"

#include <algorithm>

#include "zephra/support/format.hpp"

namespace zephra::py {

CalcResult<SharedConstraint> native_constraint_from_spec(const ConstraintSpec& spec, std::uint64_t n_atoms) {
  if (const auto* fix = std::get_if<spec::FixAtoms>(&spec)) {
    FixAtoms c = FixAtoms::from_unsorted(fix->indices);
    for (std::uint64_t i : c.indices())
      if (i >= n_atoms) return make_err(CalcError::invalid_input(fmt("fixed atom index {} out of bounds for {} atoms", i, n_atoms)));
    return SharedConstraint(std::make_shared<FixAtoms>(std::move(c)));
  }
  return make_err(CalcError::invalid_input(fmt("{} constraints are not available in this build", constraint_spec_kind(spec))));
}

PyResult<std::optional<PyRef>> slice_constraint(PyObject* constraint, const std::vector<std::int64_t>&) {
  return make_err(PyError::not_implemented(fmt("cannot slice unsupported constraint {}", type_name(constraint))));
}

PyResult<std::optional<PyRef>> repeat_fix_atoms(PyObject*, std::uint64_t, std::uint64_t) {
  return std::optional<PyRef>();
}

}  // namespace zephra::py
