#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "zephra/calculators/lennard_jones.hpp"
#include "zephra/core/native_atoms.hpp"
#include "zephra/core/units.hpp"

namespace zephra {
namespace {

using V3 = std::array<double, 3>;
using M3 = std::array<V3, 3>;

NativeAtoms make_atoms(std::vector<V3> positions, std::optional<M3> cell = std::nullopt, Pbc pbc = {false, false, false}) {
  NativeAtoms a;
  const std::size_t n = positions.size();
  a.structure.atomic_numbers.assign(n, 18);
  a.structure.positions = std::move(positions);
  a.structure.atom_count = n;
  if (cell) a.structure.lattice = Lattice::from_matrix(*cell);
  a.pbc = pbc;
  a.initial_charges.assign(n, 0.0);
  a.initial_magnetic_moments.assign(n, 0.0);
  return a;
}

// Argon in engine units: ε = 0.0103 eV, σ = 3.405 Å, r_c = 8.5 Å.
LjParameters argon(bool shift = true) { return LjParameters::from_user_units(0.0103, 3.405, 8.5, shift); }
const double kA = 5.26 * units::kAngstromToBohr;  // fcc argon lattice constant in Bohr

M3 scaled(const M3& m, double s) {
  M3 r = m;
  for (auto& row : r)
    for (double& x : row) x *= s;
  return r;
}

// fcc conventional cells repeated k times along each axis.
NativeAtoms fcc_cubic(int k, double a = kA) {
  std::vector<V3> pos;
  const V3 basis[] = {{0, 0, 0}, {0.5, 0.5, 0}, {0.5, 0, 0.5}, {0, 0.5, 0.5}};
  for (int x = 0; x < k; ++x)
    for (int y = 0; y < k; ++y)
      for (int z = 0; z < k; ++z)
        for (const auto& b : basis) pos.push_back({(x + b[0]) * a, (y + b[1]) * a, (z + b[2]) * a});
  const double l = k * a;
  return make_atoms(pos, M3{{{l, 0, 0}, {0, l, 0}, {0, 0, l}}}, {true, true, true});
}

NativeAtoms fcc_primitive() {
  return make_atoms({{0, 0, 0}}, scaled({{{0, 0.5, 0.5}, {0.5, 0, 0.5}, {0.5, 0.5, 0}}}, kA), {true, true, true});
}

NativeAtoms cluster(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-0.3, 0.3);
  std::vector<V3> pos;
  const double d = 3.8 * units::kAngstromToBohr;
  for (int i = 0; pos.size() < static_cast<std::size_t>(n); ++i)
    pos.push_back({(i % 3 + u(rng)) * d, ((i / 3) % 3 + u(rng)) * d, (i / 9 + u(rng)) * d});
  return make_atoms(pos);
}

NativeAtoms triclinic(unsigned seed) {
  const M3 cell = scaled({{{1.0, 0.0, 0.0}, {0.31, 0.93, 0.0}, {-0.22, 0.27, 0.88}}}, 9.0 * units::kAngstromToBohr);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<V3> pos;
  for (int i = 0; i < 6; ++i) {
    const V3 f{u(rng), u(rng), u(rng)};
    pos.push_back({f[0] * cell[0][0] + f[1] * cell[1][0] + f[2] * cell[2][0], f[0] * cell[0][1] + f[1] * cell[1][1] + f[2] * cell[2][1],
                   f[0] * cell[0][2] + f[1] * cell[1][2] + f[2] * cell[2][2]});
  }
  return make_atoms(pos, cell, {true, true, true});
}

NativeAtoms bcc_small() {
  const double a = 4.2 * units::kAngstromToBohr;
  return make_atoms({{0, 0, 0}, {a / 2, a / 2, a / 2}}, M3{{{a, 0, 0}, {0, a, 0}, {0, 0, a}}}, {true, true, true});
}

NativeAtoms slab() {
  NativeAtoms a = fcc_cubic(2);
  a.pbc = {true, true, false};
  return a;
}

// Plain reference: every ordered pair and every lattice translation in a generous box, each
// half-counted. Independent of the neighbour list.
struct Reference {
  double energy = 0.0;
  std::vector<V3> forces;
  M3 virial{};
};

Reference brute_force(const NativeAtoms& a, const LjParameters& p) {
  const LjPairTerm term(p);
  const auto& r = a.structure.positions;
  const std::size_t n = r.size();
  Reference out;
  out.forces.assign(n, {0, 0, 0});
  std::array<int, 3> reach{0, 0, 0};
  M3 L{};
  if (a.structure.lattice) {
    L = a.structure.lattice->matrix;
    for (int k = 0; k < 3; ++k) {
      if (!a.pbc[k]) continue;
      const auto& b = a.structure.lattice->reciprocal[k];
      const double spacing = units::kTwoPi / std::sqrt(b[0] * b[0] + b[1] * b[1] + b[2] * b[2]);
      reach[k] = static_cast<int>(std::ceil(p.cutoff / spacing)) + 2;
    }
  }
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      for (int x = -reach[0]; x <= reach[0]; ++x)
        for (int y = -reach[1]; y <= reach[1]; ++y)
          for (int z = -reach[2]; z <= reach[2]; ++z) {
            if (i == j && x == 0 && y == 0 && z == 0) continue;
            V3 d;
            for (int k = 0; k < 3; ++k) d[k] = r[j][k] - r[i][k] + x * L[0][k] + y * L[1][k] + z * L[2][k];
            const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
            if (!(r2 > 0 && r2 <= term.cutoff2)) continue;
            double u, g;
            term(r2, u, g);
            out.energy += 0.5 * u;
            for (int k = 0; k < 3; ++k) out.forces[i][k] += g * d[k];
            for (int s = 0; s < 3; ++s)
              for (int t = 0; t < 3; ++t) out.virial[s][t] += 0.5 * g * d[s] * d[t];
          }
  return out;
}

const std::vector<std::string> kAll = {"energy", "forces", "gradient", "stress"};
const std::vector<std::string> kEF = {"energy", "forces"};

double max_abs(const std::vector<double>& v) {
  double m = 0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

struct StructureCase {
  const char* name;
  std::function<NativeAtoms()> make;
};

const StructureCase kStructures[] = {
    {"Ar13 cluster", [] { return cluster(13, 7); }},
    {"fcc primitive cell, one atom", fcc_primitive},
    {"fcc conventional 2x2x2, narrower than 2R", [] { return fcc_cubic(2); }},
    {"fcc conventional 4x4x4, cell list", [] { return fcc_cubic(4); }},
    {"bcc two atoms", bcc_small},
    {"triclinic six atoms", [] { return triclinic(3); }},
    {"slab periodic in a and b", slab},
};

TEST(LennardJones, AgreesWithAPlainImageSum) {
  for (const auto& c : kStructures) {
    NativeAtoms a = c.make();
    LennardJonesCalculator calc(argon());
    const bool periodic = a.structure.lattice.has_value();
    const auto names = periodic ? kAll : kEF;
    auto r = calc.calculate(a, names);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
    const Reference ref = brute_force(a, argon());
    EXPECT_NEAR(r->energy, ref.energy, 1e-12 * std::fabs(ref.energy)) << c.name;
    // Symmetric cells have zero net forces: measure against the natural force scale ε/σ.
    double fscale = argon().epsilon / argon().sigma;
    for (const auto& f : ref.forces) fscale = std::max({fscale, std::fabs(f[0]), std::fabs(f[1]), std::fabs(f[2])});
    for (std::size_t i = 0; i < ref.forces.size(); ++i)
      for (int k = 0; k < 3; ++k) EXPECT_NEAR((*r->forces)(i, k), ref.forces[i][k], 1e-10 * fscale) << c.name;
    if (periodic && c.name != std::string("slab periodic in a and b")) {
      const double volume = a.structure.lattice->volume;
      for (int s = 0; s < 3; ++s)
        for (int t = 0; t < 3; ++t)
          EXPECT_NEAR((*r->stress)(s, t), ref.virial[s][t] / volume, 1e-10 * std::fabs(ref.virial[0][0] / volume)) << c.name;
    }
  }
}

TEST(LennardJones, PrimitiveCellAndSupercellGiveTheSameEnergyPerAtom) {
  LennardJonesCalculator prim(argon()), conv(argon()), big(argon());
  const double e1 = *prim.potential_energy(fcc_primitive());
  const double e4 = *conv.potential_energy(fcc_cubic(1)) / 4.0;
  const double e256 = *big.potential_energy(fcc_cubic(4)) / 256.0;
  EXPECT_LT(e1, 0.0);
  EXPECT_NEAR(e4, e1, 1e-12 * std::fabs(e1));
  EXPECT_NEAR(e256, e1, 1e-12 * std::fabs(e1));
}

double energy_of(const NativeAtoms& a, const LjParameters& p) {
  LennardJonesCalculator c(p);
  return *c.potential_energy(a);
}

TEST(LennardJones, ForcesAreCentralDifferencesOfTheEnergy) {
  for (const auto& c : kStructures) {
    const NativeAtoms a = c.make();
    LennardJonesCalculator calc(argon(true));
    const Array2 f = *calc.forces(a);
    const double h = 1e-4;
    double scale = argon().epsilon / argon().sigma;
    for (double x : f.data) scale = std::max(scale, std::fabs(x));
    for (std::size_t i = 0; i < std::min<std::size_t>(a.atom_count(), 3); ++i)
      for (int k = 0; k < 3; ++k) {
        NativeAtoms plus = a, minus = a;
        plus.structure.positions[i][k] += h;
        minus.structure.positions[i][k] -= h;
        const double fd = -(energy_of(plus, argon(true)) - energy_of(minus, argon(true))) / (2 * h);
        EXPECT_NEAR(f(i, k), fd, 1e-6 * scale) << c.name << " atom " << i << " axis " << k;
      }
  }
}

NativeAtoms strained(const NativeAtoms& a, int s, int t, double eps) {
  M3 S{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  S[s][t] += eps / 2;
  S[t][s] += eps / 2;
  NativeAtoms b = a;
  auto apply = [&](const V3& r) {
    return V3{r[0] * S[0][0] + r[1] * S[1][0] + r[2] * S[2][0], r[0] * S[0][1] + r[1] * S[1][1] + r[2] * S[2][1],
              r[0] * S[0][2] + r[1] * S[1][2] + r[2] * S[2][2]};
  };
  for (auto& r : b.structure.positions) r = apply(r);
  M3 cell = a.structure.lattice->matrix;
  for (auto& row : cell) row = apply(row);
  b.structure.lattice = Lattice::from_matrix(cell);
  return b;
}

TEST(LennardJones, StressIsTheStrainDerivativeOverTheVolume) {
  const std::function<NativeAtoms()> cells[] = {fcc_primitive, [] { return triclinic(11); }, bcc_small};
  for (const auto& make : cells) {
    const NativeAtoms a = make();
    LennardJonesCalculator calc(argon(true));
    const Array2 stress = *calc.stress(a);
    const double volume = a.structure.lattice->volume;
    const double h = 1e-6;
    double scale = 0;
    for (double x : stress.data) scale = std::max(scale, std::fabs(x));
    for (int s = 0; s < 3; ++s)
      for (int t = s; t < 3; ++t) {
        const double fd =
            (energy_of(strained(a, s, t, h), argon(true)) - energy_of(strained(a, s, t, -h), argon(true))) / (2 * h) / volume;
        EXPECT_NEAR(stress(s, t), fd, 1e-6 * scale) << s << t;
      }
  }
}

TEST(LennardJones, DimerValues) {
  LjParameters p;
  p.epsilon = 0.5;
  p.sigma = 2.0;
  p.cutoff = 5.0;
  p.skin = 0.6;
  const double rmin = std::pow(2.0, 1.0 / 6.0) * p.sigma;
  struct Case {
    const char* name;
    double r;
    bool shift;
    double energy;
    double force_on_second;  // along +x, the axis of the pair
  };
  const double lj_at_cutoff = 4 * 0.5 * (std::pow(2.0 / 5.0, 12) - std::pow(2.0 / 5.0, 6));
  const Case cases[] = {
      {"at sigma", 2.0, false, 0.0, 24 * 0.5 / 2.0},
      {"at the minimum", rmin, false, -0.5, 0.0},
      {"exactly at the cut-off", 5.0, false, lj_at_cutoff, -1.0},
      {"shifted, at the cut-off", 5.0, true, 0.0, -1.0},
      {"just beyond the cut-off", 5.0 + 1e-9, false, 0.0, 0.0},
  };
  for (const auto& c : cases) {
    p.shift = c.shift;
    LennardJonesCalculator calc(p);
    const auto r = calc.calculate(make_atoms({{0, 0, 0}, {c.r, 0, 0}}), kEF);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_NEAR(r->energy, c.energy, 1e-15) << c.name;
    if (c.force_on_second != -1.0) {
      EXPECT_NEAR((*r->forces)(1, 0), c.force_on_second, 1e-13) << c.name;
    }
    EXPECT_EQ((*r->forces)(0, 0), -(*r->forces)(1, 0)) << c.name;
  }
  // Coincident atoms have no finite pair energy: refused instead of leaving the pair out.
  LennardJonesCalculator on_top(p);
  const auto refused = on_top.calculate(make_atoms({{0, 0, 0}, {0, 0, 0}}), kEF);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "invalid input: Lennard-Jones atoms 0 and 1 coincide (distance 0 within the cut-off)");
  // Without the shift a pair just inside 2.5 σ keeps −0.0163 ε; with it the energy goes to zero.
  const LjParameters dflt = LjParameters::from_user_units(1.0, 1.0, std::nullopt, false);
  LennardJonesCalculator plain(dflt);
  const double r = 2.5 * dflt.sigma * (1 - 1e-12);
  EXPECT_NEAR(*plain.potential_energy(make_atoms({{0, 0, 0}, {r, 0, 0}})) / dflt.epsilon, 4 * (std::pow(0.4, 12) - std::pow(0.4, 6)), 1e-9);
  LjParameters shifted = dflt;
  shifted.shift = true;
  LennardJonesCalculator sh(shifted);
  EXPECT_NEAR(*sh.potential_energy(make_atoms({{0, 0, 0}, {r, 0, 0}})) / dflt.epsilon, 0.0, 1e-9);
}

TEST(LennardJones, ResultFieldsFollowTheRequest) {
  NativeAtoms a = triclinic(5);
  LennardJonesCalculator calc(argon());
  const auto only_stress = *calc.calculate(a, std::vector<std::string>{"stress"});
  EXPECT_EQ(only_stress.energy, 0.0);
  EXPECT_FALSE(only_stress.forces.has_value());
  EXPECT_TRUE(only_stress.energy_terms.empty());
  ASSERT_TRUE(only_stress.stress.has_value());

  const auto all = *calc.calculate(a, kAll);
  double sum = 0;
  for (double e : all.energy_terms) sum += e;
  EXPECT_EQ(all.energy_terms.size(), a.atom_count());
  EXPECT_NEAR(sum, all.energy, 1e-14 * std::fabs(all.energy));
  EXPECT_EQ(all.energy_term_a, all.energy);
  EXPECT_EQ(all.energy_term_b, 0.0);
  EXPECT_TRUE(all.converged);
  EXPECT_EQ(all.iterations, 1u);
  V3 total{0, 0, 0};
  for (std::size_t i = 0; i < a.atom_count(); ++i)
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ((*all.gradient)(i, k), -(*all.forces)(i, k));
      total[k] += (*all.forces)(i, k);
    }
  for (double t : total) EXPECT_NEAR(t, 0.0, 1e-14);
  EXPECT_EQ(only_stress.stress->data, all.stress->data);

  // A left-handed cell (two rows swapped) has a negative determinant; the volume is its magnitude.
  NativeAtoms left = a;
  M3 m = a.structure.lattice->matrix;
  std::swap(m[0], m[1]);
  left.structure.lattice = Lattice::from_matrix(m);
  LennardJonesCalculator lcalc(argon());
  const auto ls = *lcalc.calculate(left, std::vector<std::string>{"stress"});
  for (int k = 0; k < 9; ++k) EXPECT_NEAR(ls.stress->data[k], all.stress->data[k], 1e-12 * std::fabs(all.stress->data[0]));
}

TEST(LennardJones, AtomicNumbersDoNotMatter) {
  NativeAtoms a = cluster(5, 2);
  LennardJonesCalculator c1(argon()), c2(argon());
  const double e = *c1.potential_energy(a);
  a.structure.atomic_numbers = {0, 1, 2, 3, 4};
  EXPECT_EQ(*c2.potential_energy(a), e);
}

TEST(LennardJones, RefusesBadParametersAndInput) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::function<void(LjParameters&, NativeAtoms&)> change;
    std::vector<std::string> names;
    std::string message;
  };
  const Case cases[] = {
      {"negative epsilon", [](LjParameters& p, NativeAtoms&) { p.epsilon = -1e-9; }, kEF,
       "invalid input: Lennard-Jones epsilon must be finite and non-negative"},
      {"zero sigma", [](LjParameters& p, NativeAtoms&) { p.sigma = 0; }, kEF,
       "invalid input: Lennard-Jones sigma must be positive and finite"},
      {"negative cut-off", [](LjParameters& p, NativeAtoms&) { p.cutoff = -1; }, kEF,
       "invalid input: Lennard-Jones cutoff must be positive and finite"},
      {"infinite skin", [&](LjParameters& p, NativeAtoms&) { p.skin = inf; }, kEF,
       "invalid input: Lennard-Jones neighbor skin must be positive and finite"},
      {"unsupported name comes first", [](LjParameters& p, NativeAtoms&) { p.sigma = -1; }, {"energy", "dipole"},
       "calculator did not return requested property: dipole"},
      {"empty name", [](LjParameters&, NativeAtoms&) {}, {""}, "calculator did not return requested property: "},
      {"stress of a molecule", [](LjParameters&, NativeAtoms& a) { a.structure.lattice.reset(); a.pbc = {false, false, false}; },
       {"stress"}, "invalid input: Lennard-Jones stress requires a cell; a molecule has no volume to divide by"},
      {"stress of a flat cell",
       [](LjParameters&, NativeAtoms& a) { a.structure.lattice = Lattice::from_matrix({{{5, 0, 0}, {0, 5, 0}, {5, 5, 0}}}); a.pbc = {true, true, false}; },
       {"stress"}, "invalid input: Lennard-Jones stress requires a positive finite cell volume"},
      {"periodic flag without a cell", [](LjParameters&, NativeAtoms& a) { a.structure.lattice.reset(); a.pbc = {false, true, false}; },
       kEF, "invalid input: periodic Lennard-Jones calculation requires a cell"},
      {"NaN position", [&](LjParameters&, NativeAtoms& a) { a.structure.positions[1][2] = nan; }, kEF,
       "invalid input: Lennard-Jones positions must be finite"},
      {"infinite position", [&](LjParameters&, NativeAtoms& a) { a.structure.positions[0][0] = -inf; }, kEF,
       "invalid input: Lennard-Jones positions must be finite"},
      {"NaN cell", [&](LjParameters&, NativeAtoms& a) { a.structure.lattice = Lattice::from_matrix({{{nan, 0, 0}, {0, 20, 0}, {0, 0, 20}}}); },
       kEF, "invalid input: Lennard-Jones cell must be finite"},
      {"singular cell, periodic", [](LjParameters&, NativeAtoms& a) { a.structure.lattice = Lattice::from_matrix({{{20, 0, 0}, {40, 0, 0}, {0, 0, 20}}}); },
       kEF, "invalid input: periodic geometry requires a non-singular cell"},
  };
  for (const auto& c : cases) {
    LjParameters p = argon();
    NativeAtoms a = fcc_primitive();
    a.structure.positions.push_back({1.0, 2.0, 3.0});
    a.structure.atomic_numbers.push_back(18);
    a.structure.atom_count = 2;
    c.change(p, a);
    LennardJonesCalculator calc(p);
    const auto r = calc.calculate(a, c.names);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().display(), c.message) << c.name;
    if (c.names == kEF) {
      Array2 buf;
      const auto f = calc.forces_into(a, buf);
      ASSERT_FALSE(f.has_value()) << c.name;
      EXPECT_EQ(f.error().display(), c.message) << c.name;
    }
  }
}

TEST(LennardJones, ZeroEpsilonAndEmptyStructures) {
  LjParameters p = argon();
  p.epsilon = -0.0;
  LennardJonesCalculator calc(p);
  const auto r = *calc.calculate(fcc_cubic(1), kAll);
  EXPECT_EQ(r.energy, 0.0);
  EXPECT_EQ(max_abs(r.forces->data), 0.0);
  LennardJonesCalculator empty(argon());
  const auto e = *empty.calculate(make_atoms({}, M3{{{10, 0, 0}, {0, 10, 0}, {0, 0, 10}}}, {true, true, true}), kAll);
  EXPECT_EQ(e.energy, 0.0);
  EXPECT_EQ(e.forces->rows, 0u);
  EXPECT_EQ(empty.engine().cache().entry_count(), 0u);
}

TEST(LennardJones, ForceBufferSlotsMatchCalculate) {
  const NativeAtoms a = triclinic(8);
  LennardJonesCalculator calc(argon());
  const auto full = *calc.calculate(a, kEF);
  Array2 wrong = Array2::zeros(1, 3);
  const double e = *calc.energy_and_forces_into(a, wrong);
  EXPECT_EQ(e, full.energy);
  EXPECT_EQ(wrong.data, full.forces->data);
  Array2 right = Array2::zeros(a.atom_count(), 3);
  right.data[0] = 99.0;  // stale contents are cleared first
  ASSERT_TRUE(calc.forces_into(a, right).has_value());
  EXPECT_EQ(right.data, full.forces->data);
  EXPECT_EQ(calc.forces(a)->data, full.forces->data);
}

TEST(LennardJones, ThreadCountChangesOnlyRounding) {
  const NativeAtoms a = fcc_cubic(8);  // 2048 atoms: the threaded path
  NativeAtoms moved = a;
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-0.2, 0.2);
  for (auto& r : moved.structure.positions)
    for (double& x : r) x += u(rng);
  // The second evaluation reuses the list with wrap offsets: three atoms moved by whole cells.
  NativeAtoms wrapped = moved;
  const double l = a.structure.lattice->matrix[0][0];
  wrapped.structure.positions[0][0] += l;
  wrapped.structure.positions[700][1] -= l;
  wrapped.structure.positions[2047][2] += 2 * l;
  CalcResults serial, threaded;
  tbb::task_arena one(1);
  one.execute([&] {
    LennardJonesCalculator c(argon());
    (void)c.calculate(moved, kAll);
    serial = *c.calculate(wrapped, kAll);
    EXPECT_EQ(c.engine().cache().build_count(), 1u);
  });
  LennardJonesCalculator c(argon());
  (void)c.calculate(moved, kAll);
  threaded = *c.calculate(wrapped, kAll);
  EXPECT_EQ(c.engine().cache().build_count(), 1u);
  EXPECT_FALSE(c.engine().cache().no_wrap());
  EXPECT_EQ(c.engine().cache().wrap_offsets()[2047], (std::array<std::int32_t, 3>{0, 0, 2}));
  EXPECT_NEAR(threaded.energy, serial.energy, 1e-12 * std::fabs(serial.energy));
  const double fs = max_abs(serial.forces->data);
  for (std::size_t i = 0; i < serial.forces->data.size(); ++i)
    EXPECT_NEAR(threaded.forces->data[i], serial.forces->data[i], 1e-12 * fs);
  for (int k = 0; k < 9; ++k)
    EXPECT_NEAR(threaded.stress->data[k], serial.stress->data[k], 1e-12 * std::fabs(serial.stress->data[0]));
  for (std::size_t i = 0; i < serial.energy_terms.size(); ++i)
    EXPECT_NEAR(threaded.energy_terms[i], serial.energy_terms[i], 1e-12 * std::fabs(serial.energy_terms[i]));
}

// One calculator is driven through changing worker counts and a list rebuild: first on atoms in
// lattice order (each worker touches few pages), then on the same atoms in random order (every
// worker touches pages all over the system), with a count that leaves the last page part-filled.
// Each result must match a fresh single-threaded evaluation.
TEST(LennardJones, ThreadedPathFollowsTheListAndTheWorkerCount) {
  NativeAtoms a = fcc_cubic(9);  // 2916 atoms
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-0.1, 0.1);
  for (auto& r : a.structure.positions)
    for (double& x : r) x += u(rng);
  NativeAtoms far = a;  // atoms trade places: the list is rebuilt
  std::shuffle(far.structure.positions.begin(), far.structure.positions.end(), rng);
  const auto serial = [](const NativeAtoms& atoms) {
    CalcResults r;
    tbb::task_arena one(1);
    one.execute([&] {
      LennardJonesCalculator c(argon());
      r = *c.calculate(atoms, kAll);
    });
    return r;
  };
  const CalcResults ref_a = serial(a), ref_far = serial(far);
  // The list itself (built from ranges of rows joined in order) against a direct minimum-image sum:
  // the box is wider than twice the list radius, so each pair meets one image at most.
  for (const auto* atoms : {&a, &far}) {
    const auto& pos = atoms->structure.positions;
    const double l = atoms->structure.lattice->matrix[0][0];
    const LjPairTerm term(argon());
    double direct = 0.0;
    for (std::size_t i = 0; i < pos.size(); ++i)
      for (std::size_t j = i + 1; j < pos.size(); ++j) {
        double r2 = 0.0;
        for (int k = 0; k < 3; ++k) {
          const double d = pos[j][k] - pos[i][k];
          r2 += std::pow(d - l * std::round(d / l), 2);
        }
        if (r2 > term.cutoff2) continue;
        double u, g;
        term(r2, u, g);
        direct += u;
      }
    EXPECT_NEAR((atoms == &a ? ref_a : ref_far).energy, direct, 1e-11 * std::fabs(direct));
  }
  LennardJonesCalculator calc(argon());
  const struct {
    int workers;
    const NativeAtoms* atoms;
    const CalcResults* ref;
    std::uint64_t builds;
  } steps[] = {{16, &a, &ref_a, 1}, {3, &a, &ref_a, 1}, {7, &a, &ref_a, 1}, {7, &far, &ref_far, 2}, {16, &far, &ref_far, 2}};
  for (const auto& step : steps) {
    CalcResults got;
    tbb::task_arena arena(step.workers);
    arena.execute([&] { got = *calc.calculate(*step.atoms, kAll); });
    EXPECT_EQ(calc.engine().cache().build_count(), step.builds) << step.workers;
    EXPECT_NEAR(got.energy, step.ref->energy, 1e-12 * std::fabs(step.ref->energy)) << step.workers;
    const double fs = max_abs(step.ref->forces->data);
    for (std::size_t i = 0; i < got.forces->data.size(); ++i)
      ASSERT_NEAR(got.forces->data[i], step.ref->forces->data[i], 1e-12 * fs) << step.workers << " entry " << i;
    for (std::size_t i = 0; i < got.energy_terms.size(); ++i)
      ASSERT_NEAR(got.energy_terms[i], step.ref->energy_terms[i], 1e-12 * std::fabs(step.ref->energy)) << step.workers;
    for (int k = 0; k < 9; ++k)
      EXPECT_NEAR(got.stress->data[k], step.ref->stress->data[k], 1e-12 * std::fabs(step.ref->stress->data[0]));
  }
}

// ZEPHRA_NUM_THREADS caps the workers of one calculation below what the pool offers, so several
// calculations can share a machine; unset, 0 or unreadable leaves every offered worker. Results
// agree with a serial evaluation whatever the cap.
TEST(LennardJones, PoolThreadVariableCapsTheWorkers) {
  NativeAtoms a = fcc_cubic(9);  // 2916 atoms: the threaded path
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-0.1, 0.1);
  for (auto& r : a.structure.positions)
    for (double& x : r) x += u(rng);
  CalcResults ref;
  tbb::task_arena one(1);
  one.execute([&] { ref = *LennardJonesCalculator(argon()).calculate(a, kAll); });
  const char* saved = std::getenv("ZEPHRA_NUM_THREADS");
  const std::string kept = saved ? saved : "";
  const struct {
    const char* value;  // nullptr: unset
    std::size_t most;
  } cases[] = {{"1", 1}, {"+2", 2}, {"2", 2}, {"3", 3}, {nullptr, 4}, {"0", 4}, {"two", 4}, {"64", 4}};
  LennardJonesCalculator calc(argon());
  tbb::task_arena four(4);
  for (const auto& c : cases) {
    if (c.value) setenv("ZEPHRA_NUM_THREADS", c.value, 1);
    else unsetenv("ZEPHRA_NUM_THREADS");
    CalcResults got;
    // Several evaluations, so that a cap that is not honoured shows in at least one of them.
    std::size_t most = 0;
    for (int k = 0; k < 5; ++k) {
      four.execute([&] { got = *calc.calculate(a, kAll); });
      most = std::max(most, calc.engine().last_worker_count());
    }
    const std::string name = c.value ? c.value : "unset";
    EXPECT_GE(most, 1u) << name;
    EXPECT_LE(most, c.most) << name;
    EXPECT_NEAR(got.energy, ref.energy, 1e-12 * std::fabs(ref.energy)) << name;
    const double fs = max_abs(ref.forces->data);
    for (std::size_t i = 0; i < got.forces->data.size(); ++i)
      ASSERT_NEAR(got.forces->data[i], ref.forces->data[i], 1e-12 * fs) << name << " entry " << i;
  }
  if (saved) setenv("ZEPHRA_NUM_THREADS", kept.c_str(), 1);
  else unsetenv("ZEPHRA_NUM_THREADS");
}

// ---- neighbour cache -------------------------------------------------------------------------

LjStructureView view_of(const NativeAtoms& a) { return lj_view(a); }

TEST(LjNeighborCache, KeepsTheListUntilAnAtomMovesHalfTheSkin) {
  const double cutoff = 6.0, skin = 1.0;
  struct Case {
    double move;  // in units of the skin
    bool rebuilt;
  };
  const Case cases[] = {{0.0, false}, {0.49, false}, {0.51, true}};
  for (const auto& c : cases) {
    for (const bool periodic : {false, true}) {
      NativeAtoms a = periodic ? fcc_cubic(2) : cluster(10, 4);
      LjNeighborCache cache;
      ASSERT_TRUE(cache.update(view_of(a), cutoff, skin).has_value());
      EXPECT_EQ(cache.build_count(), 1u);
      a.structure.positions[3][1] += c.move * skin;
      ASSERT_TRUE(cache.update(view_of(a), cutoff, skin).has_value());
      EXPECT_EQ(cache.build_count(), c.rebuilt ? 2u : 1u) << c.move << (periodic ? " periodic" : " molecule");
    }
  }
}

TEST(LjNeighborCache, RebuildsOnCellPeriodicityOrCountChanges) {
  const std::pair<const char*, std::function<void(NativeAtoms&)>> cases[] = {
      {"lattice element by 2e-12", [](NativeAtoms& a) { auto m = a.structure.lattice->matrix; m[1][0] += 2e-12; a.structure.lattice = Lattice::from_matrix(m); }},
      {"one periodicity flag", [](NativeAtoms& a) { a.pbc[2] = false; }},
      {"atom count", [](NativeAtoms& a) { a.structure.positions.push_back({1, 1, 1}); }},
      {"lattice removed", [](NativeAtoms& a) { a.structure.lattice.reset(); a.pbc = {false, false, false}; }},
  };
  for (const auto& [name, change] : cases) {
    NativeAtoms a = fcc_cubic(1);
    LjNeighborCache cache;
    ASSERT_TRUE(cache.update(view_of(a), 8.0, 1.0).has_value());
    change(a);
    ASSERT_TRUE(cache.update(view_of(a), 8.0, 1.0).has_value()) << name;
    EXPECT_EQ(cache.build_count(), 2u) << name;
  }
  NativeAtoms a = fcc_cubic(1);
  LjNeighborCache cache;
  ASSERT_TRUE(cache.update(view_of(a), 8.0, 1.0).has_value());
  auto m = a.structure.lattice->matrix;
  m[1][0] += 0.5e-12;
  a.structure.lattice = Lattice::from_matrix(m);
  ASSERT_TRUE(cache.update(view_of(a), 8.0, 1.0).has_value());
  EXPECT_EQ(cache.build_count(), 1u);
}

TEST(LjNeighborCache, WrappingAnAtomByACellVectorKeepsTheListAndTheResults) {
  const std::function<NativeAtoms()> cells[] = {[] { return fcc_cubic(4); }, [] { return triclinic(2); }, fcc_primitive};
  for (const auto& make : cells) {
    NativeAtoms a = make();
    LennardJonesCalculator calc(argon());
    const auto before = *calc.calculate(a, kAll);
    const auto& L = a.structure.lattice->matrix;
    for (int k = 0; k < 3; ++k) a.structure.positions[0][k] += L[0][k] - L[2][k];
    const auto after = *calc.calculate(a, kAll);
    const auto& cache = calc.engine().cache();
    EXPECT_EQ(cache.build_count(), 1u);
    EXPECT_FALSE(cache.no_wrap());
    EXPECT_EQ(cache.wrap_offsets()[0], (std::array<std::int32_t, 3>{1, 0, -1}));
    EXPECT_NEAR(after.energy, before.energy, 1e-12 * std::fabs(before.energy));
    const double fs = max_abs(before.forces->data);
    for (std::size_t i = 0; i < before.forces->data.size(); ++i)
      EXPECT_NEAR(after.forces->data[i], before.forces->data[i], 1e-10 * fs);
  }
}

TEST(LjNeighborCache, ChoosesTheSearchByCellWidth) {
  const double cutoff = 6.0, skin = 1.0, R = cutoff + skin;
  struct Case {
    double edge;
    NeighborSearch search;
  };
  const Case cases[] = {{2 * R + 0.01, NeighborSearch::CellList}, {2 * R - 0.01, NeighborSearch::AllPairs}};
  for (const auto& c : cases) {
    // A simple cubic arrangement of 3x3x3 atoms in the box.
    std::vector<V3> pos;
    for (int x = 0; x < 3; ++x)
      for (int y = 0; y < 3; ++y)
        for (int z = 0; z < 3; ++z) pos.push_back({x * c.edge / 3 + 0.1, y * c.edge / 3 + 0.2, z * c.edge / 3 + 0.3});
    const NativeAtoms a = make_atoms(pos, M3{{{c.edge, 0, 0}, {0, c.edge, 0}, {0, 0, c.edge}}}, {true, true, true});
    LjNeighborCache cache;
    ASSERT_TRUE(cache.update(view_of(a), cutoff, skin).has_value());
    EXPECT_EQ(cache.last_search(), c.search) << c.edge;
    // Both searches find the same pair images: compare energies with the plain sum.
    LjParameters p;
    p.epsilon = 0.01;
    p.sigma = 3.0;
    p.cutoff = cutoff;
    p.skin = skin;
    LennardJonesCalculator calc(p);
    EXPECT_NEAR(*calc.potential_energy(a), brute_force(a, p).energy, 1e-12 * std::fabs(brute_force(a, p).energy)) << c.edge;
  }
}

TEST(LjNeighborCache, AtomsFarOutsideTheBoxNeedWideShifts) {
  NativeAtoms a = fcc_cubic(4);
  const double l = a.structure.lattice->matrix[0][0];
  a.structure.positions[5][0] += 3 * l;
  a.structure.positions[9][2] -= 2 * l;
  LennardJonesCalculator calc(argon());
  const double e = *calc.potential_energy(a);
  EXPECT_EQ(calc.engine().cache().encoding(), ShiftEncoding::Wide);
  EXPECT_EQ(calc.engine().cache().last_search(), NeighborSearch::CellList);
  LennardJonesCalculator home(argon());
  EXPECT_NEAR(e, *home.potential_energy(fcc_cubic(4)), 1e-12 * std::fabs(e));
}

TEST(LjNeighborCache, MoleculeStoresEveryPairWithTheZeroShift) {
  const NativeAtoms a = cluster(9, 1);
  LjNeighborCache cache;
  ASSERT_TRUE(cache.update(view_of(a), 1e6, 1.0).has_value());
  EXPECT_EQ(cache.encoding(), ShiftEncoding::Packed);
  EXPECT_EQ(cache.entry_count(), 9u * 8u / 2u);
  for (std::uint8_t code : cache.packed_shifts()) EXPECT_EQ(code, kZeroShiftCode);
  const auto rows = cache.row_offsets();
  for (std::size_t i = 0; i + 1 < rows.size(); ++i)
    for (std::uint32_t e = rows[i]; e < rows[i + 1]; ++e) EXPECT_GT(cache.neighbours()[e], i);
}

TEST(LjNeighborCache, PackedCodesDecode) {
  EXPECT_EQ(kPackedShifts[kZeroShiftCode], (std::array<int, 3>{0, 0, 0}));
  EXPECT_EQ(kPackedShifts[0], (std::array<int, 3>{-1, -1, -1}));
  EXPECT_EQ(kPackedShifts[26], (std::array<int, 3>{1, 1, 1}));
  EXPECT_EQ(kPackedShifts[1 + 1 + 3 * 0 + 9 * 2 + 13 - 13], (std::array<int, 3>{1, -1, 1}));
}

TEST(LjNeighborCache, TinyCellMeetsItsOwnImages) {
  // A one-atom cubic cell of edge 0.4 R: all interactions are with the atom's own images.
  const NativeAtoms a = make_atoms({{0.3, 0.2, 0.1}}, M3{{{2.8, 0, 0}, {0, 2.8, 0}, {0, 0, 2.8}}}, {true, true, true});
  LjParameters p;
  p.epsilon = 0.01;
  p.sigma = 2.5;
  p.cutoff = 6.0;
  p.skin = 1.0;
  LennardJonesCalculator calc(p);
  const auto r = *calc.calculate(a, kAll);
  const Reference ref = brute_force(a, p);
  EXPECT_NE(r.energy, 0.0);
  EXPECT_NEAR(r.energy, ref.energy, 1e-12 * std::fabs(ref.energy));
  EXPECT_NEAR((*r.stress)(0, 0), ref.virial[0][0] / a.structure.lattice->volume, 1e-12 * std::fabs(ref.virial[0][0]));
  EXPECT_NEAR((*r.forces)(0, 0), 0.0, 1e-14);
}

}  // namespace
}  // namespace zephra
