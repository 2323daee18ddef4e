// Water grids and the best-of timer the tight-binding benchmarks share.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "zephra/core/atomic_structure.hpp"

namespace zephra::bench {

// n x n x n water molecules 3.1 Angstrom apart.
inline AtomicStructure water_grid(int n) {
  std::vector<std::uint8_t> z;
  std::vector<Vec3> r;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < n; ++k) {
        const Vec3 o{3.1 * i, 3.1 * j, 3.1 * k};
        z.insert(z.end(), {8, 1, 1});
        r.push_back(o);
        r.push_back(o + Vec3{0.9572, 0.0, 0.0});
        r.push_back(o + Vec3{-0.2400, 0.9266, 0.0});
      }
  return *AtomicStructure::from_numbers_and_angstrom_positions(std::move(z), std::move(r));
}

template <class F>
double best_ms(int repeats, F&& f) {
  double best = 1e300;
  for (int i = 0; i < repeats; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

}  // namespace zephra::bench
