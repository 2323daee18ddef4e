// Scoped worker threads of the four-centre Coulomb builds: started in order, joined in start order,
// their results handed back in that order so that the caller's reduction is reproducible.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "zephra/qc/integrals/four_centre.hpp"

namespace zephra::qc::detail {

// Largest number of threads one driver starts: the capped multiple of the hardware threads.
inline std::uint64_t four_centre_thread_cap() {
  const std::uint64_t hw = std::max<std::uint64_t>(1, std::thread::hardware_concurrency());
  return hw * kFourCentreThreadsPerCore;
}

// An invariant between a driver and its workers broke: no input can cause this, so the process
// stops with the name of the check.
[[noreturn]] inline void four_centre_internal_fault(std::string_view what) {
  std::fprintf(stderr, "zephra internal fault: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline EngineError rejected_input(const IntegralEngineError& e) {
  return EngineError::invalid_input("native integral backend rejected input: " + e.display());
}

// Runs work(k) for k = 0 .. count-1, each on its own thread. The results come back in start order.
// A thread that cannot be started ends the call with a backend-unavailable error after the threads
// already started have been joined; a worker that throws is reported with `panic_text`; the first
// worker error in join order becomes the call's error (the later results are dropped).
template <class T, class F>
Result<std::vector<T>, EngineError> run_ordered_threads(std::uint64_t count, F&& work, std::string_view panic_text) {
  struct Slot {
    std::optional<IntegralResult<T>> result;
    bool panicked = false;
  };
  std::vector<Slot> slots(count);
  std::vector<std::thread> threads;
  threads.reserve(count);
  std::optional<std::string> start_failure;
  for (std::uint64_t k = 0; k < count; ++k) {
    try {
      threads.emplace_back([&slots, &work, k] {
        try {
          slots[k].result.emplace(work(k));
        } catch (...) {
          slots[k].panicked = true;
        }
      });
    } catch (const std::system_error& e) {
      start_failure = std::string("four-centre Coulomb worker thread could not be started: ") + e.what();
      break;
    }
  }
  for (std::thread& t : threads) t.join();
  if (start_failure) return make_err(EngineError::backend_unavailable(*start_failure));
  std::vector<T> out;
  out.reserve(count);
  for (Slot& s : slots) {
    if (s.panicked || !s.result) return make_err(EngineError::backend_unavailable(std::string(panic_text)));
    if (!s.result->has_value()) return make_err(rejected_input(s.result->error()));
    out.push_back(std::move(*s.result).value());
  }
  return out;
}

// Adds `part` into `acc` element by element over the shorter of the two lengths.
inline void add_partial(std::vector<double>& acc, const std::vector<double>& part) {
  const std::size_t n = std::min(acc.size(), part.size());
  for (std::size_t i = 0; i < n; ++i) acc[i] += part[i];
}

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t s = a + b;
  return s < a ? UINT64_MAX : s;
}
inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

}  // namespace zephra::qc::detail
