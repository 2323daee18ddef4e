// Chunked loops on the shared pool with the first-error rule of the grid code.
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "zephra/support/errors.hpp"
#include "zephra/support/result.hpp"

namespace zephra::qc::detail {

// Runs body(chunk) for chunk = 0 .. chunks-1 on the shared pool, inside an isolated arena so a
// thread that waits here (possibly holding a caller's lock) only runs tasks of this loop. Once a
// chunk fails, chunks not yet started are skipped; the error of the lowest-numbered failed chunk
// is returned. The body returns Result<Unit, EngineError>.
template <class Body>
Result<Unit, EngineError> parallel_chunks(std::size_t chunks, Body&& body) {
  if (chunks == 0) return unit;
  std::vector<std::optional<EngineError>> errors(chunks);
  std::atomic<bool> stop{false};
  tbb::this_task_arena::isolate([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks, 1), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t c = r.begin(); c != r.end(); ++c) {
        if (stop.load(std::memory_order_relaxed)) return;
        auto res = body(c);
        if (!res) {
          errors[c] = std::move(res).error();
          stop.store(true, std::memory_order_relaxed);
          return;
        }
      }
    });
  });
  for (auto& e : errors)
    if (e) return make_err(std::move(*e));
  return unit;
}

}  // namespace zephra::qc::detail
