#include "zephra/tb/d4_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "d4_data_tables.hpp"
#include "tb_fixtures.hpp"
#include "zephra/core/element.hpp"
#include "zephra/tb/periodic.hpp"

namespace zephra::tb {
namespace {

using testing::bohr_structure;
namespace dd = d4data;

// ---- Embedded data: the published telling values ------------------------------------------

TEST(D4Data, TellingValuesOfTheEmbeddedTables) {
  const double a2b = 1.8897261246204404;
  EXPECT_EQ(dd::kCovalentRadius[0], 0.604712359878541);
  EXPECT_EQ(dd::kCovalentRadius[5], 1.4172945934653303);
  EXPECT_EQ(dd::kCovalentRadius[7], 1.1905274585108774);
  EXPECT_EQ(dd::kCovalentRadius[5], 0.75 * a2b);
  struct Row {
    const double* table;
    std::size_t z;
    double value;
  };
  for (const Row& r : std::vector<Row>{{dd::kElectronegativity, 1, 2.2},      {dd::kElectronegativity, 6, 2.55},
                                       {dd::kElectronegativity, 8, 3.44},     {dd::kHardness, 1, 0.47259288},
                                       {dd::kHardness, 6, 0.42195412},        {dd::kHardness, 8, 0.58691863},
                                       {dd::kR4r2, 1, 8.0589},                {dd::kR4r2, 6, 7.8715},
                                       {dd::kR4r2, 8, 4.7566},                {dd::kEeqChi, 1, 1.23695041},
                                       {dd::kEeqChi, 7, 1.55819364},          {dd::kEeqHardness, 6, 0.19408787},
                                       {dd::kEeqRadius, 8, 1.23166285},       {dd::kEeqKappa, 8, 0.11689703},
                                       {dd::kEeqChi, 103, 1.1371411},         {dd::kEeqHardness, 100, -0.00101529},
                                       {dd::kEeqRadius, 101, 1.30745135},     {dd::kEeqKappa, 102, 0.013504}})
    EXPECT_EQ(r.table[r.z - 1], r.value) << r.z;
  for (std::size_t z = 104; z <= 118; ++z) {
    EXPECT_EQ(dd::kElectronegativity[z - 1], 1.5);
    EXPECT_EQ(dd::kHardness[z - 1], 0.0);
  }
  // Effective nuclear charges: Z less the core of the shells below.
  const std::vector<std::array<int, 3>> cores{{1, 36, 0},  {37, 54, 28}, {55, 57, 46},  {58, 71, 28},
                                              {72, 86, 60}, {87, 89, 78}, {90, 103, 60}, {104, 118, 92}};
  for (const auto& [lo, hi, core] : cores)
    for (int z = lo; z <= hi; ++z) EXPECT_EQ(dd::kEffectiveCharge[z - 1], double(z - core)) << z;
  const std::vector<int> counts{2, 1, 3, 4, 5, 7, 5, 4, 2, 1, 3, 4, 4, 5, 4, 3, 2, 1, 3, 4, 4, 4, 4, 4, 3, 3, 4, 4,
                                2, 2, 3, 5, 4, 3, 2, 1, 3, 4, 3, 4, 4, 4, 3, 3, 4, 3, 2, 2, 4, 5, 4, 3, 2, 1, 3, 4,
                                3, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 4, 4, 3, 3, 3, 5, 3, 2, 2, 4, 5, 4, 3,
                                2, 1, 2, 3, 7, 5, 6, 7, 7, 7, 7, 7, 5, 7, 7, 7, 5, 7, 7, 0, 0, 0, 0, 0, 0, 0, 0, 1,
                                1, 1, 1, 1, 1, 1};
  int refs = 0;
  for (int z = 0; z < 118; ++z) {
    EXPECT_EQ(dd::kReferenceCount[z], counts[static_cast<std::size_t>(z)]) << z + 1;
    refs += dd::kReferenceCount[z];
  }
  EXPECT_EQ(23 * refs, 8556);
  const std::vector<std::pair<const double (*)[7], std::array<double, 7>>> carbon{
      {dd::kCountingCn, {0, 0.98678926403687, 1.99847658843687, 2.99872598643336, 3.984398944151, 3.14177128194115,
                         0.99995005170393}},
      {dd::kReferenceCn, {0, 0.91894761153698, 1.90786062124811, 2.83122393221341, 3.74870030209262,
                          2.91832701804388, 0.85560990866661}},
      {dd::kReferenceCharge, {-1e-14, -0.12994792301999, -0.0788520089433, -0.07676292658733, -0.09463126916388,
                              -0.02858894127595, 0.05061953301341}},
      {dd::kScalingCharge, {0, 0.12994792301999, 0.0788520089433, 0.03838146329367, 0.03154375638796,
                            0.02858894127595, -0.05061953301341}},
      {dd::kPolarizabilityScale, {1, 1, 0.5, 0.5, 0.5, 0.16666666666667, 1}},
      {dd::kHydrogenCount, {0, 1, 2, 4, 6, 6, 1}}};
  for (const auto& [table, want] : carbon)
    for (std::size_t r = 0; r < 7; ++r) EXPECT_EQ(table[5][r], want[r]) << r;
  EXPECT_EQ(dd::kPolarizabilityScale[0][1], 0.5);
  EXPECT_EQ(dd::kSecondarySystem[5][6], 2);
  for (int z = 0; z < 118; ++z)
    for (int r = 0; r < dd::kReferenceCount[z]; ++r) {
      const bool expected_zero = (z == 91 && r == 2) || (z == 94 && r == 4) || (z == 97 && r == 5);
      EXPECT_EQ(dd::kSecondarySystem[z][r] == 0, expected_zero) << z + 1 << " " << r + 1;
    }
  EXPECT_EQ(dd::kReferenceAlpha[0][0][0], 5.054016);
  EXPECT_EQ(dd::kReferenceAlpha[0][0][22], 0.009925);
  EXPECT_EQ(dd::kReferenceAlpha[5][0][0], 12.355534);
  const std::array<double, 5> s1{5.441516, 5.391272, 5.246678, 4.746257, 0.019788};
  for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(dd::kSecondaryAlpha[0][k], s1[k]);
  EXPECT_EQ(dd::kSecondaryAlpha[0][22], s1[4]);
  const std::array<double, 17> scale{0.5, 0, 0, 0, 0, 0.1666667, 1, 1, 0.5, 0.5, 0.5, 0, 0, 0, 0, 0, 0.5};
  for (std::size_t s = 0; s < 17; ++s) EXPECT_EQ(dd::kSecondaryScale[s], scale[s]) << s + 1;
}

// ---- Model ---------------------------------------------------------------------------------

TEST(D4ModelTest, SpeciesGaussianCountsAndReferenceC6) {
  auto m = new_d4_model({8, 1, 1});
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->species, (std::vector<std::uint8_t>{8, 1}));
  EXPECT_EQ(m->gaussian_count[1], (std::vector<std::uint64_t>{3, 1}));
  EXPECT_EQ(m->covalent_radius[1], 0.604712359878541 * 1.3333333333333333);
  EXPECT_EQ(m->reference_cn.rows, 4u);
  // C6 of species pairs are transposes; the diagonal block is symmetric.
  const auto& c6 = m->reference_c6;
  ASSERT_TRUE(c6[0][1].has_shape(4, 2));
  for (std::size_t a = 0; a < 4; ++a)
    for (std::size_t b = 0; b < 2; ++b) EXPECT_EQ(c6[0][1](a, b), c6[1][0](b, a));
  for (std::size_t a = 0; a < 4; ++a)
    for (std::size_t b = 0; b < 4; ++b) EXPECT_EQ(c6[0][0](a, b), c6[0][0](b, a));
  // H reference 1 has no hydride scaling: its C6 with itself is the plain Casimir-Polder sum.
  const std::array<double, 23> w{0.0249995, 0.0499995, 0.075, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.15,
                                 0.2,       0.2,       0.2,   0.2, 0.35, 0.5, 0.75, 1.0, 1.75, 2.5, 1.25};
  double want = 0.0;
  for (std::size_t k = 0; k < 23; ++k) want += w[k] * dd::kReferenceAlpha[0][0][k] * dd::kReferenceAlpha[0][0][k];
  EXPECT_NEAR(c6[1][1](0, 0), 0.954929658551372 * want, 1e-12 * want);

  // Z = 105 has no references: empty C6 blocks. Uranium reference 3 has no polarizability.
  auto heavy = new_d4_model({92, 105, 1});
  ASSERT_TRUE(heavy);
  EXPECT_EQ(heavy->reference_count[1], 0u);
  EXPECT_EQ(heavy->reference_c6[1][2].rows, 0u);
  for (std::size_t k = 0; k < 23; ++k) EXPECT_EQ(heavy->reference_alpha(k, 2, 0), 0.0);
  for (std::size_t b = 0; b < 2; ++b) EXPECT_EQ(heavy->reference_c6[0][2](2, b), 0.0);

  auto zero = new_d4_model({0});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().display(), "Invalid input: D4 effective nuclear charge requires a positive atomic number");
  auto high = new_d4_model({119});
  ASSERT_FALSE(high);
  EXPECT_EQ(high.error().display(),
            "Invalid input: D4 effective nuclear charge has no parameter for atomic number 119 (maximum 118)");
}

TEST(D4ModelTest, RevD4IsRefusedWithoutItsTables) {
  auto m = create_d4_model(D4Variant::RevD4, testing::water());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().display(),
            "backend unavailable: DFT-revD4 reference charges, reference CNs and charge scaling are not available in "
            "this build");
  EXPECT_TRUE(create_d4_model(D4Variant::D4, testing::water()));
  EXPECT_TRUE(create_d4_model(D4Variant::D4S, testing::water()));
}

// ---- Weights -------------------------------------------------------------------------------

struct Weights {
  Array3 gw, dcn, dq;
};
Weights weights_of(const D4Model& m, const AtomicStructure& s, const std::vector<double>& cn,
                   const std::vector<double>& q) {
  const std::size_t nat = s.atomic_numbers.size();
  const std::size_t np = m.variant() == D4Variant::D4 ? 1 : nat;
  std::size_t maxref = 0;
  for (auto n : m.reference_count()) maxref = std::max<std::size_t>(maxref, n);
  Weights w{Array3::zeros(maxref, nat, np), Array3::zeros(maxref, nat, np), Array3::zeros(maxref, nat, np)};
  auto st = d4_weight_references(m, s, cn, q, w.gw, &w.dcn, &w.dq);
  EXPECT_TRUE(st) << st.error().display();
  return w;
}

TEST(D4Weights, FarFromEveryReferenceFallsBackToTheLargestReferenceCn) {
  const AtomicStructure s = bohr_structure({6}, {{0, 0, 0}});
  const D4Model m{*new_d4_model({6})};
  const Weights w = weights_of(m, s, {50.0}, {0.0});
  for (std::size_t a = 0; a < 7; ++a) {
    const bool largest = dd::kReferenceCn[5][a] == 3.74870030209262;
    EXPECT_EQ(w.gw(a, 0, 0) == 0.0, !largest) << a;
    EXPECT_EQ(w.dcn(a, 0, 0), 0.0);
  }
}

TEST(D4Weights, ChargeScalingOfAnIsolatedAtomAndNegativeQmod) {
  // Neon has one reference at CN 0: the weight is the charge scaling alone.
  const AtomicStructure s = bohr_structure({10}, {{0, 0, 0}});
  const D4Model m{*new_d4_model({10})};
  const double zeff = 10.0, eta = dd::kHardness[9], qref = dd::kReferenceCharge[9][0];
  const Weights w0 = weights_of(m, s, {0.0}, {0.0});
  EXPECT_NEAR(w0.gw(0, 0, 0), std::exp(3.0 * (1.0 - std::exp(2.0 * eta * (1.0 - (zeff + qref) / zeff)))), 1e-14);
  const Weights wn = weights_of(m, s, {0.0}, {-11.0});
  EXPECT_EQ(wn.gw(0, 0, 0), std::exp(3.0));
  EXPECT_EQ(wn.dq(0, 0, 0), 0.0);
}

TEST(D4Weights, DerivativesMatchCentralDifferences) {
  const AtomicStructure s = bohr_structure({6, 1, 8}, {{0, 0, 0}, {2, 0, 0}, {0, 2.3, 0}});
  const std::vector<double> cn{2.6, 0.9, 1.3}, q{0.1, 0.15, -0.25};
  for (D4Variant v : {D4Variant::D4, D4Variant::D4S}) {
    auto model = create_d4_model(v, s);
    ASSERT_TRUE(model);
    const Weights w = weights_of(*model, s, cn, q);
    const double h = 1e-6;
    for (std::size_t i = 0; i < 3; ++i) {
      for (int which = 0; which < 2; ++which) {
        std::vector<double> cp = cn, cm = cn, qp = q, qm = q;
        (which == 0 ? cp : qp)[i] += h;
        (which == 0 ? cm : qm)[i] -= h;
        const Weights p = weights_of(*model, s, cp, qp), m = weights_of(*model, s, cm, qm);
        for (std::size_t k = 0; k < w.gw.data.size(); ++k) {
          const std::size_t atom = (k / w.gw.d2) % w.gw.d1;
          if (atom != i) continue;
          const double fd = (p.gw.data[k] - m.gw.data[k]) / (2 * h);
          const double an = (which == 0 ? w.dcn : w.dq).data[k];
          EXPECT_NEAR(an, fd, 1e-6 * std::max(1.0, std::fabs(fd)));
        }
      }
    }
    // C6 and its derivatives.
    linalg::Matrix c6(3, 3), dc6dcn(3, 3), dc6dq(3, 3);
    ASSERT_TRUE(d4_atomic_c6(*model, s, w.gw, &w.dcn, &w.dq, c6, &dc6dcn, &dc6dq));
    for (std::size_t i = 0; i < 3; ++i) {
      std::vector<double> cp = cn, cm = cn;
      cp[i] += h;
      cm[i] -= h;
      const Weights p = weights_of(*model, s, cp, q), m = weights_of(*model, s, cm, q);
      linalg::Matrix c6p(3, 3), c6m(3, 3);
      ASSERT_TRUE(d4_atomic_c6(*model, s, p.gw, nullptr, nullptr, c6p));
      ASSERT_TRUE(d4_atomic_c6(*model, s, m.gw, nullptr, nullptr, c6m));
      for (std::size_t j = 0; j < 3; ++j) {
        // d c6_ij / d cn_i; for i = j both weights move.
        const double fd = (c6p(i, j) - c6m(i, j)) / (2 * h);
        const double an = i == j ? 2.0 * dc6dcn(i, i) : dc6dcn(i, j);
        EXPECT_NEAR(an, fd, 1e-6 * std::max(1.0, std::fabs(fd))) << i << j;
        EXPECT_EQ(c6(i, j), c6(j, i));
      }
    }
  }
}

TEST(D4Weights, AtomsWithoutReferencesAndShapeRefusals) {
  const AtomicStructure s = bohr_structure({105, 6}, {{0, 0, 0}, {3, 0, 0}});
  const D4Model m{*new_d4_model(s.atomic_numbers)};
  const Weights w = weights_of(m, s, {1.0, 1.0}, {0.0, 0.0});
  linalg::Matrix c6(2, 2);
  ASSERT_TRUE(d4_atomic_c6(m, s, w.gw, nullptr, nullptr, c6));
  EXPECT_EQ(c6(0, 0), 0.0);
  EXPECT_EQ(c6(0, 1), 0.0);
  EXPECT_GT(c6(1, 1), 0.0);
  for (std::size_t a = 0; a < w.gw.d0; ++a) EXPECT_EQ(w.gw(a, 0, 0), 0.0);

  struct Case {
    D4Variant variant;
    std::size_t partners;
    bool derivatives_together;
    std::size_t ncn;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{{D4Variant::D4, 2, true, 2, "D4 weight output has the wrong shape"},
                                         {D4Variant::D4S, 1, true, 2, "D4S weight output has the wrong shape"},
                                         {D4Variant::D4, 1, false, 2, "D4 weight derivatives must be requested together"},
                                         {D4Variant::D4, 1, true, 1, "D4 weights need one CN per atom"}}) {
    auto model = create_d4_model(c.variant, s);
    ASSERT_TRUE(model);
    Array3 gw = Array3::zeros(7, 2, c.partners), d = Array3::zeros(7, 2, c.partners);
    auto st = d4_weight_references(*model, s, std::vector<double>(c.ncn, 1.0), {0.0, 0.0}, gw, &d,
                                   c.derivatives_together ? &d : nullptr);
    ASSERT_FALSE(st) << c.text;
    EXPECT_NE(st.error().display().find(c.text), std::string::npos) << st.error().display();
  }
}

TEST(D4Weights, D4SWeightsDependOnThePartnerSpecies) {
  const AtomicStructure s = bohr_structure({6, 1, 1, 8}, {{0, 0, 0}, {2, 0, 0}, {-2, 0, 0}, {0, 2.5, 0}});
  auto model = create_d4_model(D4Variant::D4S, s);
  ASSERT_TRUE(model);
  const Weights w = weights_of(*model, s, {2.9, 1.0, 1.0, 1.1}, {0.0, 0.1, 0.1, -0.2});
  for (std::size_t a = 0; a < 7; ++a) EXPECT_EQ(w.gw(a, 0, 1), w.gw(a, 0, 2));  // two H partners
  double diff = 0.0;
  for (std::size_t a = 0; a < 7; ++a) diff += std::fabs(w.gw(a, 0, 1) - w.gw(a, 0, 3));
  EXPECT_GT(diff, 1e-6);
}

// A DFT-revD4 table fixture: invented but well-formed values (the real tables are not shipped),
// enough to walk the variant's paths.
RevD4Tables revd4_fixture() {
  RevD4Tables t;
  t.charge_scaling.assign(103, {2.0, -2.0, 0.3, 0.5});
  t.reference_cn.resize(103);
  t.reference_charge.resize(103);
  t.scaling_charge.resize(103);
  for (std::size_t z = 0; z < 103; ++z)
    for (std::size_t r = 0; r < 7; ++r) {
      t.reference_cn[z][r] = dd::kCountingCn[z][r];
      t.reference_charge[z][r] = -0.05 * static_cast<double>(r);
      t.scaling_charge[z][r] = 0.05 * static_cast<double>(r);
    }
  t.pair_weighting.assign(103 * 103, 3.0);
  t.pair_weighting[0 * 103 + 5] = t.pair_weighting[5 * 103 + 0] = 1.5;
  return t;
}

TEST(RevD4, FixtureTablesWalkTheVariantsPaths) {
  const AtomicStructure s = bohr_structure({6, 1, 1, 10}, {{0, 0, 0}, {2, 0, 0}, {-2, 0, 0}, {0, 3, 0}});
  const RevD4Tables t = revd4_fixture();
  auto data = gxtb_revd4_element_tables(s, t);
  ASSERT_TRUE(data) << data.error().display();
  EXPECT_EQ(data->coupling_count, 4u);
  EXPECT_EQ(data->pair_weighting(0, 1), 1.5);
  const D4Model m{std::move(*data)};
  const std::vector<double> cn{2.9, 1.0, 1.0, 0.2}, q{-0.1, 0.05, 0.05, 0.0};
  const Weights w = weights_of(m, s, cn, q);
  // Neon has a single reference: w = 1 before the charge scaling, dw/dcn = 0.
  const double zeta = (2.0 - 2.0 * std::tanh(0.5)) / (2.0 - 2.0 * std::tanh(0.5));
  for (std::size_t j = 0; j < 4; ++j) {
    EXPECT_DOUBLE_EQ(w.gw(0, 3, j), zeta);
    EXPECT_EQ(w.dcn(0, 3, j), 0.0);
  }
  for (std::size_t a = 0; a < 7; ++a) EXPECT_EQ(w.gw(a, 0, 1), w.gw(a, 0, 2));
  // The tanh charge derivative against central differences.
  const double h = 1e-6;
  std::vector<double> qp = q, qm = q;
  qp[0] += h;
  qm[0] -= h;
  const Weights p = weights_of(m, s, cn, qp), mm = weights_of(m, s, cn, qm);
  for (std::size_t a = 0; a < 5; ++a)
    EXPECT_NEAR(w.dq(a, 0, 3), (p.gw(a, 0, 3) - mm.gw(a, 0, 3)) / (2 * h), 1e-7);
  linalg::Matrix c6(4, 4);
  ASSERT_TRUE(d4_atomic_c6(m, s, w.gw, nullptr, nullptr, c6));
  EXPECT_GT(c6(0, 1), 0.0);

  auto big = gxtb_revd4_element_tables(bohr_structure({104}, {{0, 0, 0}}), t);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().display(), "Invalid input: g-xTB DFT-revD4 supports elements 1..=103, got 'Rf' (Z=104)");
  RevD4Tables wild = t;
  wild.reference_cn[5][1] = 25.0;
  auto bin = gxtb_revd4_element_tables(s, wild);
  ASSERT_FALSE(bin);
  EXPECT_EQ(bin.error().display(), "Invalid input: g-xTB DFT-revD4 reference CN index is out of range");
}

// ---- EEQ -----------------------------------------------------------------------------------

TEST(D4Eeq, ChargesSumToTheTotalCharge) {
  struct Case {
    AtomicStructure s;
    double charge;
  };
  const std::vector<Case> cases{
      {testing::water(), 0.0},
      {testing::molecule({7, 1, 1, 1, 1}, {{0, 0, 0}, {0.63, 0.63, 0.63}, {-0.63, -0.63, 0.63}, {-0.63, 0.63, -0.63},
                                           {0.63, -0.63, -0.63}}),
       1.0},
      {testing::benzene(), -1.0},
      {bohr_structure({11, 17}, {{0, 0, 0}, {5.3, 0.2, 0.1}}, Mat3{Vec3{10.6, 0, 0}, Vec3{0, 10.6, 0}, Vec3{0, 0, 10.6}}),
       0.0},
  };
  for (const Case& c : cases) {
    auto r = d4_eeq_charges(c.s, c.charge);
    ASSERT_TRUE(r && r->has_value());
    double sum = 0.0, abs = 0.0;
    for (double q : (*r)->charges) sum += q, abs += std::fabs(q);
    EXPECT_NEAR(sum, c.charge, 1e-12);
    EXPECT_EQ((*r)->abs_charge_sum, abs);
  }
  // One atom carries the total charge; an empty structure has no charges.
  auto one = d4_eeq_charges(bohr_structure({8}, {{0, 0, 0}}), -2.0);
  ASSERT_TRUE(one && one->has_value());
  EXPECT_NEAR((*one)->charges[0], -2.0, 1e-14);
  AtomicStructure empty;
  auto none = d4_eeq_charges(empty, 0.0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // Water: oxygen negative, the hydrogens equal by symmetry.
  auto w = d4_eeq_charges(testing::molecule({8, 1, 1}, {{0, 0, 0}, {0.76, 0.59, 0}, {-0.76, 0.59, 0}}), 0.0);
  ASSERT_TRUE(w && w->has_value());
  EXPECT_LT((*w)->charges[0], -0.3);
  EXPECT_NEAR((*w)->charges[1], (*w)->charges[2], 1e-12);
  auto rf = d4_eeq_charges(bohr_structure({104}, {{0, 0, 0}}), 0.0);
  ASSERT_FALSE(rf);
  EXPECT_EQ(rf.error().display(), "Invalid input: D4 EEQ has no parameter for atomic number 104 (maximum 103)");
}

// ---- Coordination numbers ------------------------------------------------------------------

TEST(D4Coordination, CountsDampingAndDerivatives) {
  // Two atoms at exactly the sum of their radii count one half each; damped by f.
  const std::vector<std::uint64_t> sp{0, 1};
  const std::vector<double> rad{1.0, 1.5}, en{2.2, 3.2}, same{2.0, 2.0};
  const std::vector<Vec3> pos{{0, 0, 0}, {2.5, 0, 0}}, zero{{0, 0, 0}};
  std::vector<double> cn;
  d4_coordination_numbers({sp, pos, zero, rad, nullptr, 30.0}, cn);
  EXPECT_EQ(cn, (std::vector<double>{0.5, 0.5}));
  d4_coordination_numbers({sp, pos, zero, rad, &en, 30.0}, cn);
  const double f1 = 4.10451 * std::exp(-(1.0 + 19.08857) * (1.0 + 19.08857) / 254.55531485519995);
  EXPECT_NEAR(cn[0], 0.5 * f1, 1e-15);
  d4_coordination_numbers({sp, pos, zero, rad, &same, 30.0}, cn);
  EXPECT_NEAR(cn[1], 0.5 * 4.10451 * std::exp(-19.08857 * 19.08857 / 254.55531485519995), 1e-15);
  d4_coordination_numbers({sp, pos, zero, rad, nullptr, 2.0}, cn);
  EXPECT_EQ(cn, (std::vector<double>{0.0, 0.0}));

  // A triclinic cell: position derivatives and strain derivatives against central differences.
  const Mat3 cell{Vec3{4.5, 0, 0}, Vec3{0.8, 4.2, 0}, Vec3{-0.5, 0.6, 4.8}};
  const AtomicStructure s = bohr_structure({6, 1, 8}, {{0.1, 0.2, 0.3}, {2.1, 0.1, 0.0}, {0.2, 2.4, 0.5}}, cell);
  const D4Model m{*new_d4_model(s.atomic_numbers)};
  const std::vector<std::uint64_t> species = *d4_species_indices(m.species(), s.atomic_numbers);
  const auto cns = [&](const std::vector<Vec3>& p, const Mat3& lat) {
    AtomicStructure t = s;
    t.lattice = Lattice::from_matrix(lat);
    const std::vector<Vec3> tr = *structure_lattice_translations(t, 30.0);
    std::vector<double> out;
    d4_coordination_numbers({species, p, tr, m.covalent_radius(), &m.electronegativity(), 30.0}, out);
    return out;
  };
  AtomicStructure t = s;
  const std::vector<Vec3> tr = *structure_lattice_translations(t, 30.0);
  Array3 dcndr, dcndl;
  d4_coordination_numbers_with_derivatives({species, s.positions, tr, m.covalent_radius(), &m.electronegativity(), 30.0},
                                           cn, dcndr, dcndl);
  const double h = 1e-5;
  for (std::size_t a = 0; a < 3; ++a)
    for (std::size_t c = 0; c < 3; ++c) {
      std::vector<Vec3> pp = s.positions, pm = s.positions;
      pp[a][c] += h;
      pm[a][c] -= h;
      const auto cp = cns(pp, cell), cm = cns(pm, cell);
      for (std::size_t b = 0; b < 3; ++b) EXPECT_NEAR(dcndr(c, a, b), (cp[b] - cm[b]) / (2 * h), 1e-7 * std::max(1.0, std::fabs(cp[b] - cm[b]) / (2 * h)));
    }
  for (std::size_t b = 0; b < 3; ++b)
    for (std::size_t c = 0; c < 3; ++c) {
      double sum = 0.0;
      for (std::size_t a = 0; a < 3; ++a) sum += dcndr(c, a, b);
      EXPECT_NEAR(sum, 0.0, 1e-14);
    }
  // Strain x -> (1 + eps) x on positions and cell rows.
  for (std::size_t a = 0; a < 3; ++a)
    for (std::size_t b = 0; b < 3; ++b) {
      const auto strained = [&](double e) {
        const auto apply = [&](Vec3 v) {
          Vec3 r = v;
          r[a] += e * v[b];
          return r;
        };
        std::vector<Vec3> p;
        for (const Vec3& x : s.positions) p.push_back(apply(x));
        Mat3 lat{apply(cell[0]), apply(cell[1]), apply(cell[2])};
        return cns(p, lat);
      };
      const auto cp = strained(h), cm = strained(-h);
      for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(dcndl(a, b, i), (cp[i] - cm[i]) / (2 * h), 1e-7 * std::max(1.0, std::fabs(cp[i] - cm[i]) / (2 * h)));
    }
}

}  // namespace
}  // namespace zephra::tb

namespace zephra::tb {
namespace {

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

// xtb prints the molecular C6 and alpha(0) of its D4 model evaluated with its final charges;
// with those charges (committed figures) this model gives the same numbers.
TEST(D4OutsideReference, MolecularC6AndPolarizabilityAgreeWithXtb) {
  std::ifstream in(std::string(ZEPHRA_TB_DATA) + "/xtb_d4_reference.tsv");
  ASSERT_TRUE(in);
  std::string line;
  std::getline(in, line);
  int rows = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const auto f = split(line, '\t');
    ASSERT_EQ(f.size(), 6u) << line;
    std::vector<std::uint8_t> z;
    std::vector<Vec3> pos;
    for (const std::string& atom : split(f[2], ';')) {
      std::istringstream a(atom);
      std::string sym;
      Vec3 x{};
      a >> sym >> x[0] >> x[1] >> x[2];
      z.push_back(element_from_symbol(sym)->atomic_number());
      pos.push_back(x);
    }
    const AtomicStructure s = testing::molecule(z, pos);
    std::vector<double> q;
    for (const std::string& v : split(f[3], ',')) q.push_back(std::stod(v));
    const D4Model m{*new_d4_model(s.atomic_numbers)};
    const auto species = *d4_species_indices(m.species(), s.atomic_numbers);
    const std::vector<Vec3> origin{{0, 0, 0}};
    std::vector<double> cn;
    d4_coordination_numbers({species, s.positions, origin, m.covalent_radius(), &m.electronegativity(), 30.0}, cn);
    const Weights w = weights_of(m, s, cn, q);
    linalg::Matrix c6(z.size(), z.size());
    ASSERT_TRUE(d4_atomic_c6(m, s, w.gw, nullptr, nullptr, c6));
    double mol_c6 = 0.0, alpha0 = 0.0;
    for (double c : c6.data) mol_c6 += c;
    for (std::size_t i = 0; i < z.size(); ++i)
      for (std::size_t a = 0; a < m.reference_count()[species[i]]; ++a)
        alpha0 += w.gw(a, i, 0) * m.reference_alpha()(0, a, species[i]);
    EXPECT_NEAR(mol_c6, std::stod(f[4]), 1e-5 * std::stod(f[4])) << f[0];
    EXPECT_NEAR(alpha0, std::stod(f[5]), 1e-5 * std::stod(f[5])) << f[0];
    ++rows;
  }
  EXPECT_EQ(rows, 9);
}

}  // namespace
}  // namespace zephra::tb
