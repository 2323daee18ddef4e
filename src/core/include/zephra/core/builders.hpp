// Builders of bulk crystals, fcc(111) slabs and adsorbate placements. Lengths arrive in Å and are
// stored in Bohr.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zephra/core/native_atoms.hpp"
#include "zephra/support/errors.hpp"

namespace zephra {

enum class CrystalKind : std::uint8_t {
  Sc,
  Bcc,
  Fcc,
  Hcp,
  Diamond,
  Rocksalt,
  Rutile,
  Fluorite,
  Zincblende,
  Wurtzite,
  Cesiumchloride,
  Perovskite,
  Fcc111,
};
// Lowercase name ("fcc") and formula-unit size.
std::string_view crystal_kind_name(CrystalKind kind);
std::string_view crystal_kind_debug_name(CrystalKind kind);
std::uint64_t crystal_kind_formula_unit(CrystalKind kind);
// ASCII-lowered exact names, and "caesiumchloride"; "unknown crystal structure {:?}".
CalcResult<CrystalKind> parse_crystal_kind(std::string_view text);

enum class BulkCell : std::uint8_t { Primitive, Cubic, Orthorhombic };

struct ReferenceState {
  std::string_view symbol;
  std::string_view crystal;
  std::optional<double> a;
  std::optional<double> covera;
  std::optional<double> magmom;
};
std::span<const ReferenceState> reference_states();

// A built record with its species symbols.
struct BuiltAtoms {
  NativeAtoms atoms;
  std::vector<std::string> symbols;
};

// Bulk crystal, periodic on all axes. `cell` is "primitive", "cubic" or "orthorhombic".
CalcResult<BuiltAtoms> build_bulk_crystal(std::string_view symbol, std::optional<std::string_view> crystal,
                                          std::optional<double> a, std::optional<double> covera,
                                          std::optional<double> u, std::string_view cell);
// Close-packed fcc(111) slab with `vacuum` Å below and above; periodic on a and b.
CalcResult<BuiltAtoms> build_fcc111_slab(std::string_view symbol, double a, std::uint64_t nx, std::uint64_t ny,
                                         std::uint64_t nlayers, double vacuum);
// Moves a copy of the adsorbate so that its first atom sits over (x, y) and its lowest atom
// `height` Å above the highest slab atom, and appends it to the slab.
CalcResult<void> attach_adsorbate(NativeAtoms& slab, const NativeAtoms& adsorbate, double height, double x, double y);

}  // namespace zephra
