// Implicitly shifted QL/QR iteration for the symmetric tridiagonal eigenproblem, with the
// eigenvectors of the tridiagonal matrix accumulated into Z (which starts as the identity).
#include <algorithm>
#include <cmath>

#include "zephra/linalg/lapack.hpp"
#include "zephra/support/format.hpp"

namespace zephra::linalg {

namespace {

constexpr double kEps = 0x1p-52;
constexpr double kEps2 = kEps * kEps;
constexpr double kSafmin = 0x1p-1022;
constexpr double kSafmax = 0x1p1022;

// Plane rotation [c s; -s c] [f; g] = [r; 0], overflow-safe.
void dlartg(double f, double g, double& c, double& s, double& r) {
  static const double rtmin = std::sqrt(kSafmin);
  static const double rtmax = std::sqrt(kSafmax / 2.0);
  const double f1 = std::fabs(f), g1 = std::fabs(g);
  if (g == 0.0) {
    c = 1.0;
    s = 0.0;
    r = f;
  } else if (f == 0.0) {
    c = 0.0;
    s = std::copysign(1.0, g);
    r = g1;
  } else if (f1 > rtmin && f1 < rtmax && g1 > rtmin && g1 < rtmax) {
    const double d = std::sqrt(f * f + g * g);
    c = f1 / d;
    r = std::copysign(d, f);
    s = g / r;
  } else {
    const double u = std::min(kSafmax, std::max(kSafmin, std::max(f1, g1)));
    const double fs = f / u, gs = g / u;
    const double d = std::sqrt(fs * fs + gs * gs);
    c = std::fabs(fs) / d;
    r = std::copysign(d, f);
    s = gs / r;
    r *= u;
  }
}

LStatus dlasr(bool forward, const double* c, std::size_t nc, const double* s, std::size_t ns, std::size_t first,
              std::size_t mm, std::size_t rows, MatView z) {
  if (mm <= 1) return {};
  if (nc < mm - 1 || ns < mm - 1)
    return invalid_input(forward ? "DSTEQR: insufficient rotation coefficients for DLASR(F)"
                                 : "DSTEQR: insufficient rotation coefficients for DLASR(B)");
  if (first + mm > z.cols) return invalid_input("DSTEQR: submatrix rotation exceeds Z column dimension");
  if (rows > z.rows) return invalid_input("DSTEQR: submatrix rotation exceeds Z row dimension");
  auto apply = [&](std::size_t j) {
    const double ct = c[j], st = s[j];
    if (ct == 1.0 && st == 0.0) return;
    for (std::size_t r = 0; r < rows; ++r) {
      double& a = z(r, first + j);
      double& b = z(r, first + j + 1);
      const double t = b;
      b = ct * t - st * a;
      a = st * t + ct * a;
    }
  };
  if (forward) {
    for (std::size_t j = 0; j + 1 < mm; ++j) apply(j);
  } else {
    for (std::size_t j = mm - 1; j-- > 0;) apply(j);
  }
  return {};
}

}  // namespace

void sort_eigenpairs(std::span<double> d, MatView z) {
  const std::size_t n = d.size();
  for (std::size_t i = 0; i + 1 < n; ++i) {
    std::size_t k = i;
    double p = d[i];
    for (std::size_t j = i + 1; j < n; ++j)
      if (d[j] < p) {
        k = j;
        p = d[j];
      }
    if (k != i) {
      d[k] = d[i];
      d[i] = p;
      for (std::size_t r = 0; r < n; ++r) std::swap(z(r, i), z(r, k));
    }
  }
}

Eigen2x2 symmetric_2x2_eigen(double a, double b, double c) {
  const double sm = a + c, df = a - c, adf = std::fabs(df), tb = b + b, ab = std::fabs(tb);
  double acmx, acmn;
  if (std::fabs(a) > std::fabs(c)) {
    acmx = a;
    acmn = c;
  } else {
    acmx = c;
    acmn = a;
  }
  double rt;
  if (adf > ab) {
    const double q = ab / adf;
    rt = adf * std::sqrt(1.0 + q * q);
  } else if (adf < ab) {
    const double q = adf / ab;
    rt = ab * std::sqrt(1.0 + q * q);
  } else {
    rt = ab * std::sqrt(2.0);
  }
  double rt1, rt2;
  int sgn1;
  if (sm < 0.0) {
    rt1 = 0.5 * (sm - rt);
    sgn1 = -1;
    rt2 = (acmx / rt1) * acmn - (b / rt1) * b;
  } else if (sm > 0.0) {
    rt1 = 0.5 * (sm + rt);
    sgn1 = 1;
    rt2 = (acmx / rt1) * acmn - (b / rt1) * b;
  } else {
    rt1 = 0.5 * rt;
    rt2 = -0.5 * rt;
    sgn1 = 1;
  }
  double cs;
  int sgn2;
  if (df >= 0.0) {
    cs = df + rt;
    sgn2 = 1;
  } else {
    cs = df - rt;
    sgn2 = -1;
  }
  double cs1, sn1;
  if (std::fabs(cs) > ab) {
    const double ct = -tb / cs;
    sn1 = 1.0 / std::sqrt(1.0 + ct * ct);
    cs1 = ct * sn1;
  } else if (ab == 0.0) {
    cs1 = 1.0;
    sn1 = 0.0;
  } else {
    const double tn = -cs / tb;
    cs1 = 1.0 / std::sqrt(1.0 + tn * tn);
    sn1 = tn * cs1;
  }
  if (sgn1 == sgn2) {
    const double tn = cs1;
    cs1 = -sn1;
    sn1 = tn;
  }
  return {rt1, rt2, cs1, sn1};
}

LStatus DSTEQR(std::span<double> d, std::span<double> e, MatView z) {
  std::vector<double> rotations;
  return DSTEQR(d, e, z, rotations);
}

LStatus DSTEQR(std::span<double> d, std::span<double> e, MatView z, std::vector<double>& work) {
  const std::size_t n = d.size();
  if (!(e.size() == n || (n > 0 && e.size() == n - 1) || (n == 0 && e.empty())))
    return invalid_input("dsteqr: offdiag length must be n or n-1");
  if (z.rows < std::max<std::size_t>(1, n)) return xerbla_err("DSTEQR", 6);
  if (z.cols < n) return invalid_input(fmt("DSTEQR: Z has {} columns but needs at least {}", z.cols, n));
  if (n == 0) return {};
  if (n == 1) {
    z(0, 0) = 1.0;
    return {};
  }
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) z(i, j) = i == j ? 1.0 : 0.0;
  const double ssfmax = std::sqrt(kSafmax) / 3.0;
  const double ssfmin = std::sqrt(kSafmin) / kEps2;
  if (work.size() < 2 * (n - 1)) work.resize(2 * (n - 1), 0.0);
  double* wc = work.data();
  double* ws = work.data() + (n - 1);
  const std::size_t nw = n - 1;
  const std::size_t nmaxit = 30 * n;
  std::size_t jtot = 0;
  std::size_t l1 = 0;
  // Signed indices keep the QR branch (which walks downwards) readable.
  using idx = std::ptrdiff_t;
  while (true) {
    if (l1 >= n) break;
    if (l1 > 0) e[l1 - 1] = 0.0;
    std::size_t m = n - 1;
    for (std::size_t mm = l1; mm + 1 < n; ++mm) {
      const double tst = std::fabs(e[mm]);
      if (tst == 0.0) {
        m = mm;
        break;
      }
      if (tst <= std::sqrt(std::fabs(d[mm])) * std::sqrt(std::fabs(d[mm + 1])) * kEps) {
        e[mm] = 0.0;
        m = mm;
        break;
      }
    }
    idx l = static_cast<idx>(l1);
    const idx lsv = l;
    idx lend = static_cast<idx>(m);
    const idx lendsv = lend;
    l1 = m + 1;
    if (lend == l) continue;
    // Scale the block.
    double anorm = std::fabs(d[static_cast<std::size_t>(lend)]);
    for (idx i = l; i <= lend; ++i) {
      const double t = std::fabs(d[static_cast<std::size_t>(i)]);
      if (t > anorm) anorm = t;
      if (i < lend) {
        const double u = std::fabs(e[static_cast<std::size_t>(i)]);
        if (u > anorm) anorm = u;
      }
    }
    int iscale = 0;
    if (anorm == 0.0) continue;
    const std::size_t bl = static_cast<std::size_t>(lend - l + 1);
    double* dl = d.data() + l;
    double* el = e.data() + l;
    if (anorm > ssfmax) {
      iscale = 1;
      ZTRY_VOID(DLASCL(dl, bl, anorm, ssfmax));
      ZTRY_VOID(DLASCL(el, bl - 1, anorm, ssfmax));
    }
    if (anorm < ssfmin) {
      iscale = 2;
      ZTRY_VOID(DLASCL(dl, bl, anorm, ssfmin));
      ZTRY_VOID(DLASCL(el, bl - 1, anorm, ssfmin));
    }
    if (std::fabs(d[static_cast<std::size_t>(lend)]) < std::fabs(d[static_cast<std::size_t>(l)])) {
      lend = lsv;
      l = lendsv;
    }
    auto D = [&](idx i) -> double& { return d[static_cast<std::size_t>(i)]; };
    auto E = [&](idx i) -> double& { return e[static_cast<std::size_t>(i)]; };
    if (lend > l) {
      // QL iteration.
      while (true) {
        idx mq = lend;
        if (l != lend) {
          for (idx k = l; k <= lend - 1; ++k) {
            const double tst = std::fabs(E(k)) * std::fabs(E(k));
            if (tst <= (kEps2 * std::fabs(D(k))) * std::fabs(D(k + 1)) + kSafmin) {
              mq = k;
              break;
            }
          }
        }
        if (mq < lend) E(mq) = 0.0;
        double p = D(l);
        if (mq == l) {
          D(l) = p;
          ++l;
          if (l <= lend) continue;
          break;
        }
        if (mq == l + 1) {
          const Eigen2x2 ev = symmetric_2x2_eigen(D(l), E(l), D(l + 1));
          wc[l] = ev.cs1;
          ws[l] = ev.sn1;
          ZTRY_VOID(dlasr(false, wc + l, nw - static_cast<std::size_t>(l), ws + l, nw - static_cast<std::size_t>(l),
                          static_cast<std::size_t>(l), 2, n, z));
          D(l) = ev.rt1;
          D(l + 1) = ev.rt2;
          E(l) = 0.0;
          l += 2;
          if (l <= lend) continue;
          break;
        }
        if (jtot == nmaxit) break;
        ++jtot;
        double g = (D(l + 1) - p) / (2.0 * E(l));
        double r = dlapy2(g, 1.0);
        g = D(mq) - p + (E(l) / (g + std::copysign(r, g)));
        double s = 1.0, c = 1.0;
        p = 0.0;
        for (idx i = mq - 1; i >= l; --i) {
          const double f = s * E(i), b = c * E(i);
          dlartg(g, f, c, s, r);
          if (i != mq - 1) E(i + 1) = r;
          g = D(i + 1) - p;
          r = (D(i) - g) * s + 2.0 * c * b;
          p = s * r;
          D(i + 1) = g + p;
          g = c * r - b;
          wc[i] = c;
          ws[i] = -s;
        }
        const std::size_t mm = static_cast<std::size_t>(mq - l + 1);
        ZTRY_VOID(dlasr(false, wc + l, nw - static_cast<std::size_t>(l), ws + l, nw - static_cast<std::size_t>(l),
                        static_cast<std::size_t>(l), mm, n, z));
        D(l) = D(l) - p;
        E(l) = g;
      }
    } else {
      // QR iteration.
      while (true) {
        idx mq = lend;
        if (l != lend) {
          for (idx k = l; k >= lend + 1; --k) {
            const double tst = std::fabs(E(k - 1)) * std::fabs(E(k - 1));
            if (tst <= (kEps2 * std::fabs(D(k))) * std::fabs(D(k - 1)) + kSafmin) {
              mq = k;
              break;
            }
          }
        }
        if (mq > lend) E(mq - 1) = 0.0;
        double p = D(l);
        if (mq == l) {
          D(l) = p;
          --l;
          if (l >= lend) continue;
          break;
        }
        if (mq == l - 1) {
          const Eigen2x2 ev = symmetric_2x2_eigen(D(l - 1), E(l - 1), D(l));
          wc[mq] = ev.cs1;
          ws[mq] = ev.sn1;
          ZTRY_VOID(dlasr(true, wc + mq, nw - static_cast<std::size_t>(mq), ws + mq, nw - static_cast<std::size_t>(mq),
                          static_cast<std::size_t>(l - 1), 2, n, z));
          D(l - 1) = ev.rt1;
          D(l) = ev.rt2;
          E(l - 1) = 0.0;
          l -= 2;
          if (l >= lend) continue;
          break;
        }
        if (jtot == nmaxit) break;
        ++jtot;
        double g = (D(l - 1) - p) / (2.0 * E(l - 1));
        double r = dlapy2(g, 1.0);
        g = D(mq) - p + (E(l - 1) / (g + std::copysign(r, g)));
        double s = 1.0, c = 1.0;
        p = 0.0;
        for (idx i = mq; i <= l - 1; ++i) {
          const double f = s * E(i), b = c * E(i);
          dlartg(g, f, c, s, r);
          if (i != mq) E(i - 1) = r;
          g = D(i) - p;
          r = (D(i + 1) - g) * s + 2.0 * c * b;
          p = s * r;
          D(i) = g + p;
          g = c * r - b;
          wc[i] = c;
          ws[i] = s;
        }
        const std::size_t mm = static_cast<std::size_t>(l - mq + 1);
        ZTRY_VOID(dlasr(true, wc + mq, nw - static_cast<std::size_t>(mq), ws + mq, nw - static_cast<std::size_t>(mq),
                        static_cast<std::size_t>(mq), mm, n, z));
        D(l) = D(l) - p;
        E(l - 1) = g;
      }
    }
    // Undo the scaling of the block.
    const std::size_t sl = static_cast<std::size_t>(lsv), sb = static_cast<std::size_t>(lendsv - lsv + 1);
    if (iscale == 1) {
      ZTRY_VOID(DLASCL(d.data() + sl, sb, ssfmax, anorm));
      ZTRY_VOID(DLASCL(e.data() + sl, sb - 1, ssfmax, anorm));
    } else if (iscale == 2) {
      ZTRY_VOID(DLASCL(d.data() + sl, sb, ssfmin, anorm));
      ZTRY_VOID(DLASCL(e.data() + sl, sb - 1, ssfmin, anorm));
    }
    if (jtot >= nmaxit) {
      std::size_t count = 0;
      for (std::size_t i = 0; i + 1 < n; ++i)
        if (e[i] != 0.0) ++count;
      if (count > 0)
        return numerical_error(
            fmt("DSTEQR: algorithm failed to converge: {} off-diagonal elements did not converge", count));
    }
  }
  sort_eigenpairs(d, z);
  return {};
}

}  // namespace zephra::linalg
