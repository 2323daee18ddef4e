#include "zephra/mlip/equivariant/worker_team.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include "zephra/linalg/products.hpp"
#include "zephra/mlip/equivariant/radial_table.hpp"
#include "zephra/support/format.hpp"

namespace zephra::mlip {
namespace {

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

}  // namespace

void WorkerTeam::worker_loop(std::shared_ptr<State> state, std::size_t index) {
  std::uint64_t seen = 0;
  while (true) {
    std::unique_lock lock(state->mutex);
    state->work_ready.wait(lock, [&] { return state->generation != seen || state->shutdown; });
    if (state->shutdown) return;
    seen = state->generation;
    const TeamJob job = state->job;
    void* context = state->context;
    const std::size_t participants = state->participants;
    lock.unlock();
    bool failed = false;
    if (job != nullptr && index < participants) {
      try {
        job(context, index);
      } catch (...) {
        failed = true;
      }
    }
    lock.lock();
    state->job_failed = state->job_failed || failed;
    if (--state->remaining == 0) state->work_done.notify_one();
  }
}

Result<Unit, std::string> WorkerTeam::set_threads(std::size_t n) {
  const std::size_t wanted = std::max<std::size_t>(n, 1);
  if (wanted == threads_) return unit;
  shutdown();
  threads_ = wanted;
  if (wanted == 1) return unit;
  state_ = std::make_shared<State>();
  workers_.reserve(wanted - 1);
  for (std::size_t i = 1; i < wanted; ++i) {
    try {
      workers_.emplace_back(worker_loop, state_, i);
    } catch (const std::system_error& err) {
      shutdown();
      threads_ = 1;
      return make_err(fmt("worker team could not start thread {} of {}: {}", i, wanted, err.what()));
    }
  }
  return unit;
}

void WorkerTeam::record(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const auto nanos = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  jobs_run_.fetch_add(1);
  std::uint64_t current = job_nanos_.load();
  while (true) {
    const std::uint64_t next =
        current > std::numeric_limits<std::uint64_t>::max() - nanos ? std::numeric_limits<std::uint64_t>::max() : current + nanos;
    if (job_nanos_.compare_exchange_weak(current, next)) break;
  }
}

Result<Unit, std::string> WorkerTeam::run(std::size_t requested, void* context, TeamJob job) {
  const auto start = std::chrono::steady_clock::now();
  const std::size_t p = std::min(std::max<std::size_t>(threads_, 1), requested);
  if (p <= 1) {
    // One participant: the caller runs the job alone and the workers sleep on.
    try {
      job(context, 0);
    } catch (...) {
      record(start);
      return make_err(std::string("worker team job stopped abnormally"));
    }
    record(start);
    return unit;
  }
  if (state_ == nullptr) return make_err(std::string("worker team with >1 threads must have inner state"));
  {
    std::lock_guard lock(state_->mutex);
    state_->context = context;
    state_->job = job;
    state_->participants = p;
    state_->job_failed = false;
    ++state_->generation;
    state_->remaining = threads_ - 1;  // every worker reports back, also those beyond p
  }
  state_->work_ready.notify_all();
  bool failed = false;
  try {
    job(context, 0);
  } catch (...) {
    failed = true;
  }
  {
    std::unique_lock lock(state_->mutex);
    state_->work_done.wait(lock, [&] { return state_->remaining == 0; });
    failed = failed || state_->job_failed;
    state_->job = nullptr;
    state_->context = nullptr;
  }
  record(start);
  if (failed) return make_err(std::string("worker team job stopped abnormally"));
  return unit;
}

void WorkerTeam::shutdown() {
  if (state_ != nullptr) {
    {
      std::lock_guard lock(state_->mutex);
      state_->shutdown = true;
      ++state_->generation;
    }
    state_->work_ready.notify_all();
    for (std::thread& t : workers_) {
      if (t.joinable()) t.join();
    }
    state_.reset();
  } else {
    for (std::thread& t : workers_) {
      if (t.joinable()) t.detach();
    }
  }
  workers_.clear();
  threads_ = 0;
}

std::vector<std::thread::id> WorkerTeam::worker_ids() const {
  std::vector<std::thread::id> ids;
  for (const std::thread& t : workers_) ids.push_back(t.get_id());
  return ids;
}

void balanced_ranges(std::size_t n, std::size_t p, std::vector<std::pair<std::size_t, std::size_t>>& ranges) {
  ranges.clear();
  if (p == 0) return;
  std::size_t start = 0;
  for (std::size_t k = 0; k < p; ++k) {
    const std::size_t len = n / p + (k < n % p ? 1 : 0);
    ranges.emplace_back(start, start + len);
    start += len;
  }
}

Result<Unit, std::string> matmul_at_b_f32(const float* a, std::size_t a_len, const float* p, std::size_t p_len,
                                          float* out, std::size_t out_len, std::size_t c, std::size_t d,
                                          std::size_t e) {
  if (a_len != c * d) return make_err(fmt("A^T P: A holds {} values, not {}", a_len, c * d));
  if (p_len != c * e) return make_err(fmt("A^T P: P holds {} values, not {}", p_len, c * e));
  if (out_len != d * e) return make_err(fmt("A^T P: C holds {} values, not {}", out_len, d * e));
  if (c == 0 || d == 0 || e == 0) {
    std::fill(out, out + out_len, 0.0f);
    return unit;
  }
  const auto status = linalg::sgemm_row_major(true, false, d, e, c, 1.0f, a, d, p, e, 0.0f, out, e);
  if (!status) return make_err(status.error().display());
  return unit;
}

Result<Unit, std::string> batched_matmul_at_b(std::span<const float> a, std::size_t c, std::size_t d,
                                              std::span<const float> batches, std::size_t e, std::size_t count,
                                              std::span<float> outputs, TeamWorkspace& workspace) {
  const std::size_t in_stride = c * e, out_stride = d * e;
  if (a.size() != c * d) return make_err(fmt("batched A^T P: A holds {} values, not {}", a.size(), c * d));
  if (batches.size() < count * in_stride)
    return make_err(fmt("batched A^T P: {} batches need {} values, found {}", count, count * in_stride, batches.size()));
  if (outputs.size() < count * out_stride)
    return make_err(fmt("batched A^T P: {} outputs need {} values, found {}", count, count * out_stride, outputs.size()));
  auto one = [&](std::size_t i) {
    return matmul_at_b_f32(a.data(), a.size(), batches.data() + i * in_stride, in_stride, outputs.data() + i * out_stride,
                           out_stride, c, d, e);
  };
  auto serial = [&]() -> Result<Unit, std::string> {
    for (std::size_t i = 0; i < count; ++i) (void)ZTRY(one(i));
    return unit;
  };
  WorkerTeam& team = workspace.team;
  const std::size_t t = equivariant_thread_count();
  if (t <= 1) {
    if (team.threads() != 1) (void)ZTRY(team.set_threads(1));
    return serial();
  }
  const std::uint64_t work = saturating_mul(saturating_mul(saturating_mul(c, count), d), e);
  if (count < 2 || work < (1u << 18)) return serial();
  (void)ZTRY(team.set_threads(std::min(count, t)));
  balanced_ranges(count, std::min(count, team.threads()), workspace.ranges);
  const std::size_t participants = std::min(team.threads(), workspace.ranges.size());
  if (participants <= 1) return serial();
  std::vector<std::string> errors(participants);
  auto job = [&](std::size_t k) {
    // Each participant is one BLAS caller: the library must not fan out beneath it.
    linalg::BlasSerialScope serial_blas;
    for (std::size_t i = workspace.ranges[k].first; i < workspace.ranges[k].second; ++i) {
      auto r = one(i);
      if (!r) {
        errors[k] = r.error();
        return;
      }
    }
  };
  (void)ZTRY(team.run_each(participants, job));
  for (const std::string& err : errors)
    if (!err.empty()) return make_err(err);
  return unit;
}

}  // namespace zephra::mlip
