// Access rules of BSE JSON documents and the readers of an element's shells and ECP.
#include "bse_json.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "zephra/support/format.hpp"
#include "zephra/support/text_scan.hpp"

namespace zephra::qc::bse {

BseError data_error(std::string_view file, std::string_view location, std::string_view message) {
  return BseError::invalid_data(fmt("{}:{}: {}", file, location, message));
}

std::string index_location(std::string_view parent, std::size_t index) { return fmt("{}[{}]", parent, index); }

BseResult<const Node*> require_field(const ObjectView& object, std::string_view key, std::string_view file,
                                     std::string_view location) {
  if (const Node* v = object.find(key)) return v;
  return make_err(data_error(file, location, fmt("missing required BSE JSON field {}", quote(key))));
}

BseResult<ObjectView> expect_object(const Node& value, std::string_view file, std::string_view location) {
  if (value.type != Node::Type::Object) return make_err(data_error(file, location, "expected JSON object"));
  return ObjectView(value);
}

BseResult<const std::vector<Node>*> expect_array(const Node& value, std::string_view file, std::string_view location) {
  if (value.type != Node::Type::Array) return make_err(data_error(file, location, "expected JSON array"));
  return &value.items;
}

BseResult<std::string> expect_schema_type_string(const Node& value, std::string_view file) {
  if (value.type != Node::Type::String)
    return make_err(data_error(file, "$.molssi_bse_schema.schema_type", "expected JSON string"));
  return value.s;
}

BseResult<std::vector<std::string>> read_string_array(const Node& value, std::string_view file,
                                                      std::string_view location) {
  const auto* items = ZTRY(expect_array(value, file, location));
  std::vector<std::string> out;
  out.reserve(items->size());
  for (std::size_t i = 0; i < items->size(); ++i) {
    if ((*items)[i].type != Node::Type::String)
      return make_err(data_error(file, index_location(location, i), "expected JSON string"));
    out.push_back((*items)[i].s);
  }
  return out;
}

BseResult<std::vector<std::string>> read_names(const Node& value, std::string_view file) {
  std::vector<std::string> names;
  for (const std::string& s : ZTRY(read_string_array(value, file, "$.names"))) {
    const std::string_view t = text::trim(s);
    if (!t.empty()) names.emplace_back(t);
  }
  return names;
}

BseResult<std::string> read_schema_type(const Node& root, std::string_view file) {
  const ObjectView view = ZTRY(expect_object(root, file, "$"));
  const Node* schema = ZTRY(require_field(view, "molssi_bse_schema", file, "$"));
  const ObjectView schema_view = ZTRY(expect_object(*schema, file, "$.molssi_bse_schema"));
  const Node* type = ZTRY(require_field(schema_view, "schema_type", file, "$.molssi_bse_schema"));
  return expect_schema_type_string(*type, file);
}

Result<std::int64_t, ParseIntError> parse_element_key(std::string_view key) { return parse_int<std::int64_t>(key); }

BseResult<std::int64_t> read_integer(const Node& value, std::string_view file, std::string_view location) {
  switch (value.type) {
    case Node::Type::UInt:
      if (value.u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return make_err(data_error(file, location, "expected integer number"));
      return static_cast<std::int64_t>(value.u);
    case Node::Type::Int: return value.i;
    case Node::Type::Float: return make_err(data_error(file, location, "expected integer number"));
    case Node::Type::String: {
      auto parsed = parse_int<std::int64_t>(text::trim(value.s));
      if (!parsed)
        return make_err(data_error(file, location, fmt("invalid integer {}: {}", quote(value.s), parsed.error().display())));
      return *parsed;
    }
    default: return make_err(data_error(file, location, "expected integer"));
  }
}

BseResult<std::vector<std::int32_t>> read_int32_list(const Node& value, std::string_view file,
                                                     std::string_view location) {
  const auto* items = ZTRY(expect_array(value, file, location));
  std::vector<std::int32_t> out;
  out.reserve(items->size());
  for (std::size_t i = 0; i < items->size(); ++i) {
    const std::string at = index_location(location, i);
    const std::int64_t v = ZTRY(read_integer((*items)[i], file, at));
    if (v < std::numeric_limits<std::int32_t>::min())
      return make_err(data_error(file, at, "number too small to fit in target type"));
    if (v > std::numeric_limits<std::int32_t>::max())
      return make_err(data_error(file, at, "number too large to fit in target type"));
    out.push_back(static_cast<std::int32_t>(v));
  }
  return out;
}

namespace {

BseResult<std::vector<std::uint64_t>> read_unsigned_list(const Node& value, std::string_view file,
                                                         std::string_view location) {
  const auto* items = ZTRY(expect_array(value, file, location));
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i < items->size(); ++i) {
    const std::string at = index_location(location, i);
    const std::int64_t v = ZTRY(read_integer((*items)[i], file, at));
    if (v < 0) return make_err(data_error(file, at, "number too small to fit in target type"));
    out.push_back(static_cast<std::uint64_t>(v));
  }
  return out;
}

BseResult<double> read_number_entry(const Node& value, std::string_view file, std::string_view location) {
  if (value.is_number()) return value.as_double();
  if (value.type != Node::Type::String)
    return make_err(data_error(file, location, "expected number or numeric string"));
  // Fortran writes exponents with D ("0.1543289673D+00").
  std::string t(text::trim(value.s));
  std::replace(t.begin(), t.end(), 'D', 'E');
  std::replace(t.begin(), t.end(), 'd', 'E');
  auto parsed = parse_f64(t);
  if (!parsed)
    return make_err(data_error(file, location, fmt("invalid float {}: {}", quote(value.s), parsed.error().display())));
  return *parsed;
}

bool positive_finite(double v) { return v > 0.0 && std::isfinite(v); }

constexpr std::uint64_t kMaxEcpChannelL = 32;

}  // namespace

BseResult<std::vector<double>> read_number_list(const Node& value, std::string_view file, std::string_view location) {
  const auto* items = ZTRY(expect_array(value, file, location));
  std::vector<double> out;
  out.reserve(items->size());
  for (std::size_t i = 0; i < items->size(); ++i)
    out.push_back(ZTRY(read_number_entry((*items)[i], file, index_location(location, i))));
  return out;
}

BseResult<std::vector<BseShell>> read_electron_shells(const Node* value, std::string_view file,
                                                      std::string_view element_location) {
  std::vector<BseShell> shells;
  if (value == nullptr) return shells;
  const std::string list_at = member_location(element_location, "electron_shells");
  const auto* items = ZTRY(expect_array(*value, file, list_at));
  shells.reserve(items->size());
  for (std::size_t i = 0; i < items->size(); ++i) {
    const std::string at = index_location(list_at, i);
    const ObjectView shell = ZTRY(expect_object((*items)[i], file, at));
    BseShell out;

    const Node* ft = ZTRY(require_field(shell, "function_type", file, at));
    const std::string ft_at = member_location(at, "function_type");
    if (ft->type != Node::Type::String) return make_err(data_error(file, ft_at, "expected JSON string"));
    out.function_type = std::string(text::trim(ft->s));
    if (out.function_type.empty()) return make_err(data_error(file, ft_at, "function_type is empty"));

    const Node* am = ZTRY(require_field(shell, "angular_momentum", file, at));
    const std::string am_at = member_location(at, "angular_momentum");
    out.angular_momentum = ZTRY(read_int32_list(*am, file, am_at));
    for (std::int32_t l : out.angular_momentum)
      if (l < 0) return make_err(data_error(file, am_at, "angular momentum must be nonnegative"));

    const Node* ex = ZTRY(require_field(shell, "exponents", file, at));
    const std::string ex_at = member_location(at, "exponents");
    out.exponents = ZTRY(read_number_list(*ex, file, ex_at));
    for (double e : out.exponents)
      if (!positive_finite(e)) return make_err(data_error(file, ex_at, "shell exponents must be positive finite numbers"));

    const Node* co = ZTRY(require_field(shell, "coefficients", file, at));
    const std::string co_at = member_location(at, "coefficients");
    const auto* rows = ZTRY(expect_array(*co, file, co_at));
    const std::size_t m = out.angular_momentum.size();
    if (m >= 2 && rows->size() != m)
      return make_err(data_error(
          file, co_at, fmt("combined shell has {} angular momentum entries but {} coefficient rows", m, rows->size())));
    out.coefficients.reserve(rows->size());
    for (std::size_t k = 0; k < rows->size(); ++k) {
      const std::string row_at = index_location(co_at, k);
      std::vector<double> row = ZTRY(read_number_list((*rows)[k], file, row_at));
      if (row.size() != out.exponents.size())
        return make_err(data_error(file, row_at,
                                   fmt("coefficient row has {} entries but shell has {} exponents", row.size(),
                                       out.exponents.size())));
      for (double c : row)
        if (!std::isfinite(c)) return make_err(data_error(file, row_at, "shell coefficients must be finite numbers"));
      out.coefficients.push_back(std::move(row));
    }
    shells.push_back(std::move(out));
  }
  return shells;
}

BseResult<std::optional<BseEcp>> read_element_ecp(const ObjectView& element, std::string_view file,
                                                  std::string_view element_location) {
  const Node* electrons = element.find("ecp_electrons");
  const Node* potentials = element.find("ecp_potentials");
  if (electrons == nullptr && potentials == nullptr) return std::optional<BseEcp>{};
  if (electrons == nullptr) return make_err(data_error(file, element_location, "ecp_potentials require ecp_electrons"));
  const std::string el_at = member_location(element_location, "ecp_electrons");
  const std::int64_t core = ZTRY(read_integer(*electrons, file, el_at));
  if (core < 0) return make_err(data_error(file, el_at, "number too small to fit in target type"));
  if (core > std::numeric_limits<std::uint32_t>::max())
    return make_err(data_error(file, el_at, "number too large to fit in target type"));
  if (core == 0) return make_err(data_error(file, el_at, "ecp_electrons must be positive"));
  if (potentials == nullptr) return make_err(data_error(file, element_location, "ecp_electrons require ecp_potentials"));

  const std::string list_at = member_location(element_location, "ecp_potentials");
  const auto* items = ZTRY(expect_array(*potentials, file, list_at));
  if (items->empty()) return make_err(data_error(file, list_at, "ECP potentials must not be empty"));

  struct Channel {
    std::uint64_t l;
    std::vector<BseEcpPrimitive> terms;
  };
  std::vector<Channel> channels;
  for (std::size_t i = 0; i < items->size(); ++i) {
    const std::string at = index_location(list_at, i);
    const ObjectView pot = ZTRY(expect_object((*items)[i], file, at));
    if (const Node* type = pot.find("ecp_type"); type != nullptr && type->type == Node::Type::String &&
                                                  type->s != "scalar_ecp")
      return make_err(data_error(file, member_location(at, "ecp_type"), fmt("unsupported ECP type {}", quote(type->s))));

    const std::string am_at = member_location(at, "angular_momentum");
    const Node* am = ZTRY(require_field(pot, "angular_momentum", file, at));
    const std::vector<std::uint64_t> ls = ZTRY(read_unsigned_list(*am, file, am_at));
    if (ls.size() != 1)
      return make_err(data_error(file, am_at, "ECP potential must have exactly one angular momentum channel"));

    const std::string r_at = member_location(at, "r_exponents");
    const Node* r = ZTRY(require_field(pot, "r_exponents", file, at));
    const std::vector<std::int32_t> powers = ZTRY(read_int32_list(*r, file, r_at));
    for (std::int32_t n : powers)
      if (n < 0) return make_err(data_error(file, r_at, "ECP r_exponents must be nonnegative"));

    const std::string g_at = member_location(at, "gaussian_exponents");
    const Node* g = ZTRY(require_field(pot, "gaussian_exponents", file, at));
    const std::vector<double> exps = ZTRY(read_number_list(*g, file, g_at));

    const std::string c_at = member_location(at, "coefficients");
    const Node* c = ZTRY(require_field(pot, "coefficients", file, at));
    const auto* rows = ZTRY(expect_array(*c, file, c_at));
    if (rows->size() != 1)
      return make_err(data_error(file, c_at, "ECP potential must have exactly one coefficient row"));
    const std::string row_at = index_location(c_at, 0);
    const std::vector<double> coefs = ZTRY(read_number_list((*rows)[0], file, row_at));

    if (powers.size() != exps.size() || exps.size() != coefs.size())
      return make_err(data_error(file, at,
                                 fmt("ECP primitive fields have inconsistent lengths: r_exponents={}, "
                                     "gaussian_exponents={}, coefficients={}",
                                     powers.size(), exps.size(), coefs.size())));
    Channel channel{ls[0], {}};
    for (std::size_t k = 0; k < exps.size(); ++k) {
      if (!positive_finite(exps[k]))
        return make_err(data_error(file, index_location(g_at, k), "ECP gaussian exponent must be positive and finite"));
      if (!std::isfinite(coefs[k]))
        return make_err(data_error(file, index_location(row_at, k), "ECP coefficient must be finite"));
      channel.terms.push_back(BseEcpPrimitive{exps[k], coefs[k], powers[k]});
    }
    channels.push_back(std::move(channel));
  }

  std::uint64_t max_l = 0;
  for (const Channel& ch : channels) max_l = std::max(max_l, ch.l);
  if (max_l == 0) return make_err(data_error(file, list_at, "ECP local channel angular momentum must be positive"));
  // One list per l below max_l is allocated below; no published ECP comes near this bound.
  if (max_l > kMaxEcpChannelL)
    return make_err(data_error(file, list_at, fmt("ECP channel angular momentum {} exceeds {}", max_l, kMaxEcpChannelL)));
  BseEcp ecp;
  ecp.max_l = max_l;
  ecp.core_electrons = static_cast<std::uint32_t>(core);
  ecp.semilocal.resize(max_l);
  for (Channel& ch : channels) {
    auto& target = ch.l == max_l ? ecp.local : ecp.semilocal[ch.l];
    target.insert(target.end(), ch.terms.begin(), ch.terms.end());
  }
  if (ecp.local.empty()) return make_err(data_error(file, list_at, "ECP local channel is empty"));
  return std::optional<BseEcp>(std::move(ecp));
}

}  // namespace zephra::qc::bse
