// Matrix products over row-strided windows of single-precision feature blocks: row r of a window
// occupies elements r * stride .. r * stride + width - 1 of its list, so one irrep block of a
// wider feature row is multiplied in place.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "zephra/support/result.hpp"

namespace zephra::mlip {

// C := A B^T with A a rows x k window of row stride a_row_stride, B n x k row-major and C
// rows x n contiguous. Lengths and strides that do not fit are refused.
Result<Unit, std::string> matmul_f32_strided(std::span<const float> a, std::size_t rows, std::size_t k,
                                             std::size_t a_row_stride, std::span<const float> b, std::size_t n,
                                             std::span<float> c);

// C := alpha A B^T + beta C with B cols x k row-major and C a rows x cols window of row stride
// c_row_stride; with k = 0, beta 0 writes zeros without reading C.
Result<Unit, std::string> gemm_f32_strided(std::span<const float> a, std::size_t rows, std::size_t k,
                                           std::size_t a_row_stride, std::span<const float> b, std::size_t cols,
                                           float alpha, float beta, std::span<float> c, std::size_t c_row_stride);

}  // namespace zephra::mlip

namespace zephra::mlip {

// The weights of one |m| > 0 block of an SO(2) convolution: real and imaginary parts (n_l c_out x
// n_l c_in each, row-major) and their sum, kept so the complex product takes three real products.
struct So2BlockWeights {
  std::vector<float> w_re, w_im, w_sum;
  static So2BlockWeights from_parts(std::vector<float> w_re, std::vector<float> w_im);
};

// out_re = x_re w_re^T - x_im w_im^T and out_im = x_re w_im^T + x_im w_re^T, the n-wide inputs at
// columns re_offset and im_offset of x, the k_out-wide outputs at columns 0 and k_out of out.
Result<Unit, std::string> so2_m_block_sumdiff(std::span<const float> x, std::size_t rows, std::size_t n,
                                              std::size_t x_row_stride, std::size_t re_offset, std::size_t im_offset,
                                              const So2BlockWeights& w, std::size_t k_out, std::span<float> out,
                                              std::size_t out_row_stride, std::vector<float>& scratch);

// The input gradient of so2_m_block_sumdiff (its adjoint): grad_re = g_re w_re + g_im w_im and
// grad_im = g_im w_re - g_re w_im, g_re (rows x k_out) and g_im consumed as scratch.
Result<Unit, std::string> so2_m_block_backward(std::span<float> g_re, std::size_t rows, std::size_t k_out,
                                               const So2BlockWeights& w, std::size_t n, std::vector<float>& g_im,
                                               std::span<float> grad_re, std::span<float> grad_im);

}  // namespace zephra::mlip
