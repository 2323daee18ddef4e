#include "zephra/tb/point_charge_coulomb.hpp"

#include <cmath>

#include "zephra/support/format.hpp"

namespace zephra::tb {
namespace {

constexpr double kSqrtPi = 1.7724538509055159;
constexpr double kStep = 1e-6;

}  // namespace

StructureResult<double> effective_coulomb_ewald_energy(const PeriodicCoulombSetup& ewald, std::span<const double> q,
                                                       std::span<const Vec3> positions) {
  if (q.size() != positions.size())
    return make_err(StructureError::invalid_input(
        fmt("Charges ({}) and positions ({}) must have same length", q.size(), positions.size())));
  const std::size_t n = q.size();
  const Mat3& a = ewald.lattice;
  const Mat3& b = ewald.reciprocal;
  const auto bound = [](std::uint64_t c) { return static_cast<long long>(c); };
  double real = 0.0;
  for (long long u = -bound(ewald.translation_counts[0]); u <= bound(ewald.translation_counts[0]); ++u)
    for (long long v = -bound(ewald.translation_counts[1]); v <= bound(ewald.translation_counts[1]); ++v)
      for (long long w = -bound(ewald.translation_counts[2]); w <= bound(ewald.translation_counts[2]); ++w) {
        const Vec3 t = double(u) * a[0] + double(v) * a[1] + double(w) * a[2];
        const bool origin = u == 0 && v == 0 && w == 0;
        for (std::size_t i = 0; i < n; ++i)
          for (std::size_t k = 0; k < n; ++k) {
            // An atom meets its own periodic images too; only the zero vector is left out.
            if (k == i && origin) continue;
            const double d = norm(positions[k] - positions[i] - t);
            if (d <= ewald.real_cutoff) real += 0.5 * q[k] * q[i] * std::erfc(ewald.alpha * d) / d;
          }
      }
  double recip = 0.0;
  for (long long u = -bound(ewald.reciprocal_counts[0]); u <= bound(ewald.reciprocal_counts[0]); ++u)
    for (long long v = -bound(ewald.reciprocal_counts[1]); v <= bound(ewald.reciprocal_counts[1]); ++v)
      for (long long w = -bound(ewald.reciprocal_counts[2]); w <= bound(ewald.reciprocal_counts[2]); ++w) {
        if (u == 0 && v == 0 && w == 0) continue;
        const Vec3 g = double(u) * b[0] + double(v) * b[1] + double(w) * b[2];
        const double g2 = dot(g, g);
        if (std::sqrt(g2) > ewald.reciprocal_cutoff) continue;
        double c = 0.0, s = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
          c += q[i] * std::cos(dot(g, positions[i]));
          s += q[i] * std::sin(dot(g, positions[i]));
        }
        recip += 2.0 * M_PI / ewald.volume * std::exp(-g2 / (4.0 * ewald.alpha * ewald.alpha)) / g2 * (c * c + s * s);
      }
  double self = 0.0, total = 0.0;
  Vec3 dipole{0.0, 0.0, 0.0};
  for (std::size_t i = 0; i < n; ++i) {
    self += q[i] * q[i];
    total += q[i];
    dipole = dipole + q[i] * positions[i];
  }
  double e = real + recip - ewald.alpha / kSqrtPi * self;
  if (std::fabs(total) >= 1e-12) e += 2.0 * M_PI / (3.0 * ewald.volume) * dot(dipole, dipole);
  return e;
}

TbResult<std::vector<Vec3>> effective_coulomb_gradient(const PeriodicCoulombSetup* ewald, double b,
                                                       std::span<const double> q, std::span<const Vec3> positions) {
  if (ewald) {
    std::vector<Vec3> g(q.size(), Vec3{0.0, 0.0, 0.0});
    std::vector<Vec3> p(positions.begin(), positions.end());
    for (std::size_t e = 0; e < q.size() && e < p.size(); ++e)
      for (std::size_t c = 0; c < 3; ++c) {
        const double x = p[e][c];
        p[e][c] = x + kStep;
        auto plus = effective_coulomb_ewald_energy(*ewald, q, p);
        p[e][c] = x - kStep;
        auto minus = effective_coulomb_ewald_energy(*ewald, q, p);
        p[e][c] = x;
        if (!plus || !minus) return tb_invalid("periodic effective Coulomb Ewald force evaluation failed");
        g[e][c] = (*plus - *minus) / (2.0 * kStep);
      }
    if (q.size() != positions.size()) return tb_invalid("periodic effective Coulomb Ewald force evaluation failed");
    return g;
  }
  if (q.size() > positions.size())
    return make_err(TbError::internal("effective Coulomb gradient has more charges than positions"));
  std::vector<Vec3> g(positions.size(), Vec3{0.0, 0.0, 0.0});
  for (std::size_t i = 0; i < q.size(); ++i)
    for (std::size_t j = 0; j < i; ++j) {
      const Vec3 d = positions[j] - positions[i];
      const double r = norm(d);
      if (r < 1e-10) continue;
      const double erfv = std::erf(b * r);
      const double dphi = (r * (2.0 * b / kSqrtPi) * std::exp(-b * b * r * r) - erfv) / (r * r);
      const Vec3 f = (dphi * q[i] * q[j] / r) * d;
      g[j] = g[j] + f;
      g[i] = g[i] - f;
    }
  return g;
}

TbResult<Mat3> effective_coulomb_virial(const PeriodicCoulombSetup* ewald, double b, std::span<const double> q,
                                        std::span<const Vec3> positions) {
  Mat3 w{};
  if (ewald) {
    const std::vector<Vec3> g = ZTRY(effective_coulomb_gradient(ewald, b, q, positions));
    for (std::size_t i = 0; i < g.size() && i < positions.size(); ++i)
      for (std::size_t x = 0; x < 3; ++x)
        for (std::size_t y = 0; y < 3; ++y) w[x][y] += positions[i][x] * g[i][y];
    return w;
  }
  for (std::size_t i = 0; i < q.size() && i < positions.size(); ++i)
    for (std::size_t j = 0; j < i; ++j) {
      const Vec3 d = positions[j] - positions[i];
      const double r = norm(d);
      if (r < 1e-10) continue;
      for (std::size_t x = 0; x < 3; ++x)
        for (std::size_t y = 0; y < 3; ++y) w[x][y] += q[i] * q[j] * d[x] * d[y] / (r * r * r);
    }
  return w;
}

}  // namespace zephra::tb
