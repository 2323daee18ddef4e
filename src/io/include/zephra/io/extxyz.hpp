// The extended XYZ comment line (key=value entries: Properties, Lattice, pbc and typed frame
// information) and the atom-line field splitter shared by plain and extended XYZ.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zephra/support/errors.hpp"

namespace zephra::io {

// One typed information value of a frame: Bool, Integer, Real or String, in that order.
using InfoValue = std::variant<bool, std::int64_t, double, std::string>;
// Keys in ascending byte order.
using InfoMap = std::map<std::string, InfoValue, std::less<>>;

enum class ColumnType : std::uint8_t { S, I, R, L };

struct PropertyColumn {
  std::string name;
  std::size_t count;
  ColumnType type;
};

struct ExtxyzHeader {
  InfoMap info;
  std::vector<PropertyColumn> properties;
  std::optional<std::array<double, 9>> lattice_bohr;  // rows a, b, c
  std::optional<std::array<bool, 3>> pbc;
};

CalcResult<ExtxyzHeader> parse_extxyz_header(std::string_view comment_line);
// pbc, Lattice and Properties in any ASCII letter case.
bool is_structural_extxyz_key(std::string_view key);
// Bool (T, F, True, true, False, false), Integer, Real or String; never fails.
InfoValue parse_extxyz_info_value(std::string_view text);
// True, true, T, 1 / False, false, F, 0; else "{context}: invalid boolean token '{token}'".
CalcResult<bool> parse_extxyz_bool(std::string_view token, std::string_view context);

// Splits an atom line into fields: Unicode white space separates fields outside quotes; single
// or double quotes group (also mid-field) and are dropped; inside quotes a backslash takes the
// next character literally. `out` receives views into the line or, for fields that needed
// unquoting, into `scratch` (which is reserved so that it never reallocates underneath them).
CalcResult<void> split_atom_line_fields(std::string_view line, std::vector<std::string_view>& out, std::string& scratch);

}  // namespace zephra::io
