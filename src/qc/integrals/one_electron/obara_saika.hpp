// Pieces of the one-dimensional Obara–Saika scheme that the matrix kernels and the derivative
// kernels share: the pair geometry, the three overlap tables of a pair and the one-dimensional
// kinetic integral.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "zephra/qc/integrals/one_electron.hpp"

namespace zephra::qc::os {

inline constexpr double kPi = 3.141592653589793;
inline constexpr double kFourPi = 12.566370614359172;
inline constexpr double kTwoPi = 6.283185307179586;

// C(n, k), n!, x^n by repeated multiplication (small arguments only).
inline double binomial(std::size_t n, std::size_t k) {
  double r = 1.0;
  for (std::size_t i = 1; i <= k; ++i) r = r * static_cast<double>(n - k + i) / static_cast<double>(i);
  return r;
}

inline double factorial(std::size_t n) {
  double r = 1.0;
  for (std::size_t i = 2; i <= n; ++i) r *= static_cast<double>(i);
  return r;
}

inline double int_pow(double x, std::size_t n) {
  double r = 1.0;
  for (std::size_t k = 0; k < n; ++k) r *= x;
  return r;
}

// Calls f(bra primitive, ket primitive, c_a·c_b, c_b) for every primitive pair of a contracted
// shell pair, bra primitive outer, with the shells' primitive-normalised coefficients.
template <class F>
void for_each_primitive_pair(const PositionedShell& a, const PositionedShell& b, F&& f) {
  const std::vector<double>& ea = *a.exponents;
  const std::vector<double>& eb = *b.exponents;
  const std::vector<double>& ca = *a.normalized_coefficients;
  const std::vector<double>& cb = *b.normalized_coefficients;
  for (std::size_t p = 0; p < ea.size(); ++p) {
    const GaussianPrimitive pa{ea[p], a.center, a.l};
    for (std::size_t q = 0; q < eb.size(); ++q) f(pa, GaussianPrimitive{eb[q], b.center, b.l}, ca[p] * cb[q], cb[q]);
  }
}

// p = α+β, 1/(2p), P = (αA+βB)/p, P−A, P−B and K = exp(−αβ/p·|A−B|²) of primitives a and b.
struct PairGeometry {
  double p;
  double inv2p;
  std::array<double, 3> P;
  std::array<double, 3> PA;
  std::array<double, 3> PB;
  double K;
};

inline PairGeometry pair_geometry(const GaussianPrimitive& a, const GaussianPrimitive& b) {
  PairGeometry g{};
  const double alpha = a.exponent;
  const double beta = b.exponent;
  g.p = alpha + beta;
  const double inv_p = 1.0 / g.p;
  g.inv2p = 0.5 * inv_p;
  double ab2 = 0.0;
  for (int t = 0; t < 3; ++t) {
    g.P[t] = (alpha * a.center[t] + beta * b.center[t]) * inv_p;
    g.PA[t] = g.P[t] - a.center[t];
    g.PB[t] = g.P[t] - b.center[t];
    const double d = a.center[t] - b.center[t];
    ab2 += d * d;
  }
  g.K = std::exp(-alpha * beta * inv_p * ab2);
  return g;
}

// The component list of degree l from the process-wide cache; a degree beyond its reach is a
// broken invariant of the caller.
inline const CartPowerTable& powers_of(std::size_t l) { return cart_powers_cache().at(l); }

using OverlapTables = std::array<OverlapTable1d, 3>;

// The x, y and z tables of a pair, bra index 0..imax and ket index 0..jmax; x and y start at 1
// and z at (π/p)^(3/2)·K, so that S_x·S_y·S_z is the primitive overlap.
inline void overlap_tables(const PairGeometry& g, std::size_t imax, std::size_t jmax, OverlapTables& s) {
  const double q = kPi / g.p;
  const double start_z = q * std::sqrt(q) * g.K;
  os_overlap_1d(s[0], imax, jmax, g.inv2p, g.PA[0], g.PB[0], 1.0);
  os_overlap_1d(s[1], imax, jmax, g.inv2p, g.PA[1], g.PB[1], 1.0);
  os_overlap_1d(s[2], imax, jmax, g.inv2p, g.PA[2], g.PB[2], start_z);
}

// One-dimensional kinetic integral −½ d²/dt² on the ket at (i, j), from a table whose ket index
// reaches j+2 and whose leading dimension is ld:
// β(2j+1)·S(i,j) − 2β²·S(i,j+2) − ½j(j−1)·S(i,j−2).
inline double kinetic_1d(const OverlapTable1d& s, std::size_t ld, double beta, std::size_t i, std::size_t j) {
  double v = beta * static_cast<double>(2 * j + 1) * s[i + ld * j] - 2.0 * beta * beta * s[i + ld * (j + 2)];
  if (j >= 2) v -= 0.5 * static_cast<double>(j * (j - 1)) * s[i + ld * (j - 2)];
  return v;
}

}  // namespace zephra::qc::os
