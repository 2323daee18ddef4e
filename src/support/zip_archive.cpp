#include "zephra/support/zip_archive.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>

#include "zephra/support/checked.hpp"
#include "zephra/support/file_bytes.hpp"
#include "zephra/support/format.hpp"

namespace zephra {

namespace {

constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;
// Deflate cannot expand data by more than about 1032:1 (a run of one byte costs at least
// two bits per 258 bytes); a claimed size beyond that is not a deflate stream's.
constexpr std::uint64_t kMaxDeflateRatio = 1032;

ZipError zip_error(std::string message) { return ZipError{std::move(message)}; }

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// True when [offset, offset + length) lies inside `size` bytes.
bool fits(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return offset <= size && length <= size - offset;
}

// Replaces the saturated 32-bit fields of a central record by the values of its ZIP64 extra
// field, which lists them in the fixed order: uncompressed, compressed, offset, disk.
Result<Unit, ZipError> apply_zip64_extra(std::span<const std::uint8_t> extra, ZipEntry& entry,
                                         std::uint32_t& disk) {
  std::size_t pos = 0;
  while (pos + 4 <= extra.size()) {
    const std::uint16_t id = le16(extra.data() + pos);
    const std::uint16_t length = le16(extra.data() + pos + 2);
    pos += 4;
    if (length > extra.size() - pos) break;  // a damaged trailing field is not ours to judge
    if (id == kZip64ExtraId) {
      std::span<const std::uint8_t> field = extra.subspan(pos, length);
      std::size_t at = 0;
      auto take64 = [&](std::uint64_t& value) -> bool {
        if (at + 8 > field.size()) return false;
        value = le64(field.data() + at);
        at += 8;
        return true;
      };
      bool ok = true;
      if (entry.uncompressed_size == 0xFFFFFFFFu) ok = ok && take64(entry.uncompressed_size);
      if (ok && entry.compressed_size == 0xFFFFFFFFu) ok = take64(entry.compressed_size);
      if (ok && entry.local_header_offset == 0xFFFFFFFFu) ok = take64(entry.local_header_offset);
      if (ok && disk == 0xFFFF) {
        if (at + 4 > field.size()) {
          ok = false;
        } else {
          disk = le32(field.data() + at);
        }
      }
      if (!ok) return make_err(zip_error(fmt("ZIP64 extra field of entry '{}' is truncated", entry.name)));
      return unit;
    }
    pos += length;
  }
  if (entry.uncompressed_size == 0xFFFFFFFFu || entry.compressed_size == 0xFFFFFFFFu ||
      entry.local_header_offset == 0xFFFFFFFFu || disk == 0xFFFF) {
    return make_err(zip_error(fmt("ZIP entry '{}' lacks the ZIP64 extra field its sizes call for", entry.name)));
  }
  return unit;
}

}  // namespace

struct ZipArchive::Impl {
  std::vector<std::uint8_t> bytes;
  std::vector<ZipEntry> entries;
  std::map<std::string_view, std::size_t, std::less<>> by_name;
};

namespace {

struct DirectoryLocation {
  std::uint64_t count = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
};

Result<DirectoryLocation, ZipError> locate_directory(std::span<const std::uint8_t> bytes) {
  const std::uint64_t n = bytes.size();
  if (n < kEndSize) return make_err(zip_error(fmt("not a ZIP archive: {} bytes hold no end-of-central-directory record", n)));
  // The end record sits at the very end, followed only by its comment (at most 65535 bytes).
  std::optional<std::uint64_t> end_at;
  const std::uint64_t lowest = n - kEndSize > 0xFFFF ? n - kEndSize - 0xFFFF : 0;
  for (std::uint64_t pos = n - kEndSize + 1; pos-- > lowest;) {
    const std::uint8_t* p = bytes.data() + pos;
    if (le32(p) == kEndSig && pos + kEndSize + le16(p + 20) <= n) {
      end_at = pos;
      break;
    }
  }
  if (!end_at) return make_err(zip_error("not a ZIP archive: no end-of-central-directory record"));
  const std::uint8_t* end = bytes.data() + *end_at;
  const std::uint16_t disk = le16(end + 4);
  const std::uint16_t directory_disk = le16(end + 6);
  DirectoryLocation where{le16(end + 10), le32(end + 12), le32(end + 16)};
  const std::uint64_t on_this_disk = le16(end + 8);
  std::uint64_t directory_end_limit = *end_at;

  // A ZIP64 locator right before the end record points at the ZIP64 end record, whose fields
  // replace the 16- and 32-bit ones (PyTorch writes both even for small files).
  if (*end_at >= kZip64LocatorSize && le32(end - kZip64LocatorSize) == kZip64LocatorSig) {
    const std::uint8_t* loc = end - kZip64LocatorSize;
    const std::uint32_t record_disk = le32(loc + 4);
    const std::uint64_t record_at = le64(loc + 8);
    const std::uint32_t disks = le32(loc + 16);
    if (record_disk != 0 || disks > 1) return make_err(zip_error(fmt("ZIP archive spans {} disks", std::max<std::uint32_t>(disks, 2))));
    if (!fits(record_at, kZip64EndSize, *end_at - kZip64LocatorSize) || le32(bytes.data() + record_at) != kZip64EndSig) {
      return make_err(zip_error(fmt("ZIP64 end-of-central-directory record at byte {} is missing or truncated", record_at)));
    }
    const std::uint8_t* z = bytes.data() + record_at;
    if (le32(z + 16) != 0 || le32(z + 20) != 0 || le64(z + 24) != le64(z + 32)) {
      return make_err(zip_error("ZIP archive spans several disks"));
    }
    where = DirectoryLocation{le64(z + 32), le64(z + 40), le64(z + 48)};
    directory_end_limit = record_at;
  } else if (disk != 0 || directory_disk != 0 || on_this_disk != where.count) {
    return make_err(zip_error("ZIP archive spans several disks"));
  }
  if (!fits(where.offset, where.size, directory_end_limit)) {
    return make_err(zip_error(fmt("ZIP central directory ({} bytes at byte {}) lies outside the archive", where.size, where.offset)));
  }
  if (where.count > where.size / kCentralHeaderSize) {
    return make_err(zip_error(fmt("ZIP central directory of {} bytes cannot hold {} entries", where.size, where.count)));
  }
  return where;
}

Result<std::vector<ZipEntry>, ZipError> read_directory(std::span<const std::uint8_t> bytes, const DirectoryLocation& where) {
  std::vector<ZipEntry> entries;
  entries.reserve(static_cast<std::size_t>(where.count));
  std::span<const std::uint8_t> dir = bytes.subspan(static_cast<std::size_t>(where.offset), static_cast<std::size_t>(where.size));
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < where.count; ++i) {
    if (dir.size() - pos < kCentralHeaderSize) return make_err(zip_error(fmt("ZIP central directory entry {} is truncated", i)));
    const std::uint8_t* p = dir.data() + pos;
    if (le32(p) != kCentralHeaderSig) return make_err(zip_error(fmt("ZIP central directory entry {} has a bad signature", i)));
    const std::size_t name_len = le16(p + 28), extra_len = le16(p + 30), comment_len = le16(p + 32);
    const std::size_t record = kCentralHeaderSize + name_len + extra_len + comment_len;
    if (dir.size() - pos < record) return make_err(zip_error(fmt("ZIP central directory entry {} is truncated", i)));
    ZipEntry e;
    e.flags = le16(p + 8);
    e.method = le16(p + 10);
    e.crc32 = le32(p + 16);
    e.compressed_size = le32(p + 20);
    e.uncompressed_size = le32(p + 24);
    e.local_header_offset = le32(p + 42);
    std::uint32_t disk = le16(p + 34);
    e.name.assign(reinterpret_cast<const char*>(p + kCentralHeaderSize), name_len);
    ZTRY(apply_zip64_extra(dir.subspan(pos + kCentralHeaderSize + name_len, extra_len), e, disk));
    if (disk != 0) return make_err(zip_error(fmt("ZIP entry '{}' lies on disk {}; archives spanning several disks are not supported", e.name, disk)));
    entries.push_back(std::move(e));
    pos += record;
  }
  return entries;
}

}  // namespace

Result<ZipArchive, ZipError> ZipArchive::from_bytes(std::vector<std::uint8_t> bytes) {
  auto impl = std::make_shared<Impl>();
  impl->bytes = std::move(bytes);
  const DirectoryLocation where = ZTRY(locate_directory(impl->bytes));
  impl->entries = ZTRY(read_directory(impl->bytes, where));
  for (std::size_t i = 0; i < impl->entries.size(); ++i) impl->by_name.emplace(impl->entries[i].name, i);
  return ZipArchive(std::move(impl));
}

Result<ZipArchive, ZipError> ZipArchive::from_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return make_err(zip_error(fmt("cannot read {}: {}", path.string(), bytes.error().text)));
  return from_bytes(std::move(bytes).value());
}

std::size_t ZipArchive::entry_count() const { return impl_->entries.size(); }

const ZipEntry& ZipArchive::entry(std::size_t index) const { return impl_->entries.at(index); }

std::optional<std::size_t> ZipArchive::find(std::string_view name) const {
  auto it = impl_->by_name.find(name);
  if (it == impl_->by_name.end()) return std::nullopt;
  return it->second;
}

Result<ZipEntryData, ZipError> ZipArchive::open_entry(std::size_t index) const {
  if (index >= impl_->entries.size()) {
    return make_err(zip_error(fmt("ZIP entry index {} out of range for {} entries", index, impl_->entries.size())));
  }
  const ZipEntry& e = impl_->entries[index];
  const std::span<const std::uint8_t> bytes = impl_->bytes;
  if ((e.flags & 0x41) != 0) return make_err(zip_error(fmt("ZIP entry '{}' is encrypted", e.name)));
  if (e.method != kMethodStored && e.method != kMethodDeflate) {
    return make_err(zip_error(fmt("ZIP entry '{}' uses unsupported compression method {}", e.name, e.method)));
  }
  if (!fits(e.local_header_offset, kLocalHeaderSize, bytes.size()) || le32(bytes.data() + e.local_header_offset) != kLocalHeaderSig) {
    return make_err(zip_error(fmt("ZIP entry '{}' has no local header at byte {}", e.name, e.local_header_offset)));
  }
  const std::uint8_t* local = bytes.data() + e.local_header_offset;
  const std::size_t name_len = le16(local + 26), extra_len = le16(local + 28);
  const std::uint64_t name_at = e.local_header_offset + kLocalHeaderSize;
  if (!fits(name_at, name_len + extra_len, bytes.size()) ||
      std::string_view(reinterpret_cast<const char*>(bytes.data() + name_at), name_len) != e.name) {
    return make_err(zip_error(fmt("ZIP entry '{}' disagrees with its local header", e.name)));
  }
  if ((le16(local + 6) & 0x41) != 0) return make_err(zip_error(fmt("ZIP entry '{}' is encrypted", e.name)));
  if (le16(local + 8) != e.method) return make_err(zip_error(fmt("ZIP entry '{}' disagrees with its local header", e.name)));
  const std::uint64_t data_at = name_at + name_len + extra_len;
  if (!fits(data_at, e.compressed_size, bytes.size())) {
    return make_err(zip_error(fmt("ZIP entry '{}' ({} bytes at byte {}) runs past the end of the archive", e.name, e.compressed_size, data_at)));
  }
  if (e.method == kMethodStored && e.compressed_size != e.uncompressed_size) {
    return make_err(zip_error(fmt("stored ZIP entry '{}' records {} bytes but holds {}", e.name, e.uncompressed_size, e.compressed_size)));
  }
  return ZipEntryData{&e, bytes.subspan(static_cast<std::size_t>(data_at), static_cast<std::size_t>(e.compressed_size))};
}

namespace {

Result<std::vector<std::uint8_t>, ZipError> inflate_entry(const ZipEntry& e, std::span<const std::uint8_t> in) {
  if (e.uncompressed_size / kMaxDeflateRatio > e.compressed_size + 1) {
    return make_err(zip_error(fmt("ZIP entry '{}' claims {} bytes from {} deflated bytes, more than deflate can produce",
                                  e.name, e.uncompressed_size, e.compressed_size)));
  }
  if (e.uncompressed_size > std::numeric_limits<std::size_t>::max() / 2) {
    return make_err(zip_error(fmt("ZIP entry '{}' of {} bytes does not fit in memory", e.name, e.uncompressed_size)));
  }
  const std::size_t target = static_cast<std::size_t>(e.uncompressed_size);
  z_stream zs{};
  if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return make_err(zip_error("cannot start zlib inflate"));
  struct Guard {
    z_stream* s;
    ~Guard() { inflateEnd(s); }
  } guard{&zs};

  // The output grows with what the stream actually produces, never beyond the recorded size:
  // a lying directory costs at most the data that really inflates.
  std::vector<std::uint8_t> out(std::min<std::size_t>(target, std::max<std::size_t>(in.size() * 4, 1 << 16)));
  std::size_t in_pos = 0, out_pos = 0;
  for (;;) {
    if (out_pos == out.size() && out.size() < target) out.resize(std::min(target, std::max<std::size_t>(out.size() * 2, 1 << 16)));
    std::uint8_t overflow_probe = 0;
    const bool probing = out_pos == out.size();
    const std::size_t in_chunk = std::min<std::size_t>(in.size() - in_pos, UINT_MAX);
    const std::size_t out_chunk = probing ? 1 : std::min<std::size_t>(out.size() - out_pos, UINT_MAX);
    zs.next_in = const_cast<Bytef*>(in.data() + in_pos);
    zs.avail_in = static_cast<uInt>(in_chunk);
    zs.next_out = probing ? &overflow_probe : out.data() + out_pos;
    zs.avail_out = static_cast<uInt>(out_chunk);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t produced = out_chunk - zs.avail_out;
    in_pos += in_chunk - zs.avail_in;
    if (probing && produced > 0) {
      return make_err(zip_error(fmt("ZIP entry '{}' inflates beyond its recorded size of {} bytes", e.name, e.uncompressed_size)));
    }
    if (!probing) out_pos += produced;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT) {
      return make_err(zip_error(fmt("corrupt deflate data in ZIP entry '{}': {}", e.name, zs.msg ? zs.msg : "invalid stream")));
    }
    if (rc == Z_MEM_ERROR) return make_err(zip_error(fmt("out of memory inflating ZIP entry '{}'", e.name)));
    // No progress with the input used up (or refused) means the stream stops short of its end.
    if (produced == 0 && zs.avail_in == in_chunk) {
      return make_err(zip_error(fmt("deflate data of ZIP entry '{}' is truncated", e.name)));
    }
  }
  if (out_pos != target) {
    return make_err(zip_error(fmt("ZIP entry '{}' inflates to {} bytes, not its recorded {}", e.name, out_pos, e.uncompressed_size)));
  }
  out.resize(out_pos);
  return out;
}

}  // namespace

Result<std::vector<std::uint8_t>, ZipError> ZipArchive::read(std::size_t index) const {
  const ZipEntryData data = ZTRY(open_entry(index));
  const ZipEntry& e = *data.entry;
  std::vector<std::uint8_t> out;
  if (e.method == kMethodStored) {
    out.assign(data.stored.begin(), data.stored.end());
  } else {
    out = ZTRY(inflate_entry(e, data.stored));
  }
  const std::uint32_t crc = crc32_of(out);
  if (crc != e.crc32) {
    char recorded[9], computed[9];
    std::snprintf(recorded, sizeof recorded, "%08x", static_cast<unsigned>(e.crc32));
    std::snprintf(computed, sizeof computed, "%08x", static_cast<unsigned>(crc));
    return make_err(zip_error(fmt("ZIP entry '{}' fails its CRC-32 check (recorded {}, computed {})", e.name,
                                  std::string_view(recorded), std::string_view(computed))));
  }
  return out;
}

Result<std::vector<std::uint8_t>, ZipError> ZipArchive::read(std::string_view name) const {
  const auto index = find(name);
  if (!index) return make_err(zip_error(fmt("no entry named '{}' in the ZIP archive", name)));
  return read(*index);
}

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) {
  return static_cast<std::uint32_t>(::crc32_z(0L, bytes.data(), bytes.size()));
}

}  // namespace zephra
