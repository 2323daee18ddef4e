// Reading whole datasets (compact, contiguous, chunked with a decoded-chunk cache) and string
// datasets (variable-length through global heap collections, and fixed-length).
#include <algorithm>
#include <set>

#include "chunk_index.hpp"
#include "zephra/support/checked.hpp"

namespace zephra::hdf5 {
namespace {

using K = Hdf5ErrorKind;

// The body of a header message that must be stored in the header itself. A shared message (flag
// bit 1, as for committed datatypes) holds a reference to another object instead; decoding it as
// the message itself would read garbage.
H5FileResult<std::span<const std::uint8_t>> own_message(const ObjectHeader& h, HeaderMessageKind::Tag tag,
                                                        bool required) {
  const HeaderMessage* m = h.first(tag);
  if (!m) {
    if (required) return make_err(Hdf5FileError::missing(HeaderMessageKind(tag)));
    return std::span<const std::uint8_t>();
  }
  if (m->flags & 0x02) {
    Hdf5Error e = Hdf5Error::of(K::TypeMismatch);
    e.text = fmt("{} message stored in the object header", HeaderMessageKind(tag).display());
    e.text2 = "a shared (committed) message, which is not supported";
    return make_err(Hdf5FileError(std::move(e)));
  }
  return std::span<const std::uint8_t>(m->payload);
}

// `size` bytes at a stored address, checked against the file from the base address on: a view of
// an in-memory image, or one range read of a byte source.
H5Result<StorageBytes> read_range(const Hdf5File& f, std::uint64_t address, std::uint64_t size) {
  if (f.source()) return StorageBytes(ZTRY(read_source_range(*f.source(), f.base_address(), address, size)));
  auto end = checked_add(address, size);
  if (!end) return make_err(Hdf5Error::overflow(address, size));
  const std::uint64_t len = f.image().size(), base = f.base_address();
  if (len < base) return make_err(Hdf5Error::eof(base, len));
  if (*end > len - base) return make_err(Hdf5Error::eof(*end, len - base));
  return StorageBytes(f.image().subspan(base + address, size));
}

// The fill value a dataset stores for elements never written, when it stores one of exactly one
// element's size: the Fill Value message (versions 1 and 2 carry a "defined" byte, version 3 a
// flag bit), else the old Fill Value message. A fill value the file does not define reads as zeros.
std::optional<Bytes> stored_fill_value(const ObjectHeader& h, std::uint64_t element_bytes) {
  auto value_at = [&](std::span<const std::uint8_t> b, std::size_t at) -> std::optional<Bytes> {
    if (at + 4 > b.size()) return std::nullopt;
    const std::uint64_t size = load_le(b.data() + at, 4);
    if (size == 0 || size != element_bytes || at + 4 + size > b.size()) return std::nullopt;
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(at + 4), b.begin() + static_cast<std::ptrdiff_t>(at + 4 + size));
  };
  if (const HeaderMessage* m = h.first(HeaderMessageKind::FillValue); m && !(m->flags & 0x02)) {
    const auto& b = m->payload;
    if (b.size() < 2) return std::nullopt;
    if (b[0] == 3) return (b[1] & 0x20) ? value_at(b, 2) : std::nullopt;
    if (b[0] == 1 || b[0] == 2) return b.size() >= 4 && b[3] != 0 ? value_at(b, 4) : std::nullopt;
    return std::nullopt;
  }
  if (const HeaderMessage* m = h.first(HeaderMessageKind::FillValueOld); m && !(m->flags & 0x02))
    return value_at(m->payload, 0);
  return std::nullopt;
}

std::vector<std::uint64_t> row_strides(const std::vector<std::uint64_t>& d) {
  std::vector<std::uint64_t> s(d.size(), 1);
  for (std::size_t i = d.size(); i-- > 1;) s[i - 1] = s[i] * d[i];
  return s;
}

void copy_chunk_into(std::span<const std::uint8_t> chunk, Bytes& out, const std::vector<std::uint64_t>& offsets,
                     const std::vector<std::uint64_t>& cdims, const std::vector<std::uint64_t>& dims,
                     const std::vector<std::uint64_t>& ostride, const std::vector<std::uint64_t>& cstride,
                     std::uint64_t e, std::size_t rank) {
  if (rank == 0) {
    const std::size_t n = std::min(chunk.size(), out.size());
    if (n) std::memcpy(out.data(), chunk.data(), n);
    return;
  }
  const std::size_t l = rank - 1;
  if (offsets[l] >= dims[l] || e == 0) return;
  const std::uint64_t run = std::min(dims[l] - offsets[l], cdims[l]);
  if (run == 0) return;
  for (std::size_t j = 0; j < l; ++j)
    if (cdims[j] == 0 || offsets[j] >= dims[j]) return;
  std::vector<std::uint64_t> r(l, 0);
  while (true) {
    std::uint64_t cpos = 0, opos = offsets[l];
    bool inside = true;
    for (std::size_t j = 0; j < l; ++j) {
      cpos += r[j] * cstride[j];
      if (offsets[j] + r[j] >= dims[j]) inside = false;
      else opos += (offsets[j] + r[j]) * ostride[j];
    }
    // Rows are visited in storage order, so once a row starts past the chunk's bytes all the
    // following ones do too.
    if (cpos >= chunk.size() / e + (chunk.size() % e != 0)) return;
    if (inside) {
      const std::uint64_t ob = opos * e, cb = cpos * e;
      std::uint64_t n = run * e;
      n = std::min(n, ob < out.size() ? out.size() - ob : 0);
      n = std::min(n, cb < chunk.size() ? chunk.size() - cb : 0);
      n -= n % e;
      if (n) std::memcpy(out.data() + ob, chunk.data() + cb, n);
    }
    std::size_t j = l;
    while (j > 0) {
      --j;
      if (++r[j] < cdims[j]) break;
      r[j] = 0;
      if (j == 0) return;
    }
    if (l == 0) return;
  }
}

H5Result<Bytes> read_raw_data(const Hdf5File& f, const DataLayout& layout, const DataspaceMessage& space,
                              const Hdf5Datatype& type, const std::optional<std::vector<FilterDescription>>& pipeline,
                              const std::optional<Bytes>& fill, ChunkCache& cache) {
  if (f.storage_length() < f.base_address()) return make_err(Hdf5Error::eof(f.base_address(), f.storage_length()));
  const std::uint64_t e = element_size(type);
  auto count = space.element_count();
  if (!count) {
    // The dims product overflowed: report it as the element count times the element size does.
    return make_err(Hdf5Error::overflow(kUndefinedAddress, e));
  }
  const std::uint64_t n = *count;
  if (layout.kind != DataLayout::Kind::Chunked) {
    auto total = checked_mul(n, e);
    if (!total) return make_err(Hdf5Error::overflow(n, e));
    if (n == 0) return Bytes{};
    switch (layout.kind) {
      case DataLayout::Kind::Virtual: return make_err(Hdf5Error::of(K::VirtualLayoutUnsupported));
      case DataLayout::Kind::Compact:
        if (layout.compact_data.size() != *total) return make_err(Hdf5Error::of(K::DataSizeMismatch, *total, layout.compact_data.size()));
        return layout.compact_data;
      default: {
        if (!layout.address) return make_err(Hdf5Error::of(K::ContiguousDataNotAllocated));
        if (!checked_add(*layout.address, layout.size)) return make_err(Hdf5Error::overflow(*layout.address, layout.size));
        if (layout.size != *total) return make_err(Hdf5Error::of(K::DataSizeMismatch, *total, layout.size));
        auto b = ZTRY(read_range(f, *layout.address, layout.size));
        return Bytes(b.begin(), b.end());
      }
    }
  }
  if (!layout.index_address) return make_err(Hdf5Error::chunked("no address for chunked layout"));
  if (layout.chunk_dims.empty()) return make_err(Hdf5Error::chunked("chunked layout has no dimensions"));
  const std::size_t rank = layout.chunk_dims.size() - 1;
  if (space.dims.size() != rank)
    return make_err(Hdf5Error::chunked(fmt("rank mismatch: dataspace has {} dims, layout has {} chunk dims (rank={})",
                                           space.dims.size(), layout.chunk_dims.size(), rank)));
  std::vector<std::uint64_t> cdims(layout.chunk_dims.begin(), layout.chunk_dims.begin() + static_cast<std::ptrdiff_t>(rank));
  for (std::size_t k = 0; k < rank; ++k)
    if (cdims[k] == 0) return make_err(Hdf5Error::chunked(fmt("chunk dimension {} is zero", k)));
  const bool extensible = layout.version == 4 && layout.index_type == 4;
  ChunkGeometry g;
  g.dims = space.dims;
  g.chunk = cdims;
  g.element_size = static_cast<std::uint32_t>(e);
  g.offset_size = f.offset_size();
  g.length_size = f.length_size();
  g.unfiltered_size = e;
  for (auto c : cdims) g.unfiltered_size = saturating_mul(g.unfiltered_size, c);
  // The format keeps chunk sizes in 32 bits; a larger chunk is a damaged layout.
  if (g.unfiltered_size > 0xFFFFFFFFu) return make_err(Hdf5Error::too_large_u32(g.unfiltered_size));
  if (g.unfiltered_size > f.read_limit_bytes())
    return make_err(Hdf5Error::chunked(fmt("chunk of {} bytes exceeds the read limit of {} bytes", g.unfiltered_size, f.read_limit_bytes())));
  g.numbering = chunk_numbering(space.dims, space.max_dims, cdims, extensible);

  std::vector<ChunkRecord> records;
  if (auto snap = cache.index_snapshot()) {
    records = std::move(*snap);
  } else {
    const std::uint64_t idx = *layout.index_address;
    if (layout.version == 3) {
      records = ZTRY(read_chunk_btree_v1(f, idx, layout.chunk_dims.size()));
    } else if (layout.index_type == 1) {
      const std::uint64_t size = layout.filtered_size ? *layout.filtered_size : g.unfiltered_size;
      if (size > 0xFFFFFFFFu) return make_err(Hdf5Error::too_large_u32(size));
      ChunkRecord r;
      r.offsets.assign(rank, 0);
      r.address = idx;
      r.size = static_cast<std::uint32_t>(size);
      r.filter_mask = layout.filtered_size ? layout.filter_mask : 0;
      records.push_back(std::move(r));
    } else if (layout.index_type == 2) {
      records = ZTRY(implicit_chunk_records(f, idx, g));
    } else if (layout.index_type == 3) {
      records = ZTRY(read_fixed_array_chunks(f, idx, g));
    } else if (layout.index_type == 4) {
      records = ZTRY(read_extensible_array_chunks(f, idx, g));
    } else {
      const std::string t = layout.index_type ? fmt("Some({})", *layout.index_type) : std::string("None");
      return make_err(Hdf5Error::chunked(fmt("unsupported chunked layout version={}, index_type={}", layout.version, t)));
    }
    cache.store_index(records, rank);
  }
  auto total = checked_mul(n, e);
  if (!total) return make_err(Hdf5Error::overflow(n, e));
  if (*total > f.read_limit_bytes())
    return make_err(Hdf5Error::chunked(fmt("dataset of {} bytes exceeds the read limit of {} bytes", *total, f.read_limit_bytes())));
  Bytes out(*total, 0);
  // Regions no chunk covers hold the dataset's fill value, as the HDF5 library reads them.
  if (fill && fill->size() == e && std::any_of(fill->begin(), fill->end(), [](std::uint8_t b) { return b != 0; }))
    for (std::uint64_t at = 0; at < *total; at += e) std::memcpy(out.data() + at, fill->data(), e);
  const auto ostride = row_strides(space.dims), cstride = row_strides(cdims);
  const ElementDescriptor desc = ElementDescriptor::of(type, cdims);
  // Each chunk position is read once, and chunks that lie wholly outside the dataset are not read
  // at all: a damaged index that repeats one chunk many times costs no more than a sound one.
  std::set<std::vector<std::uint64_t>> done;
  for (const auto& rec : records) {
    if (rec.offsets.size() < rank) continue;
    std::vector<std::uint64_t> key(rec.offsets.begin(), rec.offsets.begin() + static_cast<std::ptrdiff_t>(rank));
    bool outside = false;
    for (std::size_t k = 0; k < rank; ++k) outside = outside || key[k] >= space.dims[k];
    if (outside || !done.insert(key).second) continue;
    const bool hit = cache.with_entry(key, [&](std::span<const std::uint8_t> data) {
      copy_chunk_into(data, out, key, cdims, space.dims, ostride, cstride, e, rank);
    });
    if (hit) continue;
    auto stored = ZTRY(read_range(f, rec.address, rec.size));
    if (pipeline) {
      Bytes decoded = ZTRY(decode_chunk_filters(stored, *pipeline, rec.filter_mask, desc));
      copy_chunk_into(decoded, out, key, cdims, space.dims, ostride, cstride, e, rank);
      cache.insert(key, std::move(decoded));
    } else {
      copy_chunk_into(stored, out, key, cdims, space.dims, ostride, cstride, e, rank);
      const auto& s = cache.settings();
      if (s.budget >= stored.size() && s.entry_limit > 0) cache.insert(key, Bytes(stored.begin(), stored.end()));
    }
  }
  return out;
}

struct GlobalObject {
  std::uint64_t data = 0, size = 0;
  std::uint16_t index = 0;
};

H5Result<std::vector<GlobalObject>> read_global_heap_collection(const Hdf5File& f, std::uint64_t a) {
  const unsigned l = f.length_size();
  auto h = ZTRY(f.bytes_at(a, l + 8));
  if (std::memcmp(h.data(), "GCOL", 4) != 0) return make_err(Hdf5Error::of(K::InvalidGlobalHeapSignature));
  if (h[4] != 1) return make_err(Hdf5Error::of(K::InvalidGlobalHeapVersion, h[4]));
  const std::uint64_t s = load_le(h.data() + 8, l);
  if (s < l + 8) return make_err(Hdf5Error::vl("global heap collection is smaller than its header"));
  auto e = checked_add(a, s);
  if (!e) return make_err(Hdf5Error::overflow(a, s));
  if (*e > f.storage_length()) return make_err(Hdf5Error::eof(*e, f.storage_length()));
  std::vector<GlobalObject> out;
  std::uint64_t p = a + l + 8;
  const auto collection = ZTRY(f.bytes_at(a, s));
  const std::uint8_t* img = collection.data();  // position p of the file is img[p - a]
  while (p + 2 <= *e) {
    const std::uint16_t index = static_cast<std::uint16_t>(load_le(img + (p - a), 2));
    if (index == 0) break;
    if (p + l + 8 > *e) return make_err(Hdf5Error::eof(p + l + 8, *e));
    const std::uint64_t size = load_le(img + (p - a) + 8, l);
    const std::uint64_t d = p + l + 8;
    auto dend = checked_add(d, size);
    if (!dend) return make_err(Hdf5Error::overflow(d, size));
    if (*dend > *e) return make_err(Hdf5Error::eof(*dend, *e));
    out.push_back({d, size, index});
    const std::uint64_t padded = round_up(size, 8);
    if (padded < size) return make_err(Hdf5Error::overflow(size, 7));
    p = d + padded;
  }
  return out;
}

}  // namespace

ChunkCache::ChunkCache(ChunkCacheSettings s) : settings_(s) { entries_.reserve(std::min<std::uint64_t>(s.entry_limit, 64)); }

void ChunkCache::insert(const std::vector<std::uint64_t>& key, Bytes bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (settings_.budget == 0 || bytes.size() > settings_.budget || settings_.entry_limit == 0) return;
  ++clock_;
  for (auto& e : entries_)
    if (e.key == key) {
      e.stamp = clock_;
      return;
    }
  while (!entries_.empty() && (entries_.size() >= settings_.entry_limit || held_ + bytes.size() > settings_.budget)) {
    std::size_t victim = 0;
    for (std::size_t i = 1; i < entries_.size(); ++i)
      if (entries_[i].stamp < entries_[victim].stamp) victim = i;
    held_ -= entries_[victim].data.size();
    entries_[victim] = std::move(entries_.back());
    entries_.pop_back();
  }
  held_ += bytes.size();
  entries_.push_back(Entry{key, std::move(bytes), clock_});
}

std::optional<std::vector<ChunkRecord>> ChunkCache::index_snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return index_;
}

void ChunkCache::store_index(const std::vector<ChunkRecord>& records, std::size_t rank) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!settings_.index_caching || index_) return;
  std::map<std::vector<std::uint64_t>, ChunkRecord> m;
  for (const auto& r : records) {
    std::vector<std::uint64_t> key(r.offsets.begin(), r.offsets.begin() + static_cast<std::ptrdiff_t>(std::min(rank, r.offsets.size())));
    m[key] = r;
  }
  std::vector<ChunkRecord> v;
  for (auto& [k, r] : m) v.push_back(std::move(r));
  index_ = std::move(v);
}

std::size_t ChunkCache::entry_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

std::uint64_t ChunkCache::held_bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}

H5FileResult<Bytes> Hdf5File::read_dataset(const Hdf5Dataset& ds) const {
  const auto tb = ZTRY(own_message(ds.header, HeaderMessageKind::Datatype, true));
  const Hdf5Datatype type = ZTRY(decode_datatype(tb)).first;
  const auto sb = ZTRY(own_message(ds.header, HeaderMessageKind::Dataspace, true));
  const DataspaceMessage space = ZTRY(decode_dataspace_message(sb, length_size_));
  const auto lb = ZTRY(own_message(ds.header, HeaderMessageKind::DataLayout, true));
  const DataLayout layout = ZTRY(decode_layout_message(lb, offset_size_, length_size_));
  std::optional<std::vector<FilterDescription>> pipeline;
  if (ds.header.first(HeaderMessageKind::FilterPipeline)) {
    const auto pb = ZTRY(own_message(ds.header, HeaderMessageKind::FilterPipeline, true));
    pipeline = ZTRY(decode_filter_pipeline_message(pb));
  }
  const std::optional<Bytes> fill = stored_fill_value(ds.header, element_size(type));
  ChunkCache scratch(cache_settings_);
  return ZTRY(read_raw_data(*this, layout, space, type, pipeline, fill, ds.cache ? *ds.cache : scratch));
}

H5FileResult<std::vector<std::string>> Hdf5File::read_vl_strings(const Hdf5Dataset& ds) const {
  const auto tb = ZTRY(own_message(ds.header, HeaderMessageKind::Datatype, true));
  const Hdf5Datatype type = ZTRY(decode_datatype(tb)).first;
  const bool vl = type.cls == DatatypeClass::VariableLength &&
                  (type.vl_string || (!type.children.empty() && type.children[0].cls == DatatypeClass::String &&
                                      type.children[0].size == 1 && type.children[0].charset == 0));
  std::vector<std::string> out;
  if (!vl) {
    const Bytes raw = ZTRY(read_dataset(ds));
    if (type.cls != DatatypeClass::String) {
      Hdf5Error e = Hdf5Error::of(K::TypeMismatch);
      e.text = "String";
      e.text2 = datatype_class_name(type.cls);
      return make_err(Hdf5FileError(std::move(e)));
    }
    if (type.size == 0) return out;
    for (std::size_t p = 0; p + type.size <= raw.size(); p += type.size) {
      std::size_t len = type.size;
      const std::uint8_t* s = raw.data() + p;
      if (type.padding == 0) {
        len = 0;
        while (len < type.size && s[len] != 0) ++len;
      } else {
        const std::uint8_t pad = type.padding == 1 ? 0 : 0x20;
        while (len > 0 && s[len - 1] == pad) --len;
      }
      out.push_back(utf8_lossy(std::span<const std::uint8_t>(s, len)));
    }
    return out;
  }
  const auto sb = ZTRY(own_message(ds.header, HeaderMessageKind::Dataspace, true));
  const DataspaceMessage space = ZTRY(decode_dataspace_message(sb, length_size_));
  const Bytes raw = ZTRY(read_dataset(ds));
  const std::uint64_t n = space.element_count().value_or(kUndefinedAddress);
  const unsigned o = offset_size_;
  auto need = checked_mul<std::uint64_t>(n, 8 + o);
  if (!need) return make_err(Hdf5FileError(Hdf5Error::overflow(n, 8 + o)));
  if (raw.size() < *need) return make_err(Hdf5FileError(Hdf5Error::eof(*need, raw.size())));
  // Each collection is read once per call; objects are found by index (the first one listed wins).
  std::map<std::uint64_t, std::map<std::uint16_t, GlobalObject>> collections;
  std::uint64_t text_bytes = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint8_t* r = raw.data() + i * (8 + o);
    const std::uint64_t length = load_le(r, 4);
    const bool undefined = all_ones(r + 4, o);
    const std::uint64_t addr = load_le(r + 4, o);
    const std::uint64_t index = load_le(r + 4 + o, 4);
    if (length == 0 && (undefined || addr == 0)) {
      out.emplace_back();
      continue;
    }
    if (undefined) return make_err(Hdf5FileError(Hdf5Error::vl("non-empty VL element has an undefined heap address")));
    const std::uint64_t abs = ZTRY(absolute(addr));
    auto it = collections.find(abs);
    if (it == collections.end()) {
      std::map<std::uint16_t, GlobalObject> objects;
      for (const auto& g : ZTRY(read_global_heap_collection(*this, abs))) objects.emplace(g.index, g);
      it = collections.emplace(abs, std::move(objects)).first;
    }
    if (index > 0xFFFF) return make_err(Hdf5FileError(Hdf5Error::vl(fmt("global heap object index {} does not fit u16", index))));
    auto obj = it->second.find(static_cast<std::uint16_t>(index));
    if (obj == it->second.end()) return make_err(Hdf5FileError(Hdf5Error::of(K::GlobalHeapObjectNotFound, abs, index)));
    const GlobalObject* hit = &obj->second;
    if (hit->size < length)
      return make_err(Hdf5FileError(Hdf5Error::vl(fmt("VL element length {} exceeds global heap object size {}", length, hit->size))));
    // Many elements may name one large object; the texts together stay within the read limit.
    text_bytes += length;
    if (text_bytes > read_limit_)
      return make_err(Hdf5FileError(Hdf5Error::of(K::VlPayloadLimitExceeded, read_limit_, text_bytes)));
    const auto text = ZTRY(bytes_at(hit->data, length));
    out.push_back(utf8_lossy(text));
  }
  return out;
}

}  // namespace zephra::hdf5
