// Reading files through a byte source: the range read of the chunked data and a source over a
// file on disk, so that a large file is read in the pieces a dataset needs instead of whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal.hpp"
#include "zephra/support/checked.hpp"
#include "zephra/support/format.hpp"

namespace zephra::hdf5 {

H5Result<Bytes> ByteSource::read_at(std::uint64_t address, std::uint64_t count) const {
  const std::uint64_t len = ZTRY(length());
  auto end = checked_add(address, count);
  if (!end || *end > len) return make_err(Hdf5Error::eof(end ? *end : kUndefinedAddress, len));
  Bytes out(static_cast<std::size_t>(count));
  ZTRY(read_exact(address, out));
  return out;
}

H5Result<Bytes> read_source_range(const ByteSource& source, std::uint64_t base, std::uint64_t address, std::uint64_t count) {
  auto end = checked_add(address, count);
  if (!end) return make_err(Hdf5Error::overflow(address, count));
  const std::uint64_t len = ZTRY(source.length());
  const std::uint64_t available = len > base ? len - base : 0;
  if (*end > available) return make_err(Hdf5Error::eof(*end, available));
  auto at = checked_add(address, base);
  if (!at) return make_err(Hdf5Error::overflow(address, base));
  Bytes out(static_cast<std::size_t>(count));
  ZTRY(source.read_exact(*at, out));
  return out;
}

namespace {

Hdf5Error source_failure(std::string what) { return Hdf5Error::with_text(Hdf5ErrorKind::ByteSourceFailed, std::move(what)); }

}  // namespace

FileByteSource::~FileByteSource() {
  if (fd_ >= 0) ::close(fd_);
}

H5Result<std::shared_ptr<FileByteSource>> FileByteSource::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_err(source_failure(fmt("cannot open {}: {}", quote(path), std::strerror(errno))));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return make_err(source_failure(fmt("cannot read the size of {}: {}", quote(path), std::strerror(e))));
  }
  auto s = std::shared_ptr<FileByteSource>(new FileByteSource());
  s->fd_ = fd;
  s->length_ = static_cast<std::uint64_t>(st.st_size);
  s->path_ = path;
  return s;
}

H5Result<std::uint64_t> FileByteSource::length() const { return length_; }

H5Result<Unit> FileByteSource::read_exact(std::uint64_t address, std::span<std::uint8_t> buffer) const {
  std::uint64_t done = 0;
  while (done < buffer.size()) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size() - done, std::uint64_t{1} << 30));
    const ssize_t got = ::pread(fd_, buffer.data() + done, want, static_cast<off_t>(address + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return make_err(source_failure(fmt("reading {} bytes at {} of {}: {}", buffer.size(), address, quote(path_), std::strerror(errno))));
    }
    if (got == 0)
      return make_err(source_failure(fmt("{} ends at {}, before {} bytes at {}", quote(path_), address + done, buffer.size(), address)));
    done += static_cast<std::uint64_t>(got);
  }
  return unit;
}

}  // namespace zephra::hdf5
