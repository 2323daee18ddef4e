#include "zephra/constraints/constraints.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "zephra/constraints/constraint_build.hpp"
#include "zephra/core/periodic_geometry.hpp"
#include "zephra/core/units.hpp"

namespace zephra {
namespace {

std::vector<Vec3> random_positions(std::mt19937_64& rng, std::size_t n, double scale) {
  std::uniform_real_distribution<double> u(0.0, scale);
  std::vector<Vec3> r(n);
  for (auto& v : r) v = {u(rng), u(rng), u(rng)};
  return r;
}

std::vector<Vec3> random_vectors(std::mt19937_64& rng, std::size_t n, double scale) {
  std::uniform_real_distribution<double> u(-scale, scale);
  std::vector<Vec3> r(n);
  for (auto& v : r) v = {u(rng), u(rng), u(rng)};
  return r;
}

double distance(const Vec3& a, const Vec3& b) { return norm(a - b); }

ConstraintContext context_of(const std::vector<double>& masses, const Lattice* lattice = nullptr,
                             Pbc pbc = {false, false, false}) {
  ConstraintContext c;
  c.masses = masses;
  c.lattice = lattice;
  c.pbc = pbc;
  return c;
}

// ---- validation, building and counts -------------------------------------------------------

struct BuildCase {
  ConstraintSpec spec;
  std::uint64_t n_atoms;
  std::string message;  // empty: accepted
};

TEST(ConstraintBuildTest, ChecksInTheirOrderWithExactTexts) {
  const BuildCase cases[] = {
      {spec::FixAtoms{{3, 1, 3}}, 4, ""},
      {spec::FixAtoms{{7, 5}}, 4, "invalid input: fixed atom index 5 out of bounds for 4 atoms"},
      {spec::FixCartesian{{9}, {true, true, true}}, 4, "invalid input: fixed Cartesian atom index 9 out of bounds for 4 atoms"},
      {spec::FixScaled{{4}, {true, false, false}}, 4, "invalid input: fixed scaled atom index 4 out of bounds for 4 atoms"},
      {spec::FixSubsetCom{{6, 2}}, 4, "invalid input: FixSubsetCom: index 6 out of bounds for 4 atoms"},
      {spec::FixedPlane{{5}, {0, 0, 2}}, 4, "invalid input: fixed-plane atom index 5 out of bounds for 4 atoms"},
      {spec::FixedPlane{{5}, {0, 0, 0}}, 4, "invalid input: FixedPlane normal must be a non-zero vector"},
      {spec::FixedPlane{{0}, {0, NAN, 1}}, 4, "invalid input: FixedPlane normal must be finite"},
      {spec::FixedLine{{4}, {1, 0, 0}}, 4, "invalid input: fixed-line atom index 4 out of bounds for 4 atoms"},
      {spec::FixedLine{{0}, {0, 0, 0}}, 4, "invalid input: FixedLine direction must be a non-zero vector"},
      {spec::FixedMode{{{0, 0, 0}, {0, 0, 0}}}, 4, "invalid input: FixedMode requires a finite non-zero mode"},
      {spec::FixedMode{{{1, 0, 0}, {0, 0, INFINITY}}}, 2, "invalid input: FixedMode requires a finite non-zero mode"},
      {spec::FixedMode{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, 4, "invalid input: FixedMode length 3 does not match atom count 4"},
      {spec::FixedMode{{{1, 0, 0}}}, 1, ""},
      {spec::FixCom{}, 0, ""},
      {spec::FixBondLength{3, 3, std::nullopt}, 2, "invalid input: fixed bond requires two distinct atom indices"},
      {spec::FixBondLength{0, 2, std::nullopt}, 2, "invalid input: fixed bond indices (0, 2) out of bounds for 2 atoms"},
      {spec::FixBondLength{0, 1, -1.0}, 2, "invalid input: fixed bond lengths must be positive and finite"},
      {spec::FixBondLength{0, 1, 0.0}, 2, "invalid input: fixed bond lengths must be positive and finite"},
      {spec::FixBondLengths{{{0, 1}, {1, 1}}}, 2, "invalid input: fixed bond requires two distinct atom indices"},
      {spec::FixLinearTriatomic{{{0, 1, 0}}}, 3, "invalid input: linear triatomic triples require three distinct atom indices"},
      {spec::FixLinearTriatomic{{{0, 4, 3}}}, 3, "invalid input: linear triatomic index 4 out of bounds for 3 atoms"},
      {spec::Hookean{1, 1, 1.0, 1.0}, 3, "invalid input: Hookean pair requires two distinct atom indices"},
      {spec::Hookean{0, 5, 1.0, 1.0}, 3, "invalid input: Hookean pair indices (0, 5) out of bounds for 3 atoms"},
      {spec::Hookean{0, 1, 1.0, -5.0}, 3, "invalid input: Hookean threshold and spring must be non-negative"},
      {spec::Hookean{0, 1, 0.0, 5.0}, 3, ""},
      {spec::Hookean{0, 1, NAN, 5.0}, 3, ""},
      {spec::ExternalForce{0, 0, 1.0}, 3, "invalid input: external force requires two distinct atom indices"},
      {spec::ExternalForce{0, 3, 1.0}, 3, "invalid input: external force indices (0, 3) out of bounds for 3 atoms"},
      {spec::ExternalForce{0, 1, INFINITY}, 3, "invalid input: external force magnitude must be finite"},
  };
  for (const auto& c : cases) {
    auto built = build_constraint(c.spec, c.n_atoms);
    if (c.message.empty()) {
      EXPECT_TRUE(built.has_value()) << built.error().display();
    } else {
      ASSERT_FALSE(built.has_value()) << c.message;
      EXPECT_EQ(built.error().display(), c.message);
    }
  }
}

TEST(ConstraintBuildTest, ConvertsUnitsAndNormalises) {
  auto fix = build_constraint(spec::FixAtoms{{3, 1, 3}}, 4).value();
  EXPECT_EQ(dynamic_cast<const FixAtoms&>(*fix).indices(), (std::vector<std::uint64_t>{1, 3}));

  auto plane = build_constraint(spec::FixedPlane{{2, 0, 2}, {0, 0, 2}}, 4).value();
  EXPECT_EQ(dynamic_cast<const FixedPlane&>(*plane).normal(), (Vec3{0, 0, 1}));
  EXPECT_EQ(dynamic_cast<const FixedPlane&>(*plane).indices(), (std::vector<std::uint64_t>{0, 2}));

  auto line = build_constraint(spec::FixedLine{{0}, {1e300, 1e300, 0}}, 1).value();
  EXPECT_NEAR(dynamic_cast<const FixedLine&>(*line).direction()[0], std::sqrt(0.5), 2e-16);

  auto mode = build_constraint(spec::FixedMode{{{3, 0, 0}, {0, 4, 0}}}, 2).value();
  const auto& m = dynamic_cast<const FixedMode&>(*mode).mode();
  EXPECT_DOUBLE_EQ(m[0][0], 0.6);
  EXPECT_DOUBLE_EQ(m[1][1], 0.8);

  auto hook = build_constraint(spec::Hookean{0, 1, 1.2, 5.0}, 2).value();
  const auto& h = dynamic_cast<const Hookean&>(*hook);
  EXPECT_EQ(h.threshold(), 1.2 * 1.8897261245650618);
  EXPECT_EQ(h.spring(), 5.0 / 27.211386245988 * 0.2800285205570702);

  auto ext = build_constraint(spec::ExternalForce{0, 1, 1.0}, 2).value();
  EXPECT_EQ(dynamic_cast<const ExternalForce&>(*ext).force(), 1.0 / 27.211386245988 * 0.52917721092);

  auto bond = build_constraint(spec::FixBondLength{0, 1, 1.5}, 2).value();
  EXPECT_EQ(*dynamic_cast<const FixBondLength&>(*bond).lengths(), std::vector<double>{1.5 * 1.8897261245650618});
}

TEST(ConstraintBuildTest, JsonTextsBuildInOrderAndReportTheFirstFailure) {
  const std::vector<std::string> good = {R"({"kind": "fix_atoms", "indices": [0]})", R"(["fix_com"])"};
  auto built = build_constraints_from_json(good, 2);
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built.value().size(), 2u);
  EXPECT_EQ(built.value()[1]->debug(), "FixCom");

  const std::vector<std::string> bad_text = {R"({"kind": "fix_atoms"})"};
  EXPECT_EQ(build_constraints_from_json(bad_text, 2).error().display(), "bad constraint spec: missing field `indices`");
  const std::vector<std::string> bad_index = {R"({"kind": "fix_atoms", "indices": [0]})",
                                              R"({"kind": "fix_cartesian", "indices": [2], "mask": [true, true, true]})"};
  EXPECT_EQ(build_constraints_from_json(bad_index, 2).error().display(),
            "invalid input: fixed Cartesian atom index 2 out of bounds for 2 atoms");
}

TEST(ConstraintBuildTest, RemovedDegreesOfFreedomAndFullyFixedAtoms) {
  struct Case {
    SharedConstraint constraint;
    std::uint64_t n;
    std::uint64_t removed;
    std::vector<bool> marked;
  };
  const Case cases[] = {
      {std::make_shared<FixCartesian>(AtomIndexList{0, 2, 9}, Mask3{true, true, false}), 3, 4, {false, false, false}},
      {std::make_shared<FixCartesian>(AtomIndexList{0, 2}, Mask3{true, true, true}), 3, 6, {true, false, true}},
      {std::make_shared<FixScaled>(AtomIndexList{1}, Mask3{false, true, false}), 3, 1, {false, false, false}},
      {std::make_shared<FixScaled>(AtomIndexList{1}, Mask3{true, true, true}), 3, 3, {false, true, false}},
      {std::make_shared<FixedLine>(AtomIndexList{0, 1, 5}, Vec3{1, 0, 0}), 3, 4, {false, false, false}},
      {std::make_shared<FixedPlane>(AtomIndexList{0, 1}, Vec3{1, 0, 0}), 3, 2, {false, false, false}},
      // A collective mode freezes one direction of the 3N space: one degree of freedom.
      {std::make_shared<FixedMode>(std::vector<Vec3>(3, Vec3{0.5, 0, 0})), 3, 1, {false, false, false}},
      {std::make_shared<FixedMode>(std::vector<Vec3>(2, Vec3{0.5, 0, 0})), 3, 0, {false, false, false}},
      {std::make_shared<FixCom>(), 0, 0, {}},
      {std::make_shared<FixCom>(), 3, 3, {false, false, false}},
      {std::make_shared<FixSubsetCom>(AtomIndexList{}), 3, 0, {false, false, false}},
      {std::make_shared<FixSubsetCom>(AtomIndexList{0}), 3, 3, {false, false, false}},
      {std::make_shared<Hookean>(0, 1, 1.0, 1.0), 3, 0, {false, false, false}},
      {std::make_shared<ExternalForce>(0, 1, 1.0), 3, 0, {false, false, false}},
      {std::make_shared<FixBondLengths>(std::vector<AtomPair>{{0, 1}, {1, 1}, {1, 7}, {1, 2}}, std::nullopt), 3, 2,
       {false, false, false}},
      {std::make_shared<FixLinearTriatomic>(std::vector<AtomTriple>{{0, 1, 2}, {3, 4, 5}}), 3, 8, {false, false, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.constraint->removed_degrees_of_freedom(c.n), c.removed) << c.constraint->debug();
    std::unique_ptr<bool[]> mask(new bool[c.marked.size() + 1]());
    c.constraint->mark_fully_fixed(std::span<bool>(mask.get(), c.marked.size()));
    for (std::size_t i = 0; i < c.marked.size(); ++i) EXPECT_EQ(mask[i], c.marked[i]) << c.constraint->debug();
  }
}

// ---- projections -------------------------------------------------------------------------

TEST(ProjectionTest, FixScaledKeepsMaskedFractionalCoordinatesInASkewedCell) {
  const Lattice lattice = Lattice::from_matrix({Vec3{5.0, 0.0, 0.0}, Vec3{1.7, 4.5, 0.0}, Vec3{-0.9, 1.3, 4.0}});
  const Mat3 inverse = build_periodic_geometry(lattice.matrix, {true, true, true}).value()->inverse;
  std::mt19937_64 rng(7);
  for (const Mask3 mask : {Mask3{true, false, false}, Mask3{false, true, true}, Mask3{true, false, true}}) {
    const FixScaled c({0, 2}, mask);
    const auto context = context_of({}, &lattice, {true, true, true});
    auto old_positions = random_positions(rng, 3, 4.0);
    auto forces = random_vectors(rng, 3, 1.0);
    const auto original = forces;
    c.adjust_forces_in_context(old_positions, ArrayViewN3::of(forces), context);
    auto velocities = random_vectors(rng, 3, 1.0);
    c.adjust_velocities_in_context(old_positions, velocities, context);
    for (std::size_t i : {0, 2}) {
      // A step along the projected force or velocity leaves the masked fractional coordinates.
      const Vec3 ds_force = row_times(forces[i], inverse);
      const Vec3 ds_velocity = row_times(velocities[i], inverse);
      for (int k = 0; k < 3; ++k) {
        if (!mask[k]) continue;
        EXPECT_NEAR(ds_force[k], 0.0, 1e-15);
        EXPECT_NEAR(ds_velocity[k], 0.0, 1e-15);
      }
      // The projection is orthogonal: what was removed is orthogonal to what remains.
      EXPECT_NEAR(dot(original[i] - forces[i], forces[i]), 0.0, 1e-14);
    }
    EXPECT_EQ(forces[1], original[1]);
    // Positions: masked fractional coordinates return to their old values.
    auto proposed = random_positions(rng, 3, 4.0);
    c.adjust_positions_in_context(old_positions, proposed, context);
    const Vec3 s_old = row_times(old_positions[2], inverse), s_new = row_times(proposed[2], inverse);
    for (int k = 0; k < 3; ++k) {
      if (mask[k]) {
        EXPECT_NEAR(s_old[k], s_new[k], 1e-14);
      }
    }
  }
  // Without a lattice nothing changes.
  const FixScaled c({0}, {true, true, true});
  std::vector<Vec3> f = {{1, 2, 3}};
  c.adjust_forces_in_context(f, ArrayViewN3::of(f), ConstraintContext{});
  EXPECT_EQ(f[0], (Vec3{1, 2, 3}));
}

TEST(ProjectionTest, LinesPlanesAndModesProjectEveryFamily) {
  const FixedLine line({0}, {0.6, 0.8, 0.0});
  std::vector<Vec3> old_positions = {{1, 1, 1}};
  std::vector<Vec3> proposed = {{2, 3, 4}};
  line.adjust_positions_in_context(old_positions, proposed, ConstraintContext{});
  const Vec3 step = proposed[0] - old_positions[0];
  EXPECT_NEAR(norm(cross(step, {0.6, 0.8, 0.0})), 0.0, 1e-15);
  std::vector<Vec3> v = {{1, 0, 5}};
  line.adjust_velocities_in_context(old_positions, v, ConstraintContext{});
  EXPECT_NEAR(v[0][0], 0.36, 1e-15);
  EXPECT_NEAR(v[0][2], 0.0, 1e-15);

  const FixedPlane plane({0}, {0, 0, 1});
  std::vector<Vec3> f = {{1, 2, 3}};
  plane.adjust_forces_in_context(old_positions, ArrayViewN3::of(f), ConstraintContext{});
  EXPECT_EQ(f[0], (Vec3{1, 2, 0}));
  std::vector<Vec3> vp = {{1, 2, 3}};
  plane.adjust_velocities(vp);
  EXPECT_EQ(vp[0], (Vec3{1, 2, 0}));

  // FixedMode: the momentum along the mode vanishes, other momenta stay.
  std::mt19937_64 rng(3);
  std::vector<Vec3> mode = random_vectors(rng, 4, 1.0);
  double total = 0.0;
  for (const auto& x : mode) total += dot(x, x);
  for (auto& x : mode) x = (1.0 / std::sqrt(total)) * x;
  const FixedMode fixed_mode(mode);
  const std::vector<double> masses = {1.0, 12.0, 16.0, 2.0};
  auto velocities = random_vectors(rng, 4, 1.0);
  fixed_mode.adjust_velocities_in_context(old_positions, velocities, context_of(masses));
  double along = 0.0;
  for (std::size_t i = 0; i < 4; ++i) along += masses[i] * dot(velocities[i], mode[i]);
  EXPECT_NEAR(along, 0.0, 1e-14);
  // A mode of another length leaves everything as it was.
  std::vector<Vec3> three = random_vectors(rng, 3, 1.0);
  const auto copy = three;
  fixed_mode.adjust_forces(ArrayViewN3::of(three));
  EXPECT_EQ(three, copy);
}

TEST(ProjectionTest, CentresOfMassStayPut) {
  std::mt19937_64 rng(11);
  const std::vector<double> masses = {1.0, 12.0, 16.0, 0.0, 2.0, 14.0};
  auto weighted_centre = [&](const std::vector<Vec3>& r, const std::vector<std::size_t>& which) {
    Vec3 s{0, 0, 0};
    double w = 0;
    for (std::size_t i : which) {
      const double m = masses[i] > 0 ? masses[i] : 1.0;
      s = s + m * r[i];
      w += m;
    }
    return (1.0 / w) * s;
  };
  const std::vector<std::size_t> all = {0, 1, 2, 3, 4, 5};
  const std::vector<std::size_t> subset = {1, 3, 4};
  const FixCom com;
  const FixSubsetCom subset_com({1, 3, 4});
  const auto context = context_of(masses);
  auto r = random_positions(rng, 6, 3.0);
  for (const Constraint* c : {static_cast<const Constraint*>(&com), static_cast<const Constraint*>(&subset_com)}) {
    const auto& which = c == &com ? all : subset;
    for (int step = 0; step < 20; ++step) {
      auto proposed = r;
      auto jitter = random_vectors(rng, 6, 0.1);
      for (std::size_t i = 0; i < 6; ++i) proposed[i] = proposed[i] + Vec3{0.1 * step, -0.05, 0.02} + jitter[i];
      c->adjust_positions_in_context(r, proposed, context);
      EXPECT_LT(norm(weighted_centre(proposed, which) - weighted_centre(r, which)), 1e-13) << c->debug();
      r = proposed;
    }
  }
  // Forces lose the total mass-weighted component; velocities the centre-of-mass velocity.
  auto forces = random_vectors(rng, 6, 1.0);
  com.adjust_forces_in_context(r, ArrayViewN3::of(forces), context);
  Vec3 accel{0, 0, 0};
  for (std::size_t i = 0; i < 6; ++i) accel = accel + (masses[i] > 0 ? masses[i] : 1.0) * forces[i];
  EXPECT_LT(norm(accel), 1e-13);
  auto velocities = random_vectors(rng, 6, 1.0);
  subset_com.adjust_velocities_in_context(r, velocities, context);
  EXPECT_LT(norm(weighted_centre(velocities, subset)), 1e-15);
  // Unit weights: the plain mean force is removed.
  auto plain = random_vectors(rng, 6, 1.0);
  com.adjust_forces(ArrayViewN3::of(plain));
  Vec3 sum{0, 0, 0};
  for (const auto& x : plain) sum = sum + x;
  EXPECT_LT(norm(sum), 1e-14);
}

// ---- potentials -----------------------------------------------------------------------------

// Energies and forces agree by central finite differences, molecular and periodic.
TEST(PotentialTest, ForcesAreMinusTheEnergyGradient) {
  const Lattice lattice = Lattice::from_matrix({Vec3{6.0, 0.0, 0.0}, Vec3{1.0, 5.5, 0.0}, Vec3{0.5, 0.3, 6.2}});
  std::mt19937_64 rng(5);
  const std::vector<std::pair<SharedConstraint, bool>> cases = {
      {std::make_shared<Hookean>(0, 3, 1.0, 0.7), false},
      {std::make_shared<Hookean>(0, 3, 1.0, 0.7), true},
      {std::make_shared<Hookean>(2, 1, 0.0, 2.5), true},
      {std::make_shared<ExternalForce>(1, 4, 0.3), false},
      {std::make_shared<ExternalForce>(4, 1, -0.2), true},
  };
  for (const auto& [c, periodic] : cases) {
    const auto context = periodic ? context_of({}, &lattice, {true, true, true}) : ConstraintContext{};
    for (int trial = 0; trial < 5; ++trial) {
      auto r = random_positions(rng, 5, 6.0);
      std::vector<Vec3> forces(5, Vec3{0, 0, 0});
      c->adjust_forces_in_context(r, ArrayViewN3::of(forces), context);
      const double h = 1e-5;
      for (std::size_t i = 0; i < 5; ++i) {
        for (int k = 0; k < 3; ++k) {
          auto plus = r, minus = r;
          plus[i][k] += h;
          minus[i][k] -= h;
          const double fd = -(c->adjust_potential_energy_in_context(plus, context) -
                              c->adjust_potential_energy_in_context(minus, context)) /
                            (2 * h);
          EXPECT_NEAR(forces[i][k], fd, 1e-8) << c->debug() << " atom " << i;
        }
      }
    }
  }
}

TEST(PotentialTest, ThresholdsImagesAndCoincidentAtoms) {
  const Hookean spring(0, 1, 2.0, 3.0);
  std::vector<Vec3> r = {{0, 0, 0}, {0, 0, 2.0}};
  std::vector<Vec3> f(2, Vec3{0, 0, 0});
  spring.adjust_forces_in_context(r, ArrayViewN3::of(f), ConstraintContext{});
  EXPECT_EQ(f[0], (Vec3{0, 0, 0}));
  EXPECT_EQ(spring.adjust_potential_energy(r), 0.0);
  // Across a periodic boundary the spring sees the short image: 0.4 apart, not 2.6.
  const Lattice cube = Lattice::from_matrix({Vec3{3, 0, 0}, Vec3{0, 3, 0}, Vec3{0, 0, 3}});
  const Hookean short_spring(0, 1, 0.1, 5.0);
  std::vector<Vec3> across = {{0, 0, 0.2}, {0, 0, 2.8}};
  const auto periodic = context_of({}, &cube, {true, true, true});
  EXPECT_NEAR(short_spring.adjust_potential_energy_in_context(across, periodic), 0.5 * 5.0 * 0.09, 1e-14);
  EXPECT_NEAR(short_spring.adjust_potential_energy(across), 0.5 * 5.0 * 2.5 * 2.5, 1e-14);
  const ExternalForce push(0, 1, 1.0);
  std::vector<Vec3> same = {{1, 1, 1}, {1, 1, 1}};
  std::vector<Vec3> g(2, Vec3{0, 0, 0});
  push.adjust_forces_in_context(same, ArrayViewN3::of(g), ConstraintContext{});
  EXPECT_EQ(g[0], (Vec3{0, 0, 0}));
  EXPECT_EQ(push.adjust_potential_energy(same), 0.0);
  // The external force uses the stored positions, not the image.
  EXPECT_NEAR(push.adjust_potential_energy_in_context(across, periodic), -2.6, 1e-14);
}

// ---- bond constraints -----------------------------------------------------------------------

TEST(BondTest, RattleHoldsBondLengthsOverRandomSteps) {
  std::mt19937_64 rng(42);
  const std::vector<double> masses = {1.0, 12.0, 16.0, 1.0, 14.0, 2.0};
  const Lattice lattice = Lattice::from_matrix({Vec3{7.0, 0.0, 0.0}, Vec3{1.2, 6.5, 0.0}, Vec3{0.4, -0.8, 7.3}});
  for (bool periodic : {false, true}) {
    const auto context = periodic ? context_of(masses, &lattice, {true, true, true}) : context_of(masses);
    // A chain and a triangle sharing atoms: the sweeps must reconcile them.
    const FixBondLengths bonds({{0, 1}, {1, 2}, {2, 0}, {3, 4}, {4, 5}}, std::nullopt);
    // Two small molecules, bonds well below half the cell so that their images are unique.
    auto r = random_positions(rng, 6, 2.0);
    for (std::size_t i = 3; i < 6; ++i) r[i] = r[i] + Vec3{5.5, 5.0, 6.0};
    std::vector<double> targets;
    auto bond_length = [&](const std::vector<Vec3>& x, std::uint64_t i, std::uint64_t j) {
      Vec3 d = x[i] - x[j];
      if (periodic) d = minimum_image_vector(*build_periodic_geometry(lattice.matrix, {true, true, true}).value(), d).value();
      return norm(d);
    };
    for (const auto& [i, j] : bonds.pairs()) targets.push_back(bond_length(r, i, j));
    for (int step = 0; step < 100; ++step) {
      auto proposed = r;
      auto kick = random_vectors(rng, 6, 0.05);
      for (std::size_t i = 0; i < 6; ++i) proposed[i] = proposed[i] + kick[i];
      bonds.adjust_positions_in_context(r, proposed, context);
      r = proposed;
      for (std::size_t k = 0; k < targets.size(); ++k) {
        const auto [i, j] = bonds.pairs()[k];
        ASSERT_NEAR(bond_length(r, i, j), targets[k], 1e-9 * units::kAngstromToBohr) << "step " << step;
      }
      // Velocities then lose their relative component along every bond.
      auto velocities = random_vectors(rng, 6, 0.01);
      Vec3 momentum_before{0, 0, 0};
      for (std::size_t i = 0; i < 6; ++i) momentum_before = momentum_before + masses[i] * velocities[i];
      bonds.adjust_velocities_in_context(r, velocities, context);
      Vec3 momentum_after{0, 0, 0};
      for (std::size_t i = 0; i < 6; ++i) momentum_after = momentum_after + masses[i] * velocities[i];
      EXPECT_LT(norm(momentum_after - momentum_before), 1e-14);
      for (const auto& [i, j] : bonds.pairs()) {
        Vec3 d = r[i] - r[j];
        if (periodic) d = minimum_image_vector(*build_periodic_geometry(lattice.matrix, {true, true, true}).value(), d).value();
        EXPECT_NEAR(dot(d, velocities[i] - velocities[j]), 0.0, 1e-11);
      }
    }
    EXPECT_FALSE(take_constraint_warning().has_value());
  }
}


TEST(BondTest, BondAcrossAPeriodicBoundaryIsHeldAtItsImageLength) {
  const Lattice cube = Lattice::from_matrix({Vec3{10, 0, 0}, Vec3{0, 10, 0}, Vec3{0, 0, 10}});
  const auto periodic = context_of({}, &cube, {true, true, true});
  const FixBondLength bond(0, 1, std::nullopt);
  std::vector<Vec3> r = {{0.5, 5, 5}, {9.5, 5, 5}};  // 1.0 apart through the boundary
  std::vector<Vec3> proposed = {{0.2, 5, 5}, {9.6, 5, 5}};
  bond.adjust_positions_in_context(r, proposed, periodic);
  EXPECT_NEAR(*bond.lengths()->begin(), 1.0, 1e-14);
  EXPECT_NEAR(proposed[0][0] - proposed[1][0] + 10.0, 1.0, 1e-12);
  // Coincident old positions: the pair is skipped and the proposal stays.
  const FixBondLength given(0, 1, 2.0);
  std::vector<Vec3> same = {{1, 1, 1}, {1, 1, 1}};
  std::vector<Vec3> moved = {{1, 1, 1.5}, {1, 1, 1}};
  given.adjust_positions(same, moved);
  EXPECT_EQ(moved[0], (Vec3{1, 1, 1.5}));
}

TEST(BondTest, ALengthMeasuredOnceIsKeptAndCopiedWithTheConstraint) {
  const FixBondLength bond(0, 1, std::nullopt);
  std::vector<Vec3> r = {{0, 0, 0}, {0, 0, 1.5}};
  auto copy_before = bond.clone_shared();
  std::vector<Vec3> stretched = {{0, 0, 0}, {0, 0, 2.5}};
  bond.adjust_positions(r, stretched);
  EXPECT_NEAR(distance(stretched[0], stretched[1]), 1.5, 1e-12);
  auto copy_after = bond.clone_shared();
  EXPECT_NE(copy_after->debug().find("Some([1.5])"), std::string::npos) << copy_after->debug();
  EXPECT_NE(copy_before->debug().find("bondlengths: None"), std::string::npos) << copy_before->debug();
  // The copy keeps the length even when it first sees other positions.
  std::vector<Vec3> other = {{0, 0, 0}, {0, 0, 3.0}};
  std::vector<Vec3> proposal = other;
  copy_after->adjust_positions(other, proposal);
  EXPECT_NEAR(distance(proposal[0], proposal[1]), 1.5, 1e-12);
}

TEST(BondTest, ASolverThatRunsOutOfSweepsLeavesAWarningForTheDriver) {
  // Two pairs that cannot both hold: atoms 0 and 1 at 1.0 and at 2.0 at once.
  const FixBondLengths impossible({{0, 1}, {1, 0}}, std::vector<double>{1.0, 2.0});
  std::vector<Vec3> r = {{0, 0, 0}, {0, 0, 1.5}};
  std::vector<Vec3> proposed = r;
  EXPECT_FALSE(take_constraint_warning().has_value());
  impossible.adjust_positions(r, proposed);
  impossible.adjust_positions(r, proposed);
  auto warning = take_constraint_warning();
  ASSERT_TRUE(warning.has_value());
  EXPECT_EQ(warning->count, 2u);
  EXPECT_EQ(warning->message, "bond-length RATTLE did not converge within 500 sweeps");
  EXPECT_FALSE(take_constraint_warning().has_value());
  for (const auto& x : proposed) EXPECT_TRUE(all_finite(x));
}

TEST(TriatomicTest, CentreStaysOnTheSegmentAndOuterDistanceIsHeld) {
  std::mt19937_64 rng(9);
  const std::vector<double> masses = {12.0, 16.0, 12.0, 1.0, 14.0, 16.0};
  const FixLinearTriatomic co2({{0, 1, 2}, {3, 4, 5}});
  // Linear units: centres at 40% and 55% along their segments.
  std::vector<Vec3> r = {{0, 0, 0}, {0.8, 0.6, 0}, {2.0, 1.5, 0}, {5, 5, 5}, {5, 5, 6.1}, {5, 5, 7.0}};
  const auto context = context_of(masses);
  const double d02 = distance(r[0], r[2]), d35 = distance(r[3], r[5]);
  const double f0 = distance(r[0], r[1]) / d02, f1 = distance(r[3], r[4]) / d35;
  for (int step = 0; step < 100; ++step) {
    auto proposed = r;
    auto kick = random_vectors(rng, 6, 0.03);
    for (std::size_t i = 0; i < 6; ++i) proposed[i] = proposed[i] + kick[i];
    co2.adjust_positions_in_context(r, proposed, context);
    r = proposed;
    ASSERT_NEAR(distance(r[0], r[2]), d02, 1e-9);
    ASSERT_NEAR(distance(r[3], r[5]), d35, 1e-9);
    EXPECT_NEAR(norm(r[1] - (r[0] + f0 * (r[2] - r[0]))), 0.0, 1e-12);
    EXPECT_NEAR(norm(r[4] - (r[3] + f1 * (r[5] - r[3]))), 0.0, 1e-12);
    auto velocities = random_vectors(rng, 6, 0.01);
    co2.adjust_velocities_in_context(r, velocities, context);
    EXPECT_NEAR(dot(velocities[0] - velocities[2], r[0] - r[2]), 0.0, 1e-14);
  }
  auto forces = random_vectors(rng, 6, 1.0);
  co2.redistribute_forces_md(r, ArrayViewN3::of(forces), context, true);
  EXPECT_EQ(forces[1], (Vec3{0, 0, 0}));
  EXPECT_EQ(forces[4], (Vec3{0, 0, 0}));
}

TEST(TriatomicTest, AUnitAcrossAPeriodicBoundaryKeepsItsCentreInTheCell) {
  const Lattice cube = Lattice::from_matrix({Vec3{10, 0, 0}, Vec3{0, 10, 0}, Vec3{0, 0, 10}});
  const std::vector<double> masses = {16.0, 12.0, 16.0};
  const auto periodic = context_of(masses, &cube, {true, true, true});
  const FixLinearTriatomic unit({{0, 1, 2}});
  // n at x = 9.4, centre through the boundary at 0.6, m at 1.8 (stored unwrapped as 1.8).
  std::vector<Vec3> r = {{9.4, 5, 5}, {0.6, 5, 5}, {1.8, 5, 5}};
  std::vector<Vec3> proposed = {{9.35, 5.01, 5}, {0.6, 5, 5}, {1.9, 5, 5.02}};
  unit.adjust_positions_in_context(r, proposed, periodic);
  Vec3 outer = proposed[0] - proposed[2];
  outer[0] -= 10.0;  // the image of m next to n
  EXPECT_NEAR(norm(outer), 2.4, 1e-12);
  // The centre lies halfway along the image-consistent segment, wrapped into the cell.
  Vec3 expected = proposed[0] - 0.5 * outer;
  expected[0] -= std::floor(expected[0] / 10.0) * 10.0;
  EXPECT_NEAR(norm(proposed[1] - expected), 0.0, 1e-12);
  EXPECT_GE(proposed[1][0], 0.0);
  EXPECT_LT(proposed[1][0], 10.0);
}

TEST(TriatomicTest, MassCoefficientsFollowTheWeightsOfEachCall) {
  const FixLinearTriatomic unit({{0, 1, 2}});
  std::vector<Vec3> r = {{0, 0, 0}, {1.2, 0, 0}, {2.4, 0, 0}};
  std::vector<Vec3> proposed = r;
  unit.adjust_positions(r, proposed);  // first fill with unit weights
  const std::vector<double> masses = {1.0, 12.0, 16.0};
  const auto coefficients = unit.coefficients(masses);
  ASSERT_TRUE(coefficients.has_value());
  EXPECT_EQ(coefficients->mass_o[0], 12.0);
  EXPECT_EQ(coefficients->mass_m[0], 16.0);
  // Moving the outer atoms apart: a heavy m moves less than a light n.
  std::vector<Vec3> moved = {{-0.1, 0, 0}, {1.2, 0, 0}, {2.5, 0, 0}};
  unit.adjust_positions_in_context(r, moved, context_of(masses));
  EXPECT_NEAR(distance(moved[0], moved[2]), 2.4, 1e-12);
  EXPECT_GT(std::abs(moved[0][0] + 0.1), std::abs(moved[2][0] - 2.5));
  // Equal weights: the outer atoms move by equal amounts and the centre ends at the midpoint.
  const FixLinearTriatomic equal({{0, 1, 2}});
  std::vector<Vec3> moved_equal = {{-0.1, 0, 0}, {1.2, 0, 0}, {2.5, 0, 0}};
  equal.adjust_positions(r, moved_equal);
  EXPECT_NEAR(moved_equal[0][0], 0.0, 1e-12);
  EXPECT_NEAR(moved_equal[2][0], 2.4, 1e-12);
  EXPECT_NEAR(moved_equal[1][0], 1.2, 1e-12);
}

}  // namespace
}  // namespace zephra

namespace zephra {
namespace {

// The drivers' temperature divides the kinetic energy by the degrees of freedom that the
// attached constraints leave.
TEST(TemperatureTest, ConstraintsRemoveDegreesOfFreedom) {
  std::mt19937_64 rng(21);
  const std::vector<std::string> symbols(6, "H");
  const std::vector<std::string> texts_all[] = {
      {R"({"kind": "fix_atoms", "indices": [0, 1]})"},
      {R"({"kind": "fix_cartesian", "indices": [2], "mask": [true, true, false]})"},
      {R"({"kind": "fixed_line", "indices": [3], "direction": [1, 0, 0]})"},
      {R"({"kind": "fix_com"})", R"({"kind": "fixed_plane", "indices": [3], "normal": [1, 0, 0]})"},
      {R"({"kind": "fix_bond_lengths", "pairs": [[0, 1], [2, 3]]})"},
      {R"({"kind": "fix_linear_triatomic", "triples": [[0, 1, 2]]})"},
      {R"({"kind": "fixed_mode", "mode": [[1, 0, 0], [0, 0, 0], [0, 0, 0], [0, 0, 0], [0, 0, 0], [0, 0, 0]]})"},
  };
  const std::uint64_t removed[] = {6, 2, 2, 4, 2, 4, 1};
  for (std::size_t c = 0; c < std::size(removed); ++c) {
    NativeAtoms atoms = *NativeAtoms::from_symbols_and_positions(symbols, random_positions(rng, 6, 5.0));
    ASSERT_TRUE(install_constraints_from_json(atoms, texts_all[c]).has_value());
    atoms.velocities = random_vectors(rng, 6, 1e-3);
    atoms.velocities_set = true;
    double twice_kinetic = 0.0;
    const auto masses = atoms.masses();
    for (std::size_t i = 0; i < 6; ++i) {
      twice_kinetic += masses[i] * units::kAmuToElectronMass * dot(atoms.velocities[i], atoms.velocities[i]);
    }
    const double expected = twice_kinetic / ((18.0 - removed[c]) * units::kBoltzmannHartreePerKelvin);
    EXPECT_NEAR(atoms.temperature(), expected, 1e-12 * expected) << texts_all[c][0];
  }
  // Nothing left to move: zero.
  NativeAtoms two = *NativeAtoms::from_symbols_and_positions({"H", "H"}, {Vec3{0, 0, 0}, Vec3{1, 0, 0}});
  const std::vector<std::string> fix_both = {R"({"kind": "fix_atoms", "indices": [0, 1]})"};
  ASSERT_TRUE(install_constraints_from_json(two, fix_both).has_value());
  two.velocities = {Vec3{1, 0, 0}, Vec3{0, 1, 0}};
  EXPECT_EQ(two.temperature(), 0.0);
}

TEST(TemperatureTest, InstallingIsAllOrNothing) {
  NativeAtoms atoms = *NativeAtoms::from_symbols_and_positions({"H", "H"}, {Vec3{0, 0, 0}, Vec3{1, 0, 0}});
  const std::vector<std::string> first = {R"({"kind": "fix_atoms", "indices": [0]})"};
  ASSERT_TRUE(install_constraints_from_json(atoms, first).has_value());
  const std::vector<std::string> second = {R"({"kind": "fix_com"})", R"({"kind": "fix_atoms", "indices": [2]})"};
  auto refused = install_constraints_from_json(atoms, second);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(), "invalid input: fixed atom index 2 out of bounds for 2 atoms");
  ASSERT_EQ(atoms.constraints.size(), 1u);
  EXPECT_EQ(atoms.constraints[0]->debug().substr(0, 8), "FixAtoms");
}

}  // namespace
}  // namespace zephra
