// Replaces the global allocation functions of the test binary to count allocations.
#include <cstdlib>
#include <new>

#include "allocation_counter.hpp"

#include <string>
#include <vector>

namespace zephra::linalg::testing {
std::atomic<long> g_allocations{0};
}

void* operator new(std::size_t size) {
  zephra::linalg::testing::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The non-throwing form too (std::stable_sort takes its buffer from it): it must come from
// the same heap as the deletes below.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  zephra::linalg::testing::g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

// The tests run as parallel processes under ctest: keep OpenBLAS on one thread so they do
// not oversubscribe the machine (the threaded paths are exercised through the pool).
#include <cblas.h>
namespace {
struct SerialBlas {
  SerialBlas() { openblas_set_num_threads(1); }
} g_serial_blas;
}  // namespace

namespace zephra::linalg::testing {
std::vector<std::size_t> scf_allocation_orders() {
  const char* long_tests = std::getenv("ZEPHRA_LONG_TESTS");
  if (long_tests && *long_tests && std::string(long_tests) != "0") return {90, 700, 1500};
  return {90, 700};
}
}  // namespace zephra::linalg::testing
