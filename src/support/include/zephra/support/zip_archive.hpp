// Reader of ZIP archives: the container of PyTorch checkpoints, torch packages, TorchScript
// archives and the embedded data archives. Our own central-directory and local-header parser over
// zlib's raw inflate: stored and deflate entries, CRC-32 verified, ZIP64 end records and size
// fields understood; encrypted entries and archives spread over several disks are refused.
//
// Safe on hostile archives: every offset and length is checked against the bytes held, entry
// counts against the directory size, and an entry's output never grows past the size the
// directory records (no allocation from a claimed size without a bound, no zip bombs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zephra/support/result.hpp"

namespace zephra {

// A failure of the ZIP reader, carried by its text.
struct ZipError {
  std::string message;
  const std::string& display() const { return message; }
  friend bool operator==(const ZipError&, const ZipError&) = default;
};

// One entry as the central directory records it.
struct ZipEntry {
  std::string name;
  std::uint16_t method = 0;  // 0 stored, 8 deflate
  std::uint16_t flags = 0;   // general-purpose bit flags
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
};

// An entry whose local header has been checked: the directory record and its stored bytes
// (compressed for deflate), which point into the archive.
struct ZipEntryData {
  const ZipEntry* entry = nullptr;
  std::span<const std::uint8_t> stored;
};

// An opened archive. Copies share the bytes and the entry index; reading never changes the
// archive, so one archive may serve several readers at once.
class ZipArchive {
 public:
  // Reads the whole file and opens it. A file that cannot be read fails with
  // "cannot read {path}: {reason}".
  static Result<ZipArchive, ZipError> from_file(const std::filesystem::path& path);
  // Opens an archive held in memory; the archive owns the bytes.
  static Result<ZipArchive, ZipError> from_bytes(std::vector<std::uint8_t> bytes);

  std::size_t entry_count() const;
  // The directory record of entry `index` (below entry_count()).
  const ZipEntry& entry(std::size_t index) const;
  // Index of the entry named exactly `name`; the first one when a name repeats.
  std::optional<std::size_t> find(std::string_view name) const;

  // Checks the local header of entry `index` (signature, name, encryption, method) and locates
  // its stored bytes.
  Result<ZipEntryData, ZipError> open_entry(std::size_t index) const;
  // The whole uncompressed content of entry `index`, CRC-32 verified.
  Result<std::vector<std::uint8_t>, ZipError> read(std::size_t index) const;
  // The content of the entry named exactly `name`; an absent name fails with
  // "no entry named '{name}' in the ZIP archive".
  Result<std::vector<std::uint8_t>, ZipError> read(std::string_view name) const;

 private:
  struct Impl;
  explicit ZipArchive(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// The standard CRC-32 (the one ZIP and PNG use) of `bytes`.
std::uint32_t crc32_of(std::span<const std::uint8_t> bytes);

}  // namespace zephra
