// LU factorisation with partial pivoting, solves with its factors, and the transposed and
// lower-block products of the tight-binding gradients and Hamiltonian kernels. The loops
// follow the reference DGETRF2 / DGETRS with the loop orders of the reference DTRSM and
// DGEMM, so results match the reference routines' rounding.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "zephra/linalg/team.hpp"
#include "zephra/support/format.hpp"

namespace zephra::linalg::team {

namespace {

constexpr std::size_t kSwapColumns = 32;
constexpr double kSafeMinimum = 0x1p-1022;

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

void swap_rows(MatView a, std::size_t c_first, std::size_t c_end, std::size_t r0, std::size_t k1, std::size_t k2,
               PivotView piv, bool forward) {
  for (std::size_t b0 = c_first; b0 < c_end; b0 += kSwapColumns) {
    const std::size_t b1 = std::min(c_end, b0 + kSwapColumns);
    for (std::size_t s = 0; s < k2 - k1; ++s) {
      const std::size_t k = forward ? k1 + s : k2 - 1 - s;
      const std::size_t p = r0 + piv[k] - 1;
      if (p == r0 + k) continue;
      for (std::size_t j = b0; j < b1; ++j) std::swap(a(r0 + k, j), a(p, j));
    }
  }
}

}  // namespace

void DLASWP(MatView a, std::size_t c_first, std::size_t c_end, std::size_t r0, std::size_t k1, std::size_t k2,
            PivotView pivots) {
  swap_rows(a, c_first, c_end, r0, k1, k2, pivots, true);
}

std::size_t DGETRF2(MatView a, std::size_t r0, std::size_t c0, std::size_t m, std::size_t n,
                    std::span<std::size_t> pivots) {
  if (m == 0 || n == 0) return 0;
  if (m == 1) {
    pivots[0] = 1;
    return a(r0, c0) == 0.0 ? 1 : 0;
  }
  if (n == 1) {
    std::size_t p = 0;
    double best = std::fabs(a(r0, c0));
    for (std::size_t i = 1; i < m; ++i)
      if (std::fabs(a(r0 + i, c0)) > best) {
        best = std::fabs(a(r0 + i, c0));
        p = i;
      }
    pivots[0] = p + 1;
    if (a(r0 + p, c0) == 0.0) return 1;
    if (p != 0) std::swap(a(r0, c0), a(r0 + p, c0));
    const double pivot = a(r0, c0);
    if (std::fabs(pivot) >= kSafeMinimum) {
      const double inv = 1.0 / pivot;
      for (std::size_t i = 1; i < m; ++i) a(r0 + i, c0) *= inv;
    } else {
      for (std::size_t i = 1; i < m; ++i) a(r0 + i, c0) /= pivot;
    }
    return 0;
  }
  const std::size_t w = std::min(m, n) / 2, right = n - w;
  const PivotView piv{pivots.data(), pivots.size(), 1};
  const std::size_t left_info = DGETRF2(a, r0, c0, m, w, pivots.subspan(0, w));
  DLASWP(a, c0 + w, c0 + n, r0, 0, w, piv);
  // A12 := L11^-1 A12 (unit lower), column by column in the reference DTRSM order.
  for (std::size_t j = c0 + w; j < c0 + n; ++j)
    for (std::size_t k = 0; k < w; ++k) {
      const double x = a(r0 + k, j);
      if (x == 0.0) continue;
      for (std::size_t i = k + 1; i < w; ++i) a(r0 + i, j) -= x * a(r0 + i, c0 + k);
    }
  // A22 := A22 - A21 A12 in the reference DGEMM order.
  for (std::size_t j = c0 + w; j < c0 + n; ++j)
    for (std::size_t l = 0; l < w; ++l) {
      const double t = -a(r0 + l, j);
      for (std::size_t i = w; i < m; ++i) a(r0 + i, j) += t * a(r0 + i, c0 + l);
    }
  const std::size_t kmin = std::min(m, n);
  const std::size_t right_info = DGETRF2(a, r0 + w, c0 + w, m - w, right, pivots.subspan(w, kmin - w));
  for (std::size_t i = w; i < kmin; ++i) pivots[i] += w;
  DLASWP(a, c0, c0 + w, r0, w, kmin, piv);
  if (left_info != 0) return left_info;
  return right_info != 0 ? right_info + w : 0;
}

LResult<Matrix> getrs(ConstMatView lu, ConstMatView b, PivotView pivots, std::string_view trans) {
  if (lu.rows != lu.cols) return invalid_input("getrs: matrix must be square");
  const std::size_t n = lu.rows, nrhs = b.cols;
  if (b.rows != n) return invalid_input("getrs: rhs row count does not match matrix size");
  if (pivots.size != n) return invalid_input("getrs: pivot vector length does not match matrix size");
  for (std::size_t i = 0; i < n; ++i)
    if (pivots[i] < 1 || pivots[i] > n) return invalid_input(fmt("getrs: invalid pivot index at {}: {}", i, pivots[i]));
  Matrix x(n, nrhs);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < nrhs; ++j) x(i, j) = b(i, j);
  const std::string_view t = trimmed(trans);
  const char flag = t.size() == 1 ? static_cast<char>(std::tolower(static_cast<unsigned char>(t[0]))) : '\0';
  if (flag != 'n' && flag != 't' && flag != 'c') return invalid_input("getrs: trans must be 'N', 'T', or 'C'");
  for (std::size_t i = 0; i < n; ++i)
    if (lu(i, i) == 0.0) return numerical_error("getrs: singular U factor");
  const MatView xv = x.view();
  if (flag == 'n') {
    swap_rows(xv, 0, nrhs, 0, 0, n, pivots, true);
    for (std::size_t j = 0; j < nrhs; ++j) {
      for (std::size_t k = 0; k < n; ++k) {
        const double v = x(k, j);
        if (v == 0.0) continue;
        for (std::size_t i = k + 1; i < n; ++i) x(i, j) -= v * lu(i, k);
      }
      for (std::size_t k = n; k-- > 0;) {
        if (x(k, j) == 0.0) continue;
        x(k, j) /= lu(k, k);
        const double v = x(k, j);
        for (std::size_t i = 0; i < k; ++i) x(i, j) -= v * lu(i, k);
      }
    }
    return x;
  }
  for (std::size_t j = 0; j < nrhs; ++j) {
    for (std::size_t k = 0; k < n; ++k) {
      double s = x(k, j);
      for (std::size_t i = 0; i < k; ++i) s -= lu(i, k) * x(i, j);
      x(k, j) = s / lu(k, k);
    }
    for (std::size_t k = n; k-- > 0;) {
      double s = x(k, j);
      for (std::size_t i = k + 1; i < n; ++i) s -= lu(i, k) * x(i, j);
      x(k, j) = s;
    }
  }
  swap_rows(xv, 0, nrhs, 0, 0, n, pivots, false);
  return x;
}

LStatus gemm2(ConstMatView a, ConstMatView b, MatView c, std::string_view transa, std::string_view transb,
              double beta) {
  auto transposed = [](std::string_view flag) -> LResult<bool> {
    const std::string_view t = trimmed(flag);
    const char f = t.empty() ? '\0' : static_cast<char>(std::toupper(static_cast<unsigned char>(t[0])));
    if (f != 'N' && f != 'T' && f != 'C') return invalid_input("gemm2 : trans must be 'N', 'T', or 'C'");
    return f != 'N';
  };
  const bool ta = ZTRY(transposed(transa));
  const bool tb = ZTRY(transposed(transb));
  return dgemm_threaded(ta ? a.transposed() : a, tb ? b.transposed() : b, c, 1.0, beta);
}

LStatus lower_dgemm_chunk_job(const LowerProductJob& job, std::size_t group) {
  for (const LowerChunk& chunk : job.groups[group]) {
    const std::size_t cols = std::min(chunk.r1, chunk.c.cols), k = chunk.b.rows;
    ZTRY_VOID(dgemm_threaded(chunk.a, chunk.b.block(0, 0, k, std::min(cols, chunk.b.cols)),
                             chunk.c.block(0, 0, chunk.c.rows, cols), 1.0, 0.0));
  }
  return {};
}

}  // namespace zephra::linalg::team
