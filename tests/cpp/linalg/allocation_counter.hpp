#pragma once
#include <atomic>
namespace zephra::linalg::testing {
// Number of calls of the global operator new in this test binary.
extern std::atomic<long> g_allocations;
}
