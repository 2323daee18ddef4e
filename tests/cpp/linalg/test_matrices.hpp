// Matrix families and accuracy measures shared by the dense algebra tests.
#pragma once

#include <cmath>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include <cblas.h>
#include <lapacke.h>

#include "zephra/linalg/matrix.hpp"

namespace zephra::linalg::testing {

constexpr double kEps = 0x1p-52;

inline Matrix random_symmetric(std::size_t n, unsigned seed, double scale = 1.0) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Matrix a(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i; j < n; ++j) a(i, j) = a(j, i) = scale * u(rng);
  return a;
}

// A random orthogonal matrix from the QR factorisation of a Gaussian matrix.
inline Matrix random_orthogonal(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g;
  Matrix q(n, n);
  for (double& x : q.data) x = g(rng);
  if (n == 0) return q;
  std::vector<double> tau(n);
  LAPACKE_dgeqrf(LAPACK_ROW_MAJOR, static_cast<int>(n), static_cast<int>(n), q.data.data(), static_cast<int>(n),
                 tau.data());
  LAPACKE_dorgqr(LAPACK_ROW_MAJOR, static_cast<int>(n), static_cast<int>(n), static_cast<int>(n), q.data.data(),
                 static_cast<int>(n), tau.data());
  return q;
}

// Q diag(lambda) Q^T.
inline Matrix with_spectrum(const std::vector<double>& lambda, unsigned seed) {
  const std::size_t n = lambda.size();
  const Matrix q = random_orthogonal(n, seed);
  Matrix a(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < n; ++k) s += q(i, k) * lambda[k] * q(j, k);
      a(i, j) = s;
    }
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < i; ++j) a(i, j) = a(j, i);
  return a;
}

inline Matrix tridiagonal(const std::vector<double>& d, const std::vector<double>& e) {
  Matrix a(d.size(), d.size());
  for (std::size_t i = 0; i < d.size(); ++i) a(i, i) = d[i];
  for (std::size_t i = 0; i + 1 < d.size(); ++i) a(i, i + 1) = a(i + 1, i) = e[i];
  return a;
}

// Wilkinson W21+ blocks glued by small off-diagonal couplings: many close eigenvalue pairs.
inline void glued_wilkinson(std::size_t n, std::vector<double>& d, std::vector<double>& e) {
  d.assign(n, 0.0);
  e.assign(n > 0 ? n - 1 : 0, 1.0);
  for (std::size_t i = 0; i < n; ++i) d[i] = std::fabs(static_cast<double>(i % 21) - 10.0);
  for (std::size_t i = 20; i + 1 < n; i += 21) e[i] = 1e-8;
}

// Zero-diagonal paths of `sites` sites with unit hopping (hop), coupled to each other by
// `glue`: a path of odd length is singular, so the glued chain has one eigenvalue per path
// within about glue of zero, all in one unreduced block.
inline void glued_paths(std::size_t paths, std::size_t sites, double hop, double glue, std::vector<double>& d,
                        std::vector<double>& e) {
  d.assign(paths * sites, 0.0);
  e.assign(paths * sites - 1, hop);
  for (std::size_t i = sites - 1; i < e.size(); i += sites) e[i] = glue;
}

struct TridiagonalCase {
  std::string label;
  std::vector<double> d, e;
};
// Spectra in tight groups: glued Wilkinson matrices of the given orders (groups of copies
// within 1e-8 of each other) and nine singular paths glued by 1e-13 (nine eigenvalues within
// about 1e-13 of zero in one block, which only an absolute gap separates).
inline std::vector<TridiagonalCase> tight_group_cases(std::initializer_list<std::size_t> wilkinson_orders) {
  std::vector<TridiagonalCase> cases;
  for (std::size_t n : wilkinson_orders) {
    TridiagonalCase c{"glued_wilkinson n=" + std::to_string(n), {}, {}};
    glued_wilkinson(n, c.d, c.e);
    cases.push_back(c);
  }
  TridiagonalCase paths{"glued singular paths", {}, {}};
  glued_paths(9, 7, 1.0, 1e-13, paths.d, paths.e);
  cases.push_back(paths);
  return cases;
}

enum class Family { Random, Graded, Clustered, Diagonal, Zero, Huge, Tiny, GluedWilkinson, OneTwoOne };

inline const char* family_name(Family f) {
  switch (f) {
    case Family::Random: return "random";
    case Family::Graded: return "graded";
    case Family::Clustered: return "clustered";
    case Family::Diagonal: return "diagonal";
    case Family::Zero: return "zero";
    case Family::Huge: return "huge";
    case Family::Tiny: return "tiny";
    case Family::GluedWilkinson: return "glued_wilkinson";
    case Family::OneTwoOne: return "one_two_one";
  }
  return "?";
}

inline Matrix make_family(Family f, std::size_t n, unsigned seed) {
  switch (f) {
    case Family::Random: return random_symmetric(n, seed);
    case Family::Graded: {
      Matrix a = random_symmetric(n, seed);
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
          a(i, j) *= std::pow(10.0, -6.0 * static_cast<double>(i + j) / static_cast<double>(std::max<std::size_t>(n, 1)));
      return a;
    }
    case Family::Clustered: {
      std::vector<double> l(n);
      for (std::size_t i = 0; i < n; ++i) l[i] = i < n / 2 ? 1.0 + 1e-12 * static_cast<double>(i) : -1.0 + 1e-3 * static_cast<double>(i);
      return with_spectrum(l, seed);
    }
    case Family::Diagonal: {
      Matrix a(n, n);
      std::mt19937_64 rng(seed);
      std::uniform_real_distribution<double> u(-5.0, 5.0);
      for (std::size_t i = 0; i < n; ++i) a(i, i) = u(rng);
      return a;
    }
    case Family::Zero: return Matrix(n, n);
    case Family::Huge: return random_symmetric(n, seed, 1e200);
    case Family::Tiny: return random_symmetric(n, seed, 1e-200);
    case Family::GluedWilkinson: {
      std::vector<double> d, e;
      glued_wilkinson(n, d, e);
      return tridiagonal(d, e);
    }
    case Family::OneTwoOne: {
      std::vector<double> d(n, 2.0), e(n > 0 ? n - 1 : 0, -1.0);
      return tridiagonal(d, e);
    }
  }
  return Matrix(n, n);
}

// SPD matrix of condition number cond.
inline Matrix spd_with_condition(std::size_t n, double cond, unsigned seed) {
  std::vector<double> l(n);
  for (std::size_t i = 0; i < n; ++i)
    l[i] = n == 1 ? 1.0 : std::pow(cond, -static_cast<double>(i) / static_cast<double>(n - 1));
  return with_spectrum(l, seed);
}

inline Matrix identity(std::size_t n) {
  Matrix a(n, n);
  for (std::size_t i = 0; i < n; ++i) a(i, i) = 1.0;
  return a;
}

// [[1, 2, 3], [4, 5, 6], [7, 8, 9]].
inline Matrix seq_matrix() {
  Matrix m(3, 3);
  for (std::size_t i = 0; i < 9; ++i) m.data[i] = static_cast<double>(i + 1);
  return m;
}

inline Matrix multiply_views(ConstMatView a, ConstMatView b) {
  Matrix c(a.rows, b.cols);
  for (std::size_t i = 0; i < a.rows; ++i)
    for (std::size_t j = 0; j < b.cols; ++j)
      for (std::size_t k = 0; k < a.cols; ++k) c(i, j) += a(i, k) * b(k, j);
  return c;
}

inline double norm1(const Matrix& a) {
  double best = 0.0;
  for (std::size_t j = 0; j < a.cols; ++j) {
    double s = 0.0;
    for (std::size_t i = 0; i < a.rows; ++i) s += std::fabs(a(i, j));
    best = std::max(best, s);
  }
  return best;
}

inline Matrix multiply(const Matrix& a, const Matrix& b) {
  Matrix c(a.rows, b.cols);
  if (a.rows == 0 || b.cols == 0 || a.cols == 0) return c;
  cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(a.rows), static_cast<int>(b.cols),
              static_cast<int>(a.cols), 1.0, a.data.data(), static_cast<int>(a.cols), b.data.data(),
              static_cast<int>(b.cols), 0.0, c.data.data(), static_cast<int>(c.cols));
  return c;
}

// ||A Z - Z diag(w)|| / (n ||A|| eps), columns of Z the vectors.
inline double residual(const Matrix& a, const std::vector<double>& w, const Matrix& z) {
  const std::size_t n = a.rows;
  Matrix az = multiply(a, z);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < z.cols; ++k) az(i, k) -= z(i, k) * w[k];
  const double an = std::max(norm1(a), 1e-300);
  return norm1(az) / (static_cast<double>(std::max<std::size_t>(n, 1)) * an * kEps);
}

// ||Z^T M Z - I|| / (n ||M|| ||Z||^2 eps) with M the metric (identity for the standard problem).
inline double orthogonality(const Matrix& z, const Matrix* metric = nullptr) {
  const std::size_t n = z.rows, m = z.cols;
  Matrix mz = metric ? multiply(*metric, z) : z;
  Matrix g(m, m);
  if (m > 0 && n > 0)
    cblas_dgemm(CblasRowMajor, CblasTrans, CblasNoTrans, static_cast<int>(m), static_cast<int>(m), static_cast<int>(n),
                1.0, z.data.data(), static_cast<int>(m), mz.data.data(), static_cast<int>(m), 0.0, g.data.data(),
                static_cast<int>(m));
  for (std::size_t i = 0; i < m; ++i) g(i, i) -= 1.0;
  double scale = 1.0;
  if (metric) scale = norm1(*metric) * norm1(z) * norm1(z) / static_cast<double>(std::max<std::size_t>(n, 1));
  return norm1(g) / (static_cast<double>(std::max<std::size_t>(n, 1)) * scale * kEps);
}

inline std::vector<double> lapack_eigenvalues(const Matrix& a) {
  const std::size_t n = a.rows;
  std::vector<double> w(n);
  if (n == 0) return w;
  Matrix c = a;
  LAPACKE_dsyevd(LAPACK_ROW_MAJOR, 'N', 'U', static_cast<int>(n), c.data.data(), static_cast<int>(n), w.data());
  return w;
}

inline std::vector<double> lapack_generalized_eigenvalues(const Matrix& h, const Matrix& s) {
  const std::size_t n = h.rows;
  std::vector<double> w(n);
  if (n == 0) return w;
  Matrix a = h, b = s;
  LAPACKE_dsygvd(LAPACK_ROW_MAJOR, 1, 'N', 'U', static_cast<int>(n), a.data.data(), static_cast<int>(n),
                 b.data.data(), static_cast<int>(n), w.data());
  return w;
}

}  // namespace zephra::linalg::testing
