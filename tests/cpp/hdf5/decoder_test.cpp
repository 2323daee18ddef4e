// The reading side on hand-made structures: superblocks, object headers, datatype and dataset
// messages, the chunk cache and the error texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include "internal.hpp"
#include "zephra/support/format.hpp"

using namespace zephra;
using namespace zephra::hdf5;

namespace {

const Bytes kSig = {0x89, 'H', 'D', 'F', 0x0D, 0x0A, 0x1A, 0x0A};

// A version-2 superblock with offset size o and length size l.
Bytes superblock_v2(unsigned o, unsigned l, std::uint64_t base, std::uint64_t root) {
  Bytes b = kSig;
  for (std::uint8_t x : {std::uint8_t{2}, static_cast<std::uint8_t>(o), static_cast<std::uint8_t>(l), std::uint8_t{0}}) b.push_back(x);
  put_le(b, base, o);
  put_le(b, kUndefinedAddress, o);
  put_le(b, 1000, o);
  put_le(b, root, o);
  put_checksum(b, 0);
  return b;
}

std::string open_error(const Bytes& image) {
  auto f = Hdf5File::from_bytes(image);
  return f ? "ok" : f.error().display();
}

// An empty file of our writer with `extra` appended at position 87.
std::shared_ptr<Hdf5File> with_appended(const Bytes& extra) {
  Bytes image;
  EXPECT_TRUE(Hdf5Writer::write(Hdf5Writer{}, image).has_value());
  image.insert(image.end(), extra.begin(), extra.end());
  return *Hdf5File::from_bytes(std::move(image));
}

Bytes ochk(const std::vector<OutMessage>& msgs) {
  Bytes b;
  put_text(b, "OCHK");
  for (const auto& m : msgs) {
    b.push_back(static_cast<std::uint8_t>(m.kind.type_number()));
    put_le(b, m.body.size(), 2);
    b.push_back(m.flags);
    put_bytes(b, m.body);
  }
  put_checksum(b, 0);
  return b;
}

OutMessage continuation(std::uint64_t addr, std::uint64_t len) {
  Bytes body;
  put_le(body, addr, 8);
  put_le(body, len, 8);
  return {HeaderMessageKind::ObjectHeaderContinuation, 0, body};
}

}  // namespace

TEST(Hdf5Superblock, OpeningRefusals) {
  Bytes at512(520, 0);
  std::copy(kSig.begin(), kSig.end(), at512.begin() + 512);
  Bytes short519(519, 0);
  std::copy(kSig.begin(), kSig.begin() + 7, short519.begin() + 512);
  Bytes at768(1024, 0);
  std::copy(kSig.begin(), kSig.end(), at768.begin() + 768);
  Bytes v4 = kSig;
  v4.resize(64, 0);
  v4[8] = 4;
  Bytes o16 = superblock_v2(8, 8, 0, 48);
  o16[9] = 16;
  Bytes o3l3 = superblock_v2(8, 8, 0, 48);
  o3l3[9] = 3;
  o3l3[10] = 3;
  Bytes flipped = superblock_v2(8, 8, 0, 48);
  flipped[12 + 3 * 8] ^= 1;
  Bytes short31 = superblock_v2(4, 8, 0, 48);
  short31.resize(31);
  Bytes near_top = superblock_v2(8, 8, ~std::uint64_t{0} - 10, 100);
  const std::pair<Bytes, std::string> cases[] = {
      {Bytes(7, 0), "HDF5 signature not found at any valid offset"},
      {short519, "HDF5 signature not found at any valid offset"},
      {at768, "HDF5 signature not found at any valid offset"},
      {at512, "unexpected EOF: need 9 bytes, have 8"},
      {v4, "unsupported superblock version: 4"},
      {o16, "invalid offset size: 16 (must be 2, 4, or 8)"},
      {o3l3, "invalid offset size: 3 (must be 2, 4, or 8)"},
      {short31, "unexpected EOF: need 32 bytes, have 31"},
      {near_top, fmt("offset arithmetic overflow: 100 + {} exceeds u64", ~std::uint64_t{0} - 10)},
  };
  for (const auto& [image, want] : cases) EXPECT_EQ(open_error(image), want);
  const std::string flip = open_error(flipped);
  EXPECT_EQ(flip.substr(0, 30), "checksum mismatch: expected 0x");
  EXPECT_EQ(flip.size(), std::string("checksum mismatch: expected 0x12345678, computed 0x12345678").size());
}

TEST(Hdf5Superblock, VersionsAndFields) {
  Bytes v0 = kSig;
  v0.resize(96, 0);
  v0[13] = 8;
  v0[14] = 8;
  v0[16] = 4;
  v0[18] = 16;
  put_le(v0, 0, 0);
  for (int i = 0; i < 8; ++i) v0[64 + i] = static_cast<std::uint8_t>(i == 0 ? 0x60 : 0);
  auto f = Hdf5File::from_bytes(v0);
  ASSERT_TRUE(f.has_value()) << f.error().display();
  EXPECT_EQ((*f)->root_address(), 0x60u);
  EXPECT_EQ((*f)->group_leaf_k(), 4);
  EXPECT_EQ((*f)->group_internal_k(), 16);
  v0.resize(95);
  EXPECT_EQ(open_error(v0), "unexpected EOF: need 96 bytes, have 95");
  Bytes based(512, 0);
  const Bytes sb = superblock_v2(8, 8, 512, 100);
  based.insert(based.end(), sb.begin(), sb.end());
  based.resize(2048, 0);
  auto g = Hdf5File::from_bytes(based);
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ((*g)->root_address(), 612u);
}

TEST(Hdf5ObjectHeader, MessagesContinuationsAndLimits) {
  // Must-understand unknown message types fail; others are kept as Unknown.
  auto f = with_appended(encode_object_header({OutMessage{HeaderMessageKind(HeaderMessageKind::Unknown, 200), 0x08, Bytes{1}}}));
  EXPECT_EQ(f->parse_object_header(87).error().display(), "unsupported message type 0x00c8 marked as must-understand");
  f = with_appended(encode_object_header({OutMessage{HeaderMessageKind(HeaderMessageKind::Unknown, 200), 0x80, Bytes{1}}}));
  auto h = f->parse_object_header(87);
  ASSERT_TRUE(h.has_value());
  ASSERT_EQ(h->messages.size(), 1u);
  EXPECT_EQ(h->messages[0].kind.display(), "Unknown(200)");

  // A chain of continuation blocks: 256 are read, a 257th is refused.
  for (int blocks : {256, 257}) {
    const std::uint64_t first = 87 + encode_object_header({continuation(0, 0)}).size();
    const std::uint64_t block = ochk({continuation(0, 0)}).size();
    Bytes extra = encode_object_header({continuation(first, block)});
    for (int k = 0; k < blocks; ++k) {
      const bool last = k + 1 == blocks;
      put_bytes(extra, last ? ochk({OutMessage{HeaderMessageKind::GroupInfo, 0, Bytes(16, 0)}})
                            : ochk({continuation(first + (k + 1) * block, block)}));
    }
    auto file = with_appended(extra);
    auto parsed = file->parse_object_header(87);
    if (blocks == 256) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().display();
      EXPECT_EQ(parsed->messages.size(), 1u);
    } else {
      EXPECT_EQ(parsed.error().display(), "maximum nesting/continuation depth exceeded");
    }
  }
  // A continuation block with a bad signature, and one too short to hold a checksum.
  Bytes bad = encode_object_header({continuation(87 + 4 + 1 + 1 + 1 + 20 + 4, 28)});
  Bytes junk = ochk({});
  junk[0] = 'X';
  put_bytes(bad, junk);
  put_zeros(bad, 40);
  EXPECT_EQ(with_appended(bad)->parse_object_header(87).error().display(), "invalid object header signature");
  Bytes tiny = encode_object_header({continuation(0, 5)});
  EXPECT_EQ(with_appended(tiny)->parse_object_header(87).error().display(), "unexpected EOF: need 8 bytes, have 5");
}

TEST(Hdf5Datatype, DecoderEdgeCases) {
  struct Case {
    Bytes bytes;
    std::string want;  // "ok" or the error text
  };
  const Case cases[] = {
      {{0x0C, 0, 0, 0, 1, 0, 0, 0}, "invalid datatype class: 12"},
      {{0x11, 0, 0, 0, 8, 0, 0, 0, 0, 0, 64, 0, 52, 11, 0, 52, 0xFF, 3, 0}, "unexpected EOF: need 20 bytes, have 19"},
      {{0x13, 0x13, 0, 0, 4, 0, 0, 0}, "invalid string padding type: 3"},
      {{0x13, 0x20, 0, 0, 4, 0, 0, 0}, "invalid character set: 2"},
      {{0x56, 0, 0, 0, 4, 0, 0, 0}, "invalid datatype version 5 for class 6"},
      {{0x17, 0x02, 0, 0, 8, 0, 0, 0}, "invalid reference type: 2"},
      {{0x3A, 0, 0, 0, 4, 0, 0, 0}, "unexpected EOF: need 9 bytes, have 8"},
      {{0x2A, 0, 0, 0, 4, 0, 0, 0}, "unexpected EOF: need 12 bytes, have 8"},
      {{0x36, 1, 0, 0, 4, 0, 0, 0, 'a', 'b'}, "unexpected EOF: need 11 bytes, have 10"},
  };
  for (const auto& c : cases) {
    auto r = decode_datatype(c.bytes);
    EXPECT_EQ(r ? std::string("ok") : r.error().display(), c.want);
  }
  auto vax = decode_datatype(Bytes{0x11, 0x41, 0, 0, 8, 0, 0, 0, 0, 0, 64, 0, 52, 11, 0, 52, 0xFF, 3, 0, 0});
  EXPECT_EQ(vax->first.byte_order, 2);
  auto utf8 = decode_datatype(Bytes{0x13, 0x10, 0, 0, 4, 0, 0, 0});
  EXPECT_EQ(utf8->first.charset, 1);
  EXPECT_EQ(utf8->first.padding, 0);
  auto empty11 = decode_datatype(Bytes{0x3B, 0, 0, 0, 4, 0, 0, 0});
  ASSERT_TRUE(empty11.has_value());
  EXPECT_EQ(empty11->first.cls, DatatypeClass::Compound);
  EXPECT_TRUE(empty11->first.members.empty());
  auto opaque = decode_datatype(Bytes{0x15, 5, 0, 0, 2, 0, 0, 0, 't', 'a', 'g', 'g', 'y', 0, 0, 0, 9});
  EXPECT_EQ(opaque->second, 16u);
  EXPECT_EQ(opaque->first.tag, (Bytes{'t', 'a', 'g', 'g', 'y'}));
  const Bytes i4 = {0x10, 0x08, 0, 0, 4, 0, 0, 0, 0, 0, 32, 0};
  Bytes arr = {0x3A, 0, 0, 0, 48, 0, 0, 0, 2, 3, 0, 0, 0, 4, 0, 0, 0};
  arr.insert(arr.end(), i4.begin(), i4.end());
  EXPECT_EQ(element_size(decode_datatype(arr)->first), 48u);
  Hdf5Datatype huge;
  huge.cls = DatatypeClass::Array;
  huge.dims = {65536, 65536};
  huge.children = {Hdf5Datatype::ieee_f64()};
  EXPECT_EQ(element_size(huge), 0xFFFFFFFFu);
  Bytes seq = {0x19, 0, 0, 0, 16, 0, 0, 0};
  const Bytes f8 = encode_datatype(Hdf5Datatype::ieee_f64());
  seq.insert(seq.end(), f8.begin(), f8.end());
  auto s = decode_datatype(seq);
  EXPECT_EQ(s->first.padding, 255);
  EXPECT_EQ(s->first.charset, 2);
  EXPECT_EQ(element_size(s->first), 16u);
  // Version-2 enumeration: names padded to 8 bytes, then the values.
  Bytes en = {0x28, 2, 0, 0, 1, 0, 0, 0, 0x10, 0, 0, 0, 1, 0, 0, 0, 0, 0, 8, 0};
  for (const char* n : {"a", "bc"}) {
    Bytes name(8, 0);
    std::memcpy(name.data(), n, std::strlen(n));
    put_bytes(en, name);
  }
  en.push_back(7);
  en.push_back(9);
  auto e = decode_datatype(en);
  ASSERT_TRUE(e.has_value()) << e.error().display();
  EXPECT_EQ(e->first.enum_values, (std::vector<Bytes>{{7}, {9}}));
  EXPECT_EQ(e->first.members[1].name, "bc");
  // Member names with invalid UTF-8 keep a replacement character.
  Bytes bad_name = {0x36, 1, 0, 0, 1, 0, 0, 0, 0xC3, 0x28, 0, 0};
  put_bytes(bad_name, Bytes{0x10, 0, 0, 0, 1, 0, 0, 0, 0, 0, 8, 0});
  EXPECT_EQ(decode_datatype(bad_name)->first.members[0].name, "\xEF\xBF\xBD(");
}

TEST(Hdf5Messages, DataspaceLayoutAndPipeline) {
  auto space = [](Bytes b) {
    auto r = decode_dataspace_message(b, 8);
    return r ? fmt("kind {} rank {} dims {}", static_cast<int>(r->kind), r->rank, r->dims.size()) : r.error().display();
  };
  EXPECT_EQ(space({1, 0, 0, 0, 0, 0, 0, 0}), "kind 0 rank 0 dims 0");
  EXPECT_EQ(space({2, 0, 0, 1}), "kind 1 rank 0 dims 0");
  EXPECT_EQ(space({2, 0, 0, 3}), "invalid dataspace type: 3");
  EXPECT_EQ(space({1, 1, 0, 0, 0, 0}), "unexpected EOF: need 8 bytes, have 6");
  EXPECT_EQ(space({3, 0, 0, 0}), "invalid dataspace version: 3");
  Bytes two(35, 0);
  two[0] = 2;
  two[1] = 2;
  two[2] = 1;
  two[3] = 1;
  EXPECT_EQ(space(two), "unexpected EOF: need 36 bytes, have 35");

  auto layout = [](Bytes b) {
    auto r = decode_layout_message(b, 8, 8);
    if (!r) return r.error().display();
    std::string s = fmt("kind {}", static_cast<int>(r->kind));
    for (auto d : r->chunk_dims) s += fmt(" {}", d);
    if (r->filtered_size) s += fmt(" filtered {} mask {}", *r->filtered_size, r->filter_mask);
    if (r->kind == DataLayout::Kind::Contiguous) s += r->address ? " at" : " unallocated";
    return s;
  };
  EXPECT_EQ(layout({2, 1}), "invalid data layout version: 2");
  EXPECT_EQ(layout({3, 3}), "invalid data layout class: 3");
  EXPECT_EQ(layout({4, 3}), "kind 3");
  Bytes contiguous = {3, 1};
  put_le(contiguous, kUndefinedAddress, 8);
  put_le(contiguous, 0, 8);
  EXPECT_EQ(layout(contiguous), "kind 1 unallocated");
  // Every dimension width from 1 to 8 bytes is read; the library writes 3 bytes for 65,536.
  Bytes w3 = {4, 2, 0, 2, 3, 0, 0, 1, 8, 0, 0, 1};
  put_le(w3, 0, 8);
  EXPECT_EQ(layout(w3), "kind 2 65536 8");
  Bytes w9 = {4, 2, 0, 2, 9};
  put_zeros(w9, 30);
  EXPECT_EQ(layout(w9), "unexpected EOF: need 14 bytes, have 35");
  Bytes w8 = {4, 2, 0, 2, 8};
  put_le(w8, (std::uint64_t{1} << 32) + 5, 8);
  put_le(w8, 8, 8);
  w8.push_back(1);
  put_le(w8, 0, 8);
  EXPECT_EQ(layout(w8), "file value 4294967301 does not fit in u32 on this platform (a 64-bit HDF5 offset/length exceeds this target's address width)");
  Bytes single = {4, 2, 2, 2, 1, 10, 8, 1};
  put_le(single, 77, 8);
  put_le(single, 3, 4);
  put_le(single, 4096, 8);
  EXPECT_EQ(layout(single), "kind 2 10 8 filtered 77 mask 3");

  auto pipe = [](Bytes b) {
    auto r = decode_filter_pipeline_message(b);
    if (!r) return r.error().display();
    std::string s;
    for (const auto& f : *r) s += fmt("[{} {} {}]", f.id, f.name ? *f.name : "-", f.client_data.size());
    return s;
  };
  Bytes v1 = {1, 2, 0, 0, 0, 0, 0, 0, 2, 0, 5, 0, 0, 0, 3, 0, 's', 'h', 'u', 'f', 0, 0, 0, 0};
  put_zeros(v1, 12 + 4);
  for (std::uint8_t x : {3, 0, 0, 0, 0, 0, 0, 0}) v1.push_back(x);
  EXPECT_EQ(pipe(v1), "[2 shuf 3][3 - 0]");
  EXPECT_EQ(pipe(Bytes{2, 2, 6, 0, 0, 0, 0, 0, 0x2C, 1, 0, 0, 0, 0, 0, 0}), "[6 - 0][300 - 0]");
  EXPECT_EQ(pipe(Bytes{2, 1, 0x2C, 1, 2, 0, 0, 0, 0, 0, 0xC3, 0x28}), "[300  0]");
  EXPECT_EQ(pipe(Bytes{3, 0}), "invalid filter pipeline version: 3");
}

TEST(Hdf5ChunkCache, ServesRepeatedReadsAndStaysBounded) {
  Hdf5Writer w;
  std::vector<double> v(17, 1.0);
  w.add_dataset("d").set_f64(v).chunk_shape = std::vector<std::uint64_t>{1};
  Bytes image;
  ASSERT_TRUE(Hdf5Writer::write(std::move(w), image).has_value());
  auto f = *Hdf5File::from_bytes(image);
  auto ds = f->open_path("d");
  ASSERT_TRUE(ds.has_value());
  ASSERT_TRUE(f->read_dataset(*ds).has_value());
  EXPECT_EQ(ds->cache->entry_count(), 16u);
  EXPECT_EQ(ds->cache->held_bytes(), 16u * 8);
  ASSERT_TRUE(ds->cache->index_snapshot().has_value());
  EXPECT_EQ(ds->cache->index_snapshot()->size(), 17u);
  EXPECT_EQ(*f->read_dataset(*ds), *f->read_dataset(*ds));

  ChunkCache tiny(ChunkCacheSettings{8, 16, true});
  tiny.insert({0}, Bytes(9, 1));
  EXPECT_EQ(tiny.entry_count(), 0u);
  tiny.insert({0}, Bytes(8, 1));
  tiny.insert({1}, Bytes(8, 2));
  EXPECT_EQ(tiny.entry_count(), 1u);
}

TEST(Hdf5Errors, Texts) {
  using K = Hdf5ErrorKind;
  Hdf5Error compound_missing = Hdf5Error::of(K::CompoundFieldMissing);
  compound_missing.text = "x";
  Hdf5Error duplicate = Hdf5Error::of(K::DuplicateCompoundField);
  duplicate.text = "x";
  const std::pair<std::string, std::string> cases[] = {
      {Hdf5Error::of(K::InvalidDatatypeVersion, 3, 4).display(), "invalid datatype version 4 for class 3"},
      {Hdf5Error::of(K::UnsupportedRequiredMessage, 7).display(), "unsupported message type 0x0007 marked as must-understand"},
      {Hdf5Error::of(K::UnsupportedRequiredMessage, 0x1234).display(), "unsupported message type 0x1234 marked as must-understand"},
      {Hdf5Error::of(K::Fletcher32Mismatch, 255, 0).display(), "fletcher32 mismatch: expected 0x000000ff, computed 0x00000000"},
      {Hdf5Error::of(K::GlobalHeapObjectNotFound, 4096, 3).display(), "global heap object not found: collection 0x1000, index 3"},
      {compound_missing.display(), "compound field \"x\" is missing"},
      {duplicate.display(), "duplicate compound field name: x"},
      {Hdf5Error::shape_data(24, 16, 8).display(), "shape/data mismatch: shape requires 3 elements (24 bytes), but 2 elements (16 bytes) were supplied"},
      {Hdf5FileError::missing(HeaderMessageKind::DataLayout).display(), "missing required message: DataLayout"},
      {Hdf5FileError::missing(HeaderMessageKind::from_type(7)).display(), "missing required message: Unknown(7)"},
      {Hdf5FileError(Hdf5Error::eof(24, 16)).display(), "HDF5 format error: unexpected EOF: need 24 bytes, have 16"},
      {Hdf5FileError::io("disk gone").display(), "I/O error: disk gone"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  EXPECT_EQ(HeaderMessageKind::from_type(0x0F).tag, HeaderMessageKind::SharedMessageTable);
  EXPECT_EQ(HeaderMessageKind(HeaderMessageKind::FileSpaceInfo).type_number(), 0x17);
}

TEST(Hdf5Hardening, SharedMessagesAndDamagedTreesAreRefusedByName) {
  // A dataset whose datatype message is marked shared (a committed datatype) holds a reference,
  // not a datatype; reading it is refused with a clear text.
  Bytes layout = {4, 1};
  put_le(layout, kUndefinedAddress, 8);
  put_le(layout, 0, 8);
  const Bytes header = encode_object_header({
      OutMessage{HeaderMessageKind::Datatype, 0x03, Bytes(20, 0)},
      OutMessage{HeaderMessageKind::Dataspace, 0, Bytes{2, 0, 0, 0}},
      OutMessage{HeaderMessageKind::DataLayout, 0, layout},
  });
  auto f = with_appended(header);
  Hdf5Dataset ds;
  ds.file = f;
  ds.header = *f->parse_object_header(87);
  ds.header_address = 87;
  EXPECT_EQ(f->read_dataset(ds).error().display(),
            "HDF5 format error: type mismatch: expected Datatype message stored in the object header, got a shared "
            "(committed) message, which is not supported");

  std::ifstream in(std::string(ZEPHRA_HDF5_FIXTURES) + "/h5py_earliest.h5", std::ios::binary);
  const Bytes earliest((std::istreambuf_iterator<char>(in)), {});
  ASSERT_FALSE(earliest.empty());
  // A member name that is not valid UTF-8 in a symbol table.
  Bytes bad_name = earliest;
  const std::string needle = "contiguous";
  auto at = std::search(bad_name.begin(), bad_name.end(), needle.begin(), needle.end());
  ASSERT_NE(at, bad_name.end());
  at[0] = 0xC3;
  at[1] = 0x28;
  auto g = *Hdf5File::from_bytes(bad_name);
  auto opened = g->open_path("scalar");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().display(), "HDF5 format error: path not found: a symbol-table member name is not valid UTF-8");
  // A chunk B-tree whose child claims the wrong level.
  auto h = *Hdf5File::from_bytes(earliest);
  auto paged = h->open_path("paged");
  ASSERT_TRUE(paged.has_value());
  auto lay = decode_layout_message(paged->header.first(HeaderMessageKind::DataLayout)->payload, 8, 8);
  const std::uint64_t root = *lay->index_address;
  ASSERT_GT(earliest[root + 5], 0);  // the root is an internal node
  const std::uint64_t key = 8 + 8 * 2;
  const std::uint64_t child = load_le(earliest.data() + root + 8 + 16 + key, 8);
  Bytes damaged = earliest;
  damaged[child + 5] = 7;
  auto d = *Hdf5File::from_bytes(damaged);
  auto dp = d->open_path("paged");
  EXPECT_EQ(d->read_dataset(*dp).error().display(),
            fmt("HDF5 format error: chunked read error: chunk B-tree node of level 7 below a node of level {}", earliest[root + 5]));
}

TEST(Hdf5Superblock, FileSpaceInfoOfTheExtension) {
  Hdf5Writer w;
  w.page_size = 8192;
  Bytes image;
  ASSERT_TRUE(Hdf5Writer::write(std::move(w), image).has_value());
  auto f = *Hdf5File::from_bytes(image);
  ASSERT_TRUE(f->extension_address().has_value());
  ASSERT_TRUE(f->file_space().has_value());
  EXPECT_EQ(f->file_space()->page_size, 8192u);
  EXPECT_EQ(f->file_space()->strategy, 0);
  EXPECT_EQ(f->file_space()->persist, 0);
  EXPECT_EQ(f->file_space()->threshold, 1u);
}
