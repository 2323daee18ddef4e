// Files written by h5py (tools/gen_hdf5_fixtures.py) with the earliest and the v1.10 format:
// every storage kind reads back as the library wrote it, and the refusals give their texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "samples.hpp"
#include "zephra/hdf5/hdf5.hpp"
#include "zephra/support/format.hpp"

using namespace zephra;
using namespace zephra::hdf5;
using zephra::hdf5::samples::read_text;

namespace {

Bytes load(const std::string& name) {
  std::ifstream in(std::string(ZEPHRA_HDF5_FIXTURES) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

template <class T>
Bytes le(const std::vector<T>& v, bool big_endian = false) {
  Bytes out;
  for (const T& x : v) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &x, sizeof(T));
    for (std::size_t k = 0; k < sizeof(T); ++k) {
      const std::size_t byte = big_endian ? sizeof(T) - 1 - k : k;
      out.push_back(static_cast<std::uint8_t>(bits >> (8 * byte)));
    }
  }
  return out;
}

template <class T>
std::vector<T> arange(std::size_t n, double scale = 1.0, double offset = 0.0) {
  std::vector<T> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back(static_cast<T>(static_cast<double>(i) * scale + offset));
  return v;
}

struct NumericCase {
  const char* path;
  Bytes expected;
};

std::vector<NumericCase> numeric_cases() {
  std::vector<std::uint8_t> paged;
  for (int i = 0; i < 2100; ++i) paged.push_back(static_cast<std::uint8_t>(i % 251));
  // 4 x 6 in 2 x 3 chunks, only the first chunk written; the rest holds the fill value 1.5.
  std::vector<double> fill_float_2d(24, 1.5);
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c) fill_float_2d[r * 6 + c] = r * 3 + c;
  return {
      {"compact", le(arange<std::int16_t>(6))},
      {"contiguous", le(arange<double>(12))},
      {"big_endian", le(arange<std::int32_t>(5), true)},
      {"scalar", le(std::vector<double>{2.5})},
      {"grid", le(arange<double>(20))},
      {"single", le(arange<std::int64_t>(6))},
      {"extensible", le(arange<double>(7))},
      {"extensible_2d", le(arange<double>(30))},
      {"fixed_maxshape", le(arange<double>(16))},
      {"paged", le(paged)},
      {"implicit", le(arange<std::int32_t>(10))},
      {"shuffle", le(arange<std::int32_t>(50, 1000))},
      {"fletcher", le(arange<double>(21))},
      {"fletcher_fold", le(std::vector<std::uint16_t>{65535}, true)},
      {"shuffle_fletcher", le(arange<std::int64_t>(40, 1, -20))},
      {"scaleoffset_int", le(arange<std::int32_t>(30, 3, -40))},
      {"scaleoffset_float", le(arange<double>(30, 0.25))},
      {"scaleoffset_be_full", le(std::vector<std::int16_t>{-32768, 32767, 0, 1, -2, 12345, -12345, 300}, true)},
      {"scaleoffset_be_packed", le(arange<std::int32_t>(20, 7, -50), true)},
      {"fill_int", le(std::vector<std::int32_t>{-7, -7, 1, 2, -7, -7, -7, -7, 3, 4})},
      {"fill_float_2d", le(fill_float_2d, true)},
      {"many/d00", le(std::vector<std::int16_t>{0})},
      {"many/d39", le(std::vector<std::int16_t>{39})},
      {"many/d17", le(std::vector<std::int16_t>{17})},
  };
}

}  // namespace

class H5pyFixture : public ::testing::TestWithParam<const char*> {};

TEST_P(H5pyFixture, NumericDatasetsReadAsWritten) {
  auto f = Hdf5File::from_bytes(load(GetParam()));
  ASSERT_TRUE(f.has_value()) << f.error().display();
  for (const auto& c : numeric_cases()) {
    Bytes got;
    ASSERT_EQ(read_text(**f, c.path, &got), "ok") << c.path;
    EXPECT_TRUE(got == c.expected) << c.path;
  }
}

TEST_P(H5pyFixture, StringDatasetsReadAsWritten) {
  auto f = Hdf5File::from_bytes(load(GetParam()));
  ASSERT_TRUE(f.has_value());
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"vlen", {"alpha", "", "\xce\xb2\xce\xb7\xcf\x84\xce\xb1"}},
      {"vlen_scalar", {"gfn2"}},
      {"fixed_string", {"ab", "cdefg"}},
      {"tb/format", {"zephra-restart"}},
  };
  for (const auto& [path, want] : cases) {
    auto ds = (*f)->open_path(path);
    ASSERT_TRUE(ds.has_value()) << path;
    auto got = (*f)->read_vl_strings(*ds);
    ASSERT_TRUE(got.has_value()) << path << ": " << got.error().display();
    EXPECT_EQ(*got, want) << path;
  }
}

TEST_P(H5pyFixture, RefusalsGiveTheirTexts) {
  auto f = Hdf5File::from_bytes(load(GetParam()));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(read_text(**f, "gzip"), "HDF5 format error: unsupported filter: 1");
  EXPECT_EQ(read_text(**f, "many"), "not a dataset: many");
  EXPECT_EQ(read_text(**f, "many/d40"), "HDF5 format error: path not found: d40");
  // Two unlimited dimensions: the earliest format indexes them with a version-1 B-tree, which
  // we read; the v1.10 format uses a version-2 B-tree, which we refuse.
  const bool v110 = std::string(GetParam()) == "h5py_v110.h5";
  EXPECT_EQ(read_text(**f, "two_unlimited"),
            v110 ? "HDF5 format error: chunked read error: unsupported chunked layout version=4, index_type=Some(5)" : "ok");
}

INSTANTIATE_TEST_SUITE_P(Formats, H5pyFixture, ::testing::Values("h5py_earliest.h5", "h5py_v110.h5"));

TEST(H5pyFixtureFiles, SuperblockVersionsAndUserBlocks) {
  struct Case {
    const char* file;
    std::uint8_t version;
    std::uint64_t base;
  };
  const Case cases[] = {{"h5py_earliest.h5", 0, 0},
                        {"h5py_v110.h5", 3, 0},
                        {"h5py_userblock_earliest.h5", 0, 512},
                        {"h5py_userblock_v110.h5", 3, 512}};
  for (const auto& c : cases) {
    auto f = Hdf5File::from_bytes(load(c.file));
    ASSERT_TRUE(f.has_value()) << c.file;
    EXPECT_EQ((*f)->superblock_version(), c.version) << c.file;
    EXPECT_EQ((*f)->base_address(), c.base) << c.file;
    if (c.base) {
      Bytes got;
      EXPECT_EQ(read_text(**f, "x", &got), "ok");
      EXPECT_EQ(got, le(arange<double>(4)));
    }
  }
}
