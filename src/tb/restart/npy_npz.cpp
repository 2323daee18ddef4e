// The NumPy layer of the restart archive: .npy headers found by text search (not parsed as a
// Python literal) and stored .npz entries through the shared ZIP reader, CRC-32 checked.
#include <bit>
#include <cstdio>
#include <cstring>

#include "zephra/support/checked.hpp"
#include "zephra/support/format.hpp"
#include "zephra/support/parse.hpp"
#include "zephra/support/text_scan.hpp"
#include "zephra/support/unicode.hpp"
#include "zephra/support/zip_archive.hpp"
#include "zephra/tb/restart_files.hpp"

namespace zephra::tb {

namespace {

Err<NpyError> npy_fail(NpyError::Kind kind, std::string message) { return make_err(NpyError{kind, std::move(message)}); }
Err<NpyError> end_of_buffer() { return npy_fail(NpyError::Kind::Io, "I/O error: unexpected end of buffer"); }

std::string hex_byte(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", v & 0xFFu);
  return buf;
}

std::string hex_word(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

std::string_view as_text(const std::vector<std::uint8_t>& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace

Result<std::vector<std::uint8_t>, NpyError> ByteReader::read_exact(std::size_t n) {
  if (n > remaining()) return end_of_buffer();
  std::vector<std::uint8_t> out(buffer_.begin() + static_cast<std::ptrdiff_t>(position_),
                                buffer_.begin() + static_cast<std::ptrdiff_t>(position_ + n));
  position_ += n;
  return out;
}

Result<std::string, NpyError> ByteReader::read_text(std::size_t n) {
  const auto bytes = ZTRY(read_exact(n));
  std::string_view view = as_text(bytes);
  while (!view.empty() && view.back() == '\0') view.remove_suffix(1);
  return utf8_lossy(view);
}

Result<std::vector<double>, NpyError> ByteReader::read_f64_le(std::uint64_t n) {
  const auto bytes = checked_mul<std::uint64_t>(n, 8);
  if (!bytes || *bytes > remaining()) return end_of_buffer();
  std::vector<double> out(static_cast<std::size_t>(n));
  const std::uint8_t* p = buffer_.data() + position_;
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint64_t word = 0;
    for (int b = 7; b >= 0; --b) word = (word << 8) | p[8 * i + static_cast<std::size_t>(b)];
    out[i] = std::bit_cast<double>(word);
  }
  position_ += static_cast<std::size_t>(*bytes);
  return out;
}

Result<NpyHeader, NpyError> parse_npy_header_dict(std::string_view header) {
  header = text::trim_end(header);
  NpyHeader out;

  // shape first: an invalid element is reported before anything else.
  bool has_dims = false;
  if (const std::size_t key = header.find("'shape'"); key != std::string_view::npos) {
    const std::size_t open = header.find('(', key);
    const std::size_t close = open == std::string_view::npos ? open : header.find(')', open);
    if (close != std::string_view::npos) {
      std::string_view inner = text::trim(header.substr(open + 1, close - open - 1));
      while (!inner.empty() && (inner.front() == '(' || inner.front() == ')' || inner.front() == ','))
        inner.remove_prefix(1);
      while (!inner.empty() && (inner.back() == '(' || inner.back() == ')' || inner.back() == ','))
        inner.remove_suffix(1);
      for (;;) {
        const std::size_t comma = inner.find(',');
        const std::string_view piece = text::trim(inner.substr(0, comma));
        if (!piece.empty()) {
          auto dim = parse_int<std::uint64_t>(piece);
          if (!dim) return npy_fail(NpyError::Kind::InvalidTuple, fmt("Invalid tuple value: {}", piece));
          out.shape.push_back(*dim);
        }
        if (comma == std::string_view::npos) break;
        inner.remove_prefix(comma + 1);
      }
      has_dims = !out.shape.empty();
    }
  }

  bool has_descr = false;
  if (const std::size_t key = header.find("'descr'"); key != std::string_view::npos) {
    const std::size_t open = header.find_first_of("'\"", key + 7);
    const std::size_t close = open == std::string_view::npos ? open : header.find_first_of("'\"", open + 1);
    if (close != std::string_view::npos && close > open + 1) {
      out.descr = std::string(header.substr(open + 1, close - open - 1));
      has_descr = true;
    }
  }
  if (!has_descr) return npy_fail(NpyError::Kind::MissingField, "Missing required field: descr");
  if (!has_dims) return npy_fail(NpyError::Kind::MissingField, "Missing required field: shape");

  const bool has_key = header.find("'fortran_order'") != std::string_view::npos ||
                       header.find("\"fortran_order\"") != std::string_view::npos;
  out.fortran_order = has_key && header.find("True") != std::string_view::npos;
  return out;
}

Result<NpyHeader, NpyError> read_npy_header(ByteReader& reader) {
  const auto preamble = ZTRY(reader.read_exact(8));
  if (preamble[0] != 0x93)
    return npy_fail(NpyError::Kind::InvalidMagicByte,
                    "Invalid magic byte: expected 0x93, got " + hex_byte(preamble[0]));
  const std::string magic = utf8_lossy(as_text(preamble).substr(1, 5));
  if (magic != "NUMPY")
    return npy_fail(NpyError::Kind::InvalidMagicString, fmt("Invalid magic string: expected 'NUMPY', got '{}'", magic));
  const unsigned major = preamble[6], minor = preamble[7];
  if (major > 3 || minor != 0)
    return npy_fail(NpyError::Kind::UnsupportedVersion, fmt("Unsupported numpy format version {}.{}", major, minor));
  const auto len_bytes = ZTRY(reader.read_exact(major <= 1 ? 2 : 4));
  std::size_t length = 0;
  for (std::size_t i = len_bytes.size(); i-- > 0;) length = (length << 8) | len_bytes[i];
  // read_exact checks the length against the bytes held before anything is allocated.
  const std::string header = ZTRY(reader.read_text(length));
  if (header.empty() || header.back() != '\n')
    return npy_fail(NpyError::Kind::DescriptorLength, "Descriptor length does not match");
  if (header.find('\0') != std::string::npos)
    return npy_fail(NpyError::Kind::NulByte, "Nul byte not allowed in descriptor string");
  return parse_npy_header_dict(header);
}

Result<std::vector<std::vector<std::uint8_t>>, NpzError> load_npz_buffers_from_bytes(
    std::vector<std::uint8_t> bytes, const std::string& path, std::span<const std::string> variables) {
  auto io = [](std::string m) { return make_err(NpzError{NpzError::Kind::Io, "I/O error: " + std::move(m)}); };
  auto archive = ZipArchive::from_bytes(std::move(bytes));
  if (!archive) return io(archive.error().display());
  for (std::size_t i = 0; i < archive->entry_count(); ++i)
    if (archive->entry(i).method != 0)
      return io(fmt("npz archive uses unsupported compression method {}", archive->entry(i).method));

  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(variables.size());
  for (const std::string& variable : variables) {
    const auto index = archive->find(variable + ".npy");
    if (!index)
      return make_err(NpzError{NpzError::Kind::VariableNotFound,
                               fmt("Variable '{}' not found in npz archive '{}'", variable, path)});
    auto data = archive->open_entry(*index);
    if (!data) return io(data.error().display());
    const std::uint32_t computed = crc32_of(data->stored);
    const std::uint32_t recorded = archive->entry(*index).crc32;
    if (computed != recorded)
      return make_err(NpzError{NpzError::Kind::CrcMismatch, "CRC mismatch for " + path + "::" + variable +
                                                                ": expected " + hex_word(recorded) + ", got " +
                                                                hex_word(computed)});
    out.emplace_back(data->stored.begin(), data->stored.end());
  }
  return out;
}

Result<std::vector<std::vector<std::uint8_t>>, NpzError> load_npz_buffers(const std::string& path,
                                                                         std::span<const std::string> variables) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return make_err(NpzError{NpzError::Kind::Io, fmt("I/O error: cannot open {}: {}", path, std::strerror(errno))});
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[8192];
  for (;;) {
    const std::size_t n = std::fread(chunk, 1, sizeof chunk, f);
    bytes.insert(bytes.end(), chunk, chunk + n);
    if (n < sizeof chunk) break;
  }
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return make_err(NpzError{NpzError::Kind::Io, fmt("I/O error: cannot read {}", path)});
  return load_npz_buffers_from_bytes(std::move(bytes), path, variables);
}

}  // namespace zephra::tb
