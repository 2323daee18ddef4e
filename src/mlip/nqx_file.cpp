// Nequix model files: the JSON configuration line, the array run and the recognition of the
// runtime's weight layout from the configuration and the array count.
#include "zephra/mlip/nqx_file.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "zephra/mlip/equivariant/irreps.hpp"
#include "zephra/mlip/nequip_irreps.hpp"
#include "zephra/support/file_bytes.hpp"
#include "zephra/support/format.hpp"
#include "zephra/support/text_scan.hpp"

namespace zephra::mlip {

namespace {

using jsonr::Node;
using Type = Node::Type;

// A failure with the position the JSON reader reports it at.
std::string at(std::string message, jsonr::Position pos) {
  return fmt("{} at line {} column {}", message, pos.line, pos.column);
}
std::string invalid_type(const Node& n, std::string_view expected) {
  return at(fmt("invalid type: {}, expected {}", n.describe(), expected), n.pos);
}

Result<std::uint64_t, std::string> read_unsigned(const Node& n, std::uint64_t max, std::string_view name) {
  if (n.type == Type::UInt && n.u <= max) return n.u;
  if (n.type == Type::UInt || n.type == Type::Int) return make_err(at(fmt("invalid value: {}, expected {}", n.describe(), name), n.pos));
  return make_err(invalid_type(n, name));
}

Result<float, std::string> read_f32(const Node& n) {
  if (!n.is_number()) return make_err(invalid_type(n, "f32"));
  return static_cast<float>(n.as_double());
}

Result<bool, std::string> read_bool(const Node& n) {
  if (n.type != Type::Bool) return make_err(invalid_type(n, "a boolean"));
  return n.b;
}

constexpr std::array<const char*, 16> kFields = {
    "cutoff", "atomic_numbers", "atom_energies", "hidden_irreps", "lmax", "n_layers", "radial_basis_size",
    "radial_mlp_size", "radial_mlp_layers", "radial_polynomial_p", "mlp_init_scale", "index_weights", "layer_norm",
    "shift", "scale", "avg_n_neighbors"};

Result<Unit, std::string> read_field(NqxConfig& c, std::size_t field, const Node& v) {
  constexpr std::uint64_t usize_max = std::numeric_limits<std::uint64_t>::max();
  switch (field) {
    case 0: c.cutoff = ZTRY(read_f32(v)); break;
    case 1:
      if (v.type != Type::Array) return make_err(invalid_type(v, "a sequence"));
      for (const Node& z : v.items) c.atomic_numbers.push_back(static_cast<std::uint32_t>(ZTRY(read_unsigned(z, 0xFFFFFFFFu, "u32"))));
      break;
    case 2:
      if (v.type != Type::Object) return make_err(invalid_type(v, "a map"));
      for (const auto& [key, energy] : v.members) c.atom_energies[key] = ZTRY(read_f32(energy));
      break;
    case 3:
      if (v.type != Type::String) return make_err(invalid_type(v, "a string"));
      c.hidden_irreps = v.s;
      break;
    case 4: c.lmax = ZTRY(read_unsigned(v, usize_max, "usize")); break;
    case 5: c.n_layers = ZTRY(read_unsigned(v, usize_max, "usize")); break;
    case 6: c.radial_basis_size = ZTRY(read_unsigned(v, usize_max, "usize")); break;
    case 7: c.radial_mlp_size = ZTRY(read_unsigned(v, usize_max, "usize")); break;
    case 8: c.radial_mlp_layers = ZTRY(read_unsigned(v, usize_max, "usize")); break;
    case 9: c.radial_polynomial_p = ZTRY(read_f32(v)); break;
    case 10: c.mlp_init_scale = ZTRY(read_f32(v)); break;
    case 11: c.index_weights = ZTRY(read_bool(v)); break;
    case 12: c.layer_norm = ZTRY(read_bool(v)); break;
    case 13: c.shift = ZTRY(read_f32(v)); break;
    case 14: c.scale = ZTRY(read_f32(v)); break;
    case 15: c.avg_n_neighbors = ZTRY(read_f32(v)); break;
  }
  return unit;
}

}  // namespace

Result<NqxConfig, std::string> NqxConfig::deserialize(std::string_view json) {
  auto parsed = jsonr::parse(json);
  if (!parsed) return make_err(parsed.error().display());
  const Node& root = *parsed;
  if (root.type != Type::Object) return make_err(invalid_type(root, "struct NqxConfig"));
  NqxConfig c;
  std::array<bool, kFields.size()> seen{};
  for (std::size_t m = 0; m < root.members.size(); ++m) {
    const auto& [key, value] = root.members[m];
    std::size_t field = kFields.size();
    for (std::size_t f = 0; f < kFields.size(); ++f)
      if (key == kFields[f]) field = f;
    if (field == kFields.size()) {
      c.extra_keys.insert_or_assign(key, value);
      continue;
    }
    if (seen[field]) return make_err(at(fmt("duplicate field `{}`", key), root.key_positions[m]));
    seen[field] = true;
    ZTRY(read_field(c, field, value));
  }
  for (std::size_t f = 0; f < kFields.size(); ++f) {
    if (!seen[f]) return make_err(at(fmt("missing field `{}`", kFields[f]), root.end));
  }
  return c;
}

CheckpointResult<NqxFile> read_nqx_bytes(std::span<const std::uint8_t> bytes, const std::filesystem::path& path) {
  if (bytes.empty()) return make_err(ContextError(fmt("empty .nqx file: {}", path.string())));
  std::size_t line_end = 0;
  while (line_end < bytes.size() && bytes[line_end] != '\n') ++line_end;
  const std::size_t weights_at = line_end < bytes.size() ? line_end + 1 : line_end;
  const std::string_view line(reinterpret_cast<const char*>(bytes.data()), weights_at);
  if (!text::is_valid_utf8(line)) {
    return make_err(ContextError("failed to read config line", ContextError("stream did not contain valid UTF-8")));
  }
  NqxFile file;
  auto config = NqxConfig::deserialize(text::trim_end(line));
  if (!config) return make_err(ContextError("failed to parse JSON config", ContextError(config.error())));
  file.config = std::move(config).value();
  auto arrays = read_npy_stream(bytes.subspan(weights_at));
  if (!arrays) return make_err(std::move(arrays).error().context("failed to parse NPY arrays"));
  file.arrays = std::move(arrays).value();
  file.layout = recognise_nqx_layout(file.config, file.arrays.size());
  return file;
}

CheckpointResult<NqxFile> read_nqx_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return make_err(ContextError(fmt("failed to open {}", path.string()), ContextError(bytes.error().display())));
  return read_nqx_bytes(*bytes, path);
}

namespace {

bool same_irrep(const TermSpec& a, const TermSpec& b) { return a.l == b.l && a.parity == b.parity; }

}  // namespace

std::optional<std::size_t> expected_nqx_array_count(const NqxConfig& config) {
  if (config.index_weights || !config.layer_norm || config.radial_mlp_layers != 2 || config.n_layers == 0) return std::nullopt;
  auto parsed = parse_irreps(config.hidden_irreps);
  if (!parsed) return std::nullopt;
  const std::vector<TermSpec> hidden = simplify_irreps(*parsed);
  if (hidden.empty()) return std::nullopt;
  const auto scalar = std::find_if(hidden.begin(), hidden.end(), [](const TermSpec& t) { return t.l == 0 && t.parity == Parity::Even; });
  if (scalar == hidden.end()) return std::nullopt;
  const std::vector<TermSpec> harmonics = spherical_harmonic_terms(static_cast<std::size_t>(config.lmax));
  std::size_t total = 1;
  for (std::uint64_t k = 0; k < config.n_layers; ++k) {
    const std::vector<TermSpec> input = k == 0 ? std::vector<TermSpec>{{config.atomic_numbers.size(), 0, Parity::Even}} : hidden;
    const std::vector<TermSpec> output = k + 1 == config.n_layers ? std::vector<TermSpec>{*scalar} : hidden;
    const auto paths = tensor_product_terms(input, harmonics, output);
    if (!paths) return std::nullopt;
    std::size_t gates = 0;
    for (const TermSpec& o : output)
      if (o.l > 0) gates += o.mul;
    std::vector<TermSpec> gated = output;
    if (gates > 0) {
      auto first = std::find_if(gated.begin(), gated.end(), [](const TermSpec& t) { return t.l == 0 && t.parity == Parity::Even; });
      if (first != gated.end()) {
        first->mul += gates;
      } else {
        gated.insert(gated.begin(), TermSpec{gates, 0, Parity::Even});
      }
    }
    std::size_t shared = 0;
    for (const TermSpec& g : gated) {
      if (std::none_of(paths->begin(), paths->end(), [&](const TermSpec& p) { return same_irrep(p, g); })) return std::nullopt;
      if (std::any_of(input.begin(), input.end(), [&](const TermSpec& i) { return same_irrep(i, g); })) ++shared;
    }
    total += input.size() + 2 * gated.size() + shared + 3;
  }
  return total + 1;
}

LayoutBackend recognise_nqx_layout(const NqxConfig& config, std::size_t array_count) {
  const auto expected = expected_nqx_array_count(config);
  return expected && array_count >= *expected ? LayoutBackend::NequixE3nn : LayoutBackend::Unknown;
}

}  // namespace zephra::mlip
