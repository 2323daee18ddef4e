// The physics of DFT-D3 as small inline evaluators, shared by the calculator and the
// tight-binding drivers: the coordination-number counting function, the taper, the damped
// two-body kernels of every variant and the Axilrod-Teller-Muto triple term.
#pragma once

#include <cmath>

#include "zephra/dispersion/d3_parameters.hpp"

namespace zephra::dispersion::kernel {

inline constexpr double kEpsilon = 2.220446049250313e-16;  // 2^-52
// Counting-function steepness of the D3 coordination number.
inline constexpr double kCnSteepness = 16.0;

// 1 / (1 + exp(-16 (R / r - 1))) and its derivative with respect to r.
struct Count {
  double value;
  double derivative;
};
inline Count count(double r, double radius_sum) {
  const double q = std::exp(-kCnSteepness * (radius_sum / r - 1.0));
  const double value = 1.0 / (1.0 + q);
  const double derivative = -kCnSteepness * radius_sum * q / (r * r * (1.0 + q) * (1.0 + q));
  return {value, derivative};
}

// Quintic switch from 1 at rc - w to 0 at rc, with its r derivative.
struct Taper {
  double value;
  double derivative;
};
inline Taper taper(double r, double cutoff, double width) {
  if (width <= 0.0 || width >= cutoff || r <= cutoff - width) return {1.0, 0.0};
  if (r >= cutoff) return {0.0, 0.0};
  const double s = (cutoff - r) / width;
  const double value = s * s * s * (s * (6.0 * s - 15.0) + 10.0);
  const double derivative = -30.0 * s * s * (1.0 - s) * (1.0 - s) / width;
  return {value, derivative};
}

// Damped kernel f(r) of -C6 f(r) and (1/r) df/dr.
struct Kernel {
  double f;
  double dfr;
};

// Pair constants of each damping form, computed once per atom pair. q is the C8/C6 ratio
// 3 r4r2_a r4r2_b and r0 the pair cut-off radius (read by the zero forms only).
struct RationalPair {
  double s6, s8q, r06, r08;
  RationalPair(const RationalDamping& d, double q, double) : s6(d.s6), s8q(d.s8 * q) {
    const double r0 = d.a1 * std::sqrt(q) + d.a2;
    r06 = r0 * r0 * r0 * r0 * r0 * r0;
    r08 = r06 * r0 * r0;
  }
  Kernel operator()(double r2, double) const {
    const double r4 = r2 * r2, r6 = r4 * r2, r8 = r6 * r2;
    const double d6 = 1.0 / (r6 + r06), d8 = 1.0 / (r8 + r08);
    return {s6 * d6 + s8q * d8, -6.0 * s6 * r4 * d6 * d6 - 8.0 * s8q * r6 * d8 * d8};
  }
};

struct ZeroPair {
  double s6, s8q, alp, inv6, inv8;
  ZeroPair(const ZeroDamping& d, double q, double r0)
      : s6(d.s6), s8q(d.s8 * q), alp(d.alp), inv6(1.0 / (d.rs6 * r0)), inv8(1.0 / (d.rs8 * r0)) {}
  Kernel operator()(double r2, double r) const {
    const double r6 = r2 * r2 * r2, r8 = r6 * r2;
    const double t6 = std::pow(r * inv6, -alp), t8 = std::pow(r * inv8, -(alp + 2.0));
    const double f6 = 1.0 / (1.0 + 6.0 * t6), f8 = 1.0 / (1.0 + 6.0 * t8);
    return {s6 * f6 / r6 + s8q * f8 / r8,
            s6 * (6.0 * alp * t6 * f6 * f6 - 6.0 * f6) / (r8) +
                s8q * (6.0 * (alp + 2.0) * t8 * f8 * f8 - 8.0 * f8) / (r8 * r2)};
  }
};

struct ModifiedZeroPair {
  double s6, s8q, alp, inv6, inv8, shift, c6r, c8r;
  ModifiedZeroPair(const ModifiedZeroDamping& d, double q, double r0)
      : s6(d.s6), s8q(d.s8 * q), alp(d.alp), inv6(1.0 / (d.rs6 * r0)), inv8(1.0 / (d.rs8 * r0)),
        shift(d.bet * r0), c6r(d.bet * d.rs6 * r0 * r0), c8r(d.bet * d.rs8 * r0 * r0) {}
  Kernel operator()(double r2, double r) const {
    const double r6 = r2 * r2 * r2, r8 = r6 * r2;
    const double t6 = std::pow(r * inv6 + shift, -alp), t8 = std::pow(r * inv8 + shift, -(alp + 2.0));
    const double f6 = 1.0 / (1.0 + 6.0 * t6), f8 = 1.0 / (1.0 + 6.0 * t8);
    return {s6 * f6 / r6 + s8q * f8 / r8,
            s6 * (6.0 * alp * t6 * f6 * f6 / (r2 + c6r * r) - 6.0 * f6 / r2) / r6 +
                s8q * (6.0 * (alp + 2.0) * t8 * f8 * f8 / (r2 + c8r * r) - 8.0 * f8 / r2) / r8};
  }
};

struct OptimizedPowerPair {
  double s6, s8q, bet, r0b6, r0b8;
  OptimizedPowerPair(const OptimizedPowerDamping& d, double q, double) : s6(d.s6), s8q(d.s8 * q), bet(d.bet) {
    const double r0 = d.a1 * std::sqrt(q) + d.a2;
    r0b6 = std::pow(r0, bet + 6.0);
    r0b8 = std::pow(r0, bet + 8.0);
  }
  Kernel operator()(double r2, double r) const {
    const double p = std::pow(r2, 0.5 * bet);
    const double r4 = r2 * r2, r6 = r4 * r2;
    const double t6 = p / (r0b6 + std::pow(r, bet + 6.0)), t8 = p / (r0b8 + std::pow(r, bet + 8.0));
    return {s6 * t6 + s8q * t8, s6 * (bet * r0b6 * t6 * t6 / (r2 * p) - 6.0 * r4 * t6 * t6) +
                                    s8q * (bet * r0b8 * t8 * t8 / (r2 * p) - 8.0 * r6 * t8 * t8)};
  }
};

struct CsoPair {
  double s6, a1, rs, r06;
  CsoPair(const CsoDamping& d, double q, double) : s6(d.s6), a1(d.a1) {
    const double rq = std::sqrt(q);
    rs = d.a2 * rq;
    const double r0 = d.a3 * rq + d.a4;
    r06 = r0 * r0 * r0 * r0 * r0 * r0;
  }
  Kernel operator()(double r2, double r) const {
    const double r4 = r2 * r2, r6 = r4 * r2;
    const double u = 1.0 / (1.0 + std::exp(r - rs));
    const double v = 1.0 / (r6 + r06);
    return {(s6 + a1 * u) * v, -a1 * u * (1.0 - u) * v / r - 6.0 * r4 * v * v * (s6 + a1 * u)};
  }
};

template <class Record> struct PairFor;
template <> struct PairFor<RationalDamping> { using type = RationalPair; };
template <> struct PairFor<ZeroDamping> { using type = ZeroPair; };
template <> struct PairFor<ModifiedZeroDamping> { using type = ModifiedZeroPair; };
template <> struct PairFor<OptimizedPowerDamping> { using type = OptimizedPowerPair; };
template <> struct PairFor<CsoDamping> { using type = CsoPair; };

// Whether a damping record adds nothing to the two-body term.
inline bool two_body_vanishes(const DampingRecord& record) {
  return std::visit(
      [](const auto& d) {
        using R = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<R, CsoDamping>) {
          return std::fabs(d.s6) < kEpsilon && std::fabs(d.a1) < kEpsilon;
        } else {
          return std::fabs(d.s6) < kEpsilon && std::fabs(d.s8) < kEpsilon;
        }
      },
      record);
}

// Axilrod-Teller-Muto term of one triangle with squared sides a (ij), b (ik), c (jk), the
// product of the three (4/3 R0) radii and C9 = -s9 sqrt|C6_ij C6_ik C6_jk|. Energy = -c9 ang fdmp
// (before the triple weight); the g_* are (1/r) dE/dr of each side without the taper.
struct Triple {
  double ang, fdmp, energy_factor;  // energy_factor = c9 * ang * fdmp
  double dang_ab, dang_ac, dang_bc, dfdmp;
};
inline Triple atm_triple(double a, double b, double c, double radius_product, double c9, double alpha) {
  const double r1 = a * b * c;
  const double r = std::sqrt(r1);
  const double r3 = r1 * r;
  const double r5 = r1 * r3;
  Triple t{};
  t.ang = 1.0 / r3 + 0.375 * (b + c - a) * (a + b - c) * (a + c - b) / r5;
  const double rho = radius_product / r;
  double p;
  if (std::fabs(alpha / 3.0 - 16.0 / 3.0) < 1e-12) {
    const double u = std::cbrt(rho);
    const double u4 = u * u * u * u;
    p = u4 * u4 * u4 * u4;
  } else {
    p = std::pow(rho, alpha / 3.0);
  }
  t.fdmp = 1.0 / (1.0 + 6.0 * p);
  t.energy_factor = c9 * t.ang * t.fdmp;
  t.dfdmp = -2.0 * alpha * p * t.fdmp * t.fdmp;
  auto dang = [r5](double x, double y, double z) {
    return -0.375 * (x * x * x + x * x * (y + z) + x * (3.0 * y * y + 2.0 * y * z + 3.0 * z * z) -
                     5.0 * (y - z) * (y - z) * (y + z)) /
           r5;
  };
  t.dang_ab = dang(a, b, c);
  t.dang_ac = dang(b, a, c);
  t.dang_bc = dang(c, a, b);
  return t;
}

}  // namespace zephra::dispersion::kernel
