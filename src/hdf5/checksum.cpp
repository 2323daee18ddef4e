// Checksums and small text helpers shared by the reader and the writer.
#include "internal.hpp"

namespace zephra::hdf5 {
namespace {

constexpr std::uint32_t rot(std::uint32_t x, int k) { return (x << k) | (x >> (32 - k)); }

}  // namespace

// Bob Jenkins' lookup3 "hashlittle" with initial value 0, the checksum of HDF5 metadata blocks.
std::uint32_t lookup3_checksum(std::span<const std::uint8_t> bytes) {
  std::size_t length = bytes.size();
  const std::uint8_t* k = bytes.data();
  std::uint32_t a, b, c;
  a = b = c = 0xdeadbeefu + static_cast<std::uint32_t>(length);
  while (length > 12) {
    a += static_cast<std::uint32_t>(load_le(k, 4));
    b += static_cast<std::uint32_t>(load_le(k + 4, 4));
    c += static_cast<std::uint32_t>(load_le(k + 8, 4));
    a -= c; a ^= rot(c, 4);  c += b;
    b -= a; b ^= rot(a, 6);  a += c;
    c -= b; c ^= rot(b, 8);  b += a;
    a -= c; a ^= rot(c, 16); c += b;
    b -= a; b ^= rot(a, 19); a += c;
    c -= b; c ^= rot(b, 4);  b += a;
    length -= 12;
    k += 12;
  }
  if (length == 0) return c;
  std::uint32_t w[3] = {0, 0, 0};
  for (std::size_t i = 0; i < length; ++i) w[i / 4] |= std::uint32_t{k[i]} << (8 * (i % 4));
  a += w[0];
  b += w[1];
  c += w[2];
  c ^= b; c -= rot(b, 14);
  a ^= c; a -= rot(c, 11);
  b ^= a; b -= rot(a, 25);
  c ^= b; c -= rot(b, 16);
  a ^= c; a -= rot(c, 4);
  b ^= a; b -= rot(a, 14);
  c ^= b; c -= rot(b, 24);
  return c;
}

// Fletcher-32 over big-endian 16-bit words. The sums are reduced by folding the carry back in
// (ones'-complement addition) after every 360 words and once more at the end, as the HDF5 library
// does; a plain remainder by 65535 would disagree whenever a sum is a non-zero multiple of 65535.
std::uint32_t fletcher32(std::span<const std::uint8_t> data) {
  std::uint32_t s1 = 0, s2 = 0;
  std::size_t len = data.size();
  const std::uint8_t* p = data.data();
  while (len > 1) {
    std::size_t words = len > 720 ? 360 : len / 2;
    len -= 2 * words;
    do {
      s1 += (std::uint32_t{p[0]} << 8) | p[1];
      s2 += s1;
      p += 2;
    } while (--words);
    s1 = (s1 & 0xffff) + (s1 >> 16);
    s2 = (s2 & 0xffff) + (s2 >> 16);
  }
  if (len == 1) {
    s1 += std::uint32_t{p[0]} << 8;
    s2 += s1;
    s1 = (s1 & 0xffff) + (s1 >> 16);
    s2 = (s2 & 0xffff) + (s2 >> 16);
  }
  s1 = (s1 & 0xffff) + (s1 >> 16);
  s2 = (s2 & 0xffff) + (s2 >> 16);
  return (s2 << 16) | s1;
}

bool valid_utf8(std::span<const std::uint8_t> b) {
  std::size_t i = 0;
  while (i < b.size()) {
    const std::uint8_t c = b[i];
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
    else return false;
    if (i + n >= b.size()) return false;
    for (std::size_t j = 1; j <= n; ++j) {
      if ((b[i + j] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b[i + j] & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

std::string utf8_lossy(std::span<const std::uint8_t> b) {
  std::string out;
  out.reserve(b.size());
  std::size_t i = 0;
  while (i < b.size()) {
    const std::uint8_t c = b[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t n = 0;
    if ((c & 0xE0) == 0xC0) n = 1;
    else if ((c & 0xF0) == 0xE0) n = 2;
    else if ((c & 0xF8) == 0xF0) n = 3;
    std::size_t len = 0;
    if (n > 0 && i + n < b.size()) {
      if (valid_utf8(b.subspan(i, n + 1))) len = n + 1;
    }
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      // Skip the continuation bytes of the broken sequence so one fault gives one replacement.
      while (i < b.size() && (b[i] & 0xC0) == 0x80 && n > 0) {
        ++i;
        --n;
      }
    } else {
      out.append(reinterpret_cast<const char*>(b.data() + i), len);
      i += len;
    }
  }
  return out;
}

}  // namespace zephra::hdf5
