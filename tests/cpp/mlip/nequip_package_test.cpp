#include "zephra/mlip/nequip_package.hpp"

#include <gtest/gtest.h>

namespace zephra::mlip {
namespace {

using checkpoint::PickleValue;
using checkpoint::StorageDtype;
using checkpoint::TensorRef;
using V = PickleValue;

const char* kMetadata = R"(atom_types:
  0: H
  1: O
available_models: [eager]
external_modules: {}
package_version_id: 4294967295
versions:
  nequip: 0.7.0
extra_key: [1, 2]
)";

std::string replaced(const std::string& from, const std::string& to) {
  std::string s = kMetadata;
  s.replace(s.find(from), from.size(), to);
  return s;
}

TEST(NequipPackage, Metadata) {
  auto m = read_package_metadata(kMetadata);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->atom_types.at(1), "O");
  EXPECT_EQ(m->available_models, std::vector<std::string>{"eager"});
  EXPECT_EQ(m->package_version_id, 4294967295u);
  EXPECT_EQ(m->versions.at("nequip"), "0.7.0");
  struct Case {
    std::string yaml;
    std::string message;
  };
  const std::vector<Case> cases = {
      {replaced("atom_types:\n  0: H\n  1: O\n", ""), "missing field `atom_types`"},
      {replaced("4294967295", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {replaced("0: H", "x: H"), "invalid type: string \"x\", expected u64"},
      {replaced("[eager]", "eager"), "invalid type: string \"eager\", expected a sequence"},
      {std::string(kMetadata) + "versions: {}\n", "duplicate field `versions`"},
  };
  for (const Case& c : cases) {
    auto r = read_package_metadata(c.yaml);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().substr(0, c.message.size()), c.message) << r.error();
  }
}

TEST(NequipPackage, ConfigScan) {
  auto scan = scan_nequip_config(R"(r_max: 5
model:
  r_max: 4.5
  modifier: !!str scale
  checkpoint_path: first.ckpt
  inner: [{checkpoint_path: second.ckpt, r_max: "6"}, {modifier: shift}]
custom: !special {r_max: 7, modifier: hidden}
tagged_number: {r_max: !!float 3}
)");
  ASSERT_TRUE(scan) << scan.error();
  EXPECT_EQ(scan->r_max, (std::vector<double>{5.0, 4.5, 3.0}));
  EXPECT_EQ(scan->modifiers, (std::vector<std::string>{"scale", "shift"}));
  EXPECT_EQ(scan->checkpoint_path, "first.ckpt");
  EXPECT_FALSE(scan_nequip_config("a: [1, 2"));
}

TEST(NequipPackage, HostileYamlIsRefused) {
  // Each level names the previous one twice: 2^40 visits from a few hundred bytes.
  std::string bomb = "l0: &l0 [r_max, 1]\n";
  for (int i = 1; i <= 40; ++i) bomb += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [*l" + std::to_string(i - 1) + ", *l" + std::to_string(i - 1) + "]\n";
  auto scan = scan_nequip_config(bomb);
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error(), "YAML configuration has more than 1048576 nodes to visit");
  const std::string deep = "a: " + std::string(100000, '[') + std::string(100000, ']') + "\n";
  EXPECT_EQ(scan_nequip_config(deep).error(), "YAML nesting deeper than 256 levels");
  EXPECT_EQ(read_package_metadata(deep).error(), "YAML nesting deeper than 256 levels");
  // Malformed text on which yaml-cpp's reader of all documents never stops: one document is read.
  EXPECT_TRUE(scan_nequip_config(std::string(",\xcd")));
}

V tensor(const std::string& key) { return V::tensor(TensorRef{{StorageDtype::F32, key, 4}, 0, {4}, {1}}); }

V dict(std::vector<std::pair<std::string, V>> entries) {
  V d = V::dict();
  for (auto& [k, v] : entries) d.append_entry(k, std::move(v));
  return d;
}

V module(std::vector<std::pair<std::string, V>> state) {
  V m = V::object("torch.nn Module", {});
  m.set_state(dict(std::move(state)));
  return m;
}

TEST(NequipPackage, ModuleWalks) {
  V stateless = V::object("torch.nn Module", {});
  V embed = module({{"_parameters", dict({{"weight", tensor("0")}, {"bias", V::none()}})},
                    {"_buffers", dict({{"weight", tensor("1")}})},
                    {"num_types", V::integer(3)},
                    {"flag", V::boolean(true)}});
  V model = module({{"r_max", V::real(5.0)},
                    {"_modules", dict({{"embed", std::move(embed)}, {"empty", std::move(stateless)}})},
                    {"nested", dict({{"hidden", tensor("9")}})}});
  V root = module({{"_modules", dict({{"sole_model", module({{"_modules", dict({{"model", std::move(model)}})}})}})}});
  std::map<std::string, double> scalars;
  std::map<std::string, TensorRef> tensors;
  collect_module_scalars("", root, scalars);
  collect_module_tensors("", root, tensors);
  EXPECT_EQ(scalars, (std::map<std::string, double>{{"sole_model.model.r_max", 5.0}, {"sole_model.model.embed.num_types", 3.0}}));
  ASSERT_EQ(tensors.size(), 1u);
  EXPECT_EQ(tensors.at("sole_model.model.embed.weight").storage.key, "1");  // the buffer wins

  std::map<std::string, double> none;
  collect_module_scalars("", V::list({V::integer(1)}), none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace zephra::mlip
