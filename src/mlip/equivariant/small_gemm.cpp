#include "zephra/mlip/equivariant/small_gemm.hpp"

#include <algorithm>

#include "zephra/linalg/products.hpp"
#include "zephra/mlip/equivariant/matrix.hpp"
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

namespace zephra::mlip {

So2BlockWeights So2BlockWeights::from_parts(std::vector<float> w_re, std::vector<float> w_im) {
  So2BlockWeights w;
  w.w_sum.resize(std::min(w_re.size(), w_im.size()));
  for (std::size_t i = 0; i < w.w_sum.size(); ++i) w.w_sum[i] = w_re[i] + w_im[i];
  w.w_re = std::move(w_re);
  w.w_im = std::move(w_im);
  return w;
}

Result<Unit, std::string> so2_m_block_sumdiff(std::span<const float> x, std::size_t rows, std::size_t n,
                                              std::size_t x_row_stride, std::size_t re_offset, std::size_t im_offset,
                                              const So2BlockWeights& w, std::size_t k_out, std::span<float> out,
                                              std::size_t out_row_stride, std::vector<float>& scratch) {
  if (re_offset > x.size() || im_offset > x.size())
    return make_err(fmt("SO(2) block offsets {} and {} lie beyond the {} input values", re_offset, im_offset, x.size()));
  if (k_out > out.size()) return make_err(fmt("SO(2) block output width {} exceeds {} values", k_out, out.size()));
  // out_re := x_re w_sum^T, copied to out_im.
  (void)ZTRY(gemm_f32_strided(x.subspan(re_offset), rows, n, x_row_stride, w.w_sum, k_out, 1.0f, 0.0f, out, out_row_stride));
  if (out_row_stride < 2 * k_out || (rows > 0 && out.size() < (rows - 1) * out_row_stride + 2 * k_out))
    return make_err(fmt("SO(2) block output of {} values cannot hold {} rows of two {}-wide halves at stride {}", out.size(),
                        rows, k_out, out_row_stride));
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = out.data() + r * out_row_stride;
    std::copy(row, row + k_out, row + k_out);
  }
  scratch.resize(2 * rows * n);
  float* plus = scratch.data();
  float* minus = scratch.data() + rows * n;
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t j = 0; j < n; ++j) {
      const float re = x[re_offset + r * x_row_stride + j], im = x[im_offset + r * x_row_stride + j];
      plus[r * n + j] = re + im;
      minus[r * n + j] = im - re;
    }
  }
  // out_re -= (x_re + x_im) w_im^T; out_im += (x_im - x_re) w_re^T.
  (void)ZTRY(gemm_f32_strided(std::span<const float>(plus, rows * n), rows, n, n, w.w_im, k_out, -1.0f, 1.0f, out,
                              out_row_stride));
  (void)ZTRY(gemm_f32_strided(std::span<const float>(minus, rows * n), rows, n, n, w.w_re, k_out, 1.0f, 1.0f,
                              out.subspan(k_out), out_row_stride));
  return unit;
}

Result<Unit, std::string> so2_m_block_backward(std::span<float> g_re, std::size_t rows, std::size_t k_out,
                                               const So2BlockWeights& w, std::size_t n, std::vector<float>& g_im,
                                               std::span<float> grad_re, std::span<float> grad_im) {
  const std::size_t g_len = rows * k_out, x_len = rows * n;
  if (g_re.size() != g_len || g_im.size() != g_len || grad_re.size() != x_len || grad_im.size() != x_len)
    return make_err(fmt("SO(2) block gradients hold {}, {}, {} and {} values, not {}, {}, {} and {}", g_re.size(),
                        g_im.size(), grad_re.size(), grad_im.size(), g_len, g_len, x_len, x_len));
  auto product = [&](const float* a, const std::vector<float>& b, float* c) -> Result<Unit, std::string> {
    const auto status = matmul_f32(a, g_len, rows, k_out, b.data(), b.size(), n, c, x_len);
    if (!status) return make_err(status.error().display());
    return unit;
  };
  // a = g_re w_re into grad_re and b = g_im w_im into grad_im.
  (void)ZTRY(product(g_re.data(), w.w_re, grad_re.data()));
  (void)ZTRY(product(g_im.data(), w.w_im, grad_im.data()));
  for (std::size_t i = 0; i < g_len; ++i) g_re[i] = g_im[i] - g_re[i];
  g_im.resize(x_len);
  // t = (g_im - g_re) w_sum = g_im w_re - g_re w_im + (g_im w_im - g_re w_re).
  (void)ZTRY(product(g_re.data(), w.w_sum, g_im.data()));
  for (std::size_t i = 0; i < x_len; ++i) {
    const float a = grad_re[i], b = grad_im[i];
    grad_re[i] = a + b;
    grad_im[i] = a + (g_im[i] - b);
  }
  return unit;
}

}  // namespace zephra::mlip

