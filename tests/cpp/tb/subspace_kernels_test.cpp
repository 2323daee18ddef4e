// Row-block kernels of the subspace solvers: any split of the rows gives the same results as
// the whole, the residual maxima ignore NaN, and short slices are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "zephra/tb/subspace_kernels.hpp"

namespace zephra::tb {
namespace {

using V = std::vector<double>;

V random(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  V v(n);
  for (double& x : v) x = u(rng);
  return v;
}

std::vector<RowRange> split(std::size_t rows, std::size_t parts) {
  std::vector<RowRange> out;
  for (std::size_t p = 0; p < parts; ++p) out.push_back({rows * p / parts, rows * (p + 1) / parts});
  return out;
}

TEST(SubspaceKernelsTest, ProductsDoNotDependOnTheSplit) {
  const std::size_t rows = 23, k = 5, m = 6;
  const V a = random(rows * k, 1), b = random(k * m, 2);
  V whole(rows * m, 0.0);
  ASSERT_TRUE(subspace_row_product(a, b, k, m, {0, rows}, whole));
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t c = 0; c < m; ++c) {
      double s = 0.0;
      for (std::size_t j = 0; j < k; ++j) s += a[i * k + j] * b[j * m + c];
      EXPECT_NEAR(whole[i * m + c], s, 1e-15);
    }
  for (std::size_t parts : {2, 7}) {
    V pieces(rows * m, 0.0);
    for (const RowRange& r : split(rows, parts))
      ASSERT_TRUE(subspace_row_product(a, b, k, m, r, std::span<double>(pieces).subspan(r.first * m)));
    EXPECT_EQ(pieces, whole);
  }
  // Gram accumulators summed over chunks give R^T Y.
  const V r = random(rows * m, 3), y = random(rows * m, 4);
  auto full = subspace_gram_block(r, y, m, {0, rows});
  ASSERT_TRUE(full);
  V sum(m * m, 0.0);
  for (const RowRange& part : split(rows, 7)) {
    auto acc = subspace_gram_block(r, y, m, part);
    ASSERT_TRUE(acc);
    for (std::size_t i = 0; i < m * m; ++i) sum[i] += (*acc)[i];
  }
  for (std::size_t i = 0; i < m * m; ++i) EXPECT_NEAR(sum[i], (*full)[i], 1e-14);
  // The pair product on the rows of square factors.
  const std::size_t d = 9;
  const V p = random(d * d, 5), q = random(d * d, 6), rr = random(d * m, 7);
  V o1(d * m, 0.0), o2(d * m, 0.0), s1(d * m, 0.0), s2(d * m, 0.0);
  ASSERT_TRUE(subspace_pair_product(p, q, rr, d, m, {0, d}, o1, o2));
  for (const RowRange& part : split(d, 2))
    ASSERT_TRUE(subspace_pair_product(p, q, rr, d, m, part, std::span<double>(s1).subspan(part.first * m),
                                      std::span<double>(s2).subspan(part.first * m)));
  EXPECT_EQ(o1, s1);
  EXPECT_EQ(o2, s2);
}

TEST(SubspaceKernelsTest, ResidualsAndNaN) {
  const std::size_t rows = 11, m = 3;
  const V x = random(rows * m, 8), a = random(rows * m, 9), b = random(rows * m, 10);
  linalg::Matrix c(m, m);
  for (std::size_t i = 0; i < m; ++i) c(i, i) = 1.0;  // C = I: y = X, residual = A - lambda B
  const V lambda{0.5, -1.0, 2.0};
  V y(rows * m), res(rows * m);
  auto chunk = subspace_residual_store_block(x, a, b, c.cview(), lambda, m, {0, rows}, y, res);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(y, x);
  double expect = 0.0;
  for (std::size_t i = 0; i < rows * m; ++i) {
    EXPECT_DOUBLE_EQ(res[i], a[i] - lambda[i % m] * b[i]);
    expect = std::max(expect, std::fabs(res[i]));
  }
  EXPECT_EQ(chunk->max, expect);
  auto plain = subspace_residual_block(x, a, b, c.cview(), lambda, m, {0, rows}, y);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, expect);

  V poisoned = a;
  poisoned[4] = std::nan("");
  auto ignoring = subspace_residual_store_block(x, poisoned, b, c.cview(), lambda, m, {0, rows}, y, res);
  ASSERT_TRUE(ignoring);
  EXPECT_FALSE(std::isnan(ignoring->max));
  EXPECT_FALSE(std::isnan(ignoring->colmax[1]));
  EXPECT_FALSE(std::isnan(*subspace_residual_block(x, poisoned, b, c.cview(), lambda, m, {0, rows}, y)));

  auto empty = subspace_residual_store_block(x, a, b, c.cview(), lambda, m, {5, 5}, y, res);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->max, 0.0);
  EXPECT_EQ(empty->colmax, V(m, 0.0));

  V short_y(2);
  auto refused = subspace_residual_block(x, a, b, c.cview(), lambda, m, {0, rows}, short_y);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Invalid input: subspace kernel output has 2 values, needs 33");
}

TEST(SubspaceKernelsTest, LobpcgBlocks) {
  const std::size_t rows = 13, m = 2, w = 3;
  const V u = random(rows * m, 11), v = random(rows * w, 12), t = random(rows * w, 13);
  auto acc = lobpcg_projection_block(u, v, t, m, w, {0, rows});
  ASSERT_TRUE(acc);
  const std::size_t bsz = m + w;
  for (std::size_t a = 0; a < m; ++a)
    for (std::size_t c = 0; c < m; ++c) EXPECT_EQ((*acc)[a * bsz + c], 0.0);  // the caller's block
  double vt = 0.0;
  for (std::size_t i = 0; i < rows; ++i) vt += v[i * w + 1] * t[i * w + 2];
  EXPECT_NEAR((*acc)[(m + 1) * bsz + m + 2], vt, 1e-14);
  EXPECT_EQ((*acc)[(m + 2) * bsz + m + 1], 0.0);  // lower triangle of V^T T untouched

  // With w = 0 the update reduces to the first block.
  const V x1 = random(rows * m, 14), a1 = random(rows * m, 15), b1 = random(rows * m, 16);
  linalg::Matrix c(m + w, m);
  c(0, 0) = c(1, 1) = 1.0;
  const V lambda{1.0, 2.0};
  V ox(rows * m), oa(rows * m), ob(rows * m), orr(rows * m);
  auto first_only = lobpcg_residual_store_block(x1, a1, b1, {}, {}, {}, c.cview().block(0, 0, m, m), lambda, m, 0,
                                                {0, rows}, {ox, oa, ob, orr});
  ASSERT_TRUE(first_only);
  EXPECT_EQ(ox, x1);
  for (std::size_t i = 0; i < rows * m; ++i) EXPECT_DOUBLE_EQ(orr[i], a1[i] - lambda[i % m] * b1[i]);
  // The second block enters through the next w rows of C.
  const V x2 = random(rows * w, 17), a2 = random(rows * w, 18), b2 = random(rows * w, 19);
  c(m + 1, 0) = 0.5;
  ASSERT_TRUE(lobpcg_residual_store_block(x1, a1, b1, x2, a2, b2, c.cview(), lambda, m, w, {0, rows}, {ox, oa, ob, orr}));
  EXPECT_DOUBLE_EQ(ox[0], x1[0] + 0.5 * x2[1]);
}

}  // namespace
}  // namespace zephra::tb
