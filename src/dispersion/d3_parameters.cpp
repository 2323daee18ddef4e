// Reading the damping-parameter document and looking up a functional's damping model.
// Header-only with error values instead of exceptions: parse failures are values here.
#define TOML_EXCEPTIONS 0
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

#include "zephra/support/unicode.hpp"

#include <cmath>
#include <sstream>

#include "zephra/dispersion/d3_parameters.hpp"
#include "zephra/support/format.hpp"

namespace zephra::dispersion {
namespace {

using Str = std::string;

// How a value is named in "invalid type" messages.
Str describe(const toml::node& node) {
  if (auto s = node.as_string()) return fmt("string {:?}", s->get());
  if (auto i = node.as_integer()) return fmt("integer `{}`", static_cast<long long>(i->get()));
  if (auto f = node.as_floating_point()) return fmt("floating point `{}`", format_f64(f->get()));
  if (auto b = node.as_boolean()) return fmt("boolean `{}`", b->get() ? "true" : "false");
  if (node.is_array()) return "sequence";
  if (node.is_table()) return "map";
  return "date or time";
}

Str invalid_type(const toml::node& node, std::string_view expected) {
  return fmt("invalid type: {}, expected {}", describe(node), expected);
}
Str missing_field(std::string_view name) { return fmt("missing field `{}`", name); }

D3TableValue to_value(const toml::node& node) {
  D3TableValue v;
  if (auto f = node.as_floating_point()) {
    v.kind = D3TableValue::Kind::Float;
    v.number = f->get();
  } else if (auto i = node.as_integer()) {
    v.kind = D3TableValue::Kind::Integer;
    v.integer = i->get();
  } else if (auto s = node.as_string()) {
    v.kind = D3TableValue::Kind::Text;
    v.text = s->get();
  } else if (auto b = node.as_boolean()) {
    v.kind = D3TableValue::Kind::Boolean;
    v.boolean = b->get();
  } else {
    v.kind = D3TableValue::Kind::Other;
    v.text = describe(node);
  }
  return v;
}

Result<D3Table, Str> read_table(const toml::node& node) {
  const toml::table* t = node.as_table();
  if (!t) return make_err(invalid_type(node, "a map"));
  D3Table out;
  for (const auto& [key, value] : *t) out.emplace(Str(key.str()), to_value(value));
  return out;
}

// A record is read from a table; unknown keys are skipped whole.
Result<const toml::table*, Str> record_table(const toml::node& node, std::string_view record) {
  const toml::table* t = node.as_table();
  if (!t) return make_err(invalid_type(node, fmt("struct {}", record)));
  return t;
}

// Reads the optional variant tables named in `names` (in declaration order) from a record table.
template <class Slots>
Result<void, Str> read_variant_slots(const toml::table& t, Slots& slots) {
  for (auto& [name, slot] : slots) {
    if (const toml::node* n = t.get(name)) *slot = ZTRY(read_table(*n));
  }
  return {};
}

Result<D3MethodParams, Str> read_method_params(const toml::node& node) {
  const toml::table* t = ZTRY(record_table(node, "D3MethodParams"));
  D3MethodParams p;
  std::pair<std::string_view, std::optional<D3Table>*> slots[] = {
      {"bj", &p.bj}, {"zero", &p.zero}, {"bjm", &p.bjm}, {"zerom", &p.zerom}, {"op", &p.op}, {"cso", &p.cso}};
  ZTRY_VOID(read_variant_slots(*t, slots));
  return p;
}

Result<D3DefaultParams, Str> read_default_params(const toml::node& node) {
  const toml::table* t = ZTRY(record_table(node, "D3DefaultParams"));
  D3DefaultParams p;
  std::pair<std::string_view, D3Table*> required[] = {{"bj", &p.bj}, {"zero", &p.zero}, {"bjm", &p.bjm}, {"zerom", &p.zerom}};
  for (auto& [name, slot] : required) {
    const toml::node* n = t->get(name);
    if (!n) return make_err(missing_field(name));
    *slot = ZTRY(read_table(*n));
  }
  std::pair<std::string_view, std::optional<D3Table>*> optional[] = {{"op", &p.op}, {"cso", &p.cso}};
  ZTRY_VOID(read_variant_slots(*t, optional));
  return p;
}

Result<const toml::node*, Str> required(const toml::table& t, std::string_view name) {
  const toml::node* n = t.get(name);
  if (!n) return make_err(missing_field(name));
  return n;
}

Result<ParameterDataBase, Str> read_database(const toml::table& root) {
  ParameterDataBase db;
  const toml::node* def = ZTRY(required(root, "default"));
  const toml::node* param = ZTRY(required(root, "parameter"));
  // DefaultSection
  const toml::table* dt = ZTRY(record_table(*def, "DefaultSection"));
  const toml::node* d3list = ZTRY(required(*dt, "d3"));
  const toml::array* arr = d3list->as_array();
  if (!arr) return make_err(invalid_type(*d3list, "a sequence"));
  for (const auto& e : *arr) {
    auto s = e.as_string();
    if (!s) return make_err(invalid_type(e, "a string"));
    db.default_d3.push_back(s->get());
  }
  const toml::node* dparam = ZTRY(required(*dt, "parameter"));
  const toml::table* dpt = ZTRY(record_table(*dparam, "DefaultParameterSection"));
  const toml::node* dd3 = ZTRY(required(*dpt, "d3"));
  db.defaults = ZTRY(read_default_params(*dd3));
  // The functional map
  const toml::table* pt = param->as_table();
  if (!pt) return make_err(invalid_type(*param, "a map"));
  for (const auto& [key, value] : *pt) {
    const toml::table* vt = ZTRY(record_table(value, "D3Variants"));
    const toml::node* d3 = ZTRY(required(*vt, "d3"));
    db.parameter.emplace(Str(key.str()), D3Variants{ZTRY(read_method_params(*d3))});
  }
  return db;
}

Str fold(std::string_view text, std::string_view drop) {
  Str out;
  for (char c : unicode_lowercase(text)) {
    if (drop.find(c) == std::string_view::npos) out.push_back(c);
  }
  return out;
}

Result<std::optional<double>, Str> read_f64(const D3Table& t, const char* key) {
  auto it = t.find(key);
  if (it == t.end()) return std::optional<double>{};
  const D3TableValue& v = it->second;
  switch (v.kind) {
    case D3TableValue::Kind::Float: return std::optional<double>{v.number};
    case D3TableValue::Kind::Integer: return std::optional<double>{static_cast<double>(v.integer)};
    case D3TableValue::Kind::Text: return make_err(fmt("invalid type: string {:?}, expected f64", v.text));
    case D3TableValue::Kind::Boolean:
      return make_err(fmt("invalid type: boolean `{}`, expected f64", v.boolean ? "true" : "false"));
    case D3TableValue::Kind::Other: break;
  }
  return make_err(fmt("invalid type: {}, expected f64", v.text));
}

struct FieldSpec {
  const char* key;
  double D3VariantParameters::*field;
  bool required;
  double fallback;
};

}  // namespace

Result<ParameterDataBase, std::string> parse_d3_parameter_document(std::string_view text) {
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) {
    const toml::parse_error& e = parsed.error();
    return make_err(fmt("{} at line {} column {}", std::string_view(e.description()),
                        static_cast<unsigned long long>(e.source().begin.line),
                        static_cast<unsigned long long>(e.source().begin.column)));
  }
  return read_database(parsed.table());
}

Result<ParameterDataBase, std::string> load_d3_parameter_database() { return parse_d3_parameter_document(D3_PARAMETER_TOML); }

std::string_view d3_variant_name(D3Variant v) {
  switch (v) {
    case D3Variant::Bj: return "bj";
    case D3Variant::Zero: return "zero";
    case D3Variant::Bjm: return "bjm";
    case D3Variant::Zerom: return "zerom";
    case D3Variant::Op: return "op";
    case D3Variant::Cso: return "cso";
  }
  return "bj";
}

std::string fold_variant_text(std::string_view text) { return fold(text, " -_"); }

std::optional<D3Variant> d3_variant_from_folded(std::string_view f) {
  if (f == "bj" || f == "d3bj") return D3Variant::Bj;
  if (f == "bjm" || f == "mbj" || f == "d3bjm" || f == "d3mbj") return D3Variant::Bjm;
  if (f == "zero" || f == "d3zero") return D3Variant::Zero;
  if (f == "zerom" || f == "mzero" || f == "d3zerom" || f == "d3mzero") return D3Variant::Zerom;
  if (f == "op" || f == "d3op") return D3Variant::Op;
  if (f == "cso" || f == "d3cso") return D3Variant::Cso;
  return std::nullopt;
}

std::string normalize_functional_key(std::string_view text) { return fold(text, " -._"); }

Result<D3VariantParameters, std::string> read_variant_parameters(const D3Table& merged, D3Variant variant) {
  using P = D3VariantParameters;
  std::vector<FieldSpec> fields;
  switch (variant) {
    case D3Variant::Bj:
    case D3Variant::Bjm:
      fields = {{"s6", &P::s6, false, 1.0}, {"s8", &P::s8, true, 0}, {"s9", &P::s9, false, 1.0},
                {"a1", &P::a1, true, 0},    {"a2", &P::a2, true, 0}, {"alp", &P::alp, false, 14.0}};
      break;
    case D3Variant::Zero:
      fields = {{"s6", &P::s6, false, 1.0},  {"s8", &P::s8, true, 0},    {"s9", &P::s9, false, 1.0},
                {"rs6", &P::rs6, true, 0},   {"rs8", &P::rs8, false, 1.0}, {"alp", &P::alp, false, 14.0}};
      break;
    case D3Variant::Zerom:
      fields = {{"s6", &P::s6, false, 1.0}, {"s8", &P::s8, true, 0},       {"s9", &P::s9, false, 1.0},
                {"rs6", &P::rs6, true, 0},  {"rs8", &P::rs8, false, 1.0},  {"alp", &P::alp, false, 14.0},
                {"bet", &P::bet, true, 0}};
      break;
    case D3Variant::Op:
      fields = {{"s6", &P::s6, false, 1.0}, {"s8", &P::s8, true, 0},          {"s9", &P::s9, false, 1.0},
                {"a1", &P::a1, true, 0},    {"a2", &P::a2, true, 0},          {"alp", &P::alp, false, 14.0},
                {"bet", &P::bet, true, 0}};
      break;
    case D3Variant::Cso:
      fields = {{"s6", &P::s6, false, 1.0}, {"s9", &P::s9, false, 1.0}, {"a1", &P::a1, true, 0},
                {"a2", &P::a2, false, 2.5}, {"a3", &P::a3, false, 0.0}, {"a4", &P::a4, false, 6.25},
                {"alp", &P::alp, false, 14.0}};
      break;
  }
  P out;
  out.variant = variant;
  std::vector<std::optional<double>> read(fields.size());
  // Keys are visited in key order, so a badly typed value is found before a missing field.
  for (const auto& [key, value] : merged) {
    (void)value;
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (key == fields[f].key) read[f] = ZTRY(read_f64(merged, fields[f].key));
    }
  }
  for (std::size_t f = 0; f < fields.size(); ++f) {
    if (!read[f] && fields[f].required) return make_err(missing_field(fields[f].key));
  }
  for (std::size_t f = 0; f < fields.size(); ++f) out.*(fields[f].field) = read[f].value_or(fields[f].fallback);
  return out;
}

DampingModel DampingModel::from_parameters(const D3VariantParameters& p) {
  switch (p.variant) {
    case D3Variant::Bj:
    case D3Variant::Bjm: return DampingModel(RationalDamping{p.s6, p.s8, p.s9, p.a1, p.a2, p.alp});
    case D3Variant::Zero: return DampingModel(ZeroDamping{p.s6, p.s8, p.s9, p.rs6, p.rs8, p.alp});
    case D3Variant::Zerom: return DampingModel(ModifiedZeroDamping{p.s6, p.s8, p.s9, p.rs6, p.rs8, p.alp, p.bet});
    case D3Variant::Op: return DampingModel(OptimizedPowerDamping{p.s6, p.s8, p.s9, p.a1, p.a2, p.alp, p.bet});
    case D3Variant::Cso: return DampingModel(CsoDamping{p.s6, p.s9, p.a1, p.a2, p.a3, p.a4, p.alp});
  }
  return DampingModel(RationalDamping{p.s6, p.s8, p.s9, p.a1, p.a2, p.alp});
}

double DampingModel::s9() const {
  return std::visit([](const auto& r) { return r.s9; }, record_);
}
double DampingModel::alp() const {
  return std::visit([](const auto& r) { return r.alp; }, record_);
}

CalcResult<D3Choice> d3_recommended_choice(std::string_view method) {
  const Str folded = normalize_functional_key(method);
  if (folded == "pbe") return D3Choice{"pbe", "bj"};
  if (folded == "r2scan") return D3Choice{"r2scan", "bj"};
  if (folded == "skala" || folded == "skala10" || folded == "skala11") return D3Choice{"skala-1.0", "bj"};
  return make_err(CalcError::invalid_input(fmt("no recommended DFT-D3 correction is registered for method '{}'", method)));
}

CalcResult<DampingModel> d3_damping_for(std::string_view method, std::string_view version) {
  auto fail = [&](const Str& inner) {
    return CalcError::invalid_input(
        fmt("failed to load DFT-D3 parameters for method '{}' and variant '{}': {}", method, version, inner));
  };
  auto db = load_d3_parameter_database();
  if (!db) return make_err(fail("TOML parsing error: " + db.error()));
  const Str key = normalize_functional_key(method);
  const Str folded_variant = fold_variant_text(version);
  const std::optional<D3Variant> variant = d3_variant_from_folded(folded_variant);
  const D3Variants* functional = nullptr;
  if (auto it = db->parameter.find(key); it != db->parameter.end()) {
    functional = &it->second;
  } else {
    for (const auto& [k, v] : db->parameter) {
      if (normalize_functional_key(k) == key) functional = &v;
    }
  }
  if (!functional) return make_err(fail(fmt("Method '{}' not found in database", method)));
  const std::optional<D3Table>* own = nullptr;
  const D3Table* defaults = nullptr;
  static const D3Table kEmpty;
  if (variant) {
    const D3MethodParams& m = functional->d3;
    const D3DefaultParams& d = db->defaults;
    switch (*variant) {
      case D3Variant::Bj: own = &m.bj; defaults = &d.bj; break;
      case D3Variant::Zero: own = &m.zero; defaults = &d.zero; break;
      case D3Variant::Bjm: own = &m.bjm; defaults = &d.bjm; break;
      case D3Variant::Zerom: own = &m.zerom; defaults = &d.zerom; break;
      case D3Variant::Op: own = &m.op; defaults = d.op ? &*d.op : &kEmpty; break;
      case D3Variant::Cso: own = &m.cso; defaults = d.cso ? &*d.cso : &kEmpty; break;
    }
  }
  if (!own || !own->has_value()) return make_err(fail(fmt("Variant '{}' not found for this method", folded_variant)));
  D3Table merged = *defaults;
  for (const auto& [k, v] : **own) merged[k] = v;
  auto params = read_variant_parameters(merged, *variant);
  if (!params) return make_err(fail("Deserialization error: " + params.error()));
  // The calculator adds no three-body term, whatever the document holds for s9.
  params->s9 = 0.0;
  return DampingModel::from_parameters(*params);
}

}  // namespace zephra::dispersion
