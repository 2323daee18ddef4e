// The tight-binding instance: thread teams and cohorts, the strided product and its slabs,
// the tridiagonal pieces, and the generalized solver of both workspace kinds against
// LAPACKE (dsygvd for all pairs, dsyevr-style index ranges), full, prefix and selector paths.
// TB_THREADS is read once per process, so its cases run in subprocesses.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "allocation_counter.hpp"
#include "test_matrices.hpp"
#include "zephra/linalg/team.hpp"
#include "zephra/support/format.hpp"

extern char** environ;

namespace zephra::linalg::team {
namespace {

using namespace zephra::linalg::testing;

// ---- Subprocess runs -------------------------------------------------------------------------

std::string run_probe(const std::optional<std::string>& tb_threads, const char* mode) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "TB_THREADS=", 11) != 0) env.emplace_back(*e);
  if (tb_threads) env.push_back("TB_THREADS=" + *tb_threads);
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string path = ZEPHRA_TEAM_PROBE;
  std::string m = mode;
  char* argv[] = {path.data(), m.data(), nullptr};
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execve(argv[0], argv, envp.data());
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[65536];
  ssize_t r;
  while ((r = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(r));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "exit " + std::to_string(WEXITSTATUS(status));
  return out;
}

// After the first SCF cycle the team's solves allocate nothing (each thread setting in a fresh
// process: TB_THREADS is read once): both kinds at order 90 and MRRR at order 700, on one thread
// and on eight. Divide and conquer at 700 still grows the product kernel's per-thread buffer
// now and then, when a later cycle's merges are larger than any before; the probe prints it.
TEST(TeamEigenWorkspaceTest, ScfLoopAllocatesNothingAfterFirstCycle) {
  for (const char* threads : {"1", "8"}) {
    const std::string out = run_probe(std::string(threads), "allocations");
    for (const char* row : {"dc 90: 0 0 0\n", "mrrr 90: 0 0 0\n", "mrrr 700: 0 0 0\n"})
      EXPECT_NE(out.find(row), std::string::npos) << threads << " threads:\n" << out;
  }
}

TEST(TbThreads, ParsedOncePerProcess) {
  struct Case {
    std::optional<std::string> value;
    std::string expected;
  };
  const std::string bad = "error: TB_THREADS must be a positive integer or 'auto', got ";
  const Case cases[] = {
      {std::nullopt, "unset\n"},
      {" 4 ", "count 4\n"},
      {"+4", "count 4\n"},
      {"\t12\n", "count 12\n"},
      {"AUTO", "auto\n"},
      {"aUtO ", "auto\n"},
      {"0", "error: TB_THREADS must be positive, got 0\n"},
      {"", bad + "\"\"\n"},
      {"-3", bad + "\"-3\"\n"},
      {"4x", bad + "\"4x\"\n"},
      {"+", bad + "\"+\"\n"},
      {"four", bad + "\"four\"\n"},
      {"99999999999999999999", bad + "\"99999999999999999999\"\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_probe(c.value, "setting"), c.expected) << (c.value ? *c.value : "unset");
}

// The probe's output under each TB_THREADS value equals the serial one. The outputs are
// megabytes of hex, so a failure reports where they part, not the whole text.
void expect_same_bits(const char* mode, std::initializer_list<const char*> settings, std::size_t min_size) {
  const std::string serial = run_probe(std::nullopt, mode);
  ASSERT_GT(serial.size(), min_size) << serial.substr(0, 200);
  for (const char* threads : settings) {
    const std::string out = run_probe(threads, mode);
    const auto diff = std::mismatch(out.begin(), out.end(), serial.begin(), serial.end());
    EXPECT_TRUE(out == serial) << mode << " with TB_THREADS=" << threads << " differs from offset "
                               << (diff.first - out.begin());
  }
}

TEST(TbThreads, SolveBitwiseEqualForAnyThreadCount) { expect_same_bits("solve", {"1", "3", "8", "auto"}, 1000); }

// Orders whose merges have enough secular roots to run on several threads (full and prefix).
TEST(TbThreads, DivideAndConquerBitwiseEqualForAnyThreadCount) {
  expect_same_bits("divide", {"1", "8", "3"}, 100000);
}

// Merges thread from 256 roots on, with K^2 / 40000 tasks at most, and only when TB_THREADS
// is set.
TEST(TbThreads, MergeTaskCountRule) {
  const std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
  auto expect = [&](std::size_t threads) {
    std::string out;
    for (std::size_t k : {255u, 256u, 283u, 400u, 2000u}) {
      std::size_t t = k < 256 ? 1 : std::min({threads, cpus, k * k / 40000, k});
      out += std::to_string(k) + ":" + std::to_string(std::max<std::size_t>(t, 1)) + " ";
    }
    return out + "\n";
  };
  EXPECT_EQ(run_probe(std::nullopt, "merge-tasks"), expect(1));
  EXPECT_EQ(run_probe("4", "merge-tasks"), expect(4));
  EXPECT_EQ(run_probe("16", "merge-tasks"), expect(16));
}

TEST(TbThreads, TwoSpinLanesSolveConcurrently) {
  EXPECT_EQ(run_probe("4", "lanes"), "same\n");
  EXPECT_EQ(run_probe(std::nullopt, "lanes"), "same\n");
}

// ---- Teams and cohorts -----------------------------------------------------------------------

TEST(AlgebraTeamTest, EveryItemOnceAndLowestFailureReported) {
  AlgebraTeam* team = *current_algebra_team();
  for (std::size_t count : {0u, 1u, 2u, 7u, 64u, 300u}) {
    std::vector<std::atomic<int>> hits(count);
    ASSERT_TRUE(run_parallel_cohort(*team, count, [&](std::size_t i) -> LStatus {
      hits[i].fetch_add(1);
      EXPECT_EQ(in_cohort(), count > 1);
      return {};
    }));
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(hits[i].load(), 1) << count << " " << i;
  }
  EXPECT_FALSE(in_cohort());
  for (int round = 0; round < 20; ++round) {
    auto st = run_parallel_cohort(*team, 9, [&](std::size_t i) -> LStatus {
      if (i == 3 || i == 7) return numerical_error("item " + std::to_string(i));
      if (i == 5) throw std::runtime_error("boom");
      return {};
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "item 3");
  }
  // The team is idle and usable after failures.
  std::atomic<int> sum{0};
  ASSERT_TRUE(run_parallel_cohort(*team, 5, [&](std::size_t i) -> LStatus {
    sum += static_cast<int>(i);
    return {};
  }));
  EXPECT_EQ(sum.load(), 10);
}

TEST(AlgebraTeamTest, NestedAndConcurrentLeadersRunTheirItems) {
  AlgebraTeam* team = *current_algebra_team();
  std::atomic<int> inner{0};
  ASSERT_TRUE(run_parallel_cohort(*team, 4, [&](std::size_t) -> LStatus {
    return run_parallel_cohort(*team, 3, [&](std::size_t) -> LStatus {
      EXPECT_TRUE(in_cohort());
      inner += 1;
      return {};
    });
  }));
  EXPECT_EQ(inner.load(), 12);
  std::atomic<int> total{0};
  std::vector<std::thread> leaders;
  for (int t = 0; t < 4; ++t)
    leaders.emplace_back([&] {
      for (int r = 0; r < 50; ++r)
        ASSERT_TRUE(run_parallel_cohort(*team, 6, [&](std::size_t) -> LStatus {
          total += 1;
          return {};
        }));
    });
  for (auto& l : leaders) l.join();
  EXPECT_EQ(total.load(), 4 * 50 * 6);
}

TEST(AlgebraTeamTest, SubteamBindingsChooseLanesAndRefuseBadOnes) {
  AlgebraTeam* main_team = *current_algebra_team();
  EXPECT_EQ(available_thread_count(), team_size(*main_team));
  {
    SubteamBinding bind(1, 3);
    AlgebraTeam* lane1 = *current_algebra_team();
    EXPECT_NE(lane1, main_team);
    EXPECT_EQ(available_thread_count(), 3u);
    {
      SubteamBinding inner(0, 5);
      AlgebraTeam* lane0 = *current_algebra_team();
      EXPECT_NE(lane0, lane1);
      EXPECT_EQ(team_size(*lane0), team_size(*lane1));
      EXPECT_EQ(available_thread_count(), 5u);
    }
    EXPECT_EQ(*current_algebra_team(), lane1);
  }
  EXPECT_EQ(*current_algebra_team(), main_team);
  {
    SubteamBinding bind(2, 3);
    EXPECT_EQ(current_algebra_team().error().message, "parallel subteam lane must be 0 or 1");
  }
  {
    SubteamBinding bind(0, 0);
    EXPECT_EQ(current_algebra_team().error().message, "parallel subteam worker limit must be positive");
  }
}

TEST(ParameterErrors, SignIsExplicit) {
  EXPECT_EQ(parameter_error("DGEMM", 8, ParameterSign::Positive).message,
            " ** On entry to DGEMM parameter number  8 had an illegal value");
  EXPECT_EQ(parameter_error("DSTEDC", 6, ParameterSign::Negative).message,
            " ** On entry to DSTEDC parameter number -6 had an illegal value");
  EXPECT_EQ(parameter_error("DORMTR", -12, ParameterSign::Positive).message,
            " ** On entry to DORMTR parameter number 12 had an illegal value");
}

// ---- Products --------------------------------------------------------------------------------

Matrix reference_product(ConstMatView a, ConstMatView b, ConstMatView c0, double alpha, double beta) {
  Matrix c(c0.rows, c0.cols);
  for (std::size_t i = 0; i < c.rows; ++i)
    for (std::size_t j = 0; j < c.cols; ++j) {
      long double s = 0;
      for (std::size_t k = 0; k < a.cols; ++k) s += static_cast<long double>(a(i, k)) * b(k, j);
      c(i, j) = static_cast<double>(alpha * s) + (beta == 0.0 ? 0.0 : beta * c0(i, j));
    }
  return c;
}

TEST(StridedProduct, ShapesStridesAndScalars) {
  struct Case {
    std::size_t m, n, k;
    bool ta, tb;
    double alpha, beta;
  };
  const Case cases[] = {{1, 1, 1, false, false, 1.0, 0.0},   {5, 7, 3, true, false, 2.0, 0.5},
                        {20, 300, 200, false, true, 1.0, 1.0}, {7, 31, 1000, true, true, -1.0, 0.0},
                        {133, 65, 517, false, false, 0.5, -2.0}, {9, 600, 17, true, false, 1.0, 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.m) + "x" + std::to_string(c.n) + "x" + std::to_string(c.k));
    const Matrix as = random_symmetric(std::max(c.m, c.k), 3), bs = random_symmetric(std::max(c.k, c.n), 4);
    ConstMatView a = c.ta ? as.cview().block(0, 0, c.k, c.m).transposed() : as.cview().block(0, 0, c.m, c.k);
    ConstMatView b = c.tb ? bs.cview().block(0, 0, c.n, c.k).transposed() : bs.cview().block(0, 0, c.k, c.n);
    Matrix cm = random_symmetric(std::max(c.m, c.n), 5);
    MatView cv = cm.view().block(0, 0, c.m, c.n);
    const Matrix expect = reference_product(a, b, cv, c.alpha, c.beta);
    ASSERT_TRUE(dgemm_threaded(a, b, cv, c.alpha, c.beta));
    for (std::size_t i = 0; i < c.m; ++i)
      for (std::size_t j = 0; j < c.n; ++j)
        EXPECT_NEAR(cv(i, j), expect(i, j), 1e-12 * static_cast<double>(c.k + 1)) << i << "," << j;
  }
}

TEST(StridedProduct, QuickReturnsAndRefusals) {
  Matrix a(3, 0), b(0, 4), c(3, 4);
  std::fill(c.data.begin(), c.data.end(), NAN);
  ASSERT_TRUE(dgemm_threaded(a.cview(), b.cview(), c.view(), 1.0, 0.0));
  for (double x : c.data) EXPECT_EQ(x, 0.0);
  Matrix a2(3, 2), b2(2, 4), c2(3, 4);
  std::fill(c2.data.begin(), c2.data.end(), NAN);
  std::fill(a2.data.begin(), a2.data.end(), NAN);
  ASSERT_TRUE(dgemm_threaded(a2.cview(), b2.cview(), c2.view(), 0.0, 0.0));
  for (double x : c2.data) EXPECT_EQ(x, 0.0);
  Matrix c3(3, 5);
  EXPECT_EQ(dgemm_threaded(a2.cview(), b2.cview(), c3.view(), 1.0, 0.0).error().message,
            "DGEMM backend: matrix dimensions are inconsistent");
  Matrix empty_c(0, 4), empty_a(0, 2);
  EXPECT_TRUE(dgemm_threaded(empty_a.cview(), b2.cview(), empty_c.view(), 1.0, 0.0));
}

// ---- Tridiagonal pieces ----------------------------------------------------------------------

TEST(TeamTridiagonal, SterfAgainstLapacke) {
  for (std::size_t n : {1u, 2u, 3u, 10u, 64u, 200u}) {
    for (int kind = 0; kind < 3; ++kind) {
      std::vector<double> d, e;
      if (kind == 0) {
        std::mt19937_64 rng(n);
        std::uniform_real_distribution<double> u(-1, 1);
        for (std::size_t i = 0; i < n; ++i) d.push_back(u(rng));
        for (std::size_t i = 0; i + 1 < n; ++i) e.push_back(u(rng));
      } else if (kind == 1) {
        glued_wilkinson(n, d, e);
      } else {
        d.assign(n, 2.0);
        e.assign(n ? n - 1 : 0, -1.0);
      }
      std::vector<double> rd = d, re = e;
      re.resize(n);
      LAPACKE_dsterf(static_cast<int>(n), rd.data(), re.data());
      std::vector<double> ed = e;
      ASSERT_TRUE(DSTERF(d, ed));
      for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(d[i], rd[i], 20.0 * n * kEps * 4.0) << n << " " << kind << " " << i;
    }
  }
  std::vector<double> d = {1.0, NAN, 2.0}, e = {0.1, 0.2};
  auto st = DSTERF(d, e);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is_numerical());
}

// Shapes the iteration meets: lengths of E, splitting, scaling far from 1, graded matrices
// that iterate from either end, and the sort's two regimes.
TEST(TeamTridiagonal, SterfEdgesScalingAndGrading) {
  struct Refusal {
    std::size_t n, ne;
  };
  for (const Refusal& r : {Refusal{0, 1}, Refusal{4, 2}, Refusal{4, 5}, Refusal{1, 2}}) {
    std::vector<double> d(r.n, 1.0), e(r.ne, 0.5);
    const auto keep_d = d;
    auto st = DSTERF(d, e);
    ASSERT_FALSE(st) << r.n << " " << r.ne;
    EXPECT_EQ(st.error().message, "dsterf: offdiag length must be n or n-1");
    EXPECT_EQ(d, keep_d);
  }
  std::vector<double> none;
  EXPECT_TRUE(DSTERF(none, none));
  // An n-th entry of E is never touched, and the results are those of n - 1 entries.
  {
    std::vector<double> d = {4, -1, 2, 7, 0.5}, e = {1, 2, -0.5, 3}, d2 = d, e2 = e;
    e2.push_back(123.0);
    ASSERT_TRUE(DSTERF(d, e));
    ASSERT_TRUE(DSTERF(d2, e2));
    EXPECT_EQ(d, d2);
    EXPECT_EQ(e2[4], 123.0);
  }
  struct Case {
    std::string label;
    std::vector<double> d, e;
  };
  std::vector<Case> cases;
  cases.push_back({"zero", std::vector<double>(30, 0.0), std::vector<double>(29, 0.0)});
  cases.push_back({"diagonal", {3, -1, 2, 2, -7, 0}, std::vector<double>(5, 0.0)});
  cases.push_back({"two by two", {1.0, 1.0 + 1e-9}, {1e-3}});
  cases.push_back({"split in the middle", {1, 2, 3, 4, 5, 6}, {1, 1, 0, 1, 1}});
  for (double scale : {1e200, 1e-200, 1e300, 1e-300}) {
    std::vector<double> d, e;
    glued_wilkinson(45, d, e);
    for (double& x : d) x *= scale;
    for (double& x : e) x *= scale;
    cases.push_back({"glued wilkinson times " + fmt("{}", scale), d, e});
  }
  for (bool increasing : {true, false}) {
    std::vector<double> d, e;
    for (int i = 0; i < 40; ++i) d.push_back(std::pow(10.0, increasing ? i * 0.4 - 8 : 8 - i * 0.4));
    for (int i = 0; i < 39; ++i) e.push_back(std::pow(10.0, (increasing ? i * 0.4 - 8 : 8 - i * 0.4) - 0.2));
    cases.push_back({increasing ? "graded upwards" : "graded downwards", d, e});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::size_t n = c.d.size();
    std::vector<double> rd = c.d, re = c.e;
    re.resize(n);
    ASSERT_EQ(LAPACKE_dsterf(static_cast<int>(n), rd.data(), re.data()), 0);
    std::vector<double> d = c.d, e = c.e;
    ASSERT_TRUE(DSTERF(d, e));
    double big = 0.0;
    for (double x : rd) big = std::max(big, std::fabs(x));
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) {
        EXPECT_LE(d[i - 1], d[i]);
      }
      EXPECT_NEAR(d[i], rd[i], 8.0 * static_cast<double>(n) * kEps * big) << i;
    }
  }
  // Graded spectra keep relative accuracy in their small eigenvalues.
  for (std::size_t k = cases.size() - 2; k < cases.size(); ++k) {
    std::vector<double> d = cases[k].d, e = cases[k].e, rd = d, re = e;
    re.resize(d.size());
    LAPACKE_dsterf(static_cast<int>(d.size()), rd.data(), re.data());
    ASSERT_TRUE(DSTERF(d, e));
    for (std::size_t i = 0; i < d.size(); ++i) EXPECT_NEAR(d[i], rd[i], 1e-10 * std::fabs(rd[i])) << cases[k].label;
  }
}

TEST(TeamTridiagonal, SortBothRegimesAgainstStdSort) {
  std::mt19937_64 rng(17);
  std::uniform_int_distribution<int> small(-5, 5);
  std::normal_distribution<double> normal;
  for (std::size_t n : {0u, 1u, 2u, 21u, 22u, 23u, 100u, 5000u}) {
    for (int pattern = 0; pattern < 4; ++pattern) {
      std::vector<double> v(n);
      for (std::size_t i = 0; i < n; ++i) {
        switch (pattern) {
          case 0: v[i] = normal(rng); break;
          case 1: v[i] = small(rng); break;                     // many ties
          case 2: v[i] = static_cast<double>(i); break;         // sorted
          default: v[i] = -static_cast<double>(i); break;       // reversed
        }
      }
      std::vector<double> expect = v;
      std::sort(expect.begin(), expect.end());
      ASSERT_TRUE(DLASRT(v));
      EXPECT_EQ(v, expect) << n << " " << pattern;
    }
  }
}

// ---- Divide and conquer ----------------------------------------------------------------------

std::vector<double> random_tridiagonal(std::size_t n, unsigned seed, std::vector<double>& e) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<double> d(n);
  for (double& x : d) x = u(rng);
  e.resize(n > 0 ? n - 1 : 0);
  for (double& x : e) x = u(rng);
  return d;
}

// Orders and prefixes of the driver: leaves only, the prefix mode of an unreduced T (Z comes
// back n x c), a split T that falls back to all vectors, blocks of orders 1, 2, 25 and 26
// interleaved by the final sort, and an order large enough for threaded merges.
TEST(TeamDivideConquer, PrefixModeBlocksAndShapes) {
  struct Case {
    std::string label;
    std::vector<double> d, e;
    std::size_t c, expect_cols;
  };
  std::vector<Case> cases;
  std::vector<double> e;
  for (std::size_t c : {0u, 5u, 20u}) {
    auto d = random_tridiagonal(20, 1, e);
    cases.push_back({"order 20", d, e, c, 20});
  }
  for (std::size_t c : {0u, 1u, 17u, 99u, 100u, 250u}) {
    auto d = random_tridiagonal(100, 2, e);
    cases.push_back({"unreduced order 100", d, e, c, std::min<std::size_t>(c, 100)});
  }
  {
    auto d = random_tridiagonal(100, 3, e);
    e[60] = 0.0;
    cases.push_back({"split order 100", d, e, 17, 100});
  }
  {
    std::vector<double> d, e2;
    const std::size_t orders[] = {26, 1, 25, 2, 26};
    unsigned seed = 4;
    for (std::size_t m : orders) {
      if (!d.empty()) e2.push_back(0.0);
      auto db = random_tridiagonal(m, seed++, e);
      d.insert(d.end(), db.begin(), db.end());
      e2.insert(e2.end(), e.begin(), e.end());
    }
    cases.push_back({"blocks of orders 26, 1, 25, 2, 26", d, e2, 10, d.size()});
  }
  for (std::size_t c : {120u, 700u}) {
    auto d = random_tridiagonal(700, 5, e);
    cases.push_back({"order 700", d, e, c, c});
  }
  {
    std::vector<double> d, e2;
    glued_wilkinson(131, d, e2);
    cases.push_back({"glued wilkinson", d, e2, 40, 40});
  }
  DstedcWorkspace ws;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label + " c=" + std::to_string(c.c));
    const std::size_t n = c.d.size();
    std::vector<double> rd = c.d, re = c.e;
    re.resize(n);
    ASSERT_EQ(LAPACKE_dsterf(static_cast<int>(n), rd.data(), re.data()), 0);
    std::vector<double> d = c.d, e2 = c.e;
    Matrix z(n, n);
    auto st = DSTEDC(d, e2, z, c.c, ws);
    ASSERT_TRUE(st) << st.error().display();
    ASSERT_TRUE(z.has_shape(n, c.expect_cols));
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_NEAR(d[i], rd[i], 1e-13) << i;
      if (i > 0) {
        EXPECT_LE(d[i - 1], d[i]);
      }
    }
    const std::vector<double> w(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(c.expect_cols));
    if (c.expect_cols > 0) {
      EXPECT_LT(residual(tridiagonal(c.d, c.e), w, z), 30.0);
      EXPECT_LT(orthogonality(z), 30.0);
    }
  }
}

TEST(TeamDivideConquer, EdgesAndRefusals) {
  DstedcWorkspace ws;
  std::vector<double> none;
  Matrix one_row(1, 0);
  EXPECT_TRUE(DSTEDC(none, none, one_row, 0, ws));
  std::vector<double> d1 = {3.0}, e0;
  Matrix keep(1, 1);
  keep(0, 0) = 7.0;
  ASSERT_TRUE(DSTEDC(d1, e0, keep, 0, ws));
  EXPECT_EQ(keep(0, 0), 7.0);
  ASSERT_TRUE(DSTEDC(d1, e0, keep, 1, ws));
  EXPECT_EQ(keep(0, 0), 1.0);
  // T = 0: all eigenvalues zero and Z the identity (the first c columns in prefix mode do
  // not apply, since every off-diagonal entry is negligible).
  std::vector<double> dz(30, 0.0), ez(29, 0.0);
  Matrix z(30, 30);
  ASSERT_TRUE(DSTEDC(dz, ez, z, 5, ws));
  ASSERT_TRUE(z.has_shape(30, 30));
  for (std::size_t i = 0; i < 30; ++i)
    for (std::size_t j = 0; j < 30; ++j) EXPECT_EQ(z(i, j), i == j ? 1.0 : 0.0);
  struct Refusal {
    std::size_t n, ne, zr, zc, c;
    std::string message;
  };
  const Refusal refusals[] = {
      {5, 3, 5, 5, 5, "DSTEDC: E length must be N or N-1"},
      {5, 6, 5, 5, 5, "DSTEDC: E length must be N or N-1"},
      {0, 1, 1, 0, 0, "DSTEDC: E length must be N or N-1"},
      {0, 0, 0, 0, 0, " ** On entry to DSTEDC parameter number -6 had an illegal value"},
      {30, 29, 29, 30, 30, " ** On entry to DSTEDC parameter number -6 had an illegal value"},
      {30, 29, 30, 9, 10, "DSTEDC: Z has 9 columns but the requested prefix needs at least 10"},
      {30, 29, 30, 29, 99, "DSTEDC: Z has 29 columns but the requested prefix needs at least 30"},
  };
  for (const Refusal& r : refusals) {
    std::vector<double> d(r.n, 1.0), e(r.ne, 0.5);
    Matrix zr(r.zr, r.zc);
    auto st = DSTEDC(d, e, zr, r.c, ws);
    ASSERT_FALSE(st) << r.message;
    EXPECT_TRUE(st.error().is_invalid_input());
    EXPECT_EQ(st.error().message, r.message);
    EXPECT_EQ(d, std::vector<double>(r.n, 1.0));
  }
}

// ---- Selected eigenvectors ------------------------------------------------------------------

Matrix tridiagonal_vectors(const std::vector<double>& d, const std::vector<double>& e, const std::vector<double>& w,
                           std::size_t m, SelectedVectorWorkspace& ws) {
  Matrix z(3, 3);  // any shape: the solver reshapes it
  auto st = DSTEMR(d, e, w, m, z, ws);
  EXPECT_TRUE(st) << st.error().display();
  return z;
}

std::vector<double> sterf_values(std::vector<double> d, std::vector<double> e) {
  EXPECT_TRUE(DSTERF(d, e));
  return d;
}

// Residual and orthogonality of the lowest vectors on matrices whose spectra challenge them:
// tight groups (glued Wilkinson), several eigenvalues within 1e-13 of zero in one unreduced
// block, where only an absolute gap can tell them apart, a norm of 1e-150, and splits.
TEST(TeamSelectedVectors, LowestVectorsOfHardSpectra) {
  std::vector<TridiagonalCase> cases = tight_group_cases({40u, 131u});
  {
    // Nine eigenvalues within about 1e-9 of zero.
    std::vector<double> d, e;
    glued_paths(9, 5, 0.5, 1e-9, d, e);
    cases.push_back({"singular paths glued by 1e-9", d, e});
  }
  {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<double> d, e;
    for (int i = 0; i < 80; ++i) d.push_back(1e-150 * u(rng));
    for (int i = 0; i < 79; ++i) e.push_back(1e-150 * u(rng));
    cases.push_back({"norm 1e-150", d, e});
  }
  cases.push_back({"split blocks of orders 1, 2, 4", {1, 5, 6, 2, 3, 4, 2, 0.5}, {0, 1, 0, 1, 1, 1, 0}});
  SelectedVectorWorkspace ws;  // reused across shapes
  for (const TridiagonalCase& c : cases) {
    const std::size_t n = c.d.size();
    const auto w = sterf_values(c.d, c.e);
    const Matrix t = tridiagonal(c.d, c.e);
    for (std::size_t m : {std::size_t{1}, n / 3, (3 * n) / 4, n}) {
      SCOPED_TRACE(c.label + " m=" + std::to_string(m));
      const Matrix z = tridiagonal_vectors(c.d, c.e, w, m, ws);
      ASSERT_TRUE(z.has_shape(n, m));
      ASSERT_EQ(ws.support.size(), m);
      std::vector<double> wm(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(m));
      EXPECT_LT(residual(t, wm, z), 30.0);
      EXPECT_LT(orthogonality(z), 30.0);
      for (std::size_t j = 0; j < m; ++j)
        for (std::size_t i = 0; i < n; ++i)
          if (i < ws.support[j].first || i > ws.support[j].second) {
            ASSERT_EQ(z(i, j), 0.0) << i << " " << j;
          }
    }
  }
}

TEST(TeamSelectedVectors, ShapesBlocksAndRefusals) {
  SelectedVectorWorkspace ws;
  const std::vector<double> d = {2, 1, 3}, e = {0.5, 0.25}, w = sterf_values(d, e);
  EXPECT_TRUE(tridiagonal_vectors(d, e, w, 0, ws).has_shape(3, 0));
  EXPECT_TRUE(tridiagonal_vectors(d, e, w, 7, ws).has_shape(3, 3));
  const Matrix one = tridiagonal_vectors({-4}, {}, {-4}, 1, ws);
  ASSERT_TRUE(one.has_shape(1, 1));
  EXPECT_EQ(one(0, 0), 1.0);
  // Diagonal: unit vectors of the rows in increasing order of their entries, ties in row order.
  const std::vector<double> dd = {3, -1, 2, -1, 0}, de(4, 0.0);
  const Matrix zd = tridiagonal_vectors(dd, de, sterf_values(dd, de), 5, ws);
  const std::size_t rows[] = {1, 3, 4, 2, 0};
  for (std::size_t j = 0; j < 5; ++j)
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(std::fabs(zd(i, j)), i == rows[j] ? 1.0 : 0.0) << i << " " << j;
  // Two blocks with the same spectrum: equal eigenvalues, vectors on disjoint rows.
  const std::vector<double> db = {1, 2, 4, 1, 2, 4}, eb = {1, 0.5, 0, 1, 0.5};
  const Matrix zb = tridiagonal_vectors(db, eb, sterf_values(db, eb), 2, ws);
  EXPECT_EQ(ws.support[0], std::make_pair(std::size_t{0}, std::size_t{2}));
  EXPECT_EQ(ws.support[1], std::make_pair(std::size_t{3}, std::size_t{5}));
  // The split threshold is 2^-45 times max(1, largest entry): just below splits, just above not.
  for (double factor : {0.99, 1.01}) {
    const std::vector<double> ds = {1, 1.5, 8, 8.5}, es = {1, factor * 0x1p-45 * 8.5, 1};
    tridiagonal_vectors(ds, es, sterf_values(ds, es), 4, ws);
    EXPECT_EQ(ws.support[0].second <= 1 || ws.support[0].first >= 2, factor < 1.0) << factor;
  }
  Matrix z;
  EXPECT_EQ(DSTEMR(d, e, std::vector<double>{1, 2}, 2, z, ws).error().message,
            "DSTEMR selected vectors: eigenvalue length 2 is less than matrix order 3");
  EXPECT_EQ(DSTEMR(d, std::vector<double>{0.5}, w, 2, z, ws).error().message,
            "DSTEMR selected vectors: offdiagonal length 1 is less than required 2");
}

TEST(TeamSymmetric, DriverEdgesAndRefusals) {
  SymmetricEigenWorkspace ws;
  Matrix one(1, 1);
  one(0, 0) = -2.5;
  std::vector<double> w(1);
  EXPECT_EQ(*DSYEVD(one.view(), w, ws, false, 0), 1u);
  EXPECT_EQ(w[0], -2.5);
  EXPECT_EQ(one(0, 0), 1.0);
  Matrix rect(3, 4);
  EXPECT_EQ(DSYEVD(rect.view(), w, ws, false, 0).error().message, "DSYEVD: matrix must be square");
  Matrix sq(4, 4);
  std::vector<double> short_w(3);
  EXPECT_EQ(DSYEVD(sq.view(), short_w, ws, false, 0).error().message, "DSYEVD: W length 3 is less than matrix order 4");
  Matrix bad = random_symmetric(30, 1);
  bad(3, 7) = NAN;
  std::vector<double> w30(30);
  auto r = DSYEVD(bad.view(), w30, ws, false, 0);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_numerical());
  // Partial with wanted 3 of 100: three vectors, the rest zero; wanted above n gives all.
  Matrix a = random_symmetric(100, 2), keep = a;
  std::vector<double> w100(100);
  ASSERT_EQ(*DSYEVD(a.view(), w100, ws, true, 3), 3u);
  for (std::size_t i = 0; i < 100; ++i)
    for (std::size_t j = 3; j < 100; ++j) ASSERT_EQ(a(i, j), 0.0);
  const auto ref = lapack_eigenvalues(keep);
  for (std::size_t k = 0; k < 100; ++k) EXPECT_NEAR(w100[k], ref[k], 1e-12);
  // Wanted 60 of 100: divide and conquer builds only those 60 vectors (prefix mode).
  Matrix p = keep;
  ASSERT_EQ(*DSYEVD(p.view(), w100, ws, true, 60), 60u);
  EXPECT_TRUE(ws.q.has_shape(100, 60));
  for (std::size_t i = 0; i < 100; ++i)
    for (std::size_t j = 60; j < 100; ++j) ASSERT_EQ(p(i, j), 0.0);
  Matrix p60(100, 60);
  for (std::size_t i = 0; i < 100; ++i)
    for (std::size_t j = 0; j < 60; ++j) p60(i, j) = p(i, j);
  EXPECT_LT(residual(keep, std::vector<double>(w100.begin(), w100.begin() + 60), p60), 30.0);
  EXPECT_LT(orthogonality(p60), 30.0);
  Matrix b = keep;
  EXPECT_EQ(*DSYEVD(b.view(), w100, ws, true, 500), 100u);
  // Scaling of a tiny matrix: the eigenvalues equal the unscaled ones scaled back.
  Matrix tiny = keep;
  for (double& x : tiny.data) x *= 1e-200;
  ASSERT_TRUE(DSYEVD(tiny.view(), w100, ws, false, 0));
  for (std::size_t k = 0; k < 100; ++k) EXPECT_NEAR(w100[k] * 1e200, ref[k], 1e-12);
}

// ---- Generalized solves against LAPACKE --------------------------------------------------------

struct AccuracyCase {
  Family family;
  std::size_t n;
  double overlap_condition;
};

std::vector<AccuracyCase> accuracy_cases() {
  std::vector<AccuracyCase> cases;
  const Family all[] = {Family::Random,  Family::Graded, Family::Clustered,      Family::Diagonal, Family::Zero,
                        Family::Huge,    Family::Tiny,   Family::GluedWilkinson, Family::OneTwoOne};
  for (Family f : all)
    for (std::size_t n : {1u, 2u, 3u, 25u, 26u, 33u, 70u, 131u}) cases.push_back({f, n, 0.0});
  for (std::size_t n : {5u, 40u, 150u})
    for (double cond : {10.0, 1e6}) cases.push_back({Family::Random, n, cond});
  cases.push_back({Family::Random, 600, 1e3});
  cases.push_back({Family::GluedWilkinson, 420, 0.0});
  return cases;
}

enum class Path { Full, PrefixSelected, PrefixDivide, Selector, Range };

const char* path_name(Path p) {
  switch (p) {
    case Path::Full: return "full";
    case Path::PrefixSelected: return "prefix (selected vectors)";
    case Path::PrefixDivide: return "prefix (divide and conquer)";
    case Path::Selector: return "selector";
    case Path::Range: return "index range";
  }
  return "?";
}

// Checks the first z pairs against the reference eigenvalues (offset first) and the residual
// and S-orthonormality of the vectors, with the gates of the pool instance's tests.
void check_pairs(const Matrix& h, const Matrix& s, double cond, const std::vector<double>& ref, std::size_t first,
                 const std::vector<double>& w, const Matrix& z) {
  const std::size_t n = h.rows, m = z.cols;
  double wmax = 0.0;
  for (double x : ref) wmax = std::max(wmax, std::fabs(x));
  const double kappa = cond == 0.0 ? 1.0 : cond;
  const double tol = 8.0 * static_cast<double>(n) * kEps * std::max(wmax, norm1(h)) * kappa;
  for (std::size_t k = 0; k < w.size(); ++k) EXPECT_NEAR(w[k], ref[first + k], tol) << "eigenvalue " << first + k;
  if (m == 0) return;
  std::vector<double> wz(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(m));
  Matrix hc = multiply(h, z), sc = multiply(s, z);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < m; ++k) hc(i, k) -= sc(i, k) * wz[k];
  const double scale = (norm1(h) + norm1(s) * wmax) * std::max(norm1(z), 1e-300) * static_cast<double>(n) * kEps;
  if (norm1(h) > 0.0) {
    EXPECT_LT(norm1(hc) / scale, 30.0);
  }
  EXPECT_LT(orthogonality(z, &s), 30.0);
}

TEST(TeamGeneralized, BothKindsAllPathsAgainstLapacke) {
  for (auto kind : {TeamEigenWorkspace::Kind::DivideConquer, TeamEigenWorkspace::Kind::Mrrr}) {
    TeamEigenWorkspace ws(kind);
    for (const AccuracyCase& c : accuracy_cases()) {
      const Matrix h = make_family(c.family, c.n, 11 + static_cast<unsigned>(c.n));
      const Matrix s = c.overlap_condition == 0.0 ? identity(c.n) : spd_with_condition(c.n, c.overlap_condition, 7);
      const auto ref = lapack_generalized_eigenvalues(h, s);
      ASSERT_TRUE(ws.prepare_overlap(s.view()));
      for (Path p : {Path::Full, Path::PrefixSelected, Path::PrefixDivide, Path::Selector, Path::Range}) {
        SCOPED_TRACE(std::string(family_name(c.family)) + " n=" + std::to_string(c.n) + " cond=" +
                     std::to_string(c.overlap_condition) + (kind == TeamEigenWorkspace::Kind::Mrrr ? " mrrr " : " dc ") +
                     path_name(p));
        std::vector<double> w;
        Matrix z;
        const std::size_t n = c.n;
        std::size_t expect_z = n;
        if (p == Path::Range) {
          const std::size_t il = n / 3 + 1, iu = std::max(il, (2 * n) / 3);
          auto r = ws.solve_range(h.view(), il, iu, w, z);
          ASSERT_TRUE(r) << r.error().display();
          ASSERT_EQ(*r, iu - il + 1);
          check_pairs(h, s, c.overlap_condition, ref, il - 1, w, z);
          continue;
        }
        LResult<std::size_t> r = std::size_t{0};
        EigenpairSelector selector = [&](std::span<const double> all, std::size_t count, std::size_t current) {
          EXPECT_EQ(count, n);
          EXPECT_EQ(all.size(), n);
          for (std::size_t k = 1; k < all.size(); ++k) EXPECT_LE(all[k - 1], all[k]);
          return std::max(current, (3 * count) / 5);
        };
        switch (p) {
          case Path::Full: r = ws.solve(h.view(), w, z); break;
          case Path::PrefixSelected:
            expect_z = n / 4;
            r = ws.solve(h.view(), w, z, true, expect_z);
            break;
          case Path::PrefixDivide:
            expect_z = (3 * n + 3) / 4;
            r = ws.solve(h.view(), w, z, true, expect_z);
            break;
          case Path::Selector:
            expect_z = std::max<std::size_t>(n / 10, (3 * n) / 5);
            r = ws.solve(h.view(), w, z, true, n / 10, &selector);
            break;
          case Path::Range: break;
        }
        if (n == 1) expect_z = 1;  // a single pair always comes with its vector
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(*r, expect_z);
        ASSERT_EQ(w.size(), n);
        ASSERT_EQ(z.cols, *r);
        check_pairs(h, s, c.overlap_condition, ref, 0, w, z);
      }
    }
  }
}

// The one-shot front of both kinds against LAPACKE, its refusals, and an overflowing
// spectrum that must come back as an error rather than as infinite eigenvalues.
TEST(TeamGeneralized, OneShotFrontBothKinds) {
  for (bool sygvd : {true, false}) {
    for (std::size_t n : {0u, 1u, 7u, 60u}) {
      SCOPED_TRACE(std::string(sygvd ? "sygvd" : "mrrr") + " n=" + std::to_string(n));
      const Matrix h = random_symmetric(n, 3 + static_cast<unsigned>(n));
      const Matrix s = n > 0 ? spd_with_condition(n, 100.0, 9) : Matrix(0, 0);
      auto r = team::generalized_eigenvalue(h.view(), s.view(), sygvd);
      ASSERT_TRUE(r) << r.error().display();
      ASSERT_EQ(r->eigenvalues.size(), n);
      ASSERT_TRUE(r->eigenvectors.has_shape(n, n));
      if (n > 0) check_pairs(h, s, 100.0, lapack_generalized_eigenvalues(h, s), 0, r->eigenvalues, r->eigenvectors);
    }
    struct Refusal {
      std::size_t hr, hc, sr, sc;
      const char* message;
    };
    const Refusal refusals[] = {
        {3, 4, 3, 3, "generalized_eigenvalue: input matrices must be square"},
        {3, 3, 4, 3, "generalized_eigenvalue: input matrices must be square"},
        {3, 3, 4, 4, "generalized_eigenvalue: Hamiltonian and overlap matrix dimensions mismatch"},
    };
    for (const Refusal& f : refusals) {
      const Matrix h(f.hr, f.hc), s(f.sr, f.sc);
      auto r = team::generalized_eigenvalue(h.view(), s.view(), sygvd);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is_invalid_input());
      EXPECT_EQ(r.error().message, f.message);
    }
    Matrix huge(3, 3);
    std::fill(huge.data.begin(), huge.data.end(), 1e308);
    auto r = team::generalized_eigenvalue(huge.view(), identity(3).view(), sygvd);
    ASSERT_FALSE(r) << (sygvd ? "sygvd" : "mrrr");
    EXPECT_TRUE(r.error().is_numerical()) << r.error().display();
    if (sygvd) {
      EXPECT_EQ(r.error().message, "generalized_eigenvalue: non-finite solution encountered");
    }
  }
}

// The prepared solves as the SCF calls them: the lowest k vectors in place, and ranges of
// eigenpairs with +inf for the eigenvalues an index range leaves out.
TEST(TeamGeneralized, PreparedSolvesInPlaceAndRanges) {
  const std::size_t n = 40;
  const Matrix h = random_symmetric(n, 21), s = spd_with_condition(n, 1e3, 22);
  const auto ref = lapack_generalized_eigenvalues(h, s);
  for (bool sygvd : {true, false}) {
    SCOPED_TRACE(sygvd ? "sygvd" : "mrrr");
    auto ws = TeamEigenWorkspace::create(n, sygvd);
    ASSERT_TRUE(ws);
    EXPECT_FALSE(ws->prepared());
    EXPECT_EQ(ws->order(), n);
    ASSERT_TRUE(ws->prepare_overlap(s.view()));
    {
      Matrix a = h;
      std::vector<double> w;
      auto z = ws->solve_generalized_checked(a.view(), w, EigenvectorRequest::lowest_pairs(5));
      ASSERT_TRUE(z) << z.error().display();
      ASSERT_EQ(*z, 5u);
      ASSERT_EQ(w.size(), n);
      Matrix c(n, 5);
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < 5; ++j) c(i, j) = a(i, j);
      check_pairs(h, s, 1e3, ref, 0, w, c);
    }
    struct RangeCase {
      EigenRange range;
      std::size_t first, count;
      double fill;
    };
    const double inf = std::numeric_limits<double>::infinity();
    std::size_t in_window = 0, first_in = n;
    const double vl = ref[10] - 1e-9, vu = ref[17] + 1e-9;
    for (std::size_t k = 0; k < n; ++k)
      if (vl < ref[k] && ref[k] <= vu) first_in = std::min(first_in, k), ++in_window;
    const RangeCase cases[] = {
        {EigenRange::index(1, 6), 0, 6, inf},
        {EigenRange::index(4, n), 3, n - 3, inf},
        {EigenRange::all(), 0, n, 0.0},
        {EigenRange::value(vl, vu), first_in, in_window, 0.0},
        {EigenRange::value(ref[n - 1] + 1.0, ref[n - 1] + 2.0), 0, 0, 0.0},
    };
    for (const RangeCase& c : cases) {
      SCOPED_TRACE("range from " + std::to_string(c.first) + " count " + std::to_string(c.count));
      Matrix a = h;
      std::vector<double> w;
      auto d = ws->reduce_and_solve_generalized_eigen(a.view(), w, c.range);
      ASSERT_TRUE(d) << d.error().display();
      ASSERT_EQ(*d, c.count);
      ASSERT_EQ(w.size(), n);
      for (std::size_t k = c.count; k < n; ++k) EXPECT_EQ(w[k], c.fill) << k;
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = c.count; j < n; ++j) ASSERT_EQ(a(i, j), 0.0);
      Matrix vecs(n, c.count);
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < c.count; ++j) vecs(i, j) = a(i, j);
      check_pairs(h, s, 1e3, ref, c.first, std::vector<double>(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(c.count)),
                  vecs);
    }
  }
  // Releasing the preparation storage keeps solves possible and their results unchanged.
  auto ws = TeamEigenWorkspace::create(n, true);
  ASSERT_TRUE(ws->prepare_overlap(s.view()));
  Matrix before = h, after = h;
  std::vector<double> wb, wa;
  ASSERT_TRUE(ws->solve_generalized_checked(before.view(), wb, EigenvectorRequest::all()));
  ws->release_preparation_storage();
  EXPECT_TRUE(ws->prepared());
  ASSERT_TRUE(ws->solve_generalized_checked(after.view(), wa, EigenvectorRequest::all()));
  EXPECT_EQ(wa, wb);
  EXPECT_EQ(after.data, before.data);
  ws->ensure_order(n + 1);
  EXPECT_FALSE(ws->prepared());
}

TEST(TeamGeneralized, OverlapRefusalsAndStaleOrder) {
  TeamEigenWorkspace ws(TeamEigenWorkspace::Kind::DivideConquer);
  Matrix rect(3, 4);
  EXPECT_EQ(ws.prepare_overlap(rect.view()).error().message, "generalized_eigenvalue: overlap matrix must be square");
  Matrix not_spd = identity(4);
  not_spd(2, 2) = -1.0;
  auto st = ws.prepare_overlap(not_spd.view());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "potrf: overlap matrix is not SPD at column 2");
  EXPECT_FALSE(ws.prepared());
  Matrix nan_s = identity(3);
  nan_s(0, 2) = NAN;
  EXPECT_TRUE(ws.prepare_overlap(nan_s.view()).error().is_numerical());
  ASSERT_TRUE(ws.prepare_overlap(identity(5).view()));
  std::vector<double> w;
  Matrix z;
  EXPECT_FALSE(ws.solve(identity(6).view(), w, z));
  Matrix h = random_symmetric(5, 3);
  h(1, 4) = NAN;
  auto r = ws.solve(h.view(), w, z);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_numerical());
  EXPECT_FALSE(ws.solve_range(random_symmetric(5, 3).view(), 3, 2, w, z));
}

}  // namespace

// One mode of the probe under one TB_THREADS value (nullptr: unset), for the kernel tests of
// the other file.
std::string run_kernels_probe(const char* tb_threads, const char* mode) {
  return run_probe(tb_threads ? std::optional<std::string>(tb_threads) : std::nullopt, mode);
}

}  // namespace zephra::linalg::team
