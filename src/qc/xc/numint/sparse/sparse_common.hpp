// Small helpers of the screened kernels: shape texts and standard-layout transposed copies.
#pragma once

#include <string>

#include "zephra/linalg/matrix.hpp"
#include "zephra/support/format.hpp"

namespace zephra::qc::sparse_detail {

inline std::string shape(std::size_t r, std::size_t c) { return fmt("({}, {})", r, c); }

// A standard-layout (cols, rows) copy of the transpose.
inline linalg::Matrix transposed_copy(linalg::ConstMatView m) {
  linalg::Matrix t(m.cols, m.rows);
  for (std::size_t i = 0; i < m.rows; ++i)
    for (std::size_t j = 0; j < m.cols; ++j) t(j, i) = m(i, j);
  return t;
}

}  // namespace zephra::qc::sparse_detail
