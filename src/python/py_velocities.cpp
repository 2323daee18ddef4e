// Velocity preparation before molecular dynamics, with ASE's names: Maxwell-Boltzmann draws,
// removal of centre-of-mass motion and of rigid rotation. Inside: atomic units (Bohr, electron
// masses, Hartree); kT from Boltzmann's constant in Hartree per kelvin.
#include <Eigen/Dense>
#include <cmath>
#include <cstdint>

#include "classes.hpp"
#include "convert.hpp"
#include "py_atoms.hpp"
#include "zephra/core/units.hpp"
#include "zephra/dynamics/vibrations.hpp"
#include "zephra/support/format.hpp"

namespace zephra::py {

namespace {

// xorshift64* with a fixed seed, created afresh per call, so equal inputs give equal velocities.
class Xorshift64Star {
 public:
  double uniform() {
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    std::uint64_t out = state_ * 0x2545F4914F6CDD1DULL;
    double u = static_cast<double>(out >> 11) * 0x1.0p-53;
    // Keeps the logarithm of the Box-Muller transform finite.
    if (u < 0x1.0p-1022) u = 0x1.0p-1022;
    if (u > 1.0 - 0x1.0p-52) u = 1.0 - 0x1.0p-52;
    return u;
  }
  // Box-Muller, cosine branch only: two fresh draws per normal number.
  double normal() {
    double u1 = uniform();
    double u2 = uniform();
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(units::kTwoPi * u2);
  }

 private:
  std::uint64_t state_ = 0x9E3779B97F4A7C15ULL;
};

std::vector<double> masses_electron(const NativeAtoms& a) {
  std::vector<double> m = a.masses();
  for (double& x : m) x *= units::kAmuToElectronMass;
  return m;
}

}  // namespace

PyResult<Unit> py_maxwell_boltzmann(AtomsWrite atoms, std::optional<double> temperature_K, PyObject* rng) {
  double t = temperature_K.value_or(300.0);
  if (!std::isfinite(t) || t < 0.0)
    return make_err(PyError(CalcError::invalid_input("thermalization, temperature must be finite and non-negative")));
  NativeAtoms& a = atoms.native();
  std::vector<double> m = masses_electron(a);
  double kt = t * units::kBoltzmannHartreePerKelvin;
  std::size_t n = a.atom_count();
  std::vector<double> z;
  if (rng && rng != Py_None) {
    // A caller's NumPy Generator supplies the normal numbers, three per atom in atom order.
    PyRef shape = ZTRY(owned(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(n), static_cast<Py_ssize_t>(3))));
    PyRef draws = ZTRY(call_method(rng, "standard_normal", {shape.get()}));
    z = ZTRY(flatten_floats(draws.get()));
    if (z.size() != 3 * n)
      return make_err(PyError::value_error(fmt("rng.standard_normal gave {} values for {} atoms", z.size(), n)));
  } else {
    Xorshift64Star gen;
    z.resize(3 * n);
    for (double& x : z) x = gen.normal();
  }
  std::vector<Vec3> p(n);
  for (std::size_t i = 0; i < n; ++i) {
    double sigma = std::sqrt(kt * (i < m.size() ? m[i] : 0.0));
    p[i] = {sigma * z[3 * i], sigma * z[3 * i + 1], sigma * z[3 * i + 2]};
  }
  ZTRY(a.set_momenta(p, masses_electron(a)));
  return unit;
}

PyResult<Unit> py_stationary(AtomsWrite atoms) {
  NativeAtoms& a = atoms.native();
  double t0 = a.temperature();
  std::vector<double> m = masses_electron(a);
  double total = 0.0;
  for (double x : m) total += x;
  Vec3 vc{0, 0, 0};
  if (total > 0.0) {
    Vec3 p{0, 0, 0};
    for (std::size_t i = 0; i < m.size() && i < a.velocities.size(); ++i) p = p + m[i] * a.velocities[i];
    vc = (1.0 / total) * p;
  }
  for (Vec3& v : a.velocities) v = v - vc;
  a.velocities_set = true;
  a.apply_momentum_constraints();
  // Atoms that only translated (or only rotated) have nothing left to rescale: they stay at rest.
  if (t0 > 0.0 && a.temperature() > 0.0) ZTRY(rescale_velocities(a, t0));
  return unit;
}

PyResult<Unit> py_zero_rotation(AtomsWrite atoms) {
  NativeAtoms& a = atoms.native();
  double t0 = a.temperature();
  std::vector<double> m = masses_electron(a);
  const std::vector<Vec3>& r = a.structure.positions;
  auto center_of_mass = [&]() {
    double total = 0.0;
    Vec3 s{0, 0, 0};
    for (std::size_t i = 0; i < m.size() && i < r.size(); ++i) {
      total += m[i];
      s = s + m[i] * r[i];
    }
    return total > 0.0 ? (1.0 / total) * s : Vec3{0, 0, 0};
  };
  Vec3 c = center_of_mass();
  Eigen::Matrix3d inertia = Eigen::Matrix3d::Zero();
  for (std::size_t i = 0; i < m.size() && i < r.size(); ++i) {
    Vec3 d = r[i] - c;
    inertia(0, 0) += m[i] * (d[1] * d[1] + d[2] * d[2]);
    inertia(1, 1) += m[i] * (d[0] * d[0] + d[2] * d[2]);
    inertia(2, 2) += m[i] * (d[0] * d[0] + d[1] * d[1]);
    inertia(0, 1) -= m[i] * d[0] * d[1];
    inertia(0, 2) -= m[i] * d[0] * d[2];
    inertia(1, 2) -= m[i] * d[1] * d[2];
  }
  inertia(1, 0) = inertia(0, 1);
  inertia(2, 0) = inertia(0, 2);
  inertia(2, 1) = inertia(1, 2);
  Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eig(inertia);
  if (m.size() != a.atom_count())
    return make_err(PyError(CalcError::invalid_input("mass length mismatch while calculating angular momentum")));
  c = center_of_mass();
  Vec3 l{0, 0, 0};
  for (std::size_t i = 0; i < m.size() && i < r.size() && i < a.velocities.size(); ++i)
    l = l + m[i] * cross(r[i] - c, a.velocities[i]);
  Vec3 omega{0, 0, 0};
  for (int k = 0; k < 3; ++k) {
    double ik = eig.eigenvalues()(k);
    if (std::fabs(ik) <= 1e-14) continue;
    Vec3 e{eig.eigenvectors()(0, k), eig.eigenvectors()(1, k), eig.eigenvectors()(2, k)};
    omega = omega + (dot(e, l) / ik) * e;
  }
  std::size_t n = a.atom_count();
  if (n > 0 && a.velocities.empty())
    return make_err(PyError(CalcError::invalid_input(fmt("velocity length mismatch: got 0, expected {}", n))));
  std::vector<Vec3> v = a.velocities;
  for (std::size_t i = 0; i < v.size() && i < r.size(); ++i) v[i] = v[i] - cross(omega, r[i] - c);
  ZTRY(a.set_velocities(std::move(v)));
  // Atoms that only translated (or only rotated) have nothing left to rescale: they stay at rest.
  if (t0 > 0.0 && a.temperature() > 0.0) ZTRY(rescale_velocities(a, t0));
  return unit;
}

}  // namespace zephra::py
