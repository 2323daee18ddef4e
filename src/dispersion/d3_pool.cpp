// The registry of DFT-D3 worker pools: one oneTBB arena per thread count, kept for the process.
#include <pthread.h>

#include <map>
#include <mutex>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_scheduler_observer.h>

#include "zephra/dispersion/d3_tb.hpp"
#include "zephra/support/format.hpp"

namespace zephra::dispersion {
namespace {

// Names the worker threads that enter the arena "dftd3-{count}-{index}" (Linux keeps 15 bytes).
class ThreadNamer final : public tbb::task_scheduler_observer {
 public:
  ThreadNamer(tbb::task_arena& arena, std::size_t count) : tbb::task_scheduler_observer(arena), count_(count) {
    observe(true);
  }
  ~ThreadNamer() override { observe(false); }
  void on_scheduler_entry(bool is_worker) override {
    if (!is_worker) return;
    const int index = tbb::this_task_arena::current_thread_index();
    const std::string name = fmt("dftd3-{}-{}", count_, index);
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  }

 private:
  std::size_t count_;
};

class ArenaPool final : public D3WorkerPool {
 public:
  explicit ArenaPool(std::size_t count) : count_(count), arena_(static_cast<int>(count), 1), namer_(arena_, count) {}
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

}  // namespace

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
