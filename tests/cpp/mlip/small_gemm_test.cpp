#include "zephra/mlip/equivariant/small_gemm.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace zephra::mlip {
namespace {

TEST(SmallGemm, ProductsOverRowWindows) {
  // A: two rows of width 2 taken at columns 1..2 of rows of stride 4.
  const std::vector<float> a = {9, 1, 2, 9, 9, 3, 4, 9};
  const std::vector<float> b = {1, 0, 0, 1, 1, 1};  // 3 x 2
  std::vector<float> c(6);
  ASSERT_TRUE(matmul_f32_strided(std::span<const float>(a).subspan(1), 2, 2, 4, b, 3, c));
  EXPECT_EQ(c, (std::vector<float>{1, 2, 3, 3, 4, 7}));

  // C as a window of width 3 in rows of stride 5, accumulated with alpha 2 and beta 1.
  std::vector<float> wide(10, 1.0f);
  ASSERT_TRUE(gemm_f32_strided(std::span<const float>(a).subspan(1), 2, 2, 4, b, 3, 2.0f, 1.0f, wide, 5));
  EXPECT_EQ(wide, (std::vector<float>{3, 5, 7, 1, 1, 7, 9, 15, 1, 1}));
  // k = 0: beta 0 zeroes the window without reading NaN, beta 3 scales it, the gaps stay.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> w = {nan, nan, 7, 2, 2, 7};
  ASSERT_TRUE(gemm_f32_strided({}, 2, 0, 0, {}, 2, 1.0f, 0.0f, w, 3));
  EXPECT_EQ(w[0], 0.0f);
  EXPECT_EQ(w[1], 0.0f);
  EXPECT_EQ(w[2], 7.0f);
  w = {1, 2, 7, 2, 2, 7};
  ASSERT_TRUE(gemm_f32_strided({}, 2, 0, 0, {}, 2, 1.0f, 3.0f, w, 3));
  EXPECT_EQ(w, (std::vector<float>{3, 6, 7, 6, 6, 7}));
  std::vector<float> zeroed(4, 5.0f);
  ASSERT_TRUE(matmul_f32_strided({}, 2, 0, 0, {}, 2, zeroed));
  EXPECT_EQ(zeroed, std::vector<float>(4, 0.0f));
}

TEST(SmallGemm, RefusesWindowsThatDoNotFit) {
  const std::vector<float> a(7), b(6);
  std::vector<float> c(6), wide(9);
  EXPECT_EQ(matmul_f32_strided(a, 2, 2, 1, b, 3, c).error(), "A row stride 1 is below its width 2");
  EXPECT_EQ(matmul_f32_strided(std::span<const float>(a).subspan(2), 2, 2, 4, b, 3, c).error(),
            "A holds 5 values, fewer than 2 rows of stride 4 and width 2");
  EXPECT_EQ(matmul_f32_strided(a, 2, 2, 4, std::span<const float>(b).subspan(1), 3, c).error(), "B holds 5 values, not 6");
  EXPECT_EQ(matmul_f32_strided(a, 2, 2, 4, b, 3, std::span<float>(c).subspan(1)).error(), "C holds 5 values, not 6");
  EXPECT_EQ(gemm_f32_strided(a, 2, 2, 4, b, 3, 1.0f, 0.0f, wide, 2).error(), "C row stride 2 is below its width 3");
  EXPECT_EQ(gemm_f32_strided(a, 2, 2, 4, b, 3, 1.0f, 0.0f, std::span<float>(wide).subspan(2), 5).error(),
            "C holds 7 values, fewer than 2 rows of stride 5 and width 3");
}

}  // namespace
}  // namespace zephra::mlip

namespace zephra::mlip {
namespace {

TEST(SmallGemm, So2BlockIsTheComplexProduct) {
  const std::size_t rows = 3, n = 4, k_out = 5, stride = 2 * n + 1;
  std::vector<float> x(rows * stride), w_re(k_out * n), w_im(k_out * n);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>((i * 7) % 9) * 0.25f - 1.0f;
  for (std::size_t i = 0; i < w_re.size(); ++i) {
    w_re[i] = static_cast<float>((i * 5) % 7) * 0.2f - 0.6f;
    w_im[i] = static_cast<float>((i * 3) % 11) * 0.1f - 0.5f;
  }
  const So2BlockWeights w = So2BlockWeights::from_parts(w_re, w_im);
  std::vector<float> out(rows * 2 * k_out), scratch;
  ASSERT_TRUE(so2_m_block_sumdiff(x, rows, n, stride, 1, n + 1, w, k_out, out, 2 * k_out, scratch));
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t o = 0; o < k_out; ++o) {
      double re = 0, im = 0;
      for (std::size_t j = 0; j < n; ++j) {
        const double xr = x[r * stride + 1 + j], xi = x[r * stride + n + 1 + j];
        re += xr * w_re[o * n + j] - xi * w_im[o * n + j];
        im += xr * w_im[o * n + j] + xi * w_re[o * n + j];
      }
      EXPECT_NEAR(out[r * 2 * k_out + o], re, 1e-5);
      EXPECT_NEAR(out[r * 2 * k_out + k_out + o], im, 1e-5);
    }
  EXPECT_EQ(scratch.size(), 2 * rows * n);
  // The backward pass is the adjoint: <forward(x), g> = <x, backward(g)>.
  std::vector<float> g_re(rows * k_out), g_im(rows * k_out), grad_re(rows * n), grad_im(rows * n);
  for (std::size_t i = 0; i < g_re.size(); ++i) {
    g_re[i] = static_cast<float>((i * 4) % 7) * 0.3f - 0.8f;
    g_im[i] = static_cast<float>((i * 6) % 5) * 0.4f - 0.7f;
  }
  double lhs = 0, rhs = 0;
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t o = 0; o < k_out; ++o)
      lhs += out[r * 2 * k_out + o] * g_re[r * k_out + o] + out[r * 2 * k_out + k_out + o] * g_im[r * k_out + o];
  ASSERT_TRUE(so2_m_block_backward(g_re, rows, k_out, w, n, g_im, grad_re, grad_im));
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t j = 0; j < n; ++j)
      rhs += x[r * stride + 1 + j] * grad_re[r * n + j] + x[r * stride + n + 1 + j] * grad_im[r * n + j];
  EXPECT_NEAR(lhs, rhs, 1e-4);
  std::vector<float> narrow(rows * 2 * k_out - 1);
  EXPECT_FALSE(so2_m_block_sumdiff(x, rows, n, stride, 1, n + 1, w, k_out, narrow, 2 * k_out, scratch).has_value());
}

}  // namespace
}  // namespace zephra::mlip
