// Blocked triangular solve with many right-hand sides, serial or in column chunks on the pool.
#include <algorithm>
#include <cmath>

#include "pool.hpp"
#include "zephra/linalg/lapack.hpp"

namespace zephra::linalg {

namespace {

constexpr std::size_t kChunk = 48;  // right-hand-side columns per chunk
constexpr std::size_t kBlock = 32;  // rows per diagonal block

// Factor access: either the caller's view or the dense row-major copy of the parallel path.
struct Factor {
  const double* data;
  std::ptrdiff_t rs, cs;
  double operator()(std::size_t i, std::size_t j) const {
    return data[static_cast<std::ptrdiff_t>(i) * rs + static_cast<std::ptrdiff_t>(j) * cs];
  }
};

// One chunk of columns [c0, c0 + nc). inv(k) gives the reciprocal pivot of row k, or an
// error for a zero pivot (serial path only; the parallel path has checked them already).
template <class Inverse>
LStatus solve_chunk(const Product& prod, const Factor& u, std::size_t n, MatView x, std::size_t c0, std::size_t nc, bool transposed,
                    Inverse&& inverse, double* diag_inv, double* blk) {
  auto solved_pack = [&](std::size_t w, std::size_t b) {
    for (std::size_t t = 0; t < b; ++t)
      for (std::size_t j = 0; j < nc; ++j) blk[t * kChunk + j] = x(w + t, c0 + j);
  };
  if (transposed) {
    for (std::size_t w = 0; w < n; w += kBlock) {
      const std::size_t b = std::min(kBlock, n - w);
      for (std::size_t i = 0; i < b; ++i) ZTRY_VOID(inverse(w + i, diag_inv[i]));
      for (std::size_t i = 0; i < b; ++i)
        for (std::size_t j = 0; j < nc; ++j) {
          double s = x(w + i, c0 + j);
          for (std::size_t t = 0; t < i; ++t) s -= u(w + t, w + i) * x(w + t, c0 + j);
          x(w + i, c0 + j) = diag_inv[i] * s;
        }
      solved_pack(w, b);
      // Rows below the block: X[w+b.., chunk] -= U[w..w+b, w+b..]^T * Xblock, one product.
      if (w + b < n) {
        const ConstMatView ut = ConstMatView(u.data + static_cast<std::ptrdiff_t>(w) * u.rs +
                                                 static_cast<std::ptrdiff_t>(w + b) * u.cs,
                                             b, n - w - b, u.rs, u.cs)
                                    .transposed();
        ZTRY_VOID(prod.dgemm(ut, ConstMatView(blk, b, nc, kChunk, 1), x.block(w + b, c0, n - w - b, nc), -1.0, 1.0));
      }
    }
  } else {
    std::size_t end = n;
    while (end > 0) {
      const std::size_t b = std::min(kBlock, end);
      const std::size_t e = end - b;
      for (std::size_t i = 0; i < b; ++i) ZTRY_VOID(inverse(e + i, diag_inv[i]));
      for (std::size_t ii = b; ii-- > 0;)
        for (std::size_t j = 0; j < nc; ++j) {
          double s = x(e + ii, c0 + j);
          for (std::size_t t = ii + 1; t < b; ++t) s -= u(e + ii, e + t) * x(e + t, c0 + j);
          x(e + ii, c0 + j) = diag_inv[ii] * s;
        }
      solved_pack(e, b);
      // Rows above the block: X[0..e, chunk] -= U[0..e, e..e+b] * Xblock.
      if (e > 0) {
        const ConstMatView ua(u.data + static_cast<std::ptrdiff_t>(e) * u.cs, e, b, u.rs, u.cs);
        ZTRY_VOID(prod.dgemm(ua, ConstMatView(blk, b, nc, kChunk, 1), x.block(0, c0, e, nc), -1.0, 1.0));
      }
      end = e;
    }
  }
  return {};
}

LStatus trsm_serial(const Product& prod, ConstMatView u, MatView x, bool transposed,
                    std::optional<std::span<const double>> dinv, TrsmScratch& sc) {
  const std::size_t n = u.rows, d = x.cols;
  const Factor f{u.data, u.rs, u.cs};
  auto inverse = [&](std::size_t k, double& out) -> LStatus {
    const double v = dinv ? (*dinv)[k] : u(k, k);
    if (v == 0.0) return numerical_error("trsm: singular triangular matrix");
    out = dinv ? v : 1.0 / v;
    return {};
  };
  for (std::size_t c0 = 0; c0 < d; c0 += kChunk) {
    const std::size_t nc = std::min(kChunk, d - c0);
    ZTRY_VOID(solve_chunk(prod, f, n, x, c0, nc, transposed, inverse, sc.diag_inverse.data(), sc.solved_block.data()));
  }
  return {};
}

}  // namespace

TrsmScratch::TrsmScratch() : factor_panel(2048, 0.0), solved_block(1536, 0.0), diag_inverse(32, 0.0) {}

LStatus trsm(ConstMatView u, MatView x, bool transposed, std::optional<std::span<const double>> dinv,
             TrsmScratch& sc, const Executor& exec, const Product& prod) {
  if (u.rows != u.cols) return invalid_input("trsm: triangular matrix must be square");
  const std::size_t n = u.rows, d = x.cols;
  if (x.rows != n) return invalid_input("trsm: rhs row count does not match matrix size");
  if (dinv && dinv->size() != n) return invalid_input("trsm: diagonal inverse length does not match matrix size");
  if (n == 0 || d == 0) return {};
  const std::size_t chunks = (d + kChunk - 1) / kChunk;
  unsigned __int128 w128 = static_cast<unsigned __int128>(n) * n * d;
  const std::uint64_t work = w128 > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(w128);
  if (chunks < 2 || work <= 1499999) return trsm_serial(prod, u, x, transposed, dinv, sc);
  const std::size_t h = ZTRY(exec.setting_threads("TB_TRSM_THREADS", work, 500000, chunks));
  if (h < 2) return trsm_serial(prod, u, x, transposed, dinv, sc);

  const std::size_t tasks_wanted = std::max<std::size_t>(std::min(chunks, h), 1);
  const std::size_t width = (d + tasks_wanted - 1) / tasks_wanted;
  const std::size_t tasks = (d + width - 1) / width;
  std::size_t nn;
  if (__builtin_mul_overflow(n, n, &nn)) return invalid_input("trsm: triangular matrix size exceeds addressable memory");
  if (sc.dense.size() < nn) sc.dense.resize(nn, 0.0);
  if (sc.inverse.size() < n) sc.inverse.resize(n, 0.0);
  while (sc.panels.size() < tasks) sc.panels.emplace_back(1536, 0.0);
  bool zero = false;
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t c = j; c < n; ++c) sc.dense[j * n + c] = u(j, c);
    const double v = dinv ? (*dinv)[j] : u(j, j);
    if (v == 0.0) zero = true;
    sc.inverse[j] = v == 0.0 ? 0.0 : (dinv ? v : 1.0 / v);
  }
  if (zero) return trsm_serial(prod, u, x, transposed, dinv, sc);
  const Factor f{sc.dense.data(), static_cast<std::ptrdiff_t>(n), 1};
  auto inverse = [&](std::size_t k, double& out) -> LStatus {
    out = sc.inverse[k];
    return {};
  };
  exec.run_tasks(tasks, [&](std::size_t t) {
    const std::size_t c_begin = t * width, c_end = std::min(d, c_begin + width);
    double diag[kBlock];
    double* blk = sc.panels[t].data();
    for (std::size_t c0 = c_begin; c0 < c_end; c0 += kChunk) {
      const std::size_t nc = std::min(kChunk, c_end - c0);
      (void)solve_chunk(prod, f, n, x, c0, nc, transposed, inverse, diag, blk);
    }
  });
  return {};
}

}  // namespace zephra::linalg
