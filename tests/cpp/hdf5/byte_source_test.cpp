// Reading through a byte source: the same results as from an in-memory image, ranges fetched
// instead of the whole file, and the range read's checks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "samples.hpp"
#include "zephra/hdf5/hdf5.hpp"

using namespace zephra;
using namespace zephra::hdf5;
using zephra::hdf5::samples::read_text;

namespace {

// A source over bytes in memory that counts what the reader fetches.
class CountingSource final : public ByteSource {
 public:
  explicit CountingSource(std::shared_ptr<const ByteSource> inner) : inner_(std::move(inner)) {}
  H5Result<std::uint64_t> length() const override { return inner_->length(); }
  H5Result<Unit> read_exact(std::uint64_t address, std::span<std::uint8_t> buffer) const override {
    fetched += buffer.size();
    largest = std::max<std::uint64_t>(largest, buffer.size());
    return inner_->read_exact(address, buffer);
  }
  mutable std::uint64_t fetched = 0, largest = 0;

 private:
  std::shared_ptr<const ByteSource> inner_;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(Bytes b) : bytes_(std::move(b)) {}
  H5Result<std::uint64_t> length() const override { return bytes_.size(); }
  H5Result<Unit> read_exact(std::uint64_t address, std::span<std::uint8_t> buffer) const override {
    if (address > bytes_.size() || buffer.size() > bytes_.size() - address)
      return make_err(Hdf5Error::with_text(Hdf5ErrorKind::ByteSourceFailed, "past the end"));
    if (!buffer.empty()) std::memcpy(buffer.data(), bytes_.data() + address, buffer.size());
    return unit;
  }

 private:
  Bytes bytes_;
};

// Fails every read of more than `largest` bytes.
class FailingSource final : public ByteSource {
 public:
  FailingSource(Bytes b, std::uint64_t largest) : inner_(std::move(b)), largest_(largest) {}
  H5Result<std::uint64_t> length() const override { return inner_.length(); }
  H5Result<Unit> read_exact(std::uint64_t address, std::span<std::uint8_t> buffer) const override {
    if (buffer.size() > largest_) return make_err(Hdf5Error::with_text(Hdf5ErrorKind::ByteSourceFailed, "disk gone"));
    return inner_.read_exact(address, buffer);
  }

 private:
  MemorySource inner_;
  std::uint64_t largest_;
};

// A 256 x 256 grid of doubles in 64 x 64 chunks and a small contiguous dataset, behind a user block.
Bytes sample_image(std::vector<double>& grid) {
  grid.resize(256 * 256);
  for (std::size_t i = 0; i < grid.size(); ++i) grid[i] = 0.5 * static_cast<double>(i) - 7.0;
  Hdf5Writer w;
  w.user_block_size = 512;
  w.add_dataset("grid").set_f64(grid).set_shape({256, 256}).chunk_shape = std::vector<std::uint64_t>{64, 64};
  const std::int32_t small[] = {3, 1, 4, 1, 5};
  w.add_group("g").add_dataset("small").set_i32(small);
  Bytes out;
  auto r = Hdf5Writer::write(std::move(w), out);
  EXPECT_TRUE(r.has_value()) << r.error().display();
  return out;
}

Bytes doubles(const std::vector<double>& v) {
  Bytes b(v.size() * 8);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

}  // namespace

TEST(Hdf5ByteSource, ReadsAsTheImageDoesAndFetchesOnlyWhatItDecodes) {
  std::vector<double> grid;
  const Bytes image = sample_image(grid);
  auto counting = std::make_shared<CountingSource>(std::make_shared<MemorySource>(image));
  auto f = Hdf5File::from_source(counting);
  ASSERT_TRUE(f.has_value()) << f.error().display();
  EXPECT_TRUE((*f)->image().empty());
  Bytes got;
  ASSERT_EQ(read_text(**f, "grid", &got), "ok");
  EXPECT_TRUE(got == doubles(grid));
  ASSERT_EQ(read_text(**f, "g/small", &got), "ok");
  Bytes small;
  for (std::int32_t v : {3, 1, 4, 1, 5})
    for (int k = 0; k < 4; ++k) small.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * k)));
  EXPECT_TRUE(got == small);
  // One chunk (32 KiB) at a time, never the file.
  EXPECT_LE(counting->largest, 64u * 64u * 8u);
  EXPECT_LT(counting->fetched, image.size() + 64 * 1024);
}

// Every fixture dataset that h5py wrote reads the same through a byte source as from the image.
TEST(Hdf5ByteSource, FixturesReadAsFromTheImage) {
  for (const char* name : {"h5py_earliest.h5", "h5py_v110.h5", "h5py_userblock_v110.h5"}) {
    SCOPED_TRACE(name);
    std::ifstream in(std::string(ZEPHRA_HDF5_FIXTURES) + "/" + name, std::ios::binary);
    const Bytes image(std::istreambuf_iterator<char>(in), {});
    auto mem = Hdf5File::from_bytes(image);
    auto src = Hdf5File::from_source(std::make_shared<MemorySource>(image));
    ASSERT_TRUE(mem.has_value() && src.has_value());
    auto root = (*mem)->parse_object_header((*mem)->root_address());
    ASSERT_TRUE(root.has_value());
    auto members = (*mem)->list_group_members(*root);
    ASSERT_TRUE(members.has_value());
    auto src_root = (*src)->parse_object_header((*src)->root_address());
    ASSERT_TRUE(src_root.has_value());
    EXPECT_EQ((*src)->list_group_members(*src_root).value(), *members);
    std::vector<std::string> paths;
    for (const auto& [member, address] : *members) paths.push_back(member);
    for (const char* p : {"many/d00", "many/d39", "tb/format", "many/d40"}) paths.push_back(p);
    for (const auto& path : paths) {
      Bytes a, b;
      EXPECT_EQ(read_text(**src, path, &b), read_text(**mem, path, &a)) << path;
      EXPECT_TRUE(a == b) << path;
      auto ds_a = (*mem)->open_path(path);
      auto ds_b = (*src)->open_path(path);
      if (!ds_a || !ds_b) continue;
      auto ta = (*mem)->read_vl_strings(*ds_a);
      auto tb = (*src)->read_vl_strings(*ds_b);
      EXPECT_EQ(ta.has_value(), tb.has_value()) << path;
      if (ta && tb) {
        EXPECT_EQ(*ta, *tb) << path;
      }
    }
  }
}

// A 2 GiB file, almost all of it a hole, with the HDF5 file at 1 GiB (found by the signature search
// and addressed through a base address of 1 GiB): opened and read through a byte source over the
// file, fetching a few hundred kilobytes.
TEST(Hdf5ByteSource, LargeSparseFileReadsInRanges) {
  std::vector<double> grid;
  Bytes image = sample_image(grid);
  auto probe = Hdf5File::from_bytes(image);
  ASSERT_TRUE(probe.has_value());
  ASSERT_EQ((*probe)->superblock_version(), 3);
  constexpr std::uint64_t kAt = std::uint64_t{1} << 30, kLength = std::uint64_t{1} << 31;
  // The superblock moves from 512 to 1 GiB; so does the base every address is counted from.
  Bytes moved(image.begin() + 512, image.end());
  const std::uint64_t base = (*probe)->base_address() + (kAt - 512);
  for (int k = 0; k < 8; ++k) moved[12 + k] = static_cast<std::uint8_t>(base >> (8 * k));
  const std::uint32_t sum = lookup3_checksum(std::span<const std::uint8_t>(moved).subspan(0, 44));
  for (int k = 0; k < 4; ++k) moved[44 + k] = static_cast<std::uint8_t>(sum >> (8 * k));

  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/zephra_sparse_XXXXXX";
  const int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  const bool written = ftruncate(fd, static_cast<off_t>(kLength)) == 0 &&
                       pwrite(fd, moved.data(), moved.size(), static_cast<off_t>(kAt)) == static_cast<ssize_t>(moved.size());
  close(fd);
  ASSERT_TRUE(written);
  auto file_source = FileByteSource::open(path);
  ASSERT_TRUE(file_source.has_value()) << file_source.error().display();
  auto counting = std::make_shared<CountingSource>(*file_source);
  auto f = Hdf5File::from_source(counting);
  unlink(path.c_str());  // the open descriptor keeps the file readable
  ASSERT_TRUE(f.has_value()) << f.error().display();
  EXPECT_EQ((*f)->storage_length(), kLength);
  EXPECT_EQ((*f)->base_address(), base);
  Bytes got;
  ASSERT_EQ(read_text(**f, "grid", &got), "ok");
  EXPECT_TRUE(got == doubles(grid));
  EXPECT_LE(counting->largest, 64u * 64u * 8u);
  EXPECT_LT(counting->fetched, grid.size() * 8 + 64 * 1024);
}

TEST(Hdf5ByteSource, RangeReadChecksAndSourceFailures) {
  const MemorySource source(Bytes(1000, 7));
  const struct {
    std::uint64_t base, address, count;
    const char* text;  // nullptr: the read succeeds
  } cases[] = {
      {0, 990, 10, nullptr},
      {100, 890, 10, nullptr},
      {100, 891, 10, "unexpected EOF: need 901 bytes, have 900"},
      {2000, 0, 1, "unexpected EOF: need 1 bytes, have 0"},
      {0, ~std::uint64_t{0} - 3, 10, "offset arithmetic overflow: 18446744073709551612 + 10 exceeds u64"},
      {0, 1000, 0, nullptr},
  };
  for (const auto& c : cases) {
    auto r = read_source_range(source, c.base, c.address, c.count);
    if (!c.text) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(r->size(), c.count);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(), c.text);
    }
  }
  // A failing source: its error reaches the caller unchanged, at open or at the first chunk.
  std::vector<double> grid;
  const Bytes image = sample_image(grid);
  auto early = Hdf5File::from_source(std::make_shared<FailingSource>(image, 0));
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().display(), "byte source error: disk gone");
  auto f = Hdf5File::from_source(std::make_shared<FailingSource>(image, 8192));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(read_text(**f, "grid"), "HDF5 format error: byte source error: disk gone");
  EXPECT_EQ(FileByteSource::open("/nonexistent/zephra.h5").error().display(),
            "byte source error: cannot open \"/nonexistent/zephra.h5\": No such file or directory");
}
