// The class kernels of the recursion path and their per-primitive bodies.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "eri_test_support.hpp"

namespace zephra::qc {
namespace {

using test::primitive_normalised;
using test::TestShell;

struct PairLists {
  std::vector<PrimitivePair> bra, ket;
};

// Pair lists of contracted s shells: the kernels read only the pairs, so the shells' l is moot.
PairLists pair_lists(std::mt19937_64& rng, int n_bra_prims, int n_ket_prims) {
  std::uniform_real_distribution<double> ex(0.2, 3.0), co(-1.0, 1.0), x(-1.2, 1.2);
  auto shell = [&](int n) {
    std::vector<double> e, c;
    for (int k = 0; k < n; ++k) {
      e.push_back(ex(rng));
      c.push_back(co(rng));
    }
    return TestShell{0, {x(rng), x(rng), x(rng)}, e, c};
  };
  const TestShell a = shell(n_bra_prims), b = shell(1), c = shell(n_ket_prims), d = shell(1);
  PairLists p;
  build_primitive_pairs(p.bra, a.ref(), b.ref(), 0.0);
  build_primitive_pairs(p.ket, c.ref(), d.ref(), 0.0);
  return p;
}

// One primitive quartet with its record and Boys values F_0..F_m.
struct OneQuartet {
  PairLists p;
  QuartetRecord r;
  double F[29];
};
OneQuartet one_quartet(std::uint64_t seed, unsigned m) {
  std::mt19937_64 rng(seed);
  OneQuartet q{pair_lists(rng, 1, 1), {}, {}};
  q.r = make_quartet_record(q.p.bra[0], q.p.ket[0]);
  boys_fm(m, std::span<double>(q.F, m + 1), q.r.T);
  return q;
}

std::size_t table_size(std::size_t t, std::size_t u) {
  return ncart_cum(static_cast<std::int64_t>(t)) * ncart_cum(static_cast<std::int64_t>(u));
}

std::vector<double> kernel_table(std::size_t t, std::size_t u, const PairLists& p) {
  std::vector<double> table(table_size(t, u), 0.0), scratch;
  eri_vrr_class_kernel(t, u)(p.bra, p.ket, table, scratch);
  return table;
}

TEST(VrrClassKernels, EveryClassAgreesWithTheGenericRecurrence) {
  std::mt19937_64 rng(42);
  for (std::size_t t = 0; t <= 6; ++t) {
    for (std::size_t u = 0; u <= 6; ++u) {
      if (t + u == 0) continue;
      const PairLists p = pair_lists(rng, 3, 5);  // 3 bra pairs; 5 ket pairs: a group of four and one
      const std::vector<double> fast = kernel_table(t, u, p);
      EriScratch s;
      s.vrr_table.assign(table_size(t, u), 0.0);
      eri_vrr_generic(s, t, u, p.bra, p.ket);
      double big = 0.0;
      for (double v : s.vrr_table) big = std::max(big, std::fabs(v));
      ASSERT_GT(big, 0.0);
      for (std::size_t i = 0; i < fast.size(); ++i)
        ASSERT_NEAR(fast[i], s.vrr_table[i], 1e-13 * big) << "class (" << t << "," << u << ") entry " << i;
    }
  }
}

TEST(VrrClassKernels, ScratchSizesAndWrittenSlots) {
  struct Case {
    std::size_t t, u, size, written;
  };
  const Case cases[] = {{0, 4, 70, 70},       {0, 6, 210, 210}, {1, 4, 420, 281},    {2, 5, 2380, 1265},
                        {3, 6, 9240, 4215},   {4, 0, 175, 70},  {4, 3, 4025, 1260},  {5, 1, 1400, 350},
                        {5, 6, 35280, 11830}, {6, 0, 588, 210}, {6, 4, 23520, 6006}, {6, 6, 59976, 17766}};
  std::mt19937_64 rng(3);
  const PairLists p = pair_lists(rng, 1, 1);
  for (const Case& c : cases) {
    EXPECT_EQ(eri_vrr_scratch_size(c.t, c.u), c.size);
    // The kernel lengthens an empty body scratch to exactly S(t, u), even with no pairs.
    std::vector<double> scratch, table(table_size(c.t, c.u), 0.0);
    eri_vrr_class_kernel(c.t, c.u)(p.bra, {}, table, scratch);
    EXPECT_EQ(scratch.size(), c.size);
    EXPECT_EQ(table, std::vector<double>(table.size(), 0.0));
  }
  // Counted: slots a body call changes in a scratch planted with NaN.
  const QuartetRecord r = make_quartet_record(p.bra[0], p.ket[0]);
  double F[29];
  boys_fm(12, F, r.T);
  auto written = [&](auto body, std::size_t size) {
    std::vector<double> s(size, std::numeric_limits<double>::quiet_NaN());
    body(&p.bra[0], &p.ket[0], r, F, s.data());
    std::size_t n = 0;
    for (double v : s) n += !std::isnan(v);
    return n;
  };
  EXPECT_EQ(written(eri_vrr_prim<0, 4>, 70), 70u);
  EXPECT_EQ(written(eri_vrr_prim<1, 4>, 420), 281u);
  EXPECT_EQ(written(eri_vrr_prim<4, 0>, 175), 70u);
  EXPECT_EQ(written(eri_vrr_prim<4, 3>, 4025), 1260u);
  EXPECT_EQ(written(eri_vrr_prim<6, 6>, 59976), 17766u);
  // The blocks of (6, 6) start at these slots.
  const std::size_t starts[] = {0, 1092, 4116, 9660, 18060, 29400, 43512};
  for (std::size_t L = 0; L <= 6; ++L) EXPECT_EQ(eri_vrr_level_base(6, 6, L), starts[L]);
}

TEST(VrrClassKernels, TellingSlotsOfTheBodies) {
  const OneQuartet q = one_quartet(8, 8);
  const PairLists& p = q.p;
  const QuartetRecord& r = q.r;
  const double* F = q.F;
  // (1, 4): slot 24 [s|p_x], 39 [p_x|p_x], 418 [p_z|g_zzzz] written; 419 (m = 1 there) not.
  std::vector<double> s(420, -123.0);
  eri_vrr_prim<1, 4>(&p.bra[0], &p.ket[0], r, F, s.data());
  EXPECT_EQ(eri_vrr_slot(1, 4, 0, 1, 0, 0), 24u);
  EXPECT_EQ(eri_vrr_slot(1, 4, 1, 1, 0, 0), 39u);
  EXPECT_EQ(eri_vrr_slot(1, 4, 3, 4, 14, 0), 418u);
  EXPECT_EQ(s[419], -123.0);
  EXPECT_NE(s[418], -123.0);
  // The m = 0 slots are the primitive [e0|f0]: compare with the generic recurrence on one quartet.
  EriScratch g;
  g.vrr_table.assign(table_size(1, 4), 0.0);
  eri_vrr_generic(g, 1, 4, p.bra, p.ket);
  const double c = r.coef;
  EXPECT_NEAR(c * s[24], g.vrr_table[0 * 35 + 1], 1e-14 * std::fabs(g.vrr_table[1]));
  EXPECT_NEAR(c * s[39], g.vrr_table[1 * 35 + 1], 1e-14 * std::fabs(g.vrr_table[36]));
  EXPECT_NEAR(c * s[418], g.vrr_table[3 * 35 + 34], 1e-14 * std::fabs(g.vrr_table[3 * 35 + 34]) + 1e-300);
  // (0, 4): [s|g_xxxx] at slot 55.
  std::vector<double> s04(70, 0.0);
  eri_vrr_prim<0, 4>(nullptr, &p.ket[0], r, F, s04.data());
  EXPECT_EQ(eri_vrr_slot(0, 4, 0, 4, 0, 0), 55u);
  EriScratch g04;
  g04.vrr_table.assign(table_size(0, 4), 0.0);
  eri_vrr_generic(g04, 0, 4, p.bra, p.ket);
  EXPECT_NEAR(c * s04[55], g04.vrr_table[20], 1e-14 * std::fabs(g04.vrr_table[20]));
}

TEST(VrrClassKernels, PlantedValuesOutsideTheWrittenSlotsSurvive) {
  std::mt19937_64 rng(13);
  const PairLists p = pair_lists(rng, 2, 3);
  std::vector<double> scratch(eri_vrr_scratch_size(5, 2) + 10, 7.5);
  std::vector<double> table(table_size(5, 2), 0.0);
  eri_vrr_class_kernel(5, 2)(p.bra, p.ket, table, scratch);
  EXPECT_EQ(scratch.size(), eri_vrr_scratch_size(5, 2) + 10);
  for (std::size_t i = eri_vrr_scratch_size(5, 2); i < scratch.size(); ++i) EXPECT_EQ(scratch[i], 7.5);
  // An unwritten slot inside the class: m = 1 of the top ket level.
  EXPECT_EQ(scratch[eri_vrr_slot(5, 2, 0, 2, 0, 1)], 7.5);
  // And the planted values change nothing.
  std::vector<double> clean_scratch, clean(table_size(5, 2), 0.0);
  eri_vrr_class_kernel(5, 2)(p.bra, p.ket, clean, clean_scratch);
  EXPECT_EQ(table, clean);
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  return true;
}

// Groups of four ket pairs with paired Boys calls, an odd last one alone: a list cut into the
// same groups gives the same bits, and a second call on the same table adds again.
TEST(VrrClassKernels, KetGroupsAndOddLastQuartetsGiveTheSameBits) {
  std::mt19937_64 rng(21);
  for (std::size_t cls : {0u, 1u, 2u}) {
    const std::size_t t = cls == 0 ? 1 : (cls == 1 ? 3 : 4), u = cls == 0 ? 1 : (cls == 1 ? 2 : 5);
    for (int n_ket : {1, 4, 5, 7}) {
      const PairLists p = pair_lists(rng, 1, n_ket);
      ASSERT_EQ(p.ket.size(), static_cast<std::size_t>(n_ket));
      std::vector<double> whole(table_size(t, u), 0.0), pieces(table_size(t, u), 0.0), scratch;
      eri_vrr_class_kernel(t, u)(p.bra, p.ket, whole, scratch);
      const std::span<const PrimitivePair> ket(p.ket);
      for (std::size_t J = 0; J < ket.size(); J += 4)
        for (std::size_t k = J; k < std::min(ket.size(), J + 4); ++k)
          eri_vrr_class_kernel(t, u)(p.bra, ket.subspan(k, 1), pieces, scratch);
      EXPECT_TRUE(same_bits(whole, pieces)) << t << "," << u << " n_ket " << n_ket;
      std::vector<double> twice = whole;
      eri_vrr_class_kernel(t, u)(p.bra, p.ket, twice, scratch);
      for (std::size_t i = 0; i < twice.size(); ++i) EXPECT_NEAR(twice[i], 2 * whole[i], 1e-14 * std::fabs(whole[i]));
    }
  }
}

TEST(VrrClassKernels, SmallestClassesWrittenOut) {
  const OneQuartet q = one_quartet(5, 1);
  const PairLists& p = q.p;
  const QuartetRecord& r = q.r;
  const double* F = q.F;
  const double s0 = r.prefactor * F[0], s1 = r.prefactor * F[1], c = r.coef;
  const std::vector<double> t01 = kernel_table(0, 1, p), t10 = kernel_table(1, 0, p);
  EXPECT_EQ(t01[0], c * s0);
  EXPECT_EQ(t10[0], c * s0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(t01[1 + i], c * (p.ket[0].PA[i] * s0 + r.WQ[i] * s1));
    EXPECT_EQ(t10[1 + i], c * (p.bra[0].PA[i] * s0 + r.WP[i] * s1));
  }
}

}  // namespace
}  // namespace zephra::qc
