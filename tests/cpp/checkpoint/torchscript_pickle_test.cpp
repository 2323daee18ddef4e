// The pickles of a real TorchScript archive: the NequIP water model that Debian's cp2k-data
// ships. The package is in the build's package list; without it the test skips.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "zephra/checkpoint/pickle.hpp"
#include "zephra/support/zip_archive.hpp"

namespace zephra::checkpoint {
namespace {

constexpr const char* kWaterModel = "/usr/share/cp2k/NequIP/water.pth";

// Every tensor of a tree, walked with an explicit stack.
std::vector<TensorRef> tensors_of(const PickleValue& root) {
  std::vector<TensorRef> out;
  std::vector<const PickleValue*> work{&root};
  while (!work.empty()) {
    const PickleValue* v = work.back();
    work.pop_back();
    if (v->is(PickleKind::Tensor)) out.push_back(v->tensor_ref());
    for (auto it = v->items().rbegin(); it != v->items().rend(); ++it) work.push_back(&*it);
    if (v->state()) work.push_back(v->state());
  }
  return out;
}

TEST(TorchScriptPickles, WaterModelDecodes) {
  if (!std::filesystem::exists(kWaterModel)) GTEST_SKIP() << kWaterModel << " is not installed (Debian cp2k-data)";
  auto archive = ZipArchive::from_file(kWaterModel);
  ASSERT_TRUE(archive) << archive.error().message;
  struct Case {
    const char* entry;
    std::size_t tensors;
  };
  for (const Case& c : {Case{"water-deploy/data.pkl", 77}, Case{"water-deploy/constants.pkl", 2}}) {
    auto bytes = archive->read(std::string_view(c.entry));
    ASSERT_TRUE(bytes) << bytes.error().message;
    auto value = run_pickle_machine(*bytes, PickleEdition::MlipCheckpoint);
    ASSERT_TRUE(value) << c.entry << ": " << value.error().full();
    const auto tensors = tensors_of(*value);
    EXPECT_EQ(tensors.size(), c.tensors) << c.entry;
    std::set<std::string> keys;
    for (const TensorRef& t : tensors) {
      keys.insert(t.storage.key);
      // Each storage is an entry of the archive holding exactly its elements.
      const std::string name = std::string(c.entry).find("constants") != std::string::npos
                                   ? "water-deploy/constants/" + t.storage.key
                                   : "water-deploy/data/" + t.storage.key;
      const auto index = archive->find(name);
      ASSERT_TRUE(index.has_value()) << name;
      EXPECT_EQ(archive->entry(*index).uncompressed_size, t.storage.numel * element_size(t.storage.dtype)) << name;
    }
    EXPECT_EQ(keys.size(), c.tensors) << c.entry;
  }
}

}  // namespace
}  // namespace zephra::checkpoint
