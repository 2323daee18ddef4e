// The shared kernels' executor on the algebra thread team, and the small team services the
// tight-binding engine calls before running cohorts of its own.
#include <thread>

#include "zephra/linalg/team.hpp"

namespace zephra::linalg::team {

namespace {

class TeamExecutor final : public Executor {
 public:
  std::size_t threads() const override { return available_thread_count(); }
  bool on_worker() const override { return in_cohort(); }
  // One setting for every routine: TB_THREADS as cached for the process. The triangular
  // solve of this instance has no parallel path.
  LResult<std::size_t> setting_threads(std::string_view variable, std::uint64_t work, std::uint64_t divisor,
                                       std::uint64_t items) const override {
    if (variable == "TB_TRSM_THREADS") return std::size_t{1};
    return routine_threads(work, divisor, items);
  }
  void run_tasks(std::size_t count, TaskRef f) const override {
    run_cohort(count, [&](std::size_t i) -> LStatus {
      f(i);
      return {};
    });
  }
  void fork_join(const std::function<void()>& f, const std::function<void()>& g) const override {
    run_cohort(2, [&](std::size_t i) -> LStatus {
      (i == 0 ? f : g)();
      return {};
    });
  }

 private:
  // The items cannot fail; a team that cannot be chosen (a refused binding) runs them here.
  static void run_cohort(std::size_t count, const CohortItem& item) {
    auto team = current_algebra_team();
    if (team) {
      (void)run_parallel_cohort(**team, count, item);
      return;
    }
    for (std::size_t i = 0; i < count; ++i) (void)item(i);
  }
};

}  // namespace

const Executor& team_executor() {
  static const TeamExecutor e;
  return e;
}

LResult<std::optional<std::size_t>> linalg_worker_count() {
  const std::size_t processors = std::thread::hardware_concurrency();
  if (processors == 0) return std::optional<std::size_t>{};
  const TbThreadsSetting s = ZTRY(tb_threads_from_env());
  if (s.kind == TbThreadsSetting::Kind::Unset) return std::optional<std::size_t>{};
  return std::optional<std::size_t>{std::min(processors, requested_thread_count(s))};
}

LResult<AlgebraTeam*> algebra_subteam(std::size_t lane, std::size_t worker_limit) {
  SubteamBinding bind(lane, worker_limit);
  return current_algebra_team();
}

}  // namespace zephra::linalg::team
