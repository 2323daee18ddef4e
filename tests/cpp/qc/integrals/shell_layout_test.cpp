#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "zephra/qc/integrals/integrals.hpp"

namespace zephra::qc {
namespace {

PositionedShell shell(std::size_t l, std::array<double, 3> center, bool spherical) {
  return *normalize_shell_coefficients(l, center, {1.0}, {1.0}, spherical);
}

TEST(ShellLayout, OffsetsAndCentreIndices) {
  const std::vector<PositionedShell> one = {shell(1, {0, 0, 0}, false)};
  EXPECT_EQ(shell_ao_offsets(one), (std::vector<std::size_t>{0}));
  EXPECT_EQ(shell_center_indices(one), (std::vector<std::size_t>{0}));
  EXPECT_TRUE(shell_center_indices({}).empty());

  const std::vector<PositionedShell> three = {shell(0, {0, 0, 0}, true), shell(0, {1, 0, 0}, true),
                                              shell(0, {0, 0, 0}, true)};
  EXPECT_EQ(shell_center_indices(three), (std::vector<std::size_t>{0, 1, 0}));

  const std::vector<PositionedShell> dd = {shell(2, {0, 0, 0}, true), shell(2, {0, 0, 0}, false),
                                           shell(3, {-0.0, 0, 0}, false), shell(1, {0, 0, 1e-300}, true)};
  EXPECT_EQ(shell_ao_count(dd[0]), 5u);
  EXPECT_EQ(shell_ao_count(dd[1]), 6u);
  EXPECT_EQ(shell_ao_offsets(dd), (std::vector<std::size_t>{0, 5, 11, 21}));
  // −0.0 compares equal to 0.0, so the third shell shares the first centre.
  EXPECT_EQ(shell_center_indices(dd), (std::vector<std::size_t>{0, 0, 0, 1}));
}

TEST(Cart2Sph, DRowsAndTableScale) {
  const double a = 0.5 * std::sqrt(15.0 / M_PI), b = 0.25 * std::sqrt(5.0 / M_PI), c = 0.25 * std::sqrt(15.0 / M_PI);
  // Rows m = −2..2, columns xx, xy, xz, yy, yz, zz.
  const double expected[5][6] = {
      {0, a, 0, 0, 0, 0}, {0, 0, 0, 0, a, 0}, {-b, 0, 0, -b, 0, 2 * b}, {0, 0, a, 0, 0, 0}, {c, 0, 0, -c, 0, 0}};
  const std::vector<double> d = cart2sph_coefficients(2);
  ASSERT_EQ(d.size(), 30u);
  for (int r = 0; r < 5; ++r)
    for (int q = 0; q < 6; ++q) EXPECT_NEAR(d[r * 6 + q], expected[r][q], 1e-15) << r << "," << q;
  EXPECT_NEAR(cart2sph_table()[2][1], std::sqrt(3.0), 1e-15);
  EXPECT_EQ(cart2sph_coefficients(0), (std::vector<double>{1.0}));
  EXPECT_EQ(cart2sph_coefficients(1), (std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  // The l = 7 scale sqrt(4π/15).
  const std::vector<double> f7 = cart2sph_coefficients(7);
  for (std::size_t i = 0; i < f7.size(); ++i) EXPECT_EQ(cart2sph_table()[7][i], f7[i] * 0.9152912328637689);
}

// ∫ t^k exp(−2t²) dt over the real line.
double moment(std::size_t k) { return k % 2 ? 0.0 : std::tgamma((k + 1) / 2.0) / std::pow(2.0, (k + 1) / 2.0); }

TEST(Cart2Sph, TableRowsAreOrthonormalUnderTheXlNormalisedMetric) {
  for (std::size_t l = 0; l <= 7; ++l) {
    const CartPowerTable p = eri_cart_powers(l);
    const std::size_t nc = p.size(), ns = 2 * l + 1;
    const std::vector<double>& t = cart2sph_table()[l];
    ASSERT_EQ(t.size(), ns * nc);
    const double xl_self = moment(2 * l) * moment(0) * moment(0);
    for (std::size_t r = 0; r < ns; ++r) {
      for (std::size_t s = 0; s < ns; ++s) {
        double sum = 0.0;
        for (std::size_t q = 0; q < nc; ++q)
          for (std::size_t u = 0; u < nc; ++u)
            sum += t[r * nc + q] * t[s * nc + u] * moment(p[q][0] + p[u][0]) * moment(p[q][1] + p[u][1]) *
                   moment(p[q][2] + p[u][2]) / xl_self;
        EXPECT_NEAR(sum, r == s ? 1.0 : 0.0, 1e-14) << "l=" << l << " rows " << r << "," << s;
      }
    }
  }
}

TEST(Cart2Sph, CachedCopiesOnlyForSphericalShells) {
  for (std::size_t l = 0; l <= 8; ++l) EXPECT_FALSE(cart2sph_cached(l, false));
  const auto d = cart2sph_cached(2, true);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, cart2sph_table()[2]);
  // Beyond the table the same scaled matrix is formed on the spot.
  const auto k8 = cart2sph_cached(8, true);
  ASSERT_TRUE(k8);
  EXPECT_EQ(k8->size(), 17u * 45u);
}

TEST(TensorTransform, AxesWithoutMatricesKeepTheTensor) {
  const std::vector<double> block = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(cart2sph_pair_block(block, 1, false, 1, false), block);
  EXPECT_EQ(cart2sph_pair_block(block, 1, true, 1, true), block);
  const std::vector<double> sp = {1, 2, 3};
  EXPECT_EQ(cart2sph_pair_block(sp, 0, true, 1, true), sp);
  const std::size_t dims[2] = {3, 3};
  const std::optional<std::span<const double>> none[2] = {};
  EXPECT_EQ(transform_tensor_axes(block, dims, none), block);
}

TEST(TensorTransform, ZeroMatrixAndExplicitProduct) {
  // 2 × 3 tensor, axis 1 through a 2 × 3 matrix: out[p][o] = Σ_i M[o][i] in[p][i].
  const std::vector<double> t = {1, 2, 3, 4, 5, 6};
  const std::size_t dims[2] = {2, 3};
  const std::vector<double> m = {1, 0, -1, 0.5, 2, 0};
  const std::optional<std::span<const double>> mats[2] = {std::nullopt, std::span<const double>(m)};
  EXPECT_EQ(transform_tensor_axes(t, dims, mats), (std::vector<double>{-2, 4.5, -2, 12}));
  const std::vector<double> zero(4 * 2, 0.0);
  const std::optional<std::span<const double>> zmats[2] = {std::span<const double>(zero), std::nullopt};
  EXPECT_EQ(transform_tensor_axes(t, dims, zmats), std::vector<double>(4 * 3, 0.0));
}

TEST(TensorTransform, QuartetBlockMatchesTheExplicitContraction) {
  const std::size_t l[4] = {2, 0, 3, 1};
  const bool sph[4] = {true, false, true, true};
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  const std::size_t n0 = ncart(2), n2 = ncart(3), n3 = ncart(1);
  std::vector<double> block(n0 * 1 * n2 * n3);
  for (double& v : block) v = u(rng);
  const std::vector<double> out = cart2sph_quartet_block(block, l[0], sph[0], l[1], sph[1], l[2], sph[2], l[3], sph[3]);
  const auto& t2 = cart2sph_table()[2];
  const auto& t3 = cart2sph_table()[3];
  ASSERT_EQ(out.size(), 5u * 1 * 7 * 3);
  for (std::size_t a = 0; a < 5; ++a)
    for (std::size_t c = 0; c < 7; ++c)
      for (std::size_t d = 0; d < 3; ++d) {
        double sum = 0.0;
        for (std::size_t i = 0; i < n0; ++i)
          for (std::size_t k = 0; k < n2; ++k) sum += t2[a * n0 + i] * t3[c * n2 + k] * block[(i * n2 + k) * n3 + d];
        EXPECT_NEAR(out[(a * 7 + c) * 3 + d], sum, 1e-13);
      }
}

}  // namespace
}  // namespace zephra::qc
