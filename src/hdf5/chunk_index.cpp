// Chunk indexes on the reading side: version-1 B-trees, single chunk, implicit, Fixed Array and
// Extensible Array. Each returns one ChunkRecord per stored chunk.
#include "chunk_index.hpp"

#include "zephra/support/checked.hpp"

namespace zephra::hdf5 {
namespace {

using K = Hdf5ErrorKind;
constexpr std::size_t kNodeBudget = std::size_t{1} << 16;

unsigned log2_pow(std::uint64_t v) { return v == 0 ? 0 : static_cast<unsigned>(__builtin_ctzll(v)); }
std::uint64_t pow2_sat(std::uint64_t k) { return k >= 64 ? kUndefinedAddress : std::uint64_t{1} << k; }

struct ElementReader {
  const Hdf5File& f;
  const ChunkGeometry& g;
  bool filtered;
  std::uint64_t w;
  std::vector<ChunkRecord>& out;

  // Decodes the element at absolute position `at` as element index i.
  Result<Unit, Hdf5Error> element(std::uint64_t at, std::uint64_t i) {
    const unsigned o = g.offset_size;
    auto b = ZTRY(f.bytes_at(at, w));
    if (all_ones(b.data(), o)) return unit;
    ChunkRecord r;
    r.address = load_le(b.data(), o);
    std::uint64_t size;
    if (filtered) {
      if (w < o + 4u || w - o - 4 > 8) return make_err(Hdf5Error::chunked("invalid variable-length size"));
      size = load_le(b.data() + o, static_cast<unsigned>(w - o - 4));
      r.filter_mask = static_cast<std::uint32_t>(load_le(b.data() + w - 4, 4));
    } else {
      size = g.unfiltered_size;
    }
    if (size > 0xFFFFFFFFu) return make_err(Hdf5Error::too_large_u32(size));
    r.size = static_cast<std::uint32_t>(size);
    r.offsets = g.offsets_of(i);
    out.push_back(std::move(r));
    return unit;
  }
};

}  // namespace

std::optional<std::uint64_t> ChunkNumbering::index_of(const std::vector<std::uint64_t>& coords) const {
  std::uint64_t idx = 0;
  for (std::size_t p = 0; p < order.size(); ++p) {
    auto m = checked_mul(idx, extents[p]);
    if (!m) return std::nullopt;
    auto s = checked_add(*m, coords[order[p]]);
    if (!s) return std::nullopt;
    idx = *s;
  }
  return idx;
}

std::vector<std::uint64_t> ChunkNumbering::coords_of(std::uint64_t index) const {
  std::vector<std::uint64_t> c(order.size(), 0);
  for (std::size_t p = order.size(); p-- > 0;) {
    // The slowest place takes the whole quotient, so an index past the grid maps past it too.
    if (p == 0 || extents[p] == 0) {
      c[order[p]] = index;
      index = 0;
    } else {
      c[order[p]] = index % extents[p];
      index /= extents[p];
    }
  }
  return c;
}

ChunkNumbering chunk_numbering(const std::vector<std::uint64_t>& dims,
                               const std::optional<std::vector<std::uint64_t>>& max_dims,
                               const std::vector<std::uint64_t>& chunk, bool extensible) {
  ChunkNumbering n;
  const std::size_t r = dims.size();
  std::vector<std::uint64_t> ext(r);
  std::optional<std::size_t> unlimited;
  for (std::size_t k = 0; k < r; ++k) {
    std::uint64_t e = dims[k];
    if (max_dims && k < max_dims->size()) {
      if ((*max_dims)[k] == kUnlimited) {
        if (!unlimited) unlimited = k;
      } else {
        e = std::max(e, (*max_dims)[k]);
      }
    }
    const std::uint64_t c = k < chunk.size() ? chunk[k] : 1;
    ext[k] = c == 0 ? 0 : e / c + (e % c != 0);
  }
  for (std::size_t k = 0; k < r; ++k) n.order.push_back(k);
  if (extensible && unlimited && *unlimited != 0) {
    n.order.erase(n.order.begin() + static_cast<std::ptrdiff_t>(*unlimited));
    n.order.insert(n.order.begin(), *unlimited);
  }
  for (std::size_t p = 0; p < r; ++p) n.extents.push_back(ext[n.order[p]]);
  return n;
}

std::vector<std::uint64_t> ChunkGeometry::offsets_of(std::uint64_t i) const {
  auto c = numbering.coords_of(i);
  for (std::size_t k = 0; k < c.size(); ++k) c[k] = saturating_mul<std::uint64_t>(c[k], chunk[k]);
  return c;
}

std::uint64_t ChunkGeometry::chunk_count() const {
  std::uint64_t n = 1;
  for (auto e : numbering.extents) n = saturating_mul(n, e);
  return n;
}

H5Result<std::vector<ChunkRecord>> read_chunk_btree_v1(const Hdf5File& f, std::uint64_t root, std::size_t dimensionality) {
  const unsigned o = f.offset_size();
  const std::uint64_t key = 8 + 8 * static_cast<std::uint64_t>(dimensionality);
  std::vector<ChunkRecord> out;
  std::size_t visited = 0;
  // Levels strictly decrease from parent to child, so a walk is at most 256 levels deep.
  auto walk = [&](auto&& self, std::uint64_t stored, int depth, int expected) -> Result<Unit, Hdf5Error> {
    if (depth > 64) return make_err(Hdf5Error::chunked("chunk B-tree nested too deeply"));
    if (++visited > kNodeBudget) return make_err(Hdf5Error::chunked("chunk B-tree has too many nodes"));
    const std::uint64_t at = ZTRY(f.absolute(stored));
    auto head = ZTRY(f.bytes_at(at, 8 + 2 * o));
    if (std::memcmp(head.data(), "TREE", 4) != 0) return make_err(Hdf5Error::of(K::InvalidBTreeV1Signature));
    if (head[4] != 1) return make_err(Hdf5Error::of(K::InvalidBTreeNodeType, head[4]));
    const int level = head[5];
    if (expected >= 0 && level != expected)
      return make_err(Hdf5Error::chunked(fmt("chunk B-tree node of level {} below a node of level {}", level, expected + 1)));
    const std::uint64_t n = load_le(head.data() + 6, 2);
    auto body = ZTRY(f.bytes_at(at + 8 + 2 * o, n * (key + o) + key));
    for (std::uint64_t j = 0; j < n; ++j) {
      const std::uint8_t* k = body.data() + j * (key + o);
      const std::uint64_t child = load_le(k + key, o);
      if (level > 0) {
        ZTRY(self(self, child, depth + 1, level - 1));
        continue;
      }
      ChunkRecord r;
      r.size = static_cast<std::uint32_t>(load_le(k, 4));
      r.filter_mask = static_cast<std::uint32_t>(load_le(k + 4, 4));
      for (std::size_t d = 0; d < dimensionality; ++d) r.offsets.push_back(load_le(k + 8 + 8 * d, 8));
      r.address = child;
      out.push_back(std::move(r));
    }
    return unit;
  };
  ZTRY(walk(walk, root, 0, -1));
  return out;
}

H5Result<std::vector<ChunkRecord>> implicit_chunk_records(const Hdf5File& f, std::uint64_t address, const ChunkGeometry& g) {
  if (g.unfiltered_size > 0xFFFFFFFFu) return make_err(Hdf5Error::too_large_u32(g.unfiltered_size));
  const std::uint64_t n = g.chunk_count();
  // Every chunk of an implicit index exists, one after another; they must all lie in the file,
  // which also bounds the number of records we make.
  const std::uint64_t total = saturating_mul(n, g.unfiltered_size);
  const std::uint64_t at = ZTRY(f.absolute(address));
  ZTRY(f.check_range(at, total));
  std::vector<ChunkRecord> out;
  for (std::uint64_t i = 0; i < n; ++i) {
    ChunkRecord r;
    r.offsets = g.offsets_of(i);
    r.address = address + i * g.unfiltered_size;
    r.size = static_cast<std::uint32_t>(g.unfiltered_size);
    out.push_back(std::move(r));
  }
  return out;
}

H5Result<std::vector<ChunkRecord>> read_fixed_array_chunks(const Hdf5File& f, std::uint64_t address, const ChunkGeometry& g) {
  const unsigned o = g.offset_size, l = g.length_size;
  const std::uint64_t at = ZTRY(f.absolute(address));
  auto h = ZTRY(f.bytes_at(at, 12 + l + o));
  if (std::memcmp(h.data(), "FAHD", 4) != 0) return make_err(Hdf5Error::chunked("invalid Fixed Array header signature"));
  if (h[4] != 0) return make_err(Hdf5Error::chunked(fmt("unsupported Fixed Array header version: {}", h[4])));
  const bool filtered = h[5] != 0;
  const std::uint64_t entry_size = h[6], page_bits = h[7];
  const std::uint64_t n = load_le(h.data() + 8, l);
  const std::uint64_t db = ZTRY(f.absolute(load_le(h.data() + 8 + l, o)));
  auto pre = ZTRY(f.bytes_at(db, o + 6));
  if (std::memcmp(pre.data(), "FADB", 4) != 0) return make_err(Hdf5Error::chunked("invalid Fixed Array data block signature"));
  std::uint64_t w = o;
  if (filtered) {
    if (entry_size < o + 4u) return make_err(Hdf5Error::chunked("Fixed Array element size too small"));
    w = entry_size;
  }
  std::vector<ChunkRecord> out;
  ElementReader er{f, g, filtered, w, out};
  const std::uint64_t prefix = db + o + 6;
  const std::uint64_t page = pow2_sat(page_bits);
  if (page >= n) {
    auto mul = checked_mul(n, w);
    if (!mul) return make_err(Hdf5Error::overflow(n, w));
    ZTRY(f.check_range(prefix, *mul));
    for (std::uint64_t i = 0; i < n; ++i) ZTRY(er.element(prefix + i * w, i));
    return out;
  }
  const std::uint64_t pages = n / page + (n % page != 0);
  const std::uint64_t bitmap_len = pages / 8 + (pages % 8 != 0);
  auto bitmap = ZTRY(f.bytes_at(prefix, bitmap_len + 4));
  auto pw = checked_mul(page, w);
  if (!pw || *pw >= kUndefinedAddress - 4) return make_err(Hdf5Error::overflow(page, w));
  const std::uint64_t stride = *pw + 4;
  for (std::uint64_t p = 0; p < pages; ++p) {
    if (!(bitmap[p / 8] & (0x80 >> (p % 8)))) continue;
    auto off = checked_mul(p, stride);
    if (!off) return make_err(Hdf5Error::overflow(p, stride));
    const std::uint64_t start = saturating_add(prefix + bitmap_len + 4, *off);
    const std::uint64_t count = std::min(page, n - p * page);
    ZTRY(f.check_range(start, saturating_mul(count, w)));
    for (std::uint64_t j = 0; j < count; ++j) ZTRY(er.element(start + j * w, p * page + j));
  }
  return out;
}

H5Result<std::vector<ChunkRecord>> read_extensible_array_chunks(const Hdf5File& f, std::uint64_t address,
                                                                 const ChunkGeometry& g) {
  const unsigned o = g.offset_size, l = g.length_size;
  const std::uint64_t at = ZTRY(f.absolute(address));
  auto h = ZTRY(f.bytes_at(at, 16 + 6 * l + o));
  if (std::memcmp(h.data(), "EAHD", 4) != 0) return make_err(Hdf5Error::chunked("invalid Extensible Array header signature"));
  if (h[4] != 0) return make_err(Hdf5Error::chunked(fmt("unsupported Extensible Array header version: {}", h[4])));
  const bool filtered = h[5] != 0;
  const std::uint64_t elem_size = h[6], max_bits = h[7], idx_elems = h[8], db_min = h[9], sb_min_ptrs = h[10],
                      page_bits = h[11];
  const std::uint64_t max_index_set = load_le(h.data() + 12 + 4 * l, l);
  const std::uint64_t iblock = ZTRY(f.absolute(load_le(h.data() + 12 + 6 * l, o)));
  std::uint64_t w = o;
  if (filtered) {
    if (elem_size < o + 4u) return make_err(Hdf5Error::chunked("Extensible Array element size too small"));
    w = elem_size;
  }
  const std::uint64_t t_end = std::min(g.chunk_count(), max_index_set);
  std::vector<ChunkRecord> out;
  ElementReader er{f, g, filtered, w, out};
  auto ipre = ZTRY(f.bytes_at(iblock, o + 6));
  if (std::memcmp(ipre.data(), "EAIB", 4) != 0) return make_err(Hdf5Error::chunked("invalid Extensible Array index block signature"));
  std::uint64_t pos = iblock + o + 6;
  for (std::uint64_t i = 0; i < std::min(t_end, idx_elems); ++i) ZTRY(er.element(pos + i * w, i));
  if (idx_elems >= t_end) return out;
  pos += idx_elems * w;
  const unsigned block_offset_size = static_cast<unsigned>((max_bits + 7) / 8);
  const std::uint64_t dbm = db_min == 0 ? 1 : db_min;
  const long diff = static_cast<long>(max_bits) - static_cast<long>(log2_pow(dbm));
  const std::uint64_t s = diff < 0 ? 1 : static_cast<std::uint64_t>(diff) + 1;
  auto sb_blocks = [&](std::uint64_t u) { return pow2_sat(u / 2); };
  auto sb_elems = [&](std::uint64_t u) { return saturating_mul(pow2_sat((u + 1) / 2), db_min); };
  const std::uint64_t d_direct = std::min<std::uint64_t>(2 * log2_pow(sb_min_ptrs), s);
  const std::uint64_t page = pow2_sat(page_bits);
  std::uint64_t run = idx_elems;

  auto unpaged = [&](std::uint64_t addr, std::uint64_t count, std::uint64_t first) -> Result<Unit, Hdf5Error> {
    const std::uint64_t a = ZTRY(f.absolute(addr));
    auto pre = ZTRY(f.bytes_at(a, o + 6 + block_offset_size));
    if (std::memcmp(pre.data(), "EADB", 4) != 0) return make_err(Hdf5Error::chunked("invalid Extensible Array data block signature"));
    const std::uint64_t take = std::min(count, t_end - first);
    const std::uint64_t e0 = a + o + 6 + block_offset_size;
    ZTRY(f.check_range(e0, saturating_mul(take, w)));
    for (std::uint64_t j = 0; j < take; ++j) ZTRY(er.element(e0 + j * w, first + j));
    return unit;
  };

  // Data blocks addressed by the index block.
  std::uint64_t direct_blocks = 0;
  for (std::uint64_t u = 0; u < d_direct; ++u) direct_blocks = saturating_add(direct_blocks, sb_blocks(u));
  const auto direct = ZTRY(f.bytes_at(pos, saturating_mul<std::uint64_t>(direct_blocks, o)));
  {
    std::uint64_t k = 0;
    for (std::uint64_t u = 0; u < d_direct; ++u)
      for (std::uint64_t b = 0; b < sb_blocks(u); ++b, ++k) {
        if (run >= t_end) return out;
        const std::uint8_t* p = direct.data() + k * o;
        if (!all_ones(p, o)) ZTRY(unpaged(load_le(p, o), sb_elems(u), run));
        run = saturating_add(run, sb_elems(u));
      }
  }
  pos += direct_blocks * o;
  for (std::uint64_t u = d_direct; u < s; ++u) {
    if (run >= t_end) break;
    auto addr_bytes = f.bytes_at(pos + (u - d_direct) * o, o);
    if (!addr_bytes) break;  // the list of secondary blocks runs past the image: stop quietly
    const std::uint64_t nd = sb_blocks(u), ne = sb_elems(u);
    if (all_ones(addr_bytes->data(), o)) {
      run = saturating_add(run, saturating_mul(nd, ne));
      continue;
    }
    const std::uint64_t sa = ZTRY(f.absolute(load_le(addr_bytes->data(), o)));
    auto spre = ZTRY(f.bytes_at(sa, o + 6 + block_offset_size));
    if (std::memcmp(spre.data(), "EASB", 4) != 0) return make_err(Hdf5Error::chunked("invalid Extensible Array super block signature"));
    const bool paged = ne > page;
    const std::uint64_t pages_per = paged ? ne / page : 0;
    const std::uint64_t bm_per = paged ? pages_per / 8 + (pages_per % 8 != 0) : 0;
    const std::uint64_t bm_at = sa + o + 6 + block_offset_size;
    const std::uint64_t bm_len = saturating_mul(nd, bm_per);
    auto bitmap = ZTRY(f.bytes_at(bm_at, bm_len));
    const std::uint64_t addrs_at = bm_at + bm_len;
    auto addrs = ZTRY(f.bytes_at(addrs_at, saturating_mul<std::uint64_t>(nd, o)));
    for (std::uint64_t k = 0; k < nd; ++k) {
      if (run >= t_end) break;
      const std::uint8_t* p = addrs.data() + k * o;
      if (!all_ones(p, o)) {
        if (!paged) {
          ZTRY(unpaged(load_le(p, o), ne, run));
        } else {
          const std::uint64_t a = ZTRY(f.absolute(load_le(p, o)));
          auto pre = ZTRY(f.bytes_at(a, o + 6 + block_offset_size + 4));
          if (std::memcmp(pre.data(), "EADB", 4) != 0)
            return make_err(Hdf5Error::chunked("invalid Extensible Array data block signature"));
          auto pw = checked_mul(page, w);
          if (!pw || *pw >= kUndefinedAddress - 4) return make_err(Hdf5Error::overflow(page, w));
          const std::uint64_t stride = *pw + 4;
          const std::uint64_t first_page = a + o + 6 + block_offset_size + 4;
          for (std::uint64_t pg = 0; pg < pages_per; ++pg) {
            const std::uint64_t first = saturating_add(run, saturating_mul(pg, page));
            if (first >= t_end) break;
            const std::uint64_t bit = k * pages_per + pg;
            if (!(bitmap[bit / 8] & (0x80 >> (bit % 8)))) continue;
            const std::uint64_t start = saturating_add(first_page, saturating_mul(pg, stride));
            const std::uint64_t take = std::min(page, t_end - first);
            ZTRY(f.check_range(start, saturating_mul(take, w)));
            for (std::uint64_t j = 0; j < take; ++j) ZTRY(er.element(start + j * w, first + j));
          }
        }
      }
      run = saturating_add(run, ne);
    }
  }
  return out;
}

}  // namespace zephra::hdf5
