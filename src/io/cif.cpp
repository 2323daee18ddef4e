// The CIF subset: cell parameters and atom-site loops (fractional or Cartesian columns), one
// structure per file. Symmetry operations other than the identity, and declared space groups other
// than P 1, are refused: reading only the asymmetric unit would silently return the wrong crystal.
#include <algorithm>
#include <cmath>

#include "zephra/core/element.hpp"
#include "zephra/core/units.hpp"
#include "zephra/io/structure_io.hpp"
#include "zephra/io/text_scan.hpp"
#include "zephra/support/format.hpp"
#include "zephra/support/parse.hpp"

namespace zephra::io {
namespace {

StructureError invalid(std::string m) { return StructureError::invalid_input(std::move(m)); }

// A CIF number may carry its standard uncertainty in parentheses ("3.0(2)"); the value is the
// part before them, as ASE reads it.
std::string_view without_uncertainty(std::string_view text) {
  const std::size_t open = text.find('(');
  if (open == std::string_view::npos || open == 0 || text.back() != ')') return text;
  const std::string_view digits = text.substr(open + 1, text.size() - open - 2);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return text;
  return text.substr(0, open);
}

// The space-group declarations; a structure is read whole only when it is P 1 (number 1).
bool is_space_group_name_tag(std::string_view tag) {
  return tag == "_symmetry_space_group_name_h-m" || tag == "_space_group_name_h-m_alt" ||
         tag == "_space_group.name_h-m_alt";
}
bool is_space_group_number_tag(std::string_view tag) {
  return tag == "_symmetry_int_tables_number" || tag == "_space_group_it_number" || tag == "_space_group.it_number";
}

// The declared space group when it is not P 1, from a tag line "tag value".
std::optional<std::string> declared_space_group(std::string_view line) {
  const auto tokens = split_whitespace(line);
  if (tokens.size() < 2) return std::nullopt;
  const std::string tag = ascii_lower(tokens[0]);
  const std::string_view value = trim(line.substr(tokens[0].size()));
  if (is_space_group_name_tag(tag)) {
    std::string compact;
    for (char c : value)
      if (c != '\'' && c != '"' && c != ' ' && c != '\t' && c != '_') compact += c;
    if (compact.empty() || compact == "?" || compact == "." || ascii_lower(compact) == "p1") return std::nullopt;
    return std::string(value);
  }
  if (is_space_group_number_tag(tag)) {
    const std::string_view v = strip_quotes(value);
    if (v == "1" || v == "?" || v == ".") return std::nullopt;
    return fmt("number {}", v);
  }
  return std::nullopt;
}

StructureResult<double> parse_labelled_float(std::string_view text, std::string_view label) {
  auto v = parse_f64(without_uncertainty(text));
  if (!v) return make_err(invalid(fmt("{}: {}", label, v.error().display())));
  return *v;
}

std::optional<std::size_t> find_atom_site_column(const std::vector<std::string>& tags,
                                                 std::initializer_list<std::string_view> names) {
  for (std::size_t i = 0; i < tags.size(); ++i)
    for (auto n : names)
      if (tags[i] == n) return i;
  return std::nullopt;
}

bool is_symop_tag(std::string_view tag) {
  return tag == "_symmetry_equiv_pos_as_xyz" || tag == "_space_group_symop_operation_xyz" ||
         tag == "_space_group_symop.operation_xyz";
}

// The operation of a symmetry loop row: quotes and white space removed, a leading id column
// (digits) dropped, lower-cased.
std::string symop_of_row(std::string_view line) {
  std::string op;
  for (char c : line)
    if (c != '\'' && c != '"' && c != ' ' && c != '\t') op += c;
  std::size_t k = 0;
  while (k < op.size() && op[k] >= '0' && op[k] <= '9') ++k;
  return ascii_lower(std::string_view(op).substr(k));
}

struct CellParameter {
  std::string_view prefix;
  std::string_view label;
};
constexpr CellParameter kCellParameters[6] = {
    {"_cell_length_a", "Invalid _cell_length_a"},       {"_cell_length_b", "Invalid _cell_length_b"},
    {"_cell_length_c", "Invalid _cell_length_c"},       {"_cell_angle_alpha", "Invalid _cell_angle_alpha"},
    {"_cell_angle_beta", "Invalid _cell_angle_beta"},   {"_cell_angle_gamma", "Invalid _cell_angle_gamma"},
};

}  // namespace

StructureResult<NativeAtoms> read_cif(std::string_view text) {
  std::optional<double> params[6];
  bool in_loop = false;
  std::vector<std::string> tags;
  bool fractional = false, cartesian = false;
  std::optional<Mat3> cell;  // Å
  std::vector<std::uint8_t> numbers;
  std::vector<Vec3> coords;
  for (std::string_view raw : split_lines(text)) {
    const std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '_') {
      if (auto group = declared_space_group(line))
        return make_err(invalid(fmt("CIF declares space group {}; only structures listing every atom (space group P1) "
                                    "can be read",
                                    *group)));
    }
    // One structure per file: a second data block after atoms were read is refused rather than
    // dropped without a word.
    if (starts_with(line, "data_") && !numbers.empty())
      return make_err(invalid(fmt("CIF holds several data blocks; only the first structure would be read, so '{}' is "
                                  "refused: split the file into one block per file",
                                  line)));
    bool is_cell = false;
    for (int k = 0; k < 6; ++k) {
      if (!starts_with(line, kCellParameters[k].prefix)) continue;
      is_cell = true;
      const auto tokens = split_whitespace(line);
      if (tokens.size() >= 2) params[k] = ZTRY(parse_labelled_float(tokens[1], kCellParameters[k].label));
      break;
    }
    if (is_cell) continue;
    if (line.size() == 5 && ascii_iequals(line, "loop_")) {
      tags.clear();
      in_loop = true;
      continue;
    }
    if (!in_loop) {
      // A single symmetry operation outside a loop must be the identity as well.
      const auto tokens = split_whitespace(line);
      if (!tokens.empty() && is_symop_tag(ascii_lower(tokens[0]))) {
        const std::string op = symop_of_row(line.substr(tokens[0].size()));
        if (op != "x,y,z")
          return make_err(invalid(fmt("CIF symmetry operation '{}' is not the identity; only structures listing every "
                                      "atom (space group P1) can be read",
                                      trim(line.substr(tokens[0].size())))));
      }
      continue;
    }
    if (line.front() == '_') {
      tags.push_back(ascii_lower(line));
      continue;
    }
    if (starts_with(line, "data_") || starts_with(line, "stop_")) {
      in_loop = false;
      continue;
    }
    if (tags.empty()) continue;
    bool symop_loop = false;
    for (const auto& t : tags) symop_loop = symop_loop || is_symop_tag(t);
    if (symop_loop) {
      const std::string op = symop_of_row(line);
      if (op != "x,y,z")
        return make_err(invalid(fmt("CIF symmetry operation '{}' is not the identity; only structures listing every "
                                    "atom (space group P1) can be read",
                                    line)));
      continue;
    }
    const auto type_col = find_atom_site_column(tags, {"_atom_site_type_symbol"});
    const auto label_col = find_atom_site_column(tags, {"_atom_site_label"});
    const auto cx = find_atom_site_column(tags, {"_atom_site_cartn_x", "_atom_site.x"});
    const auto cy = find_atom_site_column(tags, {"_atom_site_cartn_y", "_atom_site.y"});
    const auto cz = find_atom_site_column(tags, {"_atom_site_cartn_z", "_atom_site.z"});
    const auto fx = find_atom_site_column(tags, {"_atom_site_fract_x"});
    const auto fy = find_atom_site_column(tags, {"_atom_site_fract_y"});
    const auto fz = find_atom_site_column(tags, {"_atom_site_fract_z"});
    const bool has_cart = cx && cy && cz;
    const bool has_frac = fx && fy && fz;
    if (!(type_col || label_col) || !(has_cart || has_frac)) {
      in_loop = false;
      continue;
    }
    const auto tokens = lowercase_tokens(line);
    if (tokens.size() != tags.size()) continue;
    std::string_view symbol = strip_quotes(tokens[type_col ? *type_col : *label_col]);
    symbol = symbol.substr(0, symbol.find('.'));
    const Element e = ZTRY(element_from_token(symbol));
    auto at = [&](std::size_t col) { return without_uncertainty(tokens[col]); };
    const Vec3 c = has_cart ? ZTRY(parse_xyz_coordinates(at(*cx), at(*cy), at(*cz), numbers.size()))
                            : ZTRY(parse_xyz_coordinates(at(*fx), at(*fy), at(*fz), numbers.size()));
    numbers.push_back(e.atomic_number());
    coords.push_back(c);
    if (has_cart) cartesian = true;
    else {
      fractional = true;
      if (!cell) {
        if (!params[0] || !params[1] || !params[2])
          return make_err(invalid("CIF uses fractional coordinates without cell lengths"));
        cell = cell_from_lengths_and_angles(*params[0], *params[1], *params[2], params[3].value_or(90.0),
                                            params[4].value_or(90.0), params[5].value_or(90.0));
      }
    }
    if (fractional && cartesian)
      return make_err(invalid("CIF mixes fractional and Cartesian atom-site loops; give every atom in one kind of coordinates"));
  }
  if (numbers.empty()) return make_err(invalid("CIF input contains no atom block in a recognized _atom_site loop"));
  if (fractional)
    for (auto& c : coords) c = cartesian_from_fractional(c, *cell);
  for (auto& c : coords)
    for (double& x : c) x *= units::kAngstromToBohr;
  auto structure = ZTRY(AtomicStructure::from_numbers_and_positions(std::move(numbers), std::move(coords)));
  NativeAtoms atoms = NativeAtoms::from_structure(std::move(structure));
  if (cell) {
    Mat3 m = *cell;
    for (auto& row : m)
      for (double& x : row) x *= units::kAngstromToBohr;
    atoms.set_cell(m, Pbc{true, true, true});
  }
  return atoms;
}

CalcResult<void> write_cif(std::string& out, const AtomicStructure& structure) {
  const std::size_t n = std::min(structure.atomic_numbers.size(), structure.positions.size());
  std::string body = "data_orvel\n";
  if (structure.lattice) {
    const Mat3& m = structure.lattice->matrix;
    Vec3 rows[3];
    for (int i = 0; i < 3; ++i) rows[i] = units::kBohrToAngstrom * m[i];
    const double la = norm(rows[0]), lb = norm(rows[1]), lc = norm(rows[2]);
    auto angle = [](const Vec3& u, const Vec3& v, double product) {
      return std::acos(std::clamp(dot(u, v) / product, -1.0, 1.0)) * 57.29577951308232;
    };
    const double p_bc = lb * lc, pac = la * lc, pab = la * lb;
    for (double p : {p_bc, pac, pab})
      if (!(p > 0.0)) return make_err(CalcError::invalid_input("cannot write CIF with a zero-length cell vector"));
    const double alpha = angle(rows[1], rows[2], p_bc), beta = angle(rows[0], rows[2], pac), gamma = angle(rows[0], rows[1], pab);
    body += "_cell_length_a " + format_fixed(la, 12) + "\n";
    body += "_cell_length_b " + format_fixed(lb, 12) + "\n";
    body += "_cell_length_c " + format_fixed(lc, 12) + "\n";
    body += "_cell_angle_alpha " + format_fixed(alpha, 12) + "\n";
    body += "_cell_angle_beta " + format_fixed(beta, 12) + "\n";
    body += "_cell_angle_gamma " + format_fixed(gamma, 12) + "\n";
    body += "loop_\n_atom_site_label\n_atom_site_type_symbol\n_atom_site_fract_x\n_atom_site_fract_y\n_atom_site_fract_z\n";
    Mat3 inv = m;
    if (!invert_3x3_in_place(inv)) return make_err(CalcError::invalid_input("cannot write CIF for a singular cell"));
    for (std::size_t i = 0; i < n; ++i) {
      const std::string_view sym = symbol_of_atomic_number(structure.atomic_numbers[i]);
      Vec3 f = fractional_from_cartesian(structure.positions[i], inv);
      body += fmt("{}{} {}", sym, i + 1, sym);
      for (double w : f) {
        w = std::fmod(w, 1.0);  // keeps the sign of w, so -1 becomes -0
        if (w < 0.0) w += 1.0;
        body += ' ';
        body += format_fixed(w, 12);
      }
      body += '\n';
    }
  } else {
    body += "loop_\n_atom_site_label\n_atom_site_type_symbol\n_atom_site_Cartn_x\n_atom_site_Cartn_y\n_atom_site_Cartn_z\n";
    for (std::size_t i = 0; i < n; ++i) {
      const std::string_view sym = symbol_of_atomic_number(structure.atomic_numbers[i]);
      body += fmt("{}{} {}", sym, i + 1, sym);
      for (double c : structure.positions[i]) {
        body += ' ';
        body += format_fixed(c * units::kBohrToAngstrom, 12);
      }
      body += '\n';
    }
  }
  out += body;
  return {};
}

}  // namespace zephra::io
