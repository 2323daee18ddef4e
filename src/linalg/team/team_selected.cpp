// Eigenvectors of the lowest eigenvalues of a symmetric tridiagonal matrix, for the SCF
// cycles that need only the occupied levels and a few above: each vector comes from a
// twisted factorisation of its split block shifted by its eigenvalue, refined by Rayleigh
// quotient corrections, made orthogonal to the vectors of nearby eigenvalues and
// normalised; shifted inverse iteration takes over where the twisted factorisation fails.
// Cost per vector is linear in its block's order plus the Gram-Schmidt work of its cluster.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "../mrrr_kernels.hpp"
#include "zephra/linalg/team.hpp"
#include "zephra/support/format.hpp"

namespace zephra::linalg::team {

namespace {

constexpr double kEps = 0x1p-52;
constexpr double kSafmin = 0x1p-1022;
constexpr double kSplitTolerance = 0x1p-45;  // e[i] negligible below this times the scale
constexpr double kClusterGap = 0.001;        // relative gap that joins two eigenvalues
// Absolute gap, as a fraction of the matrix scale, that also joins two eigenvalues. A vector
// from a factorisation of T - lambda I is accurate to about eps ||T|| / gap, whatever the
// size of lambda; near zero a relative gap alone would leave eigenvalues 1e-12 apart
// unorthogonalised, and their vectors would overlap by ~1e-4.
constexpr double kAbsoluteClusterGap = 0.01;
constexpr double kNormFloor = 0x1p-45;
// Gram-Schmidt that removes more than this fraction of a vector's norm leaves mostly the
// rounding error of the nearly parallel vectors it was made orthogonal to.
constexpr double kCancelledNorm = 0.5;
// Largest residual ||(T - lambda I) v|| of an accepted unit vector, in eps times the scale.
constexpr double kResidualLimit = 64.0 * kEps;
// Largest distance of an accepted vector's Rayleigh quotient from its eigenvalue, in eps
// times the scale: far above the eigenvalues' own error, far below the cluster gap.
constexpr double kSameEigenvalue = 1024.0 * kEps;

// IEEE total order as an integer order.
std::int64_t total_order_key(double x) {
  std::int64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b < 0 ? (b ^ INT64_MAX) : b;
}

bool in_cluster(double lambda, double other, double scale) {
  const double gap = std::fabs(lambda - other);
  return gap <= kClusterGap * std::max({std::fabs(lambda), std::fabs(other), kEps * scale}) ||
         gap <= kAbsoluteClusterGap * scale;
}

// v^T T v over one block, for a unit vector v.
double rayleigh_quotient(const double* d, const double* e, std::size_t order, const std::vector<double>& v) {
  double q = 0.0;
  for (std::size_t i = 0; i < order; ++i) q += d[i] * v[i] * v[i];
  for (std::size_t i = 0; i + 1 < order; ++i) q += 2.0 * e[i] * v[i] * v[i + 1];
  return q;
}

// Records the rows of the first and last non-zero entries of column j over rows s..t.
void record_support(const Matrix& z, std::size_t j, std::size_t s, std::size_t t, SelectedVectorWorkspace& ws) {
  std::size_t first = t + 1, last = s;
  for (std::size_t i = s; i <= t; ++i)
    if (z(i, j) != 0.0) {
      first = std::min(first, i);
      last = i;
    }
  if (first > t) first = last = s;
  ws.support.emplace_back(first, last);
}

// Vector of column j for the eigenvalue lambda of the block rows s..t (order >= 3), whose
// cluster starts at column k.
LStatus block_vector(std::span<const double> d, std::size_t s, std::size_t t, double lambda, double scale,
                     std::size_t j, std::size_t k, Matrix& z, SelectedVectorWorkspace& ws) {
  const std::size_t order = t - s + 1;
  const double* bd = d.data() + s;
  const double* be = ws.split_e.data() + s;
  double emax = 0.0;
  for (std::size_t i = 0; i + 1 < order; ++i) emax = std::max(emax, std::fabs(be[i]));
  const double pivmin = kSafmin * std::max(1.0, emax * emax);
  const double gaptol = std::max(1.0, scale) * (kEps * 0.001);
  factor_shifted_ldl(bd, be, order, ws.factor, lambda, pivmin);
  LStatus twisted = rayleigh_quotient_iteration(ws.factor, ws.vector, ws.work, pivmin, gaptol);
  // The factorisation of T - lambda I is not pivoted, and where its elements grow the
  // corrected shift can settle on a neighbouring eigenvalue: the vector must be an
  // eigenvector of T itself (a small residual at its own Rayleigh quotient, which leaves out
  // the rounding error of lambda) and belong to lambda.
  if (twisted) {
    const double rho = rayleigh_quotient(bd, be, order, ws.vector);
    if (tridiagonal_residual_norm(bd, be, order, rho, ws.vector) > kResidualLimit * scale ||
        std::fabs(rho - lambda) > kSameEigenvalue * scale)
      twisted = numerical_error("DSTEMR: DLAR1V vector has a large residual");
  }
  if (!twisted) {
    auto alt = inverse_iteration_fallback(bd, be, order, z, s, k, lambda, pivmin, scale, j);
    if (!alt) return twisted;
    ws.vector = std::move(*alt);
  }
  orthogonalise(ws.vector, z, s, k, j);
  double ss = 0.0;
  for (double x : ws.vector) ss += x * x;
  double norm = std::sqrt(ss);
  // Inside a group of (nearly) equal eigenvalues the twisted factorisation returns nearly
  // the same vector for each of them; what survives Gram-Schmidt is then noise, so inverse
  // iteration, orthogonal to the group at every step, builds the vector instead.
  if (!std::isfinite(norm) || norm <= kNormFloor || (k < j && norm < kCancelledNorm)) {
    if (auto alt = inverse_iteration_fallback(bd, be, order, z, s, k, lambda, pivmin, scale, j)) {
      ws.vector = std::move(*alt);
      ss = 0.0;
      for (double x : ws.vector) ss += x * x;
      norm = std::sqrt(ss);
    }
  }
  if (ss == 0.0 || !std::isfinite(norm)) return numerical_error("DSTEMR: failed to normalize eigenvector");
  for (std::size_t i = 0; i < order; ++i) z(s + i, j) = ws.vector[i] / norm;
  return {};
}

}  // namespace

LStatus DSTEMR(std::span<const double> d, std::span<const double> e, std::span<const double> w, std::size_t m,
               Matrix& z, SelectedVectorWorkspace& ws) {
  const std::size_t n = d.size();
  if (w.size() < n)
    return invalid_input(
        fmt("DSTEMR selected vectors: eigenvalue length {} is less than matrix order {}", w.size(), n));
  if (n >= 2 && e.size() < n - 1)
    return invalid_input(fmt("DSTEMR selected vectors: offdiagonal length {} is less than required {}", e.size(), n - 1));
  const std::size_t mp = std::min(n, m);
  ws.support.clear();
  if (!z.has_shape(n, mp) || z.data.size() != n * mp) z = Matrix(n, mp);
  std::fill(z.data.begin(), z.data.end(), 0.0);
  if (mp == 0) return {};
  if (n == 1) {
    z(0, 0) = 1.0;
    ws.support.emplace_back(0, 0);
    return {};
  }
  // The tolerances below are absolute for a matrix of norm about one (pivmin, gaptol and
  // the floors use max(1, scale)); a matrix of norm 1e-146 would meet them as if it were
  // zero. The solver therefore works on T times a power of two that brings its largest
  // entry into [1, 2): exact, so the vectors are those of T.
  double tnrm = 0.0;
  for (std::size_t i = 0; i < n; ++i) tnrm = std::max(tnrm, std::fabs(d[i]));
  for (std::size_t i = 0; i + 1 < n; ++i) tnrm = std::max(tnrm, std::fabs(e[i]));
  const double factor = tnrm > 0.0 && std::isfinite(tnrm) ? std::ldexp(1.0, -std::ilogb(tnrm)) : 1.0;
  ws.scaled_d.resize(n);
  ws.scaled_w.resize(mp);
  for (std::size_t i = 0; i < n; ++i) ws.scaled_d[i] = d[i] * factor;
  for (std::size_t j = 0; j < mp; ++j) ws.scaled_w[j] = w[j] * factor;
  const double scale = std::max(1.0, tnrm * factor);
  ws.split_e.resize(n - 1);
  for (std::size_t i = 0; i + 1 < n; ++i) ws.split_e[i] = e[i] * factor;
  for (double& x : ws.split_e)
    if (std::fabs(x) <= kSplitTolerance * scale) x = 0.0;
  // The eigenvalues of every block, tagged with the block, give the block of each w[j].
  ws.tags.clear();
  for (std::size_t s = 0; s < n;) {
    std::size_t t = s;
    while (t + 1 < n && ws.split_e[t] != 0.0) ++t;
    ws.block_d.assign(ws.scaled_d.begin() + static_cast<std::ptrdiff_t>(s),
                      ws.scaled_d.begin() + static_cast<std::ptrdiff_t>(t + 1));
    ws.block_e.assign(ws.split_e.begin() + static_cast<std::ptrdiff_t>(s),
                      ws.split_e.begin() + static_cast<std::ptrdiff_t>(t));
    if (t > s) ZTRY_VOID(DSTERF(ws.block_d, ws.block_e));
    for (std::size_t u = 0; u < ws.block_d.size(); ++u) ws.tags.push_back({ws.block_d[u], s, t, u});
    s = t + 1;
  }
  // (first row, index) is unique per tag, so the order is total and an in-place sort gives
  // the stable order without a scratch allocation in every SCF cycle.
  std::sort(ws.tags.begin(), ws.tags.end(), [](const SelectedVectorBlockTag& a, const SelectedVectorBlockTag& b) {
    const auto ka = total_order_key(a.value), kb = total_order_key(b.value);
    if (ka != kb) return ka < kb;
    if (a.first != b.first) return a.first < b.first;
    return a.index < b.index;
  });
  if (ws.tags.size() != n)
    return numerical_error(
        fmt("DSTEMR selected-vector block ownership produced {} eigenvalues, expected {}", ws.tags.size(), n));
  for (std::size_t j = 0; j < mp; ++j) {
    const SelectedVectorBlockTag& tag = ws.tags[j];
    const double lambda = ws.scaled_w[j];
    const std::size_t s = tag.first, t = tag.last;
    std::size_t k = j;
    while (k > 0 && in_cluster(lambda, ws.scaled_w[k - 1], scale)) --k;
    if (s == t) {
      z(s, j) = 1.0;
    } else if (t == s + 1) {
      const Eigen2x2 ev = symmetric_2x2_eigen(ws.scaled_d[s], ws.split_e[s], ws.scaled_d[s + 1]);
      // rt1 has the larger magnitude; index 0 is the smaller of the two values.
      const bool rt1_is_smaller = total_order_key(ev.rt1) < total_order_key(ev.rt2);
      const bool want_rt1 = (tag.index == 0) == rt1_is_smaller;
      z(s, j) = want_rt1 ? ev.cs1 : -ev.sn1;
      z(s + 1, j) = want_rt1 ? ev.sn1 : ev.cs1;
    } else {
      ZTRY_VOID(block_vector(ws.scaled_d, s, t, lambda, scale, j, k, z, ws));
    }
    record_support(z, j, s, t, ws);
  }
  return {};
}

}  // namespace zephra::linalg::team
