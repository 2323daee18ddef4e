// Unsigned words of either byte order read from unaligned bytes, for the file readers.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace zephra::mlip {

template <class U>
U load_word(const std::uint8_t* p, bool big_endian) {
  U v;
  std::memcpy(&v, p, sizeof v);
  if (big_endian != (std::endian::native == std::endian::big)) {
    if constexpr (sizeof(U) == 4) {
      v = __builtin_bswap32(v);
    } else {
      v = __builtin_bswap64(v);
    }
  }
  return v;
}

}  // namespace zephra::mlip
