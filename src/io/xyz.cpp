// XYZ frames: the reading skeleton shared by plain and extended XYZ, the plain frame, the
// extended frame's atom columns and assembly, and the writers of both.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "fast_number.hpp"
#include "zephra/core/element.hpp"
#include "zephra/core/units.hpp"
#include "zephra/io/structure_io.hpp"
#include "zephra/io/text_scan.hpp"
#include "zephra/support/format.hpp"
#include "zephra/support/parse.hpp"

namespace zephra::io {
namespace {

CalcError invalid(std::string m) { return CalcError::invalid_input(std::move(m)); }

// Walks the lines of a text without materialising them all.
class LineCursor {
 public:
  explicit LineCursor(std::string_view text) : text_(text) {}
  bool at_end() const { return pos_ >= text_.size(); }
  // The next line without its line feed (and one carriage return before it).
  std::string_view next() {
    const std::size_t nl = text_.find('\n', pos_);
    std::string_view line;
    if (nl == std::string_view::npos) {
      line = text_.substr(pos_);
      pos_ = text_.size();
    } else {
      std::size_t end = nl;
      if (end > pos_ && text_[end - 1] == '\r') --end;
      line = text_.substr(pos_, end - pos_);
      pos_ = nl + 1;
    }
    return line;
  }
  std::size_t position() const { return pos_; }
  void rewind(std::size_t pos) { pos_ = pos; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

CalcResult<double> parse_named_f64(std::string_view token, std::string_view name) {
  auto v = parse_real(token);
  if (!v) return make_err(invalid(fmt("{}: {}", name, v.error().display())));
  return *v;
}

CalcResult<StructureFrame> parse_plain_frame(std::span<const std::string_view> atom_lines) {
  const std::size_t n = atom_lines.size();
  std::vector<std::uint8_t> numbers;
  std::vector<Vec3> positions;
  std::vector<std::string> symbols;
  numbers.reserve(n);
  positions.reserve(n);
  symbols.reserve(n);
  std::vector<std::string_view> fields;
  std::string scratch;
  static constexpr std::string_view axis_names[3] = {"XYZ x coordinate", "XYZ y coordinate", "XYZ z coordinate"};
  for (std::size_t k = 0; k < n; ++k) {
    ZTRY_VOID(split_atom_line_fields(atom_lines[k], fields, scratch));
    if (fields.size() < 4) return make_err(invalid(fmt("XYZ atom line {} requires symbol and 3 coordinates", k + 1)));
    const auto [z, symbol] = ZTRY(parse_atom_symbol(fields[0]));
    Vec3 p;
    for (int a = 0; a < 3; ++a) p[a] = ZTRY(parse_named_f64(fields[1 + a], axis_names[a])) * units::kAngstromToBohr;
    numbers.push_back(z);
    positions.push_back(p);
    symbols.emplace_back(symbol);
  }
  auto structure = AtomicStructure::from_numbers_and_positions(std::move(numbers), std::move(positions));
  if (!structure) return make_err(CalcError(std::move(structure).error()));
  return StructureFrame{NativeAtoms::from_structure(std::move(*structure)), std::move(symbols), {}};
}

}  // namespace

CalcResult<std::pair<std::uint8_t, std::string_view>> parse_atom_symbol(std::string_view text) {
  if (text == "X") return std::pair<std::uint8_t, std::string_view>{1, "X"};
  auto e = element_from_symbol(text);
  if (!e) return make_err(CalcError(std::move(e).error()));
  return std::pair<std::uint8_t, std::string_view>{e->atomic_number(), element_symbol(*e)};
}

CalcResult<std::vector<StructureFrame>> read_xyz_frames(std::string_view text, bool extended) {
  std::vector<StructureFrame> frames;
  LineCursor cursor(text);
  std::vector<std::string_view> atom_lines;
  for (;;) {
    std::string_view count_line;
    bool found = false;
    while (!cursor.at_end()) {
      count_line = cursor.next();
      if (!is_blank(count_line)) {
        found = true;
        break;
      }
    }
    if (!found) break;
    auto count = parse_int<std::uint64_t>(first_token(count_line));
    if (!count) return make_err(invalid(fmt("invalid XYZ atom count: {}", count.error().display())));
    if (cursor.at_end()) return make_err(invalid("XYZ input is missing comment line"));
    const std::string_view comment = cursor.next();
    // Atom lines are gathered one by one, so a huge count in the file allocates only as much
    // as the lines actually present.
    atom_lines.clear();
    while (atom_lines.size() < *count && !cursor.at_end()) atom_lines.push_back(cursor.next());
    if (atom_lines.size() < *count)
      return make_err(invalid(fmt("XYZ ended after {} atoms, expected {}", atom_lines.size(), *count)));
    if (extended) frames.push_back(ZTRY(parse_extxyz_frame(comment, atom_lines)));
    else frames.push_back(ZTRY(parse_plain_frame(atom_lines)));
  }
  if (frames.empty()) return make_err(invalid("XYZ input contains no frames"));
  return frames;
}

// ---------------------------------------------------------------------------------------------
// Extended XYZ atom columns and frame assembly

namespace {

enum class Group : std::uint8_t {
  Species, Number, Positions, Tags, Labels, Charges, InitialCharges, Magmoms, InitialMagmoms, Masses, Momenta, Custom
};

Group group_of(std::string_view name) {
  static const std::pair<std::string_view, Group> table[] = {
      {"species", Group::Species}, {"symbols", Group::Species}, {"symbol", Group::Species},
      {"element", Group::Species}, {"elements", Group::Species},
      {"Z", Group::Number}, {"z", Group::Number}, {"numbers", Group::Number}, {"number", Group::Number},
      {"atomic_numbers", Group::Number}, {"atomic_number", Group::Number},
      {"pos", Group::Positions}, {"positions", Group::Positions}, {"position", Group::Positions},
      {"tag", Group::Tags}, {"tags", Group::Tags},
      {"label", Group::Labels}, {"labels", Group::Labels},
      {"charge", Group::Charges}, {"charges", Group::Charges},
      {"initial_charge", Group::InitialCharges}, {"initial_charges", Group::InitialCharges},
      {"magmom", Group::Magmoms}, {"magmoms", Group::Magmoms}, {"magnetic_moment", Group::Magmoms},
      {"magnetic_moments", Group::Magmoms},
      {"initial_magmom", Group::InitialMagmoms}, {"initial_magmoms", Group::InitialMagmoms},
      {"initial_magnetic_moment", Group::InitialMagmoms}, {"initial_magnetic_moments", Group::InitialMagmoms},
      // ASE's columns for explicit (isotope) masses in amu and momenta in its own unit.
      {"masses", Group::Masses}, {"mass", Group::Masses}, {"momenta", Group::Momenta},
  };
  for (const auto& [n, g] : table)
    if (n == name) return g;
  return Group::Custom;
}

// The values of one custom property, row after row (count values per row).
struct SiteColumn {
  ColumnType type;
  std::size_t count;
  std::vector<std::int64_t> ints;
  std::vector<double> reals;
  std::vector<std::string> texts;
  std::vector<std::uint8_t> flags;
};

template <class T>
std::vector<std::vector<T>> rows_of(std::vector<T>& flat, std::size_t width) {
  std::vector<std::vector<T>> rows(flat.size() / width);
  for (std::size_t r = 0; r < rows.size(); ++r)
    rows[r].assign(std::make_move_iterator(flat.begin() + static_cast<std::ptrdiff_t>(r * width)),
                   std::make_move_iterator(flat.begin() + static_cast<std::ptrdiff_t>((r + 1) * width)));
  return rows;
}

SiteArray site_column_into_array(SiteColumn& c) {
  switch (c.type) {
    case ColumnType::I:
      return c.count == 1 ? SiteArray::integer(std::move(c.ints)) : SiteArray::integer_vector(rows_of(c.ints, c.count));
    case ColumnType::R: {
      if (c.count == 1) return SiteArray::real(std::move(c.reals));
      if (c.count == 3) {
        std::vector<Vec3> v(c.reals.size() / 3);
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = {c.reals[3 * i], c.reals[3 * i + 1], c.reals[3 * i + 2]};
        return SiteArray::vector3(std::move(v));
      }
      return SiteArray::real_vector(rows_of(c.reals, c.count));
    }
    case ColumnType::S:
      return c.count == 1 ? SiteArray::text(std::move(c.texts)) : SiteArray::text_vector(rows_of(c.texts, c.count));
    case ColumnType::L:
      return c.count == 1 ? SiteArray::boolean(std::move(c.flags)) : SiteArray::bool_vector(rows_of(c.flags, c.count));
  }
  return SiteArray();
}

CalcResult<void> check_column_count(const PropertyColumn& p, std::size_t expected) {
  if (p.count != expected)
    return make_err(invalid(fmt("extxyz property '{}' has {} columns, expected {}", p.name, p.count, expected)));
  return {};
}

std::string row_context(std::string_view name, std::size_t row) { return fmt("{} on row {}", name, row); }

CalcResult<double> parse_real_field(std::string_view field, std::string_view name, std::size_t row) {
  auto v = parse_real(field);
  if (!v) return make_err(invalid(fmt("{}: {}", row_context(name, row), v.error().display())));
  return *v;
}

CalcResult<std::int32_t> parse_tag_field(std::string_view field, std::string_view name, std::size_t row) {
  auto v = parse_int<std::int32_t>(field);
  if (!v) return make_err(invalid(fmt("{}: {}", row_context(name, row), v.error().display())));
  return *v;
}

std::optional<std::string> parse_label_field(std::string_view field) {
  if (field == "_" || field == "." || field == "None" || field == "none" || field == "null") return std::nullopt;
  return std::string(field);
}

}  // namespace

CalcResult<StructureFrame> parse_extxyz_frame(std::string_view comment, std::span<const std::string_view> atom_lines) {
  ExtxyzHeader header = ZTRY(parse_extxyz_header(comment));
  const std::size_t n = atom_lines.size();
  std::size_t needed = 0;
  std::vector<Group> groups;
  for (const auto& p : header.properties) {
    needed += p.count;
    groups.push_back(group_of(p.name));
  }
  std::vector<std::uint8_t> numbers(n, 0);
  std::vector<std::string> symbols(n);
  std::vector<Vec3> positions(n);
  std::vector<std::uint8_t> has_position(n, 0);
  std::vector<std::int32_t> tags(n, 0);
  std::vector<double> charges(n, 0.0), initial_charges(n, 0.0), magmoms(n, 0.0), initial_magmoms(n, 0.0), masses(n, 0.0);
  std::vector<Vec3> momenta(n, Vec3{0, 0, 0});
  bool seen_masses = false, seen_momenta = false;
  std::vector<std::optional<std::string>> labels(n);
  bool seen_tags = false, seen_labels = false, seen_charges = false, seen_initial_charges = false,
       seen_magmoms = false, seen_initial_magmoms = false;
  std::map<std::string, SiteColumn, std::less<>> custom;
  std::vector<std::string_view> fields;
  std::string scratch;
  static constexpr std::string_view axis_names[3] = {"extxyz x coordinate", "extxyz y coordinate", "extxyz z coordinate"};

  for (std::size_t a = 0; a < n; ++a) {
    const std::size_t row = a + 1;
    ZTRY_VOID(split_atom_line_fields(atom_lines[a], fields, scratch));
    if (fields.size() < needed)
      return make_err(invalid(fmt("extxyz atom line {} has {} fields, expected at least {}", row, fields.size(), needed)));
    std::size_t f = 0;
    for (std::size_t k = 0; k < header.properties.size(); ++k) {
      const PropertyColumn& p = header.properties[k];
      const std::span<const std::string_view> cols(fields.data() + f, p.count);
      f += p.count;
      switch (groups[k]) {
        case Group::Species: {
          ZTRY_VOID(check_column_count(p, 1));
          const auto [z, symbol] = ZTRY(parse_atom_symbol(cols[0]));
          numbers[a] = z;
          symbols[a] = symbol;
          break;
        }
        case Group::Number: {
          ZTRY_VOID(check_column_count(p, 1));
          auto z = parse_int<std::uint8_t>(cols[0]);
          if (!z) return make_err(invalid(fmt("{}: {}", row_context(p.name, row), z.error().display())));
          if (*z == 0) {
            numbers[a] = 1;
            symbols[a] = "X";
          } else {
            auto e = element_from_atomic_number(*z);
            if (!e) return make_err(CalcError(std::move(e).error()));
            numbers[a] = *z;
            symbols[a] = element_symbol(*e);
          }
          break;
        }
        case Group::Positions: {
          ZTRY_VOID(check_column_count(p, 3));
          for (int d = 0; d < 3; ++d) {
            auto v = parse_real(cols[d]);
            if (!v) return make_err(invalid(fmt("{}: {}", axis_names[d], v.error().display())));
            positions[a][d] = *v * units::kAngstromToBohr;
          }
          has_position[a] = 1;
          break;
        }
        case Group::Tags:
          ZTRY_VOID(check_column_count(p, 1));
          tags[a] = ZTRY(parse_tag_field(cols[0], p.name, row));
          seen_tags = true;
          break;
        case Group::Labels:
          ZTRY_VOID(check_column_count(p, 1));
          labels[a] = parse_label_field(cols[0]);
          seen_labels = true;
          break;
        case Group::Charges:
          ZTRY_VOID(check_column_count(p, 1));
          charges[a] = ZTRY(parse_real_field(cols[0], p.name, row));
          seen_charges = true;
          break;
        case Group::InitialCharges:
          ZTRY_VOID(check_column_count(p, 1));
          initial_charges[a] = ZTRY(parse_real_field(cols[0], p.name, row));
          seen_initial_charges = true;
          break;
        case Group::Magmoms:
          ZTRY_VOID(check_column_count(p, 1));
          magmoms[a] = ZTRY(parse_real_field(cols[0], p.name, row));
          seen_magmoms = true;
          break;
        case Group::InitialMagmoms:
          ZTRY_VOID(check_column_count(p, 1));
          initial_magmoms[a] = ZTRY(parse_real_field(cols[0], p.name, row));
          seen_initial_magmoms = true;
          break;
        case Group::Masses:
          ZTRY_VOID(check_column_count(p, 1));
          masses[a] = ZTRY(parse_real_field(cols[0], p.name, row));
          seen_masses = true;
          break;
        case Group::Momenta:
          ZTRY_VOID(check_column_count(p, 3));
          for (int d = 0; d < 3; ++d) momenta[a][d] = ZTRY(parse_real_field(cols[d], p.name, row));
          seen_momenta = true;
          break;
        case Group::Custom: {
          auto it = custom.find(p.name);
          if (it == custom.end()) {
            it = custom.emplace(p.name, SiteColumn{p.type, p.count, {}, {}, {}, {}}).first;
          } else if (it->second.count != p.count) {
            return make_err(invalid(fmt("extxyz property '{}' has {} columns, expected {}", p.name, p.count, it->second.count)));
          }
          SiteColumn& c = it->second;
          for (auto field : cols) {
            switch (c.type) {
              case ColumnType::I: {
                auto v = parse_int<std::int64_t>(field);
                if (!v) return make_err(invalid(fmt("{}: {}", row_context(p.name, row), v.error().display())));
                c.ints.push_back(*v);
                break;
              }
              case ColumnType::R: c.reals.push_back(ZTRY(parse_real_field(field, p.name, row))); break;
              case ColumnType::S: c.texts.emplace_back(field); break;
              case ColumnType::L: c.flags.push_back(ZTRY(parse_extxyz_bool(field, row_context(p.name, row))) ? 1 : 0); break;
            }
          }
          break;
        }
      }
    }
  }
  for (std::size_t a = 0; a < n; ++a)
    if (numbers[a] == 0) return make_err(invalid(fmt("extxyz atom line {} is missing a species/Z property", a + 1)));
  for (std::size_t a = 0; a < n; ++a)
    if (!has_position[a]) return make_err(invalid(fmt("extxyz atom line {} is missing a position property", a + 1)));

  auto structure = AtomicStructure::from_numbers_and_positions(std::move(numbers), std::move(positions));
  if (!structure) return make_err(CalcError(std::move(structure).error()));
  NativeAtoms atoms = NativeAtoms::from_structure(std::move(*structure));
  if (header.lattice_bohr) {
    const auto& l = *header.lattice_bohr;
    const Mat3 m{Vec3{l[0], l[1], l[2]}, Vec3{l[3], l[4], l[5]}, Vec3{l[6], l[7], l[8]}};
    atoms.set_cell(m, header.pbc ? Pbc{(*header.pbc)[0], (*header.pbc)[1], (*header.pbc)[2]} : Pbc{true, true, true});
  } else if (header.pbc && ((*header.pbc)[0] || (*header.pbc)[1] || (*header.pbc)[2])) {
    return make_err(invalid("extxyz periodic flags require Lattice cell vectors"));
  }
  if (seen_tags) ZTRY_VOID(atoms.set_tags(std::move(tags)));
  if (seen_initial_charges) ZTRY_VOID(atoms.set_initial_charges(std::move(initial_charges)));
  if (seen_charges) ZTRY_VOID(atoms.set_charges(std::move(charges)));
  if (seen_initial_magmoms) ZTRY_VOID(atoms.set_initial_magnetic_moments(std::move(initial_magmoms)));
  if (seen_magmoms) ZTRY_VOID(atoms.set_magnetic_moments(std::move(magmoms)));
  if (seen_labels) ZTRY_VOID(atoms.set_labels(std::move(labels)));
  if (seen_masses) ZTRY_VOID(atoms.set_masses(std::move(masses)));
  if (seen_momenta) {
    // Velocities from the momenta over the masses just set (or the elements' masses).
    const std::vector<double> m = atoms.masses();
    std::vector<Vec3> velocities(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (!(m[i] > 0.0)) return make_err(invalid(fmt("extxyz momenta need a positive mass; atom {} has mass {}", i + 1, m[i])));
      for (int d = 0; d < 3; ++d) velocities[i][d] = momenta[i][d] / (m[i] * kAseMomentumPerAuVelocityAmu);
    }
    ZTRY_VOID(atoms.set_velocities(std::move(velocities)));
  }
  for (auto& [name, column] : custom) ZTRY_VOID(atoms.insert_site_array(name, site_column_into_array(column)));
  return StructureFrame{std::move(atoms), std::move(symbols), std::move(header.info)};
}

// ---------------------------------------------------------------------------------------------
// Writers

namespace {

void append_padded_left(std::string& out, std::string_view text, std::size_t width) {
  out += text;
  if (text.size() < width) out.append(width - text.size(), ' ');
}

void append_padded_right(std::string& out, std::string_view text, std::size_t width) {
  if (text.size() < width) out.append(width - text.size(), ' ');
  out += text;
}

// Mantissa with 14 decimals, "e", exponent without plus sign or leading zeros
// (1.00000000000000e5, -2.50000000000000e-3).
std::string scientific14(double v) {
  if (!std::isfinite(v)) return format_fixed(v, 14);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.14e", v);
  std::string_view s(buf);
  const std::size_t e = s.find('e');
  std::string out(s.substr(0, e + 1));
  std::string_view exp = s.substr(e + 1);
  if (exp.front() == '-') out += '-';
  exp.remove_prefix(1);
  while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
  out += exp;
  return out;
}

}  // namespace

void write_xyz_frame(std::string& out, const AtomicStructure& structure) {
  const std::size_t n = std::min(structure.atomic_numbers.size(), structure.positions.size());
  out += std::to_string(structure.atom_count);
  out += "\nvaltic molecular structure\n";
  // One notation for the whole frame: scientific when some coordinate exceeds 100000 Å.
  bool scientific = false;
  for (std::size_t i = 0; i < n; ++i)
    for (double c : structure.positions[i])
      if (std::fabs(c * units::kBohrToAngstrom) > 100000.0) scientific = true;
  for (std::size_t i = 0; i < n; ++i) {
    append_padded_left(out, symbol_of_atomic_number(structure.atomic_numbers[i]), 4);
    out += ' ';
    for (double c : structure.positions[i]) {
      const double x = c * units::kBohrToAngstrom;
      std::string number;
      if (scientific) number = scientific14(x);
      else append_fixed(number, x, 14);
      append_padded_right(out, number, 24);
    }
    out += '\n';
  }
}

void write_xyz_frame_with_symbols(std::string& out, const AtomicStructure& structure, std::span<const std::string> symbols) {
  out += std::to_string(structure.atom_count);
  out += "\n\n";
  const std::size_t n = std::min(structure.positions.size(), symbols.size());
  for (std::size_t i = 0; i < n; ++i) {
    out += symbols[i];
    for (double c : structure.positions[i]) {
      out += ' ';
      append_fixed(out, c * units::kBohrToAngstrom, 16);
    }
    out += '\n';
  }
}

bool extxyz_text_needs_quotes(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\'' || c == '"' || c == '\\' || c == '=' || whitespace_length_at(text, i)) return true;
  }
  return false;
}

namespace {

bool holds_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

void append_escaped_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else out += c;
  }
  out += '"';
}

CalcResult<void> append_text_field(std::string& out, std::string_view text, std::string_view column) {
  if (text.empty()) {
    out += '.';
    return {};
  }
  if (holds_line_break(text)) return make_err(invalid(fmt("extxyz string field '{}' cannot contain newlines", column)));
  bool quote_it = false;
  for (std::size_t i = 0; i < text.size() && !quote_it; ++i)
    quote_it = text[i] == '\'' || text[i] == '"' || text[i] == '\\' || whitespace_length_at(text, i) != 0;
  if (quote_it) append_escaped_quoted(out, text);
  else out += text;
  return {};
}

void append_real(std::string& out, double v) { append_fixed(out, v, 16); }

bool any_nonzero(const std::vector<double>& v) {
  return std::any_of(v.begin(), v.end(), [](double x) { return !(x == 0.0); });
}

char type_letter(SiteArray::Kind k) {
  switch (k) {
    case SiteArray::Kind::Integer:
    case SiteArray::Kind::IntegerVector: return 'I';
    case SiteArray::Kind::Real:
    case SiteArray::Kind::RealVector:
    case SiteArray::Kind::Vector3: return 'R';
    case SiteArray::Kind::Text:
    case SiteArray::Kind::TextVector: return 'S';
    default: return 'L';
  }
}

CalcResult<void> append_site_row(std::string& out, const std::string& name, const SiteArray& array, std::size_t i) {
  auto sep = [&] { out += ' '; };
  return std::visit(
      [&](const auto& v) -> CalcResult<void> {
        using V = std::decay_t<decltype(v)>;
        if (i >= v.size()) return {};
        if constexpr (std::is_same_v<V, std::vector<std::int64_t>>) {
          sep();
          out += std::to_string(v[i]);
        } else if constexpr (std::is_same_v<V, std::vector<std::vector<std::int64_t>>>) {
          for (auto x : v[i]) sep(), out += std::to_string(x);
        } else if constexpr (std::is_same_v<V, std::vector<double>>) {
          sep();
          append_real(out, v[i]);
        } else if constexpr (std::is_same_v<V, std::vector<std::vector<double>>>) {
          for (auto x : v[i]) sep(), append_real(out, x);
        } else if constexpr (std::is_same_v<V, std::vector<Vec3>>) {
          for (auto x : v[i]) sep(), append_real(out, x);
        } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
          sep();
          ZTRY_VOID(append_text_field(out, v[i], name));
        } else if constexpr (std::is_same_v<V, std::vector<std::vector<std::string>>>) {
          for (const auto& x : v[i]) {
            sep();
            ZTRY_VOID(append_text_field(out, x, name));
          }
        } else if constexpr (std::is_same_v<V, std::vector<std::uint8_t>>) {
          sep();
          out += v[i] ? 'T' : 'F';
        } else {
          for (auto x : v[i]) sep(), out += x ? 'T' : 'F';
        }
        return {};
      },
      array.values());
}

}  // namespace

CalcResult<void> write_extxyz_frame(std::string& out, const NativeAtoms& atoms, std::span<const std::string> symbols,
                                    const InfoMap& info) {
  const std::size_t n = atoms.atom_count();
  const bool w_tags = std::any_of(atoms.tags.begin(), atoms.tags.end(), [](std::int32_t t) { return t != 0; });
  const bool w_ich = any_nonzero(atoms.initial_charges);
  const bool w_ch = any_nonzero(atoms.charges);
  const bool w_imag = any_nonzero(atoms.initial_magnetic_moments);
  const bool w_mag = any_nonzero(atoms.magnetic_moments);
  const bool w_lab = std::any_of(atoms.labels.begin(), atoms.labels.end(), [](const auto& l) { return l.has_value(); });
  // Explicit masses and velocities in ASE's columns, unless a site array of that name is kept.
  const bool w_mass = atoms.masses_explicit && !atoms.site_arrays.contains("masses");
  const bool w_mom = atoms.velocities_set && !atoms.site_arrays.contains("momenta");
  const std::vector<double> masses = (w_mass || w_mom) ? atoms.masses() : std::vector<double>{};

  std::string props = "Properties=species:S:1:pos:R:3";
  if (w_tags) props += ":tags:I:1";
  if (w_ich) props += ":initial_charge:R:1";
  if (w_ch) props += ":charge:R:1";
  if (w_imag) props += ":initial_magmom:R:1";
  if (w_mag) props += ":magmom:R:1";
  if (w_lab) props += ":label:S:1";
  if (w_mass) props += ":masses:R:1";
  if (w_mom) props += ":momenta:R:3";
  for (const auto& [name, array] : atoms.site_arrays) {
    std::size_t width = 1;
    if (array.kind() == SiteArray::Kind::Vector3) width = 3;
    else if (array.is_vector_kind()) width = std::max<std::size_t>(array.width(), 1);
    props += fmt(":{}:{}:{}", name, type_letter(array.kind()), width);
  }
  for (const auto& [key, value] : info) {
    if (is_structural_extxyz_key(key))
      return make_err(invalid(fmt("extxyz info key '{}' collides with the structural comment key of the same name", key)));
    bool bad_key = key.empty();
    for (std::size_t i = 0; i < key.size() && !bad_key; ++i)
      bad_key = key[i] == '=' || key[i] == '\'' || key[i] == '"' || whitespace_length_at(key, i) != 0;
    if (bad_key)
      return make_err(invalid(fmt("extxyz info key '{}' must be non-empty and free of whitespace, '=' and quotes", key)));
    props += ' ';
    props += key;
    props += '=';
    switch (value.index()) {
      case 0: props += std::get<bool>(value) ? 'T' : 'F'; break;
      case 1: props += std::to_string(std::get<std::int64_t>(value)); break;
      case 2: props += format_f64_debug(std::get<double>(value)); break;
      default: {
        const std::string& s = std::get<std::string>(value);
        if (holds_line_break(s)) return make_err(invalid(fmt("extxyz info value for '{}' cannot contain newlines", key)));
        const bool bare = !s.empty() && std::holds_alternative<std::string>(parse_extxyz_info_value(s)) &&
                          !extxyz_text_needs_quotes(s);
        if (bare) props += s;
        else append_escaped_quoted(props, s);
      }
    }
  }
  out += std::to_string(n);
  out += '\n';
  if (atoms.structure.lattice) {
    out += "Lattice=\"";
    bool first = true;
    for (const auto& row : atoms.structure.lattice->matrix)
      for (double c : row) {
        if (!first) out += ' ';
        first = false;
        append_real(out, c * units::kBohrToAngstrom);
      }
    out += "\" ";
    out += props;
    out += fmt(" pbc=\"{} {} {}\"", atoms.pbc[0] ? 'T' : 'F', atoms.pbc[1] ? 'T' : 'F', atoms.pbc[2] ? 'T' : 'F');
  } else {
    out += props;
  }
  out += '\n';
  const std::size_t rows = std::min(atoms.structure.positions.size(), symbols.size());
  for (std::size_t i = 0; i < rows; ++i) {
    out += symbols[i];
    for (double c : atoms.structure.positions[i]) {
      out += ' ';
      append_real(out, c * units::kBohrToAngstrom);
    }
    if (w_tags) out += ' ', out += std::to_string(atoms.tags[i]);
    if (w_ich) out += ' ', append_real(out, atoms.initial_charges[i]);
    if (w_ch) out += ' ', append_real(out, atoms.charges[i]);
    if (w_imag) out += ' ', append_real(out, atoms.initial_magnetic_moments[i]);
    if (w_mag) out += ' ', append_real(out, atoms.magnetic_moments[i]);
    if (w_lab) {
      out += ' ';
      if (atoms.labels[i]) ZTRY_VOID(append_text_field(out, *atoms.labels[i], "label"));
      else out += '.';
    }
    if (w_mass) out += ' ', append_real(out, masses[i]);
    if (w_mom)
      for (int d = 0; d < 3; ++d) {
        const double v = i < atoms.velocities.size() ? atoms.velocities[i][d] : 0.0;
        out += ' ';
        append_real(out, v * masses[i] * kAseMomentumPerAuVelocityAmu);
      }
    for (const auto& [name, array] : atoms.site_arrays) ZTRY_VOID(append_site_row(out, name, array, i));
    out += '\n';
  }
  (void)n;
  return {};
}

}  // namespace zephra::io
