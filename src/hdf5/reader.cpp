// Opening an image: the superblock, storage access and object headers.
#include "internal.hpp"
#include "zephra/support/checked.hpp"

namespace zephra::hdf5 {
namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'H', 'D', 'F', 0x0D, 0x0A, 0x1A, 0x0A};
// Hardening: the total number of header blocks (continuations included) one header may use.
constexpr std::size_t kMaxV2Blocks = 256;
constexpr int kMaxV1Nesting = 32;

Result<Unit, Hdf5Error> verify(std::span<const std::uint8_t> covered, std::uint32_t stored) {
  const std::uint32_t computed = lookup3_checksum(covered);
  if (computed != stored) return make_err(Hdf5Error::of(Hdf5ErrorKind::ChecksumMismatch, stored, computed));
  return unit;
}

}  // namespace

H5Result<std::uint64_t> read_sized_uint(std::span<const std::uint8_t> bytes, std::uint64_t pos, unsigned size) {
  if (pos + size < pos || pos + size > bytes.size()) return make_err(Hdf5Error::eof(pos + size, bytes.size()));
  return load_le(bytes.data() + pos, size);
}

H5Result<std::uint64_t> read_var_uint(std::span<const std::uint8_t> bytes, std::uint64_t pos, unsigned size) {
  if (pos + size < pos || pos + size > bytes.size()) return make_err(Hdf5Error::eof(pos + size, bytes.size()));
  if (size != 1 && size != 2 && size != 4 && size != 8)
    return make_err(Hdf5Error::of(Hdf5ErrorKind::InvalidOffsetSize, size));
  return load_le(bytes.data() + pos, size);
}

const HeaderMessage* ObjectHeader::first(HeaderMessageKind::Tag tag) const {
  for (const auto& m : messages)
    if (m.kind.tag == tag) return &m;
  return nullptr;
}

std::optional<std::uint64_t> DataspaceMessage::element_count() const {
  if (kind == Kind::Scalar) return 1;
  if (kind == Kind::Null) return 0;
  if (rank == 0) return 0;
  return checked_product<std::uint64_t>(dims);
}

H5Result<std::uint64_t> Hdf5File::absolute(std::uint64_t stored) const {
  auto s = checked_add(stored, base_);
  if (!s) return make_err(Hdf5Error::overflow(stored, base_));
  return *s;
}

H5Result<Unit> Hdf5File::check_range(std::uint64_t abs, std::uint64_t n) const {
  auto end = checked_add(abs, n);
  if (!end) return make_err(Hdf5Error::overflow(abs, n));
  if (*end > storage_length()) return make_err(Hdf5Error::eof(*end, storage_length()));
  return unit;
}

H5Result<StorageBytes> Hdf5File::bytes_at(std::uint64_t abs, std::uint64_t n) const {
  ZTRY(check_range(abs, n));
  if (source_) return StorageBytes(ZTRY(source_->read_at(abs, n)));
  return StorageBytes(std::span<const std::uint8_t>(image_).subspan(abs, n));
}

H5Result<StorageBytes> Hdf5File::bytes_up_to(std::uint64_t abs, std::uint64_t n) const {
  const std::uint64_t len = storage_length();
  if (abs >= len) return make_err(Hdf5Error::eof(abs + 1 == 0 ? abs : abs + 1, len));
  return bytes_at(abs, std::min<std::uint64_t>(n, len - abs));
}

H5Result<std::shared_ptr<Hdf5File>> Hdf5File::from_bytes(Bytes image) {
  auto f = std::make_shared<Hdf5File>();
  f->image_ = std::move(image);
  return open_storage(std::move(f));
}

H5Result<std::shared_ptr<Hdf5File>> Hdf5File::from_source(std::shared_ptr<const ByteSource> source) {
  auto f = std::make_shared<Hdf5File>();
  f->source_length_ = ZTRY(source->length());
  f->source_ = std::move(source);
  return open_storage(std::move(f));
}

H5Result<std::shared_ptr<Hdf5File>> Hdf5File::open_storage(std::shared_ptr<Hdf5File> f) {
  using K = Hdf5ErrorKind;
  const std::uint64_t length = f->storage_length();
  auto signature_at = [&](std::uint64_t at) -> H5Result<bool> {
    if (at + 8 > length) return false;
    auto b = ZTRY(f->bytes_at(at, 8));
    return std::memcmp(b.data(), kSignature, 8) == 0;
  };
  std::uint64_t start = 0;
  bool found = ZTRY(signature_at(0));
  if (!found && length >= 520) {
    for (std::uint64_t at = 512; at + 8 <= length; at *= 2)
      if (ZTRY(signature_at(at))) {
        start = at;
        found = true;
        break;
      }
  }
  if (!found) return make_err(Hdf5Error::of(K::SignatureNotFound));
  // The largest superblock (version 1 with 8-byte offsets) takes 6 * 8 + 52 bytes.
  const StorageBytes fetched = ZTRY(f->bytes_up_to(start, 100));
  const std::span<const std::uint8_t> sb = fetched.span();
  const std::uint64_t avail = length - start;
  auto need = [&](std::uint64_t n) -> Result<Unit, Hdf5Error> {
    if (avail < n) return make_err(Hdf5Error::eof(n, avail));
    return unit;
  };
  ZTRY(need(9));
  const std::uint8_t v = sb[8];
  if (v > 3) return make_err(Hdf5Error::of(K::UnsupportedSuperblockVersion, v));
  ZTRY(need(v == 0 ? 24 : v == 1 ? 28 : 12));
  const unsigned o = v <= 1 ? sb[13] : sb[9];
  const unsigned l = v <= 1 ? sb[14] : sb[10];
  if (o != 2 && o != 4 && o != 8) return make_err(Hdf5Error::of(K::InvalidOffsetSize, o));
  if (l != 2 && l != 4 && l != 8) return make_err(Hdf5Error::of(K::InvalidLengthSize, l));
  f->sb_version_ = v;
  f->offset_size_ = o;
  f->length_size_ = l;
  std::uint64_t root_stored;
  if (v <= 1) {
    ZTRY(need(6 * o + (v == 0 ? 48 : 52)));
    f->leaf_k_ = static_cast<std::uint16_t>(load_le(sb.data() + 16, 2));
    f->internal_k_ = static_cast<std::uint16_t>(load_le(sb.data() + 18, 2));
    std::uint64_t p;
    if (v == 0) {
      f->flags_ = static_cast<std::uint32_t>(load_le(sb.data() + 20, 4));
      p = 24;
    } else {
      f->storage_k_ = static_cast<std::uint16_t>(load_le(sb.data() + 20, 2));
      f->flags_ = static_cast<std::uint32_t>(load_le(sb.data() + 24, 4));
      p = 28;
    }
    f->base_ = load_le(sb.data() + p, o);
    f->eof_ = load_le(sb.data() + p + 2 * o, o);
    root_stored = load_le(sb.data() + p + 5 * o, o);
  } else {
    ZTRY(need(4 * o + 16));
    f->flags_ = sb[11];
    f->base_ = load_le(sb.data() + 12, o);
    const std::uint64_t ext = load_le(sb.data() + 12 + o, o);
    if (!all_ones(sb.data() + 12 + o, o)) f->extension_ = ext;
    f->eof_ = load_le(sb.data() + 12 + 2 * o, o);
    root_stored = load_le(sb.data() + 12 + 3 * o, o);
    const std::uint32_t stored = static_cast<std::uint32_t>(load_le(sb.data() + 12 + 4 * o, 4));
    ZTRY(verify(sb.subspan(0, 12 + 4 * o), stored));
  }
  auto root = checked_add(f->base_, root_stored);
  if (!root) return make_err(Hdf5Error::overflow(root_stored, f->base_));
  f->root_ = *root;
  if (f->extension_) {
    // A damaged extension never fails the open: the file simply carries no file-space info.
    auto ext_abs = checked_add(*f->extension_, f->base_);
    if (ext_abs) {
      auto header = f->parse_object_header(*ext_abs);
      if (header) {
        if (const HeaderMessage* m = header->first(HeaderMessageKind::FileSpaceInfo)) {
          const auto& p = m->payload;
          if (p.size() >= 5 + 2 * l + o && p[0] == 1 && p[1] < 4) {
            FileSpaceInfo fs;
            fs.strategy = p[1];
            fs.persist = p[2];
            fs.threshold = load_le(p.data() + 3, l);
            fs.page_size = load_le(p.data() + 3 + l, l);
            fs.page_end_threshold = static_cast<std::uint16_t>(load_le(p.data() + 3 + 2 * l, 2));
            fs.end_of_allocation = load_le(p.data() + 5 + 2 * l, o);
            f->file_space_ = fs;
          }
        }
      }
    }
  }
  return f;
}

namespace {

// Hardening: all blocks of one header together may hold at most this many bytes.
constexpr std::uint64_t kMaxHeaderBytes = std::uint64_t{1} << 26;

struct HeaderParser {
  const Hdf5File& file;
  ObjectHeader& out;
  std::size_t blocks = 0;
  std::uint64_t total = 0;

  Result<Unit, Hdf5Error> budget(std::uint64_t len) {
    total += len;
    if (++blocks > kMaxV2Blocks + 1 || total > kMaxHeaderBytes) return make_err(Hdf5Error::of(Hdf5ErrorKind::NestingTooDeep));
    return unit;
  }

  Result<Unit, Hdf5Error> add(std::uint16_t type, std::uint8_t flags, std::optional<std::uint16_t> order,
                              std::span<const std::uint8_t> data) {
    if (type == 0) return unit;
    const auto kind = HeaderMessageKind::from_type(type);
    if (kind.tag == HeaderMessageKind::Unknown && (flags & 0x08))
      return make_err(Hdf5Error::of(Hdf5ErrorKind::UnsupportedRequiredMessage, type));
    out.messages.push_back(HeaderMessage{kind, type, flags, order, Bytes(data.begin(), data.end())});
    return unit;
  }

  // Version-2 messages of one block; continuation targets go to `pending`.
  Result<Unit, Hdf5Error> v2_messages(std::span<const std::uint8_t> region,
                                      std::vector<std::pair<std::uint64_t, std::uint64_t>>& pending) {
    const bool orders = out.flags & 0x04;
    const std::size_t head = orders ? 6 : 4;
    const unsigned o = file.offset_size(), l = file.length_size();
    std::size_t pos = 0;
    while (pos + head <= region.size()) {
      const std::uint16_t type = region[pos];
      const std::size_t size = load_le(region.data() + pos + 1, 2);
      const std::uint8_t flags = region[pos + 3];
      std::optional<std::uint16_t> order;
      if (orders) order = static_cast<std::uint16_t>(load_le(region.data() + pos + 4, 2));
      pos += head;
      if (pos + size > region.size()) break;
      auto data = region.subspan(pos, size);
      pos += size;
      if (type == 16) {
        if (size >= o + l) pending.emplace_back(load_le(data.data(), o), load_le(data.data() + o, l));
        continue;
      }
      ZTRY(add(type, flags, order, data));
    }
    return unit;
  }

  Result<Unit, Hdf5Error> v1_block(std::span<const std::uint8_t> block, std::optional<std::uint64_t> limit,
                                   std::uint64_t& counted, int depth) {
    const unsigned o = file.offset_size(), l = file.length_size();
    std::size_t pos = 0;
    while (pos + 8 <= block.size() && (!limit || counted < *limit)) {
      const std::uint16_t type = static_cast<std::uint16_t>(load_le(block.data() + pos, 2));
      const std::size_t size = load_le(block.data() + pos + 2, 2);
      const std::uint8_t flags = block[pos + 4];
      if (pos + 8 + size > block.size()) break;
      auto data = block.subspan(pos + 8, size);
      pos += 8 + size;
      ++counted;
      if (type == 16) {
        ZTRY(add(type, flags, std::nullopt, data));
        if (size >= o + l) {
          if (depth + 1 > kMaxV1Nesting) return make_err(Hdf5Error::of(Hdf5ErrorKind::NestingTooDeep));
          const std::uint64_t off = load_le(data.data(), o), len = load_le(data.data() + o, l);
          auto abs = checked_add(off, file.base_address());
          if (!abs) return make_err(Hdf5Error::overflow(off, file.base_address()));
          auto inner = ZTRY(file.bytes_at(*abs, len));
          ZTRY(budget(len));
          std::uint64_t unused = 0;
          ZTRY(v1_block(inner, std::nullopt, unused, depth + 1));
        }
        continue;
      }
      ZTRY(add(type, flags, std::nullopt, data));
    }
    return unit;
  }
};

}  // namespace

H5Result<ObjectHeader> Hdf5File::parse_object_header(std::uint64_t address) const {
  using K = Hdf5ErrorKind;
  ObjectHeader h;
  HeaderParser parser{*this, h};
  auto sig = ZTRY(bytes_at(address, 4));
  if (std::memcmp(sig.data(), "OHDR", 4) == 0) {
    auto pre = ZTRY(bytes_at(address, 6));
    if (pre[4] != 2) return make_err(Hdf5Error::of(K::InvalidObjectHeaderVersion, pre[4]));
    h.version = 2;
    h.flags = pre[5];
    std::uint64_t pos = address + 6;
    if (h.flags & 0x20) {
      auto t = ZTRY(bytes_at(pos, 16));
      h.access_time = static_cast<std::uint32_t>(load_le(t.data(), 4));
      h.modification_time = static_cast<std::uint32_t>(load_le(t.data() + 4, 4));
      h.change_time = static_cast<std::uint32_t>(load_le(t.data() + 8, 4));
      h.birth_time = static_cast<std::uint32_t>(load_le(t.data() + 12, 4));
      pos += 16;
    }
    if (h.flags & 0x10) {
      ZTRY(check_range(pos, 4));
      pos += 4;
    }
    const unsigned width = 1u << (h.flags & 3);
    const auto width_bytes = ZTRY(bytes_at(pos, width));
    const std::uint64_t chunk0 = ZTRY(read_var_uint(width_bytes, 0, width));
    pos += width;
    ZTRY(check_range(pos, chunk0));
    ZTRY(parser.budget(chunk0));
    // Prefix, messages and checksum in one fetch.
    auto whole = ZTRY(bytes_at(address, pos + chunk0 + 4 - address));
    const auto body = whole.subspan(pos - address, chunk0);
    ZTRY(verify(whole.subspan(0, pos + chunk0 - address), static_cast<std::uint32_t>(load_le(whole.data() + (pos + chunk0 - address), 4))));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pending;
    ZTRY(parser.v2_messages(body, pending));
    std::size_t blocks = 0;
    while (!pending.empty()) {
      if (++blocks > kMaxV2Blocks) return make_err(Hdf5Error::of(K::NestingTooDeep));
      auto [off, len] = pending.back();
      pending.pop_back();
      const std::uint64_t abs = ZTRY(absolute(off));
      auto block = ZTRY(bytes_at(abs, len));
      ZTRY(parser.budget(len));
      if (len < 8) return make_err(Hdf5Error::eof(8, len));
      if (std::memcmp(block.data(), "OCHK", 4) != 0) return make_err(Hdf5Error::of(K::InvalidObjectHeaderSignature));
      ZTRY(verify(block.subspan(0, len - 4), static_cast<std::uint32_t>(load_le(block.data() + len - 4, 4))));
      ZTRY(parser.v2_messages(block.subspan(4, len - 8), pending));
    }
    return h;
  }
  auto pre = ZTRY(bytes_at(address, 12));
  if (pre[0] != 1) return make_err(Hdf5Error::of(K::InvalidObjectHeaderVersion, pre[0]));
  h.version = 1;
  const std::uint64_t count = load_le(pre.data() + 2, 2);
  h.reference_count = static_cast<std::uint32_t>(load_le(pre.data() + 4, 4));
  const std::uint64_t size = load_le(pre.data() + 8, 4);
  auto block = ZTRY(bytes_at(address + 16, size));
  ZTRY(parser.budget(size));
  std::uint64_t counted = 0;
  ZTRY(parser.v1_block(block, count, counted, 0));
  return h;
}

}  // namespace zephra::hdf5
