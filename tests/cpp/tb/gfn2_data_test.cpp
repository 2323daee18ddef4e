// The built-in GFN2-xTB element rows, the repulsion record and the STO-nG expansion of Slater
// shells.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "zephra/tb/gfn2_data.hpp"

namespace zephra::tb {
namespace {

struct ShellRow {
  unsigned n, l, nprim;
  double zeta;
};
struct ElementRow {
  unsigned z;
  std::vector<ShellRow> shells;
  std::vector<double> selfenergy, kcn, shpoly, refocc;
  double hardness;
  std::vector<double> scaling;
  double en, alpha, zeff;
};

// Rows of the published parameter set in the engine's units (Hartree; the file's CN shifts per
// ten CN units, shell polynomials in per cent and shell-hardness scalings in tenths converted).
const std::vector<ElementRow> kRows = {
    {1, {{1, 0, 3, 1.23}}, {-0.3934827639}, {-0.0018374662}, {-0.00953618}, {1}, 0.405771, {0}, 2.2, 2.213717, 1.105388},
    {2, {{1, 0, 3, 1.669667}, {2, 1, 4, 1.5}}, {-0.8715633165, -0.06696855}, {0.0076228204, 0}, {-0.04386816, 0.00710647},
     {2, 0}, 0.642029, {0}, 3.0, 3.60467, 1.094283},
    {6, {{2, 0, 4, 2.096432}, {2, 1, 4, 1.8}}, {-0.5134219362, -0.3698191761}, {-0.0003753723, 0.0005940785},
     {-0.02294321, -0.00271102}, {1, 3}, 0.538015, {0, 0.1056358}, 2.55, 1.247655, 4.231078},
    {8, {{2, 0, 4, 2.439742}, {2, 1, 4, 2.137023}}, {-0.743438269, -0.5697290664}, {0.0004330026, -0.00053324},
     {-0.14955291, -0.03350819}, {2, 4}, 0.451896, {0, 0.149702}, 3.44, 2.165712, 5.784415},
    {26, {{3, 2, 3, 1.911049}, {4, 0, 4, 1.022393}, {4, 1, 4, 1.294467}}, {-0.3687968467, -0.1985533258, -0.1216030714},
     {-0.0148830204, -0.0027800128, -0.0010093349}, {0.11527794, 0.3945989, -0.28614961}, {1, 1, 6}, 0.271594,
     {0, -0.65, 0.4046615}, 1.83, 1.113422, 20.360089},
    {86, {{6, 0, 6, 3.109394}, {6, 1, 6, 2.541934}, {5, 2, 3, 1.79}}, {-0.7717357996, -0.3857358227, -0.0520023511},
     {-6.2915e-06, -1.94036e-05, -0.0117819067}, {-0.35245372, -0.11989735, 0.21167024}, {2, 6, 0}, 0.3034,
     {0, -0.0302388, -0.23}, 2.2, 0.965577, 128.13358},
};

TEST(Gfn2DataTest, TellingRowsHoldInEngineUnits) {
  for (const ElementRow& r : kRows) {
    SCOPED_TRACE(r.z);
    const Gfn2ElementData& e = gfn2_element(r.z);
    ASSERT_EQ(e.nshell, r.shells.size());
    for (std::size_t k = 0; k < r.shells.size(); ++k) {
      EXPECT_EQ(e.n[k], r.shells[k].n);
      EXPECT_EQ(e.l[k], r.shells[k].l);
      EXPECT_EQ(e.nprim[k], r.shells[k].nprim);
      EXPECT_DOUBLE_EQ(e.zeta[k], r.shells[k].zeta);
      EXPECT_NEAR(e.selfenergy[k], r.selfenergy[k], 6e-11);
    }
    for (std::size_t l = 0; l < r.kcn.size(); ++l) {
      EXPECT_NEAR(e.kcn[l], r.kcn[l], 6e-11);
      EXPECT_NEAR(e.shpoly[l], r.shpoly[l], 1e-12);
      EXPECT_DOUBLE_EQ(e.refocc[l], r.refocc[l]);
    }
    EXPECT_DOUBLE_EQ(e.hubbard, r.hardness);
    for (std::size_t l = 0; l < r.scaling.size(); ++l) EXPECT_NEAR(e.shell_hubbard_scaling[l], r.scaling[l], 1e-12);
    EXPECT_DOUBLE_EQ(e.electronegativity, r.en);
    EXPECT_DOUBLE_EQ(e.repulsion_alpha, r.alpha);
    EXPECT_DOUBLE_EQ(e.repulsion_zeff, r.zeff);
  }
  EXPECT_EQ(gfn2_element(7).refocc[0], 1.5);
  EXPECT_EQ(gfn2_element(7).refocc[1], 3.5);
  EXPECT_EQ(gfn2_element(0).nshell, 0u);
  EXPECT_EQ(gfn2_element(10).electronegativity, 4.5);
  EXPECT_EQ(gfn2_element(18).electronegativity, 3.5);
}

TEST(Gfn2DataTest, RadiiAndSpinConstants) {
  const std::pair<unsigned, double> radius_a[] = {{1, 0.6047123599}, {2, 0.6991986661}, {3, 2.4566439620},
                                                  {6, 1.4172945935}, {8, 1.2094247198}, {26, 2.3432603945},
                                                  {86, 2.7590001419}};
  for (const auto& [z, r] : radius_a) EXPECT_NEAR(gfn2_element(z).covalent_radius_a, r, 6e-11) << z;
  EXPECT_DOUBLE_EQ(gfn2_element(1).covalent_radius_b, 0.60471232);
  EXPECT_DOUBLE_EQ(gfn2_element(2).covalent_radius_b, 0.86927396);
  EXPECT_DOUBLE_EQ(gfn2_element(8).covalent_radius_b, 1.19052738);

  const std::pair<unsigned, std::array<double, 6>> spin[] = {
      {1, {-0.071625, 0, 0, 0, 0, 0}},
      {6, {-0.0305, -0.025025, -0.022675, 0, 0, 0}},
      {26, {-0.0154, -0.012025, -0.01775, -0.003288, -0.001163, -0.017125}}};
  for (const auto& [z, w] : spin) EXPECT_EQ(gfn2_element(z).spin_constants, w) << z;
  // W(l, l') is symmetric and read from the packed (ss, sp, pp, sd, pd, dd) positions.
  EXPECT_EQ(gfn2_spin_constant(26, 2, 2), -0.017125);
  EXPECT_EQ(gfn2_spin_constant(26, 0, 2), -0.003288);
  EXPECT_EQ(gfn2_spin_constant(26, 2, 0), -0.003288);
  EXPECT_EQ(gfn2_spin_constant(26, 1, 0), -0.012025);
  EXPECT_EQ(gfn2_spin_constant(8, 1, 1), -0.02785);
  EXPECT_EQ(gfn2_spin_constant(26, 3, 0), 0.0);
}

TEST(Gfn2DataTest, PrimitiveCountsFollowTheShellRule) {
  // 1s and every d shell take three primitives, n = 6 takes six, every other shell four.
  for (unsigned z = 1; z <= kGfn2MaxElement; ++z) {
    const Gfn2ElementData& e = gfn2_element(z);
    ASSERT_GE(e.nshell, 1u);
    for (unsigned k = 0; k < e.nshell; ++k) {
      const unsigned want = (e.n[k] == 1 && e.l[k] == 0) || e.l[k] == 2 ? 3 : e.n[k] == 6 ? 6 : 4;
      EXPECT_EQ(e.nprim[k], want) << "Z " << z << " shell " << k;
    }
  }
}

TEST(Gfn2DataTest, ShellPairScalingAndRepulsionLookup) {
  EXPECT_EQ(gfn2_shell_pair_scaling(0, 0), 1.85);
  EXPECT_EQ(gfn2_shell_pair_scaling(1, 1), 2.23);
  EXPECT_EQ(gfn2_shell_pair_scaling(2, 2), 2.23);
  EXPECT_DOUBLE_EQ(gfn2_shell_pair_scaling(1, 0), 2.04);
  EXPECT_EQ(gfn2_shell_pair_scaling(0, 2), 2.0);
  EXPECT_EQ(gfn2_shell_pair_scaling(2, 1), 2.0);
  const Gfn2Parameters p = Gfn2Parameters::create();
  EXPECT_EQ(p.repulsion_alpha.size(), 86u);
  EXPECT_EQ(Gfn2Parameters::lookup_index(1), 0u);
  EXPECT_EQ(Gfn2Parameters::lookup_index(0), 0u);
  EXPECT_EQ(Gfn2Parameters::lookup_index(86), 85u);
  EXPECT_EQ(p.zeff(86), 128.13358);
  EXPECT_EQ(p.alpha(0), 2.213717);
  EXPECT_EQ(p.repulsion_kexp, 1.5);
  EXPECT_EQ(p.repulsion_kexp_light, 1.0);
  EXPECT_EQ(p.repulsion_rexp, 1.0);
}

double normalisation(unsigned l, double a) {
  const double df[] = {1, 1, 3, 15, 105};
  return std::pow(2.0 * a / M_PI, 0.75) * std::pow(4.0 * a, l * 0.5) / std::sqrt(df[l]);
}

TEST(StoNgTest, PublishedFitsAreReproduced) {
  const struct {
    unsigned n, l, g;
    std::vector<double> exponents, coefficients;
  } cases[] = {
      {1, 0, 1, {0.2709498091}, {1.0}},
      {1, 0, 2, {0.8518186635, 0.1516232927}, {0.4301284983, 0.6789135305}},
      {1, 0, 3, {2.227660584, 0.4057711562, 0.1098175104}, {0.1543289673, 0.5353281423, 0.4446345422}},
      {2, 1, 1, {0.1759666885}, {1.0}},
      {6, 0, 6, {0.5800292686, 0.2718262251, 0.07938523262, 0.04975088254, 0.02983643556, 0.01886067216},
       {0.004554359511, 0.05286443143, -0.7561016358, -0.226980382, 1.332494651, 0.3622518293}},
      {6, 1, 6, {0.6696537714, 0.1395089793, 0.0816389496, 0.04586329272, 0.02961305556, 0.01882221321},
       {0.00278272368, -0.128288778, -0.2266255943, 0.4682259383, 0.6752048848, 0.1091534212}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " " << c.l << " " << c.g);
    auto r = expand_slater_sto_ng(c.n, c.l, c.g, 1.0);
    ASSERT_TRUE(r) << r.error().display();
    ASSERT_EQ(r->exponents.size(), c.g);
    for (std::size_t i = 0; i < c.g; ++i) {
      EXPECT_NEAR(r->exponents[i], c.exponents[i], 6e-11 * c.exponents[i] * 10);
      EXPECT_NEAR(r->coefficients[i] / normalisation(c.l, r->exponents[i]), c.coefficients[i], 6e-10);
    }
  }
}

TEST(StoNgTest, ZetaScalesExponentsAndNormalisationFollows) {
  auto one = expand_slater_sto_ng(3, 2, 4, 1.0);
  auto two = expand_slater_sto_ng(3, 2, 4, 2.0);
  ASSERT_TRUE(one && two);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_DOUBLE_EQ(two->exponents[i], 4.0 * one->exponents[i]);
    EXPECT_NEAR(two->coefficients[i] / normalisation(2, two->exponents[i]),
                one->coefficients[i] / normalisation(2, one->exponents[i]), 1e-14);
  }
  auto single = expand_slater_sto_ng(4, 3, 1, 1.7);
  ASSERT_TRUE(single);
  EXPECT_NEAR(single->coefficients[0], normalisation(3, single->exponents[0]), 1e-12 * single->coefficients[0]);
}

// Self-overlap of a contracted shell: sum c_i c_j (pi/p)^(3/2) (2l-1)!! / (2p)^l, p = a_i + a_j.
double self_overlap(const StoNgShell& s, unsigned l) {
  const double df[] = {1, 1, 3, 15, 105};
  double sum = 0.0;
  for (std::size_t i = 0; i < s.exponents.size(); ++i)
    for (std::size_t j = 0; j < s.exponents.size(); ++j) {
      const double p = s.exponents[i] + s.exponents[j];
      sum += s.coefficients[i] * s.coefficients[j] * std::pow(M_PI / p, 1.5) * df[l] / std::pow(2.0 * p, l);
    }
  return sum;
}

TEST(StoNgTest, EveryFittedShellIsNormalised) {
  const std::pair<unsigned, unsigned> shells[] = {{1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {2, 1}, {3, 1}, {4, 1},
                                                  {5, 1}, {3, 2}, {4, 2}, {5, 2}, {4, 3}, {5, 3}, {5, 4}};
  for (const auto& [n, l] : shells)
    for (unsigned g = 1; g <= 6; ++g) {
      auto s = expand_slater_sto_ng(n, l, g, 1.3);
      ASSERT_TRUE(s);
      EXPECT_NEAR(self_overlap(*s, l), 1.0, 1e-12) << n << " " << l << " " << g;
    }
  // The 6s and 6p fits are used as published with ten digits, normalised to that precision.
  for (unsigned l = 0; l < 2; ++l) {
    auto s = expand_slater_sto_ng(6, l, 6, 2.5);
    ASSERT_TRUE(s);
    EXPECT_NEAR(self_overlap(*s, l), 1.0, 1e-8);
  }
}

TEST(StoNgTest, RefusalsComeInTheirOrder) {
  const struct {
    unsigned n, l, g;
    double zeta;
    const char* text;
  } cases[] = {
      {3, 5, 3, 1.0, "Invalid input: invalid principal- or azimuthal quantum number pair (n = 3, l = 5)"},
      {0, 0, 3, 1.0, "Invalid input: invalid principal- or azimuthal quantum number pair (n = 0, l = 0)"},
      {2, 0, 7, 1.0, "Invalid input: unsupported number of primitives: 7; must be in 1..=6"},
      {2, 0, 0, 1.0, "Invalid input: unsupported number of primitives: 0; must be in 1..=6"},
      {2, 0, 7, -1.0, "Invalid input: Slater exponent must be positive for Gaussian expansion"},
      {6, 0, 5, 1.0,
       "Invalid input: invalid Slater basis expansion for principal quantum number 6 and angular momentum 0 with 5 primitives"},
      {1, 1, 3, 1.0,
       "Invalid input: invalid Slater basis expansion for principal quantum number 1 and angular momentum 1 with 3 primitives"},
      {2, 2, 3, 1.0,
       "Invalid input: invalid Slater basis expansion for principal quantum number 2 and angular momentum 2 with 3 primitives"},
      {6, 0, 6, 0.0, "Invalid input: Slater exponent must be positive for Gaussian expansion"},
      {6, 2, 6, 1.0, "Invalid input: n = 6 expansions with l = 2 are unsupported for nprim = 6"},
      {6, 4, 6, 1.0, "Invalid input: unsupported STO-NG index 16"},
      {2, 0, 3, 1e-200, "Numerical error: negative or zero Gaussian exponent"},
  };
  for (const auto& c : cases) {
    auto r = expand_slater_sto_ng(c.n, c.l, c.g, c.zeta);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().display(), c.text);
  }
  // A NaN exponent passes both sign tests and yields NaN primitives.
  auto nan = expand_slater_sto_ng(2, 1, 2, std::nan(""));
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->exponents[0]));
}

}  // namespace
}  // namespace zephra::tb
