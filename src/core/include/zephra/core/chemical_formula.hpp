// Chemical formula texts such as H2O, Ca(OH)2 or 2H2O+NaCl.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zephra/core/element.hpp"
#include "zephra/support/errors.hpp"

namespace zephra {

struct FormulaRun {
  std::string symbol;  // one ASCII capital, optionally one ASCII small letter
  std::uint64_t count = 0;
  friend bool operator==(const FormulaRun&, const FormulaRun&) = default;
};

struct ChemicalFormula {
  // Total amount of every symbol that occurred (also when 0), in byte order of the symbol.
  std::map<std::string, double> totals;
  // The atoms in written order, as long as every amount is a whole number within 64 bits.
  std::optional<std::vector<FormulaRun>> runs;
};

CalcResult<ChemicalFormula> parse_formula(std::string_view text);
// Symbol shape and non-negative finite amounts, in byte order of the symbols.
CalcResult<void> check_composition(const std::map<std::string, double>& totals);
// The runs as (element, count) pairs; fails when the formula has no integer run list or a run
// names no element.
CalcResult<std::vector<std::pair<Element, std::uint64_t>>> formula_element_runs(std::string_view text);

}  // namespace zephra
