// A small ZIP writer for tests: stored and deflated entries, optional ZIP64 records, and the
// layout of what it wrote so that tests can damage it.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zephra::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes raw_deflate(const Bytes& data) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  Bytes out(deflateBound(&zs, data.size()));
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

inline void put16(Bytes& b, std::uint32_t v) {
  b.push_back(v & 0xFF);
  b.push_back((v >> 8) & 0xFF);
}
inline void put32(Bytes& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
inline void put64(Bytes& b, std::uint64_t v) {
  put32(b, static_cast<std::uint32_t>(v));
  put32(b, static_cast<std::uint32_t>(v >> 32));
}
inline void set32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 0xFF;
}

struct TestEntry {
  std::string name;
  Bytes data;
  bool deflate = false;
};

// Where the builder put things, so that cases can damage them.
struct Layout {
  std::vector<std::size_t> local_at;
  std::vector<std::size_t> data_at;
  std::vector<std::size_t> central_at;
  std::size_t end_at = 0;
};

// A small ZIP writer: optional ZIP64 end records and ZIP64 extra fields (sizes and offset
// saturated in the central records), and PyTorch's habit of data descriptors with zero sizes in
// the local headers.
inline Bytes build_zip(const std::vector<TestEntry>& entries, bool zip64 = false, Layout* layout = nullptr) {
  Layout lay;
  Bytes out, central;
  for (const TestEntry& e : entries) {
    const Bytes stored = e.deflate ? raw_deflate(e.data) : e.data;
    const std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, e.data.data(), static_cast<uInt>(e.data.size())));
    lay.local_at.push_back(out.size());
    put32(out, 0x04034b50);
    put16(out, 20);
    put16(out, 0x0808);  // data descriptor follows, UTF-8 names
    put16(out, e.deflate ? 8 : 0);
    put32(out, 0);
    put32(out, 0);  // crc in the descriptor
    put32(out, 0);
    put32(out, 0);
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, 0);
    out.insert(out.end(), e.name.begin(), e.name.end());
    lay.data_at.push_back(out.size());
    out.insert(out.end(), stored.begin(), stored.end());
    put32(out, 0x08074b50);
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(stored.size()));
    put32(out, static_cast<std::uint32_t>(e.data.size()));

    lay.central_at.push_back(central.size());
    put32(central, 0x02014b50);
    put16(central, 45);
    put16(central, 20);
    put16(central, 0x0808);
    put16(central, e.deflate ? 8 : 0);
    put32(central, 0);
    put32(central, crc);
    put32(central, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(stored.size()));
    put32(central, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(e.data.size()));
    put16(central, static_cast<std::uint32_t>(e.name.size()));
    put16(central, zip64 ? 28 : 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put32(central, 0);
    put32(central, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(lay.local_at.back()));
    central.insert(central.end(), e.name.begin(), e.name.end());
    if (zip64) {
      put16(central, 1);
      put16(central, 24);
      put64(central, e.data.size());
      put64(central, stored.size());
      put64(central, lay.local_at.back());
    }
  }
  const std::size_t central_offset = out.size();
  for (auto& c : lay.central_at) c += central_offset;
  out.insert(out.end(), central.begin(), central.end());
  if (zip64) {
    const std::size_t record_at = out.size();
    put32(out, 0x06064b50);
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, entries.size());
    put64(out, entries.size());
    put64(out, central.size());
    put64(out, central_offset);
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, record_at);
    put32(out, 1);
  }
  lay.end_at = out.size();
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, zip64 ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
  put16(out, zip64 ? 0xFFFF : static_cast<std::uint32_t>(entries.size()));
  put32(out, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(central.size()));
  put32(out, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(central_offset));
  put16(out, 0);
  if (layout) *layout = lay;
  return out;
}

}  // namespace zephra::testing
