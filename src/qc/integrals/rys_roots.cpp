// Rys quadrature: the n-point Gauss rule (roots u_i = t_i², weights w_i) for the weight
// exp(−T t²) on 0 ≤ t ≤ 1, exact for F_m(T) = Σ w_i u_i^m, m < 2n. Three regimes: beyond
// Tmax(n) = (2n − 1)·2.5 + 33 the interval [0, 1] is as good as [0, ∞) and a scaled generalized
// Gauss-Laguerre rule serves; below it, constant piecewise Chebyshev interpolants for n ≤ 13 and
// a Stieltjes discretisation on a 128-point Gauss-Legendre rule for n = 14, 15.
#include <algorithm>
#include <cassert>
#include <cmath>

#include "rys_chebyshev_tables.hpp"
#include "zephra/qc/integrals/integrals.hpp"

namespace zephra::qc {

using detail::kRysChebyshevRoots;
using detail::kRysChebyshevWeights;
using detail::kRysIntervals;

void tridiagonal_ql_first_row(std::span<double> d, std::span<double> e, std::span<double> z) {
  const std::size_t n = d.size();
  constexpr double eps = 2.220446049250313e-16;
  for (std::size_t l = 0; l < n; ++l) {
    int sweeps = 0;
    while (true) {
      std::size_t m = l;
      for (; m + 1 < n; ++m)
        if (std::fabs(e[m]) <= eps * (std::fabs(d[m]) + std::fabs(d[m + 1]))) break;
      if (m == l || sweeps == 60) break;
      double g = (d[l + 1] - d[l]) / (2.0 * e[l]);
      double r = std::hypot(g, 1.0);
      g = (d[m] - d[l]) + e[l] / (g + std::copysign(r, g));
      double s = 1.0, c = 1.0, p = 0.0;
      bool underflow = false;
      for (std::size_t i = m; i-- > l;) {
        const double f = s * e[i];
        const double b = c * e[i];
        r = std::hypot(f, g);
        e[i + 1] = r;
        if (r == 0.0) {
          d[i + 1] = d[i + 1] - p;
          e[m] = 0.0;
          underflow = true;
          break;
        }
        s = f / r;
        c = g / r;
        g = d[i + 1] - p;
        r = (d[i] - g) * s + 2.0 * c * b;
        p = s * r;
        d[i + 1] = g + p;
        g = c * r - b;
        const double zi = z[i], zi1 = z[i + 1];
        z[i] = c * zi - s * zi1;
        z[i + 1] = s * zi + c * zi1;
      }
      ++sweeps;
      if (underflow) continue;
      d[l] = d[l] - p;
      e[l] = g;
      e[m] = 0.0;
    }
  }
}

void gauss_rule_from_recurrence(std::span<const double> alpha, std::span<const double> beta, std::span<double> nodes,
                                std::span<double> weights) {
  const std::size_t n = alpha.size();
  assert(n >= 1 && n <= 15 && beta.size() >= n && nodes.size() >= n && weights.size() >= n);
  if (n == 1) {
    nodes[0] = alpha[0];
    weights[0] = beta[0];
    return;
  }
  double d[15], e[15], z[15] = {1.0};
  for (std::size_t i = 0; i < n; ++i) d[i] = alpha[i];
  for (std::size_t i = 0; i + 1 < n; ++i) e[i] = std::sqrt(std::fmax(beta[i + 1], 0.0));  // NaN counts as 0
  e[n - 1] = 0.0;
  tridiagonal_ql_first_row({d, n}, {e, n}, {z, n});
  std::size_t order[15];
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  for (std::size_t i = 1; i < n; ++i)
    for (std::size_t j = i; j > 0 && d[order[j]] < d[order[j - 1]]; --j) std::swap(order[j], order[j - 1]);
  for (std::size_t j = 0; j < n; ++j) {
    nodes[j] = d[order[j]];
    weights[j] = z[order[j]] * (beta[0] * z[order[j]]);
  }
}

namespace {

struct AsymptoticRules {
  std::array<std::vector<double>, 15> roots, weights;
};

// Gauss rules for r^(−1/2) e^(−r) on [0, ∞), n = 1..15: generalized Laguerre with parameter −1/2.
const AsymptoticRules& asymptotic_rules() {
  static const AsymptoticRules rules = [] {
    AsymptoticRules a;
    for (std::size_t n = 1; n <= 15; ++n) {
      double alpha[15], beta[15];
      for (std::size_t j = 0; j < n; ++j) {
        alpha[j] = 2.0 * static_cast<double>(j) + 0.5;
        beta[j] = j == 0 ? 1.7724538509055159 : (static_cast<double>(j) - 0.5) * static_cast<double>(j);
      }
      a.roots[n - 1].assign(n, 0.0);
      a.weights[n - 1].assign(n, 0.0);
      gauss_rule_from_recurrence({alpha, n}, {beta, n}, a.roots[n - 1], a.weights[n - 1]);
    }
    return a;
  }();
  return rules;
}

// The 128-point Gauss-Legendre rule on [0, 1]: nodes ascending, then weights.
const std::array<double, 256>& legendre_128() {
  static const std::array<double, 256> rule = [] {
    constexpr std::size_t n = 128;
    double d[n], e[n], z[n] = {1.0};
    for (std::size_t i = 0; i < n; ++i) d[i] = 0.5;
    for (std::size_t k = 1; k < n; ++k) {
      const double x = static_cast<double>(k);
      e[k - 1] = std::sqrt(((x / 4.0) * x) / ((4.0 * x) * x - 1.0));
    }
    e[n - 1] = 0.0;
    tridiagonal_ql_first_row({d, n}, {e, n}, {z, n});
    std::array<std::size_t, n> order;
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return d[a] < d[b]; });
    std::array<double, 256> r{};
    for (std::size_t k = 0; k < n; ++k) {
      r[k] = d[order[k]];
      r[n + k] = z[order[k]] * z[order[k]];
    }
    return r;
  }();
  return rule;
}

double rys_tmax(unsigned n) { return static_cast<double>(2 * n - 1) * 2.5 + 33.0; }

void chebyshev_branch(unsigned n, double* roots, double* weights, double T) {
  std::size_t first = 0;
  for (unsigned k = 1; k < n; ++k) first += k * kRysIntervals[k - 1];
  const std::size_t c = kRysIntervals[n - 1];
  const double h = rys_tmax(n) / static_cast<double>(c);
  // A negative or NaN argument stays in the table (interval 0); NaN flows into the values.
  const double q = T / h;
  std::size_t k = q >= 0.0 ? std::min(static_cast<std::size_t>(std::min(q, 1e9)), c - 1) : 0;
  const double lo = h * static_cast<double>(k), hi = h + lo;
  const double y = (2.0 * T - (lo + hi)) / (hi - lo);
  const double y2 = y + y;
  auto clenshaw = [&](const double* cj) {
    double b1 = 0.0, b2 = 0.0;
    for (int j = 16; j >= 1; --j) {
      const double b = cj[j] + ((y2 * b1) - b2);
      b2 = b1;
      b1 = b;
    }
    return cj[0] * 0.5 + ((y * b1) - b2);
  };
  for (unsigned i = 0; i < n; ++i) {
    const std::size_t rec = first + k * n + i;
    roots[i] = clenshaw(kRysChebyshevRoots[rec]);
    weights[i] = clenshaw(kRysChebyshevWeights[rec]);
  }
}

void stieltjes_branch(unsigned n, double* roots, double* weights, double T) {
  const std::array<double, 256>& rule = legendre_128();
  constexpr std::size_t N = 128;
  double s[N], w[N], prev[N], cur[N], next[N];
  for (std::size_t k = 0; k < N; ++k) {
    s[k] = rule[k] * rule[k];
    w[k] = rule[N + k] * std::exp(s[k] * (-T));
    prev[k] = 0.0;
    cur[k] = 1.0;
  }
  double alpha[15], beta[15];
  double nu_prev = 0.0;
  for (unsigned j = 0; j < n; ++j) {
    if (j > 0) {
      for (std::size_t k = 0; k < N; ++k) next[k] = ((s[k] - alpha[j - 1]) * cur[k]) - (beta[j - 1] * prev[k]);
      std::copy(cur, cur + N, prev);
      std::copy(next, next + N, cur);
    }
    double nu = 0.0, num = 0.0;
    for (std::size_t k = 0; k < N; ++k) nu += cur[k] * (w[k] * cur[k]);
    for (std::size_t k = 0; k < N; ++k) num += s[k] * (cur[k] * (w[k] * cur[k]));
    alpha[j] = num / nu;
    beta[j] = j == 0 ? nu : nu / nu_prev;
    nu_prev = nu;
  }
  gauss_rule_from_recurrence({alpha, n}, {beta, n}, {roots, n}, {weights, n});
}

}  // namespace

std::span<const double> legendre_rule_128() { return legendre_128(); }

std::pair<std::span<const double>, std::span<const double>> rys_asymptotic_rule(unsigned n) {
  assert(n >= 1 && n <= 15);
  const AsymptoticRules& a = asymptotic_rules();
  return {a.roots[n - 1], a.weights[n - 1]};
}

void rys_roots_weights(unsigned n, std::span<double> roots, std::span<double> weights, double T) {
  assert(n >= 1 && n <= kMaxRysRoots && roots.size() >= n && weights.size() >= n);
  if (n < 1 || n > kMaxRysRoots) return;
  if (T >= rys_tmax(n)) {
    const AsymptoticRules& a = asymptotic_rules();
    const double rT = 1.0 / T, sT = 0.5 / std::sqrt(T);
    for (unsigned i = 0; i < n; ++i) {
      roots[i] = rT * a.roots[n - 1][i];
      weights[i] = sT * a.weights[n - 1][i];
    }
  } else if (n <= 13) {
    chebyshev_branch(n, roots.data(), weights.data(), T);
  } else {
    stieltjes_branch(n, roots.data(), weights.data(), T);
  }
}

}  // namespace zephra::qc
