// Private helpers of the HDF5 container shared between its reading and writing halves, and the
// building blocks that the tests exercise one by one.
#pragma once

#include <cstring>
#include <map>

#include "zephra/hdf5/hdf5.hpp"

namespace zephra::hdf5 {

// ---- little-endian field access ------------------------------------------------------------

inline std::uint64_t load_le(const std::uint8_t* p, unsigned n) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < n && i < 8; ++i) v |= std::uint64_t{p[i]} << (8 * i);
  return v;
}
inline bool all_ones(const std::uint8_t* p, unsigned n) {
  for (unsigned i = 0; i < n; ++i)
    if (p[i] != 0xFF) return false;
  return true;
}

// Bounds-checked reading of one structure's bytes. Every shortfall is "unexpected EOF: need
// {end}, have {size}", positions counted from the start of the span.
class Cursor {
 public:
  explicit Cursor(std::span<const std::uint8_t> b, std::uint64_t pos = 0) : b_(b), pos_(pos) {}
  std::uint64_t pos() const { return pos_; }
  std::uint64_t size() const { return b_.size(); }
  std::uint64_t remaining() const { return pos_ >= b_.size() ? 0 : b_.size() - pos_; }
  void seek(std::uint64_t p) { pos_ = p; }
  Result<Unit, Hdf5Error> need(std::uint64_t n) const {
    const std::uint64_t end = pos_ + n;
    if (end < pos_ || end > b_.size()) return make_err(Hdf5Error::eof(end < pos_ ? kUndefinedAddress : end, b_.size()));
    return unit;
  }
  H5Result<std::uint64_t> u(unsigned n) {
    ZTRY(need(n));
    const std::uint64_t v = load_le(b_.data() + pos_, n);
    pos_ += n;
    return v;
  }
  // An address field; nothing when every byte is 0xFF.
  H5Result<std::optional<std::uint64_t>> addr(unsigned n) {
    ZTRY(need(n));
    const bool undef = all_ones(b_.data() + pos_, n);
    const std::uint64_t v = load_le(b_.data() + pos_, n);
    pos_ += n;
    if (undef) return std::optional<std::uint64_t>{};
    return std::optional<std::uint64_t>{v};
  }
  H5Result<std::span<const std::uint8_t>> bytes(std::uint64_t n) {
    ZTRY(need(n));
    auto s = b_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  Result<Unit, Hdf5Error> skip(std::uint64_t n) {
    ZTRY(need(n));
    pos_ += n;
    return unit;
  }
  std::span<const std::uint8_t> data() const { return b_; }

 private:
  std::span<const std::uint8_t> b_;
  std::uint64_t pos_;
};

inline void put_le(Bytes& out, std::uint64_t v, unsigned n) {
  for (unsigned i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(i < 8 ? v >> (8 * i) : 0));
}
inline void put_bytes(Bytes& out, std::span<const std::uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }
inline void put_text(Bytes& out, std::string_view s) {
  out.reserve(out.size() + s.size());
  for (char c : s) out.push_back(static_cast<std::uint8_t>(c));
}
inline void put_zeros(Bytes& out, std::uint64_t n) { out.insert(out.end(), n, 0); }
inline void put_checksum(Bytes& out, std::size_t from) {
  put_le(out, lookup3_checksum(std::span<const std::uint8_t>(out).subspan(from)), 4);
}
inline std::uint64_t round_up(std::uint64_t v, std::uint64_t m) { return (v + m - 1) / m * m; }

// Text from bytes with invalid UTF-8 sequences replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> b);
bool valid_utf8(std::span<const std::uint8_t> b);

// ---- filters -----------------------------------------------------------------------------------

// Fletcher-32 as HDF5 computes it: big-endian 16-bit words, ones'-complement folding.
std::uint32_t fletcher32(std::span<const std::uint8_t> data);
Bytes shuffle_encode(std::span<const std::uint8_t> bytes, std::uint32_t esize);
H5Result<Bytes> shuffle_decode(std::span<const std::uint8_t> bytes, std::uint32_t esize);
Bytes fletcher32_append(std::span<const std::uint8_t> bytes);
H5Result<Bytes> scaleoffset_encode(std::span<const std::uint8_t> bytes, const std::vector<std::uint32_t>& cd);
// `expected`: the decoded size when known; a chunk that declares another is refused up front.
H5Result<Bytes> scaleoffset_decode(std::span<const std::uint8_t> bytes, const std::vector<std::uint32_t>& cd,
                                   std::optional<std::uint64_t> expected = std::nullopt);
H5Result<Bytes> decode_chunk_filters(std::span<const std::uint8_t> stored, const std::vector<FilterDescription>& pipeline,
                                     std::uint32_t filter_mask, const ElementDescriptor& element);
struct FilterRequests {
  std::optional<std::uint32_t> deflate;
  std::optional<Hdf5ScaleOffset> scale_offset;
  bool shuffle = false;
  bool fletcher32 = false;
};
H5Result<std::vector<FilterDescription>> build_filter_pipeline(const FilterRequests& req, const ElementDescriptor& e);
Bytes encode_filter_pipeline_message(const std::vector<FilterDescription>& pipeline);
H5Result<Bytes> encode_chunk_filters(std::span<const std::uint8_t> chunk, const std::vector<FilterDescription>& pipeline,
                                     std::uint32_t esize);

// ---- writer encoders -----------------------------------------------------------------------------

struct OutMessage {
  HeaderMessageKind kind;
  std::uint8_t flags = 0;
  Bytes body;
};
Bytes encode_object_header(const std::vector<OutMessage>& messages);
Bytes encode_datatype(const Hdf5Datatype& t);
struct OutDataspace {
  std::vector<std::uint64_t> dims;
  std::optional<std::vector<std::uint64_t>> max_dims;
  std::uint8_t type = 0;  // 0 scalar, 1 simple, 2 null
};
Bytes encode_dataspace(const OutDataspace& s);
struct PreparedAttribute {
  std::string name;
  Hdf5Datatype type;
  OutDataspace space;
  Bytes data;
};
Bytes encode_attribute_message(const PreparedAttribute& a, std::uint8_t version);
Bytes encode_hard_link(std::string_view name, std::uint64_t address);
Bytes build_global_heap_collection(const std::vector<std::string>& strings);
struct DenseAttributes {
  Bytes attribute_info;
  Bytes storage;
};
DenseAttributes build_dense_attributes(const std::vector<PreparedAttribute>& attrs, std::uint64_t base);
struct ChunkIndexEntry {
  std::uint64_t address = kUndefinedAddress;
  std::uint64_t stored_size = 0;
  std::uint64_t raw_size = 0;
  std::uint32_t filter_mask = 0;
};
// Entries are placed at their positions; an entry with the undefined address is an empty element.
Bytes write_fixed_array_index(const std::vector<ChunkIndexEntry>& entries, bool filtered, std::uint64_t h);
Bytes write_extensible_array_index(const std::vector<ChunkIndexEntry>& entries, bool filtered, std::uint64_t h);

// ---- chunk numbering ---------------------------------------------------------------------------

// The element index at which the HDF5 library keeps a chunk in its array and implicit indexes:
// row-major over the grid of the maximum extents (the current extent where a maximum is absent or
// unlimited), with the unlimited dimension moved to the slowest place for Extensible Arrays.
struct ChunkNumbering {
  std::vector<std::uint64_t> extents;  // grid extent per dimension, in the numbering's order
  std::vector<std::size_t> order;      // dataset dimension of each place, slowest first
  // Element index of grid coordinates; nothing on overflow.
  std::optional<std::uint64_t> index_of(const std::vector<std::uint64_t>& coords) const;
  // Grid coordinates (dataset order) of an element index.
  std::vector<std::uint64_t> coords_of(std::uint64_t index) const;
};
ChunkNumbering chunk_numbering(const std::vector<std::uint64_t>& dims,
                               const std::optional<std::vector<std::uint64_t>>& max_dims,
                               const std::vector<std::uint64_t>& chunk, bool extensible);

}  // namespace zephra::hdf5
