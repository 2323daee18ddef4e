// Forward-mode dual numbers for exact functional derivatives.
//
// A functional kernel is written once over a number type T and evaluated in the type the
// derivative order asks for: double (energy only), FirstOrderN (value and gradient over N
// density variables) or SecondOrderN (and the symmetric N x N matrix of second derivatives).
// The gradient and the matrix are optional parts: a constant carries neither, an absent part
// counts as zero and is skipped rather than multiplied, so functional parameters cost no
// derivative work and a first-order number never touches a second-derivative part.
//
// Every elementary function is the generic unary rule with its own (f, f', f'') at x.v; each
// costs one library call (expm1 two). A real power x^p calls pow once, at p - 3, and forms
// x^(p-2), x^(p-1) and x^p by multiplying by x.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <type_traits>

namespace zephra::qc::xc {

template <int N, bool Second>
struct Dual {
  static constexpr int kVars = N;
  static constexpr bool kSecond = Second;
  struct NoMatrix {};

  double v = 0.0;
  bool has_g = false;
  bool has_h = false;  // never set for first-order numbers
  std::array<double, N> g;
  [[no_unique_address]] std::conditional_t<Second, std::array<double, N * N>, NoMatrix> h;

  Dual() = default;
  // A constant: a value without derivative parts.
  Dual(double value) : v(value) {}  // NOLINT: constants mix freely with numbers

  // The variable of index i: unit gradient, no matrix.
  static Dual variable(double value, int i) {
    Dual r(value);
    r.has_g = true;
    r.g.fill(0.0);
    r.g[static_cast<std::size_t>(i)] = 1.0;
    return r;
  }

  double value() const { return v; }
  double d1(int i) const { return has_g ? g[static_cast<std::size_t>(i)] : 0.0; }
  double d2(int i, int j) const {
    if constexpr (Second) {
      return has_h ? h[static_cast<std::size_t>(i * N + j)] : 0.0;
    } else {
      return 0.0;
    }
  }
};

using FirstOrder1 = Dual<1, false>;
using FirstOrder2 = Dual<2, false>;
using FirstOrder3 = Dual<3, false>;
using FirstOrder5 = Dual<5, false>;
using FirstOrder7 = Dual<7, false>;
using SecondOrder1 = Dual<1, true>;
using SecondOrder2 = Dual<2, true>;
using SecondOrder3 = Dual<3, true>;
using SecondOrder5 = Dual<5, true>;
using SecondOrder7 = Dual<7, true>;

namespace dual_detail {

template <int N, bool S>
inline void add_outer(Dual<N, S>& r, double c, const double* a, const double* b, bool symmetric_pair) {
  // r.h += c (a b^T + b a^T) when symmetric_pair, else c a b^T (a == b expected then).
  if (!r.has_h) {
    r.h.fill(0.0);
    r.has_h = true;
  }
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j < N; ++j) {
      const double t = symmetric_pair ? a[i] * b[j] + b[i] * a[j] : a[i] * b[j];
      r.h[i * N + j] += c * t;
    }
  }
}

template <int N, bool S>
inline void add_scaled_h(Dual<N, S>& r, double c, const Dual<N, S>& x) {
  if (!x.has_h) return;
  if (!r.has_h) {
    for (int k = 0; k < N * N; ++k) r.h[k] = c * x.h[k];
    r.has_h = true;
  } else {
    for (int k = 0; k < N * N; ++k) r.h[k] += c * x.h[k];
  }
}

template <int N, bool S>
inline void add_scaled_g(Dual<N, S>& r, double c, const Dual<N, S>& x) {
  if (!x.has_g) return;
  if (!r.has_g) {
    for (int k = 0; k < N; ++k) r.g[k] = c * x.g[k];
    r.has_g = true;
  } else {
    for (int k = 0; k < N; ++k) r.g[k] += c * x.g[k];
  }
}

}  // namespace dual_detail

// f(x) through its value f0 and derivatives f1, f2 at x.v.
template <int N, bool S>
inline Dual<N, S> unary(const Dual<N, S>& x, double f0, double f1, double f2) {
  Dual<N, S> r(f0);
  if (x.has_g) {
    dual_detail::add_scaled_g(r, f1, x);
    if constexpr (S) {
      dual_detail::add_scaled_h(r, f1, x);
      dual_detail::add_outer(r, f2, x.g.data(), x.g.data(), false);
    }
  }
  return r;
}

template <int N, bool S>
inline Dual<N, S> operator+(const Dual<N, S>& a, const Dual<N, S>& b) {
  Dual<N, S> r(a.v + b.v);
  dual_detail::add_scaled_g(r, 1.0, a);
  dual_detail::add_scaled_g(r, 1.0, b);
  if constexpr (S) {
    dual_detail::add_scaled_h(r, 1.0, a);
    dual_detail::add_scaled_h(r, 1.0, b);
  }
  return r;
}

template <int N, bool S>
inline Dual<N, S> operator-(const Dual<N, S>& a) {
  Dual<N, S> r(-a.v);
  dual_detail::add_scaled_g(r, -1.0, a);
  if constexpr (S) dual_detail::add_scaled_h(r, -1.0, a);
  return r;
}

template <int N, bool S>
inline Dual<N, S> operator-(const Dual<N, S>& a, const Dual<N, S>& b) {
  Dual<N, S> r(a.v - b.v);
  dual_detail::add_scaled_g(r, 1.0, a);
  dual_detail::add_scaled_g(r, -1.0, b);
  if constexpr (S) {
    dual_detail::add_scaled_h(r, 1.0, a);
    dual_detail::add_scaled_h(r, -1.0, b);
  }
  return r;
}

template <int N, bool S>
inline Dual<N, S> operator*(const Dual<N, S>& a, const Dual<N, S>& b) {
  Dual<N, S> r(a.v * b.v);
  dual_detail::add_scaled_g(r, a.v, b);
  dual_detail::add_scaled_g(r, b.v, a);
  if constexpr (S) {
    dual_detail::add_scaled_h(r, a.v, b);
    dual_detail::add_scaled_h(r, b.v, a);
    if (a.has_g && b.has_g) dual_detail::add_outer(r, 1.0, a.g.data(), b.g.data(), true);
  }
  return r;
}

template <int N, bool S>
inline Dual<N, S> operator/(const Dual<N, S>& a, const Dual<N, S>& b) {
  const double m = 1.0 / b.v;
  const double m2 = m * m;
  Dual<N, S> r(a.v * m);
  dual_detail::add_scaled_g(r, m, a);
  dual_detail::add_scaled_g(r, -a.v * m2, b);
  if constexpr (S) {
    dual_detail::add_scaled_h(r, m, a);
    dual_detail::add_scaled_h(r, -a.v * m2, b);
    if (a.has_g && b.has_g) dual_detail::add_outer(r, -m2, a.g.data(), b.g.data(), true);
    if (b.has_g) dual_detail::add_outer(r, 2.0 * a.v * m2 * m, b.g.data(), b.g.data(), false);
  }
  return r;
}

// Mixed arithmetic with plain doubles: shifts and scalings keep the parts' presence.
template <int N, bool S>
inline Dual<N, S> operator+(const Dual<N, S>& a, double c) {
  Dual<N, S> r = a;
  r.v += c;
  return r;
}
template <int N, bool S>
inline Dual<N, S> operator+(double c, const Dual<N, S>& a) {
  return a + c;
}
template <int N, bool S>
inline Dual<N, S> operator-(const Dual<N, S>& a, double c) {
  Dual<N, S> r = a;
  r.v -= c;
  return r;
}
template <int N, bool S>
inline Dual<N, S> operator-(double c, const Dual<N, S>& a) {
  Dual<N, S> r = -a;
  r.v = c - a.v;
  return r;
}
template <int N, bool S>
inline Dual<N, S> operator*(const Dual<N, S>& a, double c) {
  Dual<N, S> r(a.v * c);
  dual_detail::add_scaled_g(r, c, a);
  if constexpr (S) dual_detail::add_scaled_h(r, c, a);
  return r;
}
template <int N, bool S>
inline Dual<N, S> operator*(double c, const Dual<N, S>& a) {
  return a * c;
}
template <int N, bool S>
inline Dual<N, S> operator/(const Dual<N, S>& a, double c) {
  Dual<N, S> r(a.v / c);
  if (a.has_g) {
    r.has_g = true;
    for (int k = 0; k < N; ++k) r.g[k] = a.g[k] / c;
  }
  if constexpr (S) {
    if (a.has_h) {
      r.has_h = true;
      for (int k = 0; k < N * N; ++k) r.h[k] = a.h[k] / c;
    }
  }
  return r;
}
template <int N, bool S>
inline Dual<N, S> operator/(double c, const Dual<N, S>& b) {
  return Dual<N, S>(c) / b;
}

// ---- elementary functions on numbers -------------------------------------------------------

template <int N, bool S>
inline Dual<N, S> sqrt(const Dual<N, S>& x) {
  const double s = std::sqrt(x.v);
  const double f1 = s / (2.0 * x.v);
  return unary(x, s, f1, -0.5 * f1 / x.v);
}
template <int N, bool S>
inline Dual<N, S> cbrt(const Dual<N, S>& x) {
  const double c = std::cbrt(x.v);
  const double f1 = c / (3.0 * x.v);
  return unary(x, c, f1, -(2.0 / 3.0) * f1 / x.v);
}
// x^p for a real exponent: one pow call at p - 3.
template <int N, bool S>
inline Dual<N, S> rpow(const Dual<N, S>& x, double p) {
  // A constant needs its value only; the closed-shell 1 + zeta = 1 needs no call at all.
  if (!x.has_g) return Dual<N, S>(x.v == 1.0 ? 1.0 : std::pow(x.v, p));
  const double m3 = std::pow(x.v, p - 3.0);
  const double m2 = m3 * x.v;
  const double m1 = m2 * x.v;
  return unary(x, m1 * x.v, p * m1, p * (p - 1.0) * m2);
}
// x^n for an integer exponent n >= 2, by repeated multiplication.
template <int N, bool S>
inline Dual<N, S> ipow(const Dual<N, S>& x, int n) {
  double m2 = 1.0;
  for (int k = 0; k < n - 2; ++k) m2 *= x.v;
  const double m1 = m2 * x.v;
  return unary(x, m1 * x.v, n * m1, n * (n - 1.0) * m2);
}
template <int N, bool S>
inline Dual<N, S> exp(const Dual<N, S>& x) {
  const double e = std::exp(x.v);
  return unary(x, e, e, e);
}
template <int N, bool S>
inline Dual<N, S> expm1(const Dual<N, S>& x) {
  const double e = std::exp(x.v);
  return unary(x, std::expm1(x.v), e, e);
}
template <int N, bool S>
inline Dual<N, S> log(const Dual<N, S>& x) {
  const double r = 1.0 / x.v;
  return unary(x, std::log(x.v), r, -r * r);
}
template <int N, bool S>
inline Dual<N, S> log1p(const Dual<N, S>& x) {
  const double r = 1.0 / (1.0 + x.v);
  return unary(x, std::log1p(x.v), r, -r * r);
}
template <int N, bool S>
inline Dual<N, S> asinh(const Dual<N, S>& x) {
  const double q = x.v * x.v + 1.0;
  const double f1 = std::sqrt(1.0 / q);
  return unary(x, std::asinh(x.v), f1, -x.v * f1 / q);
}
template <int N, bool S>
inline Dual<N, S> atan(const Dual<N, S>& x) {
  const double r = 1.0 / (1.0 + x.v * x.v);
  return unary(x, std::atan(x.v), r, -2.0 * x.v * r * r);
}
template <int N, bool S>
inline Dual<N, S> recip(const Dual<N, S>& x) {
  const double r = 1.0 / x.v;
  return unary(x, r, -r * r, 2.0 * r * r * r);
}

// The same names on plain doubles, so that one kernel serves every order.
inline double value_of(double x) { return x; }
template <int N, bool S>
inline double value_of(const Dual<N, S>& x) {
  return x.v;
}
inline double rpow(double x, double p) { return std::pow(x, p); }
inline double ipow(double x, int n) {
  double r = x;
  for (int k = 1; k < n; ++k) r *= x;
  return r;
}
inline double recip(double x) { return 1.0 / x; }

}  // namespace zephra::qc::xc
