// How many threads the work of the shared work-stealing pool may use. A user who runs several
// calculations side by side gives each a share of the machine through ZEPHRA_NUM_THREADS.
#pragma once

#include <cstddef>

namespace zephra {

inline constexpr const char* kPoolThreadsVariable = "ZEPHRA_NUM_THREADS";

// ZEPHRA_NUM_THREADS when it holds a positive count (an optional '+' and decimal digits); every
// available processor when it is unset, 0 or unreadable. At least 1, at most 65535. Read anew on
// every call, so a process may change it between calculations.
std::size_t pool_thread_limit();

}  // namespace zephra
