// EquiformerV3 checkpoints: the model section of the configuration (every key required, every
// value of its expected pickle kind), the state dict with the prefixes of PyTorch wrappers
// ("_orig_mod." of compiled modules, "module." of data-parallel ones) removed, and typed reads
// of the materialized tensors by name.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zephra/checkpoint/context_error.hpp"
#include "zephra/checkpoint/pickle.hpp"

namespace zephra::mlip {

using checkpoint::CheckpointResult;

struct EquiformerConfig {
  bool direct_prediction = false;
  std::string name;
  bool use_pbc = false;
  bool otf_graph = false;
  bool regress_forces = false;
  bool regress_stress = false;
  std::uint64_t max_neighbors = 0;
  double max_radius = 0.0;
  std::uint64_t num_radial_basis = 0;
  std::uint64_t max_num_elements = 0;
  std::uint64_t num_layers = 0;
  std::uint64_t num_channels = 0;
  std::uint64_t attn_hidden_channels = 0;
  std::uint64_t num_heads = 0;
  std::uint64_t attn_alpha_channels = 0;
  std::uint64_t attn_value_channels = 0;
  std::uint64_t ffn_hidden_channels = 0;
  std::string norm_type;
  std::uint64_t lmax = 0;
  std::uint64_t mmax = 0;
  std::array<std::uint64_t, 2> attn_grid_resolution_list{};
  std::array<std::uint64_t, 2> ffn_grid_resolution_list{};
  std::uint64_t edge_channels = 0;
  bool use_atom_edge_embedding = false;
  bool use_envelope = false;
  std::string attn_activation;
  std::string ffn_activation;
  bool use_attn_renorm = false;
  bool use_add_merge = false;
  bool use_rad_l_parametrization = false;
  bool use_grid_mlp = false;
  bool use_gate_force_head = false;
  double avg_num_nodes = 0.0;
  // Energy gradients give the forces unless the model predicts them directly.
  bool gradient = true;
};

// Reads config.model of the unpickled checkpoint.
CheckpointResult<EquiformerConfig> read_equiformer_config(const checkpoint::PickleValue& top);

using StateDictRefs = std::map<std::string, checkpoint::TensorRef>;
using StateDictTensors = std::map<std::string, checkpoint::CheckpointTensor>;

// Inserts the tensors of `state_dict` under their names without wrapper prefixes; a later entry
// replaces an earlier one of the same name.
CheckpointResult<Unit> collect_state_dict(const checkpoint::PickleValue& state_dict, StateDictRefs& out);
// "_orig_mod." then "module.", each removed at most once from the start.
std::string strip_wrapper_prefixes(std::string_view name);

// Each read removes the tensor from the map.
CheckpointResult<checkpoint::CheckpointTensor> take_tensor(StateDictTensors& map, const std::string& name);
CheckpointResult<std::vector<float>> take_f32(StateDictTensors& map, const std::string& name);

struct RadialLinear {
  std::uint64_t out = 0, in = 0;
  std::vector<float> weight;  // out x in, row-major
  std::vector<float> bias;
};
struct RadialLayerNorm {
  float eps = 1e-5f;
  std::uint64_t features = 0;
  std::vector<float> weight, bias;
};
struct RadialSilu {};
using RadialLayer = std::variant<RadialLinear, RadialLayerNorm, RadialSilu>;

// Linear, LayerNorm, SiLU, Linear, LayerNorm, SiLU, Linear from "{prefix}.net.{i}.weight|bias".
struct RadialMlp {
  std::vector<RadialLayer> layers;
};

CheckpointResult<RadialLinear> read_radial_linear(StateDictTensors& map, const std::string& prefix, std::size_t index);
CheckpointResult<RadialLayerNorm> read_radial_layer_norm(StateDictTensors& map, const std::string& prefix, std::size_t index);
CheckpointResult<RadialMlp> read_radial_mlp(StateDictTensors& map, const std::string& prefix);
// "{prefix}.so2_m_linear.{j}.fc.weight" for j < count.
CheckpointResult<std::vector<std::vector<float>>> read_so2_m_weights(StateDictTensors& map, const std::string& prefix,
                                                                     std::size_t count);

}  // namespace zephra::mlip
