#include "zephra/mlip/model_archive.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "zip_builder.hpp"

namespace zephra::mlip {
namespace {

using checkpoint::CheckpointTensor;
using checkpoint::StorageDtype;
using checkpoint::TensorRef;
using zephra::testing::build_zip;
using zephra::testing::TestEntry;
using zephra::testing::text_bytes;

ModelArchive archive_of(const std::vector<std::string>& names) {
  std::vector<TestEntry> entries;
  for (const std::string& n : names) entries.push_back({n, text_bytes("content of " + n), n.size() % 2 == 0});
  return *ZipArchive::from_bytes(build_zip(entries));
}

TEST(ModelArchive, RootWalksOfBothFlavours) {
  struct Case {
    std::vector<std::string> names;
    std::string package;     // root or message
    std::string checkpoint;  // root or message
  };
  const std::vector<Case> cases = {
      {{"pkg/model/config.yaml", "pkg/.data/0.storage"}, "pkg", "pkg"},
      {{"pkg/model/config.yaml", "other/x"},
       "zip has multiple torch package roots: 'pkg' and 'other'",
       "zip has multiple roots: 'pkg' and 'other'"},
      {{"/x"}, "zip entry '/x' has an empty torch package root", "zip entry '/x' has an empty root directory"},
      {{"pkg/a", "x"}, "zip entry 'x' does not use a torch package root directory",
       "zip entry 'x' does not use a PyTorch root directory"},
      {{}, "empty .nequip.zip package", "empty PyTorch checkpoint"},
  };
  for (const Case& c : cases) {
    const ModelArchive archive = archive_of(c.names);
    auto p = find_package_root(archive);
    auto k = find_checkpoint_root(archive);
    EXPECT_EQ(p ? *p : p.error().full(), c.package);
    EXPECT_EQ(k ? *k : k.error().full(), c.checkpoint);
  }
}

TEST(ModelArchive, PackageEntriesAndResources) {
  const ModelArchive archive = archive_of({"pkg/model/", "pkg/model/config.yaml", "pkg/.data/x.storage", "pkg/.data/x.bin",
                                           "pkg/data/x.storage", "pkg/Model/eager.pkl", "pkg/.data/a.storage",
                                           "pkg/model/a"});
  auto entries = list_package_entries(archive, "pkg");
  ASSERT_TRUE(entries) << entries.error().full();
  EXPECT_EQ(entries->model_entries, (std::vector<std::string>{"model/", "model/a", "model/config.yaml"}));
  ASSERT_EQ(entries->storage_entries.size(), 2u);
  EXPECT_EQ(entries->storage_entries[0].first, ".data/a.storage");
  EXPECT_EQ(entries->storage_entries[1].first, ".data/x.storage");
  EXPECT_EQ(entries->storage_entries[1].second, std::string("content of pkg/.data/x.storage").size());

  EXPECT_EQ(*read_package_text(archive, "pkg", "model/config.yaml"), "content of pkg/model/config.yaml");
  auto missing = read_package_text(archive, "pkg", "model/eager.pkl");  // only Model/eager.pkl exists
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().full(),
            "missing package resource model/eager.pkl: no entry named 'pkg/model/eager.pkl' in the ZIP archive");
  auto checkpoint = read_checkpoint_bytes(archive, "pkg", "data.pkl");
  ASSERT_FALSE(checkpoint);
  EXPECT_EQ(checkpoint.error().display(), "missing checkpoint resource data.pkl");
}

TEST(ModelArchive, UnreadableResourcesAndFiles) {
  std::vector<TestEntry> entries = {{"r/model/config.yaml", {0xFF, 0xFE, 'a'}, false}, {"r/data.pkl", text_bytes("abc"), true}};
  testing::Layout layout;
  testing::Bytes bytes = build_zip(entries, false, &layout);
  bytes[layout.central_at[1] + 16] ^= 1;  // CRC of data.pkl
  const ModelArchive archive = *ZipArchive::from_bytes(bytes);
  auto text = read_package_text(archive, "r", "model/config.yaml");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().full(), "failed to read package resource model/config.yaml: stream did not contain valid UTF-8");
  auto corrupt = read_checkpoint_bytes(archive, "r", "data.pkl");
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().display(), "failed to read checkpoint resource data.pkl");

  auto absent = open_model_archive("/nonexistent/model.zip");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().full(), "failed to open /nonexistent/model.zip: No such file or directory (os error 2)");
  const auto path = std::filesystem::temp_directory_path() / "zephra_not_a_zip.bin";
  std::ofstream(path) << "plain text";
  auto not_zip = open_model_archive(path);
  ASSERT_FALSE(not_zip);
  EXPECT_EQ(not_zip.error().chain()[0], "failed to read " + path.string());
  std::filesystem::remove(path);
}

std::vector<std::uint8_t> f32_storage(std::size_t n) {
  std::vector<std::uint8_t> out(4 * n);
  for (std::size_t i = 0; i < n; ++i) {
    const float v = static_cast<float>(i);
    std::memcpy(out.data() + 4 * i, &v, 4);
  }
  return out;
}

TensorRef view(StorageDtype dtype, std::uint64_t numel, std::uint64_t offset, std::vector<std::uint64_t> shape,
               std::vector<std::uint64_t> stride) {
  return TensorRef{{dtype, "7", numel}, offset, std::move(shape), std::move(stride)};
}

TEST(ModelArchive, StridedMaterialization) {
  EXPECT_EQ(*element_storage_offset(5, {2, 3}, {1, 2}, 10), 15u);
  EXPECT_EQ(element_storage_offset(2, {3}, {1ULL << 63}, 0).error().display(), "tensor storage stride multiplication overflow");
  EXPECT_EQ(element_storage_offset(1, {2}, {1}, ~0ULL).error().display(), "tensor storage index overflow");
  const auto storage = f32_storage(16);
  struct Case {
    const char* label;
    TensorRef ref;
    std::vector<float> values;
  };
  const std::vector<Case> cases = {
      {"transposed with offset", view(StorageDtype::F32, 16, 10, {2, 3}, {1, 2}), {10, 12, 14, 11, 13, 15}},
      {"contiguous", view(StorageDtype::F32, 16, 4, {2, 2}, {2, 1}), {4, 5, 6, 7}},
      {"scalar", view(StorageDtype::F32, 16, 9, {}, {}), {9}},
      {"zero-sized", view(StorageDtype::F32, 16, 0, {2, 0}, {1, 1}), {}},
      {"broadcast", view(StorageDtype::F32, 16, 3, {3}, {0}), {3, 3, 3}},
  };
  for (const Case& c : cases) {
    auto t = materialize_checkpoint_tensor("w", c.ref, storage);
    ASSERT_TRUE(t) << c.label << ": " << t.error().full();
    EXPECT_EQ(std::get<std::vector<float>>(t->data), c.values) << c.label;
    EXPECT_EQ(t->shape, c.ref.shape) << c.label;
  }
  std::vector<std::uint8_t> words(24);
  const std::int64_t ints[3] = {-5, 7, 1LL << 40};
  std::memcpy(words.data(), ints, 24);
  auto i64 = materialize_checkpoint_tensor("i", view(StorageDtype::I64, 3, 0, {3}, {1}), words);
  EXPECT_EQ(std::get<std::vector<std::int64_t>>(i64->data), (std::vector<std::int64_t>{-5, 7, 1LL << 40}));
  const std::vector<std::uint8_t> flags = {0, 2, 0, 1};
  auto b = materialize_checkpoint_tensor("b", view(StorageDtype::Bool, 4, 1, {3}, {1}), flags);
  EXPECT_EQ(std::get<std::vector<bool>>(b->data), (std::vector<bool>{true, false, true}));
}

TEST(ModelArchive, MaterializationRefusals) {
  const auto storage = f32_storage(16);
  struct Case {
    TensorRef ref;
    std::size_t storage_bytes;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {view(StorageDtype::F32, 16, 0, {2}, {1}), 63, "storage 7 has 63 bytes, expected 64"},
      {view(StorageDtype::F32, 16, 0, {2, 2}, {1}), 64, "tensor shape rank 2 does not match stride rank 1"},
      {view(StorageDtype::F32, 16, 15, {2}, {1}), 64, "f32 storage index 16 out of bounds"},
      {view(StorageDtype::F64, 8, 1, {2, 2}, {6, 1}), 64, "f64 storage index 8 out of bounds"},
      {view(StorageDtype::I64, 8, 0, {2}, {8}), 64, "i64 storage index 8 out of bounds"},
      {view(StorageDtype::Bool, 64, 60, {5}, {1}), 64, "bool storage index 64 out of bounds"},
      {view(StorageDtype::F32, 16, 1ULL << 62, {}, {}), 64, "tensor storage byte offset overflow"},
      {view(StorageDtype::F32, 16, 0, {1ULL << 40}, {0}), 64, "tensor of 1099511627776 elements over a storage of 16 elements is refused"},
      {view(StorageDtype::F32, 16, 0, {1ULL << 40, 1ULL << 40}, {0, 0}), 64, "tensor element count overflows"},
  };
  for (const Case& c : cases) {
    auto t = materialize_checkpoint_tensor("layer.weight", c.ref, std::span(storage).first(c.storage_bytes));
    ASSERT_FALSE(t) << c.cause;
    EXPECT_EQ(t.error().chain(), (std::vector<std::string>{"failed to materialize tensor 'layer.weight'", c.cause}));
  }
}

}  // namespace
}  // namespace zephra::mlip
