// Names of the structure file formats and the choice of a format from a file name.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "zephra/support/errors.hpp"

namespace zephra::io {

enum class StructureFormat : std::uint8_t { Xyz, Extxyz, Poscar, Cif, Json, Traj };

// Lower-case display name: "xyz", "extxyz", "poscar", "cif", "json", "traj".
std::string_view structure_format_name(StructureFormat format);
// Variant name as messages print it: "Xyz", "Extxyz", "Poscar", "Cif", "Json", "Traj".
std::string_view structure_format_variant(StructureFormat format);

// ASCII-lower-cased, then matched exactly against the display names and "trajectory".
// Anything else fails with "unknown structure format {}" naming the lower-cased text quoted.
CalcResult<StructureFormat> parse_structure_format(std::string_view name);

// The format a file name suggests: the final path component equal to POSCAR or CONTCAR (any
// case), else its extension (xyz; extxyz, exyz; poscar, contcar, vasp; cif; json; traj).
std::optional<StructureFormat> sniff_format(std::string_view filename);

}  // namespace zephra::io
