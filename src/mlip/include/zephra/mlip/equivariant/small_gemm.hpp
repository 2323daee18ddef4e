// Matrix products over row-strided windows of single-precision feature blocks: row r of a window
// occupies elements r * stride .. r * stride + width - 1 of its list, so one irrep block of a
// wider feature row is multiplied in place.
#pragma once

#include <cstddef>
#include <span>
#include <string>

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
