#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zephra/core/native_atoms.hpp"
#include "zephra/settings/dft_u.hpp"
#include "zephra/settings/engine_checks.hpp"
#include "zephra/settings/gpu_adapter.hpp"
#include "zephra/settings/kmesh.hpp"
#include "zephra/settings/scf_settings.hpp"

namespace zephra {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(ScfSettings, PresetsDifferOnlyWhereDocumented) {
  ScfSettings r = ScfSettings::robust_preset();
  EXPECT_EQ(r.max_cycles, 256u);
  EXPECT_EQ(r.initial_guess, InitialGuess::CoreHamiltonian);
  EXPECT_NE(r, ScfSettings::default_preset());
  ScfSettings d = ScfSettings::default_preset();
  d.max_cycles = 256, d.energy_tolerance = 1e-8, d.fock_damping = 0.2, d.level_shift = 0.25, d.diis_start = 3;
  d.initial_guess = InitialGuess::CoreHamiltonian;
  EXPECT_EQ(d, r);
  ScfSettings a, b;
  a.energy_tolerance = b.energy_tolerance = kNaN;
  EXPECT_NE(a, b);  // IEEE equality
}

TEST(ScfSettings, ValidationOrderAndTexts) {
  struct Case {
    void (*edit)(ScfSettings&);
    const char* text;
  };
  const Case cases[] = {
      {[](ScfSettings&) {}, ""},
      {[](ScfSettings& s) { s.energy_tolerance = -1.0; }, "SCF energy_tolerance must be positive and finite, got -1"},
      {[](ScfSettings& s) { s.energy_tolerance = 0.0; }, "SCF energy_tolerance must be positive and finite, got 0"},
      {[](ScfSettings& s) { s.density_tolerance = kInf; }, "SCF density_tolerance must be positive and finite, got inf"},
      {[](ScfSettings& s) { s.fock_damping = kNaN; }, "SCF fock_damping must be finite, got NaN"},
      {[](ScfSettings& s) { s.level_shift = -kInf; }, "SCF level_shift must be finite, got -inf"},
      {[](ScfSettings& s) { s.diis_size = 1; }, "SCF diis_size must be 0 or at least 2"},
      {[](ScfSettings& s) { s.diis_size = 0; }, ""},
      {[](ScfSettings& s) { s.diis_damp = kNaN; }, "SCF diis_damp must be finite, got NaN"},
      {[](ScfSettings& s) { s.coulomb_workers = 0; }, "SCF coulomb_workers must be at least 1 when set"},
      {[](ScfSettings& s) { s.density_fitting_metric_regularization = MetricRegularization{-0.0, 0.0}; }, ""},
      {[](ScfSettings& s) { s.density_fitting_metric_regularization = MetricRegularization{-1e-9, kNaN}; },
       "SCF density_fitting_metric_regularization.relative must be non-negative and finite, got -0.000000001"},
      {[](ScfSettings& s) { s.density_fitting_metric_regularization = MetricRegularization{1e-12, kInf}; },
       "SCF density_fitting_metric_regularization.absolute must be non-negative and finite, got inf"},
      // The first failing check wins.
      {[](ScfSettings& s) { s.diis_size = 1, s.energy_tolerance = kNaN; },
       "SCF energy_tolerance must be positive and finite, got NaN"},
  };
  for (const Case& c : cases) {
    ScfSettings s;
    c.edit(s);
    auto r = validate_scf_settings(s);
    if (std::string(c.text).empty()) EXPECT_TRUE(r.has_value());
    else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.text);
    }
  }
}

TEST(KMesh, DimensionsAndPointCount) {
  EXPECT_TRUE(check_kmesh_dimensions({1, 2, 3}).has_value());
  EXPECT_EQ(check_kmesh_dimensions({4, 4, 0}).error(), "KMesh dimensions must be >= 1, got [4, 4, 0]");
  EXPECT_EQ(kmesh_point_count({2, 3, 4}).value(), 24u);
  std::uint64_t big = std::uint64_t{1} << 32;
  EXPECT_EQ(kmesh_point_count({big, big, 2}).error(), "k-point mesh [4294967296, 4294967296, 2] overflows usize");
}

TEST(KMesh, FromDensity) {
  constexpr double kBohrPerAngstrom = 1.8897261245650618;
  auto cubic = [&](double a, double b, double c) {
    return std::array<std::array<double, 3>, 3>{{{a * kBohrPerAngstrom, 0, 0}, {0, b * kBohrPerAngstrom, 0}, {0, 0, c * kBohrPerAngstrom}}};
  };
  // 15 / 5.43 = 2.76 -> 3 per axis; a 20 angstrom axis gets one point (never below one).
  EXPECT_EQ(kmesh_from_density(cubic(5.43, 5.43, 5.43), 15.0).value(), (std::array<std::uint64_t, 3>{3, 3, 3}));
  EXPECT_EQ(kmesh_from_density(cubic(5.43, 20.0, 100.0), 15.0).value(), (std::array<std::uint64_t, 3>{3, 1, 1}));
  // A vast density saturates instead of wrapping.
  EXPECT_EQ(kmesh_from_density(cubic(1.0, 1.0, 1.0), 1e300).value()[0], std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(kmesh_from_density(cubic(5.0, 0.0, 5.0), 15.0).error(), "periodic QC lattice vector 1 has invalid length 0 angstrom");
  EXPECT_EQ(kmesh_from_density(cubic(kInf, 1.0, 1.0), 15.0).error(), "periodic QC lattice vector 0 has invalid length inf angstrom");
}

TEST(DftU, ValidationOrder) {
  struct Case {
    DftU map;
    const char* text;
  };
  const Case cases[] = {
      {{}, "dft_u must name at least one element, as {\"Fe\": {\"3d\": 4.0}}"},
      {{{"Fe", {}}}, "dft_u[\"Fe\"] must name at least one shell, as {\"3d\": 4.0}"},
      {{{"Ni", {{"3d", 6.0}}}, {"Fe", {}}}, "dft_u[\"Fe\"] must name at least one shell, as {\"3d\": 4.0}"},
      {{{"Fe", {{"3d", kInf}}}, {"Ni", {}}}, "dft_u[\"Fe\"][\"3d\"] must be finite, got inf"},
      {{{"Fe", {{"3d", kNaN}}}}, "dft_u[\"Fe\"][\"3d\"] must be finite, got NaN"},
      {{{"Fe", {{"3d", -1.0}}}}, ""},
  };
  for (const Case& c : cases) {
    auto r = validate_dft_u(c.map);
    if (std::string(c.text).empty()) EXPECT_TRUE(r.has_value());
    else EXPECT_EQ(r.error(), c.text);
  }
}

TEST(GpuAdapter, SelectorForms) {
  struct Case {
    const char* text;
    const char* described;  // or the error display
  };
  const Case cases[] = {
      {"0", "index 0"},
      {" +12 ", "index 12"},
      {"PCI:0000:01:00.0", "pci:0000:01:00.0"},
      {"pci:  ABC ", "pci:abc"},
      {"RTX 4090", "name \"RTX 4090\""},
      {"99999999999999999999999", "name \"99999999999999999999999\""},
      {"-1", "name \"-1\""},
      {"   ", "invalid input: GPU adapter selector is empty; use an enumeration index, pci:<bus-id>, or a name substring"},
      {"pci:", "invalid input: PCI GPU adapter selector is empty; expected pci:<bus-id>"},
  };
  for (const Case& c : cases) {
    auto r = parse_adapter_selector(c.text);
    EXPECT_EQ(r ? r.value().describe() : r.error().display(), c.described) << c.text;
  }
}

TEST(GpuAdapter, EmptyInventoryRefusesEveryGpuRequest) {
  EXPECT_TRUE(list_gpu_adapters().value().empty());
  EXPECT_EQ(require_hardware_adapter(nullptr).error().display(),
            "invalid input: device='gpu' requires a hardware GPU; no hardware adapter is visible");
  AdapterSelector s = parse_adapter_selector("0").value();
  EXPECT_EQ(require_hardware_adapter(&s).error().display(), "invalid input: GPU adapter selector index 0 matched no adapter");
}

NativeAtoms atoms_with(Pbc pbc, bool cell) {
  NativeAtoms a = NativeAtoms::from_symbols_and_positions({"H", "H"}, {{0, 0, 0}, {1.4, 0, 0}}).value();
  if (cell) a.set_cell(Mat3{{{10, 0, 0}, {0, 10, 0}, {0, 0, 10}}}, pbc);
  else a.pbc = pbc;
  return a;
}

TEST(EngineChecks, TightBindingStructureRules) {
  struct Case {
    Pbc pbc;
    bool cell;
    const char* text;
  };
  const Case cases[] = {
      {{false, false, false}, false, ""},
      {{true, false, false}, true, ""},
      {{true, true, false}, true, ""},
      {{true, true, true}, true, ""},
      {{false, true, false}, true, "invalid input: XTB cannot encode periodic-axis mask [false, true, false]"},
      {{true, false, true}, true, "invalid input: XTB cannot encode periodic-axis mask [true, false, true]"},
      {{true, false, false}, false, "invalid input: periodic XTB calculations require a cell"},
  };
  for (const Case& c : cases) {
    auto r = check_xtb_structure(atoms_with(c.pbc, c.cell));
    if (std::string(c.text).empty()) EXPECT_TRUE(r.has_value());
    else EXPECT_EQ(r.error().display(), c.text);
  }
}

TEST(EngineChecks, FactoryBranchesRefuseBeforeReportingTheMissingEngine) {
  register_engine_precheck_builders();
  NativeAtoms molecule = atoms_with({false, false, false}, false);
  NativeAtoms slab_y = atoms_with({false, true, false}, true);
  struct Case {
    CalcSpec spec;
    const NativeAtoms* atoms;
    const char* text;
  };
  const Case cases[] = {
      {XtbSpec{}, &molecule, "invalid input: backend unavailable: the tight-binding (xTB) engine is not part of this build"},
      {XtbSpec{}, &slab_y, "invalid input: XTB cannot encode periodic-axis mask [false, true, false]"},
      {XtbSpec{"gxtb", {}, {}, "gpu", std::string("")}, &molecule,
       "invalid input: GPU adapter selector is empty; use an enumeration index, pci:<bus-id>, or a name substring"},
      {XtbSpec{"gxtb", {}, {}, "gpu", {}}, &molecule,
       "invalid input: device='gpu' requires a hardware GPU; no hardware adapter is visible"},
      {XtbSpec{"gfn2", {}, {}, "gpu", {}}, &molecule, "XTB GPU device/adapter selection is available only for method='gxtb'"},
      {MlipSpec{"/nonexistent/model.zip", "nequix", "cpu", {}}, &molecule,
       "invalid input: failed to load nequix model /nonexistent/model.zip: No such file or directory"},
      {MlipSpec{"/nonexistent/model.zip", "mace", "cpu", {}}, &molecule,
       "unsupported runtime 'mace'. expected one of: nequix|nequip|equiformer"},
      {MlipSpec{"/dev/null", "nequip", "gpu", {}}, &molecule,
       "invalid input: device='gpu' requires a hardware GPU; no hardware adapter is visible"},
      {MlipSpec{"/dev/null", "nequip", "cpu", {}}, &molecule,
       "invalid input: backend unavailable: the machine-learned potential (MLIP) engine is not part of this build"},
  };
  for (const Case& c : cases) {
    auto r = build_native_calculator(c.spec, *c.atoms, nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), c.text);
  }
}

}  // namespace
}  // namespace zephra
