// Householder reduction of a symmetric matrix to tridiagonal form, T = Q^T A Q, upper storage:
// blocked panels from the right with a rank-2k trailing update, then the unblocked stage.
#include <algorithm>
#include <cmath>
#include <limits>

#include <cblas.h>

#include "pool.hpp"
#include "zephra/linalg/lapack.hpp"
#include "zephra/support/format.hpp"

namespace zephra::linalg {

double dlapy2(double x, double y) {
  if (std::isnan(x)) return x;
  if (std::isnan(y)) return y;
  const double w = std::max(std::fabs(x), std::fabs(y));
  const double z = std::min(std::fabs(x), std::fabs(y));
  if (z == 0.0 || w > std::numeric_limits<double>::max()) return w;
  const double q = z / w;
  return w * std::sqrt(1.0 + q * q);
}

// Three-accumulator Euclidean norm (Blue's algorithm as in the reference BLAS).
double vector_norm2(const double* x, std::size_t n, std::ptrdiff_t stride) {
  if (n == 0) return 0.0;
  constexpr double tsml = 0x1p-511, tbig = 0x1p486, ssml = 0x1p537, sbig = 0x1p-538;
  double asml = 0.0, amed = 0.0, abig = 0.0;
  bool notbig = true;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = x[static_cast<std::ptrdiff_t>(i) * stride];
    const double ax = std::fabs(v);
    if (ax > tbig) {
      abig += (ax * sbig) * (ax * sbig);
      notbig = false;
    } else if (ax < tsml) {
      if (notbig) asml += (ax * ssml) * (ax * ssml);
    } else {
      amed += v * v;
    }
  }
  if (abig > 0.0) {
    if (amed > 0.0 || std::isnan(amed)) abig += (amed * sbig) * sbig;
    return (1.0 / sbig) * std::sqrt(abig);
  }
  if (asml > 0.0) {
    if (amed > 0.0 || std::isnan(amed)) {
      const double a = std::sqrt(amed);
      const double b = std::sqrt(asml) / ssml;
      const double ymax = std::max(a, b), ymin = std::min(a, b);
      const double q = ymin / ymax;
      return std::sqrt(ymax * ymax * (1.0 + q * q));
    }
    return (1.0 / ssml) * std::sqrt(asml);
  }
  return std::sqrt(amed);
}

double householder_reflector(std::size_t m, double& alpha, double* x, std::ptrdiff_t stride) {
  if (m <= 1) return 0.0;
  double xnorm = vector_norm2(x, m - 1, stride);
  if (xnorm == 0.0) return 0.0;
  double beta = -std::copysign(dlapy2(alpha, xnorm), alpha >= 0.0 ? 1.0 : -1.0);
  constexpr double safmin = 0x1p-970, rsafmn = 0x1p970;
  int knt = 0;
  auto scale_x = [&](double f) {
    for (std::size_t i = 0; i + 1 < m; ++i) x[static_cast<std::ptrdiff_t>(i) * stride] *= f;
  };
  if (std::fabs(beta) < safmin) {
    do {
      ++knt;
      scale_x(rsafmn);
      beta *= rsafmn;
      alpha *= rsafmn;
    } while (std::fabs(beta) < safmin && knt < 20);
    xnorm = vector_norm2(x, m - 1, stride);
    beta = -std::copysign(dlapy2(alpha, xnorm), alpha >= 0.0 ? 1.0 : -1.0);
  }
  const double tau = (beta - alpha) / beta;
  const double f = 1.0 / (alpha - beta);
  if (f != 1.0) scale_x(f);
  for (int j = 0; j < knt; ++j) beta *= safmin;
  alpha = beta;
  return tau;
}

LStatus dsymv_backend(ConstMatView a, std::span<const double> x, std::span<double> y, double alpha) {
  const std::size_t n = a.rows;
  if (a.rows != a.cols || x.size() < n || y.size() < n)
    return invalid_input("DSYMV backend: matrix and vector dimensions are inconsistent");
  std::fill(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(n), 0.0);
  if (alpha == 0.0) return {};
  for (std::size_t j = 0; j < n; ++j) {
    const double t1 = alpha * x[j];
    double t2 = 0.0;
    for (std::size_t i = 0; i < j; ++i) {
      const double aij = a(i, j);
      y[i] += t1 * aij;
      t2 += aij * x[i];
    }
    y[j] += alpha * t2 + t1 * a(j, j);
  }
  return {};
}

namespace {

LStatus validate(const char* name, MatView a, std::span<double> d, std::span<double> e, std::span<double> tau) {
  if (a.rows != a.cols) return invalid_input(fmt("{}: matrix must be square", name));
  const std::size_t n = a.rows, need = n == 0 ? 0 : n - 1;
  if (d.size() != n) return invalid_input(fmt("{}: D length {} does not match matrix order {}", name, d.size(), n));
  if (e.size() < need) return invalid_input(fmt("{}: E length {} is less than required {}", name, e.size(), need));
  if (tau.size() < need) return invalid_input(fmt("{}: TAU length {} is less than required {}", name, tau.size(), need));
  return {};
}

}  // namespace

namespace {

// The unblocked stage with caller scratch v (at least n entries), so that the blocked
// reduction reuses its workspace.
LStatus dsytd2_with(MatView a, std::span<double> d, std::span<double> e, std::span<double> tau, double* v) {
  ZTRY_VOID(validate("DSYTD2", a, d, e, tau));
  const std::size_t n = a.rows;
  if (n == 0) return {};
  for (std::size_t c = n - 1; c >= 1; --c) {
    for (std::size_t i = 0; i + 1 < c; ++i) v[i] = a(i, c);
    double alpha = a(c - 1, c);
    const double taui = householder_reflector(c, alpha, v, 1);
    for (std::size_t i = 0; i + 1 < c; ++i) a(i, c) = v[i];
    e[c - 1] = alpha;
    a(c - 1, c) = alpha;
    if (taui != 0.0) {
      a(c - 1, c) = 1.0;
      for (std::size_t i = 0; i < c; ++i) v[i] = a(i, c);
      ZTRY_VOID(dsymv_backend(ConstMatView(a).block(0, 0, c, c), std::span<const double>(v, c),
                              tau.subspan(0, c), taui));
      double dot = 0.0;
      for (std::size_t i = 0; i < c; ++i) dot += tau[i] * v[i];
      const double al = -0.5 * taui * dot;
      for (std::size_t i = 0; i < c; ++i) tau[i] += al * v[i];
      for (std::size_t j = 0; j < c; ++j) {
        if (v[j] == 0.0 && tau[j] == 0.0) continue;
        const double t1 = tau[j], t2 = v[j];
        for (std::size_t q = 0; q <= j; ++q) a(q, j) = a(q, j) - t1 * v[q] - t2 * tau[q];
      }
      a(c - 1, c) = e[c - 1];
    }
    d[c] = a(c, c);
    tau[c - 1] = taui;
  }
  d[0] = a(0, 0);
  return {};
}

}  // namespace

LStatus DSYTD2(MatView a, std::span<double> d, std::span<double> e, std::span<double> tau) {
  std::vector<double> v;
  return DSYTD2(a, d, e, tau, v);
}

LStatus DSYTD2(MatView a, std::span<double> d, std::span<double> e, std::span<double> tau, std::vector<double>& scratch) {
  resize_array(scratch, std::max<std::size_t>(a.rows, 1));
  return dsytd2_with(a, d, e, tau, scratch.data());
}

LStatus DSYTRD(MatView a, std::span<double> d, std::span<double> e, std::span<double> tau, TridiagonalWorkspace& ws) {
  ZTRY_VOID(validate("DSYTRD", a, d, e, tau));
  const std::size_t n = a.rows;
  if (n == 0) return {};
  const std::size_t nb = static_cast<std::size_t>(ilaenv(1, "DSYTRD"));
  std::size_t kk = n;
  if (nb >= 2 && nb < n) {
    const std::size_t nx = std::max<std::size_t>(nb, static_cast<std::size_t>(ilaenv(3, "DSYTRD")));
    const std::size_t over = n > nx ? n - nx : 0;
    kk = n - ((over + nb - 1) / nb) * nb;
  }
  if (kk < n && !a.is_row_major_contiguous())
    return invalid_input("DSYTRD: matrix storage must be contiguous");
  double* A = a.data;
  const std::size_t lda = n;
  // Panels of NB columns from the right; the panel reduces the last NB columns of the
  // leading block of order m.
  for (std::size_t i1 = n - nb + 1; kk < n && i1 >= kk + 1; i1 -= nb) {
    const std::size_t m = i1 + nb - 1;
    resize_scratch_matrix(ws.w, m, nb);
    std::fill(ws.w.data.begin(), ws.w.data.end(), 0.0);
    double* W = ws.w.data.data();
    const std::size_t ldw = nb;
    resize_array(ws.column, m);
    resize_array(ws.product, m);
    resize_array(ws.reflector, m);
    double* col = ws.column.data();
    double* prod = ws.product.data();
    double* v = ws.reflector.data();
    for (std::size_t c = m; c-- > m - nb;) {
      const std::size_t iw = c - (m - nb);
      const std::size_t right = m - c - 1;  // columns c+1..m
      const int ir = static_cast<int>(right), ilda = static_cast<int>(lda), ildw = static_cast<int>(ldw);
      if (c < m - 1) {
        // A[0..=c, c] -= A[0..=c, c+1..m] W[c, iw+1..]^T + W[0..=c, iw+1..] A[c, c+1..m]^T
        const int rows = static_cast<int>(c + 1);
        cblas_dgemv(CblasRowMajor, CblasNoTrans, rows, ir, -1.0, A + c + 1, ilda, W + c * ldw + iw + 1, 1, 0.0, col, 1);
        cblas_dgemv(CblasRowMajor, CblasNoTrans, rows, ir, -1.0, W + iw + 1, ildw, A + c * lda + c + 1, 1, 1.0, col, 1);
        for (std::size_t r = 0; r <= c; ++r) A[r * lda + c] += col[r];
      }
      if (c >= 1) {
        double alpha = A[(c - 1) * lda + c];
        const double t = householder_reflector(c, alpha, A + c, static_cast<std::ptrdiff_t>(lda));
        e[c - 1] = alpha;
        A[(c - 1) * lda + c] = 1.0;
        tau[c - 1] = t;
        for (std::size_t r = 0; r < c; ++r) v[r] = A[r * lda + c];
        const int ic = static_cast<int>(c);
        cblas_dsymv(CblasRowMajor, CblasUpper, ic, 1.0, A, ilda, v, 1, 0.0, col, 1);
        if (c < m - 1) {
          cblas_dgemv(CblasRowMajor, CblasTrans, ic, ir, 1.0, W + iw + 1, ildw, v, 1, 0.0, prod, 1);
          cblas_dgemv(CblasRowMajor, CblasNoTrans, ic, ir, -1.0, A + c + 1, ilda, prod, 1, 1.0, col, 1);
          cblas_dgemv(CblasRowMajor, CblasTrans, ic, ir, 1.0, A + c + 1, ilda, v, 1, 0.0, prod, 1);
          for (std::size_t k = 0; k < right; ++k) W[(c + 1 + k) * ldw + iw] = prod[k];
          cblas_dgemv(CblasRowMajor, CblasNoTrans, ic, ir, -1.0, W + iw + 1, ildw, prod, 1, 1.0, col, 1);
        }
        for (std::size_t r = 0; r < c; ++r) col[r] *= t;
        double dot = 0.0;
        for (std::size_t r = 0; r < c; ++r) dot += col[r] * v[r];
        const double al = -0.5 * t * dot;
        for (std::size_t r = 0; r < c; ++r) W[r * ldw + iw] = col[r] + al * v[r];
      }
    }
    // Trailing update of the leading p x p block: A -= V W^T + W V^T (upper triangle).
    const std::size_t p = i1 - 1;
    const ConstMatView V(A + p, p, nb, static_cast<std::ptrdiff_t>(lda), 1);
    const ConstMatView Wv(W, p, nb, static_cast<std::ptrdiff_t>(ldw), 1);
    if (p < 96 || nb < 8) {
      for (std::size_t r = 0; r < p; ++r)
        for (std::size_t j = r; j < p; ++j) {
          double s = 0.0;
          for (std::size_t k = 0; k < nb; ++k) s += V(r, k) * Wv(j, k) + Wv(r, k) * V(j, k);
          A[r * lda + j] -= s;
        }
    } else {
      cblas_dsyr2k(CblasRowMajor, CblasUpper, CblasNoTrans, static_cast<int>(p), static_cast<int>(nb), -1.0, A + p,
                   static_cast<int>(lda), W, static_cast<int>(ldw), 1.0, A, static_cast<int>(lda));
    }
    for (std::size_t j = p; j < m; ++j) {
      A[(j - 1) * lda + j] = e[j - 1];
      d[j] = A[j * lda + j];
    }
    if (i1 < kk + 1 + nb) break;
  }
  if (kk < n) {
    resize_scratch_matrix(ws.leading, kk, kk);
    for (std::size_t i = 0; i < kk; ++i)
      for (std::size_t j = 0; j < kk; ++j) ws.leading(i, j) = A[i * lda + j];
    resize_array(ws.reflector, std::max(ws.reflector.size(), kk));
    ZTRY_VOID(dsytd2_with(ws.leading.view(), d.subspan(0, kk), e, tau, ws.reflector.data()));
    for (std::size_t i = 0; i < kk; ++i)
      for (std::size_t j = 0; j < kk; ++j) A[i * lda + j] = ws.leading(i, j);
    return {};
  }
  resize_array(ws.reflector, std::max(ws.reflector.size(), n));
  return dsytd2_with(a, d, e, tau, ws.reflector.data());
}

}  // namespace zephra::linalg
