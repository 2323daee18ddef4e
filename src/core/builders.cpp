#include "zephra/core/builders.hpp"

namespace zephra {

std::string_view crystal_kind_name(CrystalKind) { return ""; }
std::string_view crystal_kind_debug_name(CrystalKind) { return ""; }
std::uint64_t crystal_kind_formula_unit(CrystalKind) { return 0; }
CalcResult<CrystalKind> parse_crystal_kind(std::string_view) {
  return make_err(CalcError::invalid_input("structure builders are not available yet"));
}
std::span<const ReferenceState> reference_states() { return {}; }
CalcResult<BuiltAtoms> build_bulk_crystal(std::string_view, std::optional<std::string_view>, std::optional<double>,
                                          std::optional<double>, std::optional<double>, std::string_view) {
  return make_err(CalcError::invalid_input("structure builders are not available yet"));
}
CalcResult<BuiltAtoms> build_fcc111_slab(std::string_view, double, std::uint64_t, std::uint64_t, std::uint64_t,
                                         double) {
  return make_err(CalcError::invalid_input("structure builders are not available yet"));
}
CalcResult<void> attach_adsorbate(NativeAtoms&, const NativeAtoms&, double, double, double) {
  return make_err(CalcError::invalid_input("structure builders are not available yet"));
}

}  // namespace zephra
