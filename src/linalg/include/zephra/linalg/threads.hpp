// Thread settings of the dense algebra layer and the weighted range splitter.
//
// A setting is an environment variable (TB_THREADS, or a per-routine override such as
// TB_POTRF_THREADS) whose value, trimmed of white space, is "auto" in any ASCII case or a
// positive decimal integer with an optional leading '+'. Settings are read on the calling
// thread, afresh each time a routine passes its size gate, so small problems never look at
// the environment. A malformed value is refused with an InvalidInput error that names the
// variable; it is returned to the caller (never aborts the process).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "zephra/linalg/linalg_error.hpp"

namespace zephra::linalg {

struct ThreadSetting {
  enum class Kind { Unset, Auto, Count };
  Kind kind = Kind::Unset;
  std::uint64_t count = 0;  // for Count, at least 1
  friend bool operator==(const ThreadSetting&, const ThreadSetting&) = default;
};

// Reads one variable: Unset when absent, Auto, or Count(n).
LResult<ThreadSetting> read_thread_setting(std::string_view name);

// Parses a value as read_thread_setting does (the variable name only enters the messages).
LResult<ThreadSetting> parse_thread_setting(std::string_view name, std::string_view raw);

// Worker count of a pool-threaded routine whose size gate has passed: the routine's own
// variable, else TB_THREADS, else 1; 1 on a pool worker or inside a task of this layer;
// otherwise min(pool threads or the count, work / divisor, items), at least 1.
LResult<std::size_t> resolve_pool_threads(std::string_view variable, std::uint64_t work,
                                          std::uint64_t divisor, std::uint64_t items);

using WorkRange = std::pair<std::size_t, std::size_t>;  // half-open [first, second)

// Splits items with the given weights into at most max(parts, 1) contiguous ranges of about
// equal total weight (each item counts at least 1).
std::vector<WorkRange> split_into_ranges(const std::vector<std::uint64_t>& weights, std::size_t parts);
void split_into_ranges(const std::uint64_t* weights, std::size_t n, std::size_t parts,
                       std::vector<WorkRange>& out);

// True while the calling thread runs a pool task of this layer that suppresses nesting.
bool in_pool_task();
// Sets the flag for the lifetime of the guard and restores the previous value afterwards.
class InPoolTaskGuard {
 public:
  InPoolTaskGuard();
  ~InPoolTaskGuard();
  InPoolTaskGuard(const InPoolTaskGuard&) = delete;
  InPoolTaskGuard& operator=(const InPoolTaskGuard&) = delete;

 private:
  bool previous_;
};

// Per-thread count of enclosing parallel regions that want their inner loops serial: an
// engine's own parallel sweep raises it on each of its workers while it runs, and routines
// that would otherwise fan out onto the pool (the r2SCAN chunks, for one) then run in order on
// the calling thread.
std::size_t serial_region_depth();
class SerialRegionGuard {
 public:
  SerialRegionGuard();
  ~SerialRegionGuard();  // lowers the depth again, never below zero
  SerialRegionGuard(const SerialRegionGuard&) = delete;
  SerialRegionGuard& operator=(const SerialRegionGuard&) = delete;
};

// The shared work-stealing pool (oneTBB): its thread count, and whether the calling thread
// is one of its workers.
std::size_t pool_thread_count();
bool on_pool_worker();

}  // namespace zephra::linalg
