// AO groups of a built grid: every significant block in exactly one group, the packed values and
// weights equal the ungrouped AO values, the weighted overlap from the groups equals the ungrouped
// one, the seed count setting, and the trace lines.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cstdlib>
#include <set>

#include "grid_test_support.hpp"
#include "zephra/qc/xc/ao_groups.hpp"
#include "zephra/qc/xc/numint.hpp"

namespace zephra::qc {
namespace {

using linalg::Matrix;
using test::error_text;

using test::Env;

TEST(AoGroups, GroupsCoverEveryBlockOnceAndKeepTheValues) {
  const auto atoms = test::water();
  const auto basis = test::water_basis();
  Grids grid;
  ASSERT_TRUE(grid.build(atoms, basis, true));
  const auto& coords = *grid.coords;
  const auto& w = *grid.weights;
  const ByteTable& tab = *grid.non0tab;
  const std::size_t ngrids = w.size(), nblk = (ngrids + 55) / 56, nao = basis.nao();
  const auto full = *eval_ao(atoms, basis, coords.view(), &tab, 4);
  for (const char* seeds : {"", "1", "+3", "-2", "x"}) {
    std::optional<Env> env;
    if (*seeds) env.emplace("QC_AO_GROUP_SEEDS", seeds);
    const auto groups = eval_ao_grouped(atoms, basis, coords.view(), w, tab, 1.0, std::nullopt);
    ASSERT_TRUE(groups) << error_text(groups);
    std::multiset<std::size_t> seen;
    Matrix s_groups(nao, nao), s_full(nao, nao);
    for (const auto& g : *groups) {
      std::size_t f = 0;
      const std::size_t rows = g.rows(), nact = g.ao_indices.size();
      ASSERT_TRUE(std::is_sorted(g.blocks.begin(), g.blocks.end()));
      for (std::size_t b : g.blocks) {
        seen.insert(b);
        const std::size_t n = std::min<std::size_t>(ngrids - 56 * b, 56);
        for (std::size_t k = 0; k < n; ++k) {
          EXPECT_EQ(g.weights[f + k], w[56 * b + k]);
          for (std::size_t a = 0; a < nact; ++a)
            for (std::size_t c = 0; c < 4; ++c)
              ASSERT_EQ(g.values[(a * 4 + c) * rows + f + k], full(c, 56 * b + k, g.ao_indices[a]));
        }
        f += n;
      }
      for (std::size_t a = 0; a < nact; ++a)
        for (std::size_t e = 0; e < nact; ++e)
          for (std::size_t r = 0; r < rows; ++r)
            s_groups(g.ao_indices[a], g.ao_indices[e]) += g.weights[r] * g.values[a * 4 * rows + r] * g.values[e * 4 * rows + r];
    }
    for (std::size_t b = 0; b < nblk; ++b) {
      bool any = false;
      for (std::size_t k = 0; k < tab.cols; ++k) any = any || tab(b, k) != 0;
      EXPECT_EQ(seen.count(b), any ? 1u : 0u) << b;
    }
    for (std::size_t mu = 0; mu < nao; ++mu)
      for (std::size_t nu = 0; nu < nao; ++nu) {
        for (std::size_t g = 0; g < ngrids; ++g) s_full(mu, nu) += w[g] * full(0, g, mu) * full(0, g, nu);
        EXPECT_NEAR(s_groups(mu, nu), s_full(mu, nu), 1e-12);
      }
    if (std::string(seeds) == "1") {
      // One seed: every pattern joins one cluster, cut only by the block cap.
      std::set<std::vector<std::uint32_t>> distinct;
      for (const auto& g : *groups) distinct.insert(g.ao_indices);
      EXPECT_EQ(distinct.size(), 1u);
    }
  }
}

TEST(AoGroups, ClusteringJoinsTheCheapestCluster) {
  const std::vector<std::uint64_t> loc = {0, 1, 4, 9};  // s, p, d shells
  // Candidates: {d} (5 AOs, 56 rows), {s} (1 AO, 56 rows), {s, p} (4 AOs, 8 rows).
  const std::vector<BlockCluster> cand = {{{0b100}, {0}, 56, 5}, {{0b001}, {1}, 56, 1}, {{0b011}, {2}, 8, 4}};
  const auto two = seeded_block_clustering(cand, 2, loc, 3);
  ASSERT_EQ(two.size(), 2u);
  // Joining {s}: 16 * 64 - 56 = 968; joining {d}: 81 * 64 - 25 * 56 = 3784.
  EXPECT_EQ(two[1].pattern, (std::vector<std::uint64_t>{0b011}));
  EXPECT_EQ(two[1].blocks, (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(two[1].rows, 64u);
  EXPECT_EQ(two[1].nact, 4u);
  EXPECT_EQ(seeded_block_clustering(cand, 0, loc, 3).size(), 1u);
  EXPECT_EQ(seeded_block_clustering(cand, 99, loc, 3).size(), 3u);
}

TEST(AoGroups, ChecksAndTraceLines) {
  const auto atoms = test::water();
  const auto basis = test::water_basis();
  GridArray coords(60, 3);
  for (std::size_t g = 0; g < 60; ++g) coords(g, 0) = 0.01 * double(g);
  const std::vector<double> w(60, 1.0);
  const std::size_t nbas = make_ao_loc(basis).size() - 1;
  ByteTable tab(2, nbas);
  std::fill(tab.data.begin(), tab.data.end(), 1);
  EXPECT_EQ(error_text(eval_ao_grouped(atoms, basis, coords.view(), std::span(w).first(59), tab, 1.0, std::nullopt)),
            "qc GGA group weight length 59, expected 60");
  EXPECT_EQ(error_text(eval_ao_grouped(atoms, basis, coords.view(), w, ByteTable(1, nbas), 1.0, std::nullopt)),
            "qc eval_ao non0tab shape (1, " + std::to_string(nbas) + "), expected at least (2, " + std::to_string(nbas) + ")");
  Env trace("QC_DENSE_TRACE", "");
  testing::internal::CaptureStderr();
  // One thread: no parallelism bound, so both blocks share one group.
  std::optional<GridResult<std::vector<AoGroup>>> groups;
  tbb::task_arena(1).execute([&] { groups.emplace(eval_ao_grouped(atoms, basis, coords.view(), w, tab, 1.0, std::nullopt)); });
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(*groups) << error_text(*groups);
  const std::size_t nao = basis.nao();
  const std::size_t pairs = nao * nao * 60;
  EXPECT_NE(err.find("AO_GROUP_WORK groups=1 rows=2 values=" + std::to_string(4 * nao * 60) + " pairs=" +
                     std::to_string(pairs) + " exact_pairs=" + std::to_string(pairs) + " ratio=1\n"),
            std::string::npos)
      << err;
  // Two threads: at most one block per group.
  testing::internal::CaptureStderr();
  tbb::task_arena(2).execute([&] { groups.emplace(eval_ao_grouped(atoms, basis, coords.view(), w, tab, 1.0, std::nullopt)); });
  const std::string err2 = testing::internal::GetCapturedStderr();
  EXPECT_NE(err2.find("AO_GROUP_WORK groups=2 rows=2 "), std::string::npos) << err2;
  EXPECT_NE(err.find("AO_GROUP_SHAPE max_active=" + std::to_string(nao) + " max_grids=60 max_values=" +
                     std::to_string(4 * nao * 60) + " pair_bins=[" + std::to_string(pairs) + ", 0, 0, 0, 0, 0, 0]\n"),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace zephra::qc
