// Eigenvalues of a symmetric tridiagonal matrix by the square-root-free implicit QL/QR
// iteration (Pal, Walker and Kahan's variant of the QL algorithm): the sweep works on the
// squared off-diagonal, so a sweep costs no square root, and each unreduced block is
// iterated from the end whose diagonal entry is smaller in magnitude (QL from the top, QR
// from the bottom). Blocks are scaled into the range where the squares neither overflow nor
// underflow, and the eigenvalues are sorted at the end.
#include <cmath>
#include <utility>

#include "zephra/linalg/team.hpp"
#include "zephra/support/format.hpp"

namespace zephra::linalg::team {

namespace {

constexpr double kEps = 0x1p-52;        // relative splitting threshold
constexpr double kEps2 = kEps * kEps;   // inner deflation threshold on squared entries
constexpr double kSafmin = 0x1p-1022;
// sqrt(1/safmin)/3 and sqrt(safmin)/eps2: blocks are scaled below / above these.
const double kSsfmax = std::sqrt(1.0 / kSafmin) / 3.0;
const double kSsfmin = std::sqrt(kSafmin) / kEps2;

// Eigenvalues of [[a, b], [b, c]], the one of larger magnitude first (the closed form of
// the shared 2 x 2 eigen decomposition, which keeps the smaller one relatively accurate).
std::pair<double, double> symmetric_2x2_values(double a, double b, double c) {
  const Eigen2x2 ev = symmetric_2x2_eigen(a, b, c);
  return {ev.rt1, ev.rt2};
}

// Shift from the 2 x 2 at the iterating end: p the corner entry, q its neighbour, rte the
// coupling (not squared).
double corner_shift(double p, double q, double rte) {
  double sigma = (q - p) / (2.0 * rte);
  const double r = dlapy2(sigma, 1.0);
  return p - rte / (sigma + std::copysign(r, sigma));
}

std::size_t nonzero_count(std::span<const double> e, std::size_t n) {
  std::size_t k = 0;
  for (std::size_t i = 0; i + 1 < n; ++i) k += e[i] != 0.0;
  return k;
}

}  // namespace

LStatus DLASRT(std::span<double> d) {
  constexpr std::size_t kSelect = 20, kStack = 32;
  const std::size_t n = d.size();
  if (n <= 1) return {};
  std::size_t stack[kStack][2];
  std::size_t top = 0;
  stack[top][0] = 0;
  stack[top][1] = n - 1;
  ++top;
  while (top > 0) {
    --top;
    const std::size_t start = stack[top][0], end = stack[top][1];
    if (end - start <= kSelect) {
      for (std::size_t i = start + 1; i <= end; ++i)
        for (std::size_t j = i; j > start && d[j] < d[j - 1]; --j) std::swap(d[j], d[j - 1]);
      continue;
    }
    // Median of three as the pivot, then Hoare's partition.
    const double d1 = d[start], d2 = d[end], d3 = d[(start + end) / 2];
    double pivot;
    if (d1 < d2)
      pivot = d3 < d1 ? d1 : (d3 < d2 ? d3 : d2);
    else
      pivot = d3 < d2 ? d2 : (d3 < d1 ? d3 : d1);
    std::size_t i = start, j = end + 1;
    bool first = true;
    while (true) {
      do --j;
      while (d[j] > pivot);
      if (first) {
        first = false;
        while (d[i] < pivot) ++i;
      } else {
        do ++i;
        while (d[i] < pivot);
      }
      if (i >= j) break;
      std::swap(d[i], d[j]);
    }
    if (top + 2 > kStack) return numerical_error("DLASRT: explicit stack overflow");
    // The larger part goes first, so the smaller one is sorted next and the stack stays
    // logarithmic in n.
    if (j - start > end - j - 1) {
      stack[top][0] = start, stack[top][1] = j, ++top;
      stack[top][0] = j + 1, stack[top][1] = end, ++top;
    } else {
      stack[top][0] = j + 1, stack[top][1] = end, ++top;
      stack[top][0] = start, stack[top][1] = j, ++top;
    }
  }
  return {};
}

LStatus DSTERF(std::span<double> d, std::span<double> e) {
  const std::size_t n = d.size();
  if (!(e.size() + 1 == n || e.size() == n)) return invalid_input("dsterf: offdiag length must be n or n-1");
  // A NaN would only burn the iteration budget and leave NaN eigenvalues: refuse it.
  for (std::size_t i = 0; i < n; ++i)
    if (std::isnan(d[i]) || (i + 1 < n && std::isnan(e[i])))
      return numerical_error("DSTERF: tridiagonal matrix contains NaN");
  if (n <= 1) return {};
  const std::size_t budget = 30 * n;
  std::size_t sweeps = 0;
  bool out_of_budget = false;
  std::size_t l1 = 0;
  while (l1 < n) {
    if (l1 > 0) e[l1 - 1] = 0.0;
    std::size_t m = l1;
    for (; m + 1 < n; ++m) {
      if (std::fabs(e[m]) <= std::sqrt(std::fabs(d[m])) * std::sqrt(std::fabs(d[m + 1])) * kEps) {
        e[m] = 0.0;
        break;
      }
    }
    std::size_t l = l1;
    const std::size_t lsv = l;
    std::size_t lend = m;
    const std::size_t lendsv = lend;
    l1 = m + 1;
    if (lend == l) continue;
    double anorm = 0.0;
    for (std::size_t i = l; i <= lend; ++i) {
      anorm = std::max(anorm, std::fabs(d[i]));
      if (i < lend) anorm = std::max(anorm, std::fabs(e[i]));
    }
    if (anorm == 0.0) continue;
    const std::size_t bn = lend - l + 1;
    double target = 0.0;
    if (anorm > kSsfmax) target = kSsfmax;
    if (anorm < kSsfmin) target = kSsfmin;
    if (target != 0.0) {
      ZTRY_VOID(DLASCL(d.data() + l, bn, anorm, target));
      ZTRY_VOID(DLASCL(e.data() + l, bn - 1, anorm, target));
    }
    for (std::size_t i = l; i < lend; ++i) e[i] *= e[i];
    if (std::fabs(d[lend]) < std::fabs(d[l])) std::swap(l, lend);
    if (lend >= l) {
      // QL: eigenvalues converge at the top, l moves down to lend.
      while (l <= lend) {
        std::size_t mm = lend;
        for (std::size_t k = l; k < lend; ++k)
          if (std::fabs(e[k]) <= kEps2 * std::fabs(d[k] * d[k + 1])) {
            mm = k;
            break;
          }
        if (mm < lend) e[mm] = 0.0;
        double p = d[l];
        if (mm == l) {
          d[l] = p;
          ++l;
          continue;
        }
        if (mm == l + 1) {
          const auto [rt1, rt2] = symmetric_2x2_values(d[l], std::sqrt(e[l]), d[l + 1]);
          d[l] = rt1;
          d[l + 1] = rt2;
          e[l] = 0.0;
          l += 2;
          continue;
        }
        if (sweeps == budget) {
          out_of_budget = true;
          break;
        }
        ++sweeps;
        const double sigma = corner_shift(p, d[l + 1], std::sqrt(e[l]));
        double c = 1.0, s = 0.0, gamma = d[mm] - sigma;
        p = gamma * gamma;
        for (std::size_t i = mm; i-- > l;) {
          const double bb = e[i], r = p + bb;
          if (i != mm - 1) e[i + 1] = s * r;
          const double oldc = c;
          c = p / r;
          s = bb / r;
          const double oldgam = gamma, alpha = d[i];
          gamma = c * (alpha - sigma) - s * oldgam;
          d[i + 1] = oldgam + (alpha - gamma);
          p = c != 0.0 ? (gamma * gamma) / c : oldc * bb;
        }
        e[l] = s * p;
        d[l] = sigma + gamma;
      }
    } else {
      // QR: eigenvalues converge at the bottom, l moves up to lend.
      while (l >= lend) {
        std::size_t mm = lend;
        for (std::size_t k = l; k > lend; --k)
          if (std::fabs(e[k - 1]) <= kEps2 * std::fabs(d[k] * d[k - 1])) {
            mm = k;
            break;
          }
        if (mm > lend) e[mm - 1] = 0.0;
        double p = d[l];
        if (mm == l) {
          d[l] = p;
          if (l == lend) break;
          --l;
          continue;
        }
        if (mm + 1 == l) {
          const auto [rt1, rt2] = symmetric_2x2_values(d[l], std::sqrt(e[l - 1]), d[l - 1]);
          d[l] = rt1;
          d[l - 1] = rt2;
          e[l - 1] = 0.0;
          if (l < lend + 2) break;
          l -= 2;
          continue;
        }
        if (sweeps == budget) {
          out_of_budget = true;
          break;
        }
        ++sweeps;
        const double sigma = corner_shift(p, d[l - 1], std::sqrt(e[l - 1]));
        double c = 1.0, s = 0.0, gamma = d[mm] - sigma;
        p = gamma * gamma;
        for (std::size_t i = mm; i < l; ++i) {
          const double bb = e[i], r = p + bb;
          if (i != mm) e[i - 1] = s * r;
          const double oldc = c;
          c = p / r;
          s = bb / r;
          const double oldgam = gamma, alpha = d[i + 1];
          gamma = c * (alpha - sigma) - s * oldgam;
          d[i] = oldgam + (alpha - gamma);
          p = c != 0.0 ? (gamma * gamma) / c : oldc * bb;
        }
        e[l - 1] = s * p;
        d[l] = sigma + gamma;
      }
    }
    if (target != 0.0) ZTRY_VOID(DLASCL(d.data() + lsv, lendsv - lsv + 1, target, anorm));
    if (out_of_budget)
      return numerical_error(fmt("DSTERF: algorithm failed to converge: {} off-diagonal elements did not converge",
                                 nonzero_count(e, n)));
  }
  return DLASRT(d.subspan(0, n));
}

}  // namespace zephra::linalg::team
