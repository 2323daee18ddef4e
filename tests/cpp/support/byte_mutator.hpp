// Mutations of a valid file image for the fuzz loops of the binary readers: truncation, bit
// flips, a field overwritten with an oversized count or length, a stretch copied elsewhere
// (repeated opcodes and structures) and a stretch of random bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace zephra::test_support {

inline std::vector<std::uint8_t> mutate_bytes(const std::vector<std::uint8_t>& seed, std::mt19937_64& rng) {
  std::vector<std::uint8_t> b = seed;
  if (b.empty()) return b;
  std::uniform_int_distribution<std::size_t> pos(0, b.size() - 1);
  switch (rng() % 5) {
    case 0:
      b.resize(pos(rng));
      break;
    case 1:
      for (int i = 0, n = 1 + static_cast<int>(rng() % 8); i < n; ++i) b[pos(rng)] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      break;
    case 2: {
      static const std::uint64_t values[] = {0xFFFFFFFFFFFFFFFFull, 0x7FFFFFFFFFFFFFFFull, 0xFFFFFFFFull, 0x80000000ull,
                                             0xFFFFull, 0x10000ull, 0x100000000ull, 0};
      const std::uint64_t v = values[rng() % 8];
      const unsigned width = 1u << (rng() % 4);
      const std::size_t at = pos(rng);
      for (unsigned k = 0; k < width && at + k < b.size(); ++k) b[at + k] = static_cast<std::uint8_t>(v >> (8 * k));
      break;
    }
    case 3:
      if (b.size() > 8) {
        const std::size_t from = pos(rng), len = 1 + rng() % 32, to = pos(rng);
        const std::vector<std::uint8_t> piece(b.begin() + from, b.begin() + std::min(b.size(), from + len));
        b.insert(b.begin() + to, piece.begin(), piece.end());
      }
      break;
    default:
      for (std::size_t at = pos(rng), k = 0; k < 16 && at + k < b.size(); ++k) b[at + k] = static_cast<std::uint8_t>(rng());
      break;
  }
  return b;
}

}  // namespace zephra::test_support
