// Shared fixtures of the grid tests: water, a small hand-made basis and a compensated sum.
#pragma once

#include <cstdlib>

#include <array>
#include <string>
#include <vector>

#include "zephra/qc/xc/grid_screening.hpp"
#include "zephra/qc/xc/grids.hpp"

namespace zephra::qc::test {

// Sets an environment variable for the lifetime of the value.
struct Env {
  const char* name;
  Env(const char* n, const char* v) : name(n) { setenv(n, v, 1); }
  ~Env() { unsetenv(name); }
};

// Water in Bohr: O at the origin, the hydrogens in the yz plane (O-H 0.958 A, HOH 104.5 deg).
std::vector<QcAtom> water();

// One shell: atom index, angular momentum, exponents, coefficients, spherical or Cartesian.
GaussianShell shell(std::size_t atom, std::int32_t l, std::vector<double> exponents, std::vector<double> coefficients,
                    bool spherical = true);
GaussianBasis basis_of(std::vector<GaussianShell> shells);

// STO-3G on water (O 1s, 2s, 2p; H 1s) plus a spherical d shell on oxygen.
GaussianBasis water_basis();

// Neumaier's compensated sum.
double compensated_sum(const std::vector<double>& v);

// The message of a failed result.
template <class R>
std::string error_text(const R& r) {
  return r ? std::string("<success>") : r.error().message;
}

}  // namespace zephra::qc::test
