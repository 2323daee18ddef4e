// Self-contained serial solvers for small problems: the symmetric eigensolver of Householder
// tridiagonalisation (tred2) and implicit QL (tql2) after Wilkinson and Reinsch, and a dense
// linear solve by LU with partial pivoting.
#include <cmath>

#include "zephra/linalg/eigen.hpp"

namespace zephra::linalg {

namespace {

constexpr double kEps = 0x1p-52;

void tred2(Matrix& v, std::vector<double>& d, std::vector<double>& e) {
  const std::size_t n = v.rows;
  for (std::size_t j = 0; j < n; ++j) d[j] = v(n - 1, j);
  for (std::size_t i = n - 1; i > 0; --i) {
    double scale = 0.0, h = 0.0;
    for (std::size_t k = 0; k < i; ++k) scale += std::fabs(d[k]);
    if (scale == 0.0) {
      e[i] = d[i - 1];
      for (std::size_t j = 0; j < i; ++j) {
        d[j] = v(i - 1, j);
        v(i, j) = 0.0;
        v(j, i) = 0.0;
      }
    } else {
      for (std::size_t k = 0; k < i; ++k) {
        d[k] /= scale;
        h += d[k] * d[k];
      }
      double f = d[i - 1];
      double g = std::sqrt(h);
      if (f > 0) g = -g;
      e[i] = scale * g;
      h -= f * g;
      d[i - 1] = f - g;
      for (std::size_t j = 0; j < i; ++j) e[j] = 0.0;
      for (std::size_t j = 0; j < i; ++j) {
        f = d[j];
        v(j, i) = f;
        g = e[j] + v(j, j) * f;
        for (std::size_t k = j + 1; k < i; ++k) {
          g += v(k, j) * d[k];
          e[k] += v(k, j) * f;
        }
        e[j] = g;
      }
      f = 0.0;
      for (std::size_t j = 0; j < i; ++j) {
        e[j] /= h;
        f += e[j] * d[j];
      }
      const double hh = f / (h + h);
      for (std::size_t j = 0; j < i; ++j) e[j] -= hh * d[j];
      for (std::size_t j = 0; j < i; ++j) {
        f = d[j];
        g = e[j];
        for (std::size_t k = j; k < i; ++k) v(k, j) -= (f * e[k] + g * d[k]);
        d[j] = v(i - 1, j);
        v(i, j) = 0.0;
      }
    }
    d[i] = h;
  }
  for (std::size_t i = 0; i + 1 < n; ++i) {
    v(n - 1, i) = v(i, i);
    v(i, i) = 1.0;
    const double h = d[i + 1];
    if (h != 0.0) {
      for (std::size_t k = 0; k <= i; ++k) d[k] = v(k, i + 1) / h;
      for (std::size_t j = 0; j <= i; ++j) {
        double g = 0.0;
        for (std::size_t k = 0; k <= i; ++k) g += v(k, i + 1) * v(k, j);
        for (std::size_t k = 0; k <= i; ++k) v(k, j) -= g * d[k];
      }
    }
    for (std::size_t k = 0; k <= i; ++k) v(k, i + 1) = 0.0;
  }
  for (std::size_t j = 0; j < n; ++j) {
    d[j] = v(n - 1, j);
    v(n - 1, j) = 0.0;
  }
  v(n - 1, n - 1) = 1.0;
  e[0] = 0.0;
}

}  // namespace

LStatus tridiagonal_ql_in_place(std::vector<double>& d, std::vector<double>& e, Matrix& v) {
  const std::size_t n = d.size();
  if (n == 0) return {};
  for (std::size_t i = 1; i < n; ++i) e[i - 1] = e[i];
  e[n - 1] = 0.0;
  double f = 0.0, tst1 = 0.0;
  for (std::size_t l = 0; l < n; ++l) {
    const double t = std::fabs(d[l]) + std::fabs(e[l]);
    if (t > tst1) tst1 = t;  // a NaN sum leaves tst1 unchanged
    std::size_t m = l;
    while (m < n) {
      if (std::fabs(e[m]) <= kEps * tst1) break;
      ++m;
    }
    if (m >= n) m = n - 1;
    if (m > l) {
      int sweeps = 0;
      do {
        if (sweeps == 512) return numerical_error("tridiagonal_ql_in_place: iteration did not converge");
        ++sweeps;
        double g = d[l];
        double p = (d[l + 1] - g) / (2.0 * e[l]);
        double r = std::hypot(p, 1.0);
        if (p < 0) r = -r;
        d[l] = e[l] / (p + r);
        d[l + 1] = e[l] * (p + r);
        const double dl1 = d[l + 1];
        double h = g - d[l];
        for (std::size_t i = l + 2; i < n; ++i) d[i] -= h;
        f += h;
        p = d[m];
        double c = 1.0, c2 = 1.0, c3 = 1.0;
        const double el1 = e[l + 1];
        double s = 0.0, s2 = 0.0;
        for (std::size_t i = m; i-- > l;) {
          c3 = c2;
          c2 = c;
          s2 = s;
          g = c * e[i];
          h = c * p;
          r = std::hypot(p, e[i]);
          e[i + 1] = s * r;
          s = e[i] / r;
          c = p / r;
          p = c * d[i] - s * g;
          d[i + 1] = h + s * (c * g + s * d[i]);
          for (std::size_t k = 0; k < n; ++k) {
            const double t2 = v(k, i + 1);
            v(k, i + 1) = s * v(k, i) + c * t2;
            v(k, i) = c * v(k, i) - s * t2;
          }
        }
        p = -s * s2 * c3 * el1 * e[l] / dl1;
        e[l] = s * p;
        d[l] = c * p;
      } while (!(std::fabs(e[l]) <= kEps * tst1));
    }
    d[l] = d[l] + f;
    e[l] = 0.0;
  }
  sort_eigenpairs(d, v.view());
  return {};
}

LResult<SymmetricEigenpairs> symmetric_eigenpairs_upper(ConstMatView a) {
  const std::size_t n = a.rows;
  SymmetricEigenpairs out;
  out.eigenvectors = Matrix(n, n);
  copy_symmetric_upper(a, out.eigenvectors);
  out.eigenvalues.assign(n, 0.0);
  std::vector<double> e(n, 0.0);
  tred2(out.eigenvectors, out.eigenvalues, e);
  ZTRY_VOID(tridiagonal_ql_in_place(out.eigenvalues, e, out.eigenvectors));
  for (double w : out.eigenvalues)
    if (!std::isfinite(w)) return numerical_error("symmetric_eigenpairs_upper: non-finite eigenvalue encountered");
  for (double x : out.eigenvectors.data)
    if (!std::isfinite(x)) return numerical_error("symmetric_eigenpairs_upper: non-finite eigenvector encountered");
  return out;
}

LResult<SymmetricEigenpairs> eigenvalues_eigenvectors(ConstMatView a) {
  if (a.rows != a.cols) return invalid_input("eigenvalues_eigenvectors: matrix must be square");
  if (a.rows == 0) return SymmetricEigenpairs{};
  return symmetric_eigenpairs_upper(a);
}

LResult<Matrix> solve_linear_matrix(ConstMatView a, ConstMatView b) {
  if (a.rows != a.cols) return invalid_input("solve_linear_matrix: coefficient matrix must be square");
  if (b.rows != a.rows) return invalid_input("solve_linear_matrix: coefficient matrix and rhs dimensions mismatch");
  const std::size_t n = a.rows, k = b.cols;
  Matrix x(n, k);
  if (n == 0 || k == 0) return x;
  Matrix lu(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) lu(i, j) = a(i, j);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < k; ++j) x(i, j) = b(i, j);
  // P A = L U with partial pivoting; a column whose pivot is exactly zero stays unreduced.
  for (std::size_t c = 0; c < n; ++c) {
    std::size_t p = c;
    double best = std::fabs(lu(c, c));
    for (std::size_t r = c + 1; r < n; ++r)
      if (std::fabs(lu(r, c)) > best) {
        best = std::fabs(lu(r, c));
        p = r;
      }
    if (p != c) {
      for (std::size_t j = 0; j < n; ++j) std::swap(lu(c, j), lu(p, j));
      for (std::size_t j = 0; j < k; ++j) std::swap(x(c, j), x(p, j));
    }
    const double piv = lu(c, c);
    if (piv == 0.0) continue;
    for (std::size_t r = c + 1; r < n; ++r) {
      const double m = lu(r, c) / piv;
      lu(r, c) = m;
      if (m == 0.0) continue;
      for (std::size_t j = c + 1; j < n; ++j) lu(r, j) -= m * lu(c, j);
      for (std::size_t j = 0; j < k; ++j) x(r, j) -= m * x(c, j);
    }
  }
  for (std::size_t i = 0; i < n; ++i)
    if (lu(i, i) == 0.0) return numerical_error("solve_linear_matrix: LU decomposition failed");
  for (std::size_t i = n; i-- > 0;)
    for (std::size_t j = 0; j < k; ++j) {
      double s = x(i, j);
      for (std::size_t t = i + 1; t < n; ++t) s -= lu(i, t) * x(t, j);
      x(i, j) = s / lu(i, i);
    }
  return x;
}

}  // namespace zephra::linalg
