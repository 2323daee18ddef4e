// Line handling shared by the CP2K basis and pseudopotential readers.
#pragma once

#include <string_view>
#include <vector>

namespace zephra::qc::cp2k {

// Lines cut at line feeds with one trailing carriage return removed; the piece after the last
// line feed counts as a line too (it is blank, and every reader skips blank lines).
std::vector<std::string_view> raw_lines(std::string_view text);
// The line without its leading white space.
std::string_view trim_start(std::string_view line);

}  // namespace zephra::qc::cp2k
