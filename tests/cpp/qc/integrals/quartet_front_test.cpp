// The shell-quartet front (path rule, engines, transforms, cost) and the Schwarz bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "eri_test_support.hpp"
#include "water_shells.hpp"
#include "zephra/qc/integrals/one_electron.hpp"

namespace zephra::qc {
namespace {

using test::kWaterSvp;
using test::kWaterTzvp;
using test::water;

PositionedShell shell(std::size_t l, std::size_t nprim) {
  std::vector<double> e, c;
  for (std::size_t k = 0; k < nprim; ++k) {
    e.push_back(0.5 + static_cast<double>(k));
    c.push_back(1.0);
  }
  return *normalize_shell_coefficients(l, {0.1 * static_cast<double>(l), 0.0, 0.3}, e, c, false);
}

TEST(QuartetFront, AutomaticRule) {
  struct Case {
    EriPath path;
    std::size_t la, lb, lc, ld;
    std::uint64_t P;
    bool recursion;
  };
  const Case cases[] = {
      {EriPath::Automatic, 0, 0, 0, 0, 1, true},     {EriPath::Automatic, 0, 0, 0, 0, 0, false},
      {EriPath::Automatic, 2, 1, 2, 1, 2, false},    {EriPath::Automatic, 2, 1, 2, 1, 3, true},
      {EriPath::Automatic, 4, 3, 0, 0, 15, false},   {EriPath::Automatic, 4, 3, 0, 0, 16, true},
      {EriPath::Automatic, 5, 4, 4, 4, 1000, false}, {EriPath::Recursion, 5, 5, 5, 5, 1, true},
      {EriPath::Rys, 0, 0, 0, 0, 1, false},          {static_cast<EriPath>(7), 1, 0, 0, 0, 4, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(eri_quartet_uses_recursion(c.path, c.la, c.lb, c.lc, c.ld, c.P), c.recursion)
        << c.la << c.lb << c.lc << c.ld << " P=" << c.P;
}

TEST(QuartetFront, CostFollowsThePathRule) {
  const PositionedShell d3 = shell(2, 3), p1 = shell(1, 1), s1 = shell(0, 1), f1 = shell(3, 1), f2 = shell(3, 2);
  // (dd|dd) with 81 primitive quartets: recursion, C(4)·C(4)·81.
  EXPECT_EQ(quartet_cost(EriPath::Automatic, d3, d3, d3, d3), 35u * 35u * 81u);
  // (pp|ps), L = 3, one primitive quartet: recursion, C(2)·C(1).
  EXPECT_EQ(quartet_cost(EriPath::Automatic, p1, p1, p1, s1), 10u * 4u);
  // (ff|ss), L = 6, M = 6: Rys with one primitive quartet, 10·10·1·1 · 4 roots; recursion with 4.
  EXPECT_EQ(quartet_cost(EriPath::Automatic, f1, f1, s1, s1), 100u * 4u);
  EXPECT_EQ(quartet_cost(EriPath::Automatic, f2, f2, s1, s1), 84u * 1u * 4u);
  EXPECT_EQ(quartet_cost(EriPath::Rys, f2, f2, s1, s1), 100u * 4u * 4u);
}

TEST(QuartetFront, EnginesAgreeAndEmptyCoefficientsAddNothing) {
  const std::vector<PositionedShell> w = water(kWaterSvp);
  std::vector<std::vector<double>> coefs = shell_coefficient_lists(w);
  auto q = [&](std::size_t i) { return QuartetShell{&w[i], coefs[i]}; };
  for (const auto& idx : {std::array<std::size_t, 4>{5, 4, 5, 2}, {0, 1, 6, 8}, {5, 5, 5, 5}, {3, 8, 11, 2}}) {
    const std::size_t n = ncart(w[idx[0]].l) * ncart(w[idx[1]].l) * ncart(w[idx[2]].l) * ncart(w[idx[3]].l);
    std::vector<double> rec(n, 0.0), rys(n, 0.0);
    eri_quartet_select(EriPath::Recursion, q(idx[0]), q(idx[1]), q(idx[2]), q(idx[3]), rec);
    eri_quartet_select(EriPath::Rys, q(idx[0]), q(idx[1]), q(idx[2]), q(idx[3]), rys);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(rec[i], rys[i], 1e-12 * (1 + std::fabs(rec[i])));
  }
  std::vector<double> block(1, 0.0);
  const QuartetShell empty{&w[0], {}};
  eri_quartet_select(EriPath::Rys, empty, q(0), q(0), q(0), block);
  eri_quartet_select(EriPath::Recursion, empty, q(0), q(0), q(0), block);
  EXPECT_EQ(block[0], 0.0);
  // Cartesian shells: the transform leaves the block and returns its size.
  QuartetBuffers buffers;
  buffers.block = {1, 2, 3};
  EXPECT_EQ(quartet_cart_to_spherical(buffers, {1, 3, 1, 1}, {}), 3u);
  EXPECT_EQ(buffers.block, (std::vector<double>{1, 2, 3}));
}

// The erf-attenuated front tends to the Coulomb block for large ω and is 0 at ω = 0.
TEST(QuartetFront, ErfBlocks) {
  const std::vector<PositionedShell> w = water(kWaterSvp);
  std::vector<std::vector<double>> coefs = shell_coefficient_lists(w);
  auto q = [&](std::size_t i) { return QuartetShell{&w[i], coefs[i]}; };
  std::array<std::optional<std::span<const double>>, 4> m = {std::span<const double>(cart2sph_table()[2]), std::nullopt,
                                                             std::nullopt, std::nullopt};
  QuartetBuffers a, b, z;
  const std::size_t n = eval_eri_quartet_block(a, EriPath::Automatic, q(5), q(1), q(6), q(8), m);
  EXPECT_EQ(n, 5u * 1 * 1 * 3);
  EXPECT_EQ(eval_erf_quartet_block(b, q(5), q(1), q(6), q(8), m, 1e5), n);
  eval_erf_quartet_block(z, q(5), q(1), q(6), q(8), m, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_NEAR(b.block[i], a.block[i], 1e-8);
    EXPECT_EQ(z.block[i], 0.0);
  }
}

// psi4 1.3.2 on water/def2-SVP (spherical): Σ(μν|λσ)², Σ(μν|μν) and ½ Σ D D (μν|λσ) with D = S⁻¹.
TEST(QuartetFront, WaterDef2SvpAgainstPsi4) {
  const std::vector<PositionedShell> w = water(kWaterSvp);
  const std::vector<std::size_t> off = shell_ao_offsets(w);
  std::size_t nao = 0;
  for (const auto& s : w) nao += shell_ao_count(s);
  ASSERT_EQ(nao, 24u);
  // D = S⁻¹ by Gauss-Jordan.
  std::vector<double> S = build_overlap_matrix(w), D(nao * nao, 0.0);
  for (std::size_t i = 0; i < nao; ++i) D[i * nao + i] = 1.0;
  for (std::size_t c = 0; c < nao; ++c) {
    const double piv = S[c * nao + c];
    for (std::size_t k = 0; k < nao; ++k) {
      S[c * nao + k] /= piv;
      D[c * nao + k] /= piv;
    }
    for (std::size_t r = 0; r < nao; ++r) {
      if (r == c) continue;
      const double f = S[r * nao + c];
      for (std::size_t k = 0; k < nao; ++k) {
        S[r * nao + k] -= f * S[c * nao + k];
        D[r * nao + k] -= f * D[c * nao + k];
      }
    }
  }
  std::vector<std::vector<double>> coefs = shell_coefficient_lists(w);
  QuartetBuffers buf;
  double squares = 0.0, diagonal = 0.0, coulomb = 0.0;
  for (std::size_t a = 0; a < w.size(); ++a)
    for (std::size_t b = 0; b < w.size(); ++b)
      for (std::size_t c = 0; c < w.size(); ++c)
        for (std::size_t d = 0; d < w.size(); ++d) {
          std::array<std::optional<std::span<const double>>, 4> m;
          const std::size_t sh[4] = {a, b, c, d};
          for (int k = 0; k < 4; ++k)
            if (w[sh[k]].l >= 2) m[k] = std::span<const double>(cart2sph_table()[w[sh[k]].l]);
          eval_eri_quartet_block(buf, EriPath::Automatic, {&w[a], coefs[a]}, {&w[b], coefs[b]}, {&w[c], coefs[c]},
                                 {&w[d], coefs[d]}, m);
          const std::size_t na = shell_ao_count(w[a]), nb = shell_ao_count(w[b]), nc = shell_ao_count(w[c]),
                            nd = shell_ao_count(w[d]);
          for (std::size_t i = 0; i < na; ++i)
            for (std::size_t j = 0; j < nb; ++j)
              for (std::size_t k = 0; k < nc; ++k)
                for (std::size_t l = 0; l < nd; ++l) {
                  const double v = buf.block[((i * nb + j) * nc + k) * nd + l];
                  const std::size_t mu = off[a] + i, nu = off[b] + j, la = off[c] + k, si = off[d] + l;
                  squares += v * v;
                  if (mu == la && nu == si) diagonal += v;
                  coulomb += 0.5 * D[mu * nao + nu] * D[la * nao + si] * v;
                }
        }
  EXPECT_NEAR(squares, 701.965311643755, 1e-11 * 701.965311643755);
  EXPECT_NEAR(diagonal, 54.94198397934289, 1e-11 * 54.94198397934289);
  EXPECT_NEAR(coulomb, 153.25362272275032, 1e-11 * 153.25362272275032);
}

TEST(SchwarzBounds, SingleShellAndSharedPrimitives) {
  const double c = 0.7, alpha = 1.3;
  const PositionedShell s = *normalize_shell_coefficients(0, {0, 0, 0}, {alpha}, {c}, false);
  const std::vector<PositionedShell> one = {s};
  const auto r = ri_shell_pair_bounds(one);
  ASSERT_TRUE(r);
  const double cn = (*s.normalized_coefficients)[0];
  const double unit = test::eri_block({0, {0, 0, 0}, {alpha}, {1.0}}, {0, {0, 0, 0}, {alpha}, {1.0}},
                                      {0, {0, 0, 0}, {alpha}, {1.0}}, {0, {0, 0, 0}, {alpha}, {1.0}})[0];
  const double up = std::numeric_limits<double>::infinity();
  const double expected =
      std::nextafter(std::nextafter(std::nextafter(cn * cn, up) * std::nextafter(std::sqrt(unit), up), up), up);
  EXPECT_EQ(r->bounds, std::vector<double>{expected});
  EXPECT_EQ(r->four_center_blocks, 1u);
  EXPECT_EQ(r->primitive_estimates, 1u);
  EXPECT_EQ(r->refined_pairs, 1u);
  // Two identical two-primitive shells on one centre: 4 distinct primitive pairs, 3 shell pairs.
  const PositionedShell t = *normalize_shell_coefficients(1, {0, 0, 1}, {2.0, 0.5}, {0.4, 0.6}, true);
  const std::vector<PositionedShell> twins = {t, t};
  const auto r2 = ri_shell_pair_bounds(twins);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->four_center_blocks, 4u);
  EXPECT_EQ(r2->primitive_estimates, 12u);
  EXPECT_EQ(r2->refined_pairs, 3u);
  // Moved by one bit: new identifiers, so (1,0) and (1,1) bring four new pairs each.
  PositionedShell moved = t;
  moved.center[2] = std::nextafter(1.0, 2.0);
  const std::vector<PositionedShell> apart = {t, moved};
  EXPECT_EQ(ri_shell_pair_bounds(apart)->four_center_blocks, 12u);
}

TEST(SchwarzBounds, NonFiniteCoefficientIsRefused) {
  const PositionedShell s = *normalize_shell_coefficients(0, {0, 0, 0}, {1.0}, {1.0}, false);
  const PositionedShell bad =
      *normalize_shell_coefficients(0, {0, 0, 2}, {1.0}, {std::numeric_limits<double>::infinity()}, false);
  const std::vector<PositionedShell> shells = {s, bad, s};
  const auto r = ri_shell_pair_bounds(shells);
  ASSERT_FALSE(r);
  const auto* e = r.error().get_if<IntegralEngineError::RiPairBoundNonFinite>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->ish, 1u);
  EXPECT_EQ(e->jsh, 0u);
  EXPECT_EQ(r.error().display().substr(0, 42), "RI shell-pair Schwarz factor (1,0) is not ");
}

TEST(SchwarzBounds, BoundEveryQuartetOfWaterTzvp) {
  const std::vector<PositionedShell> w = water(kWaterTzvp);
  const std::vector<double> Q = shell_pair_schwarz_factors(w);
  const auto R = ri_shell_pair_bounds(w);
  ASSERT_TRUE(R);
  auto pair = [](std::size_t i, std::size_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; };
  // The contracted factors may come from the other engine: agreement to rounding, not bits.
  for (std::size_t p = 0; p < Q.size(); ++p) EXPECT_GE(R->bounds[p], Q[p] * (1 - 1e-12));
  for (std::size_t i = 0; i < w.size(); ++i)
    for (std::size_t j = 0; j <= i; ++j)
      for (std::size_t k = 0; k <= i; ++k)
        for (std::size_t l = 0; l <= k; ++l) {
          const std::vector<double> B = eri_shell_quartet_block(w, i, j, k, l);
          double big = 0.0;
          for (double v : B) big = std::max(big, std::fabs(v));
          ASSERT_LE(big, Q[pair(i, j)] * Q[pair(k, l)] * (1 + 1e-12)) << i << j << k << l;
        }
  // Single-primitive shells: the primitive bounds meet the contracted factors.
  const std::vector<PositionedShell> singles = {w[4], w[9], w[13]};
  for (const auto& sh : singles) ASSERT_EQ(sh.nprim(), 1u);
  const std::vector<double> q1 = shell_pair_schwarz_factors(singles);
  const auto r1 = ri_shell_pair_bounds(singles);
  for (std::size_t p = 0; p < q1.size(); ++p) EXPECT_NEAR(r1->bounds[p], q1[p], 1e-13 * q1[p]);
}

}  // namespace
}  // namespace zephra::qc
