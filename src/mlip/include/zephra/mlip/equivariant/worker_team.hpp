// The worker team of the equivariant CPU kernels: a small persistent set of threads owned by one
// workspace, to which the owner broadcasts one job at a time. The caller takes part as
// participant 0, the workers as 1, 2, ...; `run` returns when every participant is done. The
// team does not split work: each user cuts its loop into one contiguous range per participant.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zephra/support/result.hpp"

namespace zephra::mlip {

using TeamJob = void (*)(void* context, std::size_t participant);

class WorkerTeam {
 public:
  WorkerTeam() = default;
  ~WorkerTeam() { shutdown(); }
  WorkerTeam(const WorkerTeam&) = delete;
  WorkerTeam& operator=(const WorkerTeam&) = delete;

  // Holds max(n, 1) threads including the caller; the same count keeps the existing workers,
  // another count joins them before the new ones start. A thread that cannot be created is
  // refused and leaves a team without workers.
  Result<Unit, std::string> set_threads(std::size_t n);
  // Runs `job` with participants 0 .. min(threads, requested) - 1, the caller as participant 0.
  // A job that throws is reported as an error once every participant has finished.
  Result<Unit, std::string> run(std::size_t requested, void* context, TeamJob job);
  // Convenience over `run` for a callable f(participant).
  template <class F>
  Result<Unit, std::string> run_each(std::size_t requested, F& f) {
    return run(requested, &f, [](void* c, std::size_t i) { (*static_cast<F*>(c))(i); });
  }
  // Stops and joins every worker; the thread count becomes 0.
  void shutdown();

  std::size_t threads() const { return threads_; }
  std::uint64_t jobs_run() const { return jobs_run_.load(); }
  std::uint64_t job_nanos() const { return job_nanos_.load(); }
  // Identities of the worker threads, in participant order (for callers that check reuse).
  std::vector<std::thread::id> worker_ids() const;

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable work_ready, work_done;
    std::uint64_t generation = 0;
    std::size_t participants = 1;
    std::size_t remaining = 0;
    TeamJob job = nullptr;
    void* context = nullptr;
    bool shutdown = false;
    bool job_failed = false;
  };
  static void worker_loop(std::shared_ptr<State> state, std::size_t index);
  void record(std::chrono::steady_clock::time_point start);

  std::vector<std::thread> workers_;
  std::size_t threads_ = 1;
  std::shared_ptr<State> state_;
  std::atomic<std::uint64_t> jobs_run_{0};
  std::atomic<std::uint64_t> job_nanos_{0};
};

// A team with the range list its users cut their loops into.
struct TeamWorkspace {
  WorkerTeam team;
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
};

// Cuts n items into p contiguous ranges in participant order whose sizes differ by at most one,
// the larger first.
void balanced_ranges(std::size_t n, std::size_t p, std::vector<std::pair<std::size_t, std::size_t>>& ranges);

// C := A^T P for row-major A (c x d), P (c x e), C (d x e); lengths must match the shape. With a
// zero dimension C becomes zero.
Result<Unit, std::string> matmul_at_b_f32(const float* a, std::size_t a_len, const float* p, std::size_t p_len,
                                          float* out, std::size_t out_len, std::size_t c, std::size_t d,
                                          std::size_t e);

// Q_i := A^T P_i for `count` batches stored one after another (P_i: c x e, Q_i: d x e), spread
// over the team when there are two batches or more and at least 2^18 multiply-adds.
Result<Unit, std::string> batched_matmul_at_b(std::span<const float> a, std::size_t c, std::size_t d,
                                              std::span<const float> batches, std::size_t e, std::size_t count,
                                              std::span<float> outputs, TeamWorkspace& workspace);

}  // namespace zephra::mlip
