#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zephra/core/native_atoms.hpp"
#include "zephra/settings/engine_checks.hpp"
#include "zephra/settings/qc_periodic_settings.hpp"
#include "zephra/settings/qc_settings.hpp"
#include "zephra/settings/wavefunction_format.hpp"

namespace zephra {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kBohrPerAngstrom = 1.0 / 0.52917721092;

QcPeriodicSettings pbe() { return default_periodic_settings("PBE").value(); }

TEST(QcPeriodicSettings, DefaultsFollowTheFunctionalFamily) {
  QcPeriodicSettings s = pbe();
  EXPECT_TRUE(s.periodic);
  EXPECT_EQ(s.basis, "gth-dzvp-molopt-sr");
  EXPECT_EQ(s.pseudopotential, "gth-pbe");
  EXPECT_EQ(s.energy_cutoff, 100.0);
  EXPECT_EQ(s.kpoint_density, 15.0);
  EXPECT_EQ(s.precision, 1e-8);
  EXPECT_EQ(s.displacement, 0.001);
  EXPECT_EQ(s.strain, 0.001);
  EXPECT_EQ(s.derivative_mode, DerivativeMode::Automatic);
  EXPECT_EQ(s.numerical_integrator, NumericalIntegrator::Knumint);
  EXPECT_FALSE(s.mesh || s.kpoints || s.smearing || s.dft_u);
  EXPECT_EQ(default_periodic_settings("lda").value().pseudopotential, "gth-pade");
  EXPECT_EQ(default_periodic_settings("r2SCAN").value().pseudopotential, "gth-pbe");
  EXPECT_EQ(default_periodic_settings("B3LYP").error().display(),
            "unsupported: XC functional \"B3LYP\" is not in the ASE qc method matrix");
}

TEST(QcPeriodicSettings, ValidationOrderAndTexts) {
  struct Case {
    void (*edit)(QcPeriodicSettings&);
    const char* text;
  };
  const Case cases[] = {
      {[](QcPeriodicSettings&) {}, ""},
      {[](QcPeriodicSettings& s) { s.energy_cutoff = 0.0; }, "energy_cutoff must be positive and finite, got 0"},
      {[](QcPeriodicSettings& s) { s.energy_cutoff = -0.0; }, "energy_cutoff must be positive and finite, got -0"},
      {[](QcPeriodicSettings& s) { s.energy_cutoff = 5e-324; }, ""},
      {[](QcPeriodicSettings& s) { s.kpoint_density = kInf; }, "kpoint_density must be positive and finite, got inf"},
      {[](QcPeriodicSettings& s) { s.precision = -1e-10; }, "precision must be positive and finite, got -0.0000000001"},
      {[](QcPeriodicSettings& s) { s.displacement = kNaN; }, "displacement must be positive and finite, got NaN"},
      {[](QcPeriodicSettings& s) { s.strain = -kInf; }, "strain must be positive and finite, got -inf"},
      {[](QcPeriodicSettings& s) { s.mesh = std::array<std::uint64_t, 3>{24, 0, 24}; }, "mesh must contain three positive integers"},
      {[](QcPeriodicSettings& s) { s.kpoints = KPointsSpec{std::array<std::uint64_t, 3>{0, 4, 4}}; },
       "kpoints must contain three positive integers"},
      {[](QcPeriodicSettings& s) {
         KMeshSpec k;
         k.size = {4, 4, 0};
         s.kpoints = KPointsSpec{k};
       },
       "kpoints must contain three positive integers"},
      {[](QcPeriodicSettings& s) { s.smearing = SmearingSettings{0.0, SmearingMethod::Fermi, {}, false}; },
       "smearing sigma must be positive and finite, got 0"},
      {[](QcPeriodicSettings& s) { s.smearing = SmearingSettings{0.01, SmearingMethod::Gaussian, kNaN, false}; },
       "smearing chemical_potential must be finite, got NaN"},
      {[](QcPeriodicSettings& s) { s.smearing = SmearingSettings{0.01, SmearingMethod::Gaussian, -0.2, true}; }, ""},
      {[](QcPeriodicSettings& s) { s.dft_u = DftU{}; }, "dft_u must name at least one element"},
      {[](QcPeriodicSettings& s) { s.numerical_integrator = NumericalIntegrator::Multigrid; }, ""},
      {[](QcPeriodicSettings& s) {
         s.numerical_integrator = NumericalIntegrator::Multigrid;
         s.dft_u = DftU{{"Fe", {{"3d", 4.0}}}};
       },
       "numerical_integrator=\"multigrid\" cannot be combined with dft_u: "},
      // The first failing check wins.
      {[](QcPeriodicSettings& s) { s.strain = 0.0, s.energy_cutoff = kNaN, s.mesh = std::array<std::uint64_t, 3>{}; },
       "energy_cutoff must be positive and finite, got NaN"},
  };
  for (const Case& c : cases) {
    QcPeriodicSettings s = pbe();
    c.edit(s);
    auto r = validate_periodic_settings(s);
    if (std::string(c.text).empty()) EXPECT_TRUE(r.has_value()) << r.error();
    else EXPECT_EQ(r.error().substr(0, std::string(c.text).size()), c.text);
  }
}

TEST(QcPeriodicSettings, ValidationStoresPlainDimensionsAsAGammaMesh) {
  QcPeriodicSettings s = pbe();
  s.kpoints = KPointsSpec{std::array<std::uint64_t, 3>{4, 3, 2}};
  QcPeriodicSettings v = validate_periodic_settings(s).value();
  ASSERT_TRUE(std::holds_alternative<KMeshSpec>(*v.kpoints));
  KMeshSpec expected;
  expected.size = {4, 3, 2};
  EXPECT_EQ(std::get<KMeshSpec>(*v.kpoints), expected);
  // A full mesh is kept as given.
  expected.centering = KMeshCentering::MonkhorstPack;
  expected.symmetry = KMeshSymmetry::TimeReversal;
  s.kpoints = KPointsSpec{expected};
  EXPECT_EQ(std::get<KMeshSpec>(*validate_periodic_settings(s).value().kpoints), expected);
}

NativeAtoms cubic(double a_angstrom, Pbc pbc, bool cell = true) {
  NativeAtoms atoms = NativeAtoms::from_symbols_and_positions({"Si", "Si"}, {{0, 0, 0}, {2.5, 2.5, 2.5}}).value();
  const double a = a_angstrom * kBohrPerAngstrom;
  if (cell) atoms.set_cell(Mat3{{{a, 0, 0}, {0, a, 0}, {0, 0, a}}}, pbc);
  else atoms.pbc = pbc;
  return atoms;
}

TEST(QcPeriodicRun, KPointMeshFromTheDensityOrTheExplicitMesh) {
  QcPeriodicRun run = resolve_periodic_run(pbe(), cubic(5.43, {true, true, true})).value();
  KMeshSpec derived;
  derived.size = {3, 3, 3};
  derived.centering = KMeshCentering::MonkhorstPack;
  EXPECT_EQ(run.kpoints, derived);
  EXPECT_FALSE(run.mesh.has_value());
  EXPECT_EQ(resolve_periodic_run(pbe(), cubic(20.0, {true, true, true})).value().kpoints.size,
            (std::array<std::uint64_t, 3>{1, 1, 1}));

  QcPeriodicSettings s = pbe();
  s.kpoints = KPointsSpec{std::array<std::uint64_t, 3>{2, 2, 2}};
  s.mesh = std::array<std::uint64_t, 3>{30, 30, 30};
  s.dft_u = DftU{{"Fe", {{"3d", 4.0}}}};
  run = resolve_periodic_run(s, cubic(5.43, {true, true, true})).value();
  KMeshSpec plain;
  plain.size = {2, 2, 2};
  EXPECT_EQ(run.kpoints, plain);
  EXPECT_EQ(run.mesh, s.mesh);
  ASSERT_EQ(run.dft_u.size(), 1u);
  EXPECT_EQ(run.dft_u[0], (std::pair<std::string, double>{"Fe 3d", 4.0}));
  EXPECT_EQ(run.dft_u_reference_basis, "MINAO");
}

TEST(QcPeriodicRun, StructureAndNumberRefusals) {
  QcPeriodicSettings explicit_sampling = pbe();
  explicit_sampling.kpoints = KPointsSpec{std::array<std::uint64_t, 3>{2, 2, 2}};
  explicit_sampling.mesh = std::array<std::uint64_t, 3>{20, 20, 20};
  QcPeriodicSettings bad_cutoff = explicit_sampling;
  bad_cutoff.energy_cutoff = -5.5;
  QcPeriodicSettings bad_density = pbe();
  bad_density.kpoint_density = kNaN;
  NativeAtoms bulk = cubic(5.43, {true, true, true});
  NativeAtoms slab = cubic(5.43, {true, true, false});
  NativeAtoms no_cell = cubic(5.43, {true, true, true}, false);
  NativeAtoms flat = bulk;
  flat.set_cell(Mat3{{{10, 0, 0}, {0, 0, 0}, {0, 0, 10}}}, {true, true, true});
  struct Case {
    const QcPeriodicSettings* settings;
    const NativeAtoms* atoms;
    const char* text;
  };
  const Case cases[] = {
      {&bad_cutoff, &bulk, "invalid input: periodic QC energy cutoff must be positive and finite, got -5.5"},
      {&bad_density, &bulk, "invalid input: periodic QC k-point density must be positive and finite, got NaN"},
      {&explicit_sampling, &slab, "invalid input: periodic QC defaults require three-dimensional periodicity"},
      {&explicit_sampling, &no_cell, "invalid input: periodic QC defaults require a cell"},
      {&explicit_sampling, &flat, "invalid input: periodic QC lattice vector 1 has invalid length 0 angstrom"},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_periodic_run(*c.settings, *c.atoms).error().display(), c.text);
}

TEST(QcPeriodicRun, FactoryChecksTheStructureOnEveryBuild) {
  register_engine_precheck_builders();
  QcSettings q;
  q.periodic = pbe();
  QcSpec spec{{}, {}, std::make_shared<const QcSettings>(q)};
  EXPECT_EQ(build_native_calculator(spec, cubic(5.43, {true, true, true}), nullptr).error().display(),
            "invalid input: backend unavailable: the periodic quantum-chemistry (QC) engine is not part of this build");
  EXPECT_EQ(build_native_calculator(spec, cubic(5.43, {true, false, true}), nullptr).error().display(),
            "invalid input: periodic QC defaults require three-dimensional periodicity");
}

TEST(WavefunctionFormat, NamesFoldCaseButAreNotTrimmed) {
  struct Case {
    const char* name;
    std::optional<WavefunctionFormat> format;
  };
  const Case cases[] = {
      {"hdf5", WavefunctionFormat::Hdf5}, {"H5", WavefunctionFormat::Hdf5},     {"Chk", WavefunctionFormat::Hdf5},
      {"MOLDEN", WavefunctionFormat::Molden}, {"Mol", WavefunctionFormat::Molden}, {"wFn", WavefunctionFormat::Wfn},
      {" hdf5", std::nullopt},            {"xyz", std::nullopt},                {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = parse_wavefunction_format(c.name);
    if (c.format) EXPECT_EQ(r.value(), *c.format) << c.name;
    else EXPECT_FALSE(r.has_value()) << c.name;
  }
  EXPECT_EQ(parse_wavefunction_format(" hdf5").error().display(),
            "invalid input: unknown wavefunction format \" hdf5\"; supported names are hdf5, molden, wfn");
  EXPECT_EQ(parse_wavefunction_format("a\"b").error().display(),
            "invalid input: unknown wavefunction format \"a\\\"b\"; supported names are hdf5, molden, wfn");
}

}  // namespace
}  // namespace zephra
