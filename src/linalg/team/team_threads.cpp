// Persistent algebra thread teams: a leader hands one batch of numbered items (a cohort) to
// workers that sleep on their own wake signals between cohorts, runs its share, and waits
// for the rest. Teams live for the whole process, so a worker never outlives its team.
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "team_internal.hpp"
#include "zephra/linalg/team.hpp"
#include "zephra/support/format.hpp"

namespace zephra::linalg::team {

using Failure = std::optional<std::pair<std::size_t, LinalgError>>;

class AlgebraTeam {
 public:
  AlgebraTeam(std::size_t size, const std::string& base_name);
  LStatus run(std::size_t count, const CohortItem& item);
  LStatus borrow(std::size_t want, const CohortItem& leader, const CohortItem& helper);
  std::size_t size() const { return size_; }
  std::size_t started() const { return started_; }

 private:
  friend class CohortCompletion;
  void worker_loop(std::size_t w);
  void publish(const CohortItem& item, std::size_t n);

  std::size_t size_ = 1;
  std::size_t started_ = 0;
  std::vector<std::unique_ptr<std::condition_variable>> wake_;
  std::mutex state_;
  std::condition_variable done_;
  std::mutex dispatch_;
  // Guarded by state_.
  const CohortItem* item_ = nullptr;
  std::uint64_t generation_ = 0;
  std::size_t bound_ = 0;
  std::size_t pending_ = 0;
  Failure failure_;
};

namespace {

thread_local bool t_in_cohort = false;
thread_local std::optional<std::size_t> t_lane;
thread_local std::optional<std::size_t> t_limit;

class CohortFlag {
 public:
  CohortFlag() : previous_(t_in_cohort) { t_in_cohort = true; }
  ~CohortFlag() { t_in_cohort = previous_; }
  CohortFlag(const CohortFlag&) = delete;
  CohortFlag& operator=(const CohortFlag&) = delete;

 private:
  bool previous_;
};

// Runs one item, turning an escaping exception into an error value so that a worker thread
// never dies with the pending count still raised.
LStatus guarded_item(const CohortItem& item, std::size_t index) {
  try {
    return item(index);
  } catch (const std::bad_alloc&) {
    return numerical_error(fmt("parallel cohort item {} ran out of memory", index));
  } catch (const std::exception& e) {
    return numerical_error(fmt("parallel cohort item {} failed: {}", index, e.what()));
  }
}

void keep_lowest(Failure& into, std::size_t index, LinalgError error) {
  if (!into || index < into->first) into = std::make_pair(index, std::move(error));
}

LStatus run_serially(std::size_t count, const CohortItem& item) {
  CohortFlag flag;
  for (std::size_t i = 0; i < count; ++i) ZTRY_VOID(guarded_item(item, i));
  return {};
}

std::size_t processor_count() {
  static const std::size_t n = std::max<unsigned>(1, std::thread::hardware_concurrency());
  return n;
}

}  // namespace

// Waits, also while unwinding, until every worker of the running cohort has finished, then
// returns the team to idle: the item function lives on the leader's stack.
class CohortCompletion {
 public:
  explicit CohortCompletion(AlgebraTeam& team) : team_(team) {}
  ~CohortCompletion() { finish(); }
  CohortCompletion(const CohortCompletion&) = delete;
  CohortCompletion& operator=(const CohortCompletion&) = delete;
  Failure finish() {
    if (finished_) return {};
    finished_ = true;
    std::unique_lock lock(team_.state_);
    team_.done_.wait(lock, [&] { return team_.pending_ == 0; });
    Failure f = std::move(team_.failure_);
    team_.failure_.reset();
    team_.bound_ = 0;
    team_.item_ = nullptr;
    return f;
  }

 private:
  AlgebraTeam& team_;
  bool finished_ = false;
};

AlgebraTeam::AlgebraTeam(std::size_t size, const std::string& base_name) : size_(std::max<std::size_t>(1, size)) {
  for (std::size_t w = 1; w < size_; ++w) wake_.push_back(std::make_unique<std::condition_variable>());
  for (std::size_t w = 1; w < size_; ++w) {
    try {
      std::thread t([this, w] { worker_loop(w); });
      // Thread names are limited to 15 bytes by the kernel.
      const std::string name = (base_name + "-" + std::to_string(w)).substr(0, 15);
      pthread_setname_np(t.native_handle(), name.c_str());
      t.detach();
      ++started_;
    } catch (const std::exception&) {
      break;  // fewer workers; cohorts still complete on the leader
    }
  }
}

void AlgebraTeam::worker_loop(std::size_t w) {
  t_in_cohort = true;
  std::uint64_t last = 0;
  std::unique_lock lock(state_);
  while (true) {
    wake_[w - 1]->wait(lock, [&] { return generation_ != last && w < bound_; });
    last = generation_;
    const CohortItem* item = item_;
    if (item == nullptr) continue;
    lock.unlock();
    LStatus st = guarded_item(*item, w);
    lock.lock();
    if (!st) keep_lowest(failure_, w, st.error());
    if (--pending_ == 0) done_.notify_all();
  }
}

// Hands item to workers 1 .. n (the caller holds the dispatch lock) and wakes them.
void AlgebraTeam::publish(const CohortItem& item, std::size_t n) {
  {
    std::lock_guard lock(state_);
    item_ = &item;
    bound_ = n + 1;
    pending_ = n;
    failure_.reset();
    ++generation_;
  }
  for (std::size_t w = 1; w <= n; ++w) wake_[w - 1]->notify_one();
}

LStatus AlgebraTeam::run(std::size_t count, const CohortItem& item) {
  if (count == 0) return {};
  if (count == 1) return guarded_item(item, 0);
  if (t_in_cohort) return run_serially(count, item);
  std::unique_lock dispatch(dispatch_, std::try_to_lock);
  if (!dispatch.owns_lock()) return run_serially(count, item);
  const std::size_t n = std::min(started_, count - 1);
  if (n == 0) return run_serially(count, item);
  publish(item, n);
  CohortCompletion completion(*this);
  Failure own;
  {
    CohortFlag flag;
    auto run_own = [&](std::size_t i) {
      if (own) return;
      LStatus st = guarded_item(item, i);
      if (!st) own = std::make_pair(i, st.error());
    };
    run_own(0);
    for (std::size_t i = n + 1; i < count; ++i) run_own(i);
  }
  Failure failure = completion.finish();
  if (own) keep_lowest(failure, own->first, own->second);
  dispatch.unlock();
  if (failure) return Err<LinalgError>{failure->second};
  return {};
}

LStatus AlgebraTeam::borrow(std::size_t want, const CohortItem& leader,
                            const CohortItem& helper) {
  auto alone = [&]() -> LStatus {
    CohortFlag flag;
    return leader(0);
  };
  if (t_in_cohort || want < 2) return alone();
  std::unique_lock dispatch(dispatch_, std::try_to_lock);
  if (!dispatch.owns_lock()) return alone();
  const std::size_t n = std::min(started_, want - 1);
  if (n == 0) return alone();
  publish(helper, n);
  CohortCompletion completion(*this);
  LStatus own;
  {
    CohortFlag flag;
    try {
      own = leader(n);
    } catch (const std::exception& e) {
      own = numerical_error(fmt("parallel cohort leader failed: {}", e.what()));
    }
  }
  Failure failure = completion.finish();
  dispatch.unlock();
  if (!own) return own;
  if (failure) return Err<LinalgError>{failure->second};
  return {};
}

LStatus run_with_borrowed_workers(std::size_t want, const CohortItem& leader,
                                  const CohortItem& helper) {
  AlgebraTeam* team = ZTRY(current_algebra_team());
  return team->borrow(want, leader, helper);
}

// ---- Settings and team choice --------------------------------------------------------------

LResult<TbThreadsSetting> tb_threads_from_env() { return read_thread_setting("TB_THREADS"); }

const LResult<TbThreadsSetting>& tb_threads_setting() {
  static const LResult<TbThreadsSetting> cached = tb_threads_from_env();
  return cached;
}

std::size_t requested_thread_count(const TbThreadsSetting& s) {
  switch (s.kind) {
    case TbThreadsSetting::Kind::Auto: return 8;
    case TbThreadsSetting::Kind::Count: return static_cast<std::size_t>(std::min<std::uint64_t>(s.count, SIZE_MAX));
    case TbThreadsSetting::Kind::Unset: break;
  }
  return 1;
}

std::size_t available_thread_count() {
  if (t_lane && t_limit && *t_limit > 0) return *t_limit;
  return processor_count();
}

SubteamBinding::SubteamBinding(std::size_t lane, std::size_t worker_limit) : lane_(t_lane), limit_(t_limit) {
  t_lane = lane;
  t_limit = worker_limit;
}

SubteamBinding::~SubteamBinding() {
  t_lane = lane_;
  t_limit = limit_;
}

LResult<AlgebraTeam*> current_algebra_team() {
  if (t_lane && t_limit) {
    if (*t_lane > 1) return invalid_input("parallel subteam lane must be 0 or 1");
    if (*t_limit == 0) return invalid_input("parallel subteam worker limit must be positive");
    static AlgebraTeam* const* lanes = [] {
      // Both lanes are created together, sized by the binding of the first call; kept for
      // the life of the process.
      static AlgebraTeam* pair[2] = {new AlgebraTeam(*t_limit, "tb-algebra-spin0"),
                                     new AlgebraTeam(*t_limit, "tb-algebra-spin1")};
      return pair;
    }();
    return lanes[*t_lane];
  }
  return &ensure_algebra_team();
}

AlgebraTeam& ensure_algebra_team() {
  static AlgebraTeam* const main_team = new AlgebraTeam(processor_count(), "tb-algebra");
  return *main_team;
}

std::size_t team_size(const AlgebraTeam& team) { return team.size(); }
std::size_t team_started_workers(const AlgebraTeam& team) { return team.started(); }

LStatus run_parallel_cohort(AlgebraTeam& team, std::size_t count, const CohortItem& item) {
  return team.run(count, item);
}

bool in_cohort() { return t_in_cohort; }

LResult<std::size_t> routine_threads(std::uint64_t work, std::uint64_t grain, std::uint64_t split_limit) {
  const auto& setting = tb_threads_setting();
  if (!setting) return Err<LinalgError>{setting.error()};
  if (setting->kind == TbThreadsSetting::Kind::Unset || t_in_cohort) return std::size_t{1};
  std::uint64_t t = std::min<std::uint64_t>(requested_thread_count(*setting), available_thread_count());
  t = std::min(t, work / std::max<std::uint64_t>(grain, 1));
  t = std::min(t, split_limit);
  return static_cast<std::size_t>(std::max<std::uint64_t>(t, 1));
}

LinalgError parameter_error(std::string_view routine, int parameter, ParameterSign sign) {
  const int p = parameter < 0 ? -parameter : parameter;
  return xerbla(routine, sign == ParameterSign::Negative ? -p : p);
}

}  // namespace zephra::linalg::team
