// The ragged numerical-integration plan: row lists, pair bitsets, product counts and refusals.
#include <gtest/gtest.h>

#include <tbb/parallel_for.h>

#include <cmath>

#include "grid_test_support.hpp"
#include "zephra/qc/xc/grid_screening.hpp"

namespace zephra::qc {
namespace {

using test::error_text;

bool bit(const std::vector<std::uint64_t>& words, std::uint64_t base, std::uint64_t b) {
  return (words[base + b / 64] >> (b % 64)) & 1u;
}

// A grid of n points near the origin (the first `near` of them) and far away (the rest).
Grids grid_of(std::size_t n, std::size_t near, double cutoff = 1e-15) {
  Grids g;
  g.cutoff = cutoff;
  g.coords = GridArray(n, 3);
  for (std::size_t i = 0; i < n; ++i) {
    const double base = i < near ? 0.0 : 100.0;
    (*g.coords)(i, 0) = base + 0.001 * static_cast<double>(i % 56);
    (*g.coords)(i, 1) = 0.0;
    (*g.coords)(i, 2) = 0.0;
  }
  g.weights = std::vector<double>(n, 1.0);
  return g;
}

struct OneD {
  std::vector<QcAtom> atoms = {{{}, 6, {0, 0, 0}}};
  GaussianBasis basis = test::basis_of({test::shell(0, 2, {1.0}, {1.0})});
};

TEST(RaggedPlan, OneDShellOnAFullRow) {
  OneD d;
  Grids g = grid_of(112, 56);
  ASSERT_TRUE(g.build(d.atoms, d.basis, false));
  const auto plan = build_ragged_numint_plan(d.atoms, d.basis, g);
  ASSERT_TRUE(plan) << error_text(plan);
  const RaggedNumIntPlan& p = **plan;
  EXPECT_EQ(p.rows(), 2u);
  EXPECT_EQ(p.row_grid_counts, (std::vector<std::uint8_t>{56, 56}));
  EXPECT_EQ(p.row_shell_offsets, (std::vector<std::uint64_t>{0, 1, 1}));
  EXPECT_EQ(p.row_ao_offsets, (std::vector<std::uint64_t>{0, 5, 5}));
  EXPECT_EQ(p.row_aos, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(p.row_mixed_products, (std::vector<std::uint64_t>{1400, 0}));
  EXPECT_EQ(p.row_tau_products, (std::vector<std::uint64_t>{2520, 0}));
  EXPECT_EQ(p.row_ao_grid_products, (std::vector<std::uint64_t>{280, 0}));
  EXPECT_EQ(p.row_mixed_offsets, (std::vector<std::uint64_t>{0, 1, 1}));
  EXPECT_EQ(p.row_mixed_words, (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(p.tau_table_words, 1u);
  EXPECT_FALSE(p.tau_table_filled()) << "the tau table is counted, not built";
  EXPECT_EQ(p.payload_bytes, 8u * 112u + 32u * 280u);
  EXPECT_EQ(p.screen_bins, 114);
  EXPECT_EQ(p.nao, 5u);
  const auto& tau = p.tau_table();
  EXPECT_EQ(tau.offsets, (std::vector<std::uint64_t>{0, 1, 1}));
  EXPECT_EQ(tau.words, (std::vector<std::uint64_t>{1}));
}

TEST(RaggedPlan, EmptyAndPartialRows) {
  OneD d;
  Grids empty = grid_of(0, 0);
  empty.screen_index = ByteTable(0, 1);
  const auto p0 = *build_ragged_numint_plan(d.atoms, d.basis, empty);
  EXPECT_EQ(p0->rows(), 0u);
  EXPECT_EQ(p0->row_shell_offsets, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(p0->row_mixed_offsets, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(p0->total_ao_grid_products + p0->total_mixed_products + p0->total_tau_products + p0->payload_bytes, 0u);
  Grids g57 = grid_of(57, 57);
  ASSERT_TRUE(g57.build(d.atoms, d.basis, false));
  const auto p57 = *build_ragged_numint_plan(d.atoms, d.basis, g57);
  EXPECT_EQ(p57->row_grid_counts, (std::vector<std::uint8_t>{56, 1}));
  EXPECT_EQ(p57->row_ao_grid_products, (std::vector<std::uint64_t>{280, 5}));
  EXPECT_EQ(p57->row_mixed_products, (std::vector<std::uint64_t>{1400, 25}));
}

TEST(RaggedPlan, BitsetsAgreeWithTheProductCounts) {
  const auto w = test::water();
  const auto basis = test::water_basis();
  for (double cutoff : {1e-15, 1e-13, 1e-6}) {
    Grids g;
    g.level = 1;
    g.cutoff = cutoff;
    ASSERT_TRUE(g.build(w, basis, true));
    const auto plan = *build_ragged_numint_plan(w, basis, g);
    const RaggedNumIntPlan& p = *plan;
    const auto& tau = p.tau_table();
    EXPECT_EQ(tau.words.size(), p.tau_table_words);
    std::uint64_t total_mixed = 0, total_tau = 0, active = 0;
    for (std::uint64_t r = 0; r < p.rows(); ++r) {
      const std::uint64_t s0 = p.row_shell_offsets[r], n = p.row_shell_offsets[r + 1] - s0;
      const std::uint64_t gr = p.row_grid_counts[r];
      std::uint64_t mixed = 0, taus = 0;
      for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint32_t si = p.row_shells[s0 + i];
        const std::uint64_t ni = p.ao_loc[si + 1] - p.ao_loc[si];
        ASSERT_NE(p.screen_index(r, si), 0);
        for (std::uint64_t j = 0; j < n; ++j) {
          const std::uint32_t sj = p.row_shells[s0 + j];
          const std::uint64_t nj = p.ao_loc[sj + 1] - p.ao_loc[sj];
          const bool on = bit(p.row_mixed_words, p.row_mixed_offsets[r], n * i + j);
          if (on) mixed += ni * nj * gr;
          // With screen_bins 0 only the overlap condition prunes.
          if (p.screen_bins == 0) {
            ASSERT_EQ(on, p.overlap_cond(si, sj) < kOverlapCondKeep);
          }
          // Screen values of a passing pair reach screen_bins together.
          if (on && p.screen_bins > 0 && p.screen_index(r, si) < p.screen_bins) {
            ASSERT_GE(p.screen_index(r, si) + p.screen_index(r, sj), p.screen_bins);
          }
          if (j <= i && bit(tau.words, tau.offsets[r], i * (i + 1) / 2 + j))
            taus += (j == i ? ni * (ni + 1) / 2 : ni * nj) * 3 * gr;
        }
      }
      ASSERT_EQ(mixed, p.row_mixed_products[r]) << "row " << r;
      ASSERT_EQ(taus, p.row_tau_products[r]) << "row " << r;
      total_mixed += mixed;
      total_tau += taus;
      active += n;
    }
    EXPECT_EQ(total_mixed, p.total_mixed_products);
    EXPECT_EQ(total_tau, p.total_tau_products);
    EXPECT_GT(active, 0u);
    EXPECT_LT(active, p.rows() * basis.shells.size()) << "some shells are screened out";
  }
}

TEST(RaggedPlan, TauTableIsFilledOnceForConcurrentUsers) {
  const auto w = test::water();
  const auto basis = test::water_basis();
  Grids g;
  g.level = 0;
  ASSERT_TRUE(g.build(w, basis, true));
  const auto plan = *build_ragged_numint_plan(w, basis, g);
  std::vector<const RaggedNumIntPlan::TauTable*> seen(64);
  tbb::parallel_for(0, 64, [&](int i) { seen[i] = &plan->tau_table(); });
  for (const auto* t : seen) EXPECT_EQ(t, seen[0]);
  EXPECT_TRUE(plan->tau_table_filled());
}

TEST(RaggedPlan, Refusals) {
  OneD d;
  Grids built = grid_of(60, 60);
  ASSERT_TRUE(built.build(d.atoms, d.basis, false));
  auto with = [&](auto change) {
    Grids g = built;
    change(g);
    return error_text(build_ragged_numint_plan(d.atoms, d.basis, g));
  };
  struct Case {
    std::string got, want;
  };
  std::vector<Case> cases = {
      {with([](Grids& g) { g.coords.reset(); }), "qc ragged NumInt plan requires built PySCF grids.coords"},
      {with([](Grids& g) { g.weights.reset(); }), "qc ragged NumInt plan requires built PySCF grids.weights"},
      {with([](Grids& g) {
         g.screen_index.reset();
         g.weights->pop_back();
       }),
       "qc ragged NumInt plan requires PySCF grids.screen_index"},
      {with([](Grids& g) { g.weights->pop_back(); }), "qc ragged NumInt grid shapes (60, 3)/59 are inconsistent"},
      {with([](Grids& g) { g.screen_index = ByteTable(2, 2); }), "qc ragged NumInt screen shape (2, 2), expected (2, 1)"},
      {with([](Grids& g) { g.screen_index = ByteTable(1, 1); }), "qc ragged NumInt screen shape (1, 1), expected (2, 1)"},
  };
  for (double bad : {0.0, 1.0, 1.5, std::nan("")})
    cases.push_back({with([&](Grids& g) { g.cutoff = bad; }),
                     std::string("qc ragged NumInt grid cutoff must be in (0, 1), got ") + (std::isnan(bad) ? "NaN" : bad == 0 ? "0" : bad == 1 ? "1" : "1.5")});
  auto bad_atom = d.basis;
  bad_atom.shells[0].atom = 1;
  cases.push_back({error_text(build_ragged_numint_plan(d.atoms, bad_atom, built)), "shell atom index 1 is out of range for 1 atom(s)"});
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace zephra::qc
