// The Python callback calculator driven from native code, as the drivers drive it: an embedded
// interpreter with zephra._core built in, ASE's EMT behind the adapter attribute, and plain
// Python calculators following the zephra Atoms protocol.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "py_calculators.hpp"
#include "zephra/calculators/factory.hpp"
#include "zephra/core/native_atoms.hpp"
#include "zephra/core/units.hpp"

extern "C" PyObject* PyInit__core(void);

namespace zephra::py {
namespace {

class PythonCallback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Built in under a top-level name: the statics this test reads are those of its own copy of
    // the module, not of the installed extension.
    PyImport_AppendInittab("_zephra_core_builtin", &PyInit__core);
    Py_InitializeEx(0);
    run("import numpy as np\n"
        "import _zephra_core_builtin\n"
        "from ase import Atoms\n"
        "from ase.calculators.emt import EMT\n");
  }

  static PyObject* globals() { return PyModule_GetDict(PyImport_AddModule("__main__")); }

  // Compiles and runs code in __main__ (the limited API has no PyRun_String).
  static PyRef exec(const std::string& code, int mode) {
    PyRef compiled = PyRef::steal(Py_CompileString(code.c_str(), "<test>", mode));
    if (!compiled) return compiled;
    return PyRef::steal(PyEval_EvalCode(compiled.get(), globals(), globals()));
  }
  static void run(const std::string& code) {
    PyRef r = exec(code, Py_file_input);
    if (!r) {
      PyErr_Print();
      FAIL() << "python code failed:\n" << code;
    }
  }
  static PyRef eval(const std::string& expr) {
    PyRef r = exec(expr, Py_eval_input);
    if (!r) PyErr_Print();
    return r;
  }
  static double number(const std::string& expr) {
    PyRef r = eval(expr);
    return r ? PyFloat_AsDouble(r.get()) : NAN;
  }

  static CalculatorPtr callback(const std::string& expr) {
    PyRef obj = eval(expr);
    auto c = build_native_calculator(PythonSpec{}, NativeAtoms{}, foreign_python_object(std::move(obj)));
    EXPECT_TRUE(c.has_value());
    return c ? std::move(*c) : nullptr;
  }

  // A distorted Cu4 cluster in a periodic box, in Bohr, as the drivers hand it over.
  static NativeAtoms copper() {
    NativeAtoms a;
    const double b = units::kAngstromToBohr;
    a.structure.atomic_numbers = {29, 29, 29, 29};
    a.structure.positions = {{0, 0, 0}, {2.5 * b, 0.1 * b, 0}, {0.2 * b, 2.4 * b, 0.1 * b}, {1.3 * b, 1.2 * b, 2.1 * b}};
    a.structure.atom_count = 4;
    const double l = 9.0 * b;
    a.structure.lattice = Lattice::from_matrix({{{l, 0, 0}, {0, l, 0}, {0, 0, l}}});
    a.pbc = {true, true, true};
    a.initial_charges.assign(4, 0.0);
    a.initial_magnetic_moments.assign(4, 0.0);
    return a;
  }
};

const std::vector<std::string> kEF = {"energy", "forces"};

TEST_F(PythonCallback, AseEmtBehindTheAdapterGivesEmtsOwnNumbers) {
  run("class Wrapped:\n"
      "    _zephra_ase_calculator = EMT()\n"
      "ref = Atoms('Cu4', positions=[[0,0,0],[2.5,0.1,0],[0.2,2.4,0.1],[1.3,1.2,2.1]], cell=[9,9,9], pbc=True)\n"
      "ref.calc = EMT()\n"
      "ref_e = ref.get_potential_energy(); ref_f = ref.get_forces()\n");
  CalculatorPtr calc = callback("Wrapped()");
  ASSERT_TRUE(calc);
  EXPECT_EQ(calc->name(), "PyCallbackCalculator");
  EXPECT_EQ(calc->backend(), "custom");
  const auto r = calc->calculate(copper(), kEF);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_NEAR(r->energy * units::kHartreeToEv, number("ref_e"), 1e-12 * std::fabs(number("ref_e")));
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 3; ++k)
      EXPECT_NEAR((*r->forces)(i, k) * units::kHartreePerBohrToEvPerAngstrom,
                  number("ref_f[" + std::to_string(i) + "," + std::to_string(k) + "]"), 1e-12);
  EXPECT_EQ(r->energy_terms, std::vector<double>(4, 0.0));
  EXPECT_TRUE(r->converged);
  // Stress is passed to Python but never returned.
  EXPECT_EQ(calc->stress(copper()).error().display(), "calculator did not return requested property: stress");
}

TEST_F(PythonCallback, ZephraProtocolObjectIsCalledWithAZephraAtoms) {
  run("class Counting:\n"
      "    def __init__(self, forces):\n"
      "        self.calls = []; self.results = {}; self.forces = forces\n"
      "    def calculate(self, atoms, properties, system_changes):\n"
      "        self.calls.append((type(atoms).__name__, list(properties), atoms.calc is self, system_changes))\n"
      "        self.results = {'energy': 27.211386245988, 'forces': self.forces}\n"
      "counting = Counting(np.full((4, 3), 51.42206747467393))\n");
  CalculatorPtr calc = callback("counting");
  const auto r = calc->calculate(copper(), std::vector<std::string>{"energy"});
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->energy, 1.0);  // 27.211386245988 eV is exactly one Hartree
  EXPECT_FALSE(r->forces.has_value());
  Array2 buf;
  EXPECT_EQ(*calc->energy_and_forces_into(copper(), buf), 1.0);
  EXPECT_EQ(buf.data, std::vector<double>(12, 1.0));
  EXPECT_EQ(number("len(counting.calls)"), 2.0);
  // Nothing is known of what changed between calls, so the object hears of every change, as ASE's
  // own calculators expect a list here.
  run("changes = ['positions', 'numbers', 'cell', 'pbc', 'initial_charges', 'initial_magmoms']\n");
  PyRef calls = eval("counting.calls == [('Atoms', ['energy'], True, changes), ('Atoms', ['energy', 'forces'], True, changes)]");
  EXPECT_EQ(calls.get(), Py_True);
}

TEST_F(PythonCallback, FailuresNameThePythonException) {
  run("class Bad:\n"
      "    def __init__(self, results): self.given = results; self.results = {}\n"
      "    def calculate(self, atoms, properties, system_changes): self.results = self.given\n");
  const std::pair<std::string, std::string> cases[] = {
      {"Bad({'energy': 1.0, 'forces': [[0.0] * 3] * 4})",
       "invalid input: python calculator failed: AttributeError: 'list' object has no attribute 'ravel'"},
      {"Bad({'energy': 1.0, 'forces': np.zeros(9)})",
       "invalid input: python calculator failed: ValueError: python calculator returned 9 force values for 4 atoms"},
      {"Bad({'forces': np.zeros(12)})", "invalid input: python calculator failed: KeyError: 'energy'"},
  };
  for (const auto& [expr, message] : cases) {
    CalculatorPtr calc = callback(expr);
    const auto r = calc->calculate(copper(), kEF);
    ASSERT_FALSE(r.has_value()) << expr;
    EXPECT_EQ(r.error().display(), message);
    EXPECT_EQ(PyErr_Occurred(), nullptr);
  }
}

TEST_F(PythonCallback, InterruptsPropagateUnchanged) {
  run("class Interrupting:\n"
      "    results = {}\n"
      "    def calculate(self, atoms, properties, system_changes): raise KeyboardInterrupt('stop')\n");
  CalculatorPtr calc = callback("Interrupting()");
  const auto r = calc->calculate(copper(), kEF);
  ASSERT_FALSE(r.has_value());
  PyError e = calc_error_to_py(r.error());
  EXPECT_TRUE(e.is_exactly(PyExc_KeyboardInterrupt));
  EXPECT_EQ(e.message(), "stop");
  // Taken once: the next ordinary failure is a ValueError again.
  EXPECT_TRUE(calc_error_to_py(CalcError::message("x")).is_exactly(PyExc_ValueError));
}

TEST_F(PythonCallback, ObjectWithoutTheAdapterAttributeLeavesNoPendingError) {
  CalculatorPtr calc = callback("object()");
  ASSERT_TRUE(calc);
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

}  // namespace
}  // namespace zephra::py
