#include "zephra/mlip/equivariant/matrix.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "zephra/linalg/products.hpp"

namespace zephra::mlip {
namespace {

std::vector<float> seq(std::size_t n, float start) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
  return v;
}

// Plain row-major reference of op(A) op(B) in double precision.
std::vector<double> reference(bool ta, bool tb, std::size_t m, std::size_t n, std::size_t k, const std::vector<float>& a,
                              std::size_t lda, const std::vector<float>& b, std::size_t ldb) {
  std::vector<double> c(m * n, 0.0);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t p = 0; p < k; ++p) {
        const double x = ta ? a[p * lda + i] : a[i * lda + p];
        const double y = tb ? b[j * ldb + p] : b[p * ldb + j];
        c[i * n + j] += x * y;
      }
  return c;
}

TEST(Matrix, OwnsRowMajorValues) {
  auto m = Matrix::create(2, 3, seq(6, 1.0f));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->as_slice()[1 * 3 + 2], 6.0f);
  EXPECT_EQ(Matrix::create(2, 3, seq(5, 0.0f)).error().message, "Matrix::new: 5 values for a 2 x 3 matrix of 6");
  const std::size_t huge = std::numeric_limits<std::size_t>::max() / 2;
  EXPECT_EQ(Matrix::create(huge, 4, {}).error().message, "Matrix::new received a valid row-major shape");
  EXPECT_TRUE(Matrix::create(0, 7, {}));
}

TEST(Matrix, RowMajorProductsMatchTheReference) {
  struct Case {
    bool ta, tb;
    std::size_t m, n, k;
  };
  for (const Case& c : {Case{false, false, 3, 4, 5}, Case{false, true, 3, 4, 5}, Case{true, false, 2, 6, 3}}) {
    const std::size_t lda = c.ta ? c.m : c.k, ldb = c.tb ? c.k : c.n;
    const auto a = seq(c.m * c.k, 0.5f), b = seq(c.k * c.n, -2.0f);
    std::vector<float> out(c.m * c.n, 1.0f);
    ASSERT_TRUE(linalg::sgemm_row_major(c.ta, c.tb, c.m, c.n, c.k, 1.0f, a.data(), lda, b.data(), ldb, 0.5f, out.data(), c.n));
    const auto ref = reference(c.ta, c.tb, c.m, c.n, c.k, a, lda, b, ldb);
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], ref[i] + 0.5, 1e-3) << i;
  }
  const auto a = seq(6, 1.0f), b = seq(12, 0.0f);
  std::vector<float> out(8, 99.0f);
  ASSERT_TRUE(matmul_f32(a.data(), 6, 2, 3, b.data(), 12, 4, out.data(), 8));
  const auto ref = reference(false, false, 2, 4, 3, a, 3, b, 4);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(out[i], static_cast<float>(ref[i]));
}

TEST(Matrix, EmptyShapes) {
  std::vector<float> c(6, 7.0f);
  const float one = 1.0f;
  ASSERT_TRUE(matmul_f32(&one, 0, 2, 0, &one, 0, 3, c.data(), 6));  // k = 0 clears C
  EXPECT_EQ(c, std::vector<float>(6, 0.0f));
  std::vector<float> untouched(0);
  c.assign(6, 7.0f);
  ASSERT_TRUE(matmul_f32(&one, 0, 0, 4, seq(12, 0.0f).data(), 12, 3, c.data(), 0));  // m = 0 touches nothing
  EXPECT_EQ(c, std::vector<float>(6, 7.0f));
  EXPECT_EQ(matmul_f32(&one, 1, 2, 3, &one, 1, 1, c.data(), 2).error().message, "matmul_f32: a holds 1 values, not m x k = 2 x 3");
}

TEST(Matrix, DimensionsBeyondThe32BitRangeAreRefusedByName) {
  const std::size_t big = std::size_t{1} << 31;
  const char* names[] = {"m", "n", "k", "lda", "ldb", "ldc"};
  for (int which = 0; which < 6; ++which) {
    std::size_t d[6] = {1, 1, 1, 1, 1, 1};
    d[which] = big;
    float x = 0.0f;
    auto r = linalg::sgemm_row_major(false, false, d[0], d[1], d[2], 1.0f, &x, d[3], &x, d[4], 0.0f, &x, d[5]);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, std::string(names[which]) + " dimension exceeds cblas i32 range");
  }
}

}  // namespace
}  // namespace zephra::mlip
