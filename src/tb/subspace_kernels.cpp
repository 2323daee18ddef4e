#include "zephra/tb/subspace_kernels.hpp"

#include <cmath>

#include "zephra/support/format.hpp"

namespace zephra::tb {
namespace {

// The contract of a kernel call: every slice long enough for the rows and widths it is read at.
TbStatus need(std::size_t have, std::size_t want, const char* what) {
  if (have < want) return tb_invalid(fmt("subspace kernel {} has {} values, needs {}", what, have, want));
  return {};
}

// max that ignores NaN operands.
double nan_max(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a > b ? a : b;
}

TbStatus check_small(linalg::ConstMatView c, std::size_t rows, std::size_t cols, std::span<const double> lambda,
                     std::size_t m) {
  if (c.rows < rows || c.cols < cols)
    return tb_invalid(fmt("subspace kernel coefficients are {} x {}, need {} x {}", c.rows, c.cols, rows, cols));
  return need(lambda.size(), m, "eigenvalues");
}

}  // namespace

TbStatus subspace_row_product(std::span<const double> a, std::span<const double> b, std::size_t k, std::size_t m,
                              RowRange range, std::span<double> out) {
  ZTRY_VOID(need(a.size(), range.end * k, "left factor"));
  ZTRY_VOID(need(b.size(), k * m, "right factor"));
  ZTRY_VOID(need(out.size(), range.rows() * m, "output"));
  for (std::size_t i = range.first; i < range.end; ++i) {
    double* o = out.data() + (i - range.first) * m;
    for (std::size_t j = 0; j < k; ++j) {
      const double v = a[i * k + j];
      const double* bj = b.data() + j * m;
      std::size_t c = 0;
      for (; c + 4 <= m; c += 4) {
        o[c] += v * bj[c];
        o[c + 1] += v * bj[c + 1];
        o[c + 2] += v * bj[c + 2];
        o[c + 3] += v * bj[c + 3];
      }
      for (; c < m; ++c) o[c] += v * bj[c];
    }
  }
  return {};
}

TbResult<std::vector<double>> subspace_gram_block(std::span<const double> r, std::span<const double> y, std::size_t m,
                                                  RowRange range) {
  ZTRY_VOID(need(r.size(), range.end * m, "left block"));
  ZTRY_VOID(need(y.size(), range.end * m, "right block"));
  std::vector<double> acc(m * m, 0.0);
  for (std::size_t i = range.first; i < range.end; ++i)
    for (std::size_t a = 0; a < m; ++a) {
      const double v = r[i * m + a];
      if (v == 0.0) continue;
      for (std::size_t c = 0; c < m; ++c) acc[a * m + c] += v * y[i * m + c];
    }
  return acc;
}

TbStatus subspace_pair_product(std::span<const double> p, std::span<const double> q, std::span<const double> r,
                               std::size_t d, std::size_t m, RowRange range, std::span<double> out1,
                               std::span<double> out2) {
  ZTRY_VOID(need(p.size(), range.end * d, "first square factor"));
  ZTRY_VOID(need(q.size(), range.end * d, "second square factor"));
  ZTRY_VOID(need(r.size(), d * m, "right factor"));
  ZTRY_VOID(need(out1.size(), range.rows() * m, "first output"));
  ZTRY_VOID(need(out2.size(), range.rows() * m, "second output"));
  for (std::size_t i = range.first; i < range.end; ++i)
    for (std::size_t j = 0; j < d; ++j) {
      const double pv = p[i * d + j], qv = q[i * d + j];
      for (std::size_t c = 0; c < m; ++c) {
        out1[(i - range.first) * m + c] += pv * r[j * m + c];
        out2[(i - range.first) * m + c] += qv * r[j * m + c];
      }
    }
  return {};
}

namespace {

// x, a, s: the three dot products of row i of X, A, B with column c of C.
struct RowDots {
  double x = 0.0, a = 0.0, s = 0.0;
};
RowDots row_dots(const double* x, const double* a, const double* b, linalg::ConstMatView c, std::size_t col,
                 std::size_t m, std::size_t row0 = 0) {
  RowDots d;
  for (std::size_t k = 0; k < m; ++k) {
    const double w = c(row0 + k, col);
    d.x += x[k] * w;
    d.a += a[k] * w;
    d.s += b[k] * w;
  }
  return d;
}

}  // namespace

TbResult<double> subspace_residual_block(std::span<const double> x, std::span<const double> a,
                                         std::span<const double> b, linalg::ConstMatView c,
                                         std::span<const double> lambda, std::size_t m, RowRange range,
                                         std::span<double> y) {
  for (auto [s, what] : {std::pair{x, "vectors"}, {a, "A-image"}, {b, "B-image"}})
    ZTRY_VOID(need(s.size(), range.end * m, what));
  ZTRY_VOID(need(y.size(), range.rows() * m, "output"));
  ZTRY_VOID(check_small(c, m, m, lambda, m));
  double best = 0.0;
  for (std::size_t i = range.first; i < range.end; ++i)
    for (std::size_t col = 0; col < m; ++col) {
      const RowDots d = row_dots(&x[i * m], &a[i * m], &b[i * m], c, col, m);
      y[(i - range.first) * m + col] = d.x;
      const double r = std::fabs(d.a - lambda[col] * d.s);
      if (r > best) best = r;  // a NaN never replaces the maximum
    }
  return best;
}

TbResult<ResidualChunk> subspace_residual_store_block(std::span<const double> x, std::span<const double> a,
                                                      std::span<const double> b, linalg::ConstMatView c,
                                                      std::span<const double> lambda, std::size_t m, RowRange range,
                                                      std::span<double> y, std::span<double> res) {
  for (auto [s, what] : {std::pair{x, "vectors"}, {a, "A-image"}, {b, "B-image"}})
    ZTRY_VOID(need(s.size(), range.end * m, what));
  ZTRY_VOID(need(y.size(), range.rows() * m, "output"));
  ZTRY_VOID(need(res.size(), range.rows() * m, "residual output"));
  ZTRY_VOID(check_small(c, m, m, lambda, m));
  ResidualChunk out{0.0, std::vector<double>(m, 0.0)};
  for (std::size_t i = range.first; i < range.end; ++i)
    for (std::size_t col = 0; col < m; ++col) {
      const RowDots d = row_dots(&x[i * m], &a[i * m], &b[i * m], c, col, m);
      const double r = d.a - lambda[col] * d.s;
      y[(i - range.first) * m + col] = d.x;
      res[(i - range.first) * m + col] = r;
      out.colmax[col] = nan_max(out.colmax[col], std::fabs(r));
      out.max = nan_max(out.max, std::fabs(r));
    }
  return out;
}

TbResult<std::vector<double>> lobpcg_projection_block(std::span<const double> u, std::span<const double> v,
                                                      std::span<const double> t, std::size_t n, std::size_t w,
                                                      RowRange range) {
  ZTRY_VOID(need(u.size(), range.end * n, "first block"));
  ZTRY_VOID(need(v.size(), range.end * w, "second block"));
  ZTRY_VOID(need(t.size(), range.end * w, "image block"));
  const std::size_t bsz = n + w;
  std::vector<double> acc(bsz * bsz, 0.0);
  for (std::size_t i = range.first; i < range.end; ++i) {
    for (std::size_t a = 0; a < n; ++a) {
      const double x = u[i * n + a];
      if (x == 0.0) continue;
      for (std::size_t c = 0; c < w; ++c) acc[a * bsz + n + c] += x * t[i * w + c];
    }
    for (std::size_t a = 0; a < w; ++a) {
      const double x = v[i * w + a];
      if (x == 0.0) continue;
      for (std::size_t c = a; c < w; ++c) acc[(n + a) * bsz + n + c] += x * t[i * w + c];
    }
  }
  return acc;
}

TbResult<ResidualChunk> lobpcg_residual_store_block(std::span<const double> x1, std::span<const double> a1,
                                                    std::span<const double> b1, std::span<const double> x2,
                                                    std::span<const double> a2, std::span<const double> b2,
                                                    linalg::ConstMatView c, std::span<const double> lambda,
                                                    std::size_t m, std::size_t w, RowRange range, LobpcgOutputs out) {
  for (auto [s, what] : {std::pair{x1, "first vectors"}, {a1, "first A-image"}, {b1, "first B-image"}})
    ZTRY_VOID(need(s.size(), range.end * m, what));
  for (auto [s, what] : {std::pair{x2, "second vectors"}, {a2, "second A-image"}, {b2, "second B-image"}})
    ZTRY_VOID(need(s.size(), range.end * w, what));
  for (auto [s, what] : {std::pair{out.x, "vector output"}, {out.a, "A-image output"}, {out.b, "B-image output"},
                         {out.residual, "residual output"}})
    ZTRY_VOID(need(s.size(), range.rows() * m, what));
  ZTRY_VOID(check_small(c, m + w, m, lambda, m));
  ResidualChunk r{0.0, std::vector<double>(m, 0.0)};
  for (std::size_t i = range.first; i < range.end; ++i)
    for (std::size_t col = 0; col < m; ++col) {
      RowDots d = row_dots(&x1[i * m], &a1[i * m], &b1[i * m], c, col, m);
      if (w > 0) {
        const RowDots e = row_dots(&x2[i * w], &a2[i * w], &b2[i * w], c, col, w, m);
        d.x += e.x;
        d.a += e.a;
        d.s += e.s;
      }
      const std::size_t o = (i - range.first) * m + col;
      out.x[o] = d.x;
      out.a[o] = d.a;
      out.b[o] = d.s;
      out.residual[o] = d.a - lambda[col] * d.s;
      r.colmax[col] = nan_max(r.colmax[col], std::fabs(out.residual[o]));
    }
  for (double v : r.colmax) r.max = nan_max(r.max, v);
  return r;
}

}  // namespace zephra::tb
