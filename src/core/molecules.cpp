#include "zephra/core/molecules.hpp"

namespace zephra {

std::span<const MoleculeTemplate> molecule_library() { return {}; }
std::vector<std::string> list_molecule_names() { return {}; }
CalcResult<MoleculeTemplate> find_molecule(std::string_view) {
  return make_err(CalcError::invalid_input("the molecule library is not available yet"));
}
CalcResult<NativeAtoms> molecule_from_template(const MoleculeTemplate&) {
  return make_err(CalcError::invalid_input("the molecule library is not available yet"));
}
std::string normalize_molecule_name(std::string_view name) { return std::string(name); }

}  // namespace zephra
