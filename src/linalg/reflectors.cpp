// Triangular multiply, block reflectors and the application of the orthogonal factor Q of
// the tridiagonal reduction to the eigenvectors (back-transformation).
#include <algorithm>
#include <cmath>

#include "pool.hpp"
#include "zephra/linalg/lapack.hpp"
#include "zephra/support/format.hpp"

namespace zephra::linalg {

namespace {

char up(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

void dtrmm_serial(bool left, bool upper, bool trans, bool unit, std::size_t m, std::size_t n, ConstMatView a,
                  double alpha, MatView b) {
  if (left) {
    for (std::size_t j = 0; j < n; ++j) {
      if (!trans && upper) {
        for (std::size_t k = 0; k < m; ++k) {
          if (b(k, j) == 0.0) continue;
          double t = alpha * b(k, j);
          for (std::size_t i = 0; i < k; ++i) b(i, j) += t * a(i, k);
          if (!unit) t *= a(k, k);
          b(k, j) = t;
        }
      } else if (!trans) {
        for (std::size_t k = m; k-- > 0;) {
          if (b(k, j) == 0.0) continue;
          const double t = alpha * b(k, j);
          b(k, j) = t;
          if (!unit) b(k, j) *= a(k, k);
          for (std::size_t i = k + 1; i < m; ++i) b(i, j) += t * a(i, k);
        }
      } else if (upper) {
        for (std::size_t i = m; i-- > 0;) {
          double t = b(i, j);
          if (!unit) t *= a(i, i);
          for (std::size_t k = 0; k < i; ++k) t += a(k, i) * b(k, j);
          b(i, j) = alpha * t;
        }
      } else {
        for (std::size_t i = 0; i < m; ++i) {
          double t = b(i, j);
          if (!unit) t *= a(i, i);
          for (std::size_t k = i + 1; k < m; ++k) t += a(k, i) * b(k, j);
          b(i, j) = alpha * t;
        }
      }
    }
    return;
  }
  auto scale_col = [&](std::size_t j, double t) {
    for (std::size_t i = 0; i < m; ++i) b(i, j) *= t;
  };
  auto axpy_col = [&](std::size_t dst, std::size_t src, double t) {
    for (std::size_t i = 0; i < m; ++i) b(i, dst) += t * b(i, src);
  };
  if (!trans && upper) {
    for (std::size_t j = n; j-- > 0;) {
      double t = alpha;
      if (!unit) t *= a(j, j);
      scale_col(j, t);
      for (std::size_t k = 0; k < j; ++k)
        if (a(k, j) != 0.0) axpy_col(j, k, alpha * a(k, j));
    }
  } else if (!trans) {
    for (std::size_t j = 0; j < n; ++j) {
      double t = alpha;
      if (!unit) t *= a(j, j);
      scale_col(j, t);
      for (std::size_t k = j + 1; k < n; ++k)
        if (a(k, j) != 0.0) axpy_col(j, k, alpha * a(k, j));
    }
  } else if (upper) {
    for (std::size_t k = 0; k < n; ++k) {
      for (std::size_t j = 0; j < k; ++j)
        if (a(j, k) != 0.0) axpy_col(j, k, alpha * a(j, k));
      double t = alpha;
      if (!unit) t *= a(k, k);
      if (t != 1.0) scale_col(k, t);
    }
  } else {
    for (std::size_t k = n; k-- > 0;) {
      for (std::size_t j = k + 1; j < n; ++j)
        if (a(j, k) != 0.0) axpy_col(j, k, alpha * a(j, k));
      double t = alpha;
      if (!unit) t *= a(k, k);
      if (t != 1.0) scale_col(k, t);
    }
  }
}

}  // namespace

LStatus DTRMM(char side, char uplo, char transa, char diag, std::size_t m, std::size_t n, ConstMatView a, double alpha,
              MatView b, const Executor& exec) {
  side = up(side);
  uplo = up(uplo);
  transa = up(transa);
  diag = up(diag);
  if (side != 'L' && side != 'R') return xerbla_err("DTRMM", 1);
  if (uplo != 'U' && uplo != 'L') return xerbla_err("DTRMM", 2);
  if (transa != 'N' && transa != 'T' && transa != 'C') return xerbla_err("DTRMM", 3);
  if (diag != 'U' && diag != 'N') return xerbla_err("DTRMM", 4);
  const bool left = side == 'L';
  const std::size_t nrowa = left ? m : n;
  if (a.rows < std::max<std::size_t>(1, nrowa)) return xerbla_err("DTRMM", 9);
  if (b.rows < std::max<std::size_t>(1, m)) return xerbla_err("DTRMM", 11);
  if (nrowa > 0 && a.cols < nrowa) return invalid_input("dtrmm: triangular matrix A has insufficient columns");
  if (n > 0 && b.cols < n) return invalid_input("dtrmm: matrix B has insufficient columns");
  if (m == 0 || n == 0) return {};
  if (alpha == 0.0) {
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j < n; ++j) b(i, j) = 0.0;
    return {};
  }
  const bool upper = uplo == 'U', trans = transa != 'N', unit = diag == 'U';
  if (left) {
    dtrmm_serial(true, upper, trans, unit, m, n, a, alpha, b);
    return {};
  }
  std::size_t threads = 1;
  const std::uint64_t work = sat_mul(sat_mul(m, n), n) / 2;
  if (work >= 32000000 && m > 1) {
    threads = ZTRY(exec.setting_threads("TB_DTRMM_THREADS", work, 32000000, m));
  }
  if (threads < 2 || a.rs < 0 || a.cs < 0 || b.rs < 0 || b.cs < 0) {
    dtrmm_serial(false, upper, trans, unit, m, n, a, alpha, b);
    return {};
  }
  const std::size_t rb = std::max<std::size_t>(1, (m + threads - 1) / threads);
  exec.run_tasks(threads, [&](std::size_t t) {
    InPoolTaskGuard flag;
    const std::size_t r0 = t * rb;
    if (r0 >= m) return;
    const std::size_t rows = std::min(m, r0 + rb) - r0;
    dtrmm_serial(false, upper, trans, unit, rows, n, a, alpha, b.block(r0, 0, rows, n));
  });
  return {};
}

LStatus DLARFT_LVL2(char direct, char storev, std::size_t n, std::size_t k, ConstMatView v, std::span<const double> tau,
                    MatView t) {
  direct = up(direct);
  storev = up(storev);
  if (direct != 'F' && direct != 'B') return xerbla_err("DLARFT_LVL2", 1);
  if (storev != 'C' && storev != 'R') return xerbla_err("DLARFT_LVL2", 2);
  if (tau.size() < k) return invalid_input(fmt("DLARFT_LVL2: TAU length {} is less than required {}", tau.size(), k));
  if (t.rows < k || t.cols < k) return invalid_input("DLARFT_LVL2: T dimensions are too small");
  if (storev == 'C') {
    if (v.rows < n || v.cols < k)
      return invalid_input("DLARFT_LVL2: V dimensions are too small for columnwise storage");
  } else {
    if (v.rows < k || v.cols < n) return invalid_input("DLARFT_LVL2: V dimensions are too small for rowwise storage");
    v = v.transposed();  // vector i becomes column i
  }
  double tmp[64];
  if (direct == 'F') {
    std::size_t prevlastv = n - 1;
    for (std::size_t i = 0; i < k; ++i) {
      prevlastv = std::max(i, prevlastv);
      if (tau[i] == 0.0) {
        for (std::size_t j = 0; j <= i; ++j) t(j, i) = 0.0;
        continue;
      }
      std::size_t lastv = i;
      for (std::size_t p = n; p-- > i + 1;)
        if (v(p, i) != 0.0) {
          lastv = p;
          break;
        }
      for (std::size_t j = 0; j < i; ++j) t(j, i) = -tau[i] * v(i, j);
      const std::size_t last = std::min(lastv, prevlastv);
      for (std::size_t j = 0; j < i; ++j) {
        double s = 0.0;
        for (std::size_t p = i + 1; p <= last; ++p) s += v(p, j) * v(p, i);
        t(j, i) -= tau[i] * s;
      }
      for (std::size_t j = 0; j < i; ++j) tmp[j] = t(j, i);
      for (std::size_t j = 0; j < i; ++j) {
        double s = 0.0;
        for (std::size_t q = j; q < i; ++q) s += t(j, q) * tmp[q];
        t(j, i) = s;
      }
      t(i, i) = tau[i];
      prevlastv = i > 0 ? std::max(prevlastv, lastv) : lastv;
    }
  } else {
    std::size_t prevlastv = 0;
    for (std::size_t i = k; i-- > 0;) {
      if (tau[i] == 0.0) {
        for (std::size_t j = i; j < k; ++j) t(j, i) = 0.0;
        continue;
      }
      if (i + 1 < k) {
        std::size_t lastv = i;
        for (std::size_t p = 0; p < i; ++p)
          if (v(p, i) != 0.0) {
            lastv = p;
            break;
          }
        const std::size_t row = n - k + i;
        for (std::size_t j = i + 1; j < k; ++j) t(j, i) = -tau[i] * v(row, j);
        const std::size_t first = std::max(lastv, prevlastv);
        for (std::size_t j = i + 1; j < k; ++j) {
          double s = 0.0;
          for (std::size_t p = first; p < row; ++p) s += v(p, j) * v(p, i);
          t(j, i) -= tau[i] * s;
        }
        for (std::size_t j = i + 1; j < k; ++j) tmp[j] = t(j, i);
        for (std::size_t j = i + 1; j < k; ++j) {
          double s = 0.0;
          for (std::size_t q = i + 1; q <= j; ++q) s += t(j, q) * tmp[q];
          t(j, i) = s;
        }
        prevlastv = std::min(prevlastv, lastv);
      }
      t(i, i) = tau[i];
    }
  }
  return {};
}

LStatus DLARFT(char direct, std::size_t n, std::size_t k, ConstMatView v, std::span<const double> tau, MatView t) {
  direct = up(direct);
  if (direct != 'F' && direct != 'B') return xerbla_err("DLARFT", 1);
  if (tau.size() < k) return invalid_input(fmt("DLARFT: TAU length {} is less than required {}", tau.size(), k));
  if (t.rows < k || t.cols < k) return invalid_input("DLARFT: T dimensions are too small");
  if (n == 0 || k == 0) return {};
  if (n == 1 || k == 1) {
    t(0, 0) = tau[0];
    return {};
  }
  if (k < static_cast<std::size_t>(ilaenv(3, "DLARFT"))) return DLARFT_LVL2(direct, 'C', n, k, v, tau, t);
  return invalid_input("DLARFT: recursive branch for K >= ILAENV crossover is not translated yet");
}

LStatus DLARFB(char side, char trans, char direct, std::size_t m, std::size_t n, std::size_t k, ConstMatView v,
               ConstMatView t, MatView c, MatView work, const Product& prod) {
  side = up(side);
  trans = up(trans);
  if (side != 'L' && side != 'R') return xerbla_err("DLARFB", 1);
  if (trans != 'N' && trans != 'T') return xerbla_err("DLARFB", 2);
  if (direct != 'F' && direct != 'B') return xerbla_err("DLARFB", 3);
  const bool left = side == 'L';
  if (c.rows < m || c.cols < n) return invalid_input("DLARFB: C dimensions are too small");
  if (t.rows < k || t.cols < k) return invalid_input("DLARFB: T dimensions are too small");
  if (v.rows < (left ? m : n) || v.cols < k) return invalid_input("DLARFB: V dimensions are too small");
  if (work.rows < (left ? n : m) || work.cols < k) return invalid_input("DLARFB: WORK dimensions are too small");
  if (m == 0 || n == 0) return {};
  const char transt = trans == 'N' ? 'T' : 'N';
  const std::size_t L = left ? m : n;
  const bool fwd = direct == 'F';
  const std::size_t rest = L - k;
  // Split of C (rows for SIDE 'L', columns for 'R') and of V's rows.
  const std::size_t c1_off = 0, c2_off = fwd ? k : rest;  // offsets of the two parts
  const std::size_t n1 = fwd ? k : rest, n2 = fwd ? rest : k;
  const ConstMatView vt = v.block(0, 0, L, k);
  const ConstMatView V1 = vt.block(c1_off, 0, n1, k), V2 = vt.block(c2_off, 0, n2, k);
  const ConstMatView Vtri = fwd ? V1 : V2;   // the triangular block
  const ConstMatView Vrect = fwd ? V2 : V1;  // the rectangular block
  const char tri = fwd ? 'L' : 'U';
  const char tuplo = fwd ? 'U' : 'L';
  const std::size_t wr = left ? n : m;
  MatView W = work.block(0, 0, wr, k);
  if (left) {
    const MatView Ctri = c.block(fwd ? 0 : rest, 0, k, n), Crect = c.block(fwd ? k : 0, 0, rest, n);
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t s = 0; s < k; ++s) W(j, s) = Ctri(s, j);
    ZTRY_VOID(DTRMM('R', tri, 'N', 'U', n, k, Vtri, 1.0, W));
    if (rest > 0) ZTRY_VOID(prod.dgemm(ConstMatView(Crect).transposed(), Vrect, W, 1.0, 1.0));
    ZTRY_VOID(DTRMM('R', tuplo, transt, 'N', n, k, t, 1.0, W));
    if (rest > 0) ZTRY_VOID(prod.dgemm(Vrect, ConstMatView(W).transposed(), Crect, -1.0, 1.0));
    ZTRY_VOID(DTRMM('R', tri, 'T', 'U', n, k, Vtri, 1.0, W));
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t s = 0; s < k; ++s) Ctri(s, j) -= W(j, s);
  } else {
    const MatView Ctri = c.block(0, fwd ? 0 : rest, m, k), Crect = c.block(0, fwd ? k : 0, m, rest);
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t s = 0; s < k; ++s) W(i, s) = Ctri(i, s);
    ZTRY_VOID(DTRMM('R', tri, 'N', 'U', m, k, Vtri, 1.0, W));
    if (rest > 0) ZTRY_VOID(prod.dgemm(Crect, Vrect, W, 1.0, 1.0));
    ZTRY_VOID(DTRMM('R', tuplo, trans, 'N', m, k, t, 1.0, W));
    if (rest > 0) ZTRY_VOID(prod.dgemm(W, Vrect.transposed(), Crect, -1.0, 1.0));
    ZTRY_VOID(DTRMM('R', tri, 'T', 'U', m, k, Vtri, 1.0, W));
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t s = 0; s < k; ++s) Ctri(i, s) -= W(i, s);
  }
  return {};
}

LStatus DLARF1L(char side, std::size_t m, std::size_t n, std::span<const double> v, MatView c, std::span<double> work,
                double tau) {
  side = up(side);
  if (side != 'L' && side != 'R') return xerbla_err("DLARF1L", 1);
  const bool left = side == 'L';
  if (c.cols < n || c.rows < m) return invalid_input("DLARF1L: C dimensions are too small");
  const std::size_t need = left ? n : m;
  if (work.size() < need) return invalid_input(fmt("DLARF1L: WORK length {} is less than required {}", work.size(), need));
  if (tau == 0.0) return {};
  const std::size_t lastv = std::max<std::size_t>(1, left ? m : n);
  if (v.size() < lastv) return invalid_input("DLARF1L: V vector is shorter than required");
  std::size_t firstv = lastv - 1;
  for (std::size_t i = 0; i + 1 < lastv; ++i)
    if (v[i] != 0.0) {
      firstv = i;
      break;
    }
  std::size_t lastc = 0;
  if (left) {
    if (n == 0 || m == 0) return {};
    if (c(0, n - 1) != 0.0 || c(m - 1, n - 1) != 0.0) {
      lastc = n;
    } else {
      for (std::size_t j = n; j-- > 0 && lastc == 0;)
        for (std::size_t i = 0; i < m; ++i)
          if (c(i, j) != 0.0) {
            lastc = j + 1;
            break;
          }
    }
  } else {
    if (n == 0 || m == 0) return {};
    if (c(m - 1, 0) != 0.0 || c(m - 1, n - 1) != 0.0) {
      lastc = m;
    } else {
      for (std::size_t i = m; i-- > 0 && lastc == 0;)
        for (std::size_t j = 0; j < n; ++j)
          if (c(i, j) != 0.0) {
            lastc = i + 1;
            break;
          }
    }
  }
  if (lastc == 0) return {};
  const std::size_t lv = lastv - 1;
  if (firstv == lv) {
    if (left)
      for (std::size_t j = 0; j < lastc; ++j) c(lv, j) *= (1.0 - tau);
    else
      for (std::size_t i = 0; i < lastc; ++i) c(i, lv) *= (1.0 - tau);
    return {};
  }
  if (left) {
    for (std::size_t j = 0; j < lastc; ++j) {
      double w = c(lv, j);
      for (std::size_t r = firstv; r < lv; ++r) w += c(r, j) * v[r];
      work[j] = w;
    }
    for (std::size_t j = 0; j < lastc; ++j) c(lv, j) -= tau * work[j];
    for (std::size_t r = firstv; r < lv; ++r) {
      const double f = tau * v[r];
      for (std::size_t j = 0; j < lastc; ++j) c(r, j) -= f * work[j];
    }
  } else {
    for (std::size_t i = 0; i < lastc; ++i) {
      double w = c(i, lv);
      for (std::size_t cc = firstv; cc < lv; ++cc) w += c(i, cc) * v[cc];
      work[i] = w;
    }
    for (std::size_t i = 0; i < lastc; ++i) {
      c(i, lv) -= tau * work[i];
      const double f = tau * work[i];
      for (std::size_t cc = firstv; cc < lv; ++cc) c(i, cc) -= f * v[cc];
    }
  }
  return {};
}

LStatus DORM2L(char side, char trans, std::size_t m, std::size_t n, std::size_t k, ConstMatView a,
               std::span<const double> tau, MatView c, std::span<double> work) {
  side = up(side);
  trans = up(trans);
  if (side != 'L' && side != 'R') return xerbla_err("DORM2L", 1);
  if (trans != 'N' && trans != 'T') return xerbla_err("DORM2L", 2);
  const bool left = side == 'L', notran = trans == 'N';
  const std::size_t nq = left ? m : n;
  if (k > nq) return xerbla_err("DORM2L", 5);
  if (a.rows < nq) return xerbla_err("DORM2L", 7);
  if (c.rows < m) return xerbla_err("DORM2L", 10);
  if (c.cols < n) return invalid_input("DORM2L: C dimensions are too small");
  if (k == 0) return {};
  if (tau.size() < k) return invalid_input(fmt("DORM2L: TAU length {} is less than required {}", tau.size(), k));
  if (a.cols < k) return invalid_input("DORM2L: A has too few columns for K");
  const std::size_t need = left ? n : m;
  if (work.size() < need) return invalid_input(fmt("DORM2L: WORK length {} is less than required {}", work.size(), need));
  std::vector<double> v(nq);
  const bool forward = (left && notran) || (!left && !notran);
  for (std::size_t step = 0; step < k; ++step) {
    const std::size_t i = forward ? step + 1 : k - step;  // one-based reflector number
    const std::size_t len = nq - k + i;
    for (std::size_t r = 0; r < len; ++r) v[r] = a(r, i - 1);
    v[len - 1] = 1.0;
    const std::size_t mi = left ? m - k + i : m, ni = left ? n : n - k + i;
    ZTRY_VOID(DLARF1L(side, mi, ni, std::span<const double>(v.data(), len), c.block(0, 0, mi, ni), work, tau[i - 1]));
  }
  return {};
}

LStatus DORMQL(char side, char trans, std::size_t m, std::size_t n, std::size_t k, ConstMatView a,
               std::span<const double> tau, MatView c, std::span<double> work, DormqlArrays& arrays,
               const Product& prod) {
  side = up(side);
  trans = up(trans);
  if (side != 'L' && side != 'R') return xerbla_err("DORMQL", 1);
  if (trans != 'N' && trans != 'T') return xerbla_err("DORMQL", 2);
  const bool left = side == 'L', notran = trans == 'N';
  const std::size_t nq = left ? m : n, nw = std::max<std::size_t>(1, left ? n : m);
  if (k > nq) return xerbla_err("DORMQL", 5);
  if (a.rows < std::max<std::size_t>(1, nq)) return xerbla_err("DORMQL", 7);
  if (c.rows < std::max<std::size_t>(1, m)) return xerbla_err("DORMQL", 10);
  if (work.size() < nw) return xerbla_err("DORMQL", 12);
  if (m == 0 || n == 0) {
    work[0] = 1.0;
    return {};
  }
  if (a.cols < k) return invalid_input("DORMQL: A has fewer columns than K");
  if (c.cols < n) return invalid_input("DORMQL: C has fewer columns than N");
  if (tau.size() < k) return invalid_input(fmt("DORMQL: TAU length {} is less than required {}", tau.size(), k));
  const std::size_t nb0 = static_cast<std::size_t>(ilaenv(1, "DORMQL"));
  std::size_t nb = std::min<std::size_t>(nb0, 64);
  const std::size_t lwkopt = nw * nb + 4160;
  if (nb0 <= 1) {
    work[0] = static_cast<double>(lwkopt);
    return DORM2L(side, trans, m, n, k, a, tau, c, work);
  }
  bool blocked = true;
  const std::size_t lwork = work.size();
  if (nb < k && lwork < lwkopt) {
    nb = lwork <= 4160 ? 0 : (lwork - 4160) / nw;
    const std::size_t nbmin = std::max<std::size_t>(2, static_cast<std::size_t>(ilaenv(2, "DORMQL")));
    blocked = nb >= nbmin;
  }
  work[0] = static_cast<double>(lwkopt);
  if (!blocked || nb >= k) return DORM2L(side, trans, m, n, k, a, tau, c, work);
  const bool forward = (left && notran) || (!left && !notran);
  const std::size_t nblocks = (k + nb - 1) / nb;
  for (std::size_t bi = 0; bi < nblocks; ++bi) {
    const std::size_t i = forward ? bi * nb : ((k - 1) / nb - bi) * nb;
    const std::size_t ib = std::min(nb, k - i);
    resize_scratch_matrix(arrays.t, 65, ib);
    std::fill(arrays.t.data.begin(), arrays.t.data.end(), 0.0);
    const std::size_t vrows = nq - k + i + ib;
    const ConstMatView v = a.block(0, i, vrows, ib);
    ZTRY_VOID(DLARFT('B', vrows, ib, v, tau.subspan(i, ib), arrays.t.view()));
    const std::size_t mi = left ? m - k + i + ib : m, ni = left ? n : n - k + i + ib;
    resize_scratch_matrix(arrays.block_work, nw, ib);
    ZTRY_VOID(DLARFB(side, trans, 'B', mi, ni, ib, v, arrays.t.view(), c.block(0, 0, mi, ni),
                     arrays.block_work.view(), prod));
  }
  work[0] = static_cast<double>(lwkopt);
  return {};
}

LStatus DORMTR(std::size_t m, std::size_t n, ConstMatView a, std::span<const double> tau, MatView c,
               std::span<double> work, DormtrWorkspace& ws, const Executor& exec, const Product& prod) {
  if (a.rows < std::max<std::size_t>(1, m)) return xerbla_err("DORMTR", 7);
  if (c.rows < std::max<std::size_t>(1, m)) return xerbla_err("DORMTR", 10);
  if (work.size() < std::max<std::size_t>(1, n)) return xerbla_err("DORMTR", 12);
  const std::size_t nb = static_cast<std::size_t>(ilaenv(1, "DORMQL"));
  const double opt = static_cast<double>(sat_mul(n, nb));
  work[0] = opt;
  if (m < 2) {
    work[0] = 1.0;
    return {};
  }
  if (a.cols < m) return invalid_input("DORMTR: A has too few columns for upper UPLO path");
  if (tau.size() < m - 1) return invalid_input(fmt("DORMTR: TAU length {} is less than required {}", tau.size(), m - 1));
  if (c.cols < n) return invalid_input("DORMTR: C has fewer columns than N");
  const std::size_t k = m - 1;
  std::size_t threads = 1;
  if (n >= 128) {
    const std::uint64_t w = sat_mul(sat_mul(k, n), k);
    if (w >= 4000000) threads = ZTRY(exec.setting_threads("TB_DORMTR_THREADS", w, 4000000, n));
  }
  const ConstMatView av = a.block(0, 1, k, k);
  const MatView cv = c.block(0, 0, k, n);
  if (threads <= 1) {
    // Columns are independent: walking them in blocks of 128 keeps each block of C in cache
    // while the rank-8 block reflectors pass over it.
    constexpr std::size_t kColumns = 128;
    for (std::size_t c0 = 0; c0 < n; c0 += kColumns) {
      const std::size_t width = std::min(kColumns, n - c0);
      const std::size_t wl = std::min(work.size(), 4160 + width * nb);
      ZTRY_VOID(DORMQL('L', 'N', k, width, k, av, tau, cv.block(0, c0, k, width), work.subspan(0, std::max(wl, width)),
                       ws.serial, prod));
    }
  } else {
    const std::size_t chunk = (n + threads - 1) / threads;
    const std::size_t tasks = (n + chunk - 1) / chunk;
    if (ws.slots.size() < tasks) ws.slots.resize(tasks);
    const std::size_t lwork = work.size();
    exec.run_tasks(tasks, [&](std::size_t t) {
      const std::size_t c0 = t * chunk, width = std::min(n, c0 + chunk) - c0;
      DormtrTaskSlot& slot = ws.slots[t];
      std::size_t task_lwork = 1;
      if (lwork > 4160) {
        const std::size_t per = std::min(nb, (lwork - 4160) / n);
        task_lwork = 4160 + sat_mul(width, per);
      }
      slot.work.resize(std::max(task_lwork, width), 0.0);
      slot.result = DORMQL('L', 'N', k, width, k, av, tau, cv.block(0, c0, k, width), slot.work, slot.arrays, prod);
    });
    for (std::size_t t = 0; t < tasks; ++t) {
      std::optional<LStatus> r = std::move(ws.slots[t].result);
      ws.slots[t].result.reset();
      if (!r) return invalid_input("DORMTR column task must publish its result");
      if (!*r) return make_err(std::move(*r).error());
    }
  }
  work[0] = opt;
  return {};
}

}  // namespace zephra::linalg
