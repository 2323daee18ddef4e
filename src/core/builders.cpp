#include "zephra/core/builders.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "zephra/core/chemical_formula.hpp"
#include "zephra/core/units.hpp"
#include "zephra/support/checked.hpp"
#include "zephra/support/format.hpp"

namespace zephra {
namespace {

CalcError invalid(std::string message) { return CalcError::invalid_input(std::move(message)); }

struct KindInfo {
  std::string_view name;
  std::string_view debug;
  std::uint64_t formula_unit;
};
constexpr std::array<KindInfo, 13> kKinds = {{
    {"sc", "Sc", 1},
    {"bcc", "Bcc", 1},
    {"fcc", "Fcc", 1},
    {"hcp", "Hcp", 1},
    {"diamond", "Diamond", 1},
    {"rocksalt", "Rocksalt", 2},
    {"rutile", "Rutile", 3},
    {"fluorite", "Fluorite", 3},
    {"zincblende", "Zincblende", 2},
    {"wurtzite", "Wurtzite", 2},
    {"cesiumchloride", "Cesiumchloride", 2},
    {"perovskite", "Perovskite", 5},
    {"fcc111", "Fcc111", 1},
}};

constexpr std::optional<double> none = std::nullopt;
// Reference crystal structures of the elements (lattice constants in Å).
constexpr std::array<ReferenceState, 89> kReferenceStates = {{
    {"H", "diatom", none, none, none},         {"He", "atom", none, none, none},
    {"Li", "bcc", 3.49, none, none},           {"Be", "hcp", 2.29, 1.567, none},
    {"B", "tetragonal", 8.73, 0.576, none},    {"C", "diamond", 3.57, none, none},
    {"N", "diatom", none, none, none},         {"O", "diatom", none, none, none},
    {"F", "diatom", none, none, none},         {"Ne", "fcc", 4.43, none, none},
    {"Na", "bcc", 4.23, none, none},           {"Mg", "hcp", 3.21, 1.624, none},
    {"Al", "fcc", 4.05, none, none},           {"Si", "diamond", 5.43, none, none},
    {"P", "cubic", 7.17, none, none},          {"S", "orthorhombic", 10.47, 2.339, none},
    {"Cl", "orthorhombic", 6.24, 1.324, none}, {"Ar", "fcc", 5.26, none, none},
    {"K", "bcc", 5.23, none, none},            {"Ca", "fcc", 5.58, none, none},
    {"Sc", "hcp", 3.31, 1.594, none},          {"Ti", "hcp", 2.95, 1.588, none},
    {"V", "bcc", 3.02, none, none},            {"Cr", "bcc", 2.88, none, none},
    {"Mn", "cubic", 8.89, none, none},         {"Fe", "bcc", 2.87, none, 2.3},
    {"Co", "hcp", 2.51, 1.622, 1.2},           {"Ni", "fcc", 3.52, none, 0.6},
    {"Cu", "fcc", 3.61, none, none},           {"Zn", "hcp", 2.66, 1.856, none},
    {"Ga", "orthorhombic", 4.51, 1.695, none}, {"Ge", "diamond", 5.66, none, none},
    {"As", "rhombohedral", 4.13, none, none},  {"Se", "hcp", 4.36, 1.136, none},
    {"Br", "orthorhombic", 6.67, 1.307, none}, {"Kr", "fcc", 5.72, none, none},
    {"Rb", "bcc", 5.59, none, none},           {"Sr", "fcc", 6.08, none, none},
    {"Y", "hcp", 3.65, 1.571, none},           {"Zr", "hcp", 3.23, 1.593, none},
    {"Nb", "bcc", 3.3, none, none},            {"Mo", "bcc", 3.15, none, none},
    {"Tc", "hcp", 2.74, 1.604, none},          {"Ru", "hcp", 2.7, 1.584, none},
    {"Rh", "fcc", 3.8, none, none},            {"Pd", "fcc", 3.89, none, none},
    {"Ag", "fcc", 4.09, none, none},           {"Cd", "hcp", 2.98, 1.886, none},
    {"In", "bct", 3.2456201256462527, 1.5216937931134504, none},
    {"Sn", "bct", 5.82, 0.546, none},          {"Sb", "rhombohedral", 4.51, none, none},
    {"Te", "hcp", 4.45, 1.33, none},           {"I", "orthorhombic", 7.27, 1.347, none},
    {"Xe", "fcc", 6.2, none, none},            {"Cs", "bcc", 6.05, none, none},
    {"Ba", "bcc", 5.02, none, none},           {"La", "hcp", 3.75, 1.619, none},
    {"Ce", "fcc", 5.16, none, none},           {"Pr", "hcp", 3.67, 1.614, none},
    {"Nd", "hcp", 3.66, 1.614, none},          {"Sm", "rhombohedral", 9.0, none, none},
    {"Eu", "bcc", 4.61, none, none},           {"Gd", "hcp", 3.64, 1.588, none},
    {"Tb", "hcp", 3.6, 1.581, none},           {"Dy", "hcp", 3.59, 1.573, none},
    {"Ho", "hcp", 3.58, 1.57, none},           {"Er", "hcp", 3.56, 1.57, none},
    {"Tm", "hcp", 3.54, 1.57, none},           {"Yb", "fcc", 5.49, none, none},
    {"Lu", "hcp", 3.51, 1.585, none},          {"Hf", "hcp", 3.2, 1.582, none},
    {"Ta", "bcc", 3.31, none, none},           {"W", "bcc", 3.16, none, none},
    {"Re", "hcp", 2.76, 1.615, none},          {"Os", "hcp", 2.74, 1.579, none},
    {"Ir", "fcc", 3.84, none, none},           {"Pt", "fcc", 3.92, none, none},
    {"Au", "fcc", 4.08, none, none},           {"Hg", "rhombohedral", 2.99, none, none},
    {"Tl", "hcp", 3.46, 1.599, none},          {"Pb", "fcc", 4.95, none, none},
    {"Bi", "rhombohedral", 4.75, none, none},  {"Po", "sc", 3.35, none, none},
    {"Ac", "fcc", 5.31, none, none},           {"Th", "fcc", 5.08, none, none},
    {"Pa", "tetragonal", 3.92, 0.825, none},   {"U", "orthorhombic", 2.85, 2.056, none},
    {"Np", "orthorhombic", 4.72, 1.411, none}, {"Pu", "monoclinic", none, none, none},
}};

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kSqrt3 = 1.7320508075688772;
constexpr double kHalfSqrt3 = 0.8660254037844386;
// c/a of ideal close packing, √(8/3).
constexpr double kIdealCovera = 1.632993161855452;

Mat3 cubic_cell(double a) { return Mat3{Vec3{a, 0, 0}, Vec3{0, a, 0}, Vec3{0, 0, a}}; }

struct Site {
  std::size_t species;  // index into the species list
  Vec3 position;
};

// A recipe's output in Å: the cell and the sites, fractional or Cartesian.
struct Recipe {
  Mat3 cell{};
  std::vector<Site> sites;
  bool fractional = true;
};

std::vector<Site> cycle_species(const std::vector<Vec3>& fractions, std::size_t species_count) {
  std::vector<Site> sites;
  for (std::size_t i = 0; i < fractions.size(); ++i) sites.push_back({i % species_count, fractions[i]});
  return sites;
}

const std::vector<Vec3> kDiamondSites{{0, 0, 0},     {.25, .25, .25}, {0, .5, .5},    {.25, .75, .75},
                                      {.5, 0, .5},   {.75, .25, .75}, {.5, .5, 0},    {.75, .75, .25}};
const std::vector<Vec3> kRocksaltSites{{0, 0, 0}, {.5, 0, 0}, {0, .5, .5}, {.5, .5, .5},
                                       {.5, 0, .5}, {0, 0, .5}, {.5, .5, 0}, {0, .5, 0}};
const std::vector<Vec3> kFluoriteSites{{0, 0, 0},      {.25, .25, .25}, {.75, .75, .75}, {0, .5, .5},
                                       {.25, .75, .75}, {.75, .25, .25}, {.5, 0, .5},     {.75, .25, .75},
                                       {.25, .75, .25}, {.5, .5, 0},     {.75, .75, .25}, {.25, .25, .75}};

CalcResult<Recipe> recipe_for(CrystalKind kind, BulkCell cell, double a, double covera, std::optional<double> u_given,
                              std::string_view cell_name) {
  const double c = a * covera;
  const Mat3 fcc_primitive{Vec3{0, a / 2, a / 2}, Vec3{a / 2, 0, a / 2}, Vec3{a / 2, a / 2, 0}};
  const Mat3 bcc_primitive{Vec3{-a / 2, a / 2, a / 2}, Vec3{a / 2, -a / 2, a / 2}, Vec3{a / 2, a / 2, -a / 2}};
  const Mat3 hexagonal{Vec3{a, 0, 0}, Vec3{-a / 2, a * kHalfSqrt3, 0}, Vec3{0, 0, c}};
  const Mat3 ortho_fcc{Vec3{a / kSqrt2, 0, 0}, Vec3{0, a / kSqrt2, 0}, Vec3{0, 0, a}};
  const Mat3 ortho_hex{Vec3{a, 0, 0}, Vec3{0, a * kSqrt3, 0}, Vec3{0, 0, c}};
  const bool primitive = cell == BulkCell::Primitive, cubic = cell == BulkCell::Cubic;
  auto fails = [&]() -> CalcResult<Recipe> {
    return make_err(invalid(fmt("cannot create {} cell for {} structure", cell_name, crystal_kind_name(kind))));
  };
  switch (kind) {
    case CrystalKind::Sc:
      return Recipe{cubic_cell(a), {{0, {0, 0, 0}}}};
    case CrystalKind::Bcc:
      if (primitive) return Recipe{bcc_primitive, {{0, {0, 0, 0}}}};
      return Recipe{cubic_cell(a), {{0, {0, 0, 0}}, {0, {.5, .5, .5}}}};
    case CrystalKind::Fcc:
      if (primitive) return Recipe{fcc_primitive, {{0, {0, 0, 0}}}};
      if (cubic) return Recipe{cubic_cell(a), {{0, {0, 0, 0}}, {0, {0, .5, .5}}, {0, {.5, 0, .5}}, {0, {.5, .5, 0}}}};
      return Recipe{ortho_fcc, {{0, {0, 0, 0}}, {0, {.5, .5, .5}}}};
    case CrystalKind::Hcp:
      if (primitive) return Recipe{hexagonal, {{0, {0, 0, 0}}, {0, {1.0 / 3, 2.0 / 3, .5}}}};
      if (cubic) return fails();
      return Recipe{ortho_hex, {{0, {0, 0, 0}}, {0, {.5, .5, 0}}, {0, {.5, 1.0 / 6, .5}}, {0, {0, 2.0 / 3, .5}}}};
    case CrystalKind::Diamond:
      if (primitive) return Recipe{fcc_primitive, {{0, {0, 0, 0}}, {0, {a / 4, a / 4, a / 4}}}, false};
      if (cubic) return Recipe{cubic_cell(a), cycle_species(kDiamondSites, 1)};
      return Recipe{ortho_fcc, {{0, {0, 0, 0}}, {0, {.5, 0, .25}}, {0, {.5, .5, .5}}, {0, {0, .5, .75}}}};
    case CrystalKind::Rocksalt:
      if (primitive) return Recipe{fcc_primitive, {{0, {0, 0, 0}}, {1, {a / 2, 0, 0}}}, false};
      if (cubic) return Recipe{cubic_cell(a), cycle_species(kRocksaltSites, 2)};
      return Recipe{ortho_fcc, {{0, {0, 0, 0}}, {1, {.5, .5, 0}}, {0, {.5, .5, .5}}, {1, {0, 0, .5}}}};
    case CrystalKind::Rutile: {
      if (cubic) return fails();
      const double u = 0.305;
      return Recipe{Mat3{Vec3{a, 0, 0}, Vec3{0, a, 0}, Vec3{0, 0, 0.644 * a}},
                    {{0, {0, 0, 0}},
                     {0, {.5, .5, .5}},
                     {1, {u, u, 0}},
                     {1, {1 - u, 1 - u, 0}},
                     {1, {.5 + u, .5 - u, .5}},
                     {1, {.5 - u, .5 + u, .5}}}};
    }
    case CrystalKind::Fluorite:
      if (primitive)
        return Recipe{fcc_primitive,
                      {{0, {0, 0, 0}}, {1, {a / 4, a / 4, a / 4}}, {2, {3 * a / 4, 3 * a / 4, 3 * a / 4}}},
                      false};
      if (cubic) return Recipe{cubic_cell(a), cycle_species(kFluoriteSites, 3)};
      return fails();
    case CrystalKind::Zincblende:
      if (primitive) return Recipe{fcc_primitive, {{0, {0, 0, 0}}, {1, {a / 4, a / 4, a / 4}}}, false};
      if (cubic) return Recipe{cubic_cell(a), cycle_species(kDiamondSites, 2)};
      return Recipe{ortho_fcc, {{0, {0, 0, 0}}, {1, {.5, 0, .25}}, {0, {.5, .5, .5}}, {1, {0, .5, .75}}}};
    case CrystalKind::Wurtzite: {
      if (cubic) return fails();
      const double u = u_given ? *u_given : 1.0 / (3.0 * covera * covera) + 0.25;
      if (primitive)
        return Recipe{hexagonal,
                      {{0, {0, 0, 0}}, {1, {1.0 / 3, 2.0 / 3, .5 - u}}, {0, {1.0 / 3, 2.0 / 3, .5}}, {1, {0, 0, 1 - u}}}};
      return Recipe{ortho_hex,
                    {{0, {0, 0, 0}},
                     {1, {0, 1.0 / 3, .5 - u}},
                     {0, {0, 1.0 / 3, .5}},
                     {1, {0, 0, 1 - u}},
                     {0, {.5, .5, 0}},
                     {1, {.5, 5.0 / 6, .5 - u}},
                     {0, {.5, 5.0 / 6, .5}},
                     {1, {.5, .5, 1 - u}}}};
    }
    case CrystalKind::Cesiumchloride:
      return Recipe{cubic_cell(a), {{0, {0, 0, 0}}, {1, {.5, .5, .5}}}};
    case CrystalKind::Perovskite:
      return Recipe{cubic_cell(a),
                    {{0, {0, 0, 0}}, {1, {.5, .5, .5}}, {2, {.5, .5, 0}}, {2, {.5, 0, .5}}, {2, {0, .5, .5}}}};
    case CrystalKind::Fcc111:
      break;
  }
  return make_err(invalid(fmt("{} is not a bulk prototype", crystal_kind_debug_name(kind))));
}

CalcResult<BuiltAtoms> make_record(const std::vector<std::string>& symbols, std::vector<Vec3> positions_angstrom,
                                   Mat3 cell_angstrom, const Pbc& pbc) {
  for (auto& p : positions_angstrom)
    for (double& x : p) x *= units::kAngstromToBohr;
  for (auto& row : cell_angstrom)
    for (double& x : row) x *= units::kAngstromToBohr;
  NativeAtoms atoms = ZTRY(NativeAtoms::from_symbols_and_positions(symbols, std::move(positions_angstrom)));
  atoms.set_cell(cell_angstrom, pbc);
  std::vector<std::string> regenerated;
  regenerated.reserve(atoms.atom_count());
  for (std::uint8_t z : atoms.structure.atomic_numbers) regenerated.emplace_back(symbol_of_atomic_number(z));
  return BuiltAtoms{std::move(atoms), std::move(regenerated)};
}

CalcResult<void> check_lattice_constant(double a) {
  if (!(a > 0.0) || !std::isfinite(a))
    return make_err(invalid(fmt("lattice constant must be positive and finite, got {}", a)));
  return {};
}

}  // namespace

std::string_view crystal_kind_name(CrystalKind kind) { return kKinds[static_cast<std::size_t>(kind)].name; }
std::string_view crystal_kind_debug_name(CrystalKind kind) { return kKinds[static_cast<std::size_t>(kind)].debug; }
std::uint64_t crystal_kind_formula_unit(CrystalKind kind) {
  return kKinds[static_cast<std::size_t>(kind)].formula_unit;
}

CalcResult<CrystalKind> parse_crystal_kind(std::string_view text) {
  const std::string lowered = ascii_lower(text);
  for (std::size_t i = 0; i < kKinds.size(); ++i)
    if (kKinds[i].name == lowered) return static_cast<CrystalKind>(i);
  if (lowered == "caesiumchloride") return CrystalKind::Cesiumchloride;
  return make_err(invalid(fmt("unknown crystal structure {}", quote(lowered))));
}

std::span<const ReferenceState> reference_states() { return kReferenceStates; }

CalcResult<BuiltAtoms> build_bulk_crystal(std::string_view symbol, std::optional<std::string_view> crystal,
                                          std::optional<double> a, std::optional<double> covera,
                                          std::optional<double> u, std::string_view cell) {
  std::optional<CrystalKind> given;
  if (crystal) given = ZTRY(parse_crystal_kind(*crystal));
  const std::string cell_lower = ascii_lower(cell);
  BulkCell bulk_cell;
  if (cell_lower == "primitive") {
    bulk_cell = BulkCell::Primitive;
  } else if (cell_lower == "cubic") {
    bulk_cell = BulkCell::Cubic;
  } else if (cell_lower == "orthorhombic") {
    bulk_cell = BulkCell::Orthorhombic;
  } else {
    return make_err(
        invalid(fmt("unknown bulk cell {}; expected primitive, cubic or orthorhombic", quote(cell_lower))));
  }
  const ReferenceState* row = nullptr;
  for (const auto& r : kReferenceStates)
    if (r.symbol == symbol) row = &r;
  std::optional<CrystalKind> reference_kind;
  if (row) {
    auto parsed = parse_crystal_kind(row->crystal);
    if (parsed && *parsed != CrystalKind::Fcc111) reference_kind = *parsed;
  }
  if (!given && !reference_kind)
    return make_err(invalid(fmt("no reference bulk structure for '{}'; pass crystalstructure explicitly", symbol)));
  const CrystalKind kind = given ? *given : *reference_kind;
  if (kind == CrystalKind::Fcc111)
    return make_err(invalid(fmt("{} is not a bulk prototype", crystal_kind_debug_name(kind))));
  const bool row_matches = row && reference_kind == kind;
  double lattice_constant;
  if (a) {
    lattice_constant = *a;
  } else if (row_matches && row->a) {
    lattice_constant = *row->a;
  } else {
    return make_err(invalid(
        fmt("no reference lattice constant for '{}' as {}; pass a explicitly", symbol, crystal_kind_name(kind))));
  }
  ZTRY_VOID(check_lattice_constant(lattice_constant));
  double ratio = 1.0;
  if (kind == CrystalKind::Hcp || kind == CrystalKind::Wurtzite) {
    ratio = covera ? *covera : (row_matches && row->covera) ? *row->covera : kIdealCovera;
  }
  const auto runs = ZTRY(formula_element_runs(symbol));
  std::vector<std::string> species;
  for (const auto& [element, count] : runs) {
    // Every species is one atom of the formula unit; anything beyond the largest unit is refused
    // below, so stop counting there.
    for (std::uint64_t k = 0; k < count && species.size() <= 5; ++k) species.emplace_back(element_symbol(element));
  }
  std::uint64_t species_count = 0;
  for (const auto& [element, count] : runs) species_count = saturating_add<std::uint64_t>(species_count, count);
  if (species_count == 0) return make_err(invalid(fmt("formula '{}' has no atoms", symbol)));
  if (species_count != crystal_kind_formula_unit(kind)) {
    return make_err(invalid(fmt("please specify {} atom(s) for {} and not {}", crystal_kind_formula_unit(kind),
                                crystal_kind_name(kind), species_count)));
  }
  if (kind == CrystalKind::Rutile && !(runs.size() == 2 && runs[0].second == 1 && runs[1].second == 2))
    return make_err(invalid(fmt("rutile expects formula like TiO2, got '{}'", symbol)));
  if (kind == CrystalKind::Perovskite &&
      !(runs.size() == 3 && runs[0].second == 1 && runs[1].second == 1 && runs[2].second == 3))
    return make_err(invalid(fmt("perovskite expects formula like CaTiO3, got '{}'", symbol)));
  // The recipes name species by position in the unit: rutile and perovskite by run.
  std::vector<std::string> unit = species;
  if (kind == CrystalKind::Rutile || kind == CrystalKind::Perovskite) {
    unit.clear();
    for (const auto& [element, count] : runs) unit.emplace_back(element_symbol(element));
  }
  const Recipe recipe = ZTRY(recipe_for(kind, bulk_cell, lattice_constant, ratio, u, cell_lower));
  std::vector<std::string> symbols;
  std::vector<Vec3> positions;
  for (const auto& site : recipe.sites) {
    symbols.push_back(unit[site.species]);
    positions.push_back(recipe.fractional ? cartesian_from_fractional(site.position, recipe.cell) : site.position);
  }
  BuiltAtoms built = ZTRY(make_record(symbols, std::move(positions), recipe.cell, Pbc{true, true, true}));
  if (row_matches && row->magmom) {
    ZTRY_VOID(built.atoms.set_initial_magnetic_moments(std::vector<double>(built.atoms.atom_count(), *row->magmom)));
  }
  return built;
}

CalcResult<BuiltAtoms> build_fcc111_slab(std::string_view symbol, double a, std::uint64_t nx, std::uint64_t ny,
                                         std::uint64_t nlayers, double vacuum) {
  if (nx < 1 || ny < 1 || nlayers < 1) return make_err(invalid("surface size entries must be positive"));
  ZTRY_VOID(check_lattice_constant(a));
  if (!(vacuum >= 0.0) || !std::isfinite(vacuum))
    return make_err(invalid(fmt("vacuum must be non-negative and finite, got {}", vacuum)));
  // A slab beyond this many atoms is a mistyped count, not a surface model.
  constexpr std::uint64_t kMaxSlabAtoms = std::uint64_t{1} << 24;
  const bool too_large = nx > kMaxSlabAtoms || ny > kMaxSlabAtoms || nlayers > kMaxSlabAtoms ||
                         nx * ny > kMaxSlabAtoms || nx * ny * nlayers > kMaxSlabAtoms;
  if (too_large)
    return make_err(invalid(fmt("surface size {}x{}x{} exceeds {} atoms", nx, ny, nlayers, kMaxSlabAtoms)));
  const double d = a / std::sqrt(2.0);
  const double h = a / std::sqrt(3.0);
  std::vector<Vec3> positions;
  positions.reserve(static_cast<std::size_t>(nx * ny * nlayers));
  for (std::uint64_t k = 0; k < nlayers; ++k) {
    const double s = (k % 3 == 0) ? 0.0 : (k % 3 == 1) ? 1.0 / 3.0 : 2.0 / 3.0;
    for (std::uint64_t i = 0; i < nx; ++i)
      for (std::uint64_t j = 0; j < ny; ++j) {
        const double fi = static_cast<double>(i) + s, fj = static_cast<double>(j) + s;
        positions.push_back(Vec3{d * fi + d * fj / 2, d * std::sqrt(3.0) * fj / 2, vacuum + static_cast<double>(k) * h});
      }
  }
  const double nxd = static_cast<double>(nx), nyd = static_cast<double>(ny);
  const Mat3 cell{Vec3{nxd * d, 0, 0}, Vec3{nyd * d / 2, nyd * d * std::sqrt(3.0) / 2, 0},
                  Vec3{0, 0, 2 * vacuum + static_cast<double>(nlayers - 1) * h}};
  const std::vector<std::string> symbols(positions.size(), std::string(symbol));
  return make_record(symbols, std::move(positions), cell, Pbc{true, true, false});
}

CalcResult<void> attach_adsorbate(NativeAtoms& slab, const NativeAtoms& adsorbate, double height, double x, double y) {
  if (slab.atom_count() == 0 || adsorbate.atom_count() == 0)
    return make_err(invalid("add_adsorbate requires non-empty slab and adsorbate"));
  // NaN coordinates are passed over by both searches.
  double top = -std::numeric_limits<double>::infinity();
  for (const auto& p : slab.structure.positions)
    if (p[2] > top) top = p[2];
  double bottom = std::numeric_limits<double>::infinity();
  for (const auto& p : adsorbate.structure.positions)
    if (p[2] < bottom) bottom = p[2];
  NativeAtoms moved = adsorbate.clone();
  const double b = units::kAngstromToBohr;
  const Vec3 first = adsorbate.structure.positions[0];
  const Vec3 shift{x * b - first[0], y * b - first[1], height * b + top - bottom};
  for (auto& p : moved.structure.positions) p = p + shift;
  return slab.append(moved);
}

}  // namespace zephra
