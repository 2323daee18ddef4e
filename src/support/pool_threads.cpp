#include "zephra/support/pool_threads.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "zephra/support/parse.hpp"

namespace zephra {

std::size_t pool_thread_limit() {
  std::uint64_t count = 0;
  if (const char* value = std::getenv(kPoolThreadsVariable)) {
    if (auto parsed = parse_int<std::uint64_t>(std::string_view(value))) count = *parsed;
  }
  if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, 65535));
}

}  // namespace zephra
