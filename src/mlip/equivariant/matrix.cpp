#include "zephra/mlip/equivariant/matrix.hpp"

#include <algorithm>

#include "zephra/linalg/products.hpp"
#include "zephra/support/checked.hpp"
#include "zephra/support/format.hpp"

namespace zephra::mlip {

linalg::LResult<Matrix> Matrix::create(std::size_t rows, std::size_t cols, std::vector<float> values) {
  const auto count = checked_mul<std::size_t>(rows, cols);
  if (!count || *count > static_cast<std::size_t>(PTRDIFF_MAX)) {
    return linalg::invalid_input("Matrix::new received a valid row-major shape");
  }
  if (values.size() != *count) {
    return linalg::invalid_input(fmt("Matrix::new: {} values for a {} x {} matrix of {}", values.size(), rows, cols, *count));
  }
  Matrix m;
  m.rows_ = rows;
  m.cols_ = cols;
  m.values_ = std::move(values);
  return m;
}

linalg::LStatus matmul_f32(const float* a, std::size_t a_len, std::size_t m, std::size_t k, const float* b,
                           std::size_t b_len, std::size_t n, float* c, std::size_t c_len) {
  const auto mk = checked_mul(m, k), kn = checked_mul(k, n), mn = checked_mul(m, n);
  if (!mk || *mk != a_len) return linalg::invalid_input(fmt("matmul_f32: a holds {} values, not m x k = {} x {}", a_len, m, k));
  if (!kn || *kn != b_len) return linalg::invalid_input(fmt("matmul_f32: b holds {} values, not k x n = {} x {}", b_len, k, n));
  if (!mn || *mn != c_len) return linalg::invalid_input(fmt("matmul_f32: c holds {} values, not m x n = {} x {}", c_len, m, n));
  if (m == 0 || n == 0) return {};
  if (k == 0) {
    std::fill(c, c + c_len, 0.0f);
    return {};
  }
  return linalg::sgemm_row_major(false, false, m, n, k, 1.0f, a, k, b, n, 0.0f, c, n);
}

}  // namespace zephra::mlip
