// The dense single-precision matrix of the equivariant kernels: row-major, contiguous, owned by
// value (the value at row r, column c is element r * cols + c), and its product on the platform
// BLAS. Weight matrices read from PyTorch files keep their [input, output] layout in it.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "zephra/linalg/linalg_error.hpp"

namespace zephra::mlip {

class Matrix {
 public:
  Matrix() = default;
  // Takes ownership of `values`, which must hold exactly rows x cols elements; a count that
  // differs, or a shape whose element count overflows, is refused.
  static linalg::LResult<Matrix> create(std::size_t rows, std::size_t cols, std::vector<float> values);

  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  std::span<const float> as_slice() const { return values_; }
  std::span<float> as_mut_slice() { return values_; }
  friend bool operator==(const Matrix&, const Matrix&) = default;

 private:
  std::size_t rows_ = 0, cols_ = 0;
  std::vector<float> values_;
};

// C := A * B for row-major A (m x k), B (k x n) and C (m x n), C overwritten; one cblas_sgemm
// call. The lengths must equal the shapes' element counts. With k = 0 C becomes zero; with
// m = 0 or n = 0 nothing is touched.
linalg::LStatus matmul_f32(const float* a, std::size_t a_len, std::size_t m, std::size_t k, const float* b,
                           std::size_t b_len, std::size_t n, float* c, std::size_t c_len);

}  // namespace zephra::mlip
