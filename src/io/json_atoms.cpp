// JSON atoms: the package's own structure record (fourteen keys) as one object, or several as
// an array. Non-finite numbers have no JSON form and are refused when writing, naming the key.
#include <cmath>
#include <map>

#include "zephra/support/json_reader.hpp"
#include "zephra/core/element.hpp"
#include "zephra/core/units.hpp"
#include "zephra/io/json_text.hpp"
#include "zephra/io/structure_io.hpp"
#include "zephra/io/text_scan.hpp"
#include "zephra/support/format.hpp"

namespace zephra::io {
namespace {

using jsonr::Node;
using Type = jsonr::Node::Type;

// The record as read, before conversion to atoms.
struct JsonAtoms {
  std::vector<std::string> symbols;
  std::vector<Vec3> positions;
  std::optional<Mat3> cell;
  Pbc pbc{false, false, false};
  double charge = 0.0;
  std::uint64_t unpaired = 0;
  std::vector<Vec3> velocities;
  std::vector<std::int32_t> tags;
  std::vector<std::optional<std::string>> labels;
  std::vector<double> initial_charges, charges, initial_magmoms, magmoms;
  std::map<std::string, SiteArray> site_arrays;
};

constexpr std::string_view kKeys[14] = {"symbols", "positions_angstrom", "cell_angstrom", "pbc", "charge", "unpaired",
                                        "velocities_bohr_per_au", "tags", "labels", "initial_charges", "charges",
                                        "initial_magnetic_moments", "magnetic_moments", "site_arrays"};

using Fail = jsonr::ParseError;
template <class T>
using R = Result<T, Fail>;

Err<Fail> type_error(const Node& n, std::string_view expected) {
  return make_err(Fail{fmt("invalid type: {}, expected {}", n.describe(), expected), n.end});
}

R<double> read_number(const Node& n) {
  if (!n.is_number()) return type_error(n, "f64");
  return n.as_double();
}

R<std::string> read_string(const Node& n) {
  if (n.type != Type::String) return type_error(n, "a string");
  return n.s;
}

R<bool> read_bool(const Node& n) {
  if (n.type != Type::Bool) return type_error(n, "a boolean");
  return n.b;
}

R<std::int64_t> read_i64(const Node& n) {
  if (n.type == Type::Int) return n.i;
  if (n.type == Type::UInt && n.u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(n.u);
  if (n.type == Type::UInt) return make_err(Fail{fmt("invalid value: {}, expected i64", n.describe()), n.end});
  return type_error(n, "i64");
}

R<std::int32_t> read_i32(const Node& n) {
  if (n.type == Type::Int || n.type == Type::UInt) {
    const bool fits = n.type == Type::Int ? (n.i >= INT32_MIN) : (n.u <= static_cast<std::uint64_t>(INT32_MAX));
    if (!fits) return make_err(Fail{fmt("invalid value: {}, expected i32", n.describe()), n.end});
    return n.type == Type::Int ? static_cast<std::int32_t>(n.i) : static_cast<std::int32_t>(n.u);
  }
  return type_error(n, "i32");
}

R<std::uint64_t> read_usize(const Node& n) {
  if (n.type == Type::UInt) return n.u;
  if (n.type == Type::Int) return make_err(Fail{fmt("invalid value: {}, expected usize", n.describe()), n.end});
  return type_error(n, "usize");
}

template <class T, class F>
R<std::vector<T>> read_seq(const Node& n, F&& elem) {
  if (n.type != Type::Array) return type_error(n, "a sequence");
  std::vector<T> out;
  out.reserve(n.items.size());
  for (const auto& e : n.items) out.push_back(ZTRY(elem(e)));
  return out;
}

R<Vec3> read_vec3(const Node& n) {
  if (n.type != Type::Array) return type_error(n, "an array of length 3");
  if (n.items.size() != 3)
    return make_err(Fail{fmt("invalid length {}, expected an array of length 3", n.items.size()), n.end});
  Vec3 v;
  for (int k = 0; k < 3; ++k) v[k] = ZTRY(read_number(n.items[k]));
  return v;
}

R<SiteArray> read_site_array(const Node& n) {
  if (n.type != Type::Object) return type_error(n, "enum SiteArray");
  if (n.members.size() != 1)
    return make_err(Fail{"invalid value: map, expected map with a single key", n.end});
  const auto& [kind, v] = n.members[0];
  auto strings = [](const Node& e) { return read_string(e); };
  auto flag = [](const Node& e) -> R<std::uint8_t> { return ZTRY(read_bool(e)) ? 1 : 0; };
  if (kind == "Integer") return SiteArray::integer(ZTRY(read_seq<std::int64_t>(v, read_i64)));
  if (kind == "IntegerVector")
    return SiteArray::integer_vector(ZTRY(read_seq<std::vector<std::int64_t>>(v, [](const Node& e) { return read_seq<std::int64_t>(e, read_i64); })));
  if (kind == "Real") return SiteArray::real(ZTRY(read_seq<double>(v, read_number)));
  if (kind == "RealVector")
    return SiteArray::real_vector(ZTRY(read_seq<std::vector<double>>(v, [](const Node& e) { return read_seq<double>(e, read_number); })));
  if (kind == "Vector3") return SiteArray::vector3(ZTRY(read_seq<Vec3>(v, read_vec3)));
  if (kind == "Text") return SiteArray::text(ZTRY(read_seq<std::string>(v, strings)));
  if (kind == "TextVector")
    return SiteArray::text_vector(ZTRY(read_seq<std::vector<std::string>>(v, [&](const Node& e) { return read_seq<std::string>(e, strings); })));
  if (kind == "Bool") return SiteArray::boolean(ZTRY(read_seq<std::uint8_t>(v, flag)));
  if (kind == "BoolVector")
    return SiteArray::bool_vector(ZTRY(read_seq<std::vector<std::uint8_t>>(v, [&](const Node& e) { return read_seq<std::uint8_t>(e, flag); })));
  return make_err(Fail{fmt("unknown variant `{}`, expected one of `Integer`, `IntegerVector`, `Real`, `RealVector`, "
                           "`Vector3`, `Text`, `TextVector`, `Bool`, `BoolVector`",
                           kind),
                       n.key_positions[0]});
}

// Reads the value of key number k of the table into the record.
R<void> read_field(JsonAtoms& a, std::size_t k, const Node& v) {
  switch (k) {
    case 0: a.symbols = ZTRY(read_seq<std::string>(v, read_string)); break;
    case 1: a.positions = ZTRY(read_seq<Vec3>(v, read_vec3)); break;
    case 2: {
      if (v.type == Type::Null) break;
      if (v.type != Type::Array) return type_error(v, "an array of length 3");
      if (v.items.size() != 3) return make_err(Fail{fmt("invalid length {}, expected an array of length 3", v.items.size()), v.end});
      Mat3 m;
      for (int r = 0; r < 3; ++r) m[r] = ZTRY(read_vec3(v.items[r]));
      a.cell = m;
      break;
    }
    case 3: {
      if (v.type != Type::Array) return type_error(v, "an array of length 3");
      if (v.items.size() != 3) return make_err(Fail{fmt("invalid length {}, expected an array of length 3", v.items.size()), v.end});
      for (int r = 0; r < 3; ++r) a.pbc[r] = ZTRY(read_bool(v.items[r]));
      break;
    }
    case 4: a.charge = ZTRY(read_number(v)); break;
    case 5: a.unpaired = ZTRY(read_usize(v)); break;
    case 6: a.velocities = ZTRY(read_seq<Vec3>(v, read_vec3)); break;
    case 7: a.tags = ZTRY(read_seq<std::int32_t>(v, read_i32)); break;
    case 8:
      a.labels = ZTRY(read_seq<std::optional<std::string>>(v, [](const Node& e) -> R<std::optional<std::string>> {
        if (e.type == Type::Null) return std::optional<std::string>{};
        return std::optional<std::string>(ZTRY(read_string(e)));
      }));
      break;
    case 9: a.initial_charges = ZTRY(read_seq<double>(v, read_number)); break;
    case 10: a.charges = ZTRY(read_seq<double>(v, read_number)); break;
    case 11: a.initial_magmoms = ZTRY(read_seq<double>(v, read_number)); break;
    case 12: a.magmoms = ZTRY(read_seq<double>(v, read_number)); break;
    case 13: {
      if (v.type != Type::Object) return type_error(v, "a map");
      for (const auto& [name, arr] : v.members) a.site_arrays[name] = ZTRY(read_site_array(arr));  // last wins
      break;
    }
  }
  return {};
}

R<JsonAtoms> read_record(const Node& n) {
  JsonAtoms a;
  if (n.type == Type::Array) {
    if (n.items.size() < 2)
      return make_err(Fail{fmt("invalid length {}, expected struct JsonAtoms with 14 elements", n.items.size()), n.end});
    if (n.items.size() > 14) return make_err(Fail{"trailing characters", n.items[14].pos});
    for (std::size_t k = 0; k < n.items.size(); ++k) ZTRY_VOID(read_field(a, k, n.items[k]));
    return a;
  }
  if (n.type != Type::Object) return type_error(n, "struct JsonAtoms");
  bool seen[14] = {};
  for (std::size_t m = 0; m < n.members.size(); ++m) {
    const auto& [key, v] = n.members[m];
    for (std::size_t k = 0; k < 14; ++k) {
      if (key != kKeys[k]) continue;
      if (seen[k]) return make_err(Fail{fmt("duplicate field `{}`", key), n.key_positions[m]});
      seen[k] = true;
      ZTRY_VOID(read_field(a, k, v));
    }
  }
  for (std::size_t k = 0; k < 2; ++k)
    if (!seen[k]) return make_err(Fail{fmt("missing field `{}`", kKeys[k]), n.end});
  return a;
}

CalcResult<NativeAtoms> json_atoms_to_native(JsonAtoms a) {
  if (a.symbols.size() != a.positions.size())
    return make_err(CalcError::invalid_input(fmt("JSON symbols/positions length mismatch: {} symbols, {} positions",
                                                 a.symbols.size(), a.positions.size())));
  std::vector<std::uint8_t> numbers;
  numbers.reserve(a.symbols.size());
  for (const auto& s : a.symbols) {
    auto e = element_from_symbol(s);
    if (!e) return make_err(CalcError(std::move(e).error()));
    numbers.push_back(e->atomic_number());
  }
  for (auto& p : a.positions)
    for (double& x : p) x *= units::kAngstromToBohr;
  auto structure = AtomicStructure::from_numbers_and_positions(std::move(numbers), std::move(a.positions));
  if (!structure) return make_err(CalcError(std::move(structure).error()));
  structure->charge = a.charge;
  structure->unpaired_electrons = static_cast<std::int64_t>(std::min<std::uint64_t>(a.unpaired, INT64_MAX));
  NativeAtoms atoms = NativeAtoms::from_structure(std::move(*structure));
  if (a.cell) {
    Mat3 m = *a.cell;
    for (auto& row : m)
      for (double& x : row) x *= units::kAngstromToBohr;
    atoms.set_cell(m, a.pbc);
  } else if (a.pbc[0] || a.pbc[1] || a.pbc[2]) {
    return make_err(CalcError::invalid_input("periodic JSON atoms data requires cell vectors"));
  }
  if (!a.velocities.empty()) ZTRY_VOID(atoms.set_velocities(std::move(a.velocities)));
  if (!a.tags.empty()) ZTRY_VOID(atoms.set_tags(std::move(a.tags)));
  if (!a.labels.empty()) ZTRY_VOID(atoms.set_labels(std::move(a.labels)));
  if (!a.initial_charges.empty()) ZTRY_VOID(atoms.set_initial_charges(std::move(a.initial_charges)));
  if (!a.charges.empty()) ZTRY_VOID(atoms.set_charges(std::move(a.charges)));
  if (!a.initial_magmoms.empty()) ZTRY_VOID(atoms.set_initial_magnetic_moments(std::move(a.initial_magmoms)));
  if (!a.magmoms.empty()) ZTRY_VOID(atoms.set_magnetic_moments(std::move(a.magmoms)));
  for (auto& [name, array] : a.site_arrays) ZTRY_VOID(atoms.insert_site_array(name, std::move(array)));
  return atoms;
}

OrderedJson vec3_json(const Vec3& v) { return OrderedJson::array({v[0], v[1], v[2]}); }

OrderedJson site_array_json(const SiteArray& array) {
  OrderedJson values = std::visit(
      [](const auto& v) {
        OrderedJson out = OrderedJson::array();
        using V = std::decay_t<decltype(v)>;
        for (const auto& e : v) {
          if constexpr (std::is_same_v<V, std::vector<Vec3>>) out.push_back(vec3_json(e));
          else if constexpr (std::is_same_v<V, std::vector<std::uint8_t>>) out.push_back(e != 0);
          else if constexpr (std::is_same_v<V, std::vector<std::vector<std::uint8_t>>>) {
            OrderedJson row = OrderedJson::array();
            for (auto b : e) row.push_back(b != 0);
            out.push_back(std::move(row));
          } else {
            out.push_back(e);
          }
        }
        return out;
      },
      array.values());
  OrderedJson o = OrderedJson::object();
  o[std::string(site_array_kind_name(array.kind()))] = std::move(values);
  return o;
}

}  // namespace

CalcResult<std::vector<NativeAtoms>> read_json_atoms(std::string_view text) {
  auto doc = jsonr::parse(text);
  if (!doc) return make_err(CalcError::invalid_input(doc.error().display()));
  std::vector<JsonAtoms> records;
  const std::string_view body = trim(text);
  if (!body.empty() && body.front() == '[') {
    for (const auto& item : doc->items) {
      auto r = read_record(item);
      if (!r) return make_err(CalcError::invalid_input(r.error().display()));
      records.push_back(std::move(*r));
    }
  } else {
    auto r = read_record(*doc);
    if (!r) return make_err(CalcError::invalid_input(r.error().display()));
    records.push_back(std::move(*r));
  }
  std::vector<NativeAtoms> out;
  out.reserve(records.size());
  for (auto& r : records) out.push_back(ZTRY(json_atoms_to_native(std::move(r))));
  return out;
}

CalcResult<void> write_json_atoms(std::string& out, const NativeAtoms& atoms, int level) {
  const StructureFileRecord rec = atoms.to_file_record();
  OrderedJson members[14];
  members[0] = rec.symbols;
  members[1] = OrderedJson::array();
  for (const auto& p : rec.positions) members[1].push_back(vec3_json(p));
  if (rec.cell) {
    members[2] = OrderedJson::array();
    for (const auto& r : *rec.cell) members[2].push_back(vec3_json(r));
  }
  members[3] = OrderedJson::array({rec.pbc[0], rec.pbc[1], rec.pbc[2]});
  members[4] = rec.charge;
  members[5] = static_cast<std::uint64_t>(std::max<std::int64_t>(rec.unpaired_electrons, 0));
  members[6] = OrderedJson::array();
  for (const auto& v : rec.velocities) members[6].push_back(vec3_json(v));
  members[7] = rec.tags;
  members[8] = OrderedJson::array();
  for (const auto& l : rec.labels) members[8].push_back(l ? OrderedJson(*l) : OrderedJson());
  members[9] = rec.initial_charges;
  members[10] = rec.charges;
  members[11] = rec.initial_magnetic_moments;
  members[12] = rec.magnetic_moments;
  members[13] = OrderedJson::object();
  for (const auto& [name, array] : rec.site_arrays) members[13][name] = site_array_json(array);
  // Every member is encoded on its own so that a refusal names its key.
  const std::string pad(static_cast<std::size_t>(2 * (level + 1)), ' ');
  std::string text = "{";
  for (std::size_t k = 0; k < 14; ++k) {
    text += k ? ",\n" : "\n";
    text += pad;
    text += '"';
    text += kKeys[k];
    text += "\": ";
    if (auto r = write_json(text, members[k], 2, level + 1); !r)
      return make_err(CalcError::invalid_input(fmt("cannot write JSON atoms field {}: {}", kKeys[k], r.error())));
  }
  text += '\n';
  text.append(static_cast<std::size_t>(2 * level), ' ');
  text += '}';
  out += text;
  return {};
}

}  // namespace zephra::io
