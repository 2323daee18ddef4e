// The Python surface of calculator classes whose engines are stood in by small native calculators,
// in an embedded interpreter with zephra._core built in: the electronic-state document, spectrum
// getters and densities of states of a canned two-spin, two-k-point spectrum (in place of the
// tight-binding engine), and QC.kernel handing an initial density to a quantum-chemistry stand-in.
#include <gtest/gtest.h>

#include <string>

#include "binding.hpp"
#include "zephra/calculators/calculator.hpp"
#include "zephra/calculators/factory.hpp"
#include "zephra/core/native_atoms.hpp"
#include "zephra/settings/electronic_spectrum.hpp"

extern "C" PyObject* PyInit__core(void);

namespace zephra::py {
namespace {

bool g_with_occupations = true;

// Two spins, two k-points (weights 0.25 and 0.75), three bands; two AOs. Energies in eV.
class CannedSpectrum final : public Calculator {
 public:
  std::string_view name() const override { return "CannedSpectrum"; }
  std::vector<std::string> implemented_properties() const override { return {"energy"}; }
  CalcResult<CalcResults> calculate(const NativeAtoms&, std::span<const std::string>) override {
    CalcResults r;
    r.energy = -1.0;
    return r;
  }
  CalcResult<EigenSpectrum> electronic_spectrum(const NativeAtoms&) override {
    SpectrumArray e{{2, 2, 3}, {-5.0, -1.0, 2.0, -4.5, -0.5, 2.5, -4.0, -1.5, 3.0, -3.5, 0.5, 3.5}};
    std::optional<SpectrumArray> occ;
    if (g_with_occupations) occ = SpectrumArray{{2, 2, 3}, {1, 1, 0, 1, 0.5, 0, 1, 1, 0, 1, 0, 0}};
    return build_eigen_spectrum(e, occ, {0.25, 0.75});
  }
  CalcResult<ElectronicMatrices> electronic_matrices(const NativeAtoms&) override {
    ElectronicMatrices m;
    m.overlap = {Array2{2, 2, {1.0, 0.1, 0.1, 1.0}}, Array2{2, 2, {1.0, 0.2, 0.2, 1.0}}};
    for (int i = 0; i < 4; ++i) m.density.push_back(Array2{2, 2, {1.0 + i, 0.5, 0.5, 2.0 - i}});
    for (int i = 0; i < 4; ++i) m.coefficients.push_back(Array2{2, 3, {1.0, 0.0, 0.3 * i, 0.0, 1.0, -0.3 * i}});
    m.kpoints_scaled = {{0.0, 0.0, 0.0}, {0.5, 0.0, 0.0}};
    return m;
  }
};

CalcResult<CalculatorPtr> canned_builder(const CalcSpec&, const NativeAtoms&) {
  return CalculatorPtr(std::make_unique<CannedSpectrum>());
}

// Records the initial densities it is handed; its energy (Hartree) is minus the sum of their
// traces, so a test sees which density the next SCF started from. Densities with a negative
// trace are refused.
struct SeenDensities {
  int calculations = 0;
  int builds = 0;
  std::vector<Array2> blocks;
  std::size_t atoms = 0;
};
SeenDensities g_seen;

class InitialDensityStandIn final : public Calculator {
 public:
  std::string_view name() const override { return "InitialDensityStandIn"; }
  std::vector<std::string> implemented_properties() const override { return {"energy"}; }
  CalcResult<CalcResults> calculate(const NativeAtoms&, std::span<const std::string>) override {
    ++g_seen.calculations;
    CalcResults r;
    for (const Array2& b : g_seen.blocks)
      for (std::size_t i = 0; i < b.rows; ++i) r.energy -= b(i, i);
    return r;
  }
  CalcResult<void> set_initial_density(const NativeAtoms& atoms, std::vector<Array2> blocks) override {
    for (const Array2& b : blocks) {
      double trace = 0.0;
      for (std::size_t i = 0; i < b.rows; ++i) trace += b(i, i);
      if (trace < 0.0) return make_err(CalcError::invalid_input("initial density has a negative trace"));
    }
    g_seen.blocks = std::move(blocks);
    g_seen.atoms = atoms.atom_count();
    return {};
  }
};

CalcResult<CalculatorPtr> density_builder(const CalcSpec&, const NativeAtoms&) {
  ++g_seen.builds;
  return CalculatorPtr(std::make_unique<InitialDensityStandIn>());
}

class EngineStandIns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    PyImport_AppendInittab("_zephra_core_builtin", &PyInit__core);
    Py_InitializeEx(0);
    ASSERT_TRUE(run("import numpy as np\n"
                    "from ase.build import molecule\n"
                    "from _zephra_core_builtin import QC, XTB\n"
                    "from ase import Atoms\n"));
    // After the module registered its own builders.
    register_engine_builder(2, &canned_builder);
    register_engine_builder(4, &density_builder);
  }

  // Compiles and runs code in __main__; false (with the traceback printed) when it raises.
  static bool run(const std::string& code) {
    PyObject* globals = PyModule_GetDict(PyImport_AddModule("__main__"));
    PyRef compiled = PyRef::steal(Py_CompileString(code.c_str(), "<test>", Py_file_input));
    PyRef r = compiled ? PyRef::steal(PyEval_EvalCode(compiled.get(), globals, globals)) : PyRef();
    if (!r) PyErr_Print();
    return static_cast<bool>(r);
  }
};

TEST_F(EngineStandIns, CarriesTheSpectrumAndMatricesInOrder) {
  g_with_occupations = true;
  EXPECT_TRUE(run(R"(
calc = XTB()
doc = calc.get_electronic_state(molecule("H2O"))
assert list(doc) == ["schema", "energy_unit", "axes", "eigenvalues", "occupations", "kpoint_weights", "fermi_level",
                     "number_of_spins", "number_of_kpoints", "number_of_bands", "electron_count", "converged", "overlap",
                     "density", "coefficients", "kpoints_scaled", "matrix_convention"], list(doc)
assert doc["schema"] == "zephra-electronic-state-v1" and doc["energy_unit"] == "eV"
assert doc["axes"] == ("spin", "kpoint", "band")
e = np.array([-5.0, -1.0, 2.0, -4.5, -0.5, 2.5, -4.0, -1.5, 3.0, -3.5, 0.5, 3.5]).reshape(2, 2, 3)
occ = np.array([1, 1, 0, 1, 0.5, 0, 1, 1, 0, 1, 0, 0], dtype=float).reshape(2, 2, 3)
assert doc["eigenvalues"].dtype == np.float64 and np.array_equal(doc["eigenvalues"], e)
assert np.array_equal(doc["occupations"], occ)
assert np.array_equal(doc["kpoint_weights"], [0.25, 0.75])
# Highest occupied: -0.5 eV (spin 0, k 1, band 1); lowest empty: 0.5 eV (spin 1, k 1, band 1).
assert doc["fermi_level"] == 0.0, doc["fermi_level"]
assert (doc["number_of_spins"], doc["number_of_kpoints"], doc["number_of_bands"]) == (2, 2, 3)
assert doc["electron_count"] == (occ * np.array([0.25, 0.75])[None, :, None]).sum() == 2.875
assert doc["converged"] is True
assert doc["overlap"].dtype == np.complex128 and doc["overlap"].shape == (2, 2, 2)
assert np.array_equal(doc["overlap"][1], [[1.0, 0.2], [0.2, 1.0]]) and not doc["overlap"].imag.any()
assert doc["density"].shape == (2, 2, 2, 2) and doc["density"][1, 0, 0, 0] == 3.0
assert doc["coefficients"].shape == (2, 2, 2, 3) and doc["coefficients"][1, 1, 1, 2] == -0.3 * 3
assert doc["kpoints_scaled"].dtype == np.float64 and np.array_equal(doc["kpoints_scaled"], [[0, 0, 0], [0.5, 0, 0]])
assert doc["matrix_convention"] == "AO coefficients and spin-resolved density; overlap dimensionless; axes retained"
# Copies: changing one document changes neither the next one nor the engine's state.
doc["eigenvalues"][0, 0, 0] = 99.0
assert calc.get_electronic_state(matrices=False)["eigenvalues"][0, 0, 0] == -5.0
assert "overlap" not in calc.get_electronic_state(matrices=False)
)"));
}

TEST_F(EngineStandIns, SpectrumGettersReadTheSameState) {
  g_with_occupations = true;
  EXPECT_TRUE(run(R"(
calc = XTB()
calc.get_potential_energy(molecule("H2O"))
assert np.array_equal(calc.get_eigenvalues(kpt=1, spin=1), [-3.5, 0.5, 3.5])
assert np.array_equal(calc.get_occupation_numbers(kpt=1, spin=0), [1.0, 0.5, 0.0])
assert np.array_equal(calc.get_k_point_weights(), [0.25, 0.75])
assert calc.get_number_of_spins() == 2 and calc.get_number_of_bands() == 3 and calc.get_fermi_level() == 0.0
try:
    calc.get_occupation_numbers(kpt=2, spin=0)
    raise AssertionError("no error")
except ValueError as e:
    assert str(e) == "invalid input: occupation indices out of bounds: spin=0, kpoint=2", str(e)
dos = calc.get_dos(width=0.2, window=(-1.0, 1.0), npts=5)
assert np.allclose(dos["dos"], dos["spin_dos"].sum(axis=0))
)"));
}

TEST_F(EngineStandIns, NeedsOccupationsForTheElectronCount) {
  g_with_occupations = false;
  EXPECT_TRUE(run(R"(
calc = XTB()
try:
    calc.get_electronic_state(molecule("H2O"), matrices=False)
    raise AssertionError("no error")
except ValueError as e:
    assert str(e) == "calculator did not return requested property: occupation numbers", str(e)
# Without occupations the frontier states come from the sign of the energy: -0.5 and 0.5 eV.
assert calc.get_fermi_level() == 0.0
)"));
  g_with_occupations = true;
}

TEST_F(EngineStandIns, KernelStartsANewScfFromTheGivenDensity) {
  g_seen = SeenDensities{};
  EXPECT_TRUE(run(R"(
HARTREE_EV = 27.211386245988
water = molecule("H2O")
calc = QC()
assert calc.kernel(water, dm0=np.diag([1.0, 2.0])) == -3.0 * HARTREE_EV
first = calc.results
# Without dm0 the cached energy of unchanged atoms is returned.
assert calc.kernel(water) == -3.0 * HARTREE_EV and calc.results is first
# With dm0 a new SCF runs even for unchanged atoms; (2, n, n) is alpha then beta.
assert calc.kernel(dm0=np.array([np.eye(2), 3 * np.eye(2)])) == -8.0 * HARTREE_EV
assert calc.results is not first and calc.get_potential_energy() == -8.0 * HARTREE_EV
)"));
  EXPECT_EQ(g_seen.builds, 1);
  EXPECT_EQ(g_seen.calculations, 2);
  ASSERT_EQ(g_seen.blocks.size(), 2u);
  EXPECT_EQ(g_seen.blocks[1], (Array2{2, 2, {3.0, 0.0, 0.0, 3.0}}));
  EXPECT_EQ(g_seen.atoms, 3u);
}

TEST_F(EngineStandIns, RefusedInitialDensityChangesNothing) {
  g_seen = SeenDensities{};
  EXPECT_TRUE(run(R"(
calc = QC()
energy = calc.get_potential_energy(molecule("H2O"))
before = calc.results
try:
    calc.kernel(dm0=-np.eye(4))
    raise AssertionError("no error")
except ValueError as e:
    assert str(e) == "invalid input: initial density has a negative trace", str(e)
assert calc.results is before and calc.kernel() == energy
)"));
  EXPECT_EQ(g_seen.calculations, 1);
  EXPECT_TRUE(g_seen.blocks.empty());
}

}  // namespace
}  // namespace zephra::py
