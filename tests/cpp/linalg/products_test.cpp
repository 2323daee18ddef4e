// Product front doors: shapes, layouts (BLAS road and general road), scaling-only cases,
// range checks and the weighted Gram product.
#include <cmath>

#include <gtest/gtest.h>

#include "zephra/linalg/products.hpp"

namespace zephra::linalg {
namespace {

Matrix seq(std::size_t r, std::size_t c, double start = 1.0) {
  Matrix m(r, c);
  for (std::size_t i = 0; i < r * c; ++i) m.data[i] = start + static_cast<double>(i);
  return m;
}

Matrix naive(ConstMatView a, ConstMatView b) {
  Matrix c(a.rows, b.cols);
  for (std::size_t i = 0; i < a.rows; ++i)
    for (std::size_t j = 0; j < b.cols; ++j)
      for (std::size_t k = 0; k < a.cols; ++k) c(i, j) += a(i, k) * b(k, j);
  return c;
}

TEST(Products, GemmShapesAndLayouts) {
  auto bad = gemm(Matrix(2, 3).view(), Matrix(4, 2).view());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "gemm: matrix dimensions are inconsistent");
  auto empty = gemm(Matrix(0, 3).view(), Matrix(3, 5).view());
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->rows, 0u);
  EXPECT_EQ(empty->cols, 5u);

  const Matrix a = seq(3, 3), b = seq(3, 3, -4.0);
  // Column-major operand (transposed view), a strided one (every other row of a
  // column-major array) and the plain layout all give the same product.
  const Matrix big = seq(6, 3);
  const ConstMatView views[] = {
      a.view(),
      ConstMatView(a.data.data(), 3, 3, 1, 3),      // column-major: BLAS road with transpose flag
      ConstMatView(big.data.data(), 3, 3, 6, 1),    // rows 0, 2, 4 of a 6 x 3 array
      ConstMatView(big.data.data(), 3, 3, 2, 6),    // not BLAS-compatible
  };
  for (const ConstMatView& v : views) {
    auto r = gemm(v, b.view());
    ASSERT_TRUE(r.has_value());
    const Matrix ref = naive(v, b.view());
    for (std::size_t i = 0; i < 9; ++i) EXPECT_DOUBLE_EQ(r->data[i], ref.data[i]);
  }
}

TEST(Products, ScalingOnlyCases) {
  Matrix c(2, 2);
  c.data = {NAN, 1.0, 2.0, INFINITY};
  ASSERT_TRUE(dgemm_backend(seq(2, 3).view(), seq(3, 2).view(), c.view(), 0.0, 0.0).has_value());
  for (double x : c.data) EXPECT_EQ(x, 0.0);
  c.data = {1, 2, 3, 4};
  ASSERT_TRUE(dgemm_backend(seq(2, 3).view(), seq(3, 2).view(), c.view(), 0.0, 1.0).has_value());
  EXPECT_EQ(c.data, (std::vector<double>{1, 2, 3, 4}));
  ASSERT_TRUE(dgemm_backend(Matrix(2, 0).view(), Matrix(0, 2).view(), c.view(), 1.0, 2.0).has_value());
  EXPECT_EQ(c.data, (std::vector<double>{2, 4, 6, 8}));
  auto bad = dgemm_backend(seq(2, 3).view(), seq(3, 2).view(), Matrix(3, 2).view(), 1.0, 0.0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "DGEMM backend: matrix dimensions are inconsistent");
}

TEST(Products, DgemmParameterChecks) {
  Matrix c(2, 2);
  struct Row {
    char ta, tb;
    std::size_t m, n, k;
    Matrix a, b;
    std::string message;
  };
  const Row rows[] = {
      {'X', 'N', 2, 2, 2, seq(2, 2), seq(2, 2), " ** On entry to DGEMM parameter number  1 had an illegal value"},
      {'N', 'x', 2, 2, 2, seq(2, 2), seq(2, 2), " ** On entry to DGEMM parameter number  2 had an illegal value"},
      {'N', 'N', 0, 2, 2, Matrix(0, 2), seq(2, 2), " ** On entry to DGEMM parameter number  8 had an illegal value"},
      {'N', 'N', 2, 2, 3, seq(2, 2), seq(3, 2), "DGEMM: A has insufficient columns for the requested transpose mode"},
  };
  for (const auto& r : rows) {
    auto s = DGEMM(r.ta, r.tb, r.m, r.n, r.k, r.a.view(), r.b.view(), 1.0, 0.0, c.view());
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message, r.message);
  }
  // M = 0 with a one-row A passes and computes nothing; transposes multiply as op(A) op(B).
  EXPECT_TRUE(DGEMM('N', 'N', 0, 2, 2, seq(1, 2).view(), seq(2, 2).view(), 1.0, 0.0, c.view()).has_value());
  const Matrix a = seq(2, 2), b = seq(2, 2, 5.0);
  ASSERT_TRUE(DGEMM('T', 'C', 2, 2, 2, a.view(), b.view(), 1.0, 0.0, c.view()).has_value());
  const Matrix ref = naive(ConstMatView(a.view()).transposed(), ConstMatView(b.view()).transposed());
  EXPECT_EQ(c.data, ref.data);
}

TEST(Products, RangeMessages) {
  EXPECT_EQ(cblas_i32("DGEMM m", 1ull << 31).error().message, "DGEMM m exceeds CBLAS i32 range");
  EXPECT_EQ(*cblas_i32("DGEMM lda", (1ull << 31) - 1), 2147483647);
  EXPECT_EQ(sgemm_range_error(SgemmDim::K).message, "SGEMM k exceeds CBLAS i32 range");
  // A leading dimension beyond the range is refused before the platform call.
  Matrix tiny(1, 1);
  const ConstMatView wide(tiny.data.data(), 1, 1, std::ptrdiff_t{1} << 31, 1);
  Matrix c(1, 1);
  auto r = dgemm_backend(wide, tiny.view(), c.view(), 1.0, 0.0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "DGEMM lda exceeds CBLAS i32 range");
}

TEST(Products, ComplexFronts) {
  CMatrix a(1, 1), b(1, 1), c(1, 1);
  a(0, 0) = cplx(1, 1);
  b(0, 0) = cplx(1, 0);
  c(0, 0) = cplx(5, 0);
  ASSERT_TRUE(zgemm_conj_trans_a_backend(a.view(), b.view(), c.view(), 2.0).has_value());
  EXPECT_EQ(c(0, 0), cplx(11, -1));
  // A C with column stride 2 goes through the packed road and only its entries change.
  CMatrix store(2, 4);
  for (auto& x : store.data) x = cplx(9, 9);
  CMatView strided(store.data.data(), 2, 2, 4, 2);
  CMatrix p(2, 2), q(2, 2);
  p.data = {cplx(1, 0), cplx(0, 1), cplx(2, 0), cplx(1, -1)};
  q.data = {cplx(1, 1), cplx(0, 0), cplx(0, 2), cplx(3, 0)};
  ASSERT_TRUE(zgemm_backend(p.view(), q.view(), strided, cplx(1, 0), cplx(0, 0)).has_value());
  auto ref = zgemm(p.view(), q.view());
  ASSERT_TRUE(ref.has_value());
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t j = 0; j < 2; ++j) EXPECT_EQ(strided(i, j), (*ref)(i, j));
  EXPECT_EQ(store(0, 1), cplx(9, 9));
  auto bad = zgemm(CMatrix(2, 3).view(), CMatrix(2, 3).view());
  EXPECT_EQ(bad.error().message, "zgemm: matrix dimensions are inconsistent");
}

TEST(Products, WeightedGram) {
  Matrix a(2, 3);
  a.data = {1, 2, 3, 4, 5, 6};
  const double w[3] = {2, 0, -1};
  std::size_t index[3];
  double scale[3];
  Matrix s(2, 3), c(2, 2);
  c(0, 1) = 42.0;
  ASSERT_TRUE(weighted_gram_backend(a.view(), w, 3, index, 3, scale, 3, s.view(), c.view()).has_value());
  EXPECT_EQ(index[0], 0u);
  EXPECT_EQ(index[1], 2u);
  // Lower triangle of 2 a0 a0^T - a2 a2^T; strict upper triangle untouched.
  EXPECT_NEAR(c(0, 0), 2 * 1 * 1 - 3 * 3, 1e-12);
  EXPECT_NEAR(c(1, 0), 2 * 1 * 4 - 3 * 6, 1e-12);
  EXPECT_NEAR(c(1, 1), 2 * 4 * 4 - 6 * 6, 1e-12);
  EXPECT_EQ(c(0, 1), 42.0);
  const double nan_w[3] = {1, NAN, 1};
  auto r = weighted_gram_backend(a.view(), nan_w, 3, index, 3, scale, 3, Matrix(1, 1).view(), c.view());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "weighted Gram backend: matrix dimensions are inconsistent");
  r = weighted_gram_backend(a.view(), nan_w, 3, index, 3, scale, 3, s.view(), c.view());
  EXPECT_EQ(r.error().message, "weighted Gram backend: weights must be finite");
  EXPECT_EQ(*weighted_gram_product_count(3, 2), 12u);
  EXPECT_EQ(weighted_gram_product_count(UINT64_MAX, 1).error().message, "weighted Gram order overflow");
  EXPECT_EQ(weighted_gram_product_count(1ull << 40, 1).error().message, "weighted Gram product count overflow");
}

}  // namespace
}  // namespace zephra::linalg
