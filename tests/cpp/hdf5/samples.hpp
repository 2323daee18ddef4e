// Writer variants shared by the round-trip tests and the sample files that h5py checks.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "zephra/hdf5/hdf5.hpp"

namespace zephra::hdf5::samples {

// "ok" with the dataset's bytes in `out`, or the text of the error met on the way.
inline std::string read_text(const Hdf5File& f, const std::string& path, Bytes* out = nullptr) {
  auto ds = f.open_path(path);
  if (!ds) return ds.error().display();
  auto data = f.read_dataset(*ds);
  if (!data) return data.error().display();
  if (out) *out = *data;
  return "ok";
}


inline std::vector<double> ramp(std::size_t n, double scale = 1.0) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = scale * static_cast<double>(i);
  return v;
}

inline Hdf5DatasetSpec& chunked(Hdf5Group& g, const char* name, std::vector<std::uint64_t> shape, std::vector<std::uint64_t> chunk) {
  std::uint64_t n = 1;
  for (auto x : shape) n *= x;
  auto& d = g.add_dataset(name).set_f64(ramp(n, 0.5)).set_shape(shape);
  if (!chunk.empty()) d.chunk_shape = chunk;
  return d;
}

inline Hdf5Writer basic() {
  Hdf5Writer w;
  w.add_dataset("e_tot").set_f64(std::vector<double>{-76.0267}).set_shape({});
  w.add_dataset("mo_energy").set_f64(std::vector<double>{-20.5, -1.3, 0.25});
  w.add_dataset("ints").set_i32(std::vector<std::int32_t>{1, -2, 3, -4, 5, -6}).set_shape({2, 3});
  w.add_dataset("big").set_i64(std::vector<std::int64_t>{-(std::int64_t{1} << 40), 7});
  w.add_dataset("counts").set_u64(std::vector<std::uint64_t>{~std::uint64_t{0}, 1});
  w.add_dataset("bytes").set_u8(std::vector<std::uint8_t>{0, 1, 255});
  w.add_dataset("empty").set_f64(std::vector<double>{}).set_shape({0});
  Hdf5Fields fields;
  push_f64_field(fields, 'r');
  push_f64_field(fields, 'i');
  Bytes cdata;
  for (double v : {1.0, 2.0, 3.0, 4.0}) {
    std::uint64_t b;
    std::memcpy(&b, &v, 8);
    for (int k = 0; k < 8; ++k) cdata.push_back(static_cast<std::uint8_t>(b >> (8 * k)));
  }
  w.add_dataset("complex").set_typed_bytes(compound_from_fields(std::move(fields)), std::move(cdata), 2);
  w.attributes = {Hdf5Attribute::f64("f64", 1.5),
                  Hdf5Attribute::f64_array("f64s", {1.0, 2.0}),
                  Hdf5Attribute::i32("i32", -3),
                  Hdf5Attribute::i64("i64", -(std::int64_t{1} << 40)),
                  Hdf5Attribute::i64_array("i64s", {1, -1}),
                  Hdf5Attribute::u32("u32", 4000000000u),
                  Hdf5Attribute::u64("u64", ~std::uint64_t{0}),
                  Hdf5Attribute::utf8("utf8", "h\xc3\xa9")};
  auto& scf = w.add_group("scf");
  scf.add_dataset("converged").set_u8(std::vector<std::uint8_t>{1}).set_shape({});
  for (int i = 0; i < 9; ++i) scf.attributes.push_back(Hdf5Attribute::i64(std::string(1, static_cast<char>('a' + i)), i));
  auto& inner = scf.add_group("inner");
  inner.attributes = {Hdf5Attribute::utf8_array("u8s", {"a", "abc"}), Hdf5Attribute::ascii("asc", "xyz"),
                      Hdf5Attribute::ascii_array("ascs", {"p", "qq"}), Hdf5Attribute::vl_string_array("vls", {"one", "two", "three"})};
  inner.add_dataset("lattice_vectors").set_f64(ramp(9)).set_shape({3, 3}).attributes.push_back(Hdf5Attribute::utf8("unit", "bohr"));
  auto& refs = w.add_group("refs");
  refs.add_dataset("to").set_object_refs({Hdf5ObjectRef::to_path("scf/converged"), Hdf5ObjectRef::to_path("missing")});
  return w;
}

inline Hdf5Writer strings() {
  Hdf5Writer w;
  w.add_dataset("vl").set_vl_strings({"alpha", "", "\xce\xb2\xce\xb7\xcf\x84\xce\xb1", "a longer string of text"});
  w.add_dataset("vl_scalar").set_vl_strings({"gfn2"}).set_shape({});
  w.add_dataset("fixed").set_typed_bytes(Hdf5Datatype::fixed_string(4, 1, 0), Bytes{'a', 'b', 0, 0, 'c', 0, 0, 0}, 2);
  return w;
}

inline Hdf5Writer chunks() {
  Hdf5Writer w;
  Hdf5Group root;
  chunked(root, "fa", {10}, {4});
  chunked(root, "grid", {4, 5}, {2, 2});
  chunked(root, "single", {3}, {}).shuffle = true;
  chunked(root, "fletcher", {7, 3}, {3, 2}).fletcher32 = true;
  auto& both = chunked(root, "shuffle_fletcher", {50}, {16});
  both.shuffle = true;
  both.fletcher32 = true;
  auto& ea = chunked(root, "ea", {300}, {1});
  ea.max_shape = std::vector<std::uint64_t>{kUnlimited};
  auto& ea2 = chunked(root, "ea2d", {5, 6}, {2, 4});
  ea2.max_shape = std::vector<std::uint64_t>{6, kUnlimited};
  ea2.fletcher32 = true;
  auto& grow = chunked(root, "fa_maxshape", {4, 4}, {2, 2});
  grow.max_shape = std::vector<std::uint64_t>{4, 10};
  chunked(root, "paged", {2100}, {2});
  auto& so = root.add_dataset("so_int").set_i32(std::vector<std::int32_t>{100, 105, 107, -3, 9, 1000, 12, 13, 14, 15});
  so.chunk_shape = std::vector<std::uint64_t>{4};
  so.scale_offset = Hdf5ScaleOffset{Hdf5ScaleOffset::Mode::Integer, 0};
  auto& sof = chunked(root, "so_float", {12}, {5});
  sof.scale_offset = Hdf5ScaleOffset{Hdf5ScaleOffset::Mode::DScale, 2};
  auto& wide = root.add_dataset("wide").set_u8(Bytes(70000, 7));
  wide.chunk_shape = std::vector<std::uint64_t>{70000};
  wide.fletcher32 = true;
  auto& zero = chunked(root, "zero", {0}, {4});
  zero.max_shape = std::vector<std::uint64_t>{kUnlimited};
  w.datasets = std::move(root.datasets);
  return w;
}

inline Hdf5Writer userblock() {
  Hdf5Writer w;
  w.user_block_size = 512;
  w.page_size = 8192;
  w.add_dataset("x").set_f64(ramp(4));
  return w;
}

inline Hdf5Writer dense_root() {
  Hdf5Writer w;
  for (int i = 0; i < 20; ++i) w.attributes.push_back(Hdf5Attribute::f64(std::string("attr").append(std::to_string(i)), i * 0.25));
  w.attributes.push_back(Hdf5Attribute::vl_string_array("names", {"H", "He"}));
  w.add_dataset("d").set_i32(std::vector<std::int32_t>{1});
  return w;
}

}  // namespace zephra::hdf5::samples
