// Tridiagonal reduction, eigenvalues of the tridiagonal matrix and the back-transformation of
// the tight-binding instance, on our own products and the algebra thread team.
#include <algorithm>
#include <cmath>

#include "zephra/linalg/team.hpp"
#include "zephra/support/format.hpp"

namespace zephra::linalg::team {

namespace {

constexpr std::size_t kTile = 64;

std::vector<WorkRange> even_ranges(std::size_t n, std::size_t parts) {
  std::vector<std::uint64_t> weights(n, 1);
  return split_into_ranges(weights, parts);
}

// y(0..c) := A(0..c, 0..c) v with A symmetric and stored in full (both triangles): one dot
// product per row in increasing column order, rows split over the team.
LStatus symmetric_matvec(MatView a, std::size_t c, const double* v, double* y) {
  auto rows = [&](std::size_t lo, std::size_t hi) {
    for (std::size_t r = lo; r < hi; ++r) {
      const double* row = a.ptr(r, 0);
      double s = 0.0;
      if (a.cs == 1)
        for (std::size_t j = 0; j < c; ++j) s += row[j] * v[j];
      else
        for (std::size_t j = 0; j < c; ++j) s += a(r, j) * v[j];
      y[r] = s;
    }
  };
  const std::size_t threads = ZTRY(routine_threads(static_cast<std::uint64_t>(c) * c, 200000, c / 32));
  if (threads < 2) {
    rows(0, c);
    return {};
  }
  const auto ranges = even_ranges(c, threads);
  AlgebraTeam* team = ZTRY(current_algebra_team());
  return run_parallel_cohort(*team, ranges.size(), [&](std::size_t i) -> LStatus {
    rows(ranges[i].first, ranges[i].second);
    return {};
  });
}

// Reduces the last nb columns of the leading order-n block of A (full symmetric storage of
// the not yet reduced part) and fills W so that the rest is updated by A -= V W^T + W V^T.
LStatus latrd_panel(MatView a, std::size_t n, std::size_t nb, std::span<double> e, std::span<double> tau, MatView w,
                    std::vector<double>& tmp, std::vector<double>& ycol) {
  tmp.resize(2 * nb);
  for (std::size_t c = n; c-- > n - nb;) {
    const std::size_t wc = c - (n - nb);
    const std::size_t later = nb - wc - 1;  // panel columns right of c
    if (later > 0) {
      for (std::size_t r = 0; r <= c; ++r) {
        double s = 0.0;
        for (std::size_t q = 0; q < later; ++q) s += a(r, c + 1 + q) * w(c, wc + 1 + q);
        double t = 0.0;
        for (std::size_t q = 0; q < later; ++q) t += w(r, wc + 1 + q) * a(c, c + 1 + q);
        a(r, c) = (a(r, c) - s) - t;
      }
    }
    if (c == 0) break;
    double alpha = a(c - 1, c);
    const double t = householder_reflector(c, alpha, c > 1 ? a.ptr(0, c) : &alpha, a.rs);
    tau[c - 1] = t;
    e[c - 1] = alpha;
    a(c - 1, c) = 1.0;
    // v = A(0..c, c) (contiguous copy in the W column is avoided: read through the view).
    std::vector<double>& vbuf = tmp;
    vbuf.resize(2 * nb + c);
    double* v = vbuf.data() + 2 * nb;
    for (std::size_t r = 0; r < c; ++r) v[r] = a(r, c);
    double* y = w.ptr(0, wc);
    // The column of W is strided; compute into a contiguous buffer first.
    ycol.resize(c);
    ZTRY_VOID(symmetric_matvec(a, c, v, ycol.data()));
    if (later > 0) {
      double* t1 = vbuf.data();
      double* t2 = vbuf.data() + nb;
      for (std::size_t q = 0; q < later; ++q) {
        double s1 = 0.0, s2 = 0.0;
        for (std::size_t r = 0; r < c; ++r) {
          s1 += w(r, wc + 1 + q) * v[r];
          s2 += a(r, c + 1 + q) * v[r];
        }
        t1[q] = s1;
        t2[q] = s2;
      }
      for (std::size_t r = 0; r < c; ++r) {
        double s = 0.0, u = 0.0;
        for (std::size_t q = 0; q < later; ++q) s += a(r, c + 1 + q) * t1[q];
        for (std::size_t q = 0; q < later; ++q) u += w(r, wc + 1 + q) * t2[q];
        ycol[r] = (ycol[r] - s) - u;
      }
    }
    double dot = 0.0;
    for (std::size_t r = 0; r < c; ++r) {
      ycol[r] *= t;
      dot += ycol[r] * v[r];
    }
    const double beta = -0.5 * t * dot;
    for (std::size_t r = 0; r < c; ++r) y[static_cast<std::ptrdiff_t>(r) * w.rs] = ycol[r] + beta * v[r];
  }
  return {};
}

// A(0..m, 0..m) -= V W^T + W V^T on both triangles, V = A(0..m, p..p+nb), W = W(0..m, 0..nb);
// each 64 x 64 tile of the upper triangle is formed once and mirrored, so A stays exactly
// symmetric.
LStatus tiled_update(MatView a, std::size_t m, std::size_t p, std::size_t nb, MatView w, ReductionScratch& ws) {
  const std::size_t tiles = (m + kTile - 1) / kTile;
  const ConstMatView v = ConstMatView(a).block(0, p, m, nb);
  const ConstMatView wv = ConstMatView(w).block(0, 0, m, nb);
  auto column = [&](std::size_t tj, std::vector<double>& buf) {
    buf.resize(kTile * kTile);
    const std::size_t j0 = tj * kTile, jn = std::min(kTile, m - j0);
    for (std::size_t ti = 0; ti <= tj; ++ti) {
      const std::size_t i0 = ti * kTile, in = std::min(kTile, m - i0);
      MatView t(buf.data(), in, jn);
      strided_gemm_kernel(v.block(i0, 0, in, nb), wv.block(j0, 0, jn, nb).transposed(), t, 1.0, 0.0);
      strided_gemm_kernel(wv.block(i0, 0, in, nb), v.block(j0, 0, jn, nb).transposed(), t, 1.0, 1.0);
      for (std::size_t i = 0; i < in; ++i)
        for (std::size_t j = 0; j < jn; ++j) {
          if (ti == tj && j < i) continue;
          const double x = a(i0 + i, j0 + j) - t(i, j);
          a(i0 + i, j0 + j) = x;
          a(j0 + j, i0 + i) = x;
        }
    }
  };
  const std::uint64_t work = static_cast<std::uint64_t>(m) * m * nb;
  const std::size_t threads = ZTRY(routine_threads(work, 300000, tiles));
  if (ws.tiles.size() < std::max<std::size_t>(threads, 1)) ws.tiles.resize(std::max<std::size_t>(threads, 1));
  if (threads < 2) {
    for (std::size_t tj = 0; tj < tiles; ++tj) column(tj, ws.tiles[0]);
    return {};
  }
  std::vector<std::uint64_t> weights(tiles);
  for (std::size_t tj = 0; tj < tiles; ++tj) weights[tj] = tj + 1;
  const auto ranges = split_into_ranges(weights, threads);
  AlgebraTeam* team = ZTRY(current_algebra_team());
  return run_parallel_cohort(*team, ranges.size(), [&](std::size_t i) -> LStatus {
    for (std::size_t tj = ranges[i].first; tj < ranges[i].second; ++tj) column(tj, ws.tiles[i]);
    return {};
  });
}

}  // namespace

LStatus DSYTRD(MatView a, std::span<double> d, std::span<double> e, std::span<double> tau, ReductionScratch& ws) {
  if (a.rows != a.cols) return invalid_input("DSYTRD: matrix must be square");
  const std::size_t n = a.rows, need = n == 0 ? 0 : n - 1;
  if (d.size() != n) return invalid_input(fmt("DSYTRD: D length {} does not match matrix order {}", d.size(), n));
  if (e.size() < need) return invalid_input(fmt("DSYTRD: E length {} is less than required {}", e.size(), need));
  if (tau.size() < need) return invalid_input(fmt("DSYTRD: TAU length {} is less than required {}", tau.size(), need));
  if (n == 0) return {};
  const std::size_t nb = static_cast<std::size_t>(ilaenv(1, "DSYTRD"));
  std::size_t kk = n;
  if (nb >= 2 && nb < n) {
    const std::size_t nx = std::max<std::size_t>(nb, static_cast<std::size_t>(ilaenv(3, "DSYTRD")));
    if (nx < n) kk = n - ((n - nx + nb - 1) / nb) * nb;
  }
  if (kk < n) {
    // The not yet reduced leading block is kept in full symmetric storage, so the panel's
    // matrix-vector products read whole rows.
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < i; ++j) a(i, j) = a(j, i);
    resize_scratch_matrix(ws.w, n, nb);
    for (std::size_t i0 = n - nb;; i0 -= nb) {
      std::fill(ws.w.data.begin(), ws.w.data.end(), 0.0);
      ZTRY_VOID(latrd_panel(a, i0 + nb, nb, e, tau, ws.w.view(), ws.column, ws.product));
      ZTRY_VOID(tiled_update(a, i0, i0, nb, ws.w.view(), ws));
      for (std::size_t j = i0; j < i0 + nb; ++j) {
        a(j - 1, j) = e[j - 1];
        d[j] = a(j, j);
      }
      if (i0 < kk + nb) break;
    }
  }
  return DSYTD2(a.block(0, 0, kk, kk), d.subspan(0, kk), e.subspan(0, kk - 1), tau.subspan(0, kk - 1));
}

}  // namespace zephra::linalg::team
