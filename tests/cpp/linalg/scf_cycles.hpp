// Allocations of an SCF loop's eigen solves: the overlap is prepared once, then Fock matrices
// of the same order are solved cycle after cycle. Every cycle after the first must reuse the
// storage of the first.
#pragma once

#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "test_matrices.hpp"

namespace zephra::linalg::testing {

// Counts of cycles 2, 3 and 4, or an error text. `prepare(s)` and `solve(fock)` return false on
// failure; the Fock matrix is copied into reused storage outside the counted region.
template <class Prepare, class Solve>
std::string scf_cycle_allocations(std::size_t n, Prepare&& prepare, Solve&& solve) {
  const Matrix s = spd_with_condition(n, 1e4, 21);
  if (!prepare(s)) return "preparation failed";
  Matrix fock(n, n);
  std::string counts;
  for (int cycle = 0; cycle < 4; ++cycle) {
    const Matrix f = random_symmetric(n, 100 + cycle);
    std::copy(f.data.begin(), f.data.end(), fock.data.begin());
    const long before = g_allocations.load();
    if (!solve(fock)) return "solve failed in cycle " + std::to_string(cycle + 1);
    const long made = g_allocations.load() - before;
    if (cycle > 0) counts += (counts.empty() ? "" : " ") + std::to_string(made);
  }
  return counts;
}

}  // namespace zephra::linalg::testing
