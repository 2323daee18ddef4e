// Thread settings, the range splitter and the pool worker rule.
#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <tbb/parallel_for.h>

#include "zephra/linalg/threads.hpp"

namespace zephra::linalg {
namespace {

using Kind = ThreadSetting::Kind;

struct SettingCase {
  const char* raw;
  Kind kind;
  std::uint64_t count;
  const char* message;  // for refusals
};

TEST(ThreadSettings, ParseTable) {
  const SettingCase cases[] = {
      {"auto", Kind::Auto, 0, nullptr},
      {"  AUTO \t", Kind::Auto, 0, nullptr},
      {"Auto", Kind::Auto, 0, nullptr},
      {"+8", Kind::Count, 8, nullptr},
      {"8 ", Kind::Count, 8, nullptr},
      {"000016", Kind::Count, 16, nullptr},
      {"-1", Kind::Unset, 0, "TB_THREADS must be a positive integer or 'auto', got \"-1\""},
      {"1.5", Kind::Unset, 0, "TB_THREADS must be a positive integer or 'auto', got \"1.5\""},
      {"8x", Kind::Unset, 0, "TB_THREADS must be a positive integer or 'auto', got \"8x\""},
      {"", Kind::Unset, 0, "TB_THREADS must be a positive integer or 'auto', got \"\""},
      {"   ", Kind::Unset, 0, "TB_THREADS must be a positive integer or 'auto', got \"\""},
      {"+", Kind::Unset, 0, "TB_THREADS must be a positive integer or 'auto', got \"+\""},
      {"1 2", Kind::Unset, 0, "TB_THREADS must be a positive integer or 'auto', got \"1 2\""},
      {"18446744073709551616", Kind::Unset, 0,
       "TB_THREADS must be a positive integer or 'auto', got \"18446744073709551616\""},
      {"0", Kind::Unset, 0, "TB_THREADS must be positive, got 0"},
      {"+0", Kind::Unset, 0, "TB_THREADS must be positive, got 0"},
      {"000", Kind::Unset, 0, "TB_THREADS must be positive, got 0"},
      {"\xff", Kind::Unset, 0, "TB_THREADS must be valid UTF-8, got \"\\xff\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto r = parse_thread_setting("TB_THREADS", c.raw);
    if (c.message) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.message);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->kind, c.kind);
      EXPECT_EQ(r->count, c.count);
    }
  }
}

TEST(ThreadSettings, ResolveRules) {
  unsetenv("TB_THREADS");
  unsetenv("TB_TRSM_THREADS");
  EXPECT_EQ(*resolve_pool_threads("TB_TRSM_THREADS", 1u << 30, 1, 100), 1u);  // both unset: serial
  // The routine's own variable wins and TB_THREADS is then never read, even when invalid.
  setenv("TB_TRSM_THREADS", "2", 1);
  setenv("TB_THREADS", "bogus", 1);
  auto two = resolve_pool_threads("TB_TRSM_THREADS", 1u << 30, 1, 100);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(*two, std::min<std::size_t>(2, pool_thread_count()));
  unsetenv("TB_TRSM_THREADS");
  auto bad = resolve_pool_threads("TB_TRSM_THREADS", 1u << 30, 1, 100);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "TB_THREADS must be a positive integer or 'auto', got \"bogus\"");
  setenv("TB_THREADS", "auto", 1);
  // Work and item caps.
  EXPECT_EQ(*resolve_pool_threads("TB_TRSM_THREADS", 3000000, 1000000, 100), std::min<std::size_t>(3, pool_thread_count()));
  EXPECT_EQ(*resolve_pool_threads("TB_TRSM_THREADS", 1u << 30, 1, 1), 1u);
  // Inside a pool task of this layer every decision is serial.
  {
    InPoolTaskGuard flag;
    EXPECT_TRUE(in_pool_task());
    EXPECT_EQ(*resolve_pool_threads("TB_TRSM_THREADS", 1u << 30, 1, 100), 1u);
  }
  EXPECT_FALSE(in_pool_task());
  unsetenv("TB_THREADS");
}

TEST(ThreadSettings, PoolWorkersAreRecognised) {
  (void)pool_thread_count();
  std::atomic<int> worker_hits{0};
  tbb::parallel_for(0, 64, 1, [&](int) {
    if (on_pool_worker()) {
      ++worker_hits;
      // A routine called on a worker stays serial whatever the settings say.
      setenv("TB_THREADS", "auto", 1);
      EXPECT_EQ(*resolve_pool_threads("TB_TRSM_THREADS", 1u << 30, 1, 100), 1u);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  unsetenv("TB_THREADS");
  EXPECT_FALSE(on_pool_worker());
  if (pool_thread_count() > 1) {
    EXPECT_GT(worker_hits.load(), 0);
  }
}

struct SplitCase {
  std::vector<std::uint64_t> weights;
  std::size_t parts;
  std::vector<WorkRange> expected;
};

TEST(SplitIntoRanges, Table) {
  const SplitCase cases[] = {
      {{5, 4, 3, 2, 1}, 2, {{0, 2}, {2, 5}}},
      {{5, 4, 3, 2, 1}, 10, {{0, 1}, {1, 2}, {2, 3}, {3, 5}}},
      {{1, 1, 1}, 5, {{0, 1}, {1, 2}, {2, 3}}},
      {{}, 3, {}},
      {{7, 7}, 0, {{0, 2}}},
      {{0, 0, 0, 0}, 2, {{0, 1}, {1, 4}}},  // every item counts at least 1; target 1
  };
  for (const auto& c : cases) EXPECT_EQ(split_into_ranges(c.weights, c.parts), c.expected);
}

}  // namespace
}  // namespace zephra::linalg
