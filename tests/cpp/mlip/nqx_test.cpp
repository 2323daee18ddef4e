#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "zephra/mlip/equivariant/irreps.hpp"
#include "zephra/mlip/nqx_file.hpp"

namespace zephra::mlip {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One .npy array of format version 1 with the given header dictionary and data bytes.
Bytes npy(const std::string& dict, const Bytes& data, std::uint8_t major = 1) {
  Bytes out = {0x93, 'N', 'U', 'M', 'P', 'Y', major, 0};
  const std::string header = dict + "\n";
  if (major == 1) {
    out.push_back(header.size() & 0xFF);
    out.push_back(header.size() >> 8);
  } else {
    for (int i = 0; i < 4; ++i) out.push_back((header.size() >> (8 * i)) & 0xFF);
  }
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::string dict(const std::string& descr, const std::string& shape, const std::string& fortran = "False") {
  return "{'descr': '" + descr + "', 'fortran_order': " + fortran + ", 'shape': " + shape + ", }";
}

template <class T>
Bytes raw(std::initializer_list<T> values, bool big = false) {
  Bytes out;
  for (T v : values) {
    std::uint8_t b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    if (big) std::reverse(b, b + sizeof(T));
    out.insert(out.end(), b, b + sizeof(T));
  }
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(NpyStream, ReadsArraysOfEveryDtype) {
  struct Case {
    const char* label;
    Bytes stream;
    std::vector<std::uint64_t> shape;
    std::vector<float> values;
    NpyDtype dtype;
  };
  const std::vector<Case> cases = {
      {"<i8", npy(dict("<i8", "(3,)"), raw<std::int64_t>({1, 2, 3})), {3}, {1, 2, 3}, NpyDtype::I64Le},
      {">f4", npy(dict(">f4", "(1,)"), raw<float>({1.5f}, true)), {1}, {1.5f}, NpyDtype::F32Be},
      {"|f4 scalar", npy(dict("|f4", "()"), raw<float>({-2.0f})), {}, {-2.0f}, NpyDtype::F32Le},
      {"<f8 rounds", npy(dict("<f8", "(2,)"), raw<double>({0.1, -1e300})), {2}, {0.1f, -std::numeric_limits<float>::infinity()}, NpyDtype::F64Le},
      {">f8", npy(dict(">f8", "(1,)"), raw<double>({2.5}, true)), {1}, {2.5f}, NpyDtype::F64Be},
      {"<i4", npy(dict("<i4", "(2,)"), raw<std::int32_t>({-7, 16777217})), {2}, {-7.0f, 16777216.0f}, NpyDtype::I32Le},
      {">i4", npy(dict(">i4", "(1,)"), raw<std::int32_t>({-3}, true)), {1}, {-3.0f}, NpyDtype::I32Be},
      {">i8", npy(dict(">i8", "(1,)"), raw<std::int64_t>({5}, true)), {1}, {5.0f}, NpyDtype::I64Be},
      {"|b1", npy(dict("|b1", "(3,)"), Bytes{0, 7, 1}), {3}, {0, 1, 1}, NpyDtype::Bool},
      {"(2, 0) reads no data", npy(dict("<f4", "(2, 0)"), {}), {2, 0}, {}, NpyDtype::F32Le},
      {"version 2, double quotes, +3", npy("{'descr': \"<f4\", 'fortran_order': False, 'shape': (+1, 2)}", raw<float>({1, 2}), 2),
       {1, 2}, {1, 2}, NpyDtype::F32Le},
  };
  for (const Case& c : cases) {
    auto arrays = read_npy_stream(join({c.stream, Bytes{'\n', ' ', '\t'}}));
    ASSERT_TRUE(arrays) << c.label << ": " << arrays.error().full();
    ASSERT_EQ(arrays->size(), 1u) << c.label;
    EXPECT_EQ((*arrays)[0].shape, c.shape) << c.label;
    EXPECT_EQ((*arrays)[0].values, c.values) << c.label;
    EXPECT_EQ((*arrays)[0].dtype, c.dtype) << c.label;
  }
  EXPECT_EQ(read_npy_stream({})->size(), 0u);
  EXPECT_EQ(read_npy_stream(Bytes{'\n', '\n', ' '})->size(), 0u);
}

TEST(NpyStream, RefusesMalformedArrays) {
  const Bytes one = npy(dict("<f4", "(1,)"), raw<float>({1.0f}));
  struct Case {
    const char* label;
    Bytes stream;
    std::vector<std::string> chain;
  };
  const std::vector<Case> cases = {
      {"short garbage", Bytes{'a', 'b'}, {"truncated npy magic prefix"}},
      {"two arrays with a newline between", join({one, Bytes{'\n'}, one}), {"non-whitespace trailing bytes encountered after NPY arrays"}},
      {"major 4", npy(dict("<f4", "(1,)"), raw<float>({1}), 4), {"unsupported npy major version: 4"}},
      {"no descr", npy("{'fortran_order': False, 'shape': (1,)}", raw<float>({1})), {"missing npy 'descr'", "field descr not found"}},
      {"descr unquoted", npy("{'shape': (1,), 'fortran_order': False, 'descr': f4}", raw<float>({1})),
       {"missing npy 'descr'", "field descr has no string quote"}},
      {"descr not closed", npy("{'shape': (1,), 'fortran_order': False, 'descr': '<f4", {}),
       {"missing npy 'descr'", "field descr string not terminated"}},
      {"fortran True", npy(dict("<f4", "(1,)", "True"), raw<float>({1})), {"fortran-order arrays are not supported"}},
      {"fortran 0", npy(dict("<f4", "(1,)", "0"), raw<float>({1})), {"missing 'fortran_order'", "field fortran_order is not a Python bool"}},
      {"no fortran_order", npy("{'descr': '<f4', 'shape': (1,)}", raw<float>({1})),
       {"missing 'fortran_order'", "field fortran_order not found"}},
      {"negative dim", npy(dict("<f4", "(3, -1)"), {}), {"missing or invalid 'shape'", "invalid shape dim", "invalid digit found in string"}},
      {"dim overflow", npy(dict("<f4", "(18446744073709551616,)"), {}),
       {"missing or invalid 'shape'", "invalid shape dim", "number too large to fit in target type"}},
      {"no (", npy("{'descr': '<f4', 'fortran_order': False, 'shape': 3}", {}), {"missing or invalid 'shape'", "shape missing '('"}},
      {"no shape", npy("{'descr': '<f4', 'fortran_order': False}", {}), {"missing or invalid 'shape'", "field shape not found"}},
      {"<f2", npy(dict("<f2", "(1,)"), Bytes{0, 0}), {"unsupported npy dtype: <f2"}},
      {"<f4 with a blank", npy(dict("<f4 ", "(1,)"), raw<float>({1})), {"unsupported npy dtype: <f4 "}},
      {"cut inside the data", Bytes(one.begin(), one.end() - 1), {"failed to fill whole buffer"}},
      {"header longer than the file", Bytes{0x93, 'N', 'U', 'M', 'P', 'Y', 2, 0, 0xFF, 0xFF, 0xFF, 0xFF, '{'},
       {"failed to fill whole buffer"}},
      {"element bytes overflow", npy(dict("<f8", "(4294967296, 4294967296)"), {}), {"npy array element count overflows"}},
      {"count beyond the file", npy(dict("<f8", "(1000000000000,)"), {}), {"failed to fill whole buffer"}},
  };
  for (const Case& c : cases) {
    auto r = read_npy_stream(c.stream);
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().chain(), c.chain) << c.label;
  }
}

const char* kConfig =
    R"({"cutoff": 5, "atomic_numbers": [1, 6, 8], "atom_energies": {"1": -1.5, "8": -2}, "hidden_irreps": "32x0e + 16x1o",)"
    R"( "lmax": 2, "n_layers": 2, "radial_basis_size": 8, "radial_mlp_size": 64, "radial_mlp_layers": 2,)"
    R"( "radial_polynomial_p": 6.0, "mlp_init_scale": 4.0, "index_weights": false, "layer_norm": true, "shift": 0.5,)"
    R"( "scale": 1.25, "avg_n_neighbors": 20.5})";

std::string with(const std::string& replace, const std::string& by) {
  std::string s = kConfig;
  s.replace(s.find(replace), replace.size(), by);
  return s;
}

std::string without(const std::vector<std::string>& parts) {
  std::string s = kConfig;
  for (const std::string& p : parts) s.erase(s.find(p), p.size());
  return s;
}

TEST(NqxConfig, ReadsAllSixteenKeysAndKeepsTheRest) {
  auto c = NqxConfig::deserialize(std::string("  ") + with("{", R"({"version": 2, "version": 3, "optimizer": {"lr": 1},)"));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->cutoff, 5.0f);
  EXPECT_EQ(c->atomic_numbers, (std::vector<std::uint32_t>{1, 6, 8}));
  EXPECT_EQ(c->atom_energies.at("8"), -2.0f);
  EXPECT_EQ(c->hidden_irreps, "32x0e + 16x1o");
  EXPECT_EQ(c->radial_mlp_layers, 2u);
  EXPECT_TRUE(c->layer_norm);
  EXPECT_EQ(c->avg_n_neighbors, 20.5f);
  ASSERT_EQ(c->extra_keys.size(), 2u);
  EXPECT_EQ(c->extra_keys.at("version").u, 3u);
  EXPECT_EQ(c->extra_keys.at("optimizer").type, jsonr::Node::Type::Object);
}

TEST(NqxConfig, RefusalsNameTheKeyOrTheType) {
  struct Case {
    std::string json;
    std::string message;
  };
  const std::vector<Case> cases = {
      {without({R"("cutoff": 5, )", R"(, "avg_n_neighbors": 20.5)"}), "missing field `cutoff`"},
      {with(R"("lmax": 2,)", R"("lmax": 2, "lmax": 2,)"), "duplicate field `lmax`"},
      {with("[1, 6, 8]", "[1, 6, -1]"), "invalid value: integer `-1`, expected u32"},
      {with("[1, 6, 8]", "[1, 6, 4294967296]"), "invalid value: integer `4294967296`, expected u32"},
      {with(R"("lmax": 2,)", R"("lmax": 2.0,)"), "invalid type: floating point `2.0`, expected usize"},
      {with("true", "1"), "invalid type: integer `1`, expected a boolean"},
      {"[1]", "invalid type: sequence, expected struct NqxConfig"},
      {std::string(kConfig) + " {}", "trailing characters"},
  };
  for (const Case& c : cases) {
    auto r = NqxConfig::deserialize(c.json);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().substr(0, c.message.size()), c.message) << r.error();
    EXPECT_NE(r.error().find(" at line 1 column "), std::string::npos) << r.error();
  }
}

TEST(NqxLayout, ExpectedArrayCounts) {
  NqxConfig c = *NqxConfig::deserialize(kConfig);
  // Layer 0: 1 + 2*2 + 1 + 3 = 9; layer 1: 2 + 2*1 + 1 + 3 = 8; total 18, one more array.
  EXPECT_EQ(expected_nqx_array_count(c), 19u);
  EXPECT_EQ(recognise_nqx_layout(c, 18), LayoutBackend::Unknown);
  EXPECT_EQ(recognise_nqx_layout(c, 19), LayoutBackend::NequixE3nn);
  EXPECT_EQ(recognise_nqx_layout(c, 40), LayoutBackend::NequixE3nn);
  struct Case {
    const char* label;
    std::function<void(NqxConfig&)> change;
  };
  const std::vector<Case> unknown = {
      {"no scalars", [](NqxConfig& k) { k.hidden_irreps = "16x1o"; }},
      {"not irreps", [](NqxConfig& k) { k.hidden_irreps = "abc"; }},
      {"index weights", [](NqxConfig& k) { k.index_weights = true; }},
      {"no layer norm", [](NqxConfig& k) { k.layer_norm = false; }},
      {"three radial layers", [](NqxConfig& k) { k.radial_mlp_layers = 3; }},
      {"no layers", [](NqxConfig& k) { k.n_layers = 0; }},
  };
  for (const Case& u : unknown) {
    NqxConfig k = c;
    u.change(k);
    EXPECT_EQ(recognise_nqx_layout(k, 1000), LayoutBackend::Unknown) << u.label;
  }
  EXPECT_EQ(simplify_irreps(*parse_irreps("8x0e + 8x0e")), (std::vector<TermSpec>{{16, 0, Parity::Even}}));
  EXPECT_EQ(simplify_irreps(*parse_irreps("2x1o + 3x0e + 1x1e + 4x0e")),
            (std::vector<TermSpec>{{7, 0, Parity::Even}, {1, 1, Parity::Even}, {2, 1, Parity::Odd}}));
}

TEST(NqxFile, WholeFiles) {
  const Bytes config(kConfig, kConfig + std::strlen(kConfig));
  auto empty = read_nqx_bytes({}, "m.nqx");
  EXPECT_EQ(empty.error().full(), "empty .nqx file: m.nqx");
  auto blank = read_nqx_bytes(Bytes{'\n'}, "m.nqx");
  EXPECT_EQ(blank.error().display(), "failed to parse JSON config");
  auto no_arrays = read_nqx_bytes(join({config, Bytes{'\r', '\n'}}), "m.nqx");
  ASSERT_TRUE(no_arrays) << no_arrays.error().full();
  EXPECT_TRUE(no_arrays->arrays.empty());
  EXPECT_EQ(no_arrays->layout, LayoutBackend::Unknown);
  auto bad_arrays = read_nqx_bytes(join({config, Bytes{'\n', 'x', 'y', 'z', 'w', 'v', 'u', 't'}}), "m.nqx");
  EXPECT_EQ(bad_arrays.error().chain(),
            (std::vector<std::string>{"failed to parse NPY arrays", "non-whitespace trailing bytes encountered after NPY arrays"}));
  auto not_utf8 = read_nqx_bytes(Bytes{'{', 0xFF, '\n'}, "m.nqx");
  EXPECT_EQ(not_utf8.error().full(), "failed to read config line: stream did not contain valid UTF-8");
}

TEST(NqxFile, NequixMp1) {
  auto file = read_nqx_file(ZEPHRA_MLIP_FIXTURES "/nequix-mp-1.nqx");
  ASSERT_TRUE(file) << file.error().full();
  EXPECT_EQ(file->arrays.size(), 63u);
  EXPECT_EQ(expected_nqx_array_count(file->config), 63u);
  EXPECT_EQ(file->layout, LayoutBackend::NequixE3nn);
  for (const NpyArray& a : file->arrays) EXPECT_EQ(a.dtype, NpyDtype::F32Le);
  auto has_shape = [&](std::vector<std::uint64_t> shape) {
    return std::any_of(file->arrays.begin(), file->arrays.end(), [&](const NpyArray& a) { return a.shape == shape; });
  };
  for (const auto& shape : std::vector<std::vector<std::uint64_t>>{{89}, {8, 64}, {64, 356}, {64, 1312}}) {
    EXPECT_TRUE(has_shape(shape)) << shape.size();
  }
  EXPECT_EQ(file->arrays.back().shape, (std::vector<std::uint64_t>{128, 1}));
  EXPECT_EQ(file->config.atomic_numbers.size(), 89u);
  EXPECT_EQ(file->config.hidden_irreps, "128x0e + 64x1o + 32x2e + 32x3o");
  EXPECT_TRUE(file->config.extra_keys.contains("state_path"));
  EXPECT_TRUE(file->config.extra_keys.contains("optimizer"));
}

}  // namespace
}  // namespace zephra::mlip
