// Shared fixtures of the grid tests: water, a small hand-made basis and a compensated sum.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "zephra/qc/xc/grid_screening.hpp"
#include "zephra/qc/xc/grids.hpp"

namespace zephra::qc::test {

// Water in Bohr: O at the origin, the hydrogens in the yz plane (O-H 0.958 A, HOH 104.5 deg).
std::vector<GridAtom> water();

// Owned shells; views() lends them to the grid code.
struct TestBasis {
  struct Shell {
    std::vector<double> exponents;
    std::vector<double> coefficients;
    std::uint64_t atom;
    std::int32_t l;
    bool spherical;
  };
  std::vector<Shell> shells;
  std::vector<GridShellView> views() const;
};

// STO-3G on water (O 1s, 2s, 2p; H 1s) plus a spherical d shell on oxygen.
TestBasis water_basis();

// Neumaier's compensated sum.
double compensated_sum(const std::vector<double>& v);

// The message of a failed result.
template <class R>
std::string error_text(const R& r) {
  return r ? std::string("<success>") : r.error().message;
}

}  // namespace zephra::qc::test
