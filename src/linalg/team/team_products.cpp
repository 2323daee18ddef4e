// Our own strided matrix product and its split into slabs over the algebra thread team.
//
// The kernel accumulates every entry of C over k in increasing order (k-blocks only store the
// running sum and resume it), so a slab split changes which thread computes an entry, never
// its bits.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "zephra/linalg/products.hpp"
#include "zephra/linalg/team.hpp"

namespace zephra::linalg::team {

namespace {

constexpr std::size_t kMr = 4;    // rows of the register tile
constexpr std::size_t kNr = 8;    // columns of the register tile
constexpr std::size_t kKc = 256;  // k-block
constexpr std::size_t kNc = 512;  // columns packed per k-block

struct KernelScratch {
  std::vector<double> b;    // kKc x kNc, panels of kNr columns
  std::vector<double> a;    // kMr x kKc
  std::vector<double> acc;  // m x n running sums
};

KernelScratch& scratch() {
  thread_local KernelScratch s;
  return s;
}

void scale_matrix(MatView c, double beta) {
  if (beta == 1.0) return;
  if (c.is_row_major_contiguous()) {
    double* p = c.data;
    const std::size_t total = c.rows * c.cols;
    if (beta == 0.0)
      std::fill(p, p + total, 0.0);
    else
      for (std::size_t i = 0; i < total; ++i) p[i] *= beta;
    return;
  }
  for (std::size_t i = 0; i < c.rows; ++i)
    for (std::size_t j = 0; j < c.cols; ++j) c(i, j) = beta == 0.0 ? 0.0 : beta * c(i, j);
}

// acc[r][0..nr) += sum over kk of a[kk][r] * b[kk][0..nr), for a packed kMr x kc strip of A and
// a packed kc x kNr panel of B. Wider vector units only widen the loop over the tile's
// columns; every entry still takes its products in k order, rounded one by one (no fused
// multiply-add), so each variant gives the same bits.
__attribute__((target_clones("avx512f", "avx2", "default"))) void micro_tile(std::size_t kc, const double* a,
                                                                             const double* b, double* acc,
                                                                             std::size_t ldacc, std::size_t mr,
                                                                             std::size_t nr, bool resume) {
  double t[kMr][kNr];
  for (std::size_t r = 0; r < kMr; ++r)
    for (std::size_t q = 0; q < kNr; ++q) t[r][q] = resume && r < mr && q < nr ? acc[r * ldacc + q] : 0.0;
  for (std::size_t kk = 0; kk < kc; ++kk) {
    const double* bk = b + kk * kNr;
    const double* ak = a + kk * kMr;
    for (std::size_t r = 0; r < kMr; ++r) {
      const double ar = ak[r];
      for (std::size_t q = 0; q < kNr; ++q) t[r][q] += ar * bk[q];
    }
  }
  for (std::size_t r = 0; r < mr; ++r)
    for (std::size_t q = 0; q < nr; ++q) acc[r * ldacc + q] = t[r][q];
}

// c := alpha sum + beta c; beta 0 never reads c.
inline void finish(double& c, double sum, double alpha, double beta) {
  const double v = alpha * sum;
  c = beta == 0.0 ? v : v + beta * c;
}

char upper_flag(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

void strided_gemm_kernel(ConstMatView a, ConstMatView b, MatView c, double alpha, double beta) {
  const std::size_t m = c.rows, n = c.cols, k = a.cols;
  if (m == 0 || n == 0) return;
  if (alpha == 0.0 || k == 0) {
    scale_matrix(c, beta);
    return;
  }
  // A narrow C is formed as C^T = B^T A^T: the same products (a b = b a exactly) summed in
  // the same k order, but with the long dimension in the register tile's columns.
  if (n < 2 * kNr && m > n) {
    strided_gemm_kernel(b.transposed(), a.transposed(), c.transposed(), alpha, beta);
    return;
  }
  KernelScratch& s = scratch();
  // With a single k-block every register tile holds its entries' complete sums and is
  // finished in place; longer sums resume from the running-sum buffer.
  const bool single = k <= kKc;
  if (!single) s.acc.assign(m * n, 0.0);
  s.b.resize(kKc * kNc);
  s.a.resize(kMr * kKc);
  for (std::size_t k0 = 0; k0 < k; k0 += kKc) {
    const std::size_t kc = std::min(kKc, k - k0);
    for (std::size_t j0 = 0; j0 < n; j0 += kNc) {
      const std::size_t nc = std::min(kNc, n - j0);
      // Pack B(k0.., j0..) into panels of kNr columns, zero-padded.
      for (std::size_t p = 0; p < nc; p += kNr) {
        double* panel = s.b.data() + p * kc;
        const std::size_t w = std::min(kNr, nc - p);
        for (std::size_t kk = 0; kk < kc; ++kk) {
          const double* bk = b.ptr(k0 + kk, j0 + p);
          double* dst = panel + kk * kNr;
          if (w == kNr && b.cs == 1) {
            for (std::size_t q = 0; q < kNr; ++q) dst[q] = bk[q];
          } else {
            for (std::size_t q = 0; q < w; ++q) dst[q] = bk[static_cast<std::ptrdiff_t>(q) * b.cs];
            for (std::size_t q = w; q < kNr; ++q) dst[q] = 0.0;
          }
        }
      }
      for (std::size_t i0 = 0; i0 < m; i0 += kMr) {
        const std::size_t mr = std::min(kMr, m - i0);
        for (std::size_t kk = 0; kk < kc; ++kk)
          for (std::size_t r = 0; r < kMr; ++r) s.a[kk * kMr + r] = r < mr ? a(i0 + r, k0 + kk) : 0.0;
        for (std::size_t p = 0; p < nc; p += kNr) {
          const std::size_t nr = std::min(kNr, nc - p);
          if (single) {
            double t[kMr * kNr];
            micro_tile(kc, s.a.data(), s.b.data() + p * kc, t, kNr, mr, nr, false);
            for (std::size_t r = 0; r < mr; ++r) {
              double* cr = c.ptr(i0 + r, j0 + p);
              const double* tr = t + r * kNr;
              if (c.cs == 1 && beta == 0.0) {
                for (std::size_t q = 0; q < nr; ++q) cr[q] = alpha * tr[q];
              } else if (c.cs == 1) {
                for (std::size_t q = 0; q < nr; ++q) cr[q] = alpha * tr[q] + beta * cr[q];
              } else {
                for (std::size_t q = 0; q < nr; ++q) finish(cr[static_cast<std::ptrdiff_t>(q) * c.cs], tr[q], alpha, beta);
              }
            }
          } else {
            micro_tile(kc, s.a.data(), s.b.data() + p * kc, s.acc.data() + i0 * n + j0 + p, n, mr, nr, true);
          }
        }
      }
    }
  }
  if (single) return;
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < n; ++j) finish(c(i, j), s.acc[i * n + j], alpha, beta);
}

LStatus dgemm_threaded(ConstMatView a, ConstMatView b, MatView c, double alpha, double beta) {
  if (b.cols != c.cols || c.rows != a.rows || b.rows != a.cols)
    return invalid_input("DGEMM backend: matrix dimensions are inconsistent");
  const std::size_t m = c.rows, n = c.cols, k = a.cols;
  if (m == 0 || n == 0) return {};
  if (alpha == 0.0 || k == 0) {
    strided_gemm_kernel(a, b, c, alpha, beta);
    return {};
  }
  std::uint64_t mn = 0, mnk = 0;
  const bool fits = !__builtin_mul_overflow(static_cast<std::uint64_t>(m), static_cast<std::uint64_t>(n), &mn) &&
                    !__builtin_mul_overflow(mn, static_cast<std::uint64_t>(k), &mnk);
  std::size_t threads = 1;
  if (fits && mnk >= 900000 && (m >= 16 || n >= 32)) threads = ZTRY(routine_threads(mnk, 300000, UINT64_MAX));
  if (threads >= 2) {
    // Row slabs make every worker pack all of B, column slabs all of A: a wide C (n > m) is
    // split into column slabs once they are enough for the team, and any C into whichever
    // slabs are more numerous when row slabs are too few.
    std::size_t w = m / 8, block = 8;
    bool rows = true;
    const std::size_t v = n / 16;
    if (w < threads ? v > w : (n > m && v >= threads)) {
      w = v;
      block = 16;
      rows = false;
    }
    if (w >= 2) {
      const std::size_t parts = std::min(w, threads);
      const std::size_t full = rows ? m : n;
      auto bound = [&](std::size_t i) { return i == parts ? full : (i * w / parts) * block; };
      AlgebraTeam* team = ZTRY(current_algebra_team());
      return run_parallel_cohort(*team, parts, [&](std::size_t i) -> LStatus {
        const std::size_t lo = bound(i), hi = bound(i + 1);
        if (rows)
          strided_gemm_kernel(a.block(lo, 0, hi - lo, k), b, c.block(lo, 0, hi - lo, n), alpha, beta);
        else
          strided_gemm_kernel(a, b.block(0, lo, k, hi - lo), c.block(0, lo, m, hi - lo), alpha, beta);
        return {};
      });
    }
  }
  strided_gemm_kernel(a, b, c, alpha, beta);
  return {};
}

const Product& team_product() {
  class TeamProduct final : public Product {
   public:
    LStatus dgemm(ConstMatView a, ConstMatView b, MatView c, double alpha, double beta) const override {
      return dgemm_threaded(a, b, c, alpha, beta);
    }
  };
  static const TeamProduct product;
  return product;
}

LStatus DGEMM(char transa, char transb, std::size_t m, std::size_t n, std::size_t k, double alpha, ConstMatView a,
              ConstMatView b, double beta, MatView c) {
  return linalg::DGEMM(upper_flag(transa), upper_flag(transb), m, n, k, a, b, alpha, beta, c, team_product());
}

LStatus DTRMM(char side, char uplo, char transa, char diag, std::size_t m, std::size_t n, double alpha,
              ConstMatView a, MatView b) {
  // Side "R" asks the executor for dtrmm_row_parts(m, m n n / 2, 32,000,000) row slabs.
  return linalg::DTRMM(side, uplo, transa, diag, m, n, a, alpha, b, team_executor());
}

LResult<std::size_t> dtrmm_row_parts(std::size_t cap, std::uint64_t work, std::uint64_t grain) {
  if (work < grain || cap <= 1) return std::size_t{1};
  return routine_threads(work, grain, cap);
}

}  // namespace zephra::linalg::team
