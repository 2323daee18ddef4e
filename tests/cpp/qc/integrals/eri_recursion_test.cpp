// The quartet driver and the horizontal transfer: edge cases, closed forms and the physical
// properties of the integrals.
#include <gtest/gtest.h>

#include <random>

#include "eri_test_support.hpp"

namespace zephra::qc {
namespace {

using test::eri_block;
using test::primitive_normalised;
using test::TestShell;

std::vector<CartPowerTable> tables() { return eri_cart_power_tables(0, 14); }

TEST(HorizontalTransfer, CopiesWhenNothingMoves) {
  std::array<std::vector<double>, 5> buf;
  const auto ct = tables();
  std::vector<double> out = {1.0};
  eri_hrr_bra(0, 0, 0, 0, 1, std::vector<double>{2.5}, {9, 9, 9}, {9, 9, 9}, out, buf, ct);
  EXPECT_EQ(out[0], 3.5);
  // lb = ld = 0: out[ia·nc + ic] += table[cart_index(a)·ncols + cart_index(c)].
  const std::size_t ncols = ncart_cum(2);
  std::vector<double> table(ncart_cum(1) * ncols);
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<double>(i);
  std::vector<double> pd(3 * 6, 0.0);
  const double nan = std::nan("");
  eri_hrr_bra(1, 0, 2, 0, ncols, table, {nan, nan, nan}, {nan, nan, nan}, pd, buf, ct);
  for (std::size_t ia = 0; ia < 3; ++ia)
    for (std::size_t ic = 0; ic < 6; ++ic) EXPECT_EQ(pd[ia * 6 + ic], table[(1 + ia) * ncols + 4 + ic]);
}

TEST(HorizontalTransfer, BraStepsFollowTheReductionAxis) {
  std::array<std::vector<double>, 5> buf;
  const auto ct = tables();
  const std::array<double, 3> AB = {0.5, -2.0, 3.0};
  // (s p|s s): out[ib] = table[1 + ib] + AB_ib table[0].
  const std::vector<double> t1 = {2.0, 3.0, 5.0, 7.0};
  std::vector<double> p(3, 0.0);
  eri_hrr_bra(0, 1, 0, 0, 1, t1, AB, {0, 0, 0}, p, buf, ct);
  EXPECT_EQ(p, (std::vector<double>{3.0 + 0.5 * 2.0, 5.0 - 2.0 * 2.0, 7.0 + 3.0 * 2.0}));
  // (s d|s s): d_xy from b′ = y along x: (x, y| + AB_x (s, y| with (s, y| = (y| + AB_y (s|.
  std::vector<double> t2(10);
  for (std::size_t i = 0; i < 10; ++i) t2[i] = 1.0 + static_cast<double>(i * i);
  std::vector<double> d(6, 0.0);
  eri_hrr_bra(0, 2, 0, 0, 1, t2, AB, {0, 0, 0}, d, buf, ct);
  auto e = [&](std::size_t x, std::size_t y, std::size_t z) { return t2[cart_index(x, y, z)]; };
  const double sy = e(0, 1, 0) + AB[1] * e(0, 0, 0);
  const double xy = (e(1, 1, 0) + AB[1] * e(1, 0, 0)) + AB[0] * sy;
  const double sz = e(0, 0, 1) + AB[2] * e(0, 0, 0);
  const double yz = (e(0, 1, 1) + AB[2] * e(0, 1, 0)) + AB[1] * sz;
  const double zz = (e(0, 0, 2) + AB[2] * e(0, 0, 1)) + AB[2] * sz;
  EXPECT_EQ(d[1], xy);
  EXPECT_EQ(d[4], yz);
  EXPECT_EQ(d[5], zz);
  // A second call adds; longer buffers left from a larger call change nothing.
  std::array<std::vector<double>, 5> big;
  for (auto& b : big) b.assign(5000, 123.0);
  eri_hrr_bra(0, 2, 0, 0, 1, t2, AB, {0, 0, 0}, d, big, ct);
  EXPECT_EQ(d[1], 2 * xy);
  EXPECT_EQ(d[5], 2 * zz);
}

// Unit-exponent s functions on one centre: (ss|ss) = 2/√π.
TEST(EriDriver, SsssClosedForms) {
  const TestShell s = primitive_normalised(0, {0.1, 0.2, 0.3}, {1.0}, {1.0});
  EXPECT_NEAR(eri_block(s, s, s, s)[0], 2.0 / std::sqrt(M_PI), 1e-15);
  // Separated centres: 2π^(5/2)/(pq√(p+q)) K_ab K_cd F_0(T), F_0(T) = √π erf(√T)/(2√T).
  const TestShell a = primitive_normalised(0, {0, 0, 0}, {0.8}, {1.0}),
                  b = primitive_normalised(0, {1, 0, 0}, {1.2}, {1.0});
  const TestShell c = primitive_normalised(0, {0, 2, 0}, {0.5}, {1.0}),
                  d = primitive_normalised(0, {0, 2, 1}, {2.0}, {1.0});
  const double p = 2.0, q = 2.5, Kab = std::exp(-0.8 * 1.2 / p), Kcd = std::exp(-0.5 * 2.0 / q);
  const std::array<double, 3> P = {0.6, 0, 0}, Q = {0, 2, 0.8};
  const double r2 = 0.36 + 4 + 0.64, T = p * q / (p + q) * r2;
  const double F0 = std::sqrt(M_PI) * std::erf(std::sqrt(T)) / (2 * std::sqrt(T));
  const double norms = a.coefficients[0] * b.coefficients[0] * c.coefficients[0] * d.coefficients[0];
  const double expected = norms * 2 * std::pow(M_PI, 2.5) / (p * q * std::sqrt(p + q)) * Kab * Kcd * F0;
  (void)P;
  (void)Q;
  EXPECT_NEAR(eri_block(a, b, c, d)[0], expected, 1e-14 * expected);
}

TEST(EriDriver, SsssLeavesTheScratchAloneAndEmptyListsAddNothing) {
  const TestShell s = primitive_normalised(0, {0, 0, 0}, {1.0, 0.3}, {0.5, 0.5});
  EriScratch scratch;
  std::vector<PrimitivePair> bra, ket;
  build_primitive_pairs(bra, s.ref(), s.ref(), 0.0);
  build_primitive_pairs(ket, s.ref(), s.ref(), 0.0);
  std::vector<double> out = {0.25};
  eri_vrr_dispatch(scratch, s.ref(), s.ref(), s.ref(), s.ref(), bra, ket, out);
  EXPECT_NE(out[0], 0.25);
  EXPECT_TRUE(scratch.vrr_table.empty());
  EXPECT_TRUE(scratch.cart_tables.empty());
  // Two calls add up.
  const double once = out[0] - 0.25;
  eri_vrr_dispatch(scratch, s.ref(), s.ref(), s.ref(), s.ref(), bra, ket, out);
  EXPECT_DOUBLE_EQ(out[0], 0.25 + 2 * once);
  // Empty lists: (ss|ss) adds 0, a larger class adds a zero block.
  std::vector<double> keep = {0.25};
  eri_vrr_dispatch(scratch, s.ref(), s.ref(), s.ref(), s.ref(), {}, ket, keep);
  EXPECT_EQ(keep[0], 0.25);
  const TestShell d = primitive_normalised(2, {0, 1, 0}, {1.0}, {1.0});
  std::vector<double> block(36, 1.5);
  eri_vrr_dispatch(scratch, d.ref(), s.ref(), d.ref(), s.ref(), bra, {}, block);
  EXPECT_EQ(block, std::vector<double>(36, 1.5));
}

// (p d|s p): t = 3, u = 1, 54 values added in [a][b][c][d] order; the rest of the array untouched.
TEST(EriDriver, PdSpWritesItsBlockInOrder) {
  const TestShell a = primitive_normalised(1, {0, 0, 0}, {1.1}, {1.0});
  const TestShell b = primitive_normalised(2, {0.5, -0.3, 0.8}, {0.7}, {1.0});
  const TestShell c = primitive_normalised(0, {-0.4, 0.9, 0.1}, {1.6}, {1.0});
  const TestShell d = primitive_normalised(1, {0.2, 0.2, -0.6}, {0.45}, {1.0});
  EriScratch scratch;
  std::vector<PrimitivePair> bra, ket;
  build_primitive_pairs(bra, a.ref(), b.ref(), 0.0);
  build_primitive_pairs(ket, c.ref(), d.ref(), 0.0);
  std::vector<double> out(60, 0.0);
  eri_vrr_dispatch(scratch, a.ref(), b.ref(), c.ref(), d.ref(), bra, ket, out);
  for (std::size_t i = 54; i < 60; ++i) EXPECT_EQ(out[i], 0.0);
  // Element ((ia·6 + ib)·1 + 0)·3 + id equals (b a|d c) at ((ib·3 + ia)·3 + id)·1 + 0.
  const std::vector<double> swapped = eri_block(b, a, d, c);
  for (std::size_t ia = 0; ia < 3; ++ia)
    for (std::size_t ib = 0; ib < 6; ++ib)
      for (std::size_t id = 0; id < 3; ++id) {
        const double v = out[(ia * 6 + ib) * 3 + id];
        EXPECT_NEAR(v, swapped[(ib * 3 + ia) * 3 + id], 1e-14 + 1e-12 * std::fabs(v));
      }
  EXPECT_GE(scratch.vrr_table.size(), 80u);
  EXPECT_EQ(scratch.cart_tables.size(), 15u);
}

TEST(EriDriver, ScratchTablesAndLeftoverLengths) {
  const TestShell f = primitive_normalised(3, {0, 0, 0}, {0.9}, {1.0});
  const TestShell p = primitive_normalised(1, {0.3, 0.1, -0.5}, {1.4}, {1.0});
  EriScratch fresh;
  EriScratch used;
  used.cart_tables = eri_cart_power_tables(0, 24);
  used.vrr_table.assign(100000, 7.0);
  used.vrr_levels.assign(100000, -3.0);
  for (auto& b : used.transfer_buffers) b.assign(10000, 11.0);
  std::vector<PrimitivePair> bra, ket;
  build_primitive_pairs(bra, f.ref(), p.ref(), 0.0);
  build_primitive_pairs(ket, p.ref(), f.ref(), 0.0);
  std::vector<double> x(900, 0.0), y(900, 0.0);
  eri_vrr_dispatch(fresh, f.ref(), p.ref(), p.ref(), f.ref(), bra, ket, x);
  eri_vrr_dispatch(used, f.ref(), p.ref(), p.ref(), f.ref(), bra, ket, y);
  EXPECT_EQ(x, y);
  EXPECT_EQ(used.cart_tables.size(), 25u);
  EXPECT_EQ(fresh.cart_tables.size(), 15u);
  EXPECT_EQ(used.vrr_table[100000 - 1], 7.0);  // only the used prefix was cleared
}

TEST(EriScratchLease, NestedLeasesGetTheirOwnScratch) {
  EriScratch* first = nullptr;
  {
    EriScratchLease outer;
    first = &*outer;
    outer->vrr_table.assign(10, 1.0);
    {
      EriScratchLease inner;
      EXPECT_NE(&*inner, first);
      EXPECT_TRUE(inner->vrr_table.empty());
    }
  }
  // The thread keeps one scratch between leases and hands it out again.
  EriScratchLease again;
  EriScratch* kept = &*again;
  EriScratchLease moved = std::move(again);
  EXPECT_EQ(&*moved, kept);
}

// Random contracted shells for the property tests.
TestShell random_shell(std::mt19937_64& rng, std::size_t l, std::array<double, 3> center) {
  std::uniform_real_distribution<double> ex(0.15, 4.0), co(-1.0, 1.0);
  std::uniform_int_distribution<int> np(1, 3);
  std::vector<double> e, c;
  for (int k = np(rng); k > 0; --k) {
    e.push_back(ex(rng));
    c.push_back(co(rng));
  }
  return primitive_normalised(l, center, e, c);
}

std::array<double, 3> random_centre(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> u(-1.5, 1.5);
  return {u(rng), u(rng), u(rng)};
}

// Four random shells of l ≤ lmax on random centres.
std::array<TestShell, 4> random_quartet(std::mt19937_64& rng, std::size_t lmax) {
  std::uniform_int_distribution<std::size_t> lpick(0, lmax);
  std::array<TestShell, 4> s;
  for (auto& sh : s) {
    const std::size_t l = lpick(rng);
    sh = random_shell(rng, l, random_centre(rng));
  }
  return s;
}

TEST(EriProperties, EightFoldPermutationalSymmetry) {
  std::mt19937_64 rng(11);
  for (int trial = 0; trial < 12; ++trial) {
    const auto s = random_quartet(rng, 3);
    const std::size_t n[4] = {ncart(s[0].l), ncart(s[1].l), ncart(s[2].l), ncart(s[3].l)};
    const std::vector<double> ref = eri_block(s[0], s[1], s[2], s[3]);
    // Each permutation of the shells as a map of positions: perm[k] = which original shell.
    const int perms[7][4] = {{1, 0, 2, 3}, {0, 1, 3, 2}, {1, 0, 3, 2}, {2, 3, 0, 1},
                             {3, 2, 0, 1}, {2, 3, 1, 0}, {3, 2, 1, 0}};
    for (const auto& pm : perms) {
      const std::vector<double> got = eri_block(s[pm[0]], s[pm[1]], s[pm[2]], s[pm[3]]);
      for (std::size_t i0 = 0; i0 < n[0]; ++i0)
        for (std::size_t i1 = 0; i1 < n[1]; ++i1)
          for (std::size_t i2 = 0; i2 < n[2]; ++i2)
            for (std::size_t i3 = 0; i3 < n[3]; ++i3) {
              const std::size_t idx[4] = {i0, i1, i2, i3};
              const double v = ref[((i0 * n[1] + i1) * n[2] + i2) * n[3] + i3];
              const std::size_t j =
                  ((idx[pm[0]] * n[pm[1]] + idx[pm[1]]) * n[pm[2]] + idx[pm[2]]) * n[pm[3]] + idx[pm[3]];
              ASSERT_NEAR(got[j], v, 1e-13 + 1e-11 * std::fabs(v)) << trial;
            }
    }
  }
}

TEST(EriProperties, TranslationInvariance) {
  std::mt19937_64 rng(5);
  for (int trial = 0; trial < 8; ++trial) {
    auto s = random_quartet(rng, 4);
    const std::vector<double> ref = eri_block(s[0], s[1], s[2], s[3]);
    const std::array<double, 3> shift = random_centre(rng);
    for (auto& sh : s)
      for (int k = 0; k < 3; ++k) sh.center[k] += shift[k];
    const std::vector<double> moved = eri_block(s[0], s[1], s[2], s[3]);
    for (std::size_t i = 0; i < ref.size(); ++i)
      ASSERT_NEAR(moved[i], ref[i], 1e-12 + 1e-10 * std::fabs(ref[i])) << trial;
  }
}

TEST(EriProperties, CauchySchwarzBound) {
  std::mt19937_64 rng(99);
  for (int trial = 0; trial < 20; ++trial) {
    const auto s = random_quartet(rng, 3);
    const std::size_t n[4] = {ncart(s[0].l), ncart(s[1].l), ncart(s[2].l), ncart(s[3].l)};
    const std::vector<double> abcd = eri_block(s[0], s[1], s[2], s[3]);
    const std::vector<double> abab = eri_block(s[0], s[1], s[0], s[1]);
    const std::vector<double> cdcd = eri_block(s[2], s[3], s[2], s[3]);
    const std::size_t nab = n[0] * n[1], ncd = n[2] * n[3];
    for (std::size_t i = 0; i < nab; ++i)
      for (std::size_t j = 0; j < ncd; ++j) {
        const double bound = std::sqrt(abab[i * nab + i] * cdcd[j * ncd + j]);
        ASSERT_LE(std::fabs(abcd[i * ncd + j]), bound * (1 + 1e-12) + 1e-15) << trial;
      }
  }
}

}  // namespace
}  // namespace zephra::qc
