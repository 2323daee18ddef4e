// Blocked triangular solve with many right-hand sides, serial or in column chunks on the pool.
#include <algorithm>
#include <cmath>

#include "pool.hpp"
#include "zephra/linalg/lapack.hpp"

namespace zephra::linalg {

namespace {

constexpr std::size_t kChunk = 48;  // right-hand-side columns per chunk
constexpr std::size_t kBlock = 32;  // rows per diagonal block
constexpr std::size_t kPanel = 64;  // rows per update panel

// Factor access: either the caller's view or the dense row-major copy of the parallel path.
struct Factor {
  const double* data;
  std::ptrdiff_t rs, cs;
  double operator()(std::size_t i, std::size_t j) const {
    return data[static_cast<std::ptrdiff_t>(i) * rs + static_cast<std::ptrdiff_t>(j) * cs];
  }
};

// X[r, cols] -= sum_t F(r, t) * blk[t, cols] for the rows of one panel.
// f(r_local, t) gives the factor entry; blk holds b solved rows with kChunk slots each.
template <class FactorAt>
void panel_update(MatView x, std::size_t r0, std::size_t nr, std::size_t c0, std::size_t nc, std::size_t b,
                  FactorAt&& f, const double* blk) {
  std::size_t r = 0;
  for (; r + 4 <= nr; r += 4) {
    for (std::size_t j = 0; j < nc; ++j) {
      double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
      for (std::size_t t = 0; t < b; ++t) {
        const double v = blk[t * kChunk + j];
        s0 += f(r, t) * v;
        s1 += f(r + 1, t) * v;
        s2 += f(r + 2, t) * v;
        s3 += f(r + 3, t) * v;
      }
      x(r0 + r, c0 + j) -= s0;
      x(r0 + r + 1, c0 + j) -= s1;
      x(r0 + r + 2, c0 + j) -= s2;
      x(r0 + r + 3, c0 + j) -= s3;
    }
  }
  for (; r < nr; ++r)
    for (std::size_t j = 0; j < nc; ++j) {
      double s = 0;
      for (std::size_t t = 0; t < b; ++t) s += f(r, t) * blk[t * kChunk + j];
      x(r0 + r, c0 + j) -= s;
    }
}

// One chunk of columns [c0, c0 + nc). inv(k) gives the reciprocal pivot of row k, or an
// error for a zero pivot (serial path only; the parallel path has checked them already).
template <class Inverse>
LStatus solve_chunk(const Factor& u, std::size_t n, MatView x, std::size_t c0, std::size_t nc, bool transposed,
                    Inverse&& inverse, double* diag_inv, double* factor_panel, double* blk, bool pack_factor) {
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
      for (std::size_t r0 = w + b; r0 < n; r0 += kPanel) {
        const std::size_t nr = std::min(kPanel, n - r0);
        if (pack_factor) {
          for (std::size_t r = 0; r < nr; ++r)
            for (std::size_t t = 0; t < b; ++t) factor_panel[r * kBlock + t] = u(w + t, r0 + r);
          panel_update(x, r0, nr, c0, nc, b, [&](std::size_t r, std::size_t t) { return factor_panel[r * kBlock + t]; },
                       blk);
        } else {
          panel_update(x, r0, nr, c0, nc, b, [&](std::size_t r, std::size_t t) { return u(w + t, r0 + r); }, blk);
        }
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
      for (std::size_t r0 = 0; r0 < e; r0 += kPanel) {
        const std::size_t nr = std::min(kPanel, e - r0);
        if (pack_factor) {
          for (std::size_t r = 0; r < nr; ++r)
            for (std::size_t t = 0; t < b; ++t) factor_panel[r * kBlock + t] = u(r0 + r, e + t);
          panel_update(x, r0, nr, c0, nc, b, [&](std::size_t r, std::size_t t) { return factor_panel[r * kBlock + t]; },
                       blk);
        } else {
          panel_update(x, r0, nr, c0, nc, b, [&](std::size_t r, std::size_t t) { return u(r0 + r, e + t); }, blk);
        }
      }
      end = e;
    }
  }
  return {};
}

LStatus trsm_serial(ConstMatView u, MatView x, bool transposed, std::optional<std::span<const double>> dinv,
                    TrsmScratch& sc) {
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
    ZTRY_VOID(solve_chunk(f, n, x, c0, nc, transposed, inverse, sc.diag_inverse.data(), sc.factor_panel.data(),
                          sc.solved_block.data(), true));
  }
  return {};
}

}  // namespace

TrsmScratch::TrsmScratch() : factor_panel(2048, 0.0), solved_block(1536, 0.0), diag_inverse(32, 0.0) {}

LStatus trsm(ConstMatView u, MatView x, bool transposed, std::optional<std::span<const double>> dinv,
             TrsmScratch& sc) {
  if (u.rows != u.cols) return invalid_input("trsm: triangular matrix must be square");
  const std::size_t n = u.rows, d = x.cols;
  if (x.rows != n) return invalid_input("trsm: rhs row count does not match matrix size");
  if (dinv && dinv->size() != n) return invalid_input("trsm: diagonal inverse length does not match matrix size");
  if (n == 0 || d == 0) return {};
  const std::size_t chunks = (d + kChunk - 1) / kChunk;
  unsigned __int128 w128 = static_cast<unsigned __int128>(n) * n * d;
  const std::uint64_t work = w128 > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(w128);
  if (chunks < 2 || work <= 1499999) return trsm_serial(u, x, transposed, dinv, sc);
  const std::size_t h = ZTRY(resolve_pool_threads("TB_TRSM_THREADS", work, 500000, chunks));
  if (h < 2) return trsm_serial(u, x, transposed, dinv, sc);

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
  if (zero) return trsm_serial(u, x, transposed, dinv, sc);
  const Factor f{sc.dense.data(), static_cast<std::ptrdiff_t>(n), 1};
  auto inverse = [&](std::size_t k, double& out) -> LStatus {
    out = sc.inverse[k];
    return {};
  };
  detail::PoolExecutor::run_tasks(tasks, [&](std::size_t t) {
    const std::size_t c_begin = t * width, c_end = std::min(d, c_begin + width);
    double diag[kBlock];
    double* blk = sc.panels[t].data();
    for (std::size_t c0 = c_begin; c0 < c_end; c0 += kChunk) {
      const std::size_t nc = std::min(kChunk, c_end - c0);
      (void)solve_chunk(f, n, x, c0, nc, transposed, inverse, diag, nullptr, blk, false);
    }
  });
  return {};
}

}  // namespace zephra::linalg
