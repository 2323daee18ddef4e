#include "zephra/mlip/equivariant/wigner_d.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "zephra/mlip/equivariant/clebsch_gordan.hpp"

namespace zephra::mlip {
namespace {

std::array<double, 9> ry_rx(double a, double b) {
  const double ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b);
  // [[ca, 0, sa], [0, 1, 0], [-sa, 0, ca]] x [[1, 0, 0], [0, cb, -sb], [0, sb, cb]]
  return {ca, sa * sb, sa * cb, 0, cb, -sb, -sa, ca * sb, ca * cb};
}

TEST(WignerD, IdentityAndDegreeOne) {
  for (std::uint32_t l = 0; l <= 13; ++l) {
    const auto d = wigner_d(l, 0.0f, 0.0f);
    const std::size_t n = 2 * l + 1;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) EXPECT_NEAR(d[i * n + j], i == j ? 1.0f : 0.0f, 2e-6) << l;
  }
  const auto d1 = wigner_d(1, 0.7f, -1.1f);
  const auto r = ry_rx(0.7, -1.1);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(d1[i], r[i], 2e-6) << i;
  const std::vector<float> g1 = so3_generator(1), g1_want = {0, 0, 0, 0, 0, -1, 0, 1, 0};
  for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(g1[i], g1_want[i], 1e-6) << i;
  // J_1 = -D_1(R_J) with R_J the half turn about (1, 1, 0)/sqrt(2).
  const auto rj = rotation_representation(1, {0, 1, 0, 1, 0, 0, 0, 0, -1});
  const std::vector<double> rj_want = {0, 1, 0, 1, 0, 0, 0, 0, -1};
  for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(rj[i], rj_want[i], 1e-15) << i;
}

// Y_l(R v) = D_l(R) Y_l(v) for random angles and directions.
TEST(WignerD, RotatesTheHarmonics) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> angle(-3.0f, 3.0f), coord(-1.0f, 1.0f);
  const std::uint32_t lmax = 12;
  const std::size_t w = (lmax + 1) * (lmax + 1);
  for (int trial = 0; trial < 4; ++trial) {
    const float a = angle(rng), b = angle(rng);
    const auto r = ry_rx(a, b);
    const std::vector<float> v = {coord(rng), coord(rng), coord(rng)};
    std::vector<float> rv(3);
    for (int i = 0; i < 3; ++i) rv[i] = static_cast<float>(r[3 * i] * v[0] + r[3 * i + 1] * v[1] + r[3 * i + 2] * v[2]);
    std::vector<float> y, yr;
    eval_spherical_harmonics(lmax, v, y);
    eval_spherical_harmonics(lmax, rv, yr);
    for (std::uint32_t l = 0; l <= lmax; ++l) {
      const auto d = wigner_d(l, a, b);
      const std::size_t n = 2 * l + 1;
      for (std::size_t i = 0; i < n; ++i) {
        double sum = 0.0;
        for (std::size_t j = 0; j < n; ++j) sum += double(d[i * n + j]) * y[l * l + j];
        EXPECT_NEAR(sum, yr[l * l + i], 2e-3 * std::sqrt(2.0 * l + 1)) << "l " << l << " trial " << trial;
      }
    }
    (void)w;
  }
}

TEST(WignerD, ExponentialAndTableRoutesAgree) {
  // Degree 12 through the exponential, against J_12 Z(beta) J_12 with J_12 from its definition.
  const std::uint32_t l = 12;
  const std::size_t n = 2 * l + 1;
  const float beta = 0.83f;
  const auto rj = rotation_representation(l, {0, 1, 0, 1, 0, 0, 0, 0, -1});
  std::vector<float> j(rj.begin(), rj.end());
  std::vector<float> z(n * n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    const float ang = (static_cast<float>(l) - static_cast<float>(i)) * beta;
    z[i * n + (2 * l - i)] = std::sin(ang);
    z[i * n + i] = std::cos(ang);
  }
  const auto table = square_matmul(square_matmul(j, z, n), j, n);
  const auto exp_route = wigner_d(l, 0.0f, beta);
  for (std::size_t i = 0; i < n * n; ++i) EXPECT_NEAR(exp_route[i], table[i], 2e-4) << i;

  const std::vector<float> zero(16, 0.0f);
  const auto one = matrix_exponential(zero, 4);
  for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(one[i], i % 5 == 0 ? 1.0f : 0.0f);
  // A rotation generator scaled to column norm 3 (scaled by 2^-2, then squared twice).
  std::vector<float> g = so3_generator(1);
  for (float& v : g) v *= 3.0f;
  const auto rot = matrix_exponential(g, 3);
  const auto want = ry_rx(0.0, 3.0);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(rot[i], want[i], 1e-5) << i;
}

}  // namespace
}  // namespace zephra::mlip
