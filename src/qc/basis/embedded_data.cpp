#include "embedded_data.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "zephra/support/format.hpp"

namespace zephra::qc {

namespace {

Result<ZipArchive, ZipError> open_bytes(const unsigned char* bytes, std::size_t size) {
  return ZipArchive::from_bytes(std::vector<std::uint8_t>(bytes, bytes + size));
}

std::string os_error_text(int code) {
  char buf[256];
  const char* text = strerror_r(code, buf, sizeof buf);
  return fmt("{} (os error {})", text, code);
}

}  // namespace

const Result<ZipArchive, ZipError>& embedded_bse_archive() {
  static const Result<ZipArchive, ZipError> archive = open_bytes(kBseArchiveBytes, kBseArchiveBytes_size);
  return archive;
}

const Result<ZipArchive, ZipError>& embedded_gth_archive() {
  static const Result<ZipArchive, ZipError> archive = open_bytes(kGthArchiveBytes, kGthArchiveBytes_size);
  return archive;
}

std::string_view embedded_bse_bibliography() {
  return {reinterpret_cast<const char*>(kBseBibliographyBytes), kBseBibliographyBytes_size};
}

Result<std::string, std::string> read_disk_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_err(os_error_text(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return make_err(os_error_text(code));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace zephra::qc
