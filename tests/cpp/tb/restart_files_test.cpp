// Restart files: .npy headers, stored .npz archives (NumPy-written fixtures and hand-built
// archives with the faults a reader must refuse) and the twelve restart fields in both orders.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "zephra/support/zip_archive.hpp"
#include "zephra/tb/restart_files.hpp"

namespace zephra::tb {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& b, std::uint32_t v) {
  b.push_back(v & 0xFF);
  b.push_back((v >> 8) & 0xFF);
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}

// A .npy file: preamble of the given version, the header text as given (padding is the caller's).
Bytes npy_raw(std::uint8_t major, std::uint8_t minor, const std::string& header, const std::vector<double>& values = {}) {
  Bytes b{0x93, 'N', 'U', 'M', 'P', 'Y', major, minor};
  if (major <= 1) put16(b, static_cast<std::uint32_t>(header.size()));
  else put32(b, static_cast<std::uint32_t>(header.size()));
  b.insert(b.end(), header.begin(), header.end());
  for (double v : values) {
    const auto w = std::bit_cast<std::uint64_t>(v);
    for (int k = 0; k < 8; ++k) b.push_back(static_cast<std::uint8_t>(w >> (8 * k)));
  }
  return b;
}

std::string dict(const std::string& descr, bool fortran, const std::string& shape) {
  std::string h = "{'descr': '" + descr + "', 'fortran_order': " + (fortran ? "True" : "False") + ", 'shape': " + shape +
                  ", }";
  while ((h.size() + 11) % 64 != 0) h.push_back(' ');
  return h + "\n";
}

Bytes npy(const std::string& descr, bool fortran, const std::string& shape, const std::vector<double>& values) {
  return npy_raw(1, 0, dict(descr, fortran, shape), values);
}

struct ZipItem {
  std::string name;
  Bytes data;
  std::uint16_t method = 0;
};

// A ZIP archive of the given entries (data stored as given; the method field only labels it).
Bytes make_zip(const std::vector<ZipItem>& items) {
  Bytes out, central;
  for (const ZipItem& it : items) {
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t crc = crc32_of(it.data);
    put32(out, 0x04034b50);
    put16(out, 20), put16(out, 0), put16(out, it.method), put16(out, 0), put16(out, 0);
    put32(out, crc), put32(out, static_cast<std::uint32_t>(it.data.size())), put32(out, static_cast<std::uint32_t>(it.data.size()));
    put16(out, static_cast<std::uint32_t>(it.name.size())), put16(out, 0);
    out.insert(out.end(), it.name.begin(), it.name.end());
    out.insert(out.end(), it.data.begin(), it.data.end());
    put32(central, 0x02014b50);
    put16(central, 20), put16(central, 20), put16(central, 0), put16(central, it.method), put16(central, 0),
        put16(central, 0);
    put32(central, crc), put32(central, static_cast<std::uint32_t>(it.data.size())),
        put32(central, static_cast<std::uint32_t>(it.data.size()));
    put16(central, static_cast<std::uint32_t>(it.name.size())), put16(central, 0), put16(central, 0), put16(central, 0),
        put16(central, 0);
    put32(central, 0), put32(central, offset);
    central.insert(central.end(), it.name.begin(), it.name.end());
  }
  const std::uint32_t cd_offset = static_cast<std::uint32_t>(out.size());
  out.insert(out.end(), central.begin(), central.end());
  put32(out, 0x06054b50);
  put16(out, 0), put16(out, 0), put16(out, static_cast<std::uint32_t>(items.size())),
      put16(out, static_cast<std::uint32_t>(items.size()));
  put32(out, static_cast<std::uint32_t>(central.size())), put32(out, cd_offset), put16(out, 0);
  return out;
}

Result<NpyHeader, NpyError> header_of(Bytes b) {
  ByteReader r = ByteReader::from_buffer(std::move(b));
  return read_npy_header(r);
}

TEST(NpyHeader, AcceptedHeaders) {
  struct Case {
    std::string shape;
    bool fortran;
    std::vector<std::uint64_t> dims;
  };
  const Case cases[] = {{"(3,)", false, {3}}, {"(3, 4)", false, {3, 4}}, {"(+5,)", true, {5}}, {"(2, 0, 7)", true, {2, 0, 7}}};
  for (const Case& c : cases) {
    auto h = header_of(npy("<f8", c.fortran, c.shape, {}));
    ASSERT_TRUE(h) << c.shape << ": " << h.error().display();
    EXPECT_EQ(h->descr, "<f8");
    EXPECT_EQ(h->shape, c.dims);
    EXPECT_EQ(h->fortran_order, c.fortran);
  }
  // Versions 2.0 and 3.0 carry a four-byte header length; a 40000-byte header is read in full.
  for (std::uint8_t v : {2, 3}) EXPECT_TRUE(header_of(npy_raw(v, 0, dict("<f8", false, "(3,)"))));
  std::string long_header = "{'descr': '<f8', 'fortran_order': False, 'shape': (3,), }";
  long_header.resize(39999, ' ');
  long_header += "\n";
  Bytes big = npy_raw(1, 0, long_header, {1.0, 2.0, 3.0});
  ByteReader r = ByteReader::from_buffer(big);
  ASSERT_TRUE(read_npy_header(r));
  EXPECT_EQ(r.position(), 10u + 40000u);
  EXPECT_EQ(*r.read_f64_le(3), (std::vector<double>{1.0, 2.0, 3.0}));
}

TEST(NpyHeader, RefusedHeaders) {
  struct Case {
    const char* what;
    Bytes bytes;
    NpyError::Kind kind;
    std::string text;
  };
  Bytes bad_magic = npy("<f8", false, "(3,)", {});
  bad_magic[0] = 0x94;
  Bytes bad_text = npy("<f8", false, "(3,)", {});
  bad_text[5] = 'Z';
  Bytes bad_utf8 = npy("<f8", false, "(3,)", {});
  bad_utf8[1] = 0xFF;
  std::string no_lf = dict("<f8", false, "(3,)");
  no_lf.back() = ' ';
  std::string nul = dict("<f8", false, "(3,)");
  nul[nul.size() - 2] = '\0';
  Bytes truncated = npy("<f8", false, "(3,)", {});
  truncated.resize(40);
  const std::vector<Case> cases = {
      {"magic byte", bad_magic, NpyError::Kind::InvalidMagicByte, "Invalid magic byte: expected 0x93, got 0x94"},
      {"magic text", bad_text, NpyError::Kind::InvalidMagicString, "Invalid magic string: expected 'NUMPY', got 'NUMPZ'"},
      {"magic text not UTF-8", bad_utf8, NpyError::Kind::InvalidMagicString,
       "Invalid magic string: expected 'NUMPY', got '\xEF\xBF\xBDUMPY'"},
      {"version 1.1", npy_raw(1, 1, dict("<f8", false, "(3,)")), NpyError::Kind::UnsupportedVersion,
       "Unsupported numpy format version 1.1"},
      {"version 4.0", npy_raw(4, 0, dict("<f8", false, "(3,)")), NpyError::Kind::UnsupportedVersion,
       "Unsupported numpy format version 4.0"},
      {"no line feed", npy_raw(1, 0, no_lf), NpyError::Kind::DescriptorLength, "Descriptor length does not match"},
      {"nul byte", npy_raw(1, 0, nul), NpyError::Kind::NulByte, "Nul byte not allowed in descriptor string"},
      {"negative dim", npy("<f8", false, "(2, -1)", {}), NpyError::Kind::InvalidTuple, "Invalid tuple value: -1"},
      {"long int", npy("<f8", false, "(3L,)", {}), NpyError::Kind::InvalidTuple, "Invalid tuple value: 3L"},
      {"scalar", npy("<f8", false, "()", {}), NpyError::Kind::MissingField, "Missing required field: shape"},
      {"double-quoted descr", npy_raw(1, 0, "{\"descr\": '<f8', 'fortran_order': False, 'shape': (3,), }\n"),
       NpyError::Kind::MissingField, "Missing required field: descr"},
      {"cut in preamble", Bytes{0x93, 'N', 'U'}, NpyError::Kind::Io, "I/O error: unexpected end of buffer"},
      {"cut in header", truncated, NpyError::Kind::Io, "I/O error: unexpected end of buffer"},
  };
  for (const Case& c : cases) {
    auto h = header_of(c.bytes);
    ASSERT_FALSE(h) << c.what;
    EXPECT_EQ(h.error().kind, c.kind) << c.what;
    EXPECT_EQ(h.error().display(), c.text) << c.what;
  }
  // A claimed header length beyond the bytes held fails before anything is allocated.
  Bytes huge{0x93, 'N', 'U', 'M', 'P', 'Y', 2, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(header_of(huge).error().display(), "I/O error: unexpected end of buffer");
}

std::string temp_file(const std::string& name, const Bytes& bytes) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

TEST(NpzArchive, StoredEntriesAndRefusals) {
  const Bytes a = npy("<f8", false, "(2,)", {1.5, -2.0});
  const Bytes b = npy("<f8", false, "(1,)", {7.0});
  const std::string path = temp_file("npz_ok.npz", make_zip({{"a.npy", a}, {"b.npy", b}}));
  const std::vector<std::string> vars{"b", "a"};
  auto got = load_npz_buffers(path, vars);
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0], b);
  EXPECT_EQ((*got)[1], a);

  const std::vector<std::string> missing{"c"};
  auto absent = load_npz_buffers(path, missing);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().kind, NpzError::Kind::VariableNotFound);
  EXPECT_EQ(absent.error().display(), "Variable 'c' not found in npz archive '" + path + "'");

  // Any deflate-labelled entry is refused, requested or not.
  Bytes deflated = make_zip({{"a.npy", a}, {"z.npy", b, 8}});
  const std::vector<std::string> only_a{"a"};
  auto d = load_npz_buffers_from_bytes(deflated, "mem.npz", only_a);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().display(), "I/O error: npz archive uses unsupported compression method 8");

  // One flipped data byte.
  Bytes flipped = make_zip({{"a.npy", a}});
  const std::size_t data_start = 30 + 5;
  flipped[data_start + a.size() - 1] ^= 0x01;
  auto crc = load_npz_buffers_from_bytes(flipped, "mem.npz", only_a);
  ASSERT_FALSE(crc);
  EXPECT_EQ(crc.error().kind, NpzError::Kind::CrcMismatch);
  const std::string expected_crc = [&] {
    char buf[64];
    Bytes bad(a);
    bad.back() ^= 0x01;
    std::snprintf(buf, sizeof buf, "expected 0x%08x, got 0x%08x", crc32_of(a), crc32_of(bad));
    return std::string(buf);
  }();
  EXPECT_EQ(crc.error().display(), "CRC mismatch for mem.npz::a: " + expected_crc);

  // Empty archives, tiny files and hostile sizes are refused without large allocations.
  auto empty = load_npz_buffers_from_bytes(make_zip({}), "e.npz", only_a);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, NpzError::Kind::VariableNotFound);
  for (const Bytes& junk : {Bytes{1, 2, 3}, Bytes(100, 0x41)}) {
    auto j = load_npz_buffers_from_bytes(junk, "j.npz", only_a);
    ASSERT_FALSE(j);
    EXPECT_EQ(j.error().kind, NpzError::Kind::Io);
  }
  Bytes hostile = make_zip({{"a.npy", a}});
  // Central-directory compressed size of the entry: claim 4 GiB - 1.
  const std::size_t cd = hostile.size() - 22 - (46 + 5);
  for (int k = 0; k < 4; ++k) hostile[cd + 20 + k] = 0xFF;
  auto h = load_npz_buffers_from_bytes(hostile, "h.npz", only_a);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind, NpzError::Kind::Io);
}

std::vector<double> iota_values(std::size_t n, double base) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = base + static_cast<double>(i);
  return v;
}

TEST(RestartFields, LayoutsOfEitherOrder) {
  // Column-major density (4, 4, 2): two 4 x 4 matrices, the first from the first 16 values by columns.
  const auto v32 = iota_values(32, 0.0);
  auto density = read_restart_matrix_channels("r.npz", "density", npy("<f8", true, "(4, 4, 2)", v32));
  ASSERT_TRUE(density);
  ASSERT_EQ(density->size(), 2u);
  EXPECT_EQ((*density)[0](1, 0), 1.0);
  EXPECT_EQ((*density)[0](0, 1), 4.0);
  EXPECT_EQ((*density)[1](3, 3), 31.0);

  // Row-major dpat (2, 5, 3) and the same bytes declared column-major (3, 5, 2).
  const auto v30 = iota_values(30, 10.0);
  auto c_order = read_restart_matrix_channels("r.npz", "dpat", npy("<f8", false, "(2, 5, 3)", v30));
  auto f_order = read_restart_matrix_channels("r.npz", "dpat", npy("<f8", true, "(3, 5, 2)", v30));
  ASSERT_TRUE(c_order && f_order);
  ASSERT_EQ(c_order->size(), 2u);
  for (std::size_t k = 0; k < 2; ++k) {
    EXPECT_TRUE((*c_order)[k].has_shape(3, 5));
    EXPECT_EQ((*c_order)[k].data, (*f_order)[k].data);
  }
  EXPECT_EQ((*c_order)[1](2, 4), 10.0 + 15 + 4 * 3 + 2);

  // qat (6, 2) column-major and (2, 6) row-major; trailing bytes ignored.
  const auto v12 = iota_values(12, 0.5);
  auto qf = read_restart_vector_channels("r.npz", "qat", npy("<f8", true, "(6, 2)", v12));
  Bytes padded = npy("<f8", false, "(2, 6)", v12);
  padded.insert(padded.end(), 13, 0xAB);
  auto qc = read_restart_vector_channels("r.npz", "qat", padded);
  ASSERT_TRUE(qf && qc);
  EXPECT_EQ(*qf, *qc);
  EXPECT_EQ((*qf)[1], std::vector<double>(v12.begin() + 6, v12.end()));
}

TEST(RestartFields, RefusedEntries) {
  const std::string prefix = "I/O error: Failed to load restart field 'density' from 'r.npz': ";
  for (const char* descr : {"<f4", ">f8", "float64"}) {
    auto r = read_restart_matrix_channels("r.npz", "density", npy(descr, true, "(2, 2, 1)", iota_values(4, 0)));
    ASSERT_FALSE(r) << descr;
    EXPECT_EQ(r.error().display(), prefix + "Type mismatch: file contains '" + descr + "', expected '<f8'");
  }
  auto rank = read_restart_matrix_channels("r.npz", "density", npy("<f8", true, "(2, 2)", iota_values(4, 0)));
  EXPECT_EQ(rank.error().display(), prefix + "Rank mismatch: file contains 2 dimensions, expected 3");
  auto short_data = read_restart_matrix_channels("r.npz", "density", npy("<f8", true, "(2, 2, 1)", iota_values(3, 0)));
  EXPECT_EQ(short_data.error().display(), prefix + "I/O error: unexpected end of buffer");
  // Shapes whose element count cannot be held, or overflows, are refused before allocation.
  for (const char* shape : {"(4294967296, 4294967296, 1)", "(18446744073709551615, 2, 1)", "(1000000, 1000000, 1000)"}) {
    auto big = read_restart_matrix_channels("r.npz", "density", npy("<f8", true, shape, {}));
    ASSERT_FALSE(big) << shape;
    EXPECT_EQ(big.error().kind(), TbError::Kind::Io);
  }
  std::vector<std::vector<std::uint8_t>> buffers(1);
  std::size_t cursor = 1;
  EXPECT_FALSE(next_restart_buffer(buffers, cursor, "qpat"));
}

TEST(RestartFields, RebuildOfHdf5Payloads) {
  auto ragged = rebuild_matrix_payload({{1, 2, 3}, {4, 5, 6}, {7, 8}});
  ASSERT_FALSE(ragged);
  EXPECT_EQ(ragged.error().display(), "Invalid input: Restart matrix payload has ragged rows");
  auto empty = rebuild_matrix_payload({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->has_shape(0, 0));
  auto channels = rebuild_matrix_channels({{{1, 2}, {3, 4}}, {{5, 6}}});
  ASSERT_TRUE(channels);
  EXPECT_TRUE((*channels)[1].has_shape(1, 2));
  EXPECT_EQ((*channels)[0](1, 0), 3.0);
  EXPECT_EQ(rebuild_vector_channels({{}, {1.0}}).at(0).size(), 0u);
}

// The values the fixture script stores for field number f at channel-first row-major index i.
double fixture_value(std::size_t f, std::size_t i) { return 1000.0 * static_cast<double>(f) + 0.5 * static_cast<double>(i) + 0.25; }

void expect_matrices(const RestartMatrices& m, std::size_t f, std::size_t channels, std::size_t rows, std::size_t cols) {
  ASSERT_EQ(m.size(), channels) << f;
  for (std::size_t k = 0; k < channels; ++k) {
    ASSERT_TRUE(m[k].has_shape(rows, cols)) << f;
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t c = 0; c < cols; ++c) ASSERT_EQ(m[k](r, c), fixture_value(f, (k * rows + r) * cols + c)) << f;
  }
}

void expect_channels(const RestartChannels& v, std::size_t f, std::size_t channels, std::size_t length) {
  ASSERT_EQ(v.size(), channels) << f;
  for (std::size_t k = 0; k < channels; ++k) {
    ASSERT_EQ(v[k].size(), length) << f;
    for (std::size_t i = 0; i < length; ++i) ASSERT_EQ(v[k][i], fixture_value(f, k * length + i)) << f;
  }
}

TEST(RestartFields, NumpyWrittenArchive) {
  const std::string dir = std::string(ZEPHRA_TB_DATA) + "/restart/";
  auto fields = read_npz_restart_fields(dir + "water_restart.npz");
  ASSERT_TRUE(fields) << fields.error().display();
  expect_channels({fields->kt}, 0, 1, 1);
  expect_channels({fields->nel}, 1, 1, 2);
  expect_channels({fields->n0at}, 2, 1, 3);
  expect_channels({fields->n0sh}, 3, 1, 4);
  expect_matrices(fields->density, 4, 1, 6, 6);
  expect_matrices(fields->coeff, 5, 1, 6, 6);
  expect_channels(fields->emo, 6, 1, 6);
  expect_channels(fields->focc, 7, 2, 6);
  expect_channels(fields->qat, 8, 1, 3);
  expect_channels(fields->qsh, 9, 1, 4);
  expect_matrices(fields->dpat, 10, 1, 3, 3);
  expect_matrices(fields->qpat, 11, 1, 6, 3);

  auto deflated = read_npz_restart_fields(dir + "water_restart_deflated.npz");
  ASSERT_FALSE(deflated);
  EXPECT_EQ(deflated.error().display(), "I/O error: Failed to load restart field 'archive' from '" + dir +
                                            "water_restart_deflated.npz': I/O error: npz archive uses unsupported "
                                            "compression method 8");
}

}  // namespace
}  // namespace zephra::tb
