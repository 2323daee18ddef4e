// The functional kernels, each written once over the number type T (double, FirstOrderN or
// SecondOrderN). Kernels return the energy per particle (or, for the r2SCAN exchange of one
// spin channel, the energy density); they apply no floor or clamp and report no error: the
// drivers admit, floor and seed the points.
#pragma once

#include <cmath>
#include <cstdint>

#include "zephra/qc/xc/dual.hpp"

namespace zephra::qc::xc::kernels {

inline constexpr double kRsFactor = 0.6203504908994001;        // (3/(4 pi))^(1/3)
inline constexpr double kExchangeFactor = 0.22908264664157146;  // half the LDA exchange * rs
inline constexpr double kFppZero = 1.7099209341613653;          // f''(0) = 4/(9 (2^(1/3) - 1))
inline constexpr double kFZetaDenom = 0.5198420997897464;       // 2^(4/3) - 2

// ---- LDA: the VWN interpolation formula ----------------------------------------------------

struct VwnParams {
  double a, b, c, x0;
};
inline constexpr VwnParams kVwn5P{0.0310907, 3.72744, 12.9352, -0.10498};
inline constexpr VwnParams kVwn5F{0.01554535, 7.06042, 18.0578, -0.325};
inline constexpr VwnParams kVwn5Alpha{-0.01688686394038963, 1.13107, 13.0045, -0.0047584};
inline constexpr VwnParams kVwnRpaP{0.0310907, 13.072, 42.7198, -0.409286};
inline constexpr VwnParams kVwnRpaF{0.01554535, 20.1231, 101.578, -0.743294};
inline constexpr VwnParams kVwnRpaAlpha{-0.01688686394038963, 1.06835, 11.4813, -0.228344};

template <class T>
T vwn_fit_eps(const VwnParams& p, const T& rs) {
  using std::atan;
  using std::log1p;
  using std::sqrt;
  const T x = sqrt(rs);
  const T bxc = p.b * x + p.c;
  const T big_x = x * x + bxc;
  const double x0_big = p.x0 * p.x0 + p.b * p.x0 + p.c;
  const double q = std::sqrt(4.0 * p.c - p.b * p.b);
  const double bx0 = p.b * p.x0 / x0_big;
  const T xm = x - p.x0;
  return p.a * (log1p(-bxc / big_x) + (2.0 * p.b / q - bx0 * 2.0 * (p.b + 2.0 * p.x0) / q) * atan(q / (2.0 * x + p.b)) -
                bx0 * log1p((xm * xm - big_x) / big_x));
}

// ---- GGA building blocks -------------------------------------------------------------------

struct Pw92Params {
  double a, alpha1, beta1, beta2, beta3, beta4;
};
inline constexpr Pw92Params kPw92[3] = {
    {0.0310907, 0.2137, 7.5957, 3.5876, 1.6382, 0.49294},
    {0.01554535, 0.20548, 14.1189, 6.1977, 3.3662, 0.62517},
    {0.0168869, 0.11125, 10.357, 3.6231, 0.88026, 0.49671},
};

// PW92 fit G_k(rs): k = 0 unpolarized, 1 fully polarized, 2 minus the spin stiffness.
// P(rs) = beta1 rs^(1/2) + beta2 rs + beta3 rs^(3/2) + beta4 rs^2 of set k.
template <class T>
T pw92_poly(const T& rs, const T& srs, const Pw92Params& p) {
  return p.beta1 * srs + p.beta2 * rs + p.beta3 * (rs * srs) + p.beta4 * (rs * rs);
}

// The fit and its derivative take sqrt(rs) from the caller, which forms it once for all sets.
template <class T>
T pw92_g(const T& rs, const T& srs, int k) {
  using std::log1p;
  const Pw92Params& p = kPw92[k];
  const T q = 1.0 / (2.0 * p.a * pw92_poly(rs, srs, p));
  return -2.0 * p.a * (1.0 + p.alpha1 * rs) * log1p(q);
}
template <class T>
T pw92_g(const T& rs, int k) {
  using std::sqrt;
  return pw92_g(rs, T(sqrt(rs)), k);
}

// dG_k/d rs, analytic, so that second derivatives of the r2SCAN correlation are exact.
template <class T>
T pw92_dg_drs(const T& rs, const T& srs, int k) {
  using std::log1p;
  const Pw92Params& p = kPw92[k];
  const T pp = pw92_poly(rs, srs, p);
  const T dp = p.beta1 * 0.5 / srs + p.beta2 + 1.5 * p.beta3 * srs + 2.0 * p.beta4 * rs;
  const T qq = 2.0 * p.a * pp;
  return -2.0 * p.a * (p.alpha1 * log1p(1.0 / qq) - (1.0 + p.alpha1 * rs) * dp / (pp * (qq + 1.0)));
}

struct Pz81Params {
  double a, b, c, d, gamma, beta1, beta2;
};
inline constexpr Pz81Params kPz81[2] = {
    {0.0311, -0.048, 0.002, -0.0116, -0.1423, 1.0529, 0.3334},
    {0.01555, -0.0269, 0.0007, -0.0048, -0.0843, 1.3981, 0.2611},
};

// PZ81 correlation per particle; the branch is chosen on the value of rs and not smoothed.
template <class T>
T pz81_correlation(const T& rs, int k) {
  using std::log;
  using std::sqrt;
  const Pz81Params& p = kPz81[k];
  if (value_of(rs) >= 1.0) return p.gamma / (1.0 + p.beta1 * sqrt(rs) + p.beta2 * rs);
  const T lr = log(rs);
  return p.a * lr + p.b + p.c * (rs * lr) + p.d * rs;
}

template <class T>
T b88_enhancement(const T& xs2) {
  using std::asinh;
  using std::sqrt;
  const T x = sqrt(xs2);
  const T a = asinh(x);
  return 1.0 + 0.0045135774712461154 * xs2 / (1.0 + 0.0252 * (x * a));
}

template <class T>
T pbe_exchange_enhancement(const T& xs2, double kappa, double kappa2, double mu) {
  return 1.0 + kappa - kappa2 / (kappa + mu * xs2);
}

// The per-point inputs of a GGA term; see gga driver for the closed-shell and spin-polarized
// contents. opz and omz are 1 + zeta and 1 - zeta formed as 2 rho_a / n and 2 rho_b / n, so
// that they never round to exactly zero while a spin density is positive.
template <class T>
struct GgaTermInput {
  T rs, zeta, opz, omz, rho_a, rho_b, xs2_a, xs2_b, xt2;
  bool closed_shell = false;  // rho_a = rho_b and xs2_a = xs2_b, zeta the constant 0
};

inline constexpr double kPbeGamma = 0.031090690869654894;  // (1 - ln 2) / pi^2

template <class T>
T pw92_spin_interpolated(const T& rs, const T& zeta, const T& f) {
  using std::sqrt;
  const T srs = sqrt(rs);
  const T g0 = pw92_g(rs, srs, 0);
  const T g1 = pw92_g(rs, srs, 1);
  const T g2 = pw92_g(rs, srs, 2);
  const T z4f = ipow(zeta, 4) * f;
  return g0 + z4f * (g1 - g0 + g2 / kFppZero) - f * g2 / kFppZero;
}

template <class T>
T pbe_correlation(const GgaTermInput<T>& in, double beta) {
  using std::expm1;
  using std::log1p;
  const T f = (rpow(in.opz, 4.0 / 3.0) + rpow(in.omz, 4.0 / 3.0) - 2.0) / kFZetaDenom;
  const T eps_pw92 = pw92_spin_interpolated(in.rs, in.zeta, f);
  const T phi = (rpow(in.opz, 2.0 / 3.0) + rpow(in.omz, 2.0 / 3.0)) / 2.0;
  const T phi3 = phi * phi * phi;
  const T t2 = in.xt2 / (25.398416831491193 * (phi * phi) * in.rs);
  const T a = beta / (kPbeGamma * expm1(-eps_pw92 / (kPbeGamma * phi3)));
  const T f1 = t2 + a * (t2 * t2);
  const T f2 = beta * f1 / (kPbeGamma * (1.0 + a * f1));
  return eps_pw92 + kPbeGamma * phi3 * log1p(f2);
}

template <class T>
T gga_exchange(const GgaTermInput<T>& in, int id) {
  using std::exp;
  const double kappa = id == 8 ? 1.245 : 0.804;
  const double kappa2 = id == 8 ? 1.5500250000000002 : 0.6464160000000001;
  const double mu = id == 6 ? 0.002031519487163032 : 0.0036121864536509465;
  auto enhancement = [&](const T& xs2) -> T {
    if (id == 10) return b88_enhancement(xs2);
    if (id == 9) return -0.804 * exp(-0.004492769220958888 * xs2) + 1.804;
    return pbe_exchange_enhancement(xs2, kappa, kappa2, mu);
  };
  const T q = -kExchangeFactor / in.rs;
  // Closed shell: the two channels are the same number, and x + x = 2x exactly.
  if (in.closed_shell) {
    if (!(value_of(in.rho_a) > 1e-15)) return T(0.0);
    return 2.0 * (q * rpow(in.opz, 4.0 / 3.0) * enhancement(in.xs2_a));
  }
  const bool up = value_of(in.rho_a) > 1e-15;
  const bool down = value_of(in.rho_b) > 1e-15;
  if (up && down) {
    return q * rpow(in.opz, 4.0 / 3.0) * enhancement(in.xs2_a) + q * rpow(in.omz, 4.0 / 3.0) * enhancement(in.xs2_b);
  }
  if (up) return q * rpow(in.opz, 4.0 / 3.0) * enhancement(in.xs2_a);
  if (down) return q * rpow(in.omz, 4.0 / 3.0) * enhancement(in.xs2_b);
  return T(0.0);
}

// LYP correlation per particle in its spin-resolved form.
template <class T>
T lyp_correlation(const GgaTermInput<T>& in) {
  using std::exp;
  constexpr double a = 0.04918, b = 0.132, c = 0.2533, d = 0.349;
  constexpr double cf_half = 1.4356170000940955;
  constexpr double two_m83 = 0.15749013123685915;
  const T r = in.rs / kRsFactor;
  const T& opz = in.opz;
  const T& omz = in.omz;
  const T w = 1.0 - in.zeta * in.zeta;
  const T dr1 = 1.0 + d * r;
  const T omega = b * exp(-c * r) / dr1;
  const T delta = (c + d / dr1) * r;
  const T opz83 = rpow(opz, 8.0 / 3.0);
  const T omz83 = rpow(omz, 8.0 / 3.0);
  const T s8 = in.xs2_a * opz83 + in.xs2_b * omz83;
  const T s11 = in.xs2_a * rpow(opz, 11.0 / 3.0) + in.xs2_b * rpow(omz, 11.0 / 3.0);
  const T t1 = -w / dr1;
  const T t2 = -in.xt2 * (w * (47.0 - 7.0 * delta) / 72.0 - 2.0 / 3.0);
  const T t3 = -cf_half * w * (opz83 + omz83);
  const T t4 = 0.03937253280921479 * w * (2.5 - delta / 18.0) * s8;
  const T t5 = 0.002187362933845266 * w * (delta - 11.0) * s11;
  const T t6 = -two_m83 * ((2.0 / 3.0) * s8 - (opz * opz) * in.xs2_b * omz83 / 4.0 - (omz * omz) * in.xs2_a * opz83 / 4.0);
  return a * (t1 + omega * (t2 + t3 + t4 + t5 + t6));
}

// Perdew 86: PZ81 with spin interpolation plus the gradient term.
template <class T>
T p86_correlation(const GgaTermInput<T>& in) {
  using std::exp;
  using std::sqrt;
  const T eps_u = pz81_correlation(in.rs, 0);
  const T eps_p = pz81_correlation(in.rs, 1);
  const T f = (rpow(in.opz, 4.0 / 3.0) + rpow(in.omz, 4.0 / 3.0) - 2.0) / kFZetaDenom;
  const T eps_pz = eps_u + f * (eps_p - eps_u);
  const T dd = sqrt((rpow(in.opz, 5.0 / 3.0) + rpow(in.omz, 5.0 / 3.0)) / 2.0);
  const T& rs = in.rs;
  const T c = 0.001667 + (0.002568 + 0.023266 * rs + 7.389e-06 * (rs * rs)) /
                             (1.0 + 8.723 * rs + 0.472 * (rs * rs) + 0.07389 * (rs * rs * rs));
  const T y = in.xt2 / (rs / kRsFactor);
  if (value_of(y) > 0.0) {
    const T phi = 0.0008129082500000001 * sqrt(y) / c;
    return eps_pz + y * exp(-phi) * c / dd;
  }
  return eps_pz + y * c / dd;
}

// eps of the GGA term with id 4..12.
template <class T>
T eval_gga_term(std::uint8_t id, const GgaTermInput<T>& in) {
  switch (id) {
    case 5: return pbe_correlation(in, 0.06672455060314922);
    case 7: return pbe_correlation(in, 0.046);
    case 11: return lyp_correlation(in);
    case 12: return p86_correlation(in);
    default: return gga_exchange(in, id);
  }
}

// ---- r2SCAN --------------------------------------------------------------------------------

struct InterpSet {
  double c[8];
  double c1, c2, d;
};
inline constexpr InterpSet kR2scanXInterp{
    {1, -0.667, -0.4445555, -0.663086601049, 1.45129704449, -0.887998041597, 0.234528941479, -0.023185843322},
    0.667, 0.8, 1.24};
inline constexpr InterpSet kR2scanCInterp{
    {1, -0.64, -0.4352, -1.535685604549, 3.061560252175, -1.915710236206, 0.516884468372, -0.051848879792},
    0.64, 1.5, 0.7};

// The r2SCAN interpolation f(x): exponential below 0, the polynomial up to 2.5, the outer
// exponential above (NaN included). Branch on the value only; no smoothing at the seams.
template <class T>
T r2scan_interp(const T& x, const InterpSet& s) {
  using std::exp;
  const double xv = value_of(x);
  if (xv <= 0.0) return exp(-s.c1 * x / (1.0 - x));
  if (xv <= 2.5) {
    T h(0.0);
    for (int i = 7; i >= 0; --i) h = h * x + s.c[i];
    return h;
  }
  return -s.d * exp(s.c2 / (1.0 - x));
}

// Exchange energy density of one spin channel (rho_s, sigma_ss, tau_s).
template <class T>
T r2scan_x_spin(const T& rho, const T& sigma, const T& tau) {
  using std::exp;
  using std::sqrt;
  const T r43 = rpow(rho, 4.0 / 3.0);
  const T r53 = rpow(rho, 5.0 / 3.0);
  const T x = sqrt(sigma) / r43;
  const T q = x * x;
  const T alpha = (tau / r53 - q / 8.0) / (4.557799872345596 + 0.000125 * q);
  const T f = r2scan_interp(alpha, kR2scanXInterp);
  const T p = 0.01645530784602056 * q;
  const T xp = p * (0.12345679012345678 - 0.12082102608751867 * exp(-(p * p) / 0.016983563041));
  const T h1x = 1.065 - 0.0042250000000000005 / (xp + 0.065);
  const T s = 0.1282782438530422 * x;
  const T gx = 1.0 - exp(-4.9479 / sqrt(s));
  const T fx = (h1x + f * (1.174 - h1x)) * gx;
  return -0.9305257363491 * r43 * fx;
}

// r2SCAN correlation energy per electron at total (rho, zeta, sigma, tau); opz and omz are
// 1 + zeta and 1 - zeta, passed formed from the spin densities.
template <class T>
T r2scan_c_eps(const T& rho, const T& zeta, const T& opz, const T& omz, const T& sigma, const T& tau) {
  using std::cbrt;
  using std::exp;
  using std::log;
  using std::sqrt;
  constexpr double gamma = 0.0310906908696549;
  constexpr double b1c = 0.0285764, b2c = 0.0889, b3c = 0.125541;
  const T rs = kRsFactor / cbrt(rho);
  const T srs = sqrt(rs);
  const T phi = (rpow(opz, 2.0 / 3.0) + rpow(omz, 2.0 / 3.0)) / 2.0;
  const T ds = (rpow(opz, 5.0 / 3.0) + rpow(omz, 5.0 / 3.0)) / 2.0;
  const T q = sigma / rpow(rho, 8.0 / 3.0);
  const T p = 0.026121172985233605 * q;
  const T phi3 = phi * phi * phi;
  const T t2 = q / (25.398416831491193 * (phi * phi) * rs);
  const T alpha = (tau / rpow(rho, 5.0 / 3.0) - q / 8.0) / (2.871234000188191 * ds + 0.000125 * q);

  const T f = (rpow(opz, 4.0 / 3.0) + rpow(omz, 4.0 / 3.0) - 2.0) / kFZetaDenom;
  const T z4 = ipow(zeta, 4);
  const T g0 = pw92_g(rs, srs, 0), g1 = pw92_g(rs, srs, 1), g2 = pw92_g(rs, srs, 2);
  const T eps_lsda1 = g0 + z4 * f * (g1 - g0 + g2 / kFppZero) - f * g2 / kFppZero;
  const T dg0 = pw92_dg_drs(rs, srs, 0), dg1 = pw92_dg_drs(rs, srs, 1), dg2 = pw92_dg_drs(rs, srs, 2);
  const T deps_lsda1 = dg0 + z4 * f * (dg1 - dg0 + dg2 / kFppZero) - f * dg2 / kFppZero;

  const T den0 = 1.0 + b2c * srs + b3c * rs;
  const T eps_lda0 = -b1c / den0;
  const T deps_lda0 = b1c * (0.04445 / srs + b3c) / (den0 * den0);
  const T gc = (1.0 - 2.363 * (std::cbrt(2.0) - 1.0) * f) * (1.0 - ipow(zeta, 12));
  const T eps_lsda0 = eps_lda0 * gc;
  const T deps_lsda0 = deps_lda0 * gc;

  const T ginf = rpow(1.0 + 0.5121034105050326 * p, -0.25);
  const T w0 = exp(-eps_lda0 / b1c) - 1.0;
  const T h0 = b1c * log(1.0 + w0 * (1.0 - ginf));
  const T eps0 = (eps_lda0 + h0) * gc;

  const T w1 = exp(-eps_lsda1 / (gamma * phi3)) - 1.0;
  const T beta = 0.06672455060314922 * (1.0 + 0.1 * rs) / (1.0 + 0.1778 * rs);
  const T y = beta * t2 / (gamma * w1);
  const T dy = -0.7114023342889986 / (0.8394486534806823 * ds * phi3 * w1) *
               (20.0 * rs * (deps_lsda0 - deps_lsda1) - 0.045 * (eps_lsda0 - eps_lsda1)) * p *
               exp(-(p * p) / 0.016983563041);
  const T g = rpow(1.0 + 4.0 * (y - dy), -0.25);
  const T h1 = gamma * phi3 * log(1.0 + w1 * (1.0 - g));
  const T eps1 = eps_lsda1 + h1;
  const T fc = r2scan_interp(alpha, kR2scanCInterp);
  return eps1 + fc * (eps0 - eps1);
}

}  // namespace zephra::qc::xc::kernels
