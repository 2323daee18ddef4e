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
