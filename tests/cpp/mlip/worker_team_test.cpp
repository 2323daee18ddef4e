#include "zephra/mlip/equivariant/worker_team.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "zephra/mlip/equivariant/radial_table.hpp"

namespace zephra::mlip {
namespace {

struct Calls {
  std::mutex mutex;
  std::vector<std::size_t> indices;
  std::vector<std::thread::id> threads;
  void operator()(std::size_t i) {
    std::lock_guard lock(mutex);
    indices.push_back(i);
    threads.push_back(std::this_thread::get_id());
  }
};

TEST(WorkerTeam, RunsOneJobPerParticipant) {
  struct Case {
    std::size_t threads, requested, expected_calls;
  };
  const std::vector<Case> cases = {{0, 4, 1}, {1, 4, 1}, {4, 1, 1}, {4, 8, 4}, {4, 3, 3}, {3, 3, 3}};
  for (const Case& c : cases) {
    WorkerTeam team;
    ASSERT_TRUE(team.set_threads(c.threads));
    EXPECT_EQ(team.threads(), std::max<std::size_t>(c.threads, 1));
    EXPECT_EQ(team.worker_ids().size(), team.threads() - 1);
    for (int round = 0; round < 3; ++round) {
      Calls calls;
      ASSERT_TRUE(team.run_each(c.requested, calls));
      std::sort(calls.indices.begin(), calls.indices.end());
      std::vector<std::size_t> expected(c.expected_calls);
      for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i;
      EXPECT_EQ(calls.indices, expected) << c.threads << " threads, " << c.requested << " requested";
      // The caller takes part; every participant runs on its own thread.
      std::vector<std::thread::id> ids = calls.threads;
      std::sort(ids.begin(), ids.end());
      EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
      EXPECT_NE(std::find(calls.threads.begin(), calls.threads.end(), std::this_thread::get_id()), calls.threads.end());
    }
    EXPECT_EQ(team.jobs_run(), 3u);
  }
}

TEST(WorkerTeam, KeepsItsWorkersForTheSameCount) {
  WorkerTeam team;
  ASSERT_TRUE(team.set_threads(3));
  const auto ids = team.worker_ids();
  ASSERT_TRUE(team.set_threads(3));
  EXPECT_EQ(team.worker_ids(), ids);
  ASSERT_TRUE(team.set_threads(2));
  ASSERT_EQ(team.worker_ids().size(), 1u);
  Calls calls;
  ASSERT_TRUE(team.run_each(5, calls));
  EXPECT_EQ(calls.indices.size(), 2u);
  team.shutdown();
  EXPECT_EQ(team.threads(), 0u);
  EXPECT_TRUE(team.worker_ids().empty());
}

TEST(WorkerTeam, AThrowingJobIsReportedAndTheTeamStaysUsable) {
  WorkerTeam team;
  ASSERT_TRUE(team.set_threads(4));
  for (std::size_t failing : {0u, 2u}) {
    auto job = [failing](std::size_t i) {
      if (i == failing) throw std::runtime_error("boom");
    };
    const auto r = team.run_each(4, job);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "worker team job stopped abnormally");
  }
  Calls calls;
  ASSERT_TRUE(team.run_each(4, calls));
  EXPECT_EQ(calls.indices.size(), 4u);
}

TEST(WorkerTeam, BalancedRanges) {
  std::vector<std::pair<std::size_t, std::size_t>> r;
  balanced_ranges(10, 4, r);
  EXPECT_EQ(r, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 3}, {3, 6}, {6, 8}, {8, 10}}));
  balanced_ranges(2, 3, r);
  EXPECT_EQ(r, (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1}, {1, 2}, {2, 2}}));
}

std::vector<float> reference_at_b(const std::vector<float>& a, const float* p, std::size_t c, std::size_t d, std::size_t e) {
  std::vector<float> out(d * e, 0.0f);
  for (std::size_t i = 0; i < d; ++i)
    for (std::size_t j = 0; j < e; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < c; ++k) s += static_cast<double>(a[k * d + i]) * p[k * e + j];
      out[i * e + j] = static_cast<float>(s);
    }
  return out;
}

TEST(WorkerTeam, TransposedProducts) {
  std::vector<float> out(6, 7.0f);
  ASSERT_TRUE(matmul_at_b_f32(nullptr, 0, nullptr, 0, out.data(), 6, 0, 2, 3));
  EXPECT_EQ(out, std::vector<float>(6, 0.0f));
  EXPECT_EQ(matmul_at_b_f32(nullptr, 0, nullptr, 0, out.data(), 5, 0, 2, 3).error(), "A^T P: C holds 5 values, not 6");
  const std::vector<float> a = {1, 2, 3, 4, 5, 6};  // 2 x 3
  const std::vector<float> p = {1, -1, 2, 0.5f};    // 2 x 2
  std::vector<float> c(6);
  ASSERT_TRUE(matmul_at_b_f32(a.data(), 6, p.data(), 4, c.data(), 6, 2, 3, 2));
  EXPECT_EQ(c, (std::vector<float>{9, 1, 12, 0.5f, 15, 0}));

  // Large enough to spread over the team: c = d = e = 32, 12 batches (393,216 multiply-adds).
  const std::size_t n = 32, count = 12;
  std::vector<float> big_a(n * n), batches(count * n * n), outputs(count * n * n);
  for (std::size_t i = 0; i < big_a.size(); ++i) big_a[i] = static_cast<float>((i * 7) % 13) / 13.0f - 0.5f;
  for (std::size_t i = 0; i < batches.size(); ++i) batches[i] = static_cast<float>((i * 5) % 11) / 11.0f - 0.4f;
  TeamWorkspace ws;
  ASSERT_TRUE(batched_matmul_at_b(big_a, n, n, batches, n, count, outputs, ws));
  if (equivariant_thread_count() > 1) {
    EXPECT_GT(ws.team.threads(), 1u);
    EXPECT_EQ(ws.ranges.size(), std::min(count, ws.team.threads()));
  }
  for (std::size_t b = 0; b < count; ++b) {
    const auto expected = reference_at_b(big_a, batches.data() + b * n * n, n, n, n);
    for (std::size_t i = 0; i < n * n; ++i) ASSERT_NEAR(outputs[b * n * n + i], expected[i], 1e-4) << b;
  }
  std::vector<float> serial(outputs.size());
  {
    EquivariantThreadCap cap(1);
    ASSERT_TRUE(batched_matmul_at_b(big_a, n, n, batches, n, count, serial, ws));
    EXPECT_EQ(ws.team.threads(), 1u);
  }
  EXPECT_EQ(serial, outputs);
  EXPECT_EQ(batched_matmul_at_b(big_a, n, n, batches, n, count + 1, outputs, ws).error(),
            "batched A^T P: 13 batches need 13312 values, found 12288");
}

}  // namespace
}  // namespace zephra::mlip
