#include "zephra/tb/multipole_gradient.hpp"

#include <cmath>

#include "atom_ranges.hpp"
#include "zephra/support/format.hpp"

namespace zephra::tb {
namespace {

constexpr double kTol = 1.4901161193847656e-8;  // 2^-26: coincident atoms
constexpr std::uint64_t kPairGrain = 2000;

Vec3 dipole_of(const MultipoleMoments& m, std::size_t a) {
  return {m.dipoles(0, a), m.dipoles(1, a), m.dipoles(2, a)};
}
// Theta r with the packed order xx, xy, yy, xz, yz, zz.
Vec3 quadrupole_times(const MultipoleMoments& m, std::size_t a, const Vec3& r) {
  const linalg::Matrix& t = m.quadrupoles;
  return {t(0, a) * r[0] + t(1, a) * r[1] + t(3, a) * r[2], t(1, a) * r[0] + t(2, a) * r[1] + t(4, a) * r[2],
          t(3, a) * r[0] + t(4, a) * r[1] + t(5, a) * r[2]};
}

// Derivatives of one pair (a, i < a): g = dE/dx_a (= -dE/dx_i), the strain derivative and minus
// the derivative by either radius.
struct PairDerivative {
  Vec3 g{};
  Mat3 sigma{};
  double radius = 0.0;
  double energy = 0.0;
  bool present = false;
};

PairDerivative pair_derivative(const MultipoleMoments& m, std::size_t a, std::size_t i) {
  PairDerivative out;
  const Vec3 r = m.positions[i] - m.positions[a];
  const double rr = norm(r);
  if (rr < kTol) return out;
  out.present = true;
  const double r0 = (m.radii[a] + m.radii[i]) / 2.0;
  const double x = r0 / rr;
  const double u = x * x * x, v = u * x;
  const double f3 = 1.0 / (1.0 + 6.0 * u), f5 = 1.0 / (1.0 + 6.0 * v);
  const Vec3 mua = dipole_of(m, a), mui = dipole_of(m, i);
  const double qa = m.charges[a], qi = m.charges[i];
  const double mm = dot(r, mua), nd = dot(r, mui), o = qi * mm - qa * nd;
  const double dd = dot(mua, mui), r2 = rr * rr;
  const double mdd = r2 * dd - 3.0 * mm * nd;
  const Vec3 ta = quadrupole_times(m, a, r), ti = quadrupole_times(m, i, r);
  const double t = qi * dot(r, ta) + qa * dot(r, ti);
  const double r3 = r2 * rr, r5 = r3 * r2, r7 = r5 * r2;
  out.energy = f3 * o / r3 + f5 * (mdd + t) / r5;
  const double c5 = -f5 - 4.0 * f5 * f5;
  const std::array<Vec3, 3> parts{
      (f3 / r3) * (qa * mui - qi * mua) + (3.0 * f3 * f3 * o / r5) * r,
      (-2.0 * f5 * dd / r5) * r + (3.0 * f5 / r5) * (mm * mui + nd * mua) - (c5 * mdd / r7) * r,
      (-c5 * t / r7) * r - (2.0 * f5 / r5) * (qa * ti + qi * ta)};
  for (const Vec3& p : parts) {
    out.g = out.g + p;
    for (std::size_t al = 0; al < 3; ++al)
      for (std::size_t be = 0; be < 3; ++be) out.sigma[al][be] += -0.5 * (r[al] * p[be] + r[be] * p[al]);
  }
  out.radius = 9.0 * u * f3 * f3 * o / (r0 * r3) + 12.0 * v * f5 * f5 * (mdd + t) / (r0 * r5);
  return out;
}

}  // namespace

double multipole_pair_energy(const MultipoleMoments& m, std::size_t a, std::size_t i) {
  return pair_derivative(m, a, i).energy;
}

void multipole_gradient_rows(std::size_t first, std::size_t end, const MultipoleMoments& m,
                             std::vector<double>& radius, linalg::Matrix& gradient, linalg::Matrix& strain) {
  for (std::size_t a = first; a < end; ++a)
    for (std::size_t i = 0; i < a; ++i) {
      const PairDerivative p = pair_derivative(m, a, i);
      if (!p.present) continue;
      for (std::size_t c = 0; c < 3; ++c) {
        gradient(a, c) += p.g[c];
        gradient(i, c) -= p.g[c];
        for (std::size_t b = 0; b < 3; ++b) strain(c, b) += p.sigma[c][b];
      }
      radius[a] += p.radius;
      radius[i] += p.radius;
    }
}

TbStatus multipole_coulomb_gradient_parallel(const MultipoleMoments& m, std::vector<double>& radius,
                                             linalg::Matrix& gradient, linalg::Matrix& strain) {
  const std::size_t nat = m.positions.size();
  const auto refuse = [](const char* what) {
    return make_err(TbError::invalid_input(fmt("multipole gradient: {} does not cover the atoms", what)));
  };
  if (m.radii.size() < nat) return refuse("the radius list");
  if (m.charges.size() < nat) return refuse("the charge list");
  if (m.dipoles.rows < 3 || m.dipoles.cols < nat) return refuse("the dipole matrix");
  if (m.quadrupoles.rows < 6 || m.quadrupoles.cols < nat) return refuse("the quadrupole matrix");
  if (radius.size() < nat) return refuse("the radius accumulator");
  if (gradient.rows < nat || gradient.cols != 3) return refuse("the gradient");
  if (!strain.has_shape(3, 3)) return refuse("the strain");
  // Atom a owns a pairs with the atoms before it (weight 1 for atom 0); the receiving side of
  // every pair is evaluated by its own atom.
  std::vector<std::uint64_t> weights(nat);
  std::uint64_t work = 0;
  for (std::size_t a = 0; a < nat; ++a) {
    weights[a] = a == 0 ? 1 : a;
    work += weights[a];
  }
  std::vector<double> strain9(nat * 9, 0.0);
  ZTRY_VOID(run_over_atom_ranges(weights, work, kPairGrain, [&](std::size_t first, std::size_t end) -> TbStatus {
    for (std::size_t a = first; a < end; ++a)
      for (std::size_t i = 0; i < nat; ++i) {
        if (i == a) continue;
        const PairDerivative p = i < a ? pair_derivative(m, a, i) : pair_derivative(m, i, a);
        if (!p.present) continue;
        const double sign = i < a ? 1.0 : -1.0;
        for (std::size_t c = 0; c < 3; ++c) {
          gradient(a, c) += sign * p.g[c];
          for (std::size_t b = 0; b < 3; ++b) strain9[a * 9 + c * 3 + b] += 0.5 * p.sigma[c][b];
        }
        radius[a] += p.radius;
      }
    return {};
  }));
  for (std::size_t a = 0; a < nat; ++a)
    for (std::size_t c = 0; c < 9; ++c) strain(c / 3, c % 3) += strain9[a * 9 + c];
  return {};
}

}  // namespace zephra::tb
