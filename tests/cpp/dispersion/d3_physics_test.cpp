// Energies, forces and stress of the DFT-D3 calculator: derivatives against finite
// differences for every damping variant, supercells, boxes and the three-body term.
#include <gtest/gtest.h>

#include <cmath>

#include "zephra/dispersion/d3_data.hpp"
#include "zephra/dispersion/d3_engine.hpp"

namespace zephra::dispersion {
namespace {

constexpr std::array<bool, 3> kAll{true, true, true};

// Water dimer and methane, Bohr.
D3System molecule() {
  D3System s;
  s.numbers = {8, 1, 1, 8, 1, 1, 6, 1, 1, 1, 1};
  s.positions = {{0.0, 0.0, 0.0},    {1.81, 0.0, 0.0},   {-0.45, 1.75, 0.1},  {5.4, 0.3, -0.2},
                 {6.0, 1.9, 0.4},    {6.1, -1.1, 0.8},   {-3.0, -4.5, 1.0},   {-1.1, -4.2, 1.4},
                 {-3.4, -6.5, 1.2},  {-4.1, -3.4, 2.6},  {-3.5, -4.0, -0.9}};
  return s;
}

// A small triclinic molecular crystal (C, N, O, H), Bohr.
D3System crystal() {
  D3System s;
  s.numbers = {6, 8, 7, 1, 1, 1};
  s.positions = {{1.0, 1.2, 0.8}, {3.3, 1.0, 0.9}, {0.1, 3.4, 1.1}, {-0.9, 0.1, 0.6}, {1.2, 4.6, 2.0}, {-1.6, 3.5, 0.2}};
  s.cell = Mat3{9.0, 0.0, 0.0, 2.1, 8.4, 0.0, -1.3, 1.7, 8.8};
  s.periodic = kAll;
  return s;
}

D3Engine calculator(const char* method, const char* version, double s9 = 0.0) {
  auto model = d3_damping_for(method, version);
  EXPECT_TRUE(model) << model.error().display();
  DampingRecord rec = model->record();
  std::visit([s9](auto& r) { r.s9 = s9; }, rec);
  return D3Engine(method, version, DampingModel(rec));
}

double energy(const D3Engine& calc, const D3System& s) {
  auto out = calc.compute(s, false);
  EXPECT_TRUE(out) << out.error().display();
  return out ? out->energy : 0.0;
}

D3System strained(const D3System& s, int a, int b, double eps) {
  // r'_b = sum_a r_a (delta_ab + eps_ab) for positions and lattice rows.
  D3System out = s;
  auto apply = [&](const Vec3& r) {
    Vec3 q = r;
    q[b] += eps * r[a];
    return q;
  };
  for (Vec3& r : out.positions) r = apply(r);
  if (out.cell) {
    Mat3& c = *out.cell;
    for (int k = 0; k < 3; ++k) {
      const Vec3 v = apply(Vec3{c[3 * k], c[3 * k + 1], c[3 * k + 2]});
      for (int q = 0; q < 3; ++q) c[3 * k + q] = v[q];
    }
  }
  return out;
}

void check_derivatives(const D3Engine& calc, const D3System& s, const std::string& label) {
  auto out = calc.compute(s, true);
  ASSERT_TRUE(out) << out.error().display();
  ASSERT_TRUE(out->gradient && out->forces);
  double esum = 0.0;
  for (double e : out->energies) esum += e;
  EXPECT_NEAR(esum, out->energy, 1e-14 * std::fabs(out->energy)) << label;
  EXPECT_LT(out->energy, 0.0) << label;
  const double h = 1e-4;
  double fmax = 0.0;
  for (double g : *out->gradient) fmax = std::max(fmax, std::fabs(g));
  for (std::size_t i = 0; i < s.numbers.size(); ++i) {
    for (int c = 0; c < 3; ++c) {
      D3System up = s, down = s;
      up.positions[i][c] += h;
      down.positions[i][c] -= h;
      const double fd = (energy(calc, up) - energy(calc, down)) / (2 * h);
      EXPECT_NEAR((*out->gradient)[3 * i + c], fd, 1e-6 * fmax) << label << " atom " << i << " axis " << c;
      EXPECT_EQ((*out->forces)[3 * i + c], -(*out->gradient)[3 * i + c]);
    }
  }
  if (!s.cell) {
    for (int c = 0; c < 3; ++c) {
      double total = 0.0;
      for (std::size_t i = 0; i < s.numbers.size(); ++i) total += (*out->gradient)[3 * i + c];
      EXPECT_NEAR(total, 0.0, 1e-12) << label;
    }
    return;
  }
  ASSERT_TRUE(out->stress) << label;
  double smax = 0.0;
  for (double v : out->sigma) smax = std::max(smax, std::fabs(v));
  for (int a = 0; a < 3; ++a) {
    for (int b = 0; b < 3; ++b) {
      // A small strain step: every cut-off sphere sweeps pairs in and out under strain, and the
      // hard cut-offs of the model make each crossing a tiny step in the energy.
      const double hs = 1e-6;
      const double fd = (energy(calc, strained(s, a, b, hs)) - energy(calc, strained(s, a, b, -hs))) / (2 * hs);
      EXPECT_NEAR(out->sigma[3 * a + b], fd, 1e-6 * smax) << label << " strain " << a << b;
    }
  }
  const double volume = std::fabs(lattice_determinant(*s.cell));
  EXPECT_DOUBLE_EQ((*out->stress)[1], out->sigma[3] / volume);
}

struct Variant { const char* method; const char* version; };
const Variant kVariants[] = {{"pbe", "bj"}, {"pbe", "zero"}, {"pbe", "bjm"}, {"pbe", "zerom"}, {"pbe", "op"},
                             {"pbe", "cso"}, {"b3lyp", "op"}};

TEST(D3Physics, MoleculeDerivativesEveryVariant) {
  for (const Variant& v : kVariants) {
    check_derivatives(calculator(v.method, v.version), molecule(), std::string(v.method) + "/" + v.version);
  }
}

TEST(D3Physics, TriclinicCrystalDerivativesEveryVariant) {
  for (const Variant& v : kVariants) {
    // The two-body sum ends in a taper so that the energy is smooth under strain.
    D3Engine calc = calculator(v.method, v.version);
    calc.two_body_taper = 8.0;
    check_derivatives(calc, crystal(), std::string(v.method) + "/" + v.version);
  }
}

TEST(D3Physics, ThreeBodyAndTaperDerivatives) {
  struct Case { const char* version; double s9, taper; bool periodic; };
  const Case cases[] = {{"bj", 1.0, 0.0, false}, {"zero", 1.0, 0.0, true}, {"bj", 1.0, 3.0, false},
                        {"bj", 1.0, 3.0, true},  {"bj", 0.0, 6.0, true}};
  for (const Case& c : cases) {
    D3Engine calc = calculator("pbe", c.version, c.s9);
    calc.three_body_cutoff = 14.0;
    calc.three_body_taper = c.taper;
    calc.two_body_cutoff = 30.0;
    calc.two_body_taper = c.taper;
    check_derivatives(calc, c.periodic ? crystal() : molecule(),
                      std::string(c.version) + " s9=" + std::to_string(c.s9) + " taper=" + std::to_string(c.taper));
  }
}

TEST(D3Physics, HeavyElementsZeroDampingAndThreeBody) {
  // Pair radii and references beyond neon: chlorosilane with a chloride ion nearby, an
  // iron carbonyl fragment and a periodic cell holding Si, Cl and Fe; zero damping with the
  // three-body term, with and without tapers.
  D3System silane;
  silane.numbers = {14, 17, 1, 1, 1, 17};
  silane.positions = {{0.0, 0.0, 0.0}, {3.9, 0.1, -0.2}, {-0.9, 2.5, 0.2}, {-0.8, -1.3, 2.3},
                      {-1.0, -1.2, -2.2}, {9.3, 0.4, 0.6}};
  D3System carbonyl;
  carbonyl.numbers = {26, 6, 8, 6, 8, 6, 8, 1};
  carbonyl.positions = {{0.0, 0.0, 0.0},  {3.4, 0.1, 0.0},  {5.6, 0.2, 0.1}, {-0.1, 3.4, 0.2},
                        {-0.2, 5.6, 0.3}, {0.1, -0.2, 3.4}, {0.2, -0.3, 5.6}, {-2.6, -1.8, -1.5}};
  D3System cell = crystal();
  cell.numbers = {14, 17, 26, 1, 1, 1};
  struct Case { const char* version; double taper; const D3System* system; const char* label; };
  const Case cases[] = {{"zero", 0.0, &silane, "silane"},        {"zero", 3.0, &silane, "silane tapered"},
                        {"zero", 0.0, &carbonyl, "carbonyl"},    {"bj", 3.0, &carbonyl, "carbonyl bj tapered"},
                        {"zerom", 0.0, &carbonyl, "carbonyl zerom"}, {"zero", 3.0, &cell, "Si Cl Fe cell"}};
  for (const Case& c : cases) {
    D3Engine calc = calculator("pbe", c.version, 1.0);
    calc.three_body_cutoff = 14.0;
    calc.three_body_taper = c.taper;
    calc.two_body_cutoff = 30.0;
    calc.two_body_taper = c.system->cell ? 3.0 : c.taper;
    check_derivatives(calc, *c.system, c.label);
    // The three-body term is really there: s9 = 1 and s9 = 0 differ.
    D3Engine two_body = calculator("pbe", c.version, 0.0);
    two_body.three_body_cutoff = calc.three_body_cutoff;
    two_body.two_body_cutoff = calc.two_body_cutoff;
    two_body.two_body_taper = calc.two_body_taper;
    EXPECT_GT(std::fabs(energy(calc, *c.system) - energy(two_body, *c.system)), 1e-8) << c.label;
  }
}

TEST(D3Physics, SupercellGivesEightTimesTheEnergy) {
  const D3Engine calc = calculator("pbe", "bj");
  const D3System cell = crystal();
  D3System super = cell;
  super.numbers.clear();
  super.positions.clear();
  const Mat3& a = *cell.cell;
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) {
      for (int k = 0; k < 2; ++k) {
        for (std::size_t n = 0; n < cell.numbers.size(); ++n) {
          super.numbers.push_back(cell.numbers[n]);
          Vec3 r = cell.positions[n];
          for (int c = 0; c < 3; ++c) r[c] += i * a[c] + j * a[3 + c] + k * a[6 + c];
          super.positions.push_back(r);
        }
      }
    }
  }
  for (double& v : *super.cell) v *= 2.0;
  auto one = calc.compute(cell, true);
  auto eight = calc.compute(super, true);
  ASSERT_TRUE(one && eight);
  EXPECT_NEAR(eight->energy, 8.0 * one->energy, 1e-11 * std::fabs(eight->energy));
  for (int k = 0; k < 9; ++k) EXPECT_NEAR((*eight->stress)[k], (*one->stress)[k], 1e-10 * std::fabs((*one->stress)[0]) + 1e-14);
}

TEST(D3Physics, MoleculeInLargeBoxIsTheMolecule) {
  const D3Engine calc = calculator("pbe", "bj");
  const D3System mol = molecule();
  D3System boxed = mol;
  boxed.cell = Mat3{90.0, 0, 0, 0, 90.0, 0, 0, 0, 90.0};  // images farther apart than the cut-offs
  boxed.periodic = kAll;
  for (Vec3& r : boxed.positions) r[0] += 45.0;
  auto free = calc.compute(mol, true);
  auto periodic = calc.compute(boxed, true);
  ASSERT_TRUE(free && periodic);
  EXPECT_NEAR(periodic->energy, free->energy, 1e-13 * std::fabs(free->energy));
  // A molecule with a cell but no periodic axis: no images, stress is sigma over the volume.
  D3System in_box = mol;
  in_box.cell = boxed.cell;
  auto fixed = calc.compute(in_box, true);
  ASSERT_TRUE(fixed && fixed->stress);
  EXPECT_EQ(fixed->energy, free->energy);
  EXPECT_DOUBLE_EQ((*fixed->stress)[0], fixed->sigma[0] / (90.0 * 90.0 * 90.0));
  EXPECT_FALSE(free->stress);
}

TEST(D3Physics, PairwiseSumsMatchPerAtomEnergies) {
  const D3System s = crystal();
  D3Geometry g;
  g.numbers = s.numbers;
  g.positions = s.positions;
  g.periodic = kAll;
  g.lattice = s.cell;
  const std::size_t n = g.size();
  const LatticeTranslations t = *translations_within_cutoff(g.periodic, g.lattice, 20.0);
  const D3ReferenceTable table = build_reference_table(g.numbers);
  const ReferenceWeights w = weight_references(table, n, count_coordination_numbers(g, t, 20.0), false, 4.0);
  const PairC6 c6 = interpolate_c6(table, n, w.gwvec, nullptr);
  for (const Variant& v : kVariants) {
    const DampingModel model = *d3_damping_for(v.method, v.version);
    std::vector<double> energies(n, 0.0), pairs(n * n, 0.0);
    TwoBodyOutputs e, p;
    e.energies = energies.data();
    p.pair_energies = pairs.data();
    two_body_rows(model, g, t, c6.c6, nullptr, 20.0, 2.0, 0, n, e);
    two_body_rows(model, g, t, c6.c6, nullptr, 20.0, 2.0, 0, n, p);
    double se = 0.0, sp = 0.0;
    for (double x : energies) se += x;
    for (double x : pairs) sp += x;
    EXPECT_NEAR(se, sp, 1e-13 * std::fabs(se)) << v.version;
  }
  std::vector<double> energies(n, 0.0), pairs(n * n, 0.0);
  ThreeBodyOutputs e, p;
  e.energies = energies.data();
  p.pair_energies = pairs.data();
  ASSERT_TRUE(three_body(g, t, c6.c6, nullptr, 1.0, 14.0, 12.0, 0.0, e));
  ASSERT_TRUE(three_body(g, t, c6.c6, nullptr, 1.0, 14.0, 12.0, 0.0, p));
  double se = 0.0, sp = 0.0;
  for (double x : energies) se += x;
  for (double x : pairs) sp += x;
  EXPECT_NE(se, 0.0);
  EXPECT_NEAR(se, sp, 1e-13 * std::fabs(se));
}

TEST(D3Physics, MolecularThreeBodyPathMatchesTheGeneralLoop) {
  // The pair-cached molecular path (width 0) against the general image loop, which a taper
  // width at or beyond the cut-off selects without tapering anything: 31 atoms (serial), 32
  // atoms (pool) and 32 atoms whose last one is beyond every cut-off.
  auto cluster = [](std::size_t n, bool far_last) {
    D3Geometry g;
    for (std::size_t a = 0; a < n; ++a) {
      g.numbers.push_back(a % 3 == 0 ? 8 : (a % 3 == 1 ? 1 : 6));
      const double x = 2.9 * double(a % 4), y = 3.1 * double((a / 4) % 4), z = 3.3 * double(a / 16);
      g.positions.push_back({x + 0.07 * double(a % 5), y - 0.05 * double(a % 7), z + 0.03 * double(a % 3)});
    }
    if (far_last) g.positions.back() = {400.0, 0.0, 0.0};
    return g;
  };
  const LatticeTranslations zero = LatticeTranslations::single_zero();
  struct Run { std::vector<double> energies, dEdcn, gradient, sigma; };
  auto run = [&](const D3Geometry& g, double width) {
    const std::size_t n = g.size();
    const D3ReferenceTable table = build_reference_table(g.numbers);
    const std::vector<double> cn = count_coordination_numbers(g, zero, 40.0);
    const ReferenceWeights w = weight_references(table, n, cn, true, 4.0);
    const PairC6 c6 = interpolate_c6(table, n, w.gwvec, &*w.gwdcn);
    Run r{std::vector<double>(n), std::vector<double>(n), std::vector<double>(3 * n), std::vector<double>(9)};
    ThreeBodyOutputs out;
    out.energies = r.energies.data();
    out.dEdcn = r.dEdcn.data();
    out.gradient = r.gradient.data();
    out.sigma = r.sigma.data();
    EXPECT_TRUE(three_body(g, zero, c6.c6, &*c6.dc6dcn, 1.0, 14.0, 25.0, width, out));
    return r;
  };
  auto close = [](const std::vector<double>& a, const std::vector<double>& b, const char* what, std::size_t n) {
    double scale = 0.0;
    for (double x : b) scale = std::max(scale, std::fabs(x));
    ASSERT_GT(scale, 0.0) << what;
    for (std::size_t k = 0; k < b.size(); ++k) EXPECT_NEAR(a[k], b[k], 1e-12 * scale) << what << " " << k << " n=" << n;
  };
  for (auto [n, far] : {std::pair<std::size_t, bool>{31, false}, {32, false}, {32, true}}) {
    const D3Geometry g = cluster(n, far);
    const Run fast = run(g, 0.0), general = run(g, 25.0);
    close(fast.energies, general.energies, "energies", n);
    close(fast.dEdcn, general.dEdcn, "dEdcn", n);
    close(fast.gradient, general.gradient, "gradient", n);
    close(fast.sigma, general.sigma, "sigma", n);
  }
  // The far atom changes nothing on the 31 others.
  const Run small = run(cluster(31, false), 0.0), padded = run(cluster(32, true), 0.0);
  double e31 = 0.0, e32 = 0.0;
  for (double x : small.energies) e31 += x;
  for (double x : padded.energies) e32 += x;
  EXPECT_NEAR(e31, e32, 1e-13 * std::fabs(e31));
}

TEST(D3Physics, AngularFactorOfSimpleTriangles) {
  // Equilateral triangle of side d: ang = 1.375 / d^9 (positive, repulsive triple energy);
  // three atoms on a line at spacing d: ang = -0.25 / d^9.
  D3Geometry g;
  const double d = 7.0;
  g.numbers = {10, 10, 10};
  g.positions = {{0, 0, 0}, {d, 0, 0}, {0.5 * d, 0.5 * std::sqrt(3.0) * d, 0}};
  const LatticeTranslations zero = LatticeTranslations::single_zero();
  auto triple_energy = [&](const D3Geometry& geo) {
    std::vector<double> c6(9, 1.0), energies(3, 0.0);
    ThreeBodyOutputs out;
    out.energies = energies.data();
    EXPECT_TRUE(three_body(geo, zero, c6, nullptr, 1.0, 14.0, 40.0, 0.0, out));
    return energies;
  };
  auto damping = [&](double r1, double r2, double r3) {
    const double r0 = 4.0 / 3.0 * d3_pair_radius(10, 10);
    return 1.0 / (1.0 + 6.0 * std::pow(r0 * r0 * r0 / (r1 * r2 * r3), 16.0 / 3.0));
  };
  const std::vector<double> eq = triple_energy(g);
  EXPECT_NEAR(eq[0] * 3.0, 1.375 / std::pow(d, 9) * damping(d, d, d), 1e-12 * eq[0] * 3.0);
  EXPECT_EQ(eq[0], eq[1]);
  g.positions = {{0, 0, 0}, {d, 0, 0}, {2 * d, 0, 0}};
  const std::vector<double> line = triple_energy(g);
  EXPECT_NEAR(3.0 * line[0], -0.25 / std::pow(d, 9) * damping(d, d, 2 * d), 1e-12 * std::fabs(line[0] * 3.0));
}

TEST(D3Physics, RefusedInputs) {
  const D3Engine bj = calculator("pbe", "bj");
  const D3Engine zero = calculator("pbe", "zero");
  struct Case { const D3Engine* calc; D3System system; std::string error; };
  D3System unknown = molecule();
  unknown.numbers[0] = 119;
  D3System nan = molecule();
  nan.positions[2][1] = std::nan("");
  D3System no_cell = molecule();
  no_cell.periodic = {false, true, false};
  const Case cases[] = {
      {&bj, unknown, "invalid input: DFT-D3 needs atomic numbers 1..118, received Z=119"},
      {&zero, unknown, "invalid input: DFT-D3 needs atomic numbers 1..118, received Z=119"},
      {&bj, nan, "invalid input: DFT-D3 coordinates must be finite"},
      {&bj, no_cell, "invalid input: periodic DFT-D3 calculation requires a cell"},
  };
  for (const Case& c : cases) {
    auto out = c.calc->compute(c.system, true);
    ASSERT_FALSE(out) << c.error;
    EXPECT_EQ(out.error().display(), c.error);
  }
  // Every element has data now: sodium and americium under both dampings.
  D3System heavy = molecule();
  heavy.numbers[0] = 11;
  heavy.numbers[1] = 95;
  EXPECT_TRUE(bj.compute(heavy, true));
  EXPECT_TRUE(zero.compute(heavy, true));
}

}  // namespace
}  // namespace zephra::dispersion

namespace zephra::dispersion {
namespace {

TEST(D3TwoBody, EdgeCases) {
  D3Geometry pair;
  pair.numbers = {6, 8};
  pair.positions = {{0, 0, 0}, {10.0, 0, 0}};
  const LatticeTranslations zero = LatticeTranslations::single_zero();
  const std::vector<double> c6{20.0, 15.0, 15.0, 12.0};
  auto energy = [&](const DampingModel& m, double cutoff, double width) {
    std::vector<double> e(2, 0.0);
    TwoBodyOutputs out;
    out.energies = e.data();
    two_body_rows(m, pair, zero, c6, nullptr, cutoff, width, 0, 2, out);
    return e;
  };
  const DampingModel bj(RationalDamping{1.0, 0.7875, 0.0, 0.4289, 4.4407, 14.0});
  const std::vector<double> plain = energy(bj, 40.0, 0.0);
  EXPECT_LT(plain[0], 0.0);
  EXPECT_EQ(plain[0], plain[1]);  // each atom receives half of the pair energy
  struct Case { DampingModel model; double cutoff, width; bool same_as_plain, zero_energy; };
  const Case cases[] = {
      {DampingModel(RationalDamping{0.0, 0.0, 0.0, 0.4289, 4.4407, 14.0}), 40.0, 0.0, false, true},
      {DampingModel(CsoDamping{0.0, 0.0, 0.0, 2.5, 0.0, 6.25, 14.0}), 40.0, 0.0, false, true},
      {bj, 10.0, 0.0, true, false},           // exactly at the cut-off: included
      {bj, std::nextafter(10.0, 0.0), 0.0, false, true},  // just beyond: skipped
      {bj, 10.0, 2.0, false, true},            // taper value 0 at the cut-off
      {bj, 40.0, -1.0, true, false},           // negative width: no taper
      {bj, 40.0, 40.0, true, false},           // width >= cut-off: no taper
      {bj, 40.0, 29.0, true, false},           // the pair lies before the tapered band
  };
  for (const Case& c : cases) {
    const std::vector<double> e = energy(c.model, c.cutoff, c.width);
    if (c.zero_energy) {
      EXPECT_EQ(e[0], 0.0) << c.cutoff << " " << c.width;
    }
    if (c.same_as_plain) {
      EXPECT_EQ(e, plain) << c.cutoff << " " << c.width;
    }
  }
  const std::vector<double> tapered = energy(bj, 11.0, 2.0);
  EXPECT_LT(tapered[0], 0.0);
  EXPECT_GT(tapered[0], plain[0]);
  // Outputs accumulate.
  std::vector<double> twice(2, 0.0);
  TwoBodyOutputs out;
  out.energies = twice.data();
  two_body_rows(bj, pair, zero, c6, nullptr, 40.0, 0.0, 0, 2, out);
  two_body_rows(bj, pair, zero, c6, nullptr, 40.0, 0.0, 0, 2, out);
  EXPECT_EQ(twice[0], 2.0 * plain[0]);
}

TEST(D3TwoBody, OneAtomCellInteractsWithItsImages) {
  D3Geometry g;
  g.numbers = {18};
  g.positions = {{0.5, 0.2, 0.1}};
  g.periodic = {true, true, true};
  g.lattice = Mat3{7.0, 0, 0, 0.5, 7.2, 0, 0, 0.3, 6.9};
  const LatticeTranslations t = *translations_within_cutoff(g.periodic, g.lattice, 30.0);
  const std::vector<double> c6{64.0};
  std::vector<double> e(1, 0.0), grad(3, 0.0), dedcn(1, 0.0), dc6{1.5};
  Mat3 sigma{};
  TwoBodyOutputs out;
  out.energies = e.data();
  out.gradient = grad.data();
  out.sigma = sigma.data();
  out.dEdcn = dedcn.data();
  two_body_rows(DampingModel(RationalDamping{1.0, 0.7875, 0.0, 0.4289, 4.4407, 14.0}), g, t, c6, &dc6, 30.0, 0.0, 0, 1,
                out);
  EXPECT_LT(e[0], 0.0);
  EXPECT_EQ(grad, (std::vector<double>{0.0, 0.0, 0.0}));
  EXPECT_GT(sigma[0], 0.0);
  EXPECT_LT(dedcn[0], 0.0);
  EXPECT_NEAR(sigma[1], sigma[3], 1e-15);
}

}  // namespace
}  // namespace zephra::dispersion
