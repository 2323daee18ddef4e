#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "zephra/qc/integrals/integrals.hpp"

namespace zephra::qc {
namespace {

using E = IntegralEngineError;

TEST(CartesianOrder, LowDegreeTablesListTheComponentsInOrder) {
  EXPECT_EQ(eri_cart_powers(0), (CartPowerTable{{0, 0, 0}}));
  EXPECT_EQ(eri_cart_powers(1), (CartPowerTable{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}));
  EXPECT_EQ(eri_cart_powers(2), (CartPowerTable{{2, 0, 0}, {1, 1, 0}, {1, 0, 1}, {0, 2, 0}, {0, 1, 1}, {0, 0, 2}}));
}

TEST(CartesianOrder, IndexOfTellingComponents) {
  struct Case {
    std::size_t x, y, z, index;
  };
  const Case cases[] = {{1, 0, 0, 1}, {0, 0, 1, 3}, {2, 0, 0, 4}, {0, 0, 2, 9}, {3, 0, 0, 10}, {0, 0, 0, 0}};
  for (const auto& c : cases) EXPECT_EQ(cart_index(c.x, c.y, c.z), c.index) << c.x << c.y << c.z;
  EXPECT_EQ(ncart_cum(-1), 0u);
  EXPECT_EQ(ncart_cum(14), 680u);
}

TEST(CartesianOrder, PositionsEnumerateEveryDegreeInTableOrder) {
  for (std::size_t l = 0; l <= 24; ++l) {
    const CartPowerTable t = eri_cart_powers(l);
    ASSERT_EQ(t.size(), ncart(l));
    for (std::size_t i = 0; i < t.size(); ++i) {
      EXPECT_EQ(t[i][0] + t[i][1] + t[i][2], l);
      EXPECT_EQ(cart_pos(t[i][0], t[i][1], t[i][2]), i);
      EXPECT_EQ(cart_index(t[i][0], t[i][1], t[i][2]), ncart_cum(static_cast<std::int64_t>(l) - 1) + i);
    }
  }
}

TEST(CartesianOrder, TableListsCoverTheirRange) {
  EXPECT_TRUE(eri_cart_power_tables(3, 2).empty());
  const auto tables = eri_cart_power_tables(0, 14);
  ASSERT_EQ(tables.size(), 15u);
  EXPECT_EQ(tables.back().size(), 120u);
  const auto shifted = eri_cart_power_tables(2, 4);
  ASSERT_EQ(shifted.size(), 3u);
  EXPECT_EQ(shifted[0], eri_cart_powers(2));
}

TEST(CartesianOrder, ProcessCacheHoldsDegreesUpTo24FromAnyThread) {
  const std::vector<CartPowerTable>* seen[4] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { seen[i] = &cart_powers_cache(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  ASSERT_EQ(cart_powers_cache().size(), 25u);
  EXPECT_EQ(cart_powers_cache()[24], eri_cart_powers(24));
}

TEST(CartesianOrder, ConstantExponentTablesFollowTheRule) {
  EXPECT_EQ(cart_exponents_cumulative[0], (CartExponentsWithDegree{0, 0, 0, 0}));
  EXPECT_EQ(cart_exponents_cumulative[1], (CartExponentsWithDegree{1, 0, 0, 1}));
  EXPECT_EQ(cart_exponents_cumulative[4], (CartExponentsWithDegree{2, 0, 0, 2}));
  EXPECT_EQ(cart_exponents_cumulative[119], (CartExponentsWithDegree{0, 0, 7, 7}));
  for (std::size_t l = 0; l <= 7; ++l) {
    const CartPowerTable t = eri_cart_powers(l);
    ASSERT_EQ(cart_exponents_by_degree[l].size(), t.size());
    for (std::size_t i = 0; i < t.size(); ++i)
      EXPECT_EQ(cart_exponents_by_degree[l][i], (CartExponents{t[i][0], t[i][1], t[i][2]}));
  }
}

TEST(PositionedShell, NormalisedCoefficientsOfTellingShells) {
  const double s_norm = 0.7127054703549902;  // (2/π)^(3/4)
  struct Case {
    std::size_t l;
    double alpha, expected;
  };
  const Case cases[] = {
      {0, 1.0, s_norm},
      {1, 1.0, 2.0 * s_norm},
      {2, 1.0, 4.0 / std::sqrt(3.0) * s_norm},
      {3, 0.5, std::pow(M_PI, -0.75) * std::sqrt(8.0) / std::sqrt(15.0)},
  };
  for (const auto& c : cases) {
    auto shell = normalize_shell_coefficients(c.l, {0.5, -1.0, 2.0}, {c.alpha}, {1.0}, true);
    ASSERT_TRUE(shell) << c.l;
    EXPECT_NEAR((*shell->normalized_coefficients)[0], c.expected, 1e-15 * c.expected) << c.l;
  }
  auto p = normalize_shell_coefficients(1, {0, 0, 0}, {1.0}, {1.0}, false);
  EXPECT_EQ((*p->normalized_coefficients)[0], 2.0 * s_norm);
}

TEST(PositionedShell, KeepsInputsAndSharesArraysBetweenCopies) {
  auto built = normalize_shell_coefficients(2, {0.5, -1.0, 2.0}, {3.0, 0.0, 0.25}, {0.2, -0.7, 0.4}, true);
  ASSERT_TRUE(built);
  const PositionedShell shell = *built;
  EXPECT_EQ(*shell.exponents, (std::vector<double>{3.0, 0.0, 0.25}));
  EXPECT_EQ(*shell.coefficients, (std::vector<double>{0.2, -0.7, 0.4}));
  EXPECT_EQ(shell.l, 2u);
  EXPECT_EQ(shell.center, (std::array<double, 3>{0.5, -1.0, 2.0}));
  EXPECT_TRUE(shell.spherical);
  EXPECT_EQ(shell.nprim(), 3u);
  // An exponent of exactly 0 leaves its coefficient unchanged; no self-overlap scaling.
  EXPECT_EQ((*shell.normalized_coefficients)[1], -0.7);
  const double n3 = std::pow(6.0 / M_PI, 0.75) * 12.0 / std::sqrt(3.0);
  EXPECT_NEAR((*shell.normalized_coefficients)[0], 0.2 * n3, 1e-15 * 0.2 * n3);
  const PositionedShell copy = shell;
  EXPECT_EQ(copy.exponents.get(), shell.exponents.get());
  EXPECT_EQ(copy.normalized_coefficients.get(), shell.normalized_coefficients.get());
}

TEST(PositionedShell, RefusalsComeInTheirOrder) {
  struct Case {
    std::size_t l;
    std::vector<double> e, c;
    IntegralEngineError expected;
  };
  const Case cases[] = {
      {9, {}, {1.0}, E::EmptyContraction{}},
      {9, {1.0, 2.0}, {1.0}, E::MismatchedContraction{2, 1}},
      {8, {1.0}, {1.0}, E::AngularMomentumTooHigh{8, 7}},
  };
  for (const auto& c : cases) {
    auto r = normalize_shell_coefficients(c.l, {0, 0, 0}, c.e, c.c, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected) << r.error().debug();
  }
  EXPECT_TRUE(normalize_shell_coefficients(7, {0, 0, 0}, {1.0}, {1.0}, false));
}

}  // namespace
}  // namespace zephra::qc
