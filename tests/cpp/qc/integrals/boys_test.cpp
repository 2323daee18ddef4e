#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "zephra/qc/integrals/integrals.hpp"

namespace zephra::qc {
namespace {

struct Reference {
  unsigned m;
  double T;
  double value;
};

const Reference kReference[] = {
#include "boys_reference.inc"
};

constexpr double kRelTol = 1e-14;

std::vector<double> fm(unsigned m, double T) {
  std::vector<double> out(m + 1);
  boys_fm(m, out, T);
  return out;
}

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Every order k ≤ m of every reference argument, through the highest order m and the recursion.
TEST(Boys, OneArgumentFormMatchesHighPrecision) {
  for (unsigned m : {0u, 1u, 5u, 12u, 24u, 25u, 28u, 32u}) {
    for (const Reference& r : kReference) {
      if (r.m > m) continue;
      const std::vector<double> out = fm(m, r.T);
      EXPECT_NEAR(out[r.m], r.value, kRelTol * r.value) << "m=" << m << " k=" << r.m << " T=" << r.T;
    }
  }
}

TEST(Boys, TwoAndFourArgumentFormsMatchHighPrecision) {
  std::vector<double> args;
  for (const Reference& r : kReference)
    if (r.m == 0) args.push_back(r.T);
  const std::size_t n = args.size();
  auto ref = [&](unsigned k, double T) {
    for (const Reference& r : kReference)
      if (r.m == k && r.T == T) return r.value;
    return std::nan("");
  };
  for (unsigned m : {0u, 3u, 13u, 24u, 25u, 32u}) {
    for (std::size_t i = 0; i < n; ++i) {
      const double T1 = args[i], T2 = args[(i + 1) % n];
      std::vector<double> o1(m + 1), o2(m + 1);
      boys_fm_x2(m, o1, o2, T1, T2);
      const std::array<double, 4> T4 = {args[i], args[(i + 3) % n], args[(i + 7) % n], args[(i + 11) % n]};
      std::vector<std::array<double, 4>> o4(m + 1);
      boys_fm_x4(m, T4, o4);
      for (unsigned k = 0; k <= m; ++k) {
        EXPECT_NEAR(o1[k], ref(k, T1), kRelTol * ref(k, T1)) << m << " " << k << " " << T1;
        EXPECT_NEAR(o2[k], ref(k, T2), kRelTol * ref(k, T2)) << m << " " << k << " " << T2;
        for (int j = 0; j < 4; ++j)
          EXPECT_NEAR(o4[k][j], ref(k, T4[j]), kRelTol * ref(k, T4[j])) << m << " " << k << " " << T4[j];
      }
    }
  }
}

TEST(Boys, ZeroArgumentGivesReciprocalOddIntegersExactly) {
  for (unsigned m : {0u, 7u, 24u, 25u, 32u}) {
    std::vector<double> a(m + 1), b(m + 1);
    boys_fm(m, a, 0.0);
    boys_fm_x2(m, a, b, 0.0, 0.0);
    std::vector<std::array<double, 4>> c(m + 1);
    boys_fm_x4(m, {0.0, 0.0, 0.0, 0.0}, c);
    for (unsigned k = 0; k <= m; ++k) {
      const double exact = 1.0 / static_cast<double>(2 * k + 1);
      EXPECT_EQ(a[k], exact);
      EXPECT_EQ(b[k], exact);
      for (int j = 0; j < 4; ++j) EXPECT_EQ(c[k][j], exact);
    }
  }
}

TEST(Boys, LanesEqualTheOneArgumentFormBitForBit) {
  std::mt19937_64 rng(2024);
  std::uniform_real_distribution<double> wide(0.0, 130.0), narrow(0.0, 2.0);
  for (int trial = 0; trial < 400; ++trial) {
    const unsigned m = static_cast<unsigned>(trial % 33);
    auto draw = [&] { return trial % 3 == 0 ? narrow(rng) : wide(rng); };
    const double T1 = draw(), T2 = draw();
    std::array<double, 4> T4 = {draw(), draw(), draw(), draw()};
    if (trial % 5 == 0) T4[trial % 4] = 93.0 + narrow(rng);  // one lane beyond the table
    std::vector<double> o1(m + 1), o2(m + 1);
    boys_fm_x2(m, o1, o2, T1, T2);
    std::vector<std::array<double, 4>> o4(m + 1);
    boys_fm_x4(m, T4, o4);
    const auto r1 = fm(m, T1), r2 = fm(m, T2);
    for (unsigned k = 0; k <= m; ++k) {
      EXPECT_TRUE(same_bits(o1[k], r1[k])) << m << " " << k << " " << T1;
      EXPECT_TRUE(same_bits(o2[k], r2[k])) << m << " " << k << " " << T2;
    }
    for (int j = 0; j < 4; ++j) {
      const auto r = fm(m, T4[j]);
      for (unsigned k = 0; k <= m; ++k) EXPECT_TRUE(same_bits(o4[k][j], r[k])) << m << " " << k << " " << T4[j];
    }
  }
}

TEST(Boys, MixedPathsKeepEachArgumentsOwnValues) {
  std::vector<double> a(9), b(9);
  boys_fm_x2(8, a, b, 10.0, 100.0);
  EXPECT_EQ(a, fm(8, 10.0));
  EXPECT_EQ(b, fm(8, 100.0));
  std::vector<std::array<double, 4>> c(14);
  boys_fm_x4(13, {0.5, 93.0, 40.0, 92.99}, c);
  for (int j = 0; j < 4; ++j) {
    const auto r = fm(13, std::array<double, 4>{0.5, 93.0, 40.0, 92.99}[j]);
    for (unsigned k = 0; k <= 13; ++k) EXPECT_EQ(c[k][j], r[k]);
  }
}

// Orders 25..32 with every argument in the table range: the four-lane form may not run the table
// path there (its expansion would reach past the 34 values of a grid point).
TEST(Boys, FourLanesAtHighOrdersStayExact) {
  for (unsigned m = 25; m <= 32; ++m) {
    const std::array<double, 4> T = {0.31, 12.34, 47.5, 80.0};
    std::vector<std::array<double, 4>> out(m + 1);
    boys_fm_x4(m, T, out);
    for (int j = 0; j < 4; ++j) {
      const auto r = fm(m, T[j]);
      for (unsigned k = 0; k <= m; ++k) EXPECT_TRUE(same_bits(out[k][j], r[k])) << m << " " << k << " " << T[j];
    }
  }
}

TEST(Boys, WritesOnlyOrdersUpToM) {
  for (double T : {0.0, 3.3, 92.97, 150.0}) {
    for (unsigned m : {0u, 4u, 24u, 25u}) {
      std::vector<double> a(m + 3, -7.0), b(m + 3, -7.0);
      boys_fm(m, a, T);
      boys_fm_x2(m, a, b, T, T);
      std::vector<std::array<double, 4>> c(m + 2, {-7.0, -7.0, -7.0, -7.0});
      boys_fm_x4(m, {T, T, T, T}, c);
      EXPECT_EQ(a[m + 1], -7.0);
      EXPECT_EQ(a[m + 2], -7.0);
      EXPECT_EQ(b[m + 1], -7.0);
      for (int j = 0; j < 4; ++j) EXPECT_EQ(c[m + 1][j], -7.0);
    }
  }
}

TEST(Boys, ConsecutiveOrdersSatisfyTheDownwardRecurrence) {
  for (double T : {0.02, 0.05, 4.4, 33.0, 92.96, 93.0, 95.0, 96.0, 120.0}) {
    const auto f = fm(32, T);
    const auto g = fm(24, T);
    for (unsigned k = 1; k <= 32; ++k) {
      const double lhs = f[k - 1] * (2.0 * k - 1.0), rhs = 2.0 * T * f[k] + std::exp(-T);
      EXPECT_NEAR(lhs, rhs, 1e-14 * rhs) << T << " " << k;
      if (k <= 24) {
        EXPECT_NEAR(g[k - 1] * (2.0 * k - 1.0), 2.0 * T * g[k] + std::exp(-T), 1e-14 * rhs) << T << " " << k;
      }
    }
  }
}

TEST(Boys, TableHoldsGridValuesAndIsBuiltOnce) {
  std::span<const double> seen[4];
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[i] = boys_table(); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s.data(), seen[0].data());
  const auto t = boys_table();
  ASSERT_EQ(t.size(), 31654u);
  for (unsigned k = 0; k <= 32; ++k) EXPECT_EQ(t[k], 1.0 / (2.0 * k + 1.0));
  EXPECT_EQ(t[33], 1.0);
  EXPECT_NEAR(t[930 * 34 + 33], std::exp(-93.0), 1e-15 * std::exp(-93.0));
  // On a grid point the expansion has x = 0, so the highest order is the stored value itself.
  EXPECT_EQ(fm(5, 123 * 0.1)[5], t[123 * 34 + 5]);
}

}  // namespace
}  // namespace zephra::qc
