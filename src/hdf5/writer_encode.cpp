// Byte encodings of the writer: object headers and their messages, global heap collections,
// dense attribute storage and the Fixed Array and Extensible Array chunk indexes.
#include <algorithm>

#include "internal.hpp"

namespace zephra::hdf5 {
namespace {

unsigned width_code(std::uint64_t v) { return v < 256 ? 0 : v < 65536 ? 1 : 2; }

// Chunk size length of filtered array elements: enough bytes for the largest raw chunk size.
unsigned size_length(const std::vector<ChunkIndexEntry>& entries) {
  std::uint64_t s = 0;
  for (const auto& e : entries) s = std::max(s, e.raw_size);
  if (entries.empty() || s < 2) return 2;
  const unsigned lg = 63 - static_cast<unsigned>(__builtin_clzll(s));
  return std::min(8u, 1 + (lg + 8) / 8);
}

// Signature, version 0, client identifier (1 for filtered chunks) and the header address: the
// prefix that every block of both array indexes starts with.
void put_block_prefix(Bytes& out, const char* sig, bool filtered, std::uint64_t h) {
  put_text(out, sig);
  out.push_back(0);
  out.push_back(filtered ? 1 : 0);
  put_le(out, h, 8);
}

void put_element(Bytes& out, const ChunkIndexEntry* e, bool filtered, unsigned z) {
  if (!e || e->address == kUndefinedAddress) {
    put_le(out, kUndefinedAddress, 8);
    if (filtered) put_zeros(out, z + 4);
    return;
  }
  put_le(out, e->address, 8);
  if (filtered) {
    put_le(out, e->stored_size, z);
    put_le(out, e->filter_mask, 4);
  }
}

}  // namespace

Bytes encode_object_header(const std::vector<OutMessage>& messages) {
  std::uint64_t chunk = 0;
  for (const auto& m : messages) chunk += 4 + m.body.size();
  const unsigned code = width_code(chunk);
  Bytes out;
  put_text(out, "OHDR");
  out.push_back(2);
  out.push_back(static_cast<std::uint8_t>(code));
  put_le(out, chunk, 1u << code);
  for (const auto& m : messages) {
    out.push_back(static_cast<std::uint8_t>(m.kind.type_number()));
    put_le(out, m.body.size(), 2);
    out.push_back(m.flags);
    put_bytes(out, m.body);
  }
  put_checksum(out, 0);
  return out;
}

Bytes encode_dataspace(const OutDataspace& s) {
  Bytes out{2, static_cast<std::uint8_t>(s.dims.size()), static_cast<std::uint8_t>(s.max_dims ? 1 : 0), s.type};
  for (auto d : s.dims) put_le(out, d, 8);
  if (s.max_dims)
    for (auto d : *s.max_dims) put_le(out, d, 8);
  return out;
}

Bytes encode_attribute_message(const PreparedAttribute& a, std::uint8_t version) {
  const Bytes type = encode_datatype(a.type), space = encode_dataspace(a.space);
  Bytes out{version, 0};
  put_le(out, a.name.size() + 1, 2);
  put_le(out, type.size(), 2);
  put_le(out, space.size(), 2);
  if (version == 3) out.push_back(0);
  put_text(out, a.name);
  out.push_back(0);
  put_bytes(out, type);
  put_bytes(out, space);
  put_bytes(out, a.data);
  return out;
}

Bytes encode_hard_link(std::string_view name, std::uint64_t address) {
  const unsigned code = width_code(name.size());
  Bytes out{1, static_cast<std::uint8_t>(code)};
  put_le(out, name.size(), 1u << code);
  put_text(out, name);
  put_le(out, address, 8);
  return out;
}

Bytes build_global_heap_collection(const std::vector<std::string>& strings) {
  std::uint64_t objects = 0;
  for (const auto& s : strings) objects += 16 + round_up(s.size(), 8);
  const std::uint64_t size = std::max<std::uint64_t>(4096, 16 + objects + 16);
  Bytes out;
  out.reserve(size);
  put_text(out, "GCOL");
  out.push_back(1);
  put_zeros(out, 3);
  put_le(out, size, 8);
  for (std::size_t i = 0; i < strings.size(); ++i) {
    put_le(out, i + 1, 2);
    put_le(out, 1, 2);
    put_zeros(out, 4);
    put_le(out, strings[i].size(), 8);
    put_text(out, strings[i]);
    put_zeros(out, round_up(strings[i].size(), 8) - strings[i].size());
  }
  const std::uint64_t free_at = out.size();
  put_zeros(out, 8);
  put_le(out, size - free_at, 8);
  put_zeros(out, size - out.size());
  return out;
}

DenseAttributes build_dense_attributes(const std::vector<PreparedAttribute>& attrs, std::uint64_t a) {
  std::vector<Bytes> msgs;
  std::uint64_t total = 0;
  for (const auto& at : attrs) {
    msgs.push_back(encode_attribute_message(at, 3));
    total += msgs.back().size();
  }
  std::uint64_t block = 512;
  while (block < total + 22) block *= 2;
  std::uint64_t node = 512;
  while (node < 17 * attrs.size() + 10) node *= 2;
  DenseAttributes d;
  Bytes& s = d.storage;
  // Fractal heap header.
  put_text(s, "FRHP");
  s.push_back(0);
  put_le(s, 8, 2);
  put_le(s, 0, 2);
  s.push_back(2);
  put_le(s, 65514, 4);
  put_le(s, 0, 8);
  put_le(s, kUndefinedAddress, 8);
  put_le(s, block - 22 - total, 8);
  put_le(s, kUndefinedAddress, 8);
  put_le(s, block, 8);
  put_le(s, block, 8);
  put_le(s, 0, 8);
  put_le(s, attrs.size(), 8);
  put_zeros(s, 32);
  put_le(s, 4, 2);
  put_le(s, block, 8);
  put_le(s, 65536, 8);
  put_le(s, 40, 2);
  put_le(s, 1, 2);
  put_le(s, a + 146, 8);
  put_le(s, 0, 2);
  put_checksum(s, 0);
  // Root direct block with the attribute messages from byte 22 on.
  const std::size_t blk = s.size();
  put_text(s, "FHDB");
  s.push_back(0);
  put_le(s, a, 8);
  put_le(s, 0, 5);
  put_zeros(s, 4);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ids;
  for (const auto& m : msgs) {
    ids.emplace_back(s.size() - blk, m.size());
    put_bytes(s, m);
  }
  put_zeros(s, blk + block - s.size());
  const std::uint32_t sum = lookup3_checksum(std::span<const std::uint8_t>(s).subspan(blk, block));
  for (int i = 0; i < 4; ++i) s[blk + 18 + i] = static_cast<std::uint8_t>(sum >> (8 * i));
  // Name index: a version-2 B-tree of one leaf, records sorted by name hash then creation order.
  struct Rec {
    std::uint32_t hash;
    std::uint32_t order;
  };
  std::vector<Rec> recs;
  for (std::size_t i = 0; i < attrs.size(); ++i) {
    const auto& n = attrs[i].name;
    recs.push_back({lookup3_checksum(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(n.data()), n.size())),
                    static_cast<std::uint32_t>(i)});
  }
  std::stable_sort(recs.begin(), recs.end(), [](const Rec& x, const Rec& y) {
    return x.hash != y.hash ? x.hash < y.hash : x.order < y.order;
  });
  const std::size_t bt = s.size();
  put_text(s, "BTHD");
  s.push_back(0);
  s.push_back(8);
  put_le(s, node, 4);
  put_le(s, 17, 2);
  put_le(s, 0, 2);
  s.push_back(100);
  s.push_back(40);
  put_le(s, a + 184 + block, 8);
  put_le(s, attrs.size(), 2);
  put_le(s, attrs.size(), 8);
  put_checksum(s, bt);
  const std::size_t leaf = s.size();
  put_text(s, "BTLF");
  s.push_back(0);
  s.push_back(8);
  for (const auto& r : recs) {
    s.push_back(0);
    put_le(s, ids[r.order].first, 5);
    put_le(s, ids[r.order].second, 2);
    s.push_back(0);
    put_le(s, r.order, 4);
    put_le(s, r.hash, 4);
  }
  put_checksum(s, leaf);
  put_zeros(s, leaf + node - s.size());
  Bytes& info = d.attribute_info;
  info = {0, 0};
  put_le(info, a, 8);
  put_le(info, a + 146 + block, 8);
  return d;
}

Bytes write_fixed_array_index(const std::vector<ChunkIndexEntry>& entries, bool filtered, std::uint64_t h) {
  const unsigned z = size_length(entries);
  const std::uint64_t n = entries.size();
  Bytes out;
  put_text(out, "FAHD");
  out.push_back(0);
  out.push_back(filtered ? 1 : 0);
  out.push_back(static_cast<std::uint8_t>(filtered ? 12 + z : 8));
  out.push_back(10);
  put_le(out, n, 8);
  put_le(out, h + 28, 8);
  put_checksum(out, 0);
  const std::size_t db = out.size();
  put_block_prefix(out, "FADB", filtered, h);
  if (n <= 1024) {
    for (const auto& e : entries) put_element(out, &e, filtered, z);
    put_checksum(out, db);
    return out;
  }
  const std::uint64_t pages = (n + 1023) / 1024;
  Bytes bitmap((pages + 7) / 8, 0);
  for (std::uint64_t p = 0; p < pages; ++p) bitmap[p / 8] |= static_cast<std::uint8_t>(0x80 >> (p % 8));
  put_bytes(out, bitmap);
  put_checksum(out, db);
  for (std::uint64_t p = 0; p < pages; ++p) {
    const std::size_t start = out.size();
    for (std::uint64_t i = p * 1024; i < std::min(n, (p + 1) * 1024); ++i) put_element(out, &entries[i], filtered, z);
    put_checksum(out, start);
  }
  return out;
}

namespace {

struct EaBuilder {
  const std::vector<ChunkIndexEntry>& entries;
  bool filtered;
  unsigned z;
  std::uint64_t h;

  const ChunkIndexEntry* at(std::uint64_t i) const { return i < entries.size() ? &entries[i] : nullptr; }

  // A data block of `count` elements starting at entry number `first`; returns the bytes and
  // marks which of its pages hold an entry.
  Bytes data_block(std::uint64_t first, std::uint64_t count, std::vector<bool>& page_used) const {
    Bytes b;
    put_block_prefix(b, "EADB", filtered, h);
    put_le(b, first - 4, 4);
    if (count <= 1024) {
      for (std::uint64_t i = 0; i < count; ++i) put_element(b, at(first + i), filtered, z);
      put_checksum(b, 0);
      return b;
    }
    put_checksum(b, 0);
    const std::uint64_t pages = count / 1024;
    page_used.assign(pages, false);
    for (std::uint64_t p = 0; p < pages; ++p) {
      const std::size_t start = b.size();
      for (std::uint64_t i = 0; i < 1024; ++i) {
        const std::uint64_t idx = first + p * 1024 + i;
        if (idx < entries.size()) page_used[p] = true;
        put_element(b, at(idx), filtered, z);
      }
      put_checksum(b, start);
    }
    return b;
  }
};

}  // namespace

Bytes write_extensible_array_index(const std::vector<ChunkIndexEntry>& entries, bool filtered, std::uint64_t h) {
  const unsigned z = size_length(entries);
  const unsigned e = filtered ? 12 + z : 8;
  const std::uint64_t n = entries.size();
  EaBuilder eb{entries, filtered, z, h};
  const std::uint64_t region_start = h + 72 + 266 + 4 * e;
  Bytes region;
  std::uint64_t nsec = 0, secsize = 0, ndblk = 0, dblksize = 0, nelmts = 4;
  std::vector<std::uint64_t> direct(6, kUndefinedAddress), secondary(25, kUndefinedAddress);
  std::uint64_t u = 4;
  const std::uint64_t direct_sizes[6] = {16, 32, 32, 32, 64, 64};
  std::vector<bool> unused;
  for (int i = 0; i < 6; ++i) {
    if (u < n) {
      Bytes b = eb.data_block(u, direct_sizes[i], unused);
      direct[i] = region_start + region.size();
      ++ndblk;
      dblksize += b.size();
      nelmts += direct_sizes[i];
      put_bytes(region, b);
    }
    u += direct_sizes[i];
  }
  for (unsigned sb = 4; sb <= 28; ++sb) {
    const std::uint64_t nd = std::uint64_t{1} << (sb / 2), ne = std::uint64_t{16} << ((sb + 1) / 2);
    if (u >= n) {
      u += nd * ne;
      continue;
    }
    const std::uint64_t sb_first = u;
    const bool paged = ne > 1024;
    const std::uint64_t pages = paged ? ne / 1024 : 0;
    std::vector<std::uint64_t> addrs(nd, kUndefinedAddress);
    Bytes bitmap(paged ? nd * ((pages + 7) / 8) : 0, 0);
    for (std::uint64_t d = 0; d < nd; ++d, u += ne) {
      if (u >= n) continue;
      std::vector<bool> used;
      Bytes b = eb.data_block(u, ne, used);
      addrs[d] = region_start + region.size();
      ++ndblk;
      dblksize += b.size();
      nelmts += ne;
      put_bytes(region, b);
      for (std::uint64_t p = 0; p < used.size(); ++p)
        if (used[p]) bitmap[(d * pages + p) / 8] |= static_cast<std::uint8_t>(0x80 >> ((d * pages + p) % 8));
    }
    Bytes s;
    put_block_prefix(s, "EASB", filtered, h);
    put_le(s, sb_first - 4, 4);
    put_bytes(s, bitmap);
    for (auto a : addrs) put_le(s, a, 8);
    put_checksum(s, 0);
    secondary[sb - 4] = region_start + region.size();
    ++nsec;
    secsize += s.size();
    put_bytes(region, s);
  }
  Bytes out;
  put_text(out, "EAHD");
  out.push_back(0);
  out.push_back(filtered ? 1 : 0);
  out.push_back(static_cast<std::uint8_t>(e));
  out.push_back(32);
  out.push_back(4);
  out.push_back(16);
  out.push_back(4);
  out.push_back(10);
  put_le(out, nsec, 8);
  put_le(out, secsize, 8);
  put_le(out, ndblk, 8);
  put_le(out, dblksize, 8);
  put_le(out, n, 8);
  put_le(out, nelmts, 8);
  put_le(out, h + 72, 8);
  put_checksum(out, 0);
  const std::size_t ib = out.size();
  put_block_prefix(out, "EAIB", filtered, h);
  for (std::uint64_t i = 0; i < 4; ++i) put_element(out, eb.at(i), filtered, z);
  for (auto a : direct) put_le(out, a, 8);
  for (auto a : secondary) put_le(out, a, 8);
  put_checksum(out, ib);
  put_bytes(out, region);
  return out;
}

}  // namespace zephra::hdf5
