#include "zephra/core/molecules.hpp"

#include <array>

#include "molecule_data.hpp"
#include "zephra/core/units.hpp"
#include "zephra/support/format.hpp"

namespace zephra {
namespace {

struct Alias {
  std::string_view alias;
  std::string_view name;
};
// Common names of library entries, compared normalised, in this order.
constexpr std::array<Alias, 31> kAliases = {{
    {"hydrogen atom", "H"},
    {"hydrogen", "H2"},
    {"oxygen", "O2"},
    {"nitrogen", "N2"},
    {"carbon monoxide", "CO"},
    {"carbon dioxide", "CO2"},
    {"water", "H2O"},
    {"ammonia", "NH3"},
    {"methane", "CH4"},
    {"ethene", "C2H4"},
    {"ethylene", "C2H4"},
    {"acetylene", "C2H2"},
    {"ethyne", "C2H2"},
    {"methanol", "CH3OH"},
    {"methyl alcohol", "CH3OH"},
    {"C2H6O", "CH3CH2OH"},
    {"ethanol", "CH3CH2OH"},
    {"ethyl alcohol", "CH3CH2OH"},
    {"C3H6O", "CH3COCH3"},
    {"acetone", "CH3COCH3"},
    {"propanone", "CH3COCH3"},
    {"CH2O2", "HCOOH"},
    {"formic acid", "HCOOH"},
    {"methanoic acid", "HCOOH"},
    {"C2H4O2", "CH3COOH"},
    {"acetic acid", "CH3COOH"},
    {"ethanoic acid", "CH3COOH"},
    {"benzene", "C6H6"},
    {"pyridine", "C5H5N"},
    {"buckminsterfullerene", "C60"},
    {"fullerene", "C60"},
}};

// Accepted names of the extra molecules; the first is the canonical, listed one.
const std::array<std::vector<std::string_view>, 7> kExtraNames = {{
    {"C7H8", "toluene", "methylbenzene"},
    {"C6H6O", "phenol", "hydroxybenzene"},
    {"C6H7N", "aniline", "aminobenzene"},
    {"C10H8", "naphthalene"},
    {"C8H10N4O2", "caffeine", "1,3,7-trimethylxanthine"},
    {"C9H8O4", "aspirin", "acetylsalicylic acid"},
    {"C8H9NO2", "acetaminophen", "paracetamol"},
}};

const MoleculeTemplate* exact_library_entry(std::string_view name) {
  for (const auto& entry : molecule_data::kLibrary)
    if (entry.name == name) return &entry;
  return nullptr;
}

}  // namespace

std::span<const MoleculeTemplate> molecule_library() { return molecule_data::kLibrary; }

std::vector<std::string> list_molecule_names() {
  std::vector<std::string> names;
  names.reserve(molecule_data::kLibrary.size() + kExtraNames.size());
  for (const auto& entry : molecule_data::kLibrary) names.emplace_back(entry.name);
  for (const auto& row : kExtraNames) names.emplace_back(row.front());
  return names;
}

std::string normalize_molecule_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    }
  }
  return out;
}

CalcResult<MoleculeTemplate> find_molecule(std::string_view name) {
  if (const MoleculeTemplate* entry = exact_library_entry(name)) return *entry;
  const std::string wanted = normalize_molecule_name(name);
  for (const auto& alias : kAliases) {
    if (normalize_molecule_name(alias.alias) != wanted) continue;
    if (const MoleculeTemplate* entry = exact_library_entry(alias.name)) return *entry;
  }
  for (std::size_t i = 0; i < kExtraNames.size(); ++i) {
    for (std::string_view accepted : kExtraNames[i]) {
      if (normalize_molecule_name(accepted) == wanted)
        return MoleculeTemplate{kExtraNames[i].front(), molecule_data::kExtraAtoms[i]};
    }
  }
  std::string supported;
  for (const auto& n : list_molecule_names()) supported += (supported.empty() ? "" : ", ") + n;
  return make_err(CalcError::invalid_input(fmt("unknown molecule '{}'. Supported names: {}", name, supported)));
}

CalcResult<NativeAtoms> molecule_from_template(const MoleculeTemplate& molecule) {
  std::vector<std::string> symbols;
  std::vector<Vec3> positions;
  symbols.reserve(molecule.atoms.size());
  positions.reserve(molecule.atoms.size());
  for (const auto& atom : molecule.atoms) {
    symbols.emplace_back(atom.symbol);
    positions.push_back(units::kAngstromToBohr * Vec3{atom.x, atom.y, atom.z});
  }
  return NativeAtoms::from_symbols_and_positions(symbols, std::move(positions));
}

}  // namespace zephra
