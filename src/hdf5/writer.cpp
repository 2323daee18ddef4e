// The writer: a file described in memory (groups, datasets, attributes) is validated, measured,
// placed and serialised in one pass as a complete "v1.10" image.
#include <algorithm>
#include <unordered_map>

#include "zephra/support/checked.hpp"
#include "zephra/support/format.hpp"
#include "internal.hpp"

namespace zephra::hdf5 {

// ---- builder -----------------------------------------------------------------------------------

namespace {

Hdf5Attribute attr(std::string n, Hdf5Attribute::Kind k) {
  Hdf5Attribute a;
  a.name = std::move(n);
  a.kind = k;
  return a;
}

template <class T>
Bytes le_bytes(std::span<const T> v) {
  Bytes out;
  out.reserve(v.size() * sizeof(T));
  for (const T& x : v) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &x, sizeof(T));
    put_le(out, bits, sizeof(T));
  }
  return out;
}

constexpr std::size_t kMaxHeapObjects = 65535;

}  // namespace

Hdf5Attribute Hdf5Attribute::f64(std::string n, double v) { auto a = attr(std::move(n), Kind::F64); a.f64s = {v}; return a; }
Hdf5Attribute Hdf5Attribute::f64_array(std::string n, std::vector<double> v) { auto a = attr(std::move(n), Kind::F64Array); a.f64s = std::move(v); return a; }
Hdf5Attribute Hdf5Attribute::i32(std::string n, std::int32_t v) { auto a = attr(std::move(n), Kind::I32); a.i64s = {v}; return a; }
Hdf5Attribute Hdf5Attribute::i64(std::string n, std::int64_t v) { auto a = attr(std::move(n), Kind::I64); a.i64s = {v}; return a; }
Hdf5Attribute Hdf5Attribute::i64_array(std::string n, std::vector<std::int64_t> v) { auto a = attr(std::move(n), Kind::I64Array); a.i64s = std::move(v); return a; }
Hdf5Attribute Hdf5Attribute::u32(std::string n, std::uint32_t v) { auto a = attr(std::move(n), Kind::U32); a.u = v; return a; }
Hdf5Attribute Hdf5Attribute::u64(std::string n, std::uint64_t v) { auto a = attr(std::move(n), Kind::U64); a.u = v; return a; }
Hdf5Attribute Hdf5Attribute::utf8(std::string n, std::string v) { auto a = attr(std::move(n), Kind::Utf8String); a.texts = {std::move(v)}; return a; }
Hdf5Attribute Hdf5Attribute::utf8_array(std::string n, std::vector<std::string> v) { auto a = attr(std::move(n), Kind::Utf8StringArray); a.texts = std::move(v); return a; }
Hdf5Attribute Hdf5Attribute::ascii(std::string n, std::string v) { auto a = attr(std::move(n), Kind::AsciiString); a.texts = {std::move(v)}; return a; }
Hdf5Attribute Hdf5Attribute::ascii_array(std::string n, std::vector<std::string> v) { auto a = attr(std::move(n), Kind::AsciiStringArray); a.texts = std::move(v); return a; }
Hdf5Attribute Hdf5Attribute::vl_string_array(std::string n, std::vector<std::string> v) { auto a = attr(std::move(n), Kind::VlStringArray); a.texts = std::move(v); return a; }

Hdf5DatasetSpec& Hdf5DatasetSpec::set_shape(std::vector<std::uint64_t> extents) {
  shape = std::move(extents);
  return *this;
}

namespace {
Hdf5DatasetSpec& set_typed(Hdf5DatasetSpec& d, Hdf5Datatype t, Bytes data, std::uint64_t count) {
  d.datatype = std::move(t);
  d.data = std::move(data);
  d.staged_strings.reset();
  if (!d.shape) d.shape = std::vector<std::uint64_t>{count};
  return d;
}
}  // namespace

Hdf5DatasetSpec& Hdf5DatasetSpec::set_u8(std::span<const std::uint8_t> b) { return set_typed(*this, Hdf5Datatype::fixed(1, false), Bytes(b.begin(), b.end()), b.size()); }
Hdf5DatasetSpec& Hdf5DatasetSpec::set_f64(std::span<const double> v) { return set_typed(*this, Hdf5Datatype::ieee_f64(), le_bytes(v), v.size()); }
Hdf5DatasetSpec& Hdf5DatasetSpec::set_i32(std::span<const std::int32_t> v) { return set_typed(*this, Hdf5Datatype::fixed(4, true), le_bytes(v), v.size()); }
Hdf5DatasetSpec& Hdf5DatasetSpec::set_i64(std::span<const std::int64_t> v) { return set_typed(*this, Hdf5Datatype::fixed(8, true), le_bytes(v), v.size()); }
Hdf5DatasetSpec& Hdf5DatasetSpec::set_u64(std::span<const std::uint64_t> v) { return set_typed(*this, Hdf5Datatype::fixed(8, false), le_bytes(v), v.size()); }
Hdf5DatasetSpec& Hdf5DatasetSpec::set_typed_bytes(Hdf5Datatype type, Bytes bytes, std::uint64_t count) {
  return set_typed(*this, std::move(type), std::move(bytes), count);
}

Hdf5DatasetSpec& Hdf5DatasetSpec::set_vl_strings(const std::vector<std::string>& texts) {
  Hdf5StagedStrings s;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    put_le(s.descriptors, texts[i].size(), 4);
    put_le(s.descriptors, 0, 8);
    put_le(s.descriptors, i + 1, 4);
  }
  if (!texts.empty() && texts.size() <= kMaxHeapObjects) s.collection = build_global_heap_collection(texts);
  s.present.assign(texts.size(), true);
  Bytes data = s.descriptors;
  set_typed(*this, Hdf5Datatype::vl_utf8_string(), std::move(data), texts.size());
  staged_strings = std::move(s);
  return *this;
}

Hdf5DatasetSpec& Hdf5DatasetSpec::set_object_refs(std::vector<Hdf5ObjectRef> refs) {
  Hdf5Datatype t;
  t.cls = DatatypeClass::Reference;
  t.size = 8;
  t.reference_type = 0;
  const std::uint64_t n = refs.size();
  set_typed(*this, std::move(t), Bytes(8 * n, 0), n);
  object_refs = std::move(refs);
  return *this;
}

bool Hdf5DatasetSpec::is_chunked() const {
  return chunk_shape || deflate || scale_offset || shuffle || fletcher32 || max_shape || verbatim;
}

Hdf5DatasetSpec& Hdf5Group::add_dataset(std::string n) {
  datasets.emplace_back();
  datasets.back().name = std::move(n);
  return datasets.back();
}
Hdf5Group& Hdf5Group::add_group(std::string n) {
  groups.emplace_back(std::move(n));
  return groups.back();
}
Hdf5DatasetSpec& Hdf5Writer::add_dataset(std::string n) {
  datasets.emplace_back();
  datasets.back().name = std::move(n);
  return datasets.back();
}
Hdf5Group& Hdf5Writer::add_group(std::string n) {
  groups.emplace_back(std::move(n));
  return groups.back();
}

// ---- preparation ------------------------------------------------------------------------------

namespace {

using K = Hdf5ErrorKind;

Hdf5Error serialization(std::string t) { return Hdf5Error::with_text(K::SerializationFailed, std::move(t)); }

struct AttrSet {
  std::vector<PreparedAttribute> attrs;
  std::vector<std::pair<std::size_t, Bytes>> heaps;  // (attribute position, collection)
  bool dense() const { return attrs.size() > 8; }
};

H5Result<AttrSet> prepare_attributes(const std::vector<Hdf5Attribute>& list) {
  using AK = Hdf5Attribute::Kind;
  AttrSet set;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& a = list[i];
    PreparedAttribute p;
    p.name = a.name;
    auto one_dim = [&](std::size_t n) { p.space = OutDataspace{{n}, std::nullopt, 1}; };
    p.space = OutDataspace{{}, std::nullopt, 0};
    auto first_f = [&] { return a.f64s.empty() ? 0.0 : a.f64s[0]; };
    auto first_i = [&] { return a.i64s.empty() ? std::int64_t{0} : a.i64s[0]; };
    auto first_t = [&] { return a.texts.empty() ? std::string() : a.texts[0]; };
    auto strings = [&](std::uint8_t cs, bool array) {
      if (!array) {
        const std::string t = first_t();
        p.type = Hdf5Datatype::fixed_string(static_cast<std::uint32_t>(t.size()), 1, cs);
        put_text(p.data, t);
        return;
      }
      std::size_t w = 0;
      for (const auto& t : a.texts) w = std::max(w, t.size());
      p.type = Hdf5Datatype::fixed_string(static_cast<std::uint32_t>(w), 1, cs);
      for (const auto& t : a.texts) {
        put_text(p.data, t);
        put_zeros(p.data, w - t.size());
      }
      one_dim(a.texts.size());
    };
    switch (a.kind) {
      case AK::F64: p.type = Hdf5Datatype::ieee_f64(); p.data = le_bytes(std::span<const double>(std::vector<double>{first_f()})); break;
      case AK::F64Array: p.type = Hdf5Datatype::ieee_f64(); p.data = le_bytes(std::span<const double>(a.f64s)); one_dim(a.f64s.size()); break;
      case AK::I32: p.type = Hdf5Datatype::fixed(4, true); put_le(p.data, static_cast<std::uint64_t>(first_i()), 4); break;
      case AK::I64: p.type = Hdf5Datatype::fixed(8, true); put_le(p.data, static_cast<std::uint64_t>(first_i()), 8); break;
      case AK::I64Array: p.type = Hdf5Datatype::fixed(8, true); p.data = le_bytes(std::span<const std::int64_t>(a.i64s)); one_dim(a.i64s.size()); break;
      case AK::U32: p.type = Hdf5Datatype::fixed(4, false); put_le(p.data, a.u, 4); break;
      case AK::U64: p.type = Hdf5Datatype::fixed(8, false); put_le(p.data, a.u, 8); break;
      case AK::Utf8String: strings(1, false); break;
      case AK::Utf8StringArray: strings(1, true); break;
      case AK::AsciiString: strings(0, false); break;
      case AK::AsciiStringArray: strings(0, true); break;
      case AK::VlStringArray: {
        if (a.texts.size() > kMaxHeapObjects) return make_err(Hdf5Error::of(K::VlElementLimitExceeded, kMaxHeapObjects, a.texts.size()));
        p.type = Hdf5Datatype::vl_ascii_sequence();
        for (std::size_t j = 0; j < a.texts.size(); ++j) {
          put_le(p.data, a.texts[j].size(), 4);
          put_le(p.data, 0, 8);
          put_le(p.data, j + 1, 4);
        }
        one_dim(a.texts.size());
        set.heaps.emplace_back(i, build_global_heap_collection(a.texts));
        break;
      }
    }
    set.attrs.push_back(std::move(p));
  }
  return set;
}

struct ChunkSet {
  std::vector<Bytes> chunks;
  std::vector<std::uint64_t> raw_sizes;
  std::vector<std::uint64_t> chunk_dims;
  std::optional<Bytes> pipeline;
  std::uint64_t element_size = 0;
  bool filtered = false;
  bool extensible = false;
};

struct PDataset {
  Hdf5DatasetSpec* spec = nullptr;
  std::string path;
  OutDataspace space;
  AttrSet attrs;
  bool chunked = false;
  std::vector<std::uint64_t> chunk_dims;  // the chunk shape written (own shape when none given)
  std::optional<ChunkSet> chunks;
  std::uint64_t header_size = 0, dense_size = 0;
  std::uint64_t header_addr = 0, dense_addr = 0;
  Bytes data;                    // contiguous data (after references and string addresses)
  std::uint64_t data_addr = kUndefinedAddress;
  Bytes layout;                  // chunked: final layout body
  std::optional<Bytes> pipeline;
  Bytes payload;                 // chunked, encode path
  std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;  // chunked, verbatim path
  std::uint64_t tail_gap = 0;
  Bytes index;                   // verbatim path
  std::uint64_t payload_size = 0;
};

struct PGroup {
  std::string name, path;
  AttrSet attrs;
  std::vector<std::size_t> datasets, groups;
  std::uint64_t header_size = 0, dense_size = 0;
  std::uint64_t header_addr = 0, dense_addr = 0;
};

H5Result<std::size_t> prepare_dataset(Hdf5DatasetSpec& d, const std::string& parent, std::vector<PDataset>& out) {
  if (!d.datatype) return make_err(Hdf5Error::of(K::MissingData));
  if (!d.shape) return make_err(Hdf5Error::of(K::MissingShape));
  const auto& shape = *d.shape;
  if (shape.size() > 32) return make_err(serialization(fmt("dataset rank {} exceeds the 32 dimensions of the format", shape.size())));
  const bool zero_extent = std::any_of(shape.begin(), shape.end(), [](std::uint64_t x) { return x == 0; });
  if (!zero_extent && !d.verbatim) {
    if (!d.data) return make_err(Hdf5Error::of(K::MissingData));
    const std::uint64_t es = element_size(*d.datatype);
    if (es != 0) {
      std::uint64_t req = es;
      for (auto x : shape) req = saturating_mul(req, x);
      if (req != d.data->size()) return make_err(Hdf5Error::shape_data(req, d.data->size(), es));
    }
  }
  const bool filters = d.deflate || d.scale_offset || d.shuffle || d.fletcher32;
  if (d.verbatim) {
    if (shape.empty()) return make_err(Hdf5Error::geometry("a scalar dataset cannot be chunked, filtered, or extensible"));
    if (d.verbatim->chunk_shape.size() != shape.size())
      return make_err(Hdf5Error::geometry("chunk dimensions must have the same rank as the dataset shape"));
    for (auto c : d.verbatim->chunk_shape)
      if (c == 0) return make_err(Hdf5Error::geometry("chunk dimensions must all be non-zero"));
  }
  if (d.chunk_shape) {
    if (shape.empty()) return make_err(Hdf5Error::geometry("a scalar dataset cannot be chunked, filtered, or extensible"));
    if (d.chunk_shape->size() != shape.size())
      return make_err(Hdf5Error::geometry("chunk dimensions must have the same rank as the dataset shape"));
    for (auto c : *d.chunk_shape)
      if (c == 0) return make_err(Hdf5Error::geometry("chunk dimensions must all be non-zero"));
  } else if ((d.max_shape || filters || d.verbatim) && shape.empty()) {
    return make_err(Hdf5Error::geometry("a scalar dataset cannot be chunked, filtered, or extensible"));
  }
  if (d.max_shape) {
    if (d.max_shape->size() != shape.size())
      return make_err(Hdf5Error::geometry("maxshape must have the same rank as the dataset shape"));
    std::size_t unlimited = 0;
    for (std::size_t k = 0; k < shape.size(); ++k) {
      if ((*d.max_shape)[k] == kUnlimited) ++unlimited;
      else if ((*d.max_shape)[k] < shape[k])
        return make_err(Hdf5Error::geometry("maxshape must be at least the current shape in every dimension"));
    }
    // One unlimited dimension is indexed by an Extensible Array; more would need a version-2
    // B-tree index, which this writer does not produce.
    if (unlimited > 1) return make_err(Hdf5Error::geometry("at most one dimension can be unlimited"));
  }
  if (d.staged_strings && (d.chunk_shape || filters || d.max_shape || d.verbatim))
    return make_err(Hdf5Error::of(K::UnwritableVlStringLayout));
  if (d.staged_strings && d.staged_strings->present.size() > kMaxHeapObjects)
    return make_err(Hdf5Error::of(K::VlElementLimitExceeded, kMaxHeapObjects, d.staged_strings->present.size()));
  PDataset p;
  p.spec = &d;
  p.path = parent.empty() ? d.name : parent + "/" + d.name;
  p.space = shape.empty() ? OutDataspace{{}, std::nullopt, 0} : OutDataspace{shape, d.max_shape, 1};
  p.chunked = d.is_chunked();
  if (p.chunked) {
    if (d.verbatim) p.chunk_dims = d.verbatim->chunk_shape;
    else if (d.chunk_shape) p.chunk_dims = *d.chunk_shape;
    else {
      // Without a chunk shape the whole dataset is one chunk; a zero extent becomes 1 so that
      // the chunk grid stays well defined.
      p.chunk_dims = shape;
      for (auto& c : p.chunk_dims) c = std::max<std::uint64_t>(c, 1);
    }
    std::uint64_t bytes = element_size(*d.datatype);
    for (auto c : p.chunk_dims) {
      if (c > 0xFFFFFFFFu) return make_err(Hdf5Error::geometry("chunk dimensions must be below 2^32"));
      bytes = saturating_mul(bytes, c);
    }
    if (!d.verbatim && bytes > 0xFFFFFFFFu) return make_err(Hdf5Error::geometry("a chunk must hold fewer than 2^32 bytes"));
  }
  p.attrs = ZTRY(prepare_attributes(d.attributes));
  out.push_back(std::move(p));
  return out.size() - 1;
}

H5Result<std::size_t> prepare_group(Hdf5Group& g, const std::string& parent, std::vector<PDataset>& ds,
                                    std::vector<PGroup>& gs) {
  PGroup p;
  p.name = g.name;
  p.path = parent.empty() ? g.name : parent + "/" + g.name;
  p.attrs = ZTRY(prepare_attributes(g.attributes));
  for (auto& d : g.datasets) p.datasets.push_back(ZTRY(prepare_dataset(d, p.path, ds)));
  for (auto& sub : g.groups) p.groups.push_back(ZTRY(prepare_group(sub, p.path, ds, gs)));
  gs.push_back(std::move(p));
  return gs.size() - 1;
}

// ---- chunked layout ------------------------------------------------------------------------------

H5Result<ChunkSet> encode_chunk_set(const PDataset& p) {
  const Hdf5DatasetSpec& d = *p.spec;
  const ElementDescriptor desc = ElementDescriptor::of(*d.datatype, p.chunk_dims);
  const auto pipeline = ZTRY(build_filter_pipeline({d.deflate, d.scale_offset, d.shuffle, d.fletcher32}, desc));
  ChunkSet set;
  set.chunk_dims = p.chunk_dims;
  set.element_size = element_size(*d.datatype);
  set.filtered = !pipeline.empty();
  if (set.filtered) set.pipeline = encode_filter_pipeline_message(pipeline);
  if (d.max_shape)
    for (auto m : *d.max_shape) set.extensible = set.extensible || m == kUnlimited;
  const auto& x = *d.shape;
  const auto& c = p.chunk_dims;
  const std::size_t r = x.size();
  std::vector<std::uint64_t> grid(r);
  std::uint64_t count = 1, chunk_elems = 1;
  for (std::size_t i = 0; i < r; ++i) {
    grid[i] = x[i] / c[i] + (x[i] % c[i] != 0);
    count *= grid[i];
    chunk_elems *= c[i];
  }
  const std::uint64_t e = set.element_size;
  std::vector<std::uint64_t> pstride(r, 1), qstride(r, 1);
  for (std::size_t i = r; i-- > 1;) {
    pstride[i - 1] = pstride[i] * x[i];
    qstride[i - 1] = qstride[i] * c[i];
  }
  const Bytes empty;
  const Bytes& data = d.data ? *d.data : empty;
  for (std::uint64_t k = 0; k < count; ++k) {
    std::vector<std::uint64_t> start(r);
    std::uint64_t rest = k;
    for (std::size_t i = r; i-- > 0;) {
      start[i] = (rest % grid[i]) * c[i];
      rest /= grid[i];
    }
    Bytes buf(chunk_elems * e, 0);
    const std::uint64_t run = std::min(c[r - 1], x[r - 1] - start[r - 1]);
    const std::uint64_t rows = chunk_elems / c[r - 1];
    for (std::uint64_t row = 0; row < rows; ++row) {
      std::uint64_t src = start[r - 1], dst = 0, rr = row;
      bool inside = true;
      for (std::size_t i = r - 1; i-- > 0;) {
        const std::uint64_t o = rr % c[i];
        rr /= c[i];
        if (start[i] + o >= x[i]) inside = false;
        src += (start[i] + o) * pstride[i];
        dst += o * qstride[i];
      }
      if (!inside) continue;
      const std::uint64_t n = run * e;
      if ((src * e) + n <= data.size()) std::memcpy(buf.data() + dst * e, data.data() + src * e, n);
    }
    set.raw_sizes.push_back(buf.size());
    set.chunks.push_back(std::move(buf));
  }
  for (auto& chunk : set.chunks) chunk = ZTRY(encode_chunk_filters(chunk, pipeline, static_cast<std::uint32_t>(e)));
  return set;
}

Bytes layout_head(const std::vector<std::uint64_t>& dims, std::uint64_t esize, std::uint8_t flags, std::uint8_t type) {
  std::uint64_t m = esize;
  for (auto c : dims) m = std::max(m, c & 0xFFFFFFFFu);
  const unsigned w = m < 256 ? 1 : m < 65536 ? 2 : 4;
  Bytes b{4, 2, flags, static_cast<std::uint8_t>(dims.size() + 1), static_cast<std::uint8_t>(w)};
  for (auto c : dims) put_le(b, c & 0xFFFFFFFFu, w);
  put_le(b, esize, w);
  b.push_back(type);
  return b;
}

struct PlanInput {
  std::vector<std::uint64_t> stored;  // per chunk, row-major
  std::vector<std::uint64_t> raw;
  std::vector<std::uint32_t> masks;
  std::vector<std::uint64_t> chunk_dims;
  std::uint64_t esize = 0;
  bool filtered = false;
  bool extensible = false;
};

// Places the chunks from payload address `a` on, builds the index and the layout message.
// Chunks are numbered in the index as the HDF5 library numbers them (see ChunkNumbering).
void plan_layout(PDataset& p, const PlanInput& in, std::uint64_t a) {
  const Hdf5DatasetSpec& d = *p.spec;
  std::vector<std::uint64_t> offsets;
  std::uint64_t y = 0;
  p.gaps.clear();
  for (std::size_t k = 0; k < in.stored.size(); ++k) {
    const std::uint64_t off = round_up(y, 128);
    p.gaps.emplace_back(off - y, in.stored[k]);
    offsets.push_back(off);
    y = off + in.stored[k];
  }
  const std::uint64_t dd = round_up(y, 128);
  p.tail_gap = dd - y;
  const auto& shape = *d.shape;
  const ChunkNumbering num = chunk_numbering(shape, d.max_shape, in.chunk_dims, in.extensible);
  std::uint64_t max_grid = 1;
  for (auto ext : num.extents) max_grid = saturating_mul(max_grid, ext);
  const std::size_t r = shape.size();
  std::vector<std::uint64_t> grid(r);
  for (std::size_t i = 0; i < r; ++i) grid[i] = shape[i] / in.chunk_dims[i] + (shape[i] % in.chunk_dims[i] != 0);
  Bytes index;
  if (!in.extensible && in.stored.size() == 1 && max_grid == 1) {
    p.layout = layout_head(in.chunk_dims, in.esize, in.filtered ? 2 : 0, 1);
    if (in.filtered) {
      put_le(p.layout, in.stored[0], 8);
      put_le(p.layout, in.masks[0], 4);
    }
    put_le(p.layout, a + offsets[0], 8);
  } else {
    std::vector<ChunkIndexEntry> entries(in.extensible ? 0 : max_grid);
    for (std::size_t k = 0; k < in.stored.size(); ++k) {
      std::vector<std::uint64_t> coords(r);
      std::uint64_t rest = k;
      for (std::size_t i = r; i-- > 0;) {
        coords[i] = rest % grid[i];
        rest /= grid[i];
      }
      const std::uint64_t idx = num.index_of(coords).value_or(0);
      if (idx >= entries.size()) entries.resize(idx + 1);
      entries[idx] = ChunkIndexEntry{a + offsets[k], in.stored[k], in.raw[k], in.masks[k]};
    }
    if (in.extensible) {
      index = write_extensible_array_index(entries, in.filtered, a + dd);
      p.layout = layout_head(in.chunk_dims, in.esize, 0, 4);
      for (std::uint8_t v : {32, 4, 4, 16, 10}) p.layout.push_back(v);
    } else {
      index = write_fixed_array_index(entries, in.filtered, a + dd);
      p.layout = layout_head(in.chunk_dims, in.esize, 0, 3);
      p.layout.push_back(10);
    }
    put_le(p.layout, a + dd, 8);
  }
  p.index = std::move(index);
  p.payload_size = dd + p.index.size();
}

PlanInput plan_input(const PDataset& p) {
  PlanInput in;
  const Hdf5DatasetSpec& d = *p.spec;
  if (d.max_shape)
    for (auto m : *d.max_shape) in.extensible = in.extensible || m == kUnlimited;
  if (d.verbatim) {
    for (const auto& c : d.verbatim->planned_chunks) {
      in.stored.push_back(c.stored_size);
      in.raw.push_back(d.verbatim->raw_chunk_size);
      in.masks.push_back(c.filter_mask);
    }
    in.chunk_dims = d.verbatim->chunk_shape;
    in.esize = d.verbatim->element_size;
    in.filtered = d.verbatim->filter_pipeline.has_value();
    return in;
  }
  const ChunkSet& s = *p.chunks;
  for (std::size_t k = 0; k < s.chunks.size(); ++k) {
    in.stored.push_back(s.chunks[k].size());
    in.raw.push_back(s.raw_sizes[k]);
    in.masks.push_back(0);
  }
  in.chunk_dims = s.chunk_dims;
  in.esize = s.element_size;
  in.filtered = s.filtered;
  return in;
}

// ---- headers ---------------------------------------------------------------------------------

H5Result<Bytes> header(const std::vector<OutMessage>& msgs) {
  for (const auto& m : msgs)
    if (m.body.size() > 65535)
      return make_err(serialization(fmt("a {} header message of {} bytes exceeds the 65535 bytes of the format",
                                        m.kind.display(), m.body.size())));
  return encode_object_header(msgs);
}

void add_attribute_messages(std::vector<OutMessage>& msgs, const AttrSet& attrs, const std::optional<Bytes>& info) {
  if (info) {
    msgs.push_back({HeaderMessageKind::AttributeInfo, 0, *info});
    return;
  }
  for (const auto& a : attrs.attrs) msgs.push_back({HeaderMessageKind::Attribute, 0, encode_attribute_message(a, 2)});
}

H5Result<Bytes> group_header(const std::vector<std::pair<std::string, std::uint64_t>>& links, const AttrSet& attrs,
                             const std::optional<Bytes>& info) {
  std::vector<OutMessage> msgs;
  Bytes link_info{0, 0};
  put_le(link_info, kUndefinedAddress, 8);
  put_le(link_info, kUndefinedAddress, 8);
  msgs.push_back({HeaderMessageKind::LinkInfo, 0, link_info});
  msgs.push_back({HeaderMessageKind::GroupInfo, 0, Bytes{0, 0}});
  for (const auto& [name, addr] : links) msgs.push_back({HeaderMessageKind::Link, 0, encode_hard_link(name, addr)});
  add_attribute_messages(msgs, attrs, info);
  return header(msgs);
}

H5Result<Bytes> dataset_header(const PDataset& p, const Bytes& layout, const std::optional<Bytes>& pipeline,
                               const std::optional<Bytes>& info) {
  std::vector<OutMessage> msgs;
  msgs.push_back({HeaderMessageKind::Datatype, 1, encode_datatype(*p.spec->datatype)});
  msgs.push_back({HeaderMessageKind::Dataspace, 0, encode_dataspace(p.space)});
  msgs.push_back({HeaderMessageKind::FillValue, 1, Bytes{3, 0x0A}});
  msgs.push_back({HeaderMessageKind::DataLayout, 0, layout});
  if (pipeline) msgs.push_back({HeaderMessageKind::FilterPipeline, 0, *pipeline});
  add_attribute_messages(msgs, p.attrs, info);
  return header(msgs);
}

Bytes contiguous_layout(std::uint64_t address, std::uint64_t size) {
  Bytes b{4, 1};
  put_le(b, address, 8);
  put_le(b, size, 8);
  return b;
}

std::optional<Bytes> dense_info(const AttrSet& a, std::uint64_t at) {
  if (!a.dense()) return std::nullopt;
  return build_dense_attributes(a.attrs, at).attribute_info;
}

H5Result<Unit> check_dense(const AttrSet& a) {
  if (!a.dense()) return unit;
  std::uint64_t total = 0;
  for (const auto& at : a.attrs) {
    const std::uint64_t n = encode_attribute_message(at, 3).size();
    if (n > 65514) return make_err(serialization(fmt("attribute {} of {} bytes exceeds the 65514 bytes of a dense-storage object", quote(at.name), n)));
    total += n;
  }
  // The dense storage is one direct block of at most 65536 bytes.
  if (total + 22 > 65536)
    return make_err(serialization(fmt("dense attribute storage of {} bytes exceeds one 65536-byte heap block", total + 22)));
  return unit;
}

void fill_descriptors(Bytes& data, std::uint64_t address, const std::vector<bool>* present) {
  for (std::size_t i = 0; i + 16 <= data.size(); i += 16) {
    if (present && (i / 16 >= present->size() || !(*present)[i / 16])) continue;
    for (int b = 0; b < 8; ++b) data[i + 4 + b] = static_cast<std::uint8_t>(address >> (8 * b));
  }
}

std::vector<std::pair<std::string, std::uint64_t>> links_of(const std::vector<std::size_t>& dsi, const std::vector<std::size_t>& gsi,
                                                           const std::vector<PDataset>& ds, const std::vector<PGroup>& gs) {
  std::vector<std::pair<std::string, std::uint64_t>> links;
  for (auto i : dsi) links.emplace_back(ds[i].spec->name, ds[i].header_addr);
  for (auto i : gsi) links.emplace_back(gs[i].name, gs[i].header_addr);
  return links;
}

H5Result<Unit> write_image(Hdf5Writer& w, Bytes& out) {
  if (w.version_bounds) {
    const auto [lo, hi] = *w.version_bounds;
    if (lo > Hdf5LibraryVersion::V110 || hi < Hdf5LibraryVersion::V110) {
      Hdf5Error e = Hdf5Error::of(K::UnsatisfiableVersionBounds);
      e.text = library_version_name(lo);
      e.text2 = library_version_name(hi);
      e.text3 = library_version_name(Hdf5LibraryVersion::V110);
      return make_err(std::move(e));
    }
  }
  const std::uint64_t ub = w.user_block_size;
  if (ub != 0 && (ub < 512 || (ub & (ub - 1)) != 0))
    return make_err(serialization(fmt("user block size {} is not 512 times a power of two", ub)));
  std::optional<Bytes> extension;
  if (w.file_space || w.page_size) {
    const Hdf5FileSpace fs = w.file_space.value_or(Hdf5FileSpace{false, 0, 1});
    Bytes body{1, fs.strategy, static_cast<std::uint8_t>(fs.persist ? 1 : 0)};
    put_le(body, fs.threshold, 8);
    put_le(body, w.page_size.value_or(4096), 8);
    put_le(body, 0, 2);
    put_le(body, kUndefinedAddress, 8);
    if (fs.persist)
      for (int i = 0; i < 12; ++i) put_le(body, kUndefinedAddress, 8);
    extension = encode_object_header({OutMessage{HeaderMessageKind::FileSpaceInfo, 0x14, body}});
  }
  std::vector<PDataset> ds;
  std::vector<PGroup> gs;
  std::vector<std::size_t> root_ds, root_gs;
  for (auto& d : w.datasets) root_ds.push_back(ZTRY(prepare_dataset(d, "", ds)));
  for (auto& g : w.groups) root_gs.push_back(ZTRY(prepare_group(g, "", ds, gs)));
  const AttrSet root_attrs = ZTRY(prepare_attributes(w.attributes));
  for (auto& p : ds)
    if (p.chunked && !p.spec->verbatim) p.chunks = ZTRY(encode_chunk_set(p));
  ZTRY(check_dense(root_attrs));
  for (const auto& g : gs) ZTRY(check_dense(g.attrs));
  for (const auto& p : ds) ZTRY(check_dense(p.attrs));

  // Measure every header with placeholder addresses; the sizes do not change later.
  auto dense_size = [](const AttrSet& a) -> std::uint64_t { return a.dense() ? build_dense_attributes(a.attrs, 0).storage.size() : 0; };
  for (auto& g : gs) {
    g.header_size = ZTRY(group_header(links_of(g.datasets, g.groups, ds, gs), g.attrs, dense_info(g.attrs, 0))).size();
    g.dense_size = dense_size(g.attrs);
  }
  const std::uint64_t root_size = ZTRY(group_header(links_of(root_ds, root_gs, ds, gs), root_attrs, dense_info(root_attrs, 0))).size();
  const std::uint64_t root_dense = dense_size(root_attrs);
  for (auto& p : ds) {
    if (p.chunked) {
      if (p.spec->verbatim && p.spec->verbatim->planned_chunks.empty())
        return make_err(Hdf5Error::chunked("a verbatim chunked dataset requires at least one chunk"));
      plan_layout(p, plan_input(p), 0);
      p.pipeline = p.spec->verbatim ? p.spec->verbatim->filter_pipeline : p.chunks->pipeline;
      p.header_size = ZTRY(dataset_header(p, p.layout, p.pipeline, dense_info(p.attrs, 0))).size();
    } else {
      p.header_size = ZTRY(dataset_header(p, contiguous_layout(0, p.spec->data ? p.spec->data->size() : 0), std::nullopt,
                                          dense_info(p.attrs, 0))).size();
    }
    p.dense_size = dense_size(p.attrs);
  }
  // Addresses of headers and dense storage.
  std::uint64_t cur = 48 + root_size;
  const std::uint64_t root_dense_addr = cur;
  cur += root_dense;
  for (auto& g : gs) {
    g.header_addr = cur;
    cur += g.header_size;
    g.dense_addr = cur;
    cur += g.dense_size;
  }
  for (auto& p : ds) {
    p.header_addr = cur;
    cur += p.header_size;
    p.dense_addr = cur;
    cur += p.dense_size;
  }
  // Object references resolve through the map of paths (a later entry with one path wins).
  std::unordered_map<std::string, std::uint64_t> paths;
  paths[""] = 48;
  for (auto i : root_ds) paths[ds[i].path] = ds[i].header_addr;
  auto add_group = [&](auto&& self, std::size_t gi) -> void {
    paths[gs[gi].path] = gs[gi].header_addr;
    for (auto i : gs[gi].datasets) paths[ds[i].path] = ds[i].header_addr;
    for (auto sub : gs[gi].groups) self(self, sub);
  };
  for (auto gi : root_gs) add_group(add_group, gi);
  for (auto& p : ds) {
    if (p.spec->data) p.data = *p.spec->data;
    if (p.spec->object_refs) {
      p.data.clear();
      for (const auto& r : *p.spec->object_refs) {
        std::uint64_t a = kUndefinedAddress;
        if (r.address) a = *r.address;
        else if (auto it = paths.find(r.path); it != paths.end()) a = it->second;
        put_le(p.data, a, 8);
      }
    }
  }
  // Raw data.
  for (auto& p : ds) {
    if (p.chunked) {
      plan_layout(p, plan_input(p), cur);
      if (!p.spec->verbatim) {
        p.payload.clear();
        p.payload.reserve(p.payload_size);
        for (std::size_t k = 0; k < p.chunks->chunks.size(); ++k) {
          put_zeros(p.payload, p.gaps[k].first);
          put_bytes(p.payload, p.chunks->chunks[k]);
        }
        put_zeros(p.payload, p.tail_gap);
        put_bytes(p.payload, p.index);
      }
      cur += p.payload_size;
    } else if (!p.data.empty()) {
      p.data_addr = cur;
      cur += p.data.size();
    }
  }
  // Global heap collections, in the order: root attributes, groups' attributes, datasets'
  // attributes, then the string datasets.
  auto place_attr_heaps = [&](AttrSet& a) {
    for (auto& [pos, bytes] : a.heaps) {
      fill_descriptors(a.attrs[pos].data, cur, nullptr);
      cur += bytes.size();
    }
  };
  AttrSet root = root_attrs;
  place_attr_heaps(root);
  for (auto& g : gs) place_attr_heaps(g.attrs);
  for (auto& p : ds) place_attr_heaps(p.attrs);
  for (auto& p : ds) {
    const auto& st = p.spec->staged_strings;
    if (st && !st->collection.empty()) {
      fill_descriptors(p.data, cur, &st->present);
      cur += st->collection.size();
    }
  }
  const std::uint64_t ext_addr = extension ? cur : kUndefinedAddress;
  if (extension) cur += extension->size();
  const std::uint64_t total = ub + cur;

  // Output, front to back.
  out.reserve(out.size() + total);
  put_zeros(out, ub);
  const std::size_t sb = out.size();
  const std::uint8_t sig[8] = {0x89, 'H', 'D', 'F', 0x0D, 0x0A, 0x1A, 0x0A};
  put_bytes(out, sig);
  for (std::uint8_t v : {3, 8, 8, 0}) out.push_back(v);
  put_le(out, ub, 8);
  put_le(out, ext_addr, 8);
  put_le(out, total, 8);
  put_le(out, 48, 8);
  put_checksum(out, sb);
  put_bytes(out, ZTRY(group_header(links_of(root_ds, root_gs, ds, gs), root, dense_info(root, root_dense_addr))));
  if (root.dense()) put_bytes(out, build_dense_attributes(root.attrs, root_dense_addr).storage);
  for (const auto& g : gs) {
    put_bytes(out, ZTRY(group_header(links_of(g.datasets, g.groups, ds, gs), g.attrs, dense_info(g.attrs, g.dense_addr))));
    if (g.attrs.dense()) put_bytes(out, build_dense_attributes(g.attrs.attrs, g.dense_addr).storage);
  }
  for (const auto& p : ds) {
    const Bytes layout = p.chunked ? p.layout : contiguous_layout(p.data_addr, p.data.size());
    put_bytes(out, ZTRY(dataset_header(p, layout, p.chunked ? p.pipeline : std::nullopt, dense_info(p.attrs, p.dense_addr))));
    if (p.attrs.dense()) put_bytes(out, build_dense_attributes(p.attrs.attrs, p.dense_addr).storage);
  }
  for (auto& p : ds) {
    if (!p.chunked) {
      put_bytes(out, p.data);
      continue;
    }
    if (!p.spec->verbatim) {
      put_bytes(out, p.payload);
      continue;
    }
    auto& provider = *p.spec->verbatim->provider;
    for (std::size_t k = 0; k < p.gaps.size(); ++k) {
      put_zeros(out, p.gaps[k].first);
      const Bytes chunk = ZTRY(provider.chunk_bytes(k));
      if (chunk.size() != p.gaps[k].second)
        return make_err(Hdf5Error::chunked("verbatim chunk provider returned a chunk whose size differs from the planned size"));
      put_bytes(out, chunk);
    }
    put_zeros(out, p.tail_gap);
    put_bytes(out, p.index);
  }
  auto emit_heaps = [&](const AttrSet& a) {
    for (const auto& h : a.heaps) put_bytes(out, h.second);
  };
  emit_heaps(root);
  for (const auto& g : gs) emit_heaps(g.attrs);
  for (const auto& p : ds) emit_heaps(p.attrs);
  for (const auto& p : ds)
    if (p.spec->staged_strings && !p.spec->staged_strings->collection.empty()) put_bytes(out, p.spec->staged_strings->collection);
  if (extension) put_bytes(out, *extension);
  return unit;
}

}  // namespace

H5FileResult<Unit> Hdf5Writer::write(Hdf5Writer description, Bytes& out) {
  auto r = write_image(description, out);
  if (!r) return make_err(Hdf5FileError(std::move(r).error()));
  return unit;
}

}  // namespace zephra::hdf5
