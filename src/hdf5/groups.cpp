// Groups: symbol tables (version-1 B-trees and local heaps), compact and dense link storage
// (fractal heaps indexed by version-2 B-trees) and path resolution.
#include <set>

#include "internal.hpp"
#include "zephra/support/checked.hpp"

namespace zephra::hdf5 {
namespace {

using K = Hdf5ErrorKind;
using Members = std::vector<std::pair<std::string, std::uint64_t>>;

// Hardening: a walk of one tree visits at most this many nodes, so a damaged tree whose nodes
// point back at each other ends with an error instead of running for ever.
constexpr std::size_t kNodeBudget = std::size_t{1} << 16;
constexpr std::uint64_t kMaxCollectedBytes = std::uint64_t{1} << 26;
constexpr std::uint64_t kMaxNameBytes = 65536;

Hdf5Error path_not_found(std::string what) { return Hdf5Error::with_text(K::PathNotFound, std::move(what)); }

unsigned bytes_needed(std::uint64_t v) {
  unsigned n = 1;
  while (n < 8 && (v >> (8 * n)) != 0) ++n;
  return n;
}
unsigned log2_floor(std::uint64_t v) { return v == 0 ? 0 : 63 - static_cast<unsigned>(__builtin_clzll(v)); }

// ---- version-1 B-tree of a symbol-table group ---------------------------------------------------

struct GroupTreeWalk {
  const Hdf5File& f;
  std::size_t visited = 0;
  std::vector<std::uint64_t> snods;

  Result<Unit, Hdf5Error> walk(std::uint64_t stored, int depth, int expected_level) {
    if (depth > 64 || ++visited > kNodeBudget) return make_err(Hdf5Error::of(K::NestingTooDeep));
    const unsigned o = f.offset_size(), l = f.length_size();
    const std::uint64_t at = ZTRY(f.absolute(stored));
    auto head = ZTRY(f.bytes_at(at, 8 + 2 * o));
    if (std::memcmp(head.data(), "TREE", 4) != 0) return make_err(Hdf5Error::of(K::InvalidBTreeV1Signature));
    if (head[4] != 0) return make_err(Hdf5Error::of(K::InvalidBTreeNodeType, head[4]));
    const int level = head[5];
    // A child must sit exactly one level below its parent; anything else is a damaged tree.
    if (expected_level >= 0 && level != expected_level) return make_err(Hdf5Error::of(K::NestingTooDeep));
    const std::uint64_t n = load_le(head.data() + 6, 2);
    auto body = ZTRY(f.bytes_at(at + 8 + 2 * o, (n + 1) * l + n * o));
    for (std::uint64_t j = 0; j < n; ++j) {
      const std::uint64_t child = load_le(body.data() + l + j * (l + o), o);
      if (level == 0) snods.push_back(child);
      else ZTRY(walk(child, depth + 1, level - 1));
    }
    return unit;
  }
};

H5Result<Members> list_symbol_table(const Hdf5File& f, std::uint64_t btree, std::uint64_t heap) {
  const unsigned o = f.offset_size(), l = f.length_size();
  const std::uint64_t heap_at = ZTRY(f.absolute(heap));
  auto hh = ZTRY(f.bytes_at(heap_at, o + 2 * l + 8));
  if (std::memcmp(hh.data(), "HEAP", 4) != 0) return make_err(Hdf5Error::of(K::InvalidLocalHeapSignature));
  if (hh[4] != 0) return make_err(Hdf5Error::of(K::InvalidLocalHeapVersion, hh[4]));
  const std::uint64_t seg_size = load_le(hh.data() + 8, l);
  const std::uint64_t seg_stored = load_le(hh.data() + 8 + 2 * l, o);
  const std::uint64_t seg = ZTRY(f.absolute(seg_stored));
  GroupTreeWalk w{f, 0, {}};
  ZTRY(w.walk(btree, 0, -1));
  const std::uint64_t flen = f.storage_length();
  const std::uint64_t seg_end = std::min(saturating_add(seg, seg_size), flen);
  // The names live in the heap's data segment, fetched once (within the file).
  StorageBytes segment;
  if (seg < seg_end) segment = ZTRY(f.bytes_at(seg, seg_end - seg));
  Members out;
  // A sound tree lists each symbol table node once; names are short. Both bounds keep a damaged
  // group from costing more than a large sound one.
  std::set<std::uint64_t> seen;
  std::uint64_t scanned = 0;
  for (std::uint64_t node : w.snods) {
    if (!seen.insert(node).second) continue;
    const std::uint64_t at = ZTRY(f.absolute(node));
    auto head = ZTRY(f.bytes_at(at, 8));
    if (std::memcmp(head.data(), "SNOD", 4) != 0) return make_err(Hdf5Error::of(K::InvalidSymbolTableNodeSignature));
    if (head[4] != 1) return make_err(Hdf5Error::of(K::InvalidSymbolTableNodeVersion, head[4]));
    const std::uint64_t count = load_le(head.data() + 6, 2);
    auto body = ZTRY(f.bytes_at(at, 8 + count * (2 * o + 24)));
    for (std::uint64_t e = 0; e < count; ++e) {
      const std::uint8_t* p = body.data() + 8 + e * (2 * o + 24);
      const std::uint64_t name_off = load_le(p, o), addr = load_le(p + o, o);
      const std::uint64_t start = saturating_add(seg, name_off);
      if (start >= seg_end) return make_err(Hdf5Error::eof(saturating_add(start, std::uint64_t{1}), flen));
      const std::uint64_t limit = std::min(seg_end, start + kMaxNameBytes);
      const std::uint8_t* first = segment.data() + (start - seg);
      const void* zero = std::memchr(first, 0, limit - start);
      const std::uint64_t end = zero ? start + static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(zero) - first) : limit;
      scanned += end - start + 1;
      if (scanned > kMaxCollectedBytes || out.size() >= kNodeBudget) return make_err(Hdf5Error::of(K::NestingTooDeep));
      if (end == limit && limit < seg_end) return make_err(Hdf5Error::eof(limit + 1, limit));
      if (end == seg_end) return make_err(Hdf5Error::eof(seg_end + 1, seg_end));
      auto name = segment.subspan(start - seg, end - start);
      if (!valid_utf8(name)) return make_err(path_not_found("a symbol-table member name is not valid UTF-8"));
      out.emplace_back(std::string(name.begin(), name.end()), addr);
    }
  }
  return out;
}

// ---- version-2 B-tree --------------------------------------------------------------------------

struct BTreeV2 {
  std::uint8_t type = 0;
  std::uint32_t node_size = 0;
  std::uint16_t record_size = 0, depth = 0;
  std::uint64_t root = 0;
  std::uint16_t root_count = 0;
  std::uint64_t total = 0;
};

H5Result<BTreeV2> read_btree_v2_header(const Hdf5File& f, std::uint64_t stored) {
  const unsigned o = f.offset_size(), l = f.length_size();
  const std::uint64_t at = ZTRY(f.absolute(stored));
  auto h = ZTRY(f.bytes_at(at, 16));
  if (std::memcmp(h.data(), "BTHD", 4) != 0) return make_err(Hdf5Error::of(K::InvalidBTreeV2Signature));
  if (h[4] != 0) return make_err(Hdf5Error::of(K::InvalidBTreeV2Version, h[4]));
  auto full = ZTRY(f.bytes_at(at, 16 + o + 2 + l + 4));
  BTreeV2 t;
  t.type = h[5];
  t.node_size = static_cast<std::uint32_t>(load_le(h.data() + 6, 4));
  t.record_size = static_cast<std::uint16_t>(load_le(h.data() + 10, 2));
  t.depth = static_cast<std::uint16_t>(load_le(h.data() + 12, 2));
  t.root = load_le(full.data() + 16, o);
  t.root_count = static_cast<std::uint16_t>(load_le(full.data() + 16 + o, 2));
  t.total = load_le(full.data() + 18 + o, l);
  const std::uint32_t stored_sum = static_cast<std::uint32_t>(load_le(full.data() + 18 + o + l, 4));
  const std::uint32_t computed = lookup3_checksum(full.subspan(0, 18 + o + l));
  if (stored_sum != computed) return make_err(Hdf5Error::of(K::ChecksumMismatch, stored_sum, computed));
  return t;
}

struct BTreeV2Walk {
  const Hdf5File& f;
  const BTreeV2& t;
  unsigned nrec_width = 1;
  std::vector<unsigned> total_width;  // per level
  std::size_t visited = 0;
  std::uint64_t collected = 0;
  std::vector<Bytes> records;

  Result<Unit, Hdf5Error> node(std::uint64_t stored, std::uint64_t count, unsigned level) {
    if (++visited > kNodeBudget) return make_err(Hdf5Error::of(K::NestingTooDeep));
    const unsigned o = f.offset_size();
    const std::uint64_t at = ZTRY(f.absolute(stored));
    auto head = ZTRY(f.bytes_at(at, 6));
    const char* sig = level == 0 ? "BTLF" : "BTIN";
    if (std::memcmp(head.data(), sig, 4) != 0) return make_err(Hdf5Error::of(K::InvalidBTreeV2Signature));
    const std::uint64_t rs = t.record_size;
    collected += count * rs;
    if (collected > kMaxCollectedBytes) return make_err(Hdf5Error::of(K::NestingTooDeep));
    if (level == 0) {
      auto recs = ZTRY(f.bytes_at(at + 6, count * rs));
      for (std::uint64_t i = 0; i < count; ++i)
        records.emplace_back(recs.begin() + static_cast<std::ptrdiff_t>(i * rs),
                             recs.begin() + static_cast<std::ptrdiff_t>((i + 1) * rs));
      const std::uint64_t sum_at = at + 6 + count * rs;
      if (sum_at + 4 <= f.storage_length()) {
        const auto covered = ZTRY(f.bytes_at(at, 6 + count * rs + 4));
        const std::uint32_t stored_sum = static_cast<std::uint32_t>(load_le(covered.data() + 6 + count * rs, 4));
        const std::uint32_t computed = lookup3_checksum(covered.subspan(0, 6 + count * rs));
        if (stored_sum != computed) return make_err(Hdf5Error::of(K::ChecksumMismatch, stored_sum, computed));
      }
      return unit;
    }
    const unsigned tw = level >= 2 ? total_width[level - 1] : 0;
    const std::uint64_t ptr = o + nrec_width + tw;
    auto body = ZTRY(f.bytes_at(at + 6, count * rs + (count + 1) * ptr));
    for (std::uint64_t i = 0; i <= count; ++i) {
      const std::uint8_t* p = body.data() + count * rs + i * ptr;
      ZTRY(node(load_le(p, o), load_le(p + o, nrec_width), level - 1));
      if (i < count)
        records.emplace_back(body.begin() + static_cast<std::ptrdiff_t>(i * rs),
                             body.begin() + static_cast<std::ptrdiff_t>((i + 1) * rs));
    }
    return unit;
  }
};

H5Result<std::vector<Bytes>> collect_btree_v2_records(const Hdf5File& f, const BTreeV2& t) {
  if (t.total == 0 || t.root_count == 0) return std::vector<Bytes>{};
  // Real trees are a few levels deep; a deeper one is damaged and would only deepen recursion.
  if (t.depth > 32) return make_err(Hdf5Error::of(K::NestingTooDeep));
  BTreeV2Walk w{f, t, 1, {}, 0, 0, {}};
  const std::uint64_t ns = t.node_size, rs = t.record_size;
  const std::uint64_t leaf_max = (rs == 0 || ns < 10 + rs) ? 0 : (ns - 10) / rs;
  w.nrec_width = bytes_needed(leaf_max);
  w.total_width.assign(t.depth + 1u, 0);
  std::uint64_t cum = leaf_max;
  for (unsigned k = 1; k <= t.depth; ++k) {
    const std::uint64_t ptr = f.offset_size() + w.nrec_width + w.total_width[k - 1];
    const std::uint64_t mx = ns < ptr + 10 ? 0 : (ns - ptr - 10) / (ptr + rs);
    cum = saturating_add(mx, saturating_mul(mx + 1, cum));
    w.total_width[k] = bytes_needed(cum);
  }
  ZTRY(w.node(t.root, t.root_count, t.depth));
  return std::move(w.records);
}

// ---- fractal heap ------------------------------------------------------------------------------

struct FractalHeap {
  std::uint16_t id_length = 0, filter_length = 0;
  std::uint32_t max_managed = 0;
  std::optional<std::uint64_t> huge_btree;
  std::uint64_t managed_count = 0;
  std::uint16_t table_width = 0;
  std::uint64_t start_block = 0, max_direct = 0;
  std::uint16_t max_heap_bits = 0, start_rows = 0;
  std::optional<std::uint64_t> root;
  std::uint16_t current_rows = 0;

  unsigned offset_bytes() const { return (max_heap_bits + 7u) / 8u; }
  std::uint64_t row_block(unsigned k) const {
    if (k <= 1) return start_block;
    return k - 1 >= 64 ? kUndefinedAddress : saturating_mul(start_block, std::uint64_t{1} << (k - 1));
  }
  std::uint64_t direct_rows() const {
    if (max_direct == 0) return 2;
    const long d = static_cast<long>(log2_floor(max_direct)) - static_cast<long>(log2_floor(start_block)) + 2;
    return d < 2 ? 2 : static_cast<std::uint64_t>(d);
  }
  std::uint64_t rows_for(std::uint64_t s) const {
    if (s == 0) return 1;
    const long d = static_cast<long>(log2_floor(s)) - (static_cast<long>(log2_floor(start_block)) + log2_floor(table_width)) + 1;
    return d < 1 ? 1 : static_cast<std::uint64_t>(d);
  }
  std::uint64_t span(std::uint64_t rows) const {
    const std::uint64_t sw = saturating_mul<std::uint64_t>(start_block, table_width);
    if (rows <= 1) return sw;
    std::uint64_t total = saturating_mul<std::uint64_t>(2, sw);
    for (std::uint64_t k = 1; k + 2 <= rows; ++k)
      total = saturating_add(total, k >= 64 ? kUndefinedAddress : saturating_mul(sw, std::uint64_t{1} << k));
    return total;
  }
};

H5Result<FractalHeap> read_heap_header(const Hdf5File& f, std::uint64_t stored) {
  const unsigned o = f.offset_size(), l = f.length_size();
  const std::uint64_t at = ZTRY(f.absolute(stored));
  auto avail = ZTRY(f.bytes_up_to(at, 4096));
  Cursor c(avail);
  auto sig = ZTRY(c.bytes(4));
  if (std::memcmp(sig.data(), "FRHP", 4) != 0) return make_err(Hdf5Error::of(K::InvalidFractalHeapSignature));
  const std::uint64_t version = ZTRY(c.u(1));
  if (version != 0) return make_err(Hdf5Error::of(K::InvalidFractalHeapVersion, version));
  FractalHeap h;
  h.id_length = static_cast<std::uint16_t>(ZTRY(c.u(2)));
  h.filter_length = static_cast<std::uint16_t>(ZTRY(c.u(2)));
  ZTRY(c.skip(1));
  h.max_managed = static_cast<std::uint32_t>(ZTRY(c.u(4)));
  ZTRY(c.skip(l));
  h.huge_btree = ZTRY(c.addr(o));
  ZTRY(c.skip(l + o + 3 * l));
  h.managed_count = ZTRY(c.u(l));
  ZTRY(c.skip(4 * l));
  h.table_width = static_cast<std::uint16_t>(ZTRY(c.u(2)));
  h.start_block = ZTRY(c.u(l));
  h.max_direct = ZTRY(c.u(l));
  h.max_heap_bits = static_cast<std::uint16_t>(ZTRY(c.u(2)));
  h.start_rows = static_cast<std::uint16_t>(ZTRY(c.u(2)));
  h.root = ZTRY(c.addr(o));
  h.current_rows = static_cast<std::uint16_t>(ZTRY(c.u(2)));
  if (h.filter_length != 0) ZTRY(c.skip(l + 4 + h.filter_length));
  const std::uint64_t sum_pos = c.pos();
  const std::uint32_t stored_sum = static_cast<std::uint32_t>(ZTRY(c.u(4)));
  const std::uint32_t computed = lookup3_checksum(avail.subspan(0, sum_pos));
  if (stored_sum != computed) return make_err(Hdf5Error::of(K::ChecksumMismatch, stored_sum, computed));
  return h;
}

// `huge_records`: the huge-object B-tree's records, collected on the first huge lookup and kept
// for the following ones of the same listing.
H5Result<Bytes> read_heap_object(const Hdf5File& f, const FractalHeap& h, std::span<const std::uint8_t> id,
                                 std::optional<std::vector<Bytes>>& huge_records) {
  const unsigned o = f.offset_size(), l = f.length_size();
  if (id.empty()) return make_err(Hdf5Error::eof(1, 0));
  const unsigned type = (id[0] >> 4) & 3;
  auto copy = [](std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); };
  if (type == 2) {
    std::uint64_t len, start;
    if (h.id_length < 18) {
      len = (id[0] & 0x0F) + 1u;
      start = 1;
    } else {
      if (id.size() < 2) return make_err(Hdf5Error::eof(2, id.size()));
      len = (id[0] & 0x0F) * 256u + id[1] + 1u;
      start = 2;
    }
    if (start + len > id.size()) return make_err(Hdf5Error::eof(start + len, id.size()));
    return copy(id.subspan(start, len));
  }
  if (type == 3) return make_err(Hdf5Error::of(K::InvalidHeapIdType, 3));
  if (h.filter_length != 0) return make_err(Hdf5Error::of(K::FilteredFractalHeapUnsupported));
  const std::uint64_t v = load_le(id.data() + 1, static_cast<unsigned>(std::min<std::size_t>(id.size() - 1, 8)));
  if (type == 1) {
    if (h.id_length >= 1 + o + l && id.size() >= 1 + o + l) {
      const std::uint64_t addr = load_le(id.data() + 1, o), len = load_le(id.data() + 1 + o, l);
      const std::uint64_t at = ZTRY(f.absolute(addr));
      return copy(ZTRY(f.bytes_at(at, len)));
    }
    if (!h.huge_btree) return make_err(Hdf5Error::of(K::HugeObjectNotFound, v));
    if (!huge_records) {
      const BTreeV2 t = ZTRY(read_btree_v2_header(f, *h.huge_btree));
      huge_records = ZTRY(collect_btree_v2_records(f, t));
    }
    for (const auto& r : *huge_records) {
      if (r.size() < o + 2 * l) continue;
      if (load_le(r.data() + o + l, l) != v) continue;
      const std::uint64_t at = ZTRY(f.absolute(load_le(r.data(), o)));
      return copy(ZTRY(f.bytes_at(at, load_le(r.data() + o, l))));
    }
    return make_err(Hdf5Error::of(K::HugeObjectNotFound, v));
  }
  const unsigned bits = h.max_heap_bits;
  const std::uint64_t offset = bits >= 64 ? v : (v & ((std::uint64_t{1} << bits) - 1));
  std::uint64_t length = 0;
  const unsigned id_bits = static_cast<unsigned>(std::min<std::size_t>(8 * (id.size() - 1), 64));
  if (bits < id_bits) {
    const unsigned lb = id_bits - bits;
    length = (v >> bits) & (lb >= 64 ? kUndefinedAddress : ((std::uint64_t{1} << lb) - 1));
  }
  if (!h.root) return make_err(Hdf5Error::eof(1, 0));
  if (h.current_rows == 0) {
    const std::uint64_t at = ZTRY(f.absolute(*h.root));
    auto s = checked_add(at, offset);
    if (!s) return make_err(Hdf5Error::overflow(at, offset));
    return copy(ZTRY(f.bytes_at(*s, length)));
  }
  std::uint64_t block = *h.root, rows = h.current_rows, heap_off = 0;
  const unsigned t = h.offset_bytes();
  for (int visits = 1;; ++visits) {
    if (visits > 64) return make_err(Hdf5Error::chunked("fractal heap: maximum recursion depth exceeded"));
    const std::uint64_t at = ZTRY(f.absolute(block));
    auto sig = ZTRY(f.bytes_at(at, 4));
    if (std::memcmp(sig.data(), "FHIB", 4) != 0) return make_err(Hdf5Error::of(K::InvalidFractalHeapSignature));
    const std::uint64_t entries_at = at + 5 + o + t;
    const std::uint64_t entry_count = saturating_mul<std::uint64_t>(rows, h.table_width);
    auto entries = ZTRY(f.bytes_at(entries_at, saturating_mul<std::uint64_t>(entry_count, o)));
    const std::uint64_t drows = std::min<std::uint64_t>(rows, h.direct_rows());
    std::uint64_t cur = heap_off;
    bool descended = false;
    for (std::uint64_t k = 0; k < rows && !descended; ++k) {
      const std::uint64_t bs = h.row_block(static_cast<unsigned>(std::min<std::uint64_t>(k, 200)));
      const bool direct = k < drows;
      const std::uint64_t width = direct ? bs : h.span(h.rows_for(bs));
      for (std::uint64_t e = 0; e < h.table_width; ++e) {
        const std::uint8_t* p = entries.data() + (k * h.table_width + e) * o;
        const bool defined = !all_ones(p, o);
        const std::uint64_t end = saturating_add(cur, width);
        if (defined && offset >= cur && offset < end) {
          const std::uint64_t child = load_le(p, o);
          if (direct) {
            const std::uint64_t dat = ZTRY(f.absolute(child));
            const std::uint64_t pos = saturating_add(dat, offset - cur);
            return copy(ZTRY(f.bytes_at(pos, length)));
          }
          block = child;
          rows = h.rows_for(bs);
          heap_off = cur;
          descended = true;
          break;
        }
        cur = end;
      }
    }
    if (!descended) return make_err(Hdf5Error::eof(saturating_add(offset, length), f.storage_length()));
  }
}

// ---- links ---------------------------------------------------------------------------------------

struct LinkInfo {
  std::optional<std::uint64_t> heap, name_index, order_index;
};

H5Result<LinkInfo> decode_link_info(std::span<const std::uint8_t> p, unsigned o) {
  Cursor c(p);
  const std::uint64_t version = ZTRY(c.u(1));
  if (version != 0) return make_err(Hdf5Error::of(K::InvalidLinkInfoVersion, version));
  const std::uint64_t flags = ZTRY(c.u(1));
  if (flags & 1) ZTRY(c.skip(8));
  LinkInfo li;
  li.heap = ZTRY(c.addr(o));
  li.name_index = ZTRY(c.addr(o));
  if (flags & 2) li.order_index = ZTRY(c.addr(o));
  return li;
}

struct LinkMessage {
  std::string name;
  std::uint8_t type = 0;
  std::uint64_t address = 0;
};

H5Result<LinkMessage> decode_link_message(std::span<const std::uint8_t> p, unsigned o) {
  Cursor c(p);
  const std::uint64_t version = ZTRY(c.u(1));
  if (version != 1) return make_err(Hdf5Error::of(K::InvalidLinkMessageVersion, version));
  const std::uint64_t flags = ZTRY(c.u(1));
  LinkMessage m;
  if (flags & 0x08) m.type = static_cast<std::uint8_t>(ZTRY(c.u(1)));
  if (flags & 0x04) ZTRY(c.skip(8));
  if (flags & 0x10) {
    const std::uint64_t cs = ZTRY(c.u(1));
    if (cs > 1) return make_err(Hdf5Error::of(K::InvalidCharacterSet, cs));
  }
  const std::uint64_t name_len = ZTRY(c.u(1u << (flags & 3)));
  m.name = utf8_lossy(ZTRY(c.bytes(name_len)));
  if (m.type == 0) {
    m.address = ZTRY(c.u(o));
  } else if (m.type == 1 || m.type == 64) {
    const std::uint64_t len = ZTRY(c.u(2));
    ZTRY(c.skip(len));
  } else {
    return make_err(Hdf5Error::of(K::InvalidLinkType, m.type));
  }
  return m;
}

}  // namespace

H5Result<Members> Hdf5File::list_group_members(const ObjectHeader& h) const {
  const unsigned o = offset_size_;
  if (const HeaderMessage* st = h.first(HeaderMessageKind::SymbolTable)) {
    if (st->payload.size() < 2 * o) return make_err(Hdf5Error::eof(2 * o, st->payload.size()));
    return list_symbol_table(*this, load_le(st->payload.data(), o), load_le(st->payload.data() + o, o));
  }
  const HeaderMessage* info = h.first(HeaderMessageKind::LinkInfo);
  if (!info && !h.first(HeaderMessageKind::Link)) return make_err(path_not_found("object header is not a group"));
  Members out;
  if (info) {
    const LinkInfo li = ZTRY(decode_link_info(info->payload, o));
    if (li.heap) {
      const FractalHeap heap = ZTRY(read_heap_header(*this, *li.heap));
      if (!li.name_index) return make_err(path_not_found("no B-tree v2 name index"));
      const BTreeV2 t = ZTRY(read_btree_v2_header(*this, *li.name_index));
      const auto records = ZTRY(collect_btree_v2_records(*this, t));
      const std::size_t prefix = t.type == 5 ? 4 : 8;
      std::optional<std::vector<Bytes>> huge_records;
      for (const auto& r : records) {
        if (r.size() < prefix + heap.id_length) continue;
        const Bytes obj = ZTRY(read_heap_object(*this, heap, std::span<const std::uint8_t>(r).subspan(prefix, heap.id_length), huge_records));
        const LinkMessage m = ZTRY(decode_link_message(obj, o));
        if (m.type == 0) out.emplace_back(m.name, m.address);
      }
      return out;
    }
  }
  for (const auto& msg : h.messages) {
    if (msg.kind.tag != HeaderMessageKind::Link) continue;
    const LinkMessage m = ZTRY(decode_link_message(msg.payload, o));
    if (m.type == 0) out.emplace_back(m.name, m.address);
  }
  return out;
}

H5FileResult<Hdf5Dataset> Hdf5File::open_path(std::string_view path) const {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    parts.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  ObjectHeader header = ZTRY(parse_object_header(root_));
  std::uint64_t at = root_;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const Members members = ZTRY(list_group_members(header));
    const std::pair<std::string, std::uint64_t>* hit = nullptr;
    for (const auto& m : members)
      if (m.first == parts[i]) {
        hit = &m;
        break;
      }
    if (!hit) return make_err(Hdf5FileError(path_not_found(parts[i])));
    at = ZTRY(absolute(hit->second));
    header = ZTRY(parse_object_header(at));
  }
  if (!header.first(HeaderMessageKind::DataLayout)) return make_err(Hdf5FileError::not_a_dataset(std::string(path)));
  Hdf5Dataset ds;
  ds.file = shared_from_this();
  ds.header = std::move(header);
  ds.header_address = at;
  ds.cache = std::make_unique<ChunkCache>(cache_settings_);
  return ds;
}

}  // namespace zephra::hdf5
