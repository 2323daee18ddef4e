#include "zephra/io/structure_format.hpp"

#include <string>

#include "zephra/io/text_scan.hpp"
#include "zephra/support/format.hpp"

namespace zephra::io {

std::string_view structure_format_name(StructureFormat format) {
  static constexpr std::string_view names[] = {"xyz", "extxyz", "poscar", "cif", "json", "traj"};
  return names[static_cast<int>(format)];
}

std::string_view structure_format_variant(StructureFormat format) {
  static constexpr std::string_view names[] = {"Xyz", "Extxyz", "Poscar", "Cif", "Json", "Traj"};
  return names[static_cast<int>(format)];
}

CalcResult<StructureFormat> parse_structure_format(std::string_view name) {
  const std::string lower = ascii_lower(name);
  for (int k = 0; k < 6; ++k) {
    const auto f = static_cast<StructureFormat>(k);
    if (lower == structure_format_name(f)) return f;
  }
  if (lower == "trajectory") return StructureFormat::Traj;
  return make_err(CalcError::invalid_input(fmt("unknown structure format {}", quote(lower))));
}

std::optional<StructureFormat> sniff_format(std::string_view filename) {
  // Final path component: trailing separators and "." components do not count.
  std::string_view rest = filename;
  std::string_view last;
  while (!rest.empty()) {
    const std::size_t slash = rest.rfind('/');
    const std::string_view comp = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(0, slash);
    if (comp.empty() || comp == ".") continue;
    last = comp;
    break;
  }
  if (last.empty() || last == "..") return std::nullopt;
  const std::string lower = ascii_lower(last);
  if (lower == "poscar" || lower == "contcar") return StructureFormat::Poscar;
  const std::size_t dot = lower.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  const std::string_view ext = std::string_view(lower).substr(dot + 1);
  if (ext == "xyz") return StructureFormat::Xyz;
  if (ext == "extxyz" || ext == "exyz") return StructureFormat::Extxyz;
  if (ext == "poscar" || ext == "contcar" || ext == "vasp") return StructureFormat::Poscar;
  if (ext == "cif") return StructureFormat::Cif;
  if (ext == "json") return StructureFormat::Json;
  if (ext == "traj") return StructureFormat::Traj;
  return std::nullopt;
}

}  // namespace zephra::io
