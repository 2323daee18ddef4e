#include "zephra/core/chemical_formula.hpp"

namespace zephra {

CalcResult<ChemicalFormula> parse_formula(std::string_view) {
  return make_err(CalcError::invalid_input("formula parsing is not available yet"));
}
CalcResult<void> check_composition(const std::map<std::string, double>&) {
  return make_err(CalcError::invalid_input("formula parsing is not available yet"));
}
CalcResult<std::vector<std::pair<Element, std::uint64_t>>> formula_element_runs(std::string_view) {
  return make_err(CalcError::invalid_input("formula parsing is not available yet"));
}

}  // namespace zephra
