// Semilocal ECP integrals. Both Gaussians are re-expanded about the ECP centre C:
//   exp(−α|r−A|²) = exp(−αr² − α|A|²)·4π Σ_λ i_λ(2α|A|r) Σ_μ Y_λμ(r̂) Y_λμ(Â),
// the Cartesian prefactors (x−A_x)^n become polynomials in the coordinates about C, and the
// angular integrals reduce to integrals of monomials over the unit sphere. The radial integrals
// are done on a 32-point Gauss–Legendre rule over a window around the peak of the Gaussian product,
// with Bessel functions scaled by exp(−x) so that products with exp(κr) neither overflow nor lose
// range (after McMurchie and Davidson, J. Comput. Phys. 44, 289 (1981), in the semi-numerical form
// of Flores-Moreno et al., J. Comput. Chem. 27, 1009 (2006)).
#include <algorithm>
#include <cmath>
#include <optional>

#include "ecp/ecp_support.hpp"
#include "one_electron/obara_saika.hpp"
#include "one_electron/pair_assembly.hpp"
#include "zephra/qc/integrals/ecp.hpp"
#include "zephra/support/format.hpp"

namespace zephra::qc {

namespace {

using namespace os;
// Exponents below this make a primitive pair or term negligible.
constexpr double kExponentScreen = -120.0;
// Below this length a direction is taken as undefined and (0, 0, 1) is used.
constexpr double kDirectionFloor = 1e-12;

// (k−1)!! for k = 0, 1, 2, … with (−1)!! = 0!! = 1; the sphere integrals of the ECP kernels
// never reach k = 128.
double double_factorial_below(std::size_t k) {
  static const std::array<double, 128> table = [] {
    std::array<double, 128> t{};
    t[0] = 1.0;
    t[1] = 1.0;
    for (std::size_t i = 2; i < t.size(); ++i) t[i] = t[i - 2] * static_cast<double>(i - 1);
    return t;
  }();
  return table.at(k);
}

// ∫ x̂^a ŷ^b ẑ^c dΩ = 4π(a−1)!!(b−1)!!(c−1)!!/(a+b+c+1)!! when a, b and c are even, else 0.
double sphere_monomial(std::size_t a, std::size_t b, std::size_t c) {
  if (a % 2 || b % 2 || c % 2) return 0.0;
  return kFourPi * double_factorial_below(a) * double_factorial_below(b) * double_factorial_below(c) /
         double_factorial_below(a + b + c + 2);
}

// Unit vector of v and its length; below the floor the direction is (0, 0, 1) and the length 0.
std::array<double, 3> direction(const std::array<double, 3>& v, double& length) {
  const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  if (n > kDirectionFloor) {
    length = n;
    return {v[0] / n, v[1] / n, v[2] / n};
  }
  length = 0.0;
  return {0.0, 0.0, 1.0};
}

// Σ_μ Y_λμ(v)·Y_λμ(x̂) as a dense polynomial in x̂, ŷ, ẑ over monomials of degree 0..λ (cart_index).
std::vector<double> harmonic_kernel(const RealHarmonicTable& table, std::size_t lambda, const std::array<double, 3>& v) {
  std::vector<double> z(ncart_cum(static_cast<std::int64_t>(lambda)), 0.0);
  for (const std::vector<HarmonicTerm>& terms : table[lambda]) {
    double y = 0.0;
    for (const HarmonicTerm& t : terms)
      y += t.coefficient * int_pow(v[0], t.powers[0]) * int_pow(v[1], t.powers[1]) * int_pow(v[2], t.powers[2]);
    if (y == 0.0) continue;
    for (const HarmonicTerm& t : terms) z[cart_index(t.powers[0], t.powers[1], t.powers[2])] += y * t.coefficient;
  }
  return z;
}

// The monomials of degree 0..d in cumulative order, as (x, y, z).
const std::vector<CartPower>& monomials_up_to(std::size_t d) {
  static const std::vector<CartPower> all = [] {
    std::vector<CartPower> m;
    for (std::size_t k = 0; k <= kCartPowersCacheMaxDegree; ++k)
      for (const CartPower& c : cart_powers_cache().at(k)) m.push_back(c);
    return m;
  }();
  (void)d;
  return all;
}

// The Cartesian factors of one shell component about C, per axis: coefficients of t'^i.
struct AxisExpansion {
  std::array<std::vector<double>, 3> axis;
};

std::vector<AxisExpansion> component_expansions(std::size_t l, const std::array<double, 3>& center) {
  std::vector<AxisExpansion> out;
  for (const CartPower& c : cart_powers_cache().at(l)) {
    AxisExpansion e;
    for (int t = 0; t < 3; ++t) e.axis[t] = shifted_binomial(c[t], center[t]);
    out.push_back(std::move(e));
  }
  return out;
}

// Radial quadrature: calls node(r, weight·exp(E0 + r(κ − p·r))) at every kept node of the
// window [max(r0 − √(80/p), 0), r0 + √(80/p)], r0 = κ/(2p); nodes whose exponential underflows
// to 0 are skipped.
template <class Node>
void radial_rule(double e0, double kappa, double p, Node&& node) {
  const auto& rule = gauss_legendre_32();
  const double r0 = kappa / (2.0 * p);
  const double width = std::sqrt(80.0 / p);
  const double lo = std::max(r0 - width, 0.0), hi = r0 + width;
  const double mid = (hi + lo) / 2.0, half = (hi - lo) / 2.0;
  for (const auto& [x, w] : rule) {
    const double r = mid + half * x;
    const double ex = std::exp(e0 + r * (kappa - p * r));
    if (ex == 0.0) continue;
    node(r, half * w * ex);
  }
}

// Whether a primitive pair (exponents α, β; E0 and the squared decay wave number κ² of the
// product) survives the screen, and whether one of its terms does: a term whose product exponent
// stays below −120 at its peak contributes nothing.
bool pair_survives(double alpha, double beta, double e0, double kappa2) {
  return !(alpha + beta > 0.0 && e0 + kappa2 / (4.0 * (alpha + beta)) < kExponentScreen);
}

bool term_survives(const EcpTerm& term, double alpha, double beta, double e0, double kappa2) {
  if (term.coefficient == 0.0) return false;
  const double pz = alpha + beta + term.exponent;
  return !(pz <= 0.0 || e0 + kappa2 / (4.0 * pz) < kExponentScreen);
}

bool any_term_survives(const std::vector<EcpTerm>& terms, double alpha, double beta, double e0, double kappa2) {
  for (const EcpTerm& t : terms)
    if (term_survives(t, alpha, beta, e0, kappa2)) return true;
  return false;
}

// Local channel of one ECP for one shell pair.
void add_local_part(const EcpShellView& a, const EcpShellView& b, const std::vector<EcpTerm>& terms,
                    const RealHarmonicTable& table, const std::vector<AxisExpansion>& xa,
                    const std::vector<AxisExpansion>& xb, std::span<double> block) {
  const std::size_t L = a.l + b.l;
  const std::size_t na = xa.size(), nb = xb.size();
  const std::size_t nmono = ncart_cum(static_cast<std::int64_t>(L));
  const std::vector<CartPower>& mono = monomials_up_to(L);
  const double a2 = a.center[0] * a.center[0] + a.center[1] * a.center[1] + a.center[2] * a.center[2];
  const double b2 = b.center[0] * b.center[0] + b.center[1] * b.center[1] + b.center[2] * b.center[2];

  // Pair polynomials: per component pair and axis, the product of the two expansions.
  std::vector<std::array<std::vector<double>, 3>> pair_poly(na * nb);
  for (std::size_t i = 0; i < na; ++i)
    for (std::size_t j = 0; j < nb; ++j)
      for (int t = 0; t < 3; ++t) {
        const std::vector<double>& u = xa[i].axis[t];
        const std::vector<double>& v = xb[j].axis[t];
        std::vector<double> w(u.size() + v.size() - 1, 0.0);
        for (std::size_t p = 0; p < u.size(); ++p)
          for (std::size_t q = 0; q < v.size(); ++q) w[p + q] += u[p] * v[q];
        pair_poly[i * nb + j][t] = std::move(w);
      }

  // ∫ Y_λμ x̂^i ŷ^j ẑ^k dΩ for λ ≤ L and every monomial of degree N ≤ L, entry λ² + μ; zero
  // unless N ≥ λ with N + λ even.
  std::vector<std::vector<double>> projections((L + 1) * (L + 1), std::vector<double>(nmono, 0.0));
  for (std::size_t lam = 0; lam <= L; ++lam)
    for (std::size_t mu = 0; mu < 2 * lam + 1; ++mu)
      for (std::size_t s = 0; s < nmono; ++s) {
        const CartPower& m = mono[s];
        const std::size_t N = m[0] + m[1] + m[2];
        if (N < lam || (N + lam) % 2) continue;
        double v = 0.0;
        for (const HarmonicTerm& t : table[lam][mu])
          v += t.coefficient * sphere_monomial(t.powers[0] + m[0], t.powers[1] + m[1], t.powers[2] + m[2]);
        projections[lam * lam + mu][s] = v;
      }
  std::vector<double> omega((L + 1) * nmono);
  std::vector<double> tl(na * nb * (L + 1) * (L + 1));
  std::vector<double> bessel(L + 1), radial((L + 1) * (L + 1));
  for (std::size_t p = 0; p < a.exponents.size(); ++p)
    for (std::size_t q = 0; q < b.exponents.size(); ++q) {
      const double alpha = a.exponents[p], beta = b.exponents[q];
      const std::array<double, 3> K{2.0 * (alpha * a.center[0] + beta * b.center[0]),
                                    2.0 * (alpha * a.center[1] + beta * b.center[1]),
                                    2.0 * (alpha * a.center[2] + beta * b.center[2])};
      const double e0 = -alpha * a2 - beta * b2;
      const double k2 = K[0] * K[0] + K[1] * K[1] + K[2] * K[2];
      if (!pair_survives(alpha, beta, e0, k2) || !any_term_survives(terms, alpha, beta, e0, k2)) continue;
      double kn = 0.0;
      const std::array<double, 3> khat = direction(K, kn);

      // Ω_λ(i,j,k) = Σ_μ Y_λμ(K̂)·∫ Y_λμ x̂^i ŷ^j ẑ^k dΩ.
      std::fill(omega.begin(), omega.end(), 0.0);
      for (std::size_t lam = 0; lam <= L; ++lam)
        for (std::size_t mu = 0; mu < 2 * lam + 1; ++mu) {
          double y = 0.0;
          for (const HarmonicTerm& t : table[lam][mu])
            y += t.coefficient * int_pow(khat[0], t.powers[0]) * int_pow(khat[1], t.powers[1]) *
                 int_pow(khat[2], t.powers[2]);
          if (y == 0.0) continue;
          const std::vector<double>& proj = projections[lam * lam + mu];
          for (std::size_t s = 0; s < nmono; ++s)
            if (proj[s] != 0.0) omega[lam * nmono + s] += y * proj[s];
        }
      // T_λ(N) per component pair.
      std::fill(tl.begin(), tl.end(), 0.0);
      for (std::size_t c = 0; c < na * nb; ++c) {
        const auto& pp = pair_poly[c];
        for (std::size_t i = 0; i < pp[0].size(); ++i)
          for (std::size_t j = 0; j < pp[1].size(); ++j)
            for (std::size_t k = 0; k < pp[2].size(); ++k) {
              const double xyz = pp[0][i] * pp[1][j] * pp[2][k];
              if (xyz == 0.0) continue;
              const std::size_t s = cart_index(i, j, k);
              const std::size_t N = i + j + k;
              for (std::size_t lam = 0; lam <= L; ++lam) {
                const double o = omega[lam * nmono + s];
                if (o != 0.0) tl[(c * (L + 1) + lam) * (L + 1) + N] += xyz * o;
              }
            }
      }
      // The radial integrals of all terms, each weighted by its coefficient, share one
      // contraction with the angular factors: R(λ, N) = Σ_terms d·R_term(λ, N).
      std::fill(radial.begin(), radial.end(), 0.0);
      for (const EcpTerm& term : terms) {
        if (!term_survives(term, alpha, beta, e0, k2)) continue;
        const double pz = alpha + beta + term.exponent;
        // R_λ(N) = ∫ r^(n+N) exp(E0 + r(|K| − p r)) e^(−|K|r) i_λ(|K|r) dr.
        radial_rule(e0, kn, pz, [&](double r, double wx) {
          scaled_bessel_i(L, kn * r, bessel);
          double rp = term.coefficient * int_pow(r, static_cast<std::size_t>(term.power));
          for (std::size_t N = 0; N <= L; ++N) {
            for (std::size_t lam = 0; lam <= L; ++lam) radial[lam * (L + 1) + N] += wx * rp * bessel[lam];
            rp *= r;
          }
        });
      }
      const double f = kFourPi * a.coefficients[p] * b.coefficients[q];
      for (std::size_t c = 0; c < na * nb; ++c) {
        double sum = 0.0;
        for (std::size_t k = 0; k < (L + 1) * (L + 1); ++k) sum += tl[c * (L + 1) * (L + 1) + k] * radial[k];
        block[c] += f * sum;
      }
    }
}

// Ξ[comp][m][λ][N] of one side for channel l: Σ_{i+j+k=N} x_i y_j z_k·Ω_(m,λ)(i,j,k) with
// Ω_(m,λ)(i,j,k) = Σ_μ Y_λμ(Â)·∫ Y_λμ·Y_lm·x̂^i ŷ^j ẑ^k dΩ.
struct SideExpansion {
  std::size_t lmax_lambda;  // la + l
  std::size_t nmax;         // la
  std::vector<double> xi;   // [comp][m][λ][N]
  double at(std::size_t comp, std::size_t m, std::size_t lam, std::size_t n, std::size_t nm) const {
    return xi[((comp * nm + m) * (lmax_lambda + 1) + lam) * (nmax + 1) + n];
  }
};

SideExpansion semilocal_side_expansion(std::size_t ls, const std::array<double, 3>& center,
                                       const std::vector<AxisExpansion>& x, std::size_t l,
                                       const RealHarmonicTable& table) {
  double len = 0.0;
  const std::array<double, 3> dir = direction(center, len);
  const std::size_t lam_max = ls + l;
  const std::size_t nm = 2 * l + 1;
  const std::size_t nmono = ncart_cum(static_cast<std::int64_t>(ls));
  const std::vector<CartPower>& mono = monomials_up_to(ls + lam_max + l);
  // Angular factors.
  std::vector<double> omega(nm * (lam_max + 1) * nmono, 0.0);
  for (std::size_t lam = 0; lam <= lam_max; ++lam) {
    const std::vector<double> z = harmonic_kernel(table, lam, dir);
    for (std::size_t mi = 0; mi < nm; ++mi) {
      const std::vector<HarmonicTerm>& ylm = table[l][mi];
      for (std::size_t s = 0; s < nmono; ++s) {
        const CartPower& m = mono[s];
        const std::size_t N = m[0] + m[1] + m[2];
        if (N + lam < l || N + l < lam || (N + l + lam) % 2) continue;
        double v = 0.0;
        for (std::size_t u = 0; u < z.size(); ++u) {
          if (z[u] == 0.0) continue;
          for (const HarmonicTerm& t : ylm)
            v += z[u] * t.coefficient *
                 sphere_monomial(mono[u][0] + t.powers[0] + m[0], mono[u][1] + t.powers[1] + m[1],
                                 mono[u][2] + t.powers[2] + m[2]);
        }
        omega[(mi * (lam_max + 1) + lam) * nmono + s] = v;
      }
    }
  }
  SideExpansion e{lam_max, ls, std::vector<double>(x.size() * nm * (lam_max + 1) * (ls + 1), 0.0)};
  for (std::size_t c = 0; c < x.size(); ++c) {
    const auto& ax = x[c].axis;
    for (std::size_t i = 0; i < ax[0].size(); ++i)
      for (std::size_t j = 0; j < ax[1].size(); ++j)
        for (std::size_t k = 0; k < ax[2].size(); ++k) {
          const double xyz = ax[0][i] * ax[1][j] * ax[2][k];
          if (xyz == 0.0) continue;
          const std::size_t s = cart_index(i, j, k), N = i + j + k;
          for (std::size_t mi = 0; mi < nm; ++mi)
            for (std::size_t lam = 0; lam <= lam_max; ++lam) {
              const double o = omega[(mi * (lam_max + 1) + lam) * nmono + s];
              if (o != 0.0) e.xi[((c * nm + mi) * (lam_max + 1) + lam) * (ls + 1) + N] += xyz * o;
            }
        }
  }
  return e;
}

void add_semilocal_channel(const EcpShellView& a, const EcpShellView& b, std::size_t l,
                           const std::vector<EcpTerm>& terms, const RealHarmonicTable& table,
                           const std::vector<AxisExpansion>& xa, const std::vector<AxisExpansion>& xb,
                           std::span<double> block) {
  double lena = 0.0, lenb = 0.0;
  direction(a.center, lena);
  direction(b.center, lenb);
  const double a2 = a.center[0] * a.center[0] + a.center[1] * a.center[1] + a.center[2] * a.center[2];
  const double b2 = b.center[0] * b.center[0] + b.center[1] * b.center[1] + b.center[2] * b.center[2];
  // E0 = −α|A|² − β|B|², κ = kA + kB with kA = 2α|A|, kB = 2β|B|; whether the pair and one of
  // the channel's terms survive the screen.
  auto pair_terms = [&](double alpha, double beta, double& e0, double& ka, double& kb) {
    ka = 2.0 * alpha * lena;
    kb = 2.0 * beta * lenb;
    e0 = -alpha * a2 - beta * b2;
    const double kk = (ka + kb) * (ka + kb);
    return pair_survives(alpha, beta, e0, kk) && any_term_survives(terms, alpha, beta, e0, kk);
  };
  bool any_pair = false;
  for (double alpha : a.exponents)
    for (double beta : b.exponents) {
      double e0 = 0.0, ka = 0.0, kb = 0.0;
      any_pair = any_pair || pair_terms(alpha, beta, e0, ka, kb);
    }
  if (!any_pair) return;
  const SideExpansion ea = semilocal_side_expansion(a.l, a.center, xa, l, table);
  const SideExpansion eb = semilocal_side_expansion(b.l, b.center, xb, l, table);
  const std::size_t la_max = a.l + l, lb_max = b.l + l, nmax = a.l + b.l;
  const std::size_t nm = 2 * l + 1;
  const std::size_t na = xa.size(), nb = xb.size();
  std::vector<double> ia(la_max + 1), ib(lb_max + 1);
  std::vector<double> q((la_max + 1) * (lb_max + 1) * (nmax + 1));
  // Σ over the ket side first: H[b][m][λA][NA] = Σ_(λB,NB) Ξ^B[b][m][λB][NB]·Q(λA, λB, NA+NB).
  std::vector<double> h(nb * nm * (la_max + 1) * (a.l + 1));
  for (std::size_t p = 0; p < a.exponents.size(); ++p)
    for (std::size_t r = 0; r < b.exponents.size(); ++r) {
      const double alpha = a.exponents[p], beta = b.exponents[r];
      double e0 = 0.0, ka = 0.0, kb = 0.0;
      if (!pair_terms(alpha, beta, e0, ka, kb)) continue;
      const double kk = (ka + kb) * (ka + kb);
      // Q(λA, λB, N) summed over the channel's terms, each weighted by its coefficient.
      std::fill(q.begin(), q.end(), 0.0);
      for (const EcpTerm& term : terms) {
        if (!term_survives(term, alpha, beta, e0, kk)) continue;
        const double pz = alpha + beta + term.exponent;
        radial_rule(e0, ka + kb, pz, [&](double rr, double wx) {
          scaled_bessel_i(la_max, ka * rr, ia);
          scaled_bessel_i(lb_max, kb * rr, ib);
          double rp = term.coefficient * int_pow(rr, static_cast<std::size_t>(term.power));
          for (std::size_t N = 0; N <= nmax; ++N) {
            for (std::size_t x = 0; x <= la_max; ++x) {
              const double f = wx * rp * ia[x];
              for (std::size_t y = 0; y <= lb_max; ++y) q[(x * (lb_max + 1) + y) * (nmax + 1) + N] += f * ib[y];
            }
            rp *= rr;
          }
        });
      }
      std::fill(h.begin(), h.end(), 0.0);
      for (std::size_t j = 0; j < nb; ++j)
        for (std::size_t mi = 0; mi < nm; ++mi)
          for (std::size_t lbm = 0; lbm <= lb_max; ++lbm)
            for (std::size_t nbk = 0; nbk <= b.l; ++nbk) {
              const double xb_v = eb.at(j, mi, lbm, nbk, nm);
              if (xb_v == 0.0) continue;
              for (std::size_t lam = 0; lam <= la_max; ++lam)
                for (std::size_t nak = 0; nak <= a.l; ++nak)
                  h[((j * nm + mi) * (la_max + 1) + lam) * (a.l + 1) + nak] +=
                      xb_v * q[(lam * (lb_max + 1) + lbm) * (nmax + 1) + nak + nbk];
            }
      const double f = 16.0 * kPi * kPi * a.coefficients[p] * b.coefficients[r];
      for (std::size_t i = 0; i < na; ++i)
        for (std::size_t j = 0; j < nb; ++j) {
          double sum = 0.0;
          for (std::size_t mi = 0; mi < nm; ++mi)
            for (std::size_t lam = 0; lam <= la_max; ++lam)
              for (std::size_t nak = 0; nak <= a.l; ++nak) {
                const double xa_v = ea.at(i, mi, lam, nak, nm);
                if (xa_v != 0.0) sum += xa_v * h[((j * nm + mi) * (la_max + 1) + lam) * (a.l + 1) + nak];
              }
          block[i * nb + j] += f * sum;
        }
    }
}

}  // namespace

std::string EcpError::display() const {
  if (const auto* e = std::get_if<IntegralEngineError>(&payload_)) return e->display();
  return std::get<InvalidRecord>(payload_).message;
}

std::vector<HarmonicTerm> real_harmonic_terms(std::size_t l, int m) {
  std::vector<HarmonicTerm> terms;
  const std::size_t am = static_cast<std::size_t>(m < 0 ? -static_cast<long long>(m) : m);
  if (am > l) return terms;
  // Legendre polynomial P_l(z) as coefficients of z^0..z^l.
  std::vector<double> p(l + 1, 0.0);
  for (std::size_t j = 0; j <= l / 2; ++j) {
    const double sign = j % 2 ? -1.0 : 1.0;
    p[l - 2 * j] = sign * binomial(l, j) * binomial(2 * l - 2 * j, l) / int_pow(2.0, l);
  }
  if (m == 0) {
    const double n = std::sqrt(static_cast<double>(2 * l + 1) / kFourPi);
    for (std::size_t k = 0; k <= l; ++k)
      if (p[k] != 0.0) terms.push_back({n * p[k], {0u, 0u, static_cast<unsigned>(k)}});
    return terms;
  }
  // d^|m| P_l / dz^|m|.
  std::vector<double> q(l - am + 1, 0.0);
  for (std::size_t c = 0; c + am <= l; ++c) q[c] = p[c + am] * factorial(c + am) / factorial(c);
  const double n = std::sqrt(static_cast<double>(2 * l + 1) / (2.0 * kPi) * factorial(l - am) / factorial(l + am));
  // Re (m > 0) or Im (m < 0) of (x̂ + iŷ)^|m|: the terms x̂^(|m|−k) ŷ^k with even or odd k.
  const std::size_t first = m > 0 ? 0 : 1;
  for (std::size_t h = 0; first + 2 * h <= am; ++h) {
    const std::size_t k = first + 2 * h;
    const double sign = (k % 4 == 0 || k % 4 == 1) ? 1.0 : -1.0;
    for (std::size_t c = 0; c < q.size(); ++c)
      if (q[c] != 0.0)
        terms.push_back({n * sign * binomial(am, k) * q[c],
                         {static_cast<unsigned>(am - k), static_cast<unsigned>(k), static_cast<unsigned>(c)}});
  }
  return terms;
}

RealHarmonicTable real_harmonic_table(std::size_t L) {
  RealHarmonicTable t(L + 1);
  for (std::size_t l = 0; l <= L; ++l)
    for (int m = -static_cast<int>(l); m <= static_cast<int>(l); ++m) t[l].push_back(real_harmonic_terms(l, m));
  return t;
}

const std::array<std::array<double, 2>, 32>& gauss_legendre_32() {
  static const std::array<std::array<double, 2>, 32> rule = [] {
    std::array<std::array<double, 2>, 32> r{};
    const int n = 32;
    for (int i = 1; i <= n; ++i) {
      double x = std::cos(kPi * (i - 0.25) / (n + 0.5));
      double dp = 0.0;
      for (int it = 0; it < 100; ++it) {
        double p0 = 1.0, p1 = x;
        for (int k = 2; k <= n; ++k) {
          const double pk = ((2.0 * k - 1.0) * x * p1 - (k - 1.0) * p0) / k;
          p0 = p1;
          p1 = pk;
        }
        dp = n * (x * p1 - p0) / (x * x - 1.0);
        const double dx = p1 / dp;
        x -= dx;
        if (std::abs(dx) < 5e-16) break;
      }
      r[static_cast<std::size_t>(i - 1)] = {x, 2.0 / ((1.0 - x * x) * dp * dp)};
    }
    return r;
  }();
  return rule;
}

namespace {

constexpr std::size_t kSeriesTerms = 500;
constexpr std::size_t kTabulatedOrders = 24;

// 1/((2s+2)(2λ+3+2s)), the ratio of successive series terms without x², for the low orders: the
// series runs once per order, radial node and primitive pair, and a product is far cheaper than
// the division.
const std::vector<double>& series_ratios() {
  static const std::vector<double> table = [] {
    std::vector<double> t(kTabulatedOrders * kSeriesTerms);
    for (std::size_t lam = 0; lam < kTabulatedOrders; ++lam)
      for (std::size_t s = 0; s < kSeriesTerms; ++s)
        t[lam * kSeriesTerms + s] = 1.0 / (static_cast<double>(2 * s + 2) * static_cast<double>(2 * lam + 3 + 2 * s));
    return t;
  }();
  return table;
}

}  // namespace

void scaled_bessel_i(std::size_t n, double x, std::span<double> out) {
  if (x < 100.0) {
    const double ex = std::exp(-x);
    const double x2 = x * x;
    const std::vector<double>& ratios = series_ratios();
    double lead = 1.0;  // x^λ/(2λ+1)!!
    for (std::size_t lam = 0; lam <= n; ++lam) {
      if (lam > 0) lead *= x / static_cast<double>(2 * lam + 1);
      double sum = 1.0, t = 1.0;
      const double* ratio = lam < kTabulatedOrders ? ratios.data() + lam * kSeriesTerms : nullptr;
      for (std::size_t s = 0; s < kSeriesTerms; ++s) {
        t *= ratio ? x2 * ratio[s]
                   : x2 / (static_cast<double>(2 * s + 2) * static_cast<double>(2 * lam + 3 + 2 * s));
        if (!(t > 1e-18 * sum)) break;
        sum += t;
      }
      out[lam] = lead * sum * ex;
    }
    return;
  }
  const double e2 = std::exp(-2.0 * x);
  out[0] = (1.0 - e2) / (2.0 * x);
  if (n >= 1) out[1] = (x - 1.0 + (x + 1.0) * e2) / (2.0 * x * x);
  for (std::size_t lam = 1; lam < n; ++lam)
    out[lam + 1] = out[lam - 1] - static_cast<double>(2 * lam + 1) / x * out[lam];
}

std::vector<double> shifted_binomial(std::size_t n, double s) {
  std::vector<double> c(n + 1);
  for (std::size_t i = 0; i <= n; ++i) c[i] = binomial(n, i) * int_pow(-s, n - i);
  return c;
}

void ecp_pair_block(const EcpShellView& a, const EcpShellView& b, const Ecp& ecp, const RealHarmonicTable& table,
                    std::span<double> block) {
  const std::vector<AxisExpansion> xa = component_expansions(a.l, a.center);
  const std::vector<AxisExpansion> xb = component_expansions(b.l, b.center);
  if (!ecp.local.empty()) add_local_part(a, b, ecp.local, table, xa, xb, block);
  for (std::size_t l = 0; l < ecp.semilocal.size(); ++l)
    if (!ecp.semilocal[l].empty()) add_semilocal_channel(a, b, l, ecp.semilocal[l], table, xa, xb, block);
}

namespace detail {

std::optional<EcpError> check_ecp_atoms(std::span<const Ecp> ecps, std::size_t ncentres) {
  for (const Ecp& e : ecps)
    if (e.atom >= ncentres)
      return EcpError(EcpError::InvalidRecord{fmt("Ecp::atom index {} out of range ({} atoms)", e.atom, ncentres)});
  return std::nullopt;
}

EcpShellView ecp_view(const PositionedShell& s, std::span<const double> coefficients, std::size_t l,
                      const std::array<double, 3>& c) {
  return EcpShellView{*s.exponents, coefficients, l, {s.center[0] - c[0], s.center[1] - c[1], s.center[2] - c[2]}};
}

}  // namespace detail

EcpResult<std::vector<double>> build_ecp_matrix(std::span<const PositionedShell> shells, std::span<const Ecp> ecps) {
  const std::vector<std::array<double, 3>> centres = detail::distinct_centers(shells);
  if (auto e = detail::check_ecp_atoms(ecps, centres.size())) return make_err(std::move(*e));
  std::size_t nao = 0, lmax = 0, nch = 0;
  for (const PositionedShell& s : shells) {
    nao += shell_ao_count(s);
    lmax = std::max(lmax, s.l);
  }
  if (ecps.empty()) return std::vector<double>(nao * nao, 0.0);
  for (const Ecp& e : ecps) nch = std::max(nch, e.semilocal.size());
  const RealHarmonicTable table = real_harmonic_table(std::max(2 * lmax, nch == 0 ? lmax : lmax + nch - 1));
  return detail::assemble_symmetric_matrix(
      shells, detail::lower_shell_pairs(shells.size()), [&](std::size_t i, std::size_t j) {
        const PositionedShell& a = shells[i];
        const PositionedShell& b = shells[j];
        std::vector<double> block(ncart(a.l) * ncart(b.l), 0.0);
        for (const Ecp& e : ecps) {
          const std::array<double, 3>& c = centres[e.atom];
          ecp_pair_block(detail::ecp_view(a, *a.normalized_coefficients, a.l, c),
                         detail::ecp_view(b, *b.normalized_coefficients, b.l, c), e, table, block);
        }
        return detail::to_ao_block(std::move(block), a, b);
      });
}

}  // namespace zephra::qc
