// Row-block kernels of the dense subspace eigensolvers of the tight-binding SCF (subspace
// projection, residuals, LOBPCG). The rows of the tall matrices (one per basis function) are cut
// into chunks [first, end); each kernel works on one chunk and writes only the chunk's output
// slice or its own accumulator, so any split gives the same products and, up to the order of the
// caller's sums, the same Gram and projection matrices. Tall matrices are row-major and
// contiguous; outputs of a chunk start at its first row. A slice too short for the requested
// rows and dimensions is refused by name instead of being read out of bounds.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "zephra/linalg/matrix.hpp"
#include "zephra/tb/tb_error.hpp"

namespace zephra::tb {

struct RowRange {
  std::size_t first = 0, end = 0;
  std::size_t rows() const { return end > first ? end - first : 0; }
};

// out[i - first][.] += sum_j a[i][j] b[j][.]; a is rows x k, b is k x m.
TbStatus subspace_row_product(std::span<const double> a, std::span<const double> b, std::size_t k, std::size_t m,
                              RowRange range, std::span<double> out);
// acc[a][.] += r[i][a] y[i][.] over the chunk, rows of acc with r[i][a] == 0 untouched; the
// caller sums the chunk accumulators to R^T Y. Returns the chunk's m x m accumulator.
TbResult<std::vector<double>> subspace_gram_block(std::span<const double> r, std::span<const double> y, std::size_t m,
                                                  RowRange range);
// out1 = P R and out2 = Q R on the chunk rows (P, Q d x d, R d x m).
TbStatus subspace_pair_product(std::span<const double> p, std::span<const double> q, std::span<const double> r,
                               std::size_t d, std::size_t m, RowRange range, std::span<double> out1,
                               std::span<double> out2);

// Residuals of Ritz pairs: y = X C, and |A C - lambda B C| per column. Returns the chunk maximum
// (a NaN residual never becomes the maximum).
TbResult<double> subspace_residual_block(std::span<const double> x, std::span<const double> a,
                                         std::span<const double> b, linalg::ConstMatView c,
                                         std::span<const double> lambda, std::size_t m, RowRange range,
                                         std::span<double> y);
struct ResidualChunk {
  double max = 0.0;
  std::vector<double> colmax;  // m, NaN-ignoring per-column maxima
};
// As above, also storing the residuals in `res`.
TbResult<ResidualChunk> subspace_residual_store_block(std::span<const double> x, std::span<const double> a,
                                                      std::span<const double> b, linalg::ConstMatView c,
                                                      std::span<const double> lambda, std::size_t m, RowRange range,
                                                      std::span<double> y, std::span<double> res);
// Upper-triangle partial sums of the projected LOBPCG matrix [U V]^T T over the chunk (b = n + w):
// the block U^T T and the upper triangle of V^T T; the leading n x n block is the caller's.
TbResult<std::vector<double>> lobpcg_projection_block(std::span<const double> u, std::span<const double> v,
                                                      std::span<const double> t, std::size_t n, std::size_t w,
                                                      RowRange range);
// New vectors, A- and B-images and residuals of the LOBPCG update with C ((m + w) x m) over the
// two blocks [X1 X2], [A1 A2], [B1 B2].
struct LobpcgOutputs {
  std::span<double> x, a, b, residual;  // chunk rows x m each
};
TbResult<ResidualChunk> lobpcg_residual_store_block(std::span<const double> x1, std::span<const double> a1,
                                                    std::span<const double> b1, std::span<const double> x2,
                                                    std::span<const double> a2, std::span<const double> b2,
                                                    linalg::ConstMatView c, std::span<const double> lambda,
                                                    std::size_t m, std::size_t w, RowRange range, LobpcgOutputs out);

}  // namespace zephra::tb
