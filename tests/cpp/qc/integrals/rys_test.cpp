// Rys roots and weights against 80-digit values (tools/gen_rys_tables.py), and the Rys primitive
// quartet against the recursion path.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "eri_test_support.hpp"
#include "rys_chebyshev_tables.hpp"

namespace zephra::qc {
namespace {

struct RysReference {
  unsigned n;
  double T;
  std::vector<double> u, w;
};
const RysReference kRysReference[] = {
#include "rys_reference.inc"
};

double tmax(unsigned n) { return static_cast<double>(2 * n - 1) * 2.5 + 33.0; }

TEST(RysRoots, MatchHighPrecisionOnEveryBranch) {
  std::size_t seen[16] = {};
  for (const RysReference& r : kRysReference) {
    double u[15], w[15];
    rys_roots_weights(r.n, u, w, r.T);
    double wsum = 0.0;
    for (double x : r.w) wsum += x;
    for (unsigned i = 0; i < r.n; ++i) {
      EXPECT_NEAR(u[i], r.u[i], 1e-13 * r.u[i]) << "n=" << r.n << " T=" << r.T << " root " << i;
      EXPECT_NEAR(w[i], r.w[i], 1e-13 * wsum) << "n=" << r.n << " T=" << r.T << " weight " << i;
    }
    ++seen[r.n];
  }
  for (unsigned n = 1; n <= 15; ++n) EXPECT_GT(seen[n], 5u) << n;
}

// The interpolation tables leave a few parts in 1e12 on the smallest weights, which the highest
// moments feel most.
TEST(RysRoots, RulesReproduceTheBoysFunction) {
  for (unsigned n = 1; n <= 15; ++n) {
    for (double T : {0.0, 0.01, 1.7, 9.9, 24.0, tmax(n) - 0.3, tmax(n), 80.0, 170.0}) {
      double u[15], w[15], F[30];
      rys_roots_weights(n, u, w, T);
      boys_fm(2 * n - 1, std::span<double>(F, 2 * n), T);
      for (unsigned m = 0; m < 2 * n; ++m) {
        double sum = 0.0;
        for (unsigned i = 0; i < n; ++i) sum += w[i] * std::pow(u[i], static_cast<double>(m));
        EXPECT_NEAR(sum, F[m], 2e-11 * F[m]) << "n=" << n << " T=" << T << " m=" << m;
      }
      for (unsigned i = 0; i + 1 < n; ++i) EXPECT_LT(u[i], u[i + 1]);
    }
  }
}

TEST(RysRoots, ZeroArgumentGivesSquaredLegendreNodes) {
  double u[15], w[15];
  rys_roots_weights(1, u, w, 0.0);
  EXPECT_NEAR(u[0], 1.0 / 3.0, 1e-14);
  EXPECT_NEAR(w[0], 1.0, 1e-14);
  rys_roots_weights(2, u, w, 0.0);
  EXPECT_NEAR(u[0], 0.11558710999704794, 1e-14);
  EXPECT_NEAR(u[1], 0.74155574714580921, 1e-14);
  EXPECT_NEAR(w[0], 0.65214515486254614, 1e-14);
  EXPECT_NEAR(w[1], 0.34785484513745386, 1e-14);
}

TEST(RysRoots, BranchSeamsAgree) {
  for (unsigned n = 1; n <= 15; ++n) {
    double u1[15], w1[15], u2[15], w2[15];
    rys_roots_weights(n, u1, w1, tmax(n));
    rys_roots_weights(n, u2, w2, std::nextafter(tmax(n), 0.0));
    for (unsigned i = 0; i < n; ++i) {
      EXPECT_NEAR(u1[i], u2[i], 2e-12 * u1[i]) << n;
      EXPECT_NEAR(w1[i], w2[i], 2e-12 * w1[i]) << n;
    }
  }
}

TEST(RysRoots, NegativeOrNotANumberArgumentsStayInTheTable) {
  double u[15], w[15];
  rys_roots_weights(5, u, w, -3.0);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(std::isfinite(u[i]) && std::isfinite(w[i]));
  rys_roots_weights(5, u, w, std::numeric_limits<double>::quiet_NaN());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(std::isnan(u[i]) && std::isnan(w[i]));
}

TEST(RysRoots, TellingTableRows) {
  using detail::kRysChebyshevRoots;
  using detail::kRysChebyshevWeights;
  // Published to 15 significant digits where the last digits are short, hence 1e-15 there.
  const double root0[4] = {0.422467319947018, -0.10506462098545202, 0.0162150205816231, -0.0010340762853720126};
  for (int j = 0; j < 4; ++j) EXPECT_NEAR(kRysChebyshevRoots[0][j], root0[j], 1e-15) << j;
  EXPECT_NEAR(kRysChebyshevRoots[0][16], -1.3410713511907701e-14, 5e-16);
  EXPECT_NEAR(kRysChebyshevWeights[0][0], 1.3192479603219471, 5e-16);
  EXPECT_NEAR(kRysChebyshevWeights[0][1], -0.265665579637672, 1e-15);
  // n = 13, interval 0, root 0: after the records of n = 1..12.
  std::size_t first = 0;
  for (std::size_t k = 1; k < 13; ++k) first += k * detail::kRysIntervals[k - 1];
  EXPECT_EQ(first + 13 * 15, detail::kRysChebyshevRecords);
  const double r13[3] = {0.006276045928535537, -0.00035461055832980155, 1.4989087060575412e-05};
  for (int j = 0; j < 3; ++j) EXPECT_NEAR(kRysChebyshevRoots[first][j], r13[j], 5e-16) << j;
}

TEST(RysRoots, OnceBuiltRules) {
  const auto leg = legendre_rule_128();
  ASSERT_EQ(leg.size(), 256u);
  double wsum = 0.0;
  for (std::size_t k = 0; k < 128; ++k) {
    wsum += leg[128 + k];
    EXPECT_NEAR(leg[k] + leg[127 - k], 1.0, 1e-15);
    if (k > 0) {
      EXPECT_LT(leg[k - 1], leg[k]);
    }
  }
  EXPECT_NEAR(wsum, 1.0, 1e-15);
  for (unsigned n = 1; n <= 15; ++n) {
    const auto [r, w] = rys_asymptotic_rule(n);
    ASSERT_EQ(r.size(), n);
    double s = 0.0;
    for (double x : w) s += x;
    // The QL rotations keep Σ z² = 1 to a few units in the last place; n = 15 lands within one.
    EXPECT_NEAR(s, 1.7724538509055159, (n == 15 ? 1 : 16) * 2.220446049250313e-16) << n;
  }
  // n = 15: the square of the smallest positive zero of H_30 (mpmath, 40 digits).
  EXPECT_NEAR(rys_asymptotic_rule(15).first[0], 0.04045270430457526, 1e-15);
}

// ---------------------------------------------------------------------------------------------

RysPrimitive prim(const test::TestShell& s) { return {s.exponents[0], s.center, s.l}; }

test::TestShell unit_shell(std::size_t l, std::array<double, 3> c, double e) { return {l, c, {e}, {1.0}}; }

// The higher l of each side comes first: the recursion path's transfer onto a second centre of
// much higher l loses digits by cancellation (about 1e-12 of the block for (i p|d i)).
TEST(RysQuartet, AgreesWithTheRecursionPathUpToL28) {
  std::mt19937_64 rng(17);
  std::uniform_real_distribution<double> ex(0.3, 2.5), x(-1.0, 1.0);
  const std::size_t classes[][4] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {1, 1, 1, 0}, {2, 1, 1, 0}, {2, 2, 2, 2}, {3, 1, 2, 0},
                                    {3, 3, 3, 3}, {4, 0, 4, 0}, {4, 2, 3, 1}, {5, 5, 0, 0}, {5, 3, 5, 2}, {6, 1, 6, 2},
                                    {6, 6, 6, 6}, {7, 0, 0, 0}, {7, 3, 5, 1}, {7, 7, 2, 2}, {7, 7, 7, 7}};
  for (const auto& cl : classes) {
    test::TestShell s[4];
    for (int k = 0; k < 4; ++k) s[k] = unit_shell(cl[k], {x(rng), x(rng), x(rng)}, ex(rng));
    const std::vector<double> ref = test::eri_block(s[0], s[1], s[2], s[3]);
    std::vector<double> got(ref.size(), 0.0);
    rys_eri_primitive(prim(s[0]), prim(s[1]), prim(s[2]), prim(s[3]), RysOperator::Coulomb, got, 0.0, 1.0);
    double big = 0.0;
    for (double v : ref) big = std::max(big, std::fabs(v));
    for (std::size_t i = 0; i < ref.size(); ++i)
      ASSERT_NEAR(got[i], ref[i], 1e-12 * big) << cl[0] << cl[1] << cl[2] << cl[3] << " element " << i;
  }
}

TEST(RysQuartet, ClosedFormsAndTheAttenuatedOperator) {
  // Unit exponents on one centre, normalised: (ss|ss) = 2/√π, and √(ω²/(ω²+1)) of it for erf(ωr)/r.
  const double n0 = std::pow(2.0 / M_PI, 0.75);
  const RysPrimitive s{1.0, {0.2, 0.1, -0.3}, 0};
  const double scale = n0 * n0 * n0 * n0;
  double v = 0.0;
  rys_eri_primitive(s, s, s, s, RysOperator::Coulomb, {&v, 1}, 0.0, scale);
  EXPECT_NEAR(v, 2.0 / std::sqrt(M_PI), 1e-15);
  for (double omega : {0.4, 1.0, 3.0}) {
    double e = 0.0;
    rys_eri_primitive(s, s, s, s, RysOperator::ErfAttenuated, {&e, 1}, omega, scale);
    EXPECT_NEAR(e, 2.0 / std::sqrt(M_PI) * std::sqrt(omega * omega / (omega * omega + 1.0)), 1e-15) << omega;
  }
  // ω = 0 adds nothing; a large ω tends to the Coulomb integral.
  const RysPrimitive a{0.9, {0, 0, 0}, 2}, b{1.3, {0.5, 0, 0.2}, 1}, c{0.7, {0, 1, 0}, 1}, d{1.1, {0.3, 0.3, 0.3}, 2};
  std::vector<double> zero(6 * 3 * 3 * 6, 0.0), far(zero.size(), 0.0), plain(zero.size(), 0.0);
  rys_eri_primitive(a, b, c, d, RysOperator::ErfAttenuated, zero, 0.0, 1.0);
  EXPECT_EQ(zero, std::vector<double>(zero.size(), 0.0));
  rys_eri_primitive(a, b, c, d, RysOperator::ErfAttenuated, far, 1e4, 1.0);
  rys_eri_primitive(a, b, c, d, RysOperator::Coulomb, plain, 0.0, 1.0);
  for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_NEAR(far[i], plain[i], 1e-8);
}

TEST(RysQuartet, SymmetryAdditionAndTheUnitFunction) {
  const RysPrimitive a{0.9, {0, 0, 0}, 2}, b{1.3, {0.5, 0, 0.2}, 1}, c{0.7, {0, 1, 0}, 3}, d{1.1, {0.3, 0.3, 0.3}, 0};
  std::vector<double> ab(6 * 3 * 10, 0.0), ba(ab.size(), 0.0);
  rys_eri_primitive(a, b, c, d, RysOperator::Coulomb, ab, 0.0, 1.0);
  rys_eri_primitive(b, a, c, d, RysOperator::Coulomb, ba, 0.0, 1.0);
  for (std::size_t ia = 0; ia < 6; ++ia)
    for (std::size_t ib = 0; ib < 3; ++ib)
      for (std::size_t ic = 0; ic < 10; ++ic)
        EXPECT_NEAR(ab[(ia * 3 + ib) * 10 + ic], ba[(ib * 6 + ia) * 10 + ic], 1e-14);
  std::vector<double> twice = ab;
  rys_eri_primitive(a, b, c, d, RysOperator::Coulomb, twice, 0.0, 1.0);
  for (std::size_t i = 0; i < ab.size(); ++i) EXPECT_NEAR(twice[i], 2 * ab[i], 1e-15 * std::fabs(ab[i]));
  // An exponent-0 s function is the constant 1: the three-centre (ab|c).
  const RysPrimitive one{0.0, {5, 5, 5}, 0};
  std::vector<double> three(6 * 3 * 10, 0.0);
  rys_eri_primitive(a, b, c, one, RysOperator::Coulomb, three, 0.0, 1.0);
  const std::vector<double> ref = test::eri_block(unit_shell(2, a.center, 0.9), unit_shell(1, b.center, 1.3),
                                                  unit_shell(3, c.center, 0.7), unit_shell(0, {5, 5, 5}, 0.0));
  for (std::size_t i = 0; i < ref.size(); ++i) EXPECT_NEAR(three[i], ref[i], 1e-13);
}

}  // namespace
}  // namespace zephra::qc
