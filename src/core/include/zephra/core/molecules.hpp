// The built-in library of small molecules (Cartesian coordinates in Å).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zephra/core/native_atoms.hpp"
#include "zephra/support/errors.hpp"

namespace zephra {

struct TemplateAtom {
  std::string_view symbol;
  double x, y, z;  // Å
};

struct MoleculeTemplate {
  std::string_view name;
  std::span<const TemplateAtom> atoms;
};

// The main table (G2 names and a few larger molecules), in listing order.
std::span<const MoleculeTemplate> molecule_library();
// Canonical names: the main table in order, then the first name of each extra molecule.
std::vector<std::string> list_molecule_names();
// Exact name in the main table, then aliases and extra names compared normalised (ASCII letters
// and digits only, lowered). Failure: "unknown molecule '{}'. Supported names: {}".
CalcResult<MoleculeTemplate> find_molecule(std::string_view name);
// Record without lattice or periodic axes, positions in Bohr.
CalcResult<NativeAtoms> molecule_from_template(const MoleculeTemplate& molecule);
std::string normalize_molecule_name(std::string_view name);

}  // namespace zephra
