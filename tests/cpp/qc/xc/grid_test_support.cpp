#include "grid_test_support.hpp"

#include <cmath>

namespace zephra::qc::test {

std::vector<QcAtom> water() {
  return {{{}, 8, {0.0, 0.0, 0.0}}, {{}, 1, {0.0, 1.4305226, 1.1076503}}, {{}, 1, {0.0, -1.4305226, 1.1076503}}};
}

GaussianShell shell(std::size_t atom, std::int32_t l, std::vector<double> exponents, std::vector<double> coefficients,
                    bool spherical) {
  GaussianShell s;
  s.atom = atom;
  s.l = l;
  s.spherical = spherical;
  s.exponents = std::move(exponents);
  s.coefficients = std::move(coefficients);
  return s;
}

GaussianBasis basis_of(std::vector<GaussianShell> shells) {
  GaussianBasis b;
  b.shells = std::move(shells);
  return b;
}

GaussianBasis water_basis() {
  const std::vector<double> h_exp = {3.42525091, 0.62391373, 0.16885540};
  const std::vector<double> h_cof = {0.15432897, 0.53532814, 0.44463454};
  const std::vector<double> o2_exp = {5.0331513, 1.1695961, 0.3803890};
  return basis_of({shell(0, 0, {130.7093200, 23.8088610, 6.4436083}, {0.15432897, 0.53532814, 0.44463454}),
                   shell(0, 0, o2_exp, {-0.09996723, 0.39951283, 0.70011547}),
                   shell(0, 1, o2_exp, {0.15591627, 0.60768372, 0.39195739}), shell(0, 2, {1.2}, {1.0}),
                   shell(1, 0, h_exp, h_cof), shell(2, 0, h_exp, h_cof)});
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
