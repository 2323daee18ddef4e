#include "grid_test_support.hpp"

#include <cmath>

namespace zephra::qc::test {

std::vector<GridAtom> water() {
  return {{8, {0.0, 0.0, 0.0}}, {1, {0.0, 1.4305226, 1.1076503}}, {1, {0.0, -1.4305226, 1.1076503}}};
}

std::vector<GridShellView> TestBasis::views() const {
  std::vector<GridShellView> v;
  for (const auto& s : shells) v.push_back({s.exponents, s.coefficients, s.atom, s.l, s.spherical});
  return v;
}

TestBasis water_basis() {
  TestBasis b;
  const std::vector<double> h_exp = {3.42525091, 0.62391373, 0.16885540};
  const std::vector<double> h_cof = {0.15432897, 0.53532814, 0.44463454};
  b.shells.push_back({{130.7093200, 23.8088610, 6.4436083}, {0.15432897, 0.53532814, 0.44463454}, 0, 0, true});
  b.shells.push_back({{5.0331513, 1.1695961, 0.3803890}, {-0.09996723, 0.39951283, 0.70011547}, 0, 0, true});
  b.shells.push_back({{5.0331513, 1.1695961, 0.3803890}, {0.15591627, 0.60768372, 0.39195739}, 0, 1, true});
  b.shells.push_back({{1.2}, {1.0}, 0, 2, true});
  b.shells.push_back({h_exp, h_cof, 1, 0, true});
  b.shells.push_back({h_exp, h_cof, 2, 0, true});
  return b;
}

double compensated_sum(const std::vector<double>& v) {
  double s = 0.0, c = 0.0;
  for (double x : v) {
    const double t = s + x;
    c += std::fabs(s) >= std::fabs(x) ? (s - t) + x : (x - t) + s;
    s = t;
  }
  return s + c;
}

}  // namespace zephra::qc::test
