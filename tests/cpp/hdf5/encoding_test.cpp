// Byte-exact encodings of the writer and the filters, checked against worked examples.
#include <gtest/gtest.h>

#include <cstring>

#include "internal.hpp"
#include "zephra/support/format.hpp"

using namespace zephra;
using namespace zephra::hdf5;

namespace {

Bytes write_or_die(Hdf5Writer w) {
  Bytes out;
  auto r = Hdf5Writer::write(std::move(w), out);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return out;
}

std::uint64_t u64_at(const Bytes& b, std::size_t pos) { return load_le(b.data() + pos, 8); }
Bytes f64_bytes(std::initializer_list<double> v) {
  Bytes out;
  for (double x : v) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, 8);
    put_le(out, bits, 8);
  }
  return out;
}

}  // namespace

TEST(Hdf5Encoding, EmptyFileIs87Bytes) {
  const Bytes b = write_or_die(Hdf5Writer{});
  ASSERT_EQ(b.size(), 87u);
  const Bytes sig = {0x89, 'H', 'D', 'F', 0x0D, 0x0A, 0x1A, 0x0A, 3, 8, 8, 0};
  EXPECT_TRUE(std::equal(sig.begin(), sig.end(), b.begin()));
  EXPECT_EQ(u64_at(b, 12), 0u);                    // base address
  EXPECT_EQ(u64_at(b, 20), kUndefinedAddress);     // no superblock extension
  EXPECT_EQ(u64_at(b, 28), 87u);                   // end of file
  EXPECT_EQ(u64_at(b, 36), 48u);                   // root group header
  EXPECT_EQ(load_le(b.data() + 44, 4), lookup3_checksum(std::span<const std::uint8_t>(b).subspan(0, 44)));
  const Bytes root_head = {'O', 'H', 'D', 'R', 2, 0, 28};
  EXPECT_TRUE(std::equal(root_head.begin(), root_head.end(), b.begin() + 48));
}

TEST(Hdf5Encoding, UserBlockPrecedesTheSuperblock) {
  Hdf5Writer w;
  w.user_block_size = 512;
  const Bytes b = write_or_die(std::move(w));
  ASSERT_EQ(b.size(), 512u + 87u);
  EXPECT_TRUE(std::all_of(b.begin(), b.begin() + 512, [](std::uint8_t x) { return x == 0; }));
  EXPECT_EQ(u64_at(b, 512 + 12), 512u);
  EXPECT_EQ(u64_at(b, 512 + 28), 512u + 87u);
  EXPECT_EQ(u64_at(b, 512 + 36), 48u);
  auto f = Hdf5File::from_bytes(b);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ((*f)->root_address(), 560u);
}

TEST(Hdf5Encoding, WriterRefusals) {
  auto one = [](std::function<void(Hdf5Writer&)> edit) {
    Hdf5Writer w;
    edit(w);
    Bytes out;
    auto r = Hdf5Writer::write(std::move(w), out);
    return r ? std::string("ok") : r.error().display();
  };
  const std::string bounds = "HDF5 format error: requested library-version bounds [earliest, v1.8] cannot be satisfied: ";
  EXPECT_EQ(one([](Hdf5Writer& w) { w.version_bounds = {{Hdf5LibraryVersion::Earliest, Hdf5LibraryVersion::V18}}; })
                .substr(0, bounds.size()),
            bounds);
  struct Case {
    std::function<void(Hdf5Writer&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {[](Hdf5Writer& w) { w.version_bounds = {{Hdf5LibraryVersion::V110, Hdf5LibraryVersion::V110}}; }, "ok"},
      {[](Hdf5Writer& w) { w.version_bounds = {{Hdf5LibraryVersion::Earliest, Hdf5LibraryVersion::V114}}; }, "ok"},
      {[](Hdf5Writer& w) { w.user_block_size = 1000; }, "HDF5 format error: serialization error: user block size 1000 is not 512 times a power of two"},
      {[](Hdf5Writer& w) { w.user_block_size = 256; }, "HDF5 format error: serialization error: user block size 256 is not 512 times a power of two"},
      {[](Hdf5Writer& w) { w.user_block_size = 2048; }, "ok"},
      {[](Hdf5Writer& w) { w.add_dataset("a"); }, "HDF5 format error: dataset is missing data"},
      {[](Hdf5Writer& w) { w.add_dataset("a").datatype = Hdf5Datatype::ieee_f64(); }, "HDF5 format error: dataset is missing shape"},
      {[](Hdf5Writer& w) { w.add_dataset("a").set_f64(std::vector<double>{1, 2, 3}).set_shape({}); },
       "HDF5 format error: shape/data mismatch: shape requires 1 elements (8 bytes), but 3 elements (24 bytes) were supplied"},
      {[](Hdf5Writer& w) { w.add_dataset("a").set_f64(std::vector<double>{1}).set_shape({}); }, "ok"},
      {[](Hdf5Writer& w) { w.add_dataset("a").set_typed_bytes(Hdf5Datatype::fixed(4, true), Bytes(20, 0), 6).set_shape({2, 3}); },
       "HDF5 format error: shape/data mismatch: shape requires 6 elements (24 bytes), but 5 elements (20 bytes) were supplied"},
      {[](Hdf5Writer& w) { w.add_dataset("a").set_f64(std::vector<double>{}).set_shape({0}).data = Bytes(5, 0); }, "ok"},
      {[](Hdf5Writer& w) { w.add_dataset("a").set_f64(std::vector<double>{1, 2, 3, 4}).chunk_shape = std::vector<std::uint64_t>{0}; },
       "HDF5 format error: invalid chunk geometry: chunk dimensions must all be non-zero"},
      {[](Hdf5Writer& w) { w.add_dataset("a").set_f64(std::vector<double>{1, 2, 3, 4}).chunk_shape = std::vector<std::uint64_t>{2, 2}; },
       "HDF5 format error: invalid chunk geometry: chunk dimensions must have the same rank as the dataset shape"},
      {[](Hdf5Writer& w) { w.add_dataset("a").set_f64(std::vector<double>{1}).set_shape({}).shuffle = true; },
       "HDF5 format error: invalid chunk geometry: a scalar dataset cannot be chunked, filtered, or extensible"},
      {[](Hdf5Writer& w) { w.add_dataset("a").set_f64(std::vector<double>(5, 1.0)).max_shape = std::vector<std::uint64_t>{kUnlimited}; }, "ok"},
      {[](Hdf5Writer& w) { w.add_dataset("a").set_f64(std::vector<double>(5, 1.0)).max_shape = std::vector<std::uint64_t>{4}; },
       "HDF5 format error: invalid chunk geometry: maxshape must be at least the current shape in every dimension"},
      {[](Hdf5Writer& w) {
         w.add_dataset("a").set_f64(std::vector<double>(4, 1.0)).set_shape({2, 2}).max_shape = std::vector<std::uint64_t>{kUnlimited, kUnlimited};
       },
       "HDF5 format error: invalid chunk geometry: at most one dimension can be unlimited"},
      {[](Hdf5Writer& w) { w.add_dataset("a").set_u8(Bytes(8, 0)).chunk_shape = std::vector<std::uint64_t>{std::uint64_t{1} << 32}; },
       "HDF5 format error: invalid chunk geometry: chunk dimensions must be below 2^32"},
      {[](Hdf5Writer& w) { w.add_dataset("a").set_vl_strings({"x"}).deflate = 4; },
       "HDF5 format error: chunked, filtered, or resizable variable-length string datasets cannot be written"},
      {[](Hdf5Writer& w) { w.add_dataset("a").set_f64(std::vector<double>{1, 2}).deflate = 4; }, "HDF5 format error: unsupported filter: 1"},
      {[](Hdf5Writer& w) {
         auto& d = w.add_dataset("a").set_i32(std::vector<std::int32_t>{1, 2});
         d.scale_offset = Hdf5ScaleOffset{Hdf5ScaleOffset::Mode::DScale, 2};
       },
       "HDF5 format error: filter error: scaleoffset: float D-scale mode requires a floating-point dataset"},
      {[](Hdf5Writer& w) { w.add_dataset("a").set_f64(std::vector<double>{1, 2}).scale_offset = Hdf5ScaleOffset{}; },
       "HDF5 format error: filter error: scaleoffset: integer mode requires an integer dataset"},
      {[](Hdf5Writer& w) {
         w.add_dataset("a").set_typed_bytes(Hdf5Datatype::fixed_string(2, 1, 0), Bytes(4, 'a'), 2).scale_offset = Hdf5ScaleOffset{};
       },
       "HDF5 format error: filter error: scale-offset requires an integer or floating-point scalar datatype with a definite (little/big endian) byte order"},
      {[](Hdf5Writer& w) { w.attributes.push_back(Hdf5Attribute::vl_string_array("s", std::vector<std::string>(65536, "x"))); },
       "HDF5 format error: variable-length element limit exceeded: limit is 65535, data contains 65536"},
      {[](Hdf5Writer& w) { w.add_dataset("a").set_vl_strings(std::vector<std::string>(65536, "x")); },
       "HDF5 format error: variable-length element limit exceeded: limit is 65535, data contains 65536"},
      {[](Hdf5Writer& w) {
         for (int i = 0; i < 9; ++i) w.attributes.push_back(Hdf5Attribute::f64_array(std::string(1, static_cast<char>('a' + i)), std::vector<double>(1000, 1.0)));
       },
       "HDF5 format error: serialization error: dense attribute storage of 72409 bytes exceeds one 65536-byte heap block"},
  };
  for (const auto& c : cases) EXPECT_EQ(one(c.edit), c.want);
}

TEST(Hdf5Encoding, DatatypeMessages) {
  Hdf5Fields fields;
  push_f64_field(fields, 'r');
  push_f64_field(fields, 'i');
  Bytes f64 = {0x11, 0x20, 0x3F, 0x00, 8, 0, 0, 0, 0, 0, 64, 0, 52, 11, 0, 52, 0xFF, 0x03, 0, 0};
  Bytes u8 = {0x10, 0, 0, 0, 1, 0, 0, 0, 0, 0, 8, 0};
  Bytes vl = {0x19, 0x01, 0x01, 0x00, 16, 0, 0, 0};
  vl.insert(vl.end(), u8.begin(), u8.end());
  Bytes seq = {0x19, 0, 0, 0, 16, 0, 0, 0, 0x13, 0, 0, 0, 1, 0, 0, 0};
  Bytes complex = {0x36, 2, 0, 0, 16, 0, 0, 0, 'r', 0, 0};
  complex.insert(complex.end(), f64.begin(), f64.end());
  for (std::uint8_t x : {std::uint8_t{'i'}, std::uint8_t{0}, std::uint8_t{8}}) complex.push_back(x);
  complex.insert(complex.end(), f64.begin(), f64.end());
  const std::pair<Hdf5Datatype, Bytes> cases[] = {
      {Hdf5Datatype::ieee_f64(), f64},
      {Hdf5Datatype::fixed(1, false), u8},
      {Hdf5Datatype::vl_utf8_string(), vl},
      {Hdf5Datatype::vl_ascii_sequence(), seq},
      {compound_from_fields(fields), complex},
  };
  for (const auto& [type, want] : cases) {
    EXPECT_EQ(encode_datatype(type), want);
    auto back = decode_datatype(want);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->second, want.size());
    EXPECT_EQ(encode_datatype(back->first), want);
  }
  EXPECT_EQ(encode_datatype(Hdf5Datatype::fixed(4, true))[1], 0x08);
}

TEST(Hdf5Encoding, CompoundMemberOffsetWidthFollowsTheLibrary) {
  // floor(log2 size) / 8 + 1 bytes: 1 up to 255, 2 up to 65535, 3 from 65536 on.
  for (const auto& [size, width] : std::vector<std::pair<std::uint32_t, std::size_t>>{{255, 1}, {256, 2}, {65535, 2}, {65536, 3}, {1u << 24, 4}}) {
    Hdf5Datatype t;
    t.cls = DatatypeClass::Compound;
    t.size = size;
    t.members = {{"a", 0}};
    t.children = {Hdf5Datatype::fixed(1, false)};
    const Bytes b = encode_datatype(t);
    EXPECT_EQ(b.size(), 8 + 2 + width + 12) << size;
    auto back = decode_datatype(b);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->second, b.size());
    EXPECT_EQ(back->first, t);
  }
}

TEST(Hdf5Encoding, ObjectHeaderSizeFieldWidth) {
  for (const auto& [body, code, width] : std::vector<std::tuple<std::size_t, int, int>>{{251, 0, 1}, {252, 1, 2}}) {
    const Bytes h = encode_object_header({OutMessage{HeaderMessageKind::Attribute, 0, Bytes(body, 0)}});
    EXPECT_EQ(h[5], code);
    EXPECT_EQ(h.size(), 6 + width + 4 + body + 4);
  }
  const Bytes link = encode_hard_link(std::string(300, 'n'), 7);
  EXPECT_EQ(link[1], 1);
  EXPECT_EQ(load_le(link.data() + 2, 2), 300u);
}

TEST(Hdf5Encoding, ScalarAttributeMessage) {
  PreparedAttribute a{"x", Hdf5Datatype::ieee_f64(), OutDataspace{}, f64_bytes({1.5})};
  const Bytes m = encode_attribute_message(a, 2);
  const Bytes head = {2, 0, 2, 0, 20, 0, 4, 0, 'x', 0};
  ASSERT_EQ(m.size(), 10u + 20 + 4 + 8);
  EXPECT_TRUE(std::equal(head.begin(), head.end(), m.begin()));
  EXPECT_EQ(Bytes(m.begin() + 30, m.begin() + 34), (Bytes{2, 0, 0, 0}));
}

TEST(Hdf5Encoding, AttributesMoveToDenseStorageAfterEight) {
  for (int n : {8, 9}) {
    Hdf5Writer w;
    for (int i = 0; i < n; ++i) w.attributes.push_back(Hdf5Attribute::i32(std::string(1, static_cast<char>('a' + i)), i));
    const Bytes b = write_or_die(std::move(w));
    auto f = Hdf5File::from_bytes(b);
    ASSERT_TRUE(f.has_value());
    auto h = (*f)->parse_object_header(48);
    ASSERT_TRUE(h.has_value());
    int attrs = 0, infos = 0;
    for (const auto& m : h->messages) {
      attrs += m.kind.tag == HeaderMessageKind::Attribute;
      infos += m.kind.tag == HeaderMessageKind::AttributeInfo;
    }
    EXPECT_EQ(attrs, n == 8 ? 8 : 0);
    EXPECT_EQ(infos, n == 8 ? 0 : 1);
    if (n == 9) {
      // The dense storage follows the root header at once.
      const std::uint64_t root_size = 4 + 1 + 1 + 1 + h->messages.size() * 4 + 18 + 2 + 18 + 4;
      const auto& info = h->first(HeaderMessageKind::AttributeInfo)->payload;
      EXPECT_EQ(load_le(info.data() + 2, 8), 48 + root_size);
      EXPECT_EQ(std::string(b.begin() + 48 + root_size, b.begin() + 52 + root_size), "FRHP");
    }
  }
}

TEST(Hdf5Encoding, DenseStorageSizes) {
  // Attribute messages of n bytes each; the block is the next power of two of total + 22.
  auto storage = [](std::size_t count, std::size_t data_bytes) {
    std::vector<PreparedAttribute> attrs;
    for (std::size_t i = 0; i < count; ++i)
      attrs.push_back({std::string(1, static_cast<char>('a' + i)), Hdf5Datatype::fixed(1, false), OutDataspace{{data_bytes}, std::nullopt, 1},
                       Bytes(data_bytes, 1)});
    std::size_t total = 0;
    for (const auto& a : attrs) total += encode_attribute_message(a, 3).size();
    return std::make_pair(total, build_dense_attributes(attrs, 1000));
  };
  // One attribute message: 9 fixed bytes + name 2 + type 12 + space 12 + data.
  const auto [t1, d1] = storage(10, 49 - 35 + 0);
  EXPECT_EQ(t1, 490u);
  EXPECT_EQ(d1.storage.size(), 146u + 512 + 38 + 512);
  const auto [t2, d2] = storage(9, 600 / 9 - 35 + 1);
  EXPECT_GT(t2 + 22, 512u);
  EXPECT_EQ(d2.storage.size(), 146u + 1024 + 38 + 512);
  EXPECT_EQ(load_le(d2.storage.data() + 30, 8), 1024 - 22 - t2);  // free space in the heap
  EXPECT_EQ(load_le(d2.attribute_info.data() + 2, 8), 1000u);
  EXPECT_EQ(load_le(d2.attribute_info.data() + 10, 8), 1000u + 146 + 1024);
}

TEST(Hdf5Encoding, GlobalHeapCollections) {
  const Bytes small = build_global_heap_collection({"ab", ""});
  ASSERT_EQ(small.size(), 4096u);
  EXPECT_EQ(load_le(small.data() + 8, 8), 4096u);
  EXPECT_EQ(load_le(small.data() + 16, 2), 1u);
  EXPECT_EQ(load_le(small.data() + 24, 8), 2u);
  EXPECT_EQ(load_le(small.data() + 40, 2), 2u);
  EXPECT_EQ(load_le(small.data() + 48, 8), 0u);
  EXPECT_EQ(load_le(small.data() + 56, 2), 0u);
  EXPECT_EQ(load_le(small.data() + 64, 8), 4040u);
  const Bytes empty = build_global_heap_collection({});
  EXPECT_EQ(load_le(empty.data() + 24, 8), 4080u);
  const Bytes big = build_global_heap_collection({std::string(5000, 'x')});
  EXPECT_EQ(big.size(), 16u + 16 + 5000 + 16);
  EXPECT_EQ(load_le(big.data() + big.size() - 8, 8), 16u);
}

TEST(Hdf5Encoding, FilterPipelineMessages) {
  ElementDescriptor e4 = ElementDescriptor::of(Hdf5Datatype::fixed(4, true), {8});
  auto p = build_filter_pipeline({std::nullopt, std::nullopt, true, true}, e4);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(encode_filter_pipeline_message(*p),
            (Bytes{2, 2, 2, 0, 0, 0, 1, 0, 4, 0, 0, 0, 3, 0, 0, 0, 0, 0}));
  ElementDescriptor e2 = ElementDescriptor::of(Hdf5Datatype::fixed(2, true), {10});
  auto so = build_filter_pipeline({std::nullopt, Hdf5ScaleOffset{Hdf5ScaleOffset::Mode::Integer, 0}, true, false}, e2);
  ASSERT_TRUE(so.has_value());
  ASSERT_EQ(so->size(), 1u);
  std::vector<std::uint32_t> cd = {2, 0, 10, 0, 2, 1, 0};
  cd.resize(20, 0);
  EXPECT_EQ((*so)[0].client_data, cd);
  EXPECT_EQ((*so)[0].id, 6);
}

TEST(Hdf5Encoding, Fletcher32) {
  struct Case {
    Bytes data;
    std::uint32_t sum;
  };
  const Case cases[] = {
      {{1, 2}, 258u * 65536 + 258},
      {{}, 0},
      {{0xFF, 0xFF}, 0xFFFFFFFFu},  // ones'-complement fold keeps 65535 where a remainder gives 0
      {{1, 2, 3}, 0x05040402u},  // an odd last byte counts as the high byte of a word
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fletcher32(c.data), c.sum);
    const Bytes with = fletcher32_append(c.data);
    EXPECT_EQ(load_le(with.data() + c.data.size(), 4), c.sum);
  }
  // Byte-swapped checksums of old files are accepted; other values are refused.
  const ElementDescriptor e = ElementDescriptor::of(Hdf5Datatype::fixed(1, false), {2});
  const std::vector<FilterDescription> p = {{3, 0, std::nullopt, {}}};
  Bytes swapped = {1, 2};
  put_le(swapped, __builtin_bswap32(258u * 65536 + 259), 4);
  EXPECT_EQ(decode_chunk_filters(swapped, p, 0, e).error().display(),
            "fletcher32 mismatch: expected 0x03010201, computed 0x01020102");
  swapped.resize(2);
  put_le(swapped, __builtin_bswap32(258u * 65536 + 258), 4);
  EXPECT_EQ(*decode_chunk_filters(swapped, p, 0, e), (Bytes{1, 2}));
}

TEST(Hdf5Encoding, Shuffle) {
  const Bytes in = {0xa0, 0xa1, 0xa2, 0xb0, 0xb1, 0xb2, 0xc0, 0xc1, 0xc2, 0xd0, 0xd1, 0xd2};
  const Bytes grouped = {0xa0, 0xb0, 0xc0, 0xd0, 0xa1, 0xb1, 0xc1, 0xd1, 0xa2, 0xb2, 0xc2, 0xd2};
  EXPECT_EQ(shuffle_decode(in, 4).value(), grouped);
  EXPECT_EQ(shuffle_encode(grouped, 4), in);
  EXPECT_EQ(shuffle_decode(Bytes(10, 0), 4).error().display(), "filter error: shuffle: data length not a multiple of element size");
}

TEST(Hdf5Encoding, ScaleOffsetExamples) {
  auto cd = [](std::uint32_t scale, std::uint32_t factor, std::uint32_t n, std::uint32_t cls, std::uint32_t size, std::uint32_t sign) {
    std::vector<std::uint32_t> v = {scale, factor, n, cls, size, sign, 0, 0};
    v.resize(20, 0);
    return v;
  };
  Bytes ints;
  for (std::uint32_t v : {100, 105, 107}) put_le(ints, v, 4);
  const auto enc = scaleoffset_encode(ints, cd(2, 0, 3, 0, 4, 1));
  ASSERT_TRUE(enc.has_value());
  ASSERT_EQ(enc->size(), 23u);
  EXPECT_EQ(load_le(enc->data(), 4), 3u);
  EXPECT_EQ(load_le(enc->data() + 5, 8), 100u);
  EXPECT_EQ((*enc)[21], 0x17);
  EXPECT_EQ((*enc)[22], 0x80);
  EXPECT_EQ(scaleoffset_decode(*enc, cd(2, 0, 3, 0, 4, 1)).value(), ints);

  Bytes same;
  for (int i = 0; i < 3; ++i) put_le(same, 9, 4);
  const auto eq = scaleoffset_encode(same, cd(2, 0, 3, 0, 4, 1));
  ASSERT_EQ(eq->size(), 22u);
  EXPECT_EQ(load_le(eq->data(), 4), 0u);
  EXPECT_EQ(scaleoffset_decode(*eq, cd(2, 0, 3, 0, 4, 1)).value(), same);

  const auto full = scaleoffset_encode(Bytes{0, 255}, cd(2, 0, 2, 0, 1, 0));
  EXPECT_EQ(load_le(full->data(), 4), 8u);
  EXPECT_EQ(Bytes(full->begin() + 21, full->end()), (Bytes{0, 255}));
  // Unpacked big-endian elements are stored little-endian, as the HDF5 library stores them, and
  // come back big-endian.
  auto big_cd = cd(2, 0, 2, 0, 2, 1);
  big_cd[6] = 1;
  const Bytes big_full = {0x80, 0x00, 0x7F, 0xFF};  // -32768, 32767
  const auto bf = scaleoffset_encode(big_full, big_cd);
  ASSERT_TRUE(bf.has_value());
  EXPECT_EQ(load_le(bf->data(), 4), 16u);
  EXPECT_EQ(Bytes(bf->begin() + 21, bf->end()), (Bytes{0x00, 0x80, 0xFF, 0x7F}));
  EXPECT_EQ(scaleoffset_decode(*bf, big_cd).value(), big_full);

  const Bytes doubles = f64_bytes({1.5, 4.0});
  const auto ds = scaleoffset_encode(doubles, cd(0, 2, 2, 1, 8, 0));
  ASSERT_TRUE(ds.has_value());
  EXPECT_EQ(load_le(ds->data(), 4), 8u);
  EXPECT_EQ((*ds)[21], 0);
  EXPECT_EQ((*ds)[22], 250);
  EXPECT_EQ(scaleoffset_decode(*ds, cd(0, 2, 2, 1, 8, 0)).value(), doubles);

  // A fill value defined in the client data stands behind the all-ones code.
  auto with_fill = cd(2, 0, 3, 0, 4, 0);
  with_fill[7] = 1;
  with_fill[8] = 0xFFFFFFFFu;
  Bytes expect_fill;
  for (std::uint32_t v : {100u, 105u, 0xFFFFFFFFu}) put_le(expect_fill, v, 4);
  EXPECT_EQ(scaleoffset_decode(*enc, with_fill).value(), expect_fill);

  struct Refusal {
    std::vector<std::uint32_t> cd;
    Bytes chunk;
    std::string text;
  };
  const Refusal refusals[] = {
      {{2, 0, 1, 0, 4, 0, 0}, Bytes(4, 0), "filter error: scaleoffset: too few cd_values"},
      {cd(1, 0, 1, 1, 4, 0), Bytes(30, 0), "filter error: scaleoffset: float E-scale method is not supported"},
      {cd(2, 0, 1, 2, 4, 0), Bytes(30, 0), "filter error: scaleoffset: unsupported datatype class"},
      {cd(0, 0, 1, 1, 2, 0), Bytes(30, 0), "filter error: scaleoffset: float size must be 4 or 8"},
      {cd(2, 0, 4, 0, 4, 0), Bytes{3, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "filter error: scaleoffset: payload too short for packed data"},
  };
  for (const auto& r : refusals) EXPECT_EQ(scaleoffset_decode(r.chunk, r.cd).error().display(), r.text);
}

TEST(Hdf5Encoding, ChunkPlacementAndFixedArray) {
  Hdf5Writer w;
  std::vector<double> v(10);
  for (int i = 0; i < 10; ++i) v[i] = i;
  w.add_dataset("d").set_f64(v).chunk_shape = std::vector<std::uint64_t>{4};
  const Bytes b = write_or_die(std::move(w));
  auto f = Hdf5File::from_bytes(b);
  ASSERT_TRUE(f.has_value());
  auto ds = (*f)->open_path("d");
  ASSERT_TRUE(ds.has_value());
  auto layout = decode_layout_message(ds->header.first(HeaderMessageKind::DataLayout)->payload, 8, 8);
  ASSERT_TRUE(layout.has_value());
  EXPECT_EQ(layout->index_type, 3);
  const std::uint64_t h = *layout->index_address;
  EXPECT_EQ(std::string(b.begin() + h, b.begin() + h + 4), "FAHD");
  const std::uint64_t a = h - 384;  // three chunks at 0, 128 and 256, index at 384
  for (int k = 0; k < 3; ++k) EXPECT_EQ(load_le(b.data() + h + 28 + 14 + 8 * k, 8), a + 128 * k);
  EXPECT_EQ(load_le(b.data() + a + 256 + 8, 8), 0x4022000000000000u);  // 9.0, then 16 zero bytes
  EXPECT_EQ(load_le(b.data() + a + 256 + 16, 8), 0u);
}

TEST(Hdf5Encoding, ArrayIndexSizes) {
  auto entries = [](std::size_t n, std::uint64_t raw = 32) {
    std::vector<ChunkIndexEntry> e(n);
    for (std::size_t i = 0; i < n; ++i) e[i] = {4096 + 128 * i, raw, raw, 0};
    return e;
  };
  EXPECT_EQ(write_fixed_array_index(entries(3), false, 1000).size(), 70u);
  EXPECT_EQ(write_fixed_array_index(entries(0), false, 1000).size(), 28u + 18);
  EXPECT_EQ(write_fixed_array_index(entries(0), true, 1000)[6], 14);
  const Bytes paged = write_fixed_array_index(entries(1025), false, 1000);
  EXPECT_EQ(paged.size(), 28u + 19 + 8196 + 12);
  EXPECT_EQ(paged[28 + 14], 0xC0);
  for (const auto& [raw, size] : std::vector<std::pair<std::uint64_t, int>>{{32, 14}, {256, 15}, {std::uint64_t{1} << 56, 20}, {~std::uint64_t{0}, 20}})
    EXPECT_EQ(write_fixed_array_index(entries(1, raw), true, 0)[6], size) << raw;

  const Bytes ea5 = write_extensible_array_index(entries(5), false, 1000);
  ASSERT_EQ(ea5.size(), 72u + 298 + 150);
  EXPECT_EQ(load_le(ea5.data() + 12, 8), 0u);    // secondary blocks
  EXPECT_EQ(load_le(ea5.data() + 28, 8), 1u);    // data blocks
  EXPECT_EQ(load_le(ea5.data() + 36, 8), 150u);  // their bytes
  EXPECT_EQ(load_le(ea5.data() + 44, 8), 5u);    // maximum index set
  EXPECT_EQ(load_le(ea5.data() + 52, 8), 20u);   // elements
  EXPECT_EQ(load_le(ea5.data() + 72 + 14 + 32, 8), 1000u + 72 + 298);
  const Bytes ea0 = write_extensible_array_index(entries(0), false, 1000);
  EXPECT_EQ(ea0.size(), 72u + 298);
  EXPECT_EQ(load_le(ea0.data() + 52, 8), 4u);
  const Bytes ea300 = write_extensible_array_index(entries(300), false, 0);
  EXPECT_EQ(load_le(ea300.data() + 12, 8), 1u);
  const std::uint64_t sb4 = load_le(ea300.data() + 72 + 14 + 32 + 48, 8);
  EXPECT_EQ(std::string(ea300.begin() + sb4, ea300.begin() + sb4 + 4), "EASB");
  EXPECT_EQ(load_le(ea300.data() + sb4 + 14, 4), 240u);
  EXPECT_NE(load_le(ea300.data() + sb4 + 18, 8), kUndefinedAddress);
  for (int k = 1; k < 4; ++k) EXPECT_EQ(load_le(ea300.data() + sb4 + 18 + 8 * k, 8), kUndefinedAddress);
  EXPECT_EQ(load_le(ea300.data() + 72 + 14 + 32 + 56, 8), kUndefinedAddress);
}

TEST(Hdf5Encoding, Lookup3) {
  const std::string s = "Four score and seven years ago";
  EXPECT_EQ(lookup3_checksum({}), 0xDEADBEEFu);
  EXPECT_EQ(lookup3_checksum(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size())), 0x17770551u);
}

namespace {

struct ListedChunks : ChunkProvider {
  std::vector<Bytes> chunks;
  int calls = 0;
  H5Result<Bytes> chunk_bytes(std::uint64_t k) override {
    ++calls;
    return chunks.at(k);
  }
};

Hdf5Writer verbatim_writer(std::vector<Bytes> chunks, std::vector<PlannedChunk> plan) {
  Hdf5Writer w;
  auto& d = w.add_dataset("v");
  d.datatype = Hdf5Datatype::ieee_f64();
  d.shape = std::vector<std::uint64_t>{6};
  auto provider = std::make_unique<ListedChunks>();
  provider->chunks = std::move(chunks);
  d.verbatim = VerbatimChunkSource{{3}, std::move(plan), std::nullopt, std::move(provider), 8, 24};
  return w;
}

}  // namespace

TEST(Hdf5Encoding, VerbatimChunksAreStreamedAsPlanned) {
  const Bytes a = f64_bytes({1, 2, 3}), b = f64_bytes({4, 5, 6});
  const Bytes image = write_or_die(verbatim_writer({a, b}, {{24, 0}, {24, 0}}));
  auto f = *Hdf5File::from_bytes(image);
  auto ds = f->open_path("v");
  ASSERT_TRUE(ds.has_value());
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  EXPECT_EQ(*f->read_dataset(*ds), both);

  Bytes out;
  auto short_chunk = Hdf5Writer::write(verbatim_writer({a, Bytes(23, 0)}, {{24, 0}, {24, 0}}), out);
  EXPECT_EQ(short_chunk.error().display(),
            "HDF5 format error: chunked read error: verbatim chunk provider returned a chunk whose size differs from the planned size");
  out.clear();
  auto empty = Hdf5Writer::write(verbatim_writer({}, {}), out);
  EXPECT_EQ(empty.error().display(), "HDF5 format error: chunked read error: a verbatim chunked dataset requires at least one chunk");
  EXPECT_TRUE(out.empty());
}
