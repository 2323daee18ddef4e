// The registry of DFT-D3 worker pools (one oneTBB arena per thread count) and the pool of the
// molecular three-body path; both are kept for the process.
#include <pthread.h>

#include <map>
#include <mutex>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_scheduler_observer.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "d3_atm_pool.hpp"
#include "zephra/dispersion/d3_tb.hpp"
#include "zephra/support/format.hpp"
#include "zephra/support/pool_threads.hpp"

namespace zephra::dispersion {
namespace {

// Names the worker threads that enter the arena "{prefix}{index}" (Linux keeps 15 bytes).
class ThreadNamer final : public tbb::task_scheduler_observer {
 public:
  ThreadNamer(tbb::task_arena& arena, std::string prefix)
      : tbb::task_scheduler_observer(arena), prefix_(std::move(prefix)) {
    observe(true);
  }
  ~ThreadNamer() override { observe(false); }
  void on_scheduler_entry(bool is_worker) override {
    if (!is_worker) return;
    const int index = tbb::this_task_arena::current_thread_index();
    const std::string name = fmt("{}{}", prefix_, index);
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  }

 private:
  std::string prefix_;
};

class ArenaPool final : public D3WorkerPool {
 public:
  explicit ArenaPool(std::size_t count) : count_(count), arena_(static_cast<int>(count), 1), namer_(arena_, fmt("dftd3-{}-", count)) {}
  std::size_t threads() const override { return count_; }

  D3Result<void> parallel_for(std::size_t tasks, const std::function<void(std::size_t)>& body) override {
    return run([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, tasks, 1), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t k = r.begin(); k != r.end(); ++k) body(k);
      });
    });
  }

  D3Result<void> run(const std::function<void()>& fn) override {
    try {
      arena_.execute(fn);
    } catch (const std::exception& e) {
      return make_err(D3Error::input(fmt("DFT-D3 worker pool: {}", std::string_view(e.what()))));
    } catch (...) {
      return make_err(D3Error::input("DFT-D3 worker pool: unknown failure"));
    }
    return {};
  }

 private:
  std::size_t count_;
  tbb::task_arena arena_;
  ThreadNamer namer_;
};

std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::size_t, std::shared_ptr<D3WorkerPool>>& registry() {
  static auto* pools = new std::map<std::size_t, std::shared_ptr<D3WorkerPool>>();  // lives until exit
  return *pools;
}

struct AtmPool {
  tbb::task_arena arena;
  ThreadNamer namer;
  explicit AtmPool(std::size_t count) : arena(static_cast<int>(count), 1), namer(arena, "dftd3-atm-") {}
};

}  // namespace

CalcResult<void> run_in_atm_pool(const std::function<void()>& fn) {
  static std::once_flag once;
  static AtmPool* pool = nullptr;  // built on first use, kept for the process
  static std::string failure;
  std::call_once(once, [] {
    try {
      pool = new AtmPool(pool_thread_limit());  // the shared pool's own thread count
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  if (!pool) return make_err(CalcError::invalid_input(fmt("failed to build dftd3 ATM thread pool: {}", failure)));
  try {
    pool->arena.execute(fn);
  } catch (const std::exception& e) {
    return make_err(CalcError::invalid_input(fmt("failed to build dftd3 ATM thread pool: {}", std::string_view(e.what()))));
  }
  return {};
}

D3Result<std::shared_ptr<D3WorkerPool>> d3_worker_pool(std::size_t threads) {
  if (threads == 0) return make_err(D3Error::input("DFT-D3 thread count must be positive"));
  std::lock_guard<std::mutex> lock(registry_mutex());
  auto& pools = registry();
  if (auto it = pools.find(threads); it != pools.end()) return it->second;
  try {
    auto pool = std::make_shared<ArenaPool>(threads);
    // Start the arena's threads now so that a failure shows here and not in a later stage.
    ZTRY_VOID(pool->run([] {}));
    pools.emplace(threads, pool);
    return std::shared_ptr<D3WorkerPool>(pool);
  } catch (const std::exception& e) {
    return make_err(D3Error::input(fmt("DFT-D3 worker pool: {}", std::string_view(e.what()))));
  }
}

}  // namespace zephra::dispersion
