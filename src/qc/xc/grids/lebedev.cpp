// Lebedev-Laikov rules expanded from the embedded orbit tables.
#include "zephra/qc/xc/lebedev.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "grids/lebedev_data.hpp"
#include "zephra/support/format.hpp"

namespace zephra::qc {
namespace {

constexpr std::array<std::uint64_t, 33> kSupportedCounts = {
    1,    6,    14,   26,   38,   50,   74,   86,   110,  146,  170,  194,  230,  266,  302,  350,  434,
    590,  770,  974,  1202, 1454, 1730, 2030, 2354, 2702, 3074, 3470, 3890, 4334, 4802, 5294, 5810};

constexpr std::array<std::size_t, 6> kOrbitSize = {6, 12, 8, 24, 24, 48};

// Appends the sign patterns of (x, y, z) over the axes named in `signed_axes` (bit 0: x,
// bit 1: y, bit 2: z); the other coordinates are the structural zeros of the orbit, emitted as
// +0.0. The sign of the first signed axis changes fastest, then the second, then the third.
// The axes are fixed by the orbit kind, not by the parameter values, so an orbit keeps its size.
void push_signs(double* out, std::size_t& row, unsigned signed_axes, double x, double y, double z, double v) {
  const double c[3] = {x, y, z};
  int axes[3];
  int k = 0;
  for (int i = 0; i < 3; ++i)
    if (signed_axes & (1u << i)) axes[k++] = i;
  for (int p = 0; p < (1 << k); ++p) {
    double q[3] = {c[0], c[1], c[2]};
    for (int bit = 0; bit < k; ++bit)
      if (p & (1 << bit)) q[axes[bit]] = -q[axes[bit]];
    double* r = out + 4 * row;
    r[0] = q[0];
    r[1] = q[1];
    r[2] = q[2];
    r[3] = v;
    ++row;
  }
}

}  // namespace

AngularGrid octahedral_orbit(unsigned kind, double a, double b, double v) {
  if (kind > 5) return AngularGrid();
  AngularGrid g(kOrbitSize[kind], 4);
  double* out = g.data.data();
  std::size_t row = 0;
  constexpr unsigned X = 1, Y = 2, Z = 4, XYZ = 7;
  switch (kind) {
    case 0:
      push_signs(out, row, X, 1.0, 0.0, 0.0, v);
      push_signs(out, row, Y, 0.0, 1.0, 0.0, v);
      push_signs(out, row, Z, 0.0, 0.0, 1.0, v);
      break;
    case 1: {
      const double s = 0.7071067811865476;
      push_signs(out, row, Y | Z, 0.0, s, s, v);
      push_signs(out, row, X | Z, s, 0.0, s, v);
      push_signs(out, row, X | Y, s, s, 0.0, v);
      break;
    }
    case 2: {
      const double t = 0.5773502691896257;
      push_signs(out, row, XYZ, t, t, t, v);
      break;
    }
    case 3: {
      const double c = std::sqrt(1.0 - a * (a + a));
      push_signs(out, row, XYZ, a, a, c, v);
      push_signs(out, row, XYZ, a, c, a, v);
      push_signs(out, row, XYZ, c, a, a, v);
      break;
    }
    case 4: {
      const double c = std::sqrt(1.0 - a * a);
      push_signs(out, row, X | Y, a, c, 0.0, v);
      push_signs(out, row, X | Y, c, a, 0.0, v);
      push_signs(out, row, X | Z, a, 0.0, c, v);
      push_signs(out, row, X | Z, c, 0.0, a, v);
      push_signs(out, row, Y | Z, 0.0, a, c, v);
      push_signs(out, row, Y | Z, 0.0, c, a, v);
      break;
    }
    default: {
      const double c = std::sqrt((1.0 - a * a) - b * b);
      push_signs(out, row, XYZ, a, b, c, v);
      push_signs(out, row, XYZ, a, c, b, v);
      push_signs(out, row, XYZ, b, a, c, v);
      push_signs(out, row, XYZ, b, c, a, v);
      push_signs(out, row, XYZ, c, a, b, v);
      push_signs(out, row, XYZ, c, b, a, v);
      break;
    }
  }
  return g;
}

std::span<const std::uint64_t> supported_angular_counts() { return kSupportedCounts; }

bool is_supported_angular_count(std::uint64_t n) {
  return std::binary_search(kSupportedCounts.begin(), kSupportedCounts.end(), n);
}

GridResult<AngularGrid> make_angular_grid(std::uint64_t n) {
  if (n <= 1) {
    AngularGrid g(1, 4);
    g(0, 3) = 1.0;
    return g;
  }
  const auto* end = detail::kLebedevRules + detail::kLebedevRuleCount;
  const auto* rule = std::find_if(detail::kLebedevRules, end, [n](const auto& r) { return r.points == n; });
  if (rule == end) return make_err(EngineError::invalid_input(fmt("Unsupported angular grids {}", n)));
  AngularGrid g(rule->points, 4);
  std::size_t offset = 0;
  for (std::uint32_t k = 0; k < rule->orbits; ++k) {
    const auto& o = detail::kLebedevOrbits[rule->first + k];
    const AngularGrid orbit = octahedral_orbit(o.kind, o.a, o.b, o.v);
    std::copy(orbit.data.begin(), orbit.data.end(), g.data.begin() + static_cast<std::ptrdiff_t>(offset));
    offset += orbit.data.size();
  }
  return g;
}

GridResult<std::uint64_t> lebedev_order_points(std::uint64_t order) {
  static constexpr std::array<std::array<std::uint64_t, 2>, 11> kOrders = {{{11, 50},
                                                                           {15, 86},
                                                                           {17, 110},
                                                                           {23, 194},
                                                                           {29, 302},
                                                                           {35, 434},
                                                                           {41, 590},
                                                                           {47, 770},
                                                                           {53, 974},
                                                                           {59, 1202},
                                                                           {65, 1454}}};
  for (const auto& [o, points] : kOrders)
    if (o == order) return points;
  return make_err(EngineError::invalid_input(fmt("unsupported qc Lebedev order {}", order)));
}

}  // namespace zephra::qc
