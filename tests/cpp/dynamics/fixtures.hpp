// Small Lennard-Jones systems for the driver tests, in atomic units.
#pragma once

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "zephra/calculators/lennard_jones.hpp"
#include "zephra/core/native_atoms.hpp"
#include "zephra/core/units.hpp"

namespace zephra::testing {

// ε = 1 eV, σ = 1 Å, cut-off 3σ: the 13-atom icosahedron lies wholly inside the cut-off, so its
// energy is the untruncated −44.326801 ε.
inline LjParameters unit_lj(double epsilon_ev = 1.0) { return LjParameters::from_user_units(epsilon_ev, 1.0, std::nullopt, false); }

// Icosahedral 13-atom cluster with nearest-neighbour distance `d` Å, perturbed by up to `noise` Å.
inline NativeAtoms lj13(double d, double noise, unsigned seed) {
  const double phi = (1.0 + std::sqrt(5.0)) / 2.0;
  std::vector<Vec3> p{{0, 0, 0}};
  for (double s1 : {-1.0, 1.0})
    for (double s2 : {-1.0, 1.0}) {
      p.push_back({0, s1, s2 * phi});
      p.push_back({s1, s2 * phi, 0});
      p.push_back({s2 * phi, 0, s1});
    }
  // Vertex-to-vertex edge of this icosahedron is 2; the centre-to-vertex distance sqrt(1 + φ²).
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-noise, noise);
  const double scale = d / std::sqrt(1.0 + phi * phi);
  for (auto& x : p)
    for (double& c : x) c = (c * scale + u(rng)) * units::kAngstromToBohr;
  return NativeAtoms::from_symbols_and_positions(std::vector<std::string>(13, "Ar"), p).value();
}

// Argon LJ parameters (ε = 0.0103 eV, σ = 3.405 Å, rc = 8.5 Å).
inline LjParameters argon_lj() { return LjParameters::from_user_units(0.0103, 3.405, 8.5, false); }

// An fcc argon box of 4·k³ atoms at lattice constant a Å, with random velocities of about `kelvin`.
inline NativeAtoms argon_fcc(int k, double a, double kelvin, unsigned seed) {
  std::vector<Vec3> p;
  const Vec3 basis[4] = {{0, 0, 0}, {0.5, 0.5, 0}, {0.5, 0, 0.5}, {0, 0.5, 0.5}};
  for (int i = 0; i < k; ++i)
    for (int j = 0; j < k; ++j)
      for (int l = 0; l < k; ++l)
        for (const auto& b : basis)
          p.push_back({(i + b[0]) * a * units::kAngstromToBohr, (j + b[1]) * a * units::kAngstromToBohr,
                       (l + b[2]) * a * units::kAngstromToBohr});
  NativeAtoms atoms = NativeAtoms::from_symbols_and_positions(std::vector<std::string>(p.size(), "Ar"), p).value();
  const double L = k * a * units::kAngstromToBohr;
  atoms.set_cell(Mat3{Vec3{L, 0, 0}, Vec3{0, L, 0}, Vec3{0, 0, L}}, Pbc{true, true, true});
  std::mt19937 rng(seed);
  std::normal_distribution<double> g(0.0, 1.0);
  const double m = atoms.masses_atomic_units()[0];
  const double sd = std::sqrt(3.16681048856441e-6 * kelvin / m);
  std::vector<Vec3> v(p.size());
  for (auto& x : v) x = {sd * g(rng), sd * g(rng), sd * g(rng)};
  (void)atoms.set_velocities(v);
  atoms.remove_center_of_mass_velocity();
  return atoms;
}

}  // namespace zephra::testing
