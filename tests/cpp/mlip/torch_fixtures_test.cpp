// Files written by PyTorch itself (tools/gen_mlip_fixtures.py) read through the whole reader
// stack, tensor by tensor against the names, shapes, dtypes and element bytes torch reported.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "zephra/mlip/equiformer_checkpoint.hpp"
#include "zephra/mlip/model_archive.hpp"
#include "zephra/mlip/nequip_package.hpp"
#include "zephra/support/json_reader.hpp"

namespace zephra::mlip {
namespace {

using checkpoint::CheckpointTensor;
using checkpoint::PickleEdition;
using checkpoint::PickleKind;
using checkpoint::PickleValue;
using checkpoint::TensorRef;

const std::string kDir = ZEPHRA_MLIP_FIXTURES;

struct Expected {
  std::string name, dtype, hex;
  std::vector<std::uint64_t> shape;
};

std::vector<Expected> expected_of(const std::string& file) {
  std::ifstream in(kDir + "/expected.json");
  std::stringstream text;
  text << in.rdbuf();
  auto doc = jsonr::parse(text.str());
  EXPECT_TRUE(doc);
  std::vector<Expected> out;
  for (const auto& [key, list] : doc->members) {
    if (key != file) continue;
    for (const jsonr::Node& t : list.items) {
      Expected e;
      const jsonr::ObjectView o(t);
      e.name = o.find("name")->s;
      e.dtype = o.find("dtype")->s;
      e.hex = o.find("hex")->s;
      for (const jsonr::Node& d : o.find("shape")->items) e.shape.push_back(d.u);
      out.push_back(e);
    }
  }
  return out;
}

std::string hex_of(const CheckpointTensor& t) {
  std::vector<std::uint8_t> bytes;
  std::visit(
      [&](const auto& values) {
        using T = typename std::decay_t<decltype(values)>::value_type;
        for (T v : values) {
          if constexpr (std::is_same_v<T, bool>) {
            bytes.push_back(v ? 1 : 0);
          } else {
            std::uint8_t b[sizeof(T)];
            std::memcpy(b, &v, sizeof(T));
            bytes.insert(bytes.end(), b, b + sizeof(T));
          }
        }
      },
      t.data);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

void expect_tensors(const std::map<std::string, CheckpointTensor>& got, const std::vector<Expected>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (const Expected& e : want) {
    auto it = got.find(e.name);
    ASSERT_NE(it, got.end()) << e.name;
    EXPECT_EQ(checkpoint::dtype_name(it->second.dtype), e.dtype) << e.name;
    EXPECT_EQ(it->second.shape, e.shape) << e.name;
    EXPECT_EQ(hex_of(it->second), e.hex) << e.name;
  }
}

TEST(TorchFixtures, NequipPackage) {
  auto archive = open_model_archive(kDir + "/tiny.nequip.zip");
  ASSERT_TRUE(archive) << archive.error().full();
  const std::string root = *find_package_root(*archive);
  EXPECT_EQ(root, "tiny.nequip");
  auto entries = list_package_entries(*archive, root);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->model_entries,
            (std::vector<std::string>{"model/config.yaml", "model/eager_model.pkl", "model/package_metadata.txt"}));
  EXPECT_EQ(entries->storage_entries.size(), 6u);

  auto metadata = read_package_metadata(*read_package_text(*archive, root, "model/package_metadata.txt"));
  ASSERT_TRUE(metadata) << metadata.error();
  EXPECT_EQ(metadata->atom_types.at(1), "O");
  auto scan = scan_nequip_config(*read_package_text(*archive, root, "model/config.yaml"));
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->r_max, std::vector<double>{4.5});
  EXPECT_EQ(scan->modifiers, std::vector<std::string>{"enable_TF32"});

  auto pickle = read_package_bytes(*archive, root, "model/eager_model.pkl");
  ASSERT_TRUE(pickle);
  auto model = checkpoint::run_pickle_machine(*pickle, PickleEdition::MlipPackage);
  ASSERT_TRUE(model) << model.error().full();
  std::map<std::string, double> scalars;
  collect_module_scalars("", *model, scalars);
  EXPECT_EQ(scalars.at("sole_model.model.func.r_max"), 4.5);
  EXPECT_EQ(scalars.at("sole_model.model.func.num_types"), 2.0);
  EXPECT_EQ(scalars.at("sole_model.model.func.avg_num_neighbors"), 11.25);

  std::map<std::string, TensorRef> refs;
  collect_module_tensors("", *model, refs);
  std::map<std::string, CheckpointTensor> tensors;
  std::map<std::string, std::vector<std::uint8_t>> storages;
  for (const auto& [name, ref] : refs) {
    if (!storages.contains(ref.storage.key)) {
      auto bytes = read_package_bytes(*archive, root, package_storage_name(ref.storage.key));
      ASSERT_TRUE(bytes) << bytes.error().full();
      storages[ref.storage.key] = std::move(bytes).value();
    }
    auto t = materialize_checkpoint_tensor(name, ref, storages[ref.storage.key]);
    ASSERT_TRUE(t) << t.error().full();
    tensors.emplace(name, std::move(t).value());
  }
  expect_tensors(tensors, expected_of("tiny.nequip.zip"));
}

// The tensors of a checkpoint whose data.pkl holds `select(top)` as a name -> tensor dict.
std::map<std::string, CheckpointTensor> checkpoint_tensors(const std::string& file, PickleValue* top_out,
                                                           bool state_dict_inside) {
  std::map<std::string, CheckpointTensor> tensors;
  auto archive = open_model_archive(kDir + "/" + file);
  EXPECT_TRUE(archive);
  const std::string root = *find_checkpoint_root(*archive);
  auto top = checkpoint::run_pickle_machine(*read_checkpoint_bytes(*archive, root, "data.pkl"), PickleEdition::MlipCheckpoint);
  EXPECT_TRUE(top) << top.error().full();
  const PickleValue* dict = state_dict_inside ? top->find("state_dict") : &*top;
  StateDictRefs refs;
  EXPECT_TRUE(collect_state_dict(*dict, refs));
  for (const auto& [name, ref] : refs) {
    auto bytes = read_checkpoint_bytes(*archive, root, checkpoint_storage_name(ref.storage.key));
    EXPECT_TRUE(bytes);
    auto t = materialize_checkpoint_tensor(name, ref, *bytes);
    EXPECT_TRUE(t) << t.error().full();
    if (t) tensors.emplace(name, std::move(t).value());
  }
  if (top_out) *top_out = std::move(top).value();
  return tensors;
}

TEST(TorchFixtures, EquiformerCheckpoint) {
  PickleValue top;
  const auto tensors = checkpoint_tensors("tiny_checkpoint.pt", &top, true);
  auto config = read_equiformer_config(top);
  ASSERT_TRUE(config) << config.error().full();
  EXPECT_EQ(config->name, "equiformer_v3");
  EXPECT_EQ(config->max_radius, 6.0);
  EXPECT_EQ(config->ffn_grid_resolution_list, (std::array<std::uint64_t, 2>{6, 5}));
  EXPECT_EQ(config->avg_num_nodes, 18.5);
  expect_tensors(tensors, expected_of("tiny_checkpoint.pt"));
}

TEST(TorchFixtures, StridedViews) {
  expect_tensors(checkpoint_tensors("views.pt", nullptr, false), expected_of("views.pt"));
}

}  // namespace
}  // namespace zephra::mlip

namespace zephra::mlip {
namespace {

// A TorchScript archive is not a NequIP package: the metadata entry is missing.
TEST(TorchFixtures, TorchScriptArchiveIsNotAPackage) {
  const char* water = "/usr/share/cp2k/NequIP/water.pth";
  if (!std::filesystem::exists(water)) GTEST_SKIP() << water << " is not installed (Debian cp2k-data)";
  auto archive = open_model_archive(water);
  ASSERT_TRUE(archive) << archive.error().full();
  const auto root = find_package_root(*archive);
  ASSERT_TRUE(root);
  auto metadata = read_package_text(*archive, *root, "model/package_metadata.txt");
  ASSERT_FALSE(metadata);
  EXPECT_EQ(metadata.error().display(), "missing package resource model/package_metadata.txt");
}

}  // namespace
}  // namespace zephra::mlip
