#pragma once
#include <atomic>
#include <cstddef>
#include <vector>
namespace zephra::linalg::testing {
// Number of calls of the global operator new in this test binary.
extern std::atomic<long> g_allocations;
// Orders of the SCF allocation table: a small molecule, a medium and a large tight-binding
// system; the largest is slow on one thread and runs only when ZEPHRA_LONG_TESTS is set.
std::vector<std::size_t> scf_allocation_orders();
}
