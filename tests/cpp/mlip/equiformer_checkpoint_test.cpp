#include "zephra/mlip/equiformer_checkpoint.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace zephra::mlip {
namespace {

using checkpoint::CheckpointTensor;
using checkpoint::PickleValue;
using checkpoint::StorageDtype;
using checkpoint::TensorRef;
using V = PickleValue;

V model_section() {
  V m = V::dict();
  m.append_entry("direct_prediction", V::boolean(false));
  m.append_entry("name", V::global("equiformer_v3 EquiformerV3"));
  for (const char* k : {"use_pbc", "otf_graph", "regress_forces", "regress_stress"}) m.append_entry(k, V::boolean(true));
  m.append_entry("max_neighbors", V::integer(20));
  m.append_entry("max_radius", V::integer(6));
  for (const char* k : {"num_radial_basis", "max_num_elements", "num_layers", "num_channels", "attn_hidden_channels", "num_heads",
                        "attn_alpha_channels", "attn_value_channels", "ffn_hidden_channels"}) {
    m.append_entry(k, V::integer(8));
  }
  m.append_entry("norm_type", V::string("rms_norm_sh"));
  m.append_entry("lmax", V::integer(6));
  m.append_entry("mmax", V::integer(2));
  m.append_entry("attn_grid_resolution_list", V::list({V::integer(18), V::integer(16)}));
  m.append_entry("ffn_grid_resolution_list", V::list({V::integer(18), V::integer(16)}));
  m.append_entry("edge_channels", V::integer(128));
  m.append_entry("use_atom_edge_embedding", V::boolean(true));
  m.append_entry("use_envelope", V::boolean(true));
  m.append_entry("attn_activation", V::string("silu"));
  m.append_entry("ffn_activation", V::string("silu"));
  for (const char* k : {"use_attn_renorm", "use_add_merge", "use_rad_l_parametrization", "use_grid_mlp", "use_gate_force_head"}) {
    m.append_entry(k, V::boolean(false));
  }
  m.append_entry("avg_num_nodes", V::real(31.5));
  return m;
}

V top_with(V model) {
  V config = V::dict();
  config.append_entry("model", std::move(model));
  V top = V::dict();
  top.append_entry("config", std::move(config));
  return top;
}

TEST(EquiformerCheckpoint, ReadsTheModelSection) {
  auto c = read_equiformer_config(top_with(model_section()));
  ASSERT_TRUE(c) << c.error().full();
  EXPECT_EQ(c->name, "equiformer_v3 EquiformerV3");
  EXPECT_EQ(c->max_radius, 6.0);
  EXPECT_EQ(c->attn_grid_resolution_list, (std::array<std::uint64_t, 2>{18, 16}));
  EXPECT_EQ(c->avg_num_nodes, 31.5);
  EXPECT_TRUE(c->gradient);
}

TEST(EquiformerCheckpoint, ConfigurationRefusals) {
  const auto changed = [](const std::string& key, V value) {
    V m = model_section();
    m.insert(key, std::move(value));
    return top_with(std::move(m));
  };
  V no_model = V::dict();
  no_model.append_entry("config", [] {
    V c = V::dict();
    c.append_entry("other", V::none());
    return c;
  }());
  V missing_first = model_section();
  missing_first.release_items();
  missing_first.append_entry("name", V::string("x"));
  struct Case {
    V top;
    std::string message;
  };
  const std::vector<Case> cases = {
      {V::list(), "checkpoint missing top-level config"},
      {std::move(no_model), "checkpoint config missing model section"},
      {top_with(std::move(missing_first)), "checkpoint config.model missing required key 'direct_prediction'"},
      {changed("lmax", V::real(6.0)), "expected integer pickle value, found Float(6.0)"},
      {changed("num_layers", V::integer(-1)), "integer -1 does not fit usize"},
      {changed("attn_grid_resolution_list", V::list({V::integer(1), V::integer(2), V::integer(3)})),
       "checkpoint config.model.attn_grid_resolution_list must have length 2"},
      {changed("attn_grid_resolution_list", V::tuple({V::integer(1), V::integer(2)})),
       "expected list pickle value, found Tuple([Int(1), Int(2)])"},
      {changed("use_pbc", V::integer(1)), "expected bool pickle value, found Int(1)"},
      {changed("avg_num_nodes", V::string("31")), "expected numeric pickle value, found String(\"31\")"},
      {changed("norm_type", V::none()), "expected string pickle value, found None"},
  };
  for (const Case& c : cases) {
    auto r = read_equiformer_config(c.top);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().full(), c.message);
  }
}

TensorRef ref(const std::string& key) { return TensorRef{{StorageDtype::F32, key, 1}, 0, {1}, {1}}; }

TEST(EquiformerCheckpoint, StateDictPrefixesAndReads) {
  V sd = V::dict();
  sd.append_entry("module.blocks.0.w", V::tensor(ref("a")));
  sd.append_entry("blocks.0.w", V::tensor(ref("b")));
  sd.append_entry("_orig_mod.module.x", V::tensor(ref("c")));
  sd.append_entry("module._orig_mod.y", V::tensor(ref("d")));
  sd.append_entry("step", V::integer(1000));
  StateDictRefs refs;
  ASSERT_TRUE(collect_state_dict(sd, refs));
  EXPECT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs.at("blocks.0.w").storage.key, "b");
  EXPECT_EQ(refs.at("x").storage.key, "c");
  EXPECT_EQ(refs.at("_orig_mod.y").storage.key, "d");
  EXPECT_EQ(collect_state_dict(V::list(), refs).error().display(), "state_dict is not a dictionary");

  StateDictTensors map;
  map["r.net.0.weight"] = CheckpointTensor{std::vector<float>(6, 1.0f), {3, 2}, StorageDtype::F32};
  map["r.net.0.bias"] = CheckpointTensor{std::vector<float>(3, 0.5f), {3}, StorageDtype::F32};
  map["r.net.1.weight"] = CheckpointTensor{std::vector<float>(3, 1.0f), {3, 1}, StorageDtype::F32};
  map["i"] = CheckpointTensor{std::vector<std::int64_t>{1}, {1}, StorageDtype::I64};
  auto linear = read_radial_linear(map, "r", 0);
  ASSERT_TRUE(linear) << linear.error().full();
  EXPECT_EQ(linear->out, 3u);
  EXPECT_EQ(linear->in, 2u);
  EXPECT_EQ(read_radial_linear(map, "r", 0).error().display(), "checkpoint missing tensor 'r.net.0.weight'");
  EXPECT_EQ(read_radial_layer_norm(map, "r", 1).error().display(), "r.net.1.weight must be rank-1");
  EXPECT_EQ(take_f32(map, "i").error().display(), "checkpoint tensor 'i' is not f32");
  EXPECT_EQ(read_so2_m_weights(map, "b", 2).error().display(), "checkpoint missing tensor 'b.so2_m_linear.0.fc.weight'");
}

}  // namespace
}  // namespace zephra::mlip
