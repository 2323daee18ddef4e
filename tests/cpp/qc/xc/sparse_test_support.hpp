// Shared pieces of the screened-kernel tests: random screening tables and the shell of an AO.
#pragma once

#include <cstdint>
#include <random>
#include <span>

#include "zephra/qc/xc/grids.hpp"

namespace zephra::qc::test {

// The shell that owns AO mu.
inline std::size_t shell_of(std::span<const std::uint64_t> ao_loc, std::size_t mu) {
  std::size_t s = 0;
  while (ao_loc[s + 1] <= mu) ++s;
  return s;
}

// A pair mask of ones with about one zero in `zero_one_in` entries.
inline ByteTable random_pair_mask(std::size_t nbas, std::mt19937& gen, int zero_one_in) {
  ByteTable mask(nbas, nbas);
  std::uniform_int_distribution<int> coin(0, zero_one_in - 1);
  for (auto& x : mask.data) x = coin(gen) == 0 ? 0 : 1;
  return mask;
}

}  // namespace zephra::qc::test
