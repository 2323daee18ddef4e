// Radial quadratures, Bragg-Slater radii, NWChem pruning and Treutler's size adjustment.
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "zephra/qc/xc/grids.hpp"
#include "zephra/support/format.hpp"

namespace zephra::qc {
namespace {

constexpr double kLn2 = 0.6931471805599453;

// Treutler-Ahlrichs scale xi of Z = 1..103 (O. Treutler and R. Ahlrichs, J. Chem. Phys. 102,
// 346 (1995), table of the M4 mapping).
constexpr std::array<double, 103> kTreutlerXi = {
    0.8,  0.9,  1.8,  1.4, 1.3,  1.1, 0.9, 0.9, 0.9,   0.9,                                   // 1-10
    1.4,  1.3,  1.3,  1.2, 1.1,  1.0, 1.0, 1.0, 1.5,   1.4,                                   // 11-20
    1.3,  1.2,  1.2,  1.2, 1.2,  1.2, 1.2, 1.1, 1.1,   1.1,                                   // 21-30
    1.1,  1.0,  0.9,  0.9, 0.9,  0.9, 2.0, 1.7, 1.5,   1.5,                                   // 31-40
    1.35, 1.35, 1.25, 1.2, 1.25, 1.3, 1.5, 1.5, 1.3,   1.2,                                   // 41-50
    1.2,  1.15, 1.15, 1.15, 2.5, 2.2, 2.5, 1.5, 1.5,   1.5,                                   // 51-60
    1.5,  1.5,  1.5,  1.5, 1.5,  1.5, 1.5, 1.5, 1.5,   1.5,                                   // 61-70
    1.5,  1.5,  1.5,  1.5, 1.5,  1.5, 1.5, 1.5, 1.5,   1.5,                                   // 71-80
    1.5,  1.5,  1.5,  1.5, 1.5,  1.5, 2.5, 2.1, 3.685, 1.5,                                   // 81-90
    1.5,  1.5,  1.5,  1.5, 1.5,  1.5, 1.5, 1.5, 1.5,   1.5,                                   // 91-100
    1.5,  1.5,  1.5};                                                                          // 101-103

// Bragg-Slater radii in Angstrom (J. C. Slater, J. Chem. Phys. 41, 3199 (1964), as tabulated for
// the NWChem pruning scheme), Z = 1..118.
constexpr std::array<double, 118> kBraggSlater = {
    0.35, 1.4,  1.45, 1.05, 0.85, 0.7,  0.65, 0.6,  0.5,  1.5,   // 1-10
    1.8,  1.5,  1.25, 1.1,  1.0,  1.0,  1.0,  1.8,  2.2,  1.8,   // 11-20
    1.6,  1.4,  1.35, 1.4,  1.4,  1.4,  1.35, 1.35, 1.35, 1.35,  // 21-30
    1.3,  1.25, 1.15, 1.15, 1.15, 1.9,  2.35, 2.0,  1.8,  1.55,  // 31-40
    1.45, 1.45, 1.35, 1.3,  1.35, 1.4,  1.6,  1.55, 1.55, 1.45,  // 41-50
    1.45, 1.4,  1.4,  2.1,  2.6,  2.15, 1.95, 1.85, 1.85, 1.85,  // 51-60
    1.85, 1.85, 1.85, 1.8,  1.75, 1.75, 1.75, 1.75, 1.75, 1.75,  // 61-70
    1.75, 1.55, 1.45, 1.35, 1.35, 1.3,  1.35, 1.35, 1.35, 1.5,   // 71-80
    1.9,  1.8,  1.6,  1.9,  1.45, 2.1,  1.8,  2.15, 1.95, 1.8,   // 81-90
    1.8,  1.75, 1.75, 1.75, 1.75, 1.75, 1.75, 1.75, 1.75, 1.75,  // 91-100
    1.75, 1.75, 1.75, 1.75, 1.75, 1.75, 1.75, 1.75, 1.75, 1.75,  // 101-110
    1.75, 1.75, 1.75, 1.75, 1.75, 1.75, 1.75, 1.75};             // 111-118

// Lebedev counts from 38 upwards, the levels of the pruning scheme.
constexpr std::array<std::uint64_t, 29> kPruneCounts = {38,   50,   74,   86,   110,  146,  170,  194,  230,  266,
                                                       302,  350,  434,  590,  770,  974,  1202, 1454, 1730, 2030,
                                                       2354, 2702, 3074, 3470, 3890, 4334, 4802, 5294, 5810};

EngineError bad_atomic_number(std::uint64_t z) {
  return EngineError::invalid_input(fmt("qc grid atomic number must be in 1..=118, got {}", z));
}

}  // namespace

GridResult<RadialGrid> treutler_ahlrichs(std::uint64_t z, std::uint64_t n) {
  if (n == 0) return make_err(EngineError::invalid_input("Treutler-Ahlrichs radial grid requires at least one point"));
  if (z < 1 || z > kTreutlerXi.size())
    return make_err(EngineError::invalid_input(
        fmt("qc 2.13.1 Treutler-Ahlrichs xi data is unavailable for atomic number {}", z)));
  const double f = kTreutlerXi[z - 1] / kLn2;
  const double step = std::numbers::pi / (static_cast<double>(n) + 1.0);
  RadialGrid g;
  g.r.reserve(n);
  g.dr.reserve(n);
  for (std::uint64_t i = 1; i <= n; ++i) {
    const double theta = step * static_cast<double>(i);
    double s = 0.0, x = 0.0;
    ::sincos(theta, &s, &x);
    const double l = std::log((1.0 - x) * 0.5);
    const double p = std::pow(1.0 + x, 0.6);
    g.r.push_back((p * (-f)) * l);
    g.dr.push_back(((f * (step * s)) * p) * (1.0 / (1.0 - x) - (0.6 / (1.0 + x)) * l));
  }
  std::reverse(g.r.begin(), g.r.end());
  std::reverse(g.dr.begin(), g.dr.end());
  return g;
}

RadialGrid gauss_chebyshev(std::uint64_t n) {
  const double nn = static_cast<double>(n);
  std::vector<double> xi(n), s1(n);
  for (std::uint64_t l = 0; l < n; ++l) {
    const double theta = (static_cast<double>(l + 1) * std::numbers::pi) / (nn + 1.0);
    const double a = std::sin(theta);
    const double b = std::sin(theta + theta);
    s1[l] = a;
    xi[l] = ((nn - 1.0) - 2.0 * static_cast<double>(l)) / (nn + 1.0) +
            (b * (a * a * 0.6666666666666666 + 1.0)) / std::numbers::pi;
  }
  constexpr double kInvLn2 = 1.4426950408889634;
  RadialGrid g;
  g.r.resize(n);
  g.dr.resize(n);
  for (std::uint64_t m = 0; m < n; ++m) {
    const double t = (xi[m] - xi[n - 1 - m]) * 0.5 + 1.0;
    const double s = s1[m];
    g.r[m] = std::log(t) * (-kInvLn2) + 1.0;
    g.dr[m] = ((5.333333333333333 / (nn + 1.0)) * (s * s * (s * s))) * kInvLn2 / t;
  }
  return g;
}

std::optional<double> bragg_slater_radius_angstrom(std::uint64_t z) {
  if (z < 1 || z > kBraggSlater.size()) return std::nullopt;
  return kBraggSlater[z - 1];
}

GridResult<std::vector<std::uint64_t>> nwchem_prune(std::uint64_t z, std::span<const double> r, std::uint64_t n_ang) {
  const auto radius = bragg_slater_radius_angstrom(z);
  if (!radius) return make_err(bad_atomic_number(z));
  if (!is_supported_angular_count(n_ang))
    return make_err(EngineError::invalid_input(fmt("unsupported qc Lebedev grid with {} points", n_ang)));
  for (double x : r)
    if (!std::isfinite(x) || x < 0.0)
      return make_err(
          EngineError::invalid_input("NWChem pruning radial coordinates must be finite and non-negative"));
  if (n_ang < 50) return std::vector<std::uint64_t>(r.size(), n_ang);
  std::array<std::size_t, 5> levels{};
  if (n_ang == 50) {
    levels = {1, 2, 2, 2, 1};
  } else {
    const std::size_t j = static_cast<std::size_t>(
        std::find(kPruneCounts.begin(), kPruneCounts.end(), n_ang) - kPruneCounts.begin());
    levels = {1, 3, j - 1, j, j - 1};
  }
  static constexpr double kAlphaH[4] = {0.25, 0.5, 1.0, 4.5};
  static constexpr double kAlphaLi[4] = {0.1667, 0.5, 0.9, 3.5};
  static constexpr double kAlphaNa[4] = {0.1, 0.4, 0.8, 2.5};
  const double* alpha = z <= 2 ? kAlphaH : (z <= 10 ? kAlphaLi : kAlphaNa);
  const double ra = *radius * kBraggSlaterBohrPerAngstrom + 1e-200;
  std::vector<std::uint64_t> out(r.size());
  for (std::size_t i = 0; i < r.size(); ++i) {
    const double t = r[i] / ra;
    std::size_t place = 0;
    for (int k = 0; k < 4; ++k)
      if (t > alpha[k]) ++place;
    out[i] = kPruneCounts[levels[place]];
  }
  return out;
}

GridResult<std::vector<double>> treutler_radii_adjustment(std::span<const std::uint64_t> z) {
  const std::size_t m = z.size();
  std::vector<double> rho(m);
  for (std::size_t i = 0; i < m; ++i) {
    const auto radius = bragg_slater_radius_angstrom(z[i]);
    if (!radius) return make_err(bad_atomic_number(z[i]));
    rho[i] = std::sqrt(*radius) + 1e-200;
  }
  std::vector<double> a(m * m);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < m; ++j)
      a[i * m + j] = std::clamp(0.25 * (rho[j] / rho[i] - rho[i] / rho[j]), -0.5, 0.5);
  return a;
}

}  // namespace zephra::qc
