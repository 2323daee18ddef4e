#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "zephra/core/native_atoms.hpp"
#include "zephra/core/units.hpp"

namespace zephra {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

NativeAtoms water() {
  return *NativeAtoms::from_symbols_and_positions({"O", "H", "H"},
                                                  {Vec3{0, 0, 0.2}, Vec3{0, 1.4, -0.9}, Vec3{0, -1.4, -0.9}});
}

// Compares every field that a failing setter must leave alone.
void expect_same(const NativeAtoms& a, const NativeAtoms& b) {
  EXPECT_EQ(a.structure, b.structure);
  EXPECT_EQ(a.velocities, b.velocities);
  EXPECT_EQ(a.tags, b.tags);
  EXPECT_EQ(a.initial_charges, b.initial_charges);
  EXPECT_EQ(a.charges, b.charges);
  EXPECT_EQ(a.initial_magnetic_moments, b.initial_magnetic_moments);
  EXPECT_EQ(a.magnetic_moments, b.magnetic_moments);
  EXPECT_EQ(a.labels, b.labels);
  EXPECT_EQ(a.masses_explicit, b.masses_explicit);
  EXPECT_EQ(a.site_arrays, b.site_arrays);
  EXPECT_EQ(a.velocities_set, b.velocities_set);
}

TEST(NativeAtoms, FromStructureAndSymbols) {
  AtomicStructure s = *AtomicStructure::from_numbers_and_positions({1, 8}, {Vec3{}, Vec3{1, 0, 0}});
  s.lattice = Lattice::from_matrix(Mat3{Vec3{5, 0, 0}, Vec3{0, 5, 0}, Vec3{0, 0, 5}});
  s.periodic_dimensions = 3;
  NativeAtoms a = NativeAtoms::from_structure(s);
  EXPECT_EQ(a.structure.periodic_dimensions, 0);
  EXPECT_TRUE(a.structure.lattice);
  EXPECT_EQ(a.pbc, (Pbc{false, false, false}));
  EXPECT_EQ(a.velocities.size(), 2u);
  EXPECT_EQ(a.labels, (std::vector<std::optional<std::string>>(2)));
  a.set_cell(a.structure.lattice->matrix, {false, true, true});
  EXPECT_EQ(a.pbc, (Pbc{false, true, true}));
  EXPECT_EQ(a.structure.periodic_dimensions, 0);
  a.set_cell(a.structure.lattice->matrix, {true, true, false});
  EXPECT_EQ(a.structure.periodic_dimensions, 2);

  EXPECT_EQ(NativeAtoms::from_symbols_and_positions({"H", "H"}, {Vec3{}, Vec3{}, Vec3{}}).error().display(),
            "invalid input: symbols/positions length mismatch: 2 symbols, 3 positions");
  auto unknown = NativeAtoms::from_symbols_and_positions({"H", "Xx", "O"}, {Vec3{}, Vec3{}, Vec3{}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "Unknown element: Xx");
  auto empty = NativeAtoms::from_symbols_and_positions({}, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->atom_count(), 0u);
  EXPECT_TRUE(empty->masses().empty());
}

TEST(NativeAtoms, FileRecordAndSnapshot) {
  NativeAtoms a = *NativeAtoms::from_symbols_and_positions({"Fe"}, {Vec3{1, 0, 0}});
  a.set_cell(Mat3{Vec3{2, 0, 0}, Vec3{0, 2, 0}, Vec3{0, 0, 2}}, {true, true, true});
  ASSERT_TRUE(a.set_initial_charges({0.5}));
  ASSERT_TRUE(a.set_charges({0.25}));
  ASSERT_TRUE(a.set_velocities({Vec3{1, 2, 3}}));
  a.constraints.push_back(std::make_shared<FixAtoms>(std::vector<std::uint64_t>{}));
  const StructureFileRecord r = a.to_file_record();
  EXPECT_EQ(r.positions[0][0], 0.52917721092);
  EXPECT_EQ((*r.cell)[1][1], 2 * 0.52917721092);
  EXPECT_EQ(r.symbols, (std::vector<std::string>{"Fe"}));
  EXPECT_EQ(r.velocities[0], (Vec3{1, 2, 3}));
  const NativeAtoms snap = a.calculation_snapshot();
  EXPECT_EQ(snap.structure, a.structure);
  EXPECT_EQ(snap.initial_charges, a.initial_charges);
  EXPECT_EQ(snap.charges, std::vector<double>{0.0});
  EXPECT_EQ(snap.velocities[0], (Vec3{0, 0, 0}));
  EXPECT_TRUE(snap.constraints.empty());
  EXPECT_FALSE(snap.velocities_set);
}

TEST(NativeAtoms, SettersCheckLengthThenFinitenessThenRule) {
  using Setter = std::function<CalcResult<void>(NativeAtoms&)>;
  struct Case {
    const char* what;
    Setter set;
    const char* message;  // nullptr: success
  };
  const std::vector<double> three{1, 2, 3};
  const Case cases[] = {
      {"masses short", [](NativeAtoms& a) { return a.set_masses({1.0, -1.0}); },
       "invalid input: masses length mismatch: got 2, expected 3"},
      {"masses NaN before negative", [](NativeAtoms& a) { return a.set_masses({1.0, kNaN, -1.0}); },
       "invalid input: masses must be finite"},
      {"masses negative", [](NativeAtoms& a) { return a.set_masses({1.0, -1.0, 2.0}); },
       "invalid input: masses must be non-negative"},
      {"masses zero", [](NativeAtoms& a) { return a.set_masses({0.0, -0.0, 2.0}); }, nullptr},
      {"charges", [](NativeAtoms& a) { return a.set_charges({1, kInf, 0}); }, "invalid input: charges must be finite"},
      {"initial charges", [](NativeAtoms& a) { return a.set_initial_charges({1, 2}); },
       "invalid input: initial charges length mismatch: got 2, expected 3"},
      {"magmoms", [](NativeAtoms& a) { return a.set_magnetic_moments({kNaN, 0, 0}); },
       "invalid input: magnetic moments must be finite"},
      {"initial magmoms", [](NativeAtoms& a) { return a.set_initial_magnetic_moments({0, 0, 0, 0}); },
       "invalid input: initial magnetic moments length mismatch: got 4, expected 3"},
      {"tags", [](NativeAtoms& a) { return a.set_tags({1}); }, "invalid input: tags length mismatch: got 1, expected 3"},
      {"labels", [](NativeAtoms& a) { return a.set_labels({}); },
       "invalid input: labels length mismatch: got 0, expected 3"},
      {"velocities", [](NativeAtoms& a) { return a.set_velocities({Vec3{}}); },
       "invalid input: velocity length mismatch: got 1, expected 3"},
      {"velocities NaN", [](NativeAtoms& a) { return a.set_velocities({Vec3{}, Vec3{kNaN, 0, 0}, Vec3{}}); },
       "invalid input: velocities must be finite"},
      {"flat velocities", [](NativeAtoms& a) { return a.set_flat_velocities(std::vector<double>(8, 0.0)); },
       "invalid input: flat velocity length mismatch: got 8, expected 9"},
      {"flat velocities inf",
       [](NativeAtoms& a) {
         std::vector<double> v(9, 0.0);
         v[4] = kInf;
         return a.set_flat_velocities(v);
       },
       "invalid input: velocities must be finite"},
      {"momenta count", [](NativeAtoms& a) { return a.set_momenta(std::vector<Vec3>(2), std::vector<double>(2, 1.0)); },
       "invalid input: momenta length mismatch: got 2, expected 3"},
      {"momenta masses", [](NativeAtoms& a) { return a.set_momenta(std::vector<Vec3>(3), std::vector<double>(2, 1.0)); },
       "invalid input: mass length mismatch: got 2, expected 3"},
      {"momenta over zero mass",
       [](NativeAtoms& a) { return a.set_momenta(std::vector<Vec3>(3, Vec3{1, 0, 0}), std::vector<double>{1, 0, 1}); },
       "invalid input: velocities must be finite"},
      {"positions", [](NativeAtoms& a) { return a.set_positions({Vec3{}, Vec3{}}); },
       "invalid input: position length mismatch: got 2, expected 3"},
      {"positions NaN", [](NativeAtoms& a) { return a.set_positions({Vec3{}, Vec3{}, Vec3{0, 0, kNaN}}); },
       "invalid input: positions must be finite"},
      {"flat positions", [](NativeAtoms& a) { return a.set_flat_positions(std::vector<double>(8, 0.0)); },
       "invalid input: flat position length mismatch: got 8, expected 9"},
      {"flat positions inf",
       [](NativeAtoms& a) {
         std::vector<double> v(9, 0.0);
         v[0] = -kInf;
         return a.set_flat_positions(v);
       },
       "invalid input: positions must be finite"},
  };
  for (const auto& c : cases) {
    NativeAtoms a = water();
    const NativeAtoms before = a.clone();
    auto r = c.set(a);
    if (c.message == nullptr) {
      EXPECT_TRUE(r) << c.what;
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().display(), c.message) << c.what;
    expect_same(a, before);
  }
}

TEST(NativeAtoms, MassesExplicitOrDefault) {
  NativeAtoms a = water();
  EXPECT_EQ(a.masses(), (std::vector<double>{15.999, 1.008, 1.008}));
  EXPECT_EQ(a.masses_atomic_units()[1], 1.008 * 1822.888486192);
  ASSERT_TRUE(a.set_masses({0.0, 2.0, 2.0}));
  EXPECT_EQ(a.masses(), (std::vector<double>{0.0, 2.0, 2.0}));
}

TEST(NativeAtoms, FixedAtomsActOnEveryChange) {
  NativeAtoms a = water();
  ASSERT_TRUE(a.set_constraints({std::make_shared<FixAtoms>(std::vector<std::uint64_t>{0})}));
  ASSERT_TRUE(a.set_positions({Vec3{9, 9, 9}, Vec3{1, 1, 1}, Vec3{2, 2, 2}}));
  EXPECT_EQ(a.structure.positions[0], (Vec3{0, 0, 0.2}));
  EXPECT_EQ(a.structure.positions[1], (Vec3{1, 1, 1}));
  ASSERT_TRUE(a.set_flat_positions(std::vector<double>{5, 5, 5, 3, 3, 3, 4, 4, 4}));
  EXPECT_EQ(a.structure.positions[0], (Vec3{0, 0, 0.2}));
  ASSERT_TRUE(a.set_velocities({Vec3{1, 1, 1}, Vec3{1, 2, 3}, Vec3{0, 0, 1}}));
  EXPECT_TRUE(a.velocities_set);
  EXPECT_EQ(a.velocities[0], (Vec3{0, 0, 0}));
  EXPECT_EQ(a.velocities[1], (Vec3{1, 2, 3}));
  ASSERT_TRUE(a.set_momenta(std::vector<Vec3>(3, Vec3{2, 0, 0}), std::vector<double>{1, 2, 4}));
  EXPECT_EQ(a.velocities[0], (Vec3{0, 0, 0}));
  EXPECT_EQ(a.velocities[2], (Vec3{0.5, 0, 0}));

  // The dynamics form leaves forces alone for projection-only constraints; the full form zeroes.
  std::vector<Vec3> forces(3, Vec3{1, 1, 1});
  a.apply_force_constraints(ArrayViewN3::of(forces));
  EXPECT_EQ(forces[0], (Vec3{1, 1, 1}));
  a.apply_constraints_to_forces(ArrayViewN3::of(forces));
  EXPECT_EQ(forces[0], (Vec3{0, 0, 0}));
  EXPECT_EQ(forces[1], (Vec3{1, 1, 1}));
  // A strided view: the x column of a 3 × 6 block.
  std::vector<double> block(18, 7.0);
  a.apply_constraints_to_forces(ArrayViewN3{block.data(), 3, 6, 2});
  EXPECT_EQ(block[0], 0.0);
  EXPECT_EQ(block[2], 0.0);
  EXPECT_EQ(block[4], 0.0);
  EXPECT_EQ(block[1], 7.0);
  EXPECT_EQ(block[6], 7.0);
  Mat3 stress{Vec3{1, 2, 3}, Vec3{4, 5, 6}, Vec3{7, 8, 9}};
  const Mat3 before = stress;
  a.apply_constraints_to_stress(stress);
  EXPECT_EQ(stress, before);
}

TEST(NativeAtoms, CloneDoesNotShareConstraints) {
  NativeAtoms a = water();
  ASSERT_TRUE(a.set_constraints({std::make_shared<FixAtoms>(std::vector<std::uint64_t>{1})}));
  NativeAtoms b = a.clone();
  ASSERT_EQ(b.constraints.size(), 1u);
  EXPECT_NE(b.constraints[0].get(), a.constraints[0].get());
  b.constraints[0] = std::make_shared<FixAtoms>(std::vector<std::uint64_t>{2});
  EXPECT_EQ(a.constraints[0]->debug(), "FixAtoms { indices: [1] }");
  EXPECT_EQ(a.set_constraints({std::make_shared<FixAtoms>(std::vector<std::uint64_t>{0, 7})}).error().display(),
            "invalid input: fixed atom index 7 out of bounds for 3 atoms");
  EXPECT_EQ(a.constraints[0]->debug(), "FixAtoms { indices: [1] }");
}

TEST(NativeAtoms, TemperatureAndCentreOfMass) {
  NativeAtoms a = water();
  EXPECT_EQ(a.temperature(), 0.0);
  ASSERT_TRUE(a.set_velocities({Vec3{1e-4, 0, 0}, Vec3{0, 2e-4, 0}, Vec3{0, 0, -3e-4}}));
  const std::vector<double> m = a.masses();
  double twice_ke = 0;
  for (int i = 0; i < 3; ++i) twice_ke += m[i] * units::kAmuToElectronMass * dot(a.velocities[i], a.velocities[i]);
  EXPECT_DOUBLE_EQ(a.temperature(), twice_ke / (9 * units::kBoltzmannHartreePerKelvin));
  // Fixing one atom removes three degrees of freedom (an index listed twice counts twice).
  a.constraints = {std::make_shared<FixAtoms>(std::vector<std::uint64_t>{1, 1})};
  EXPECT_EQ(a.constraints[0]->removed_degrees_of_freedom(3), 6u);
  a.constraints = {std::make_shared<FixAtoms>(std::vector<std::uint64_t>{0, 1, 2})};
  EXPECT_EQ(a.temperature(), 0.0);
  a.constraints.clear();
  a.remove_center_of_mass_velocity();
  Vec3 p{0, 0, 0};
  for (int i = 0; i < 3; ++i) p = p + m[i] * a.velocities[i];
  for (double c : p) EXPECT_NEAR(c, 0.0, 1e-19);
}

TEST(NativeAtoms, NptStateIsAllOrNothing) {
  NativeAtoms a = water();
  a.set_cell(Mat3{Vec3{10, 0, 0}, Vec3{0, 10, 0}, Vec3{0, 0, 10}}, {true, false, true});
  const std::vector<double> masses(3, 1822.0);
  const Mat3 cell{Vec3{11, 0, 0}, Vec3{0, 11, 0}, Vec3{0, 0, 11}};
  const std::vector<Vec3> positions(3, Vec3{1, 1, 1});
  struct Case {
    std::vector<double> masses;
    std::vector<Vec3> positions;
    std::vector<Vec3> momenta;
    const char* message;
  };
  const Case cases[] = {
      {masses, std::vector<Vec3>(2), std::vector<Vec3>(3), "invalid input: position length mismatch: got 2, expected 3"},
      {masses, positions, std::vector<Vec3>(4), "invalid input: momenta length mismatch: got 4, expected 3"},
      {std::vector<double>(1, 1.0), positions, std::vector<Vec3>(3),
       "invalid input: mass length mismatch: got 1, expected 3"},
      {masses, positions, std::vector<Vec3>(3, Vec3{kNaN, 0, 0}), "invalid input: momenta must be finite"},
  };
  for (const auto& c : cases) {
    NativeAtoms b = a.clone();
    auto r = b.set_npt_state(c.masses, c.positions, c.momenta, cell);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.message);
    expect_same(b, a);
  }
  ASSERT_TRUE(a.set_npt_state(masses, positions, std::vector<Vec3>(3, Vec3{1822.0, 0, 0}), cell));
  EXPECT_EQ(a.structure.positions[2], (Vec3{1, 1, 1}));
  EXPECT_EQ(a.velocities[2], (Vec3{1, 0, 0}));
  EXPECT_DOUBLE_EQ(a.structure.lattice->volume, 1331.0);
  EXPECT_DOUBLE_EQ(norm(a.structure.lattice->reciprocal[0]), units::kTwoPi / 11);
  EXPECT_EQ(a.structure.periodic_dimensions, 0);  // (T, F, T) does not begin with a leading run
  EXPECT_EQ(a.pbc, (Pbc{true, false, true}));
}

TEST(NativeAtoms, MtkDrift) {
  const std::vector<double> masses{2.0, 4.0};
  const std::vector<Vec3> momenta{Vec3{1, 2, 3}, Vec3{-4, 0, 8}};
  CellMomentumEigensystem eig;
  eig.vectors = Mat3{Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}};
  std::vector<Vec3> r{Vec3{1, 1, 1}, Vec3{0, 0, 0}};
  mtk_position_drift(masses, 10.0, r, momenta, eig, 0.5);
  EXPECT_EQ(r[0], (Vec3{1.25, 1.5, 1.75}));  // free flight r + dt p / m when the cell is at rest
  EXPECT_EQ(r[1], (Vec3{-0.5, 0, 1}));
  // Across the series threshold |a| = 1e-8 the two forms of φ agree to rounding.
  for (double lambda : {0.99e-8, 1.01e-8}) {
    eig.values = Vec3{lambda, lambda, -lambda};
    std::vector<Vec3> q{Vec3{1, 1, 1}};
    mtk_position_drift(std::vector<double>{2.0}, 1.0, q, std::vector<Vec3>{Vec3{1, 2, 3}}, eig, 1.0);
    const double a = lambda;
    EXPECT_NEAR(q[0][0], std::exp(a) * 1 + 0.5 * (std::expm1(a) / a), 1e-15);
    EXPECT_NEAR(q[0][2], std::exp(-a) * 1 + 1.5 * (std::expm1(-a) / -a), 1e-15);
  }
  // A rotated eigenbasis: the drift is the same motion expressed in another frame.
  const double c = std::sqrt(0.5);
  eig.vectors = Mat3{Vec3{c, c, 0}, Vec3{-c, c, 0}, Vec3{0, 0, 1}};
  eig.values = Vec3{0.3, 0.0, 0.0};
  std::vector<Vec3> s{Vec3{c, c, 0}};
  mtk_position_drift(std::vector<double>{1.0}, 1.0, s, std::vector<Vec3>{Vec3{0, 0, 0}}, eig, 1.0);
  EXPECT_NEAR(s[0][0], c * std::exp(0.3), 1e-15);
  EXPECT_NEAR(s[0][1], c * std::exp(0.3), 1e-15);
}

TEST(Selections, SelectCopiesRowsAndDropsConstraints) {
  NativeAtoms a = water();
  ASSERT_TRUE(a.set_tags({10, 11, 12}));
  ASSERT_TRUE(a.set_masses({16, 1, 2}));
  ASSERT_TRUE(a.insert_site_array("q", SiteArray::real({0.1, 0.2, 0.3})));
  ASSERT_TRUE(a.set_constraints({std::make_shared<FixAtoms>(std::vector<std::uint64_t>{0})}));
  a.structure.per_atom_values = std::vector<double>{1, 2, 3};
  auto s = a.select({2, 0, 0});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->atom_count(), 3u);
  EXPECT_EQ(s->structure.atomic_numbers, (std::vector<std::uint8_t>{1, 8, 8}));
  EXPECT_EQ(s->tags, (std::vector<std::int32_t>{12, 10, 10}));
  EXPECT_EQ(*s->masses_explicit, (std::vector<double>{2, 16, 16}));
  EXPECT_EQ(s->site_arrays.at("q"), SiteArray::real({0.3, 0.1, 0.1}));
  EXPECT_TRUE(s->constraints.empty());
  EXPECT_FALSE(s->structure.per_atom_values);
  EXPECT_EQ(a.select({3}).error().display(), "invalid input: atom selection index 3 out of bounds for 3 atoms");
  auto none = a.select({});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->atom_count(), 0u);
}

TEST(Vibrations, IndexMassAndShapeChecks) {
  EXPECT_EQ(check_vibration_indices(3, {1, 1}).error().display(), "invalid input: vibrational indices must be unique");
  EXPECT_EQ(check_vibration_indices(3, {5, 5}).error().display(), "invalid input: vibrational indices must be unique");
  EXPECT_EQ(check_vibration_indices(3, {4, 0, 7}).error().display(),
            "invalid input: vibrational atom index 4 out of bounds for 3 atoms");
  EXPECT_TRUE(check_vibration_indices(3, {2, 0}));
  NativeAtoms a = water();
  ASSERT_TRUE(a.set_masses({16, 0.0, 1}));
  EXPECT_EQ(prepare_vibrations(a, DenseMatrix{6, 6, std::vector<double>(36)}, {2, 1}).error().display(),
            "invalid input: vibrations active atom 1 has zero mass; vibrational analysis requires positive masses");
  EXPECT_EQ(prepare_vibrations(water(), DenseMatrix{6, 9, std::vector<double>(54)}, {0, 2}).error().display(),
            "invalid input: Hessian for these atoms should be 6x6");
  auto ok = prepare_vibrations(water(), DenseMatrix{3, 3, std::vector<double>(9, 1.0)}, {2});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->indices, std::vector<std::uint64_t>{2});
  EXPECT_EQ(check_named_length(3, 2, "forces").error().display(),
            "invalid input: forces length mismatch: got 2, expected 3");
}

TEST(Vibrations, StepNormsAndClamping) {
  std::vector<double> step{0.1, 0, 0, 0, 0.4, 0};
  EXPECT_DOUBLE_EQ(max_atom_norm(step), 0.4);
  EXPECT_EQ(clamp_step(step, 0.5), 0.4);
  EXPECT_EQ(step[4], 0.4);
  EXPECT_EQ(clamp_step(step, 0.2), 0.2);
  EXPECT_DOUBLE_EQ(step[0], 0.05);
  EXPECT_DOUBLE_EQ(step[4], 0.2);
  EXPECT_EQ(max_atom_norm(std::vector<double>{}), 0.0);
  EXPECT_EQ(max_atom_norm(std::vector<double>{kNaN, 0, 0, 3, 4, 0, 100}), 5.0);  // NaN and the partial triple skipped
  std::vector<double> with_tail{3, 4, 0, 10};
  EXPECT_EQ(clamp_step(with_tail, 1.0), 1.0);
  EXPECT_DOUBLE_EQ(with_tail[3], 2.0);  // the trailing partial triple is scaled too
}

TEST(Buffers, DynamicsLoopHelpers) {
  std::vector<Vec3> out{Vec3{9, 9, 9}};
  fill_momenta_buffer(std::vector<Vec3>{Vec3{1, 2, 3}, Vec3{1, 1, 1}}, std::vector<double>{2}, out);
  EXPECT_EQ(out, (std::vector<Vec3>{Vec3{2, 4, 6}}));
  std::vector<double> flat(10, 5.0);
  flatten_vectors_into(std::vector<Vec3>{Vec3{1, 2, 3}}, flat);
  EXPECT_EQ(flat, (std::vector<double>{1, 2, 3}));
  copy_vectors_into(std::vector<Vec3>{Vec3{4, 5, 6}, Vec3{7, 8, 9}}, out);
  EXPECT_EQ(out.size(), 2u);
  NativeAtoms a = water();
  ASSERT_TRUE(set_positions_angstrom(a, std::vector<Vec3>(3, Vec3{1, 0, 0})));
  EXPECT_EQ(a.structure.positions[0][0], 1.8897261245650618);
}

}  // namespace
}  // namespace zephra
