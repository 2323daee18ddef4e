// Dispersion energies against an independent DFT-D3 implementation (Debian's cp2k, run once by
// tools/d3_reference_cp2k.sh; the figures are copied here). PBE parameters, Bohr, Hartree.
#include <gtest/gtest.h>

#include "zephra/dispersion/d3_engine.hpp"

namespace zephra::dispersion {
namespace {

struct ReferenceCase {
  const char* name;
  const char* version;
  std::vector<std::uint8_t> numbers;
  std::vector<Vec3> positions;
  std::optional<Mat3> cell;
  double two_body_cutoff;
  double energy;
};

TEST(D3Reference, AgreesWithAnIndependentImplementation) {
  const ReferenceCase cases[] = {
      {"He2", "bj", {2, 2}, {{0, 0, 0}, {6.0, 0, 0}}, std::nullopt, 60.0, -0.00002347579288},
      {"Ne2He2", "bj", {10, 2, 10, 2}, {{0, 0, 0}, {5.5, 0.4, 0}, {2.0, 5.1, 0.7}, {-3.0, 2.2, 4.1}}, std::nullopt, 60.0,
       -0.00029891079480},
      {"Ne2He2", "zero", {10, 2, 10, 2}, {{0, 0, 0}, {5.5, 0.4, 0}, {2.0, 5.1, 0.7}, {-3.0, 2.2, 4.1}}, std::nullopt,
       60.0, -0.00052460780738},
      {"C2", "bj", {6, 6}, {{0, 0, 0}, {2.3, 0, 0}}, std::nullopt, 60.0, -0.00068404969315},
      {"N2", "bj", {7, 7}, {{0, 0, 0}, {2.3, 0, 0}}, std::nullopt, 60.0, -0.00043286732329},
      {"O2", "bj", {8, 8}, {{0, 0, 0}, {2.3, 0, 0}}, std::nullopt, 60.0, -0.00026713087603},
      {"Ar fcc", "bj", {18, 18, 18, 18}, {{0, 0, 0}, {0, 4.97, 4.97}, {4.97, 0, 4.97}, {4.97, 4.97, 0}},
       Mat3{9.94, 0, 0, 0, 9.94, 0, 0, 0, 9.94}, 60.0, -0.01319034886048},
      {"Ne triclinic", "zero", {10, 10, 10, 10}, {{0, 0, 0}, {0.1, 4.215, 4.215}, {4.215, 0, 4.215}, {4.215, 4.215, 0.2}},
       Mat3{8.43, 0, 0, 1.3, 8.43, 0, 0.4, -0.7, 8.43}, 120.0, -0.00406225037153},
  };
  for (const ReferenceCase& c : cases) {
    auto calc = D3Engine::build("PBE", c.version);
    ASSERT_TRUE(calc);
    calc->two_body_cutoff = c.two_body_cutoff;
    D3System s;
    s.numbers = c.numbers;
    s.positions = c.positions;
    s.cell = c.cell;
    if (c.cell) s.periodic = {true, true, true};
    auto out = calc->compute(s, false);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_NEAR(out->energy, c.energy, 1e-8) << c.name << " " << c.version;
  }
}

}  // namespace
}  // namespace zephra::dispersion
