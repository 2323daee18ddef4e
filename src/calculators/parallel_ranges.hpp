// Per-atom passes of the Lennard-Jones engine on the shared thread pool: large structures are cut
// into ranges that workers take in turn, small ones run inline where the pool would cost more
// than it saves.
#pragma once

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cstddef>

namespace zephra {

inline constexpr std::size_t kParallelAtoms = 2048;

// body(begin, end) over [0, n).
template <class F>
void for_atom_ranges(std::size_t n, F&& body) {
  if (n < kParallelAtoms) {
    body(std::size_t{0}, n);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1024),
                    [&](const tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); });
}

}  // namespace zephra
