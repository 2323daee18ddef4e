// POSCAR/CONTCAR: one periodic structure. Atom counts are summed with overflow checks and
// compared with the coordinate lines present before anything is allocated for them; a lattice
// of zero volume is refused on reading and a structure without a cell on writing.
#include <algorithm>
#include <cmath>
#include <span>

#include "zephra/core/element.hpp"
#include "zephra/core/units.hpp"
#include "zephra/io/structure_io.hpp"
#include "zephra/io/text_scan.hpp"
#include "zephra/support/checked.hpp"
#include "zephra/support/format.hpp"
#include "zephra/support/parse.hpp"

namespace zephra::io {
namespace {

StructureError invalid(std::string m) { return StructureError::invalid_input(std::move(m)); }

bool is_count_token(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  return parse_int<std::uint64_t>(t).has_value();
}

bool is_count_line(const std::vector<std::string_view>& tokens) {
  for (auto t : tokens)
    if (!is_count_token(t)) return false;
  return true;
}

}  // namespace

namespace {

// What may follow the atom lines: blank lines, and the numeric blocks a CONTCAR carries after a
// run (velocities, lattice velocities, predictor-corrector data) with their one-word headers.
// Anything else means the counts and the text disagree, and is refused rather than dropped.
StructureResult<void> check_after_atoms(std::span<const std::string_view> lines, std::size_t from) {
  for (std::size_t k = from; k < lines.size(); ++k) {
    const auto tokens = split_whitespace(lines[k]);
    if (tokens.empty()) continue;
    const std::string first = ascii_lower(tokens[0]);
    if (first.starts_with("cartesian") || first.starts_with("direct") || first == "lattice" || first.starts_with("konfig"))
      continue;
    const bool numeric = std::all_of(tokens.begin(), tokens.end(), [](std::string_view t) {
      return parse_f64(t).has_value() || t == "T" || t == "F";
    });
    if (!numeric)
      return make_err(invalid(fmt("POSCAR has unexpected text after the atom coordinates at line {}: '{}'", k + 1,
                                  trim(lines[k]).substr(0, 80))));
  }
  return {};
}

}  // namespace

StructureResult<NativeAtoms> read_poscar(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() < 8) return make_err(invalid("POSCAR input is too short for a valid structure"));
  std::size_t i = 1;
  while (i < lines.size() && is_blank(lines[i])) ++i;
  if (i >= lines.size()) return make_err(invalid("POSCAR input is missing scale line"));
  auto scale = parse_f64(trim(lines[i]));
  if (!scale) return make_err(invalid(fmt("Invalid scale factor in POSCAR line 3: {}", scale.error().display())));
  if (!(*scale > 0.0)) return make_err(invalid("POSCAR scale factor must be positive"));
  ++i;
  if (lines.size() - i < 3) return make_err(invalid("POSCAR input is missing lattice lines after the scale line"));
  Mat3 lattice;
  static constexpr char axes[3] = {'x', 'y', 'z'};
  for (int r = 0; r < 3; ++r, ++i) {
    const auto tokens = split_whitespace(lines[i]);
    if (tokens.size() < 3) return make_err(invalid(fmt("POSCAR lattice line {} has {} fields, expected 3", r, tokens.size())));
    for (int c = 0; c < 3; ++c) {
      auto v = parse_f64(tokens[c]);
      if (!v) return make_err(invalid(fmt("Invalid POSCAR lattice a{} {}: {}", r, axes[c], v.error().display())));
      lattice[r][c] = *v * *scale;
    }
  }
  // A flat cell has no fractional coordinates and no volume: nothing periodic can be built on it.
  if (!(std::fabs(determinant_3x3(lattice)) > 0.0))
    return make_err(invalid("POSCAR lattice vectors span zero volume"));
  while (i < lines.size() && is_blank(lines[i])) ++i;
  if (i >= lines.size()) return make_err(invalid("POSCAR missing atom count line"));
  std::vector<std::uint8_t> species;
  bool has_species = false;
  auto tokens = split_whitespace(lines[i]);
  if (!is_count_line(tokens)) {
    has_species = true;
    for (auto t : tokens) {
      auto e = element_from_token(t);
      if (!e) return make_err(invalid(fmt("Invalid POSCAR element '{}': {}", t, e.error().display())));
      species.push_back(e->atomic_number());
    }
    ++i;
    while (i < lines.size() && is_blank(lines[i])) ++i;
    if (i >= lines.size()) return make_err(invalid("POSCAR missing atom count line after symbols line"));
    tokens = split_whitespace(lines[i]);
    if (!is_count_line(tokens)) return make_err(invalid("POSCAR atom count line is invalid"));
  }
  std::vector<std::uint64_t> counts;
  std::uint64_t total = 0;
  for (auto t : tokens) {
    const std::uint64_t c = *parse_int<std::uint64_t>(t);
    const auto sum = checked_add<std::uint64_t>(total, c);
    if (!sum) return make_err(invalid(overflows_usize("POSCAR atom count")));
    total = *sum;
    counts.push_back(c);
  }
  ++i;
  if (total == 0) return make_err(invalid("POSCAR atom count is zero"));
  if (has_species && species.size() != counts.size())
    return make_err(invalid("POSCAR atom symbol count does not match atom count groups"));
  bool cartesian = false;
  if (i < lines.size()) {
    const std::string_view t = trim(lines[i]);
    if (t.size() >= 9 && ascii_iequals(t.substr(0, 9), "selective")) ++i;
  }
  if (i < lines.size()) {
    const std::string_view t = trim(lines[i]);
    if (!t.empty() && (t[0] == 'd' || t[0] == 'D')) ++i;
    else if (!t.empty() && (t[0] == 'c' || t[0] == 'C')) cartesian = true, ++i;
  }
  // The count must be covered by lines actually present before anything is allocated for it.
  const std::size_t available = lines.size() - std::min(i, lines.size());
  if (total > available) return make_err(invalid(fmt("POSCAR missing atom coordinate for atom {}", available)));
  std::vector<std::uint8_t> numbers;
  numbers.reserve(static_cast<std::size_t>(total));
  for (std::size_t g = 0; g < counts.size(); ++g)
    numbers.insert(numbers.end(), static_cast<std::size_t>(counts[g]), has_species ? species[g] : std::uint8_t{1});
  std::vector<Vec3> positions;
  positions.reserve(numbers.size());
  for (std::size_t j = 0; j < numbers.size(); ++j) {
    const auto t = split_whitespace(lines[i + j]);
    if (t.size() < 3) return make_err(invalid(fmt("POSCAR atom line {} has {} fields, expected 3", j, t.size())));
    const Vec3 c = ZTRY(parse_xyz_coordinates(t[0], t[1], t[2], j));
    positions.push_back(cartesian ? *scale * c : cartesian_from_fractional(c, lattice));
  }
  ZTRY_VOID(check_after_atoms(lines, i + numbers.size()));
  for (auto& p : positions)
    for (double& x : p) x *= units::kAngstromToBohr;
  for (auto& row : lattice)
    for (double& x : row) x *= units::kAngstromToBohr;
  auto structure = ZTRY(AtomicStructure::from_numbers_and_positions(std::move(numbers), std::move(positions)));
  NativeAtoms atoms = NativeAtoms::from_structure(std::move(structure));
  atoms.set_cell(lattice, Pbc{true, true, true});
  return atoms;
}

CalcResult<void> write_poscar(std::string& out, const AtomicStructure& structure) {
  if (structure.atom_count == 0)
    return make_err(CalcError(StructureError::invalid_input("Cannot write POSCAR for empty structure")));
  // POSCAR has no form for a molecule: three zero lattice rows would read back as a crystal
  // with a degenerate cell.
  if (!structure.lattice)
    return make_err(CalcError(StructureError::invalid_input("Cannot write POSCAR for a structure without a cell")));
  std::string body = "valtic\n1.00000000000000\n";
  auto triple = [&](const Vec3& v) {
    body += format_fixed(v[0] * units::kBohrToAngstrom, 16);
    body += ' ';
    body += format_fixed(v[1] * units::kBohrToAngstrom, 16);
    body += ' ';
    body += format_fixed(v[2] * units::kBohrToAngstrom, 16);
    body += '\n';
  };
  for (const auto& row : structure.lattice->matrix) triple(row);
  std::vector<std::pair<std::uint8_t, std::size_t>> groups;
  for (std::uint8_t z : structure.atomic_numbers) {
    if (groups.empty() || groups.back().first != z) groups.emplace_back(z, 0);
    ++groups.back().second;
  }
  for (const auto& g : groups) body += ' ', body += symbol_of_atomic_number(g.first);
  body += '\n';
  for (const auto& g : groups) body += ' ', body += std::to_string(g.second);
  body += "\nCartesian\n";
  for (const auto& p : structure.positions) triple(p);
  out += body;
  return {};
}

}  // namespace zephra::io
