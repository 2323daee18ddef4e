#include "zephra/mlip/equivariant/small_gemm.hpp"

#include <algorithm>

#include "zephra/linalg/products.hpp"
#include "zephra/support/format.hpp"

namespace zephra::mlip {
namespace {

Result<Unit, std::string> blas(std::size_t m, std::size_t n, std::size_t k, float alpha, const float* a, std::size_t lda,
                               const float* b, float beta, float* c, std::size_t ldc) {
  const auto status = linalg::sgemm_row_major(false, true, m, n, k, alpha, a, lda, b, k, beta, c, ldc);
  if (!status) return make_err(status.error().display());
  return unit;
}

}  // namespace

Result<Unit, std::string> matmul_f32_strided(std::span<const float> a, std::size_t rows, std::size_t k,
                                             std::size_t a_row_stride, std::span<const float> b, std::size_t n,
                                             std::span<float> c) {
  if (a_row_stride < k) return make_err(fmt("A row stride {} is below its width {}", a_row_stride, k));
  if (rows > 0 && k > 0 && a.size() < (rows - 1) * a_row_stride + k)
    return make_err(fmt("A holds {} values, fewer than {} rows of stride {} and width {}", a.size(), rows, a_row_stride, k));
  if (b.size() != n * k) return make_err(fmt("B holds {} values, not {}", b.size(), n * k));
  if (c.size() != rows * n) return make_err(fmt("C holds {} values, not {}", c.size(), rows * n));
  if (rows == 0 || n == 0) return unit;
  if (k == 0) {
    std::fill(c.begin(), c.end(), 0.0f);
    return unit;
  }
  return blas(rows, n, k, 1.0f, a.data(), a_row_stride, b.data(), 0.0f, c.data(), n);
}

Result<Unit, std::string> gemm_f32_strided(std::span<const float> a, std::size_t rows, std::size_t k,
                                           std::size_t a_row_stride, std::span<const float> b, std::size_t cols,
                                           float alpha, float beta, std::span<float> c, std::size_t c_row_stride) {
  if (a_row_stride < k) return make_err(fmt("A row stride {} is below its width {}", a_row_stride, k));
  if (c_row_stride < cols) return make_err(fmt("C row stride {} is below its width {}", c_row_stride, cols));
  if (rows > 0 && k > 0 && a.size() < (rows - 1) * a_row_stride + k)
    return make_err(fmt("A holds {} values, fewer than {} rows of stride {} and width {}", a.size(), rows, a_row_stride, k));
  if (b.size() != cols * k) return make_err(fmt("B holds {} values, not {}", b.size(), cols * k));
  if (rows == 0 || cols == 0) return unit;
  if (c.size() < (rows - 1) * c_row_stride + cols)
    return make_err(fmt("C holds {} values, fewer than {} rows of stride {} and width {}", c.size(), rows, c_row_stride, cols));
  if (k > 0) return blas(rows, cols, k, alpha, a.data(), a_row_stride, b.data(), beta, c.data(), c_row_stride);
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = c.data() + r * c_row_stride;
    if (beta == 0.0f) {
      std::fill(row, row + cols, 0.0f);
    } else if (beta != 1.0f) {
      for (std::size_t j = 0; j < cols; ++j) row[j] *= beta;
    }
  }
  return unit;
}

}  // namespace zephra::mlip
