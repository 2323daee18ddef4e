// Replaces the global allocation functions of the test binary to count allocations.
#include <cstdlib>
#include <new>

#include "allocation_counter.hpp"

namespace zephra::linalg::testing {
std::atomic<long> g_allocations{0};
}

void* operator new(std::size_t size) {
  zephra::linalg::testing::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

// The tests run as parallel processes under ctest: keep OpenBLAS on one thread so they do
// not oversubscribe the machine (the threaded paths are exercised through the pool).
#include <cblas.h>
namespace {
struct SerialBlas {
  SerialBlas() { openblas_set_num_threads(1); }
} g_serial_blas;
}  // namespace
