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

TEST(D3Reference, FunctionalParametersAgreeWithAnIndependentTable) {
  // A Ne2He2 cluster (single-reference elements: C6 does not depend on the coordination numbers)
  // evaluated with each functional's parameters by the outside implementation's own parameter
  // table; agreement checks every damping parameter of the entry.
  struct Case { const char* method; const char* version; double energy; };
  const Case cases[] = {
      {"b1b95", "bj", -0.00032646339760},
      {"b1b95", "zero", -0.00081914758987},
      {"b2gpplyp", "bj", -0.00013720639429},
      {"b2gpplyp", "zero", -0.00034187261408},
      {"b2plyp", "bj", -0.00023691577694},
      {"b2plyp", "zero", -0.00049976812928},
      {"b3lyp", "bj", -0.00053953045303},
      {"b3lyp", "zero", -0.00102874534024},
      {"b3pw91", "bj", -0.00055853423766},
      {"b3pw91", "zero", -0.00124632498046},
      {"b97d", "bj", -0.00093846962827},
      {"b97d", "zero", -0.00136596696743},
      {"bhlyp", "bj", -0.00038944864105},
      {"bhlyp", "zero", -0.00076395104647},
      {"blyp", "bj", -0.00065991626618},
      {"blyp", "zero", -0.00141188583351},
      {"bmk", "bj", -0.00028747069608},
      {"bmk", "zero", -0.00091879361569},
      {"bop", "bj", -0.00111087889761},
      {"bp", "bj", -0.00048289530027},
      {"bp", "zero", -0.00130059169257},
      {"bpbe", "bj", -0.00067197572531},
      {"bpbe", "zero", -0.00157606728162},
      {"camb3lyp", "bj", -0.00025168621282},
      {"camb3lyp", "zero", -0.00066143688406},
      {"dsdblyp", "bj", -0.00014866126807},
      {"dsdblyp", "zero", -0.00031861536864},
      {"hcth120", "bj", -0.00051629899674},
      {"hse06", "bj", -0.00021341525772},
      {"hse06", "zero", -0.00066388962348},
      {"lcwpbe", "bj", -0.00031208429892},
      {"lcwpbe", "zero", -0.00071130116736},
      {"mpw1b95", "bj", -0.00015916845124},
      {"mpw1b95", "zero", -0.00050542908550},
      {"mpwb1k", "bj", -0.00015137964395},
      {"mpwb1k", "zero", -0.00046972290569},
      {"mpwlyp", "bj", -0.00039281936350},
      {"mpwlyp", "zero", -0.00081762338704},
      {"olyp", "bj", -0.00138883909235},
      {"olyp", "zero", -0.00174757177540},
      {"opbe", "bj", -0.00142353333912},
      {"opbe", "zero", -0.00186494645270},
      {"otpss", "bj", -0.00056902306203},
      {"otpss", "zero", -0.00124892468886},
      {"pbe", "bj", -0.00036830167741},
      {"pbe", "zero", -0.00070673676503},
      {"pbe0", "bj", -0.00030901128229},
      {"pbe0", "zero", -0.00065693728091},
      {"pbesol", "bj", -0.00013273035753},
      {"pbesol", "zero", -0.00044223745398},
      {"ptpss", "bj", -0.00015038336053},
      {"ptpss", "zero", -0.00040930938894},
      {"pw6b95", "bj", -0.00014923782583},
      {"pw6b95", "zero", -0.00041848006150},
      {"pwb6k", "bj", -0.00006100683698},
      {"pwb6k", "zero", -0.00025640450387},
      {"pwpb95", "bj", -0.00009568488002},
      {"pwpb95", "zero", -0.00033563208802},
      {"revpbe", "bj", -0.00084934149155},
      {"revpbe", "zero", -0.00139167358288},
      {"rpbe", "bj", -0.00085059936937},
      {"rpbe", "zero", -0.00120756139315},
      {"rpw86pbe", "bj", -0.00037348839338},
      {"scan", "bj", -0.00011277387295},
      {"scan", "zero", -0.00021133179738},
      {"ssb", "bj", -0.00049184714110},
      {"ssb", "zero", -0.00068639810879},
      {"tpss", "bj", -0.00044064211015},
      {"tpss", "zero", -0.00098935729081},
      {"tpss0", "bj", -0.00042551366645},
      {"tpss0", "zero", -0.00085208830173},
      {"tpssh", "bj", -0.00040377112100},
  };
  D3System s;
  s.numbers = {10, 2, 10, 2};
  s.positions = {{0, 0, 0}, {4.5, 0.4, 0}, {2.0, 5.1, 0.7}, {-3.0, 2.2, 3.1}};
  for (const Case& c : cases) {
    auto calc = D3Engine::build(c.method, c.version);
    ASSERT_TRUE(calc) << c.method << " " << c.version;
    auto out = calc->compute(s, false);
    ASSERT_TRUE(out);
    EXPECT_NEAR(out->energy, c.energy, 2e-10) << c.method << " " << c.version;
  }
}

}  // namespace
}  // namespace zephra::dispersion
