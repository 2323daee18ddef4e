#include "zephra/support/file_bytes.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "zephra/support/format.hpp"

namespace zephra {

namespace {
OsError os_error(int code) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  return OsError{strerror_r(code, buf, sizeof buf), code};
}
}  // namespace

std::string OsError::display() const { return fmt("{} (os error {})", text, code); }

Result<std::vector<std::uint8_t>, OsError> read_file_bytes(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return make_err(os_error(errno));
  std::vector<std::uint8_t> bytes;
  std::error_code ec;
  const auto hint = std::filesystem::file_size(path, ec);
  // The size is only a hint for the first allocation; the read itself decides.
  if (!ec && hint < (std::uint64_t{1} << 36)) bytes.reserve(static_cast<std::size_t>(hint));
  std::uint8_t chunk[1 << 16];
  for (;;) {
    const std::size_t got = std::fread(chunk, 1, sizeof chunk, file);
    bytes.insert(bytes.end(), chunk, chunk + got);
    if (got < sizeof chunk) break;
  }
  const bool failed = std::ferror(file) != 0;
  const int code = errno;
  std::fclose(file);
  if (failed) return make_err(os_error(code));
  return bytes;
}

}  // namespace zephra
