#include "zephra/mlip/equiformer_checkpoint.hpp"

#include "zephra/support/format.hpp"

namespace zephra::mlip {

using checkpoint::CheckpointTensor;
using checkpoint::ContextError;
using checkpoint::PickleKind;
using checkpoint::PickleValue;

namespace {

Err<ContextError> fail(std::string message) { return make_err(ContextError(std::move(message))); }

// The value of the first entry with `key`, in the dictionary's own order.
const PickleValue* lookup(const PickleValue& dict, std::string_view key) {
  if (!dict.is(PickleKind::Dict)) return nullptr;
  for (std::size_t i = 0; i < dict.keys().size(); ++i)
    if (dict.keys()[i] == key) return &dict.items()[i];
  return nullptr;
}

CheckpointResult<const PickleValue*> config_lookup(const PickleValue& model, std::string_view key) {
  const PickleValue* v = lookup(model, key);
  if (!v) return fail(fmt("checkpoint config.model missing required key '{}'", key));
  return v;
}

CheckpointResult<bool> config_bool(const PickleValue& model, std::string_view key) {
  const PickleValue* v = ZTRY(config_lookup(model, key));
  if (!v->is(PickleKind::Bool) || !v->bool_value()) return fail(fmt("expected bool pickle value, found {}", v->debug()));
  return *v->bool_value();
}

CheckpointResult<std::uint64_t> usize_of(const PickleValue& v) {
  if (!v.is(PickleKind::Int)) return fail(fmt("expected integer pickle value, found {}", v.debug()));
  if (v.int_value() < 0) return fail(fmt("integer {} does not fit usize", v.int_value()));
  return static_cast<std::uint64_t>(v.int_value());
}

CheckpointResult<std::uint64_t> config_usize(const PickleValue& model, std::string_view key) {
  return usize_of(*ZTRY(config_lookup(model, key)));
}

CheckpointResult<double> config_number(const PickleValue& model, std::string_view key) {
  const PickleValue* v = ZTRY(config_lookup(model, key));
  if (v->is(PickleKind::Int)) return static_cast<double>(v->int_value());
  if (v->is(PickleKind::Float)) return v->float_value();
  return fail(fmt("expected numeric pickle value, found {}", v->debug()));
}

CheckpointResult<std::string> config_text(const PickleValue& model, std::string_view key) {
  const PickleValue* v = ZTRY(config_lookup(model, key));
  if (auto text = v->name_like()) return std::string(*text);
  return fail(fmt("expected string pickle value, found {}", v->debug()));
}

CheckpointResult<std::array<std::uint64_t, 2>> config_usize_pair(const PickleValue& model, std::string_view key) {
  const PickleValue* v = ZTRY(config_lookup(model, key));
  if (!v->is(PickleKind::List)) return fail(fmt("expected list pickle value, found {}", v->debug()));
  if (v->items().size() != 2) return fail(fmt("checkpoint config.model.{} must have length 2", key));
  return std::array<std::uint64_t, 2>{ZTRY(usize_of(v->items()[0])), ZTRY(usize_of(v->items()[1]))};
}

bool non_empty_dict(const PickleValue* v) { return v && v->is(PickleKind::Dict) && !v->keys().empty(); }

}  // namespace

CheckpointResult<EquiformerConfig> read_equiformer_config(const PickleValue& top) {
  if (!non_empty_dict(&top)) return fail("checkpoint missing top-level config");
  const PickleValue* config = lookup(top, "config");
  if (!config) return fail("checkpoint missing top-level config");
  if (!non_empty_dict(config)) return fail("checkpoint config missing model section");
  const PickleValue* model = lookup(*config, "model");
  if (!model) return fail("checkpoint config missing model section");
  const PickleValue& m = *model;
  EquiformerConfig c;
  c.direct_prediction = ZTRY(config_bool(m, "direct_prediction"));
  c.name = ZTRY(config_text(m, "name"));
  c.use_pbc = ZTRY(config_bool(m, "use_pbc"));
  c.otf_graph = ZTRY(config_bool(m, "otf_graph"));
  c.regress_forces = ZTRY(config_bool(m, "regress_forces"));
  c.regress_stress = ZTRY(config_bool(m, "regress_stress"));
  c.max_neighbors = ZTRY(config_usize(m, "max_neighbors"));
  c.max_radius = ZTRY(config_number(m, "max_radius"));
  c.num_radial_basis = ZTRY(config_usize(m, "num_radial_basis"));
  c.max_num_elements = ZTRY(config_usize(m, "max_num_elements"));
  c.num_layers = ZTRY(config_usize(m, "num_layers"));
  c.num_channels = ZTRY(config_usize(m, "num_channels"));
  c.attn_hidden_channels = ZTRY(config_usize(m, "attn_hidden_channels"));
  c.num_heads = ZTRY(config_usize(m, "num_heads"));
  c.attn_alpha_channels = ZTRY(config_usize(m, "attn_alpha_channels"));
  c.attn_value_channels = ZTRY(config_usize(m, "attn_value_channels"));
  c.ffn_hidden_channels = ZTRY(config_usize(m, "ffn_hidden_channels"));
  c.norm_type = ZTRY(config_text(m, "norm_type"));
  c.lmax = ZTRY(config_usize(m, "lmax"));
  c.mmax = ZTRY(config_usize(m, "mmax"));
  c.attn_grid_resolution_list = ZTRY(config_usize_pair(m, "attn_grid_resolution_list"));
  c.ffn_grid_resolution_list = ZTRY(config_usize_pair(m, "ffn_grid_resolution_list"));
  c.edge_channels = ZTRY(config_usize(m, "edge_channels"));
  c.use_atom_edge_embedding = ZTRY(config_bool(m, "use_atom_edge_embedding"));
  c.use_envelope = ZTRY(config_bool(m, "use_envelope"));
  c.attn_activation = ZTRY(config_text(m, "attn_activation"));
  c.ffn_activation = ZTRY(config_text(m, "ffn_activation"));
  c.use_attn_renorm = ZTRY(config_bool(m, "use_attn_renorm"));
  c.use_add_merge = ZTRY(config_bool(m, "use_add_merge"));
  c.use_rad_l_parametrization = ZTRY(config_bool(m, "use_rad_l_parametrization"));
  c.use_grid_mlp = ZTRY(config_bool(m, "use_grid_mlp"));
  c.use_gate_force_head = ZTRY(config_bool(m, "use_gate_force_head"));
  c.avg_num_nodes = ZTRY(config_number(m, "avg_num_nodes"));
  c.gradient = !c.direct_prediction;
  return c;
}

std::string strip_wrapper_prefixes(std::string_view name) {
  if (name.starts_with("_orig_mod.")) name.remove_prefix(10);
  if (name.starts_with("module.")) name.remove_prefix(7);
  return std::string(name);
}

CheckpointResult<Unit> collect_state_dict(const PickleValue& state_dict, StateDictRefs& out) {
  if (!state_dict.is(PickleKind::Dict)) return fail("state_dict is not a dictionary");
  for (std::size_t i = 0; i < state_dict.keys().size(); ++i) {
    const PickleValue& v = state_dict.items()[i];
    if (v.is(PickleKind::Tensor)) out.insert_or_assign(strip_wrapper_prefixes(state_dict.keys()[i]), v.tensor_ref());
  }
  return unit;
}

CheckpointResult<CheckpointTensor> take_tensor(StateDictTensors& map, const std::string& name) {
  auto node = map.extract(name);
  if (!node) return fail(fmt("checkpoint missing tensor '{}'", name));
  return std::move(node.mapped());
}

namespace {
CheckpointResult<std::vector<float>> f32_values(CheckpointTensor t, const std::string& name) {
  if (t.dtype != checkpoint::StorageDtype::F32) return fail(fmt("checkpoint tensor '{}' is not f32", name));
  return std::get<std::vector<float>>(std::move(t.data));
}
}  // namespace

CheckpointResult<std::vector<float>> take_f32(StateDictTensors& map, const std::string& name) {
  return f32_values(ZTRY(take_tensor(map, name)), name);
}

CheckpointResult<RadialLinear> read_radial_linear(StateDictTensors& map, const std::string& prefix, std::size_t index) {
  const std::string weight = fmt("{}.net.{}.weight", prefix, index);
  CheckpointTensor w = ZTRY(take_tensor(map, weight));
  if (w.shape.size() != 2) return fail(fmt("{} must be rank-2", weight));
  RadialLinear layer;
  layer.out = w.shape[0];
  layer.in = w.shape[1];
  layer.weight = ZTRY(f32_values(std::move(w), weight));
  layer.bias = ZTRY(take_f32(map, fmt("{}.net.{}.bias", prefix, index)));
  return layer;
}

CheckpointResult<RadialLayerNorm> read_radial_layer_norm(StateDictTensors& map, const std::string& prefix, std::size_t index) {
  const std::string weight = fmt("{}.net.{}.weight", prefix, index);
  CheckpointTensor w = ZTRY(take_tensor(map, weight));
  if (w.shape.size() != 1) return fail(fmt("{} must be rank-1", weight));
  RadialLayerNorm layer;
  layer.features = w.shape[0];
  layer.weight = ZTRY(f32_values(std::move(w), weight));
  layer.bias = ZTRY(take_f32(map, fmt("{}.net.{}.bias", prefix, index)));
  return layer;
}

CheckpointResult<RadialMlp> read_radial_mlp(StateDictTensors& map, const std::string& prefix) {
  RadialMlp mlp;
  mlp.layers.push_back(ZTRY(read_radial_linear(map, prefix, 0)));
  mlp.layers.push_back(ZTRY(read_radial_layer_norm(map, prefix, 1)));
  mlp.layers.push_back(RadialSilu{});
  mlp.layers.push_back(ZTRY(read_radial_linear(map, prefix, 3)));
  mlp.layers.push_back(ZTRY(read_radial_layer_norm(map, prefix, 4)));
  mlp.layers.push_back(RadialSilu{});
  mlp.layers.push_back(ZTRY(read_radial_linear(map, prefix, 6)));
  return mlp;
}

CheckpointResult<std::vector<std::vector<float>>> read_so2_m_weights(StateDictTensors& map, const std::string& prefix,
                                                                     std::size_t count) {
  std::vector<std::vector<float>> out;
  for (std::size_t j = 0; j < count; ++j) out.push_back(ZTRY(take_f32(map, fmt("{}.so2_m_linear.{}.fc.weight", prefix, j))));
  return out;
}

}  // namespace zephra::mlip
