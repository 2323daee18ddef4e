// The exact four-centre Coulomb matrix: the in-core store and the direct route against a brute-force
// contraction of the quartet front's blocks, closed forms, screening and thread-count invariance.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "water_shells.hpp"
#include "zephra/qc/integrals/four_centre.hpp"

namespace zephra::qc {
namespace {

// def2-SVP water, spherical or Cartesian, shifted by `shift` (Bohr).
std::vector<PositionedShell> water(bool spherical, std::array<double, 3> shift = {0, 0, 0}) {
  return test::water(test::kWaterSvp, spherical, shift);
}

std::size_t nao_of(std::span<const PositionedShell> shells) {
  std::size_t n = 0;
  for (const PositionedShell& s : shells) n += shell_ao_count(s);
  return n;
}

// J_μν = Σ_λσ (μν|λσ) D_λσ over every shell quartet of the front, no symmetry and no screening.
std::vector<double> brute_force_j(std::span<const PositionedShell> shells, std::span<const double> d) {
  const std::size_t nao = nao_of(shells);
  const std::vector<std::size_t> off = shell_ao_offsets(shells);
  std::vector<double> j(nao * nao, 0.0);
  const std::size_t n = shells.size();
  for (std::size_t a = 0; a < n; ++a)
    for (std::size_t b = 0; b < n; ++b)
      for (std::size_t c = 0; c < n; ++c)
        for (std::size_t e = 0; e < n; ++e) {
          const std::vector<double> blk = eri_shell_quartet_block(shells, a, b, c, e);
          const std::size_t na = shell_ao_count(shells[a]), nb = shell_ao_count(shells[b]);
          const std::size_t nc = shell_ao_count(shells[c]), ne = shell_ao_count(shells[e]);
          for (std::size_t r = 0; r < na; ++r)
            for (std::size_t s = 0; s < nb; ++s)
              for (std::size_t t = 0; t < nc; ++t)
                for (std::size_t u = 0; u < ne; ++u)
                  j[(off[a] + r) * nao + off[b] + s] +=
                      blk[((r * nb + s) * nc + t) * ne + u] * d[(off[c] + t) * nao + off[e] + u];
        }
  return j;
}

std::vector<double> random_density(std::size_t nao, unsigned seed, bool symmetric) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  std::vector<double> d(nao * nao);
  for (double& x : d) x = u(rng);
  if (symmetric)
    for (std::size_t i = 0; i < nao; ++i)
      for (std::size_t k = 0; k < i; ++k) d[k * nao + i] = d[i * nao + k];
  return d;
}

double max_abs_diff(std::span<const double> a, std::span<const double> b) {
  EXPECT_EQ(a.size(), b.size());
  double m = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

// Every route of one basis and density: in-core with 1 and 3 workers, direct with 1, 2 and 16.
struct Routes {
  std::vector<std::vector<double>> js;
};
Routes all_routes(std::span<const PositionedShell> shells, std::span<const double> bounds, std::span<const double> d) {
  const OrbitalPairTable table = build_orbital_pair_table(shells);
  const FourCentreContext ctx = make_four_centre_context(shells, table);
  Routes out;
  for (std::uint64_t w : {1u, 3u}) {
    auto store = build_incore_eri_store(ctx, bounds, incore_row_boundaries(table.pairs.size(), w));
    EXPECT_TRUE(store.has_value());
    auto j = contract_incore_f64(table, ctx.nao, *store, d, w);
    EXPECT_TRUE(j.has_value());
    out.js.push_back(j->j);
  }
  for (std::uint64_t w : {1u, 2u, 16u}) {
    auto j = direct_coulomb(ctx, d, 1, bounds, w);
    EXPECT_TRUE(j.has_value());
    out.js.push_back(j->j);
  }
  return out;
}

TEST(FourCentreCoulomb, EveryRouteMatchesTheBruteForceContraction) {
  struct Case {
    const char* name;
    bool spherical;
    bool symmetric_density;
  };
  const Case cases[] = {{"spherical", true, true}, {"cartesian", false, true}, {"unsymmetric density", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<PositionedShell> shells = water(c.spherical);
    const std::vector<double> d = random_density(nao_of(shells), 7, c.symmetric_density);
    const std::vector<double> ref = brute_force_j(shells, d);
    const std::vector<double> bounds = shell_pair_schwarz_factors(shells);
    const Routes r = all_routes(shells, bounds, d);
    for (const std::vector<double>& j : r.js) {
      EXPECT_LT(max_abs_diff(j, ref), 1e-11);
      EXPECT_LT(max_abs_diff(j, r.js.front()), 1e-12);
    }
  }
}

TEST(FourCentreCoulomb, ClosedFormsOfNormalisedSShells) {
  // One s shell of exponent 1 and unit norm: (ss|ss) = 2/√π. Two such shells R = 1.4 Bohr apart:
  // (aa|bb) = erf(√(pq/(p+q)) R)/R with p = q = 2, that is erf(1.4)/1.4.
  auto s_shell = [&](double z) { return *normalize_shell_coefficients(0, {0.0, 0.0, z}, {1.0}, {1.0}, true); };
  struct Case {
    std::vector<double> centres;
    double expected;
  };
  const Case cases[] = {{{0.0}, 1.1283791670955126}, {{0.0, 1.4}, 0.6802036569733205}};
  for (const Case& c : cases) {
    std::vector<PositionedShell> shells;
    for (double z : c.centres) shells.push_back(s_shell(z));
    const std::size_t n = shells.size();
    std::vector<double> d(n * n, 0.0);
    d[n * n - 1] = 1.0;  // density only on the last function
    const std::vector<double> bounds = shell_pair_schwarz_factors(shells);
    for (const std::vector<double>& j : all_routes(shells, bounds, d).js) EXPECT_NEAR(j[0], c.expected, 1e-14);
  }
}

TEST(FourCentreCoulomb, SymmetricLinearAndBitReproducible) {
  const std::vector<PositionedShell> shells = water(true);
  const std::size_t nao = nao_of(shells);
  const OrbitalPairTable table = build_orbital_pair_table(shells);
  const FourCentreContext ctx = make_four_centre_context(shells, table);
  const std::vector<double> bounds = shell_pair_schwarz_factors(shells);
  const std::vector<double> d1 = random_density(nao, 1, true), d2 = random_density(nao, 2, true);
  std::vector<double> combo(nao * nao);
  for (std::size_t i = 0; i < combo.size(); ++i) combo[i] = 2.0 * d1[i] - 0.5 * d2[i];
  auto store = build_incore_eri_store(ctx, bounds, incore_row_boundaries(table.pairs.size(), 4));
  ASSERT_TRUE(store.has_value());
  for (std::uint64_t w : {1u, 4u}) {
    SCOPED_TRACE(w);
    const std::vector<double> j1 = contract_incore_f64(table, nao, *store, d1, w)->j;
    const std::vector<double> j2 = contract_incore_f64(table, nao, *store, d2, w)->j;
    const std::vector<double> jc = contract_incore_f64(table, nao, *store, combo, w)->j;
    for (std::size_t i = 0; i < nao; ++i)
      for (std::size_t k = 0; k < nao; ++k) {
        EXPECT_NEAR(j1[i * nao + k], j1[k * nao + i], 1e-13);
        EXPECT_NEAR(jc[i * nao + k], 2.0 * j1[i * nao + k] - 0.5 * j2[i * nao + k], 1e-12);
      }
    // Same worker count: the same bits, for the store and for the direct route.
    EXPECT_EQ(contract_incore_f64(table, nao, *store, d1, w)->j, j1);
    EXPECT_EQ(direct_coulomb(ctx, d1, 1, bounds, w)->j, direct_coulomb(ctx, d1, 1, bounds, w)->j);
  }
}

TEST(FourCentreCoulomb, UnboundedAndNanBoundsScreenNothing) {
  // A backend without bounds holds +∞ for every pair; NaN bounds are kept as well. Both must give
  // the exact J with no quartet skipped.
  const std::vector<PositionedShell> shells = water(true);
  const std::size_t nao = nao_of(shells);
  const std::vector<double> d = random_density(nao, 3, true);
  const std::vector<double> exact = all_routes(shells, shell_pair_schwarz_factors(shells), d).js.front();
  const OrbitalPairTable table = build_orbital_pair_table(shells);
  const FourCentreContext ctx = make_four_centre_context(shells, table);
  for (double fill : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    const std::vector<double> bounds(table.pairs.size(), fill);
    const Routes r = all_routes(shells, bounds, d);
    for (const std::vector<double>& j : r.js) EXPECT_LT(max_abs_diff(j, exact), 1e-12);
    auto direct = direct_coulomb(ctx, d, 1, bounds, 2);
    EXPECT_EQ(direct->skipped, 0u);
    EXPECT_EQ(direct->considered, table.pairs.size() * table.pairs.size());
  }
}

TEST(FourCentreCoulomb, DistantMoleculesAreScreenedWithoutChangingJ) {
  std::vector<PositionedShell> shells = water(true);
  for (const PositionedShell& s : water(true, {0.0, 0.0, 60.0})) shells.push_back(s);
  const std::size_t nao = nao_of(shells);
  const std::vector<double> d = random_density(nao, 5, true);
  const std::vector<double> bounds = shell_pair_schwarz_factors(shells);
  const OrbitalPairTable table = build_orbital_pair_table(shells);
  const FourCentreContext ctx = make_four_centre_context(shells, table);
  auto direct = direct_coulomb(ctx, d, 1, bounds, 3);
  ASSERT_TRUE(direct.has_value());
  EXPECT_GT(direct->skipped, 0u);
  const std::vector<double> unscreened =
      direct_coulomb(ctx, d, 1, std::vector<double>(table.pairs.size(), 1.0 / 0.0), 3)->j;
  EXPECT_LT(max_abs_diff(direct->j, unscreened), 1e-12);
  // Square bounds give the same screening as packed ones.
  std::vector<double> square(shells.size() * shells.size());
  for (std::size_t i = 0; i < shells.size(); ++i)
    for (std::size_t k = 0; k <= i; ++k) square[i * shells.size() + k] = square[k * shells.size() + i] = bounds[i * (i + 1) / 2 + k];
  auto store = build_incore_eri_store(ctx, square, incore_row_boundaries(table.pairs.size(), 2));
  ASSERT_TRUE(store.has_value());
  EXPECT_GT(store->skipped, 0u);
  EXPECT_LT(max_abs_diff(contract_incore_f64(table, nao, *store, d, 2)->j, direct->j), 1e-12);
}

TEST(FourCentreCoulomb, SeveralDensitiesAtOnce) {
  const std::vector<PositionedShell> shells = water(true);
  const std::size_t nao = nao_of(shells);
  const OrbitalPairTable table = build_orbital_pair_table(shells);
  const FourCentreContext ctx = make_four_centre_context(shells, table);
  const std::vector<double> bounds = shell_pair_schwarz_factors(shells);
  const std::vector<double> d0 = random_density(nao, 11, true), d1 = random_density(nao, 12, false);
  std::vector<double> both(2 * nao * nao);
  for (std::size_t i = 0; i < nao * nao; ++i) {
    both[2 * i] = d0[i];
    both[2 * i + 1] = d1[i];
  }
  const std::vector<double> j0 = direct_coulomb(ctx, d0, 1, bounds, 1)->j;
  const std::vector<double> j1 = direct_coulomb(ctx, d1, 1, bounds, 1)->j;
  for (std::uint64_t w : {1u, 2u, 16u}) {
    auto jj = direct_coulomb(ctx, both, 2, bounds, w);
    ASSERT_TRUE(jj.has_value());
    for (std::size_t i = 0; i < nao * nao; ++i) {
      EXPECT_NEAR(jj->j[2 * i], j0[i], 1e-12);
      EXPECT_NEAR(jj->j[2 * i + 1], j1[i], 1e-12);
    }
  }
}

TEST(FourCentreCoulomb, WrongLengthsAreRefusedByName) {
  const std::vector<PositionedShell> shells = water(true);
  const std::size_t nao = nao_of(shells), n = shells.size();
  const OrbitalPairTable table = build_orbital_pair_table(shells);
  const FourCentreContext ctx = make_four_centre_context(shells, table);
  const std::vector<double> good_bounds = shell_pair_schwarz_factors(shells);
  const std::vector<double> bad_bounds(n * n + 1, 1.0);
  const std::vector<double> d(nao * nao, 0.0), short_d(nao * nao - 1, 0.0);

  auto store = build_incore_eri_store(ctx, bad_bounds, incore_row_boundaries(table.pairs.size(), 2));
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().kind, EngineError::Kind::InvalidInput);
  EXPECT_EQ(store.error().message, "native integral backend rejected input: " +
                                       IntegralEngineError(IntegralEngineError::GammaLengthMismatch{n * n, n * n + 1})
                                           .display());
  for (std::uint64_t w : {1u, 3u}) {
    auto direct = direct_coulomb(ctx, short_d, 1, good_bounds, w);
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error().message,
              "native integral backend rejected input: " +
                  IntegralEngineError(IntegralEngineError::GammaLengthMismatch{nao * nao, nao * nao - 1}).display());
    EXPECT_FALSE(direct_coulomb(ctx, d, 1, bad_bounds, w).has_value());
  }
  auto good = build_incore_eri_store(ctx, good_bounds, incore_row_boundaries(table.pairs.size(), 1));
  ASSERT_TRUE(good.has_value());
  EXPECT_FALSE(contract_incore_f64(table, nao, *good, short_d, 2).has_value());
}

TEST(FourCentreCoulomb, RowBoundariesBalanceTheTriangle) {
  struct Case {
    std::uint64_t pairs, workers;
    std::vector<std::uint64_t> expected;
  };
  const Case cases[] = {
      {10, 3, {0, 6, 8, 10}},  // round(10·√(1/3)) = 6, round(10·√(2/3)) = 8
      {0, 4, {0, 0}},          // no pairs: one empty range
      {2, 16, {0, 1, 2}},      // never more ranges than pairs
      {78, 1, {0, 78}},
  };
  for (const Case& c : cases) EXPECT_EQ(incore_row_boundaries(c.pairs, c.workers), c.expected);
}

TEST(FourCentreCoulomb, StoreHoldsEveryUniqueBlockOnceInCanonicalOrder) {
  const std::vector<PositionedShell> shells = water(false);
  const OrbitalPairTable table = build_orbital_pair_table(shells);
  const FourCentreContext ctx = make_four_centre_context(shells, table);
  const std::vector<double> bounds(table.pairs.size(), 1.0);
  const std::uint64_t P = table.pairs.size();
  auto one = build_incore_eri_store(ctx, bounds, std::vector<std::uint64_t>{0, P});
  auto split = build_incore_eri_store(ctx, bounds, std::vector<std::uint64_t>{0, 5, 5, P, P});
  ASSERT_TRUE(one.has_value() && split.has_value());
  EXPECT_EQ(one->entries, split->entries);
  EXPECT_EQ(one->values, split->values);
  ASSERT_EQ(one->entries.size(), P * (P + 1) / 2);
  std::size_t e = 0;
  for (std::uint32_t p = 0; p < P; ++p)
    for (std::uint32_t q = 0; q <= p; ++q, ++e) {
      EXPECT_EQ(one->entries[e].bra, p);
      EXPECT_EQ(one->entries[e].ket, q);
    }
  // A block with the d shell second in the bra (water's O d shell is shell 5, an H s shell shell 6
  // comes first): stored values equal the front's block in the stated component order.
  const std::uint64_t p = 6 * 7 / 2 + 5, q = 0;
  const InCoreEntry& entry = one->entries[p * (p + 1) / 2 + q];
  const std::vector<double> ref = eri_shell_quartet_block(shells, 6, 5, 0, 0);
  for (std::size_t k = 0; k < ref.size(); ++k) EXPECT_NEAR(one->values[entry.offset + k], ref[k], 1e-13 + 1e-11 * std::fabs(ref[k]));
  EXPECT_EQ(one->bytes(), 16 * one->entries.size() + 8 * one->values.size());
}

}  // namespace
}  // namespace zephra::qc
