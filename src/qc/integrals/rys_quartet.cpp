// One primitive quartet (ab|cd) by Rys quadrature: for every root u the integral factorises
// into x, y and z parts, each a two-dimensional integral built by the Rys recurrences from
// G(0, 0) = 1 and moved onto b and d by horizontal transfers; the weights carry the whole
// dependence on T. The erf(ω r₁₂)/r₁₂ operator takes the rule at θT, θ = ω²/(ω² + ρ), with roots
// scaled by θ and weights by √θ.
#include <cassert>
#include <cmath>
#include <cstdint>

#include "cart_components.hpp"
#include "zephra/qc/integrals/integrals.hpp"

namespace zephra::qc {

using detail::cart_components;
using detail::degree_start;

namespace {

constexpr std::size_t kE = 2 * kMaxShellL + 1;  // 15: degrees 0..14 on one side
constexpr std::size_t kL = kMaxShellL + 1;      // 8

// Working tables of one call (about 115 KB), kept per thread rather than on the stack.
struct RysWork {
  double G[kE][kE];
  double H[kE][kL][kE];
  double K[kE][kL];
  double I[3][kL][kL][kL][kL];
  std::uint16_t cd[3][ncart(kMaxShellL) * ncart(kMaxShellL)];
};

double norm2(const double* v) { return (v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]; }

}  // namespace

void rys_eri_primitive(const RysPrimitive& a, const RysPrimitive& b, const RysPrimitive& c, const RysPrimitive& d,
                       RysOperator op, std::span<double> out, double omega, double scale) {
  const std::size_t la = a.l, lb = b.l, lc = c.l, ld = d.l;
  assert(la <= kMaxShellL && lb <= kMaxShellL && lc <= kMaxShellL && ld <= kMaxShellL);
  const std::size_t na = ncart(la), nb = ncart(lb), nc = ncart(lc), nd = ncart(ld);
  assert(out.size() >= na * nb * nc * nd);
  thread_local RysWork work;
  RysWork& w = work;

  const double alpha = a.exponent, beta = b.exponent, gamma = c.exponent, delta = d.exponent;
  const double p = alpha + beta, q = gamma + delta;
  double P[3], Q[3], AB[3], CD[3], PA[3], QC[3], PQ[3];
  for (int k = 0; k < 3; ++k) {
    P[k] = (alpha * a.center[k] + beta * b.center[k]) / p;
    Q[k] = (gamma * c.center[k] + delta * d.center[k]) / q;
    AB[k] = a.center[k] - b.center[k];
    CD[k] = c.center[k] - d.center[k];
    PA[k] = P[k] - a.center[k];
    QC[k] = Q[k] - c.center[k];
    PQ[k] = P[k] - Q[k];
  }
  const double Kab = std::exp(((-(beta * alpha)) / p) * norm2(AB));
  const double Kcd = std::exp(((-(delta * gamma)) / q) * norm2(CD));

  const std::size_t L = la + lb + lc + ld;
  const unsigned n = static_cast<unsigned>(L / 2 + 1);
  const double rho = (p * q) / (p + q);
  const double T = rho * norm2(PQ);
  double u[kMaxRysRoots], wt[kMaxRysRoots];
  if (op == RysOperator::ErfAttenuated) {
    const double theta = (omega * omega) / ((omega * omega) + rho);
    rys_roots_weights(n, u, wt, theta * T);
    const double st = std::sqrt(theta);
    for (unsigned i = 0; i < n; ++i) {
      u[i] = theta * u[i];
      wt[i] = st * wt[i];
    }
  } else {
    rys_roots_weights(n, u, wt, T);
  }
  const double pref = scale * (((34.98683665524972 / ((p * q) * std::sqrt(p + q))) * Kab) * Kcd);

  // Offsets of every (c, d) component pair in the (k, l) plane of each direction's final table.
  const std::size_t a0 = degree_start(la), b0 = degree_start(lb), c0 = degree_start(lc), d0 = degree_start(ld);
  const std::size_t ncd = nc * nd;
  for (std::size_t ic = 0; ic < nc; ++ic)
    for (std::size_t id = 0; id < nd; ++id)
      for (int x = 0; x < 3; ++x)
        w.cd[x][ic * nd + id] =
            static_cast<std::uint16_t>(cart_components[c0 + ic].e[x] * kL + cart_components[d0 + id].e[x]);

  const std::size_t tb = la + lb, tk = lc + ld;
  for (unsigned r = 0; r < n; ++r) {
    const double ur = u[r];
    const double B00 = ur / (2.0 * (p + q));
    const double B10 = (1.0 - (q * ur) / (p + q)) / (2.0 * p);
    const double B01 = (1.0 - (p * ur) / (p + q)) / (2.0 * q);
    const double qu = (q * ur) / (p + q), pu = (p * ur) / (p + q);
    for (int x = 0; x < 3; ++x) {
      const double C00 = PA[x] - qu * PQ[x];
      const double C00p = QC[x] + pu * PQ[x];
      auto& G = w.G;
      // Bra recurrence at m = 0, then the ket recurrence column by column.
      G[0][0] = 1.0;
      if (tb >= 1) G[1][0] = C00;
      for (std::size_t k = 1; k < tb; ++k) G[k + 1][0] = (static_cast<double>(k) * B10) * G[k - 1][0] + C00 * G[k][0];
      for (std::size_t m = 0; m < tk; ++m) {
        const double mB01 = static_cast<double>(m) * B01;
        G[0][m + 1] = m >= 1 ? C00p * G[0][m] + mB01 * G[0][m - 1] : C00p * G[0][m];
        for (std::size_t k = 1; k <= tb; ++k) {
          const double kB00 = static_cast<double>(k) * B00;
          G[k][m + 1] =
              m >= 1 ? kB00 * G[k - 1][m] + (C00p * G[k][m] + mB01 * G[k][m - 1]) : kB00 * G[k - 1][m] + C00p * G[k][m];
        }
      }
      // Transfer onto b, then onto d.
      auto& H = w.H;
      for (std::size_t k = 0; k <= tb; ++k)
        for (std::size_t m = 0; m <= tk; ++m) H[k][0][m] = G[k][m];
      for (std::size_t j = 1; j <= lb; ++j)
        for (std::size_t i = 0; i + j <= tb; ++i)
          for (std::size_t m = 0; m <= tk; ++m) H[i][j][m] = H[i + 1][j - 1][m] + AB[x] * H[i][j - 1][m];
      auto& K = w.K;
      for (std::size_t i = 0; i <= la; ++i)
        for (std::size_t j = 0; j <= lb; ++j) {
          for (std::size_t k = 0; k <= tk; ++k) K[k][0] = H[i][j][k];
          for (std::size_t l = 1; l <= ld; ++l)
            for (std::size_t k = 0; k + l <= tk; ++k) K[k][l] = K[k + 1][l - 1] + CD[x] * K[k][l - 1];
          for (std::size_t k = 0; k <= lc; ++k)
            for (std::size_t l = 0; l <= ld; ++l) w.I[x][i][j][k][l] = K[k][l];
        }
    }
    const double f = pref * wt[r];
    double* o = out.data();
    for (std::size_t ia = 0; ia < na; ++ia) {
      const auto& ea = cart_components[a0 + ia].e;
      for (std::size_t ib = 0; ib < nb; ++ib) {
        const auto& eb = cart_components[b0 + ib].e;
        const double* bx = &w.I[0][ea[0]][eb[0]][0][0];
        const double* by = &w.I[1][ea[1]][eb[1]][0][0];
        const double* bz = &w.I[2][ea[2]][eb[2]][0][0];
        for (std::size_t k = 0; k < ncd; ++k) o[k] += f * ((bx[w.cd[0][k]] * by[w.cd[1][k]]) * bz[w.cd[2][k]]);
        o += ncd;
      }
    }
  }
}

}  // namespace zephra::qc
