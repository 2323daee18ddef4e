// The coordinate tables of the molecule library (generated into molecule_data.cpp).
#pragma once

#include <array>
#include <span>

#include "zephra/core/molecules.hpp"

namespace zephra::molecule_data {

extern const std::array<MoleculeTemplate, 167> kLibrary;
// Atoms of the extra molecules, in the order of the extra-name table in molecules.cpp.
extern const std::array<std::span<const TemplateAtom>, 7> kExtraAtoms;

}  // namespace zephra::molecule_data
