// The Python calculator classes' shared state and method surface, the Python callback calculator
// and the reading of ASE-style atoms objects. The other calculator classes (DFTD3, XTB, MLIP, QC)
// embed a PyCalculator in their record and call add_calculator_surface on their builder:
//
//   struct Dftd3Record { PyCalculator calc; int traverse(visitproc v, void* a) const { return calc.traverse(v, a); }
//                        void clear() { calc.clear(); } };
//   ClassBuilder<Dftd3Record> c; c.constructor<&dftd3_new>(); add_calculator_surface(c); ...
//
// The drivers turn `atoms.calc` into a native calculator with calculator_state_from_object (the five
// classes) or with build_native_calculator(PythonSpec{}, atoms, foreign_python_object(obj)), and
// convert the CalcErrors they receive with calc_error_to_py, which re-raises an interrupt
// (KeyboardInterrupt, SystemExit, ...) that a Python callback raised.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding.hpp"
#include "zephra/calculators/protocol.hpp"

namespace zephra::py {

struct PyCalculator {
  CalculatorState state;
  PyRef results;  // the ASE-style results dict, replaced as a whole after each calculation

  int traverse(visitproc visit, void* arg) const {
    Py_VISIT(results.get());
    return 0;
  }
  void clear() { results.reset(); }
};

// A new state for a class: its spec, name and implemented property names, an empty results dict.
PyResult<PyCalculator> new_py_calculator(CalcSpec spec, std::string_view name, std::vector<std::string> implemented);

// CalcError to the Python exception to raise: a BaseException that a Python callback raised
// during that calculation is raised unchanged; otherwise ValueError with the display text.
PyError calc_error_to_py(const CalcError& e);

// An owned reference to a Python object as the factory's callback argument.
ForeignObjectPtr foreign_python_object(PyRef obj);

// The CalcSpec and shared backend slot of a calculator object of the five classes; TypeError naming
// QC for anything else.
PyResult<std::pair<CalcSpec, SharedBackendSlot>> calculator_state_from_object(PyObject* obj);
// True for an object of the five native calculator classes.
bool is_native_calculator(PyObject* obj);
// Calculators written in Python. An ASE calculator (an instance of ASE's calculator base class) runs
// on an ase.Atoms view of the atoms (positions and cell in Å, masses, initial charges and moments,
// velocities) through its get_property, so ASE's own change check and result cache work; any other
// object is called as calculate(atoms, properties, system_changes) with ASE's full list of changes,
// as nothing is known of what changed. Results are read from the object's `results` afterwards.
PyResult<bool> is_ase_calculator(PyObject* obj);
PyResult<PyRef> ase_atoms_view(const NativeAtoms& atoms);
// Runs `calc` for `names` on an Atoms object (or an ASE-style one); native calculators take the
// atoms as they are.
PyResult<Unit> run_python_calculator(PyObject* calc, PyObject* atoms, const std::vector<std::string>& names);
// Lets another calculator class be found by calculator_state_from_object.
using PyCalculatorProbe = PyCalculator* (*)(PyObject* obj);
void register_calculator_probe(PyCalculatorProbe probe);

// The parameters dict of a spec (the `parameters` getter and `todict`). LennardJones is built
// here; the settings layer registers the builder of the other kinds.
using ParametersDictBuilder = PyResult<PyRef> (*)(const CalcSpec& spec);
void register_parameters_dict_builder(ParametersDictBuilder builder);

// The electronic-state documents (get_electronic_state, get_dos, get_pdos) are built by the
// electronic-state exports, which register their builders here; each receives the calculator, the
// atoms argument (or null) and the method's own arguments, and uses calculated_electronic_spectrum
// and on_calculated_atoms below. Unregistered, a calculator with a spectrum answers "backend
// unavailable".
struct ElectronicStateExports {
  PyResult<PyRef> (*state)(PyCalculator& c, PyObject* atoms, bool matrices) = nullptr;
  PyResult<PyRef> (*dos)(PyCalculator& c, double width, PyObject* window, std::uint64_t npts, PyObject* atoms) = nullptr;
  PyResult<PyRef> (*pdos)(PyCalculator& c, const std::string& grouping, double width, PyObject* window, std::uint64_t npts,
                          PyObject* atoms) = nullptr;
};
void register_electronic_state_exports(const ElectronicStateExports& exports);

// The calculator protocol operations on any atoms argument (own Atoms or ASE-style object).
PyResult<Unit> compute_properties(PyCalculator& c, const NativeAtoms& atoms, const std::vector<std::string>& symbols,
                                  const std::vector<std::string>& properties, bool retain);
PyResult<Unit> calculate_with_atoms(PyCalculator& c, PyObject* atoms, const std::vector<std::string>& properties);
PyResult<EigenSpectrum> calculated_electronic_spectrum(PyCalculator& c, PyObject* atoms);
// The atoms argument read with the calculator's overrides applied, else the retained atoms;
// ValueError "calculator has no retained atoms; supply atoms= or calculate first" with neither.
PyResult<std::shared_ptr<const RetainedAtoms>> retained_atoms(PyCalculator& c, PyObject* atoms);
// Hands initial density blocks (one restricted, or alpha then beta; AO basis) to the native
// calculator, building it when the slot is empty; on success the cached results are dropped and
// `atoms` become the retained atoms, so the next energy request runs a new SCF from that density.
PyResult<Unit> seed_initial_density(PyCalculator& c, std::shared_ptr<const RetainedAtoms> atoms, std::vector<Array2> blocks);
// The atoms argument (else the retained atoms) with its energy calculated, and the slot's native
// calculator held exclusively for `op(calculator, atoms)`.
PyResult<PyRef> on_calculated_atoms(PyCalculator& c, PyObject* atoms,
                                    const std::function<PyResult<PyRef>(Calculator&, const NativeAtoms&)>& op);

// An ASE-style atoms object read by its accessor methods; its CalcSpec's overrides applied.
struct ReadAtoms {
  NativeAtoms atoms;
  std::vector<std::string> symbols;
};
PyResult<ReadAtoms> native_atoms_from_ase(PyObject* obj, const CalcSpec& spec);
PyResult<ReadAtoms> read_atoms_argument(PyObject* obj, const CalcSpec& spec);

// Method surface shared by the five classes (properties, cache, electronic state).
template <class R>
PyCalculator& calc_of(const Self<R>& self) {
  return self.record().calc;
}

namespace surface {
PyResult<Unit> calculate(PyCalculator& c, PyObject* atoms, std::optional<std::vector<std::string>> properties);
PyResult<double> get_potential_energy(PyCalculator& c, PyObject* atoms, std::optional<bool> force_consistent);
PyResult<PyRef> get_forces(PyCalculator& c, PyObject* atoms);
PyResult<PyRef> get_stress(PyCalculator& c, PyObject* atoms, std::optional<bool> voigt);
PyResult<PyRef> get_hessian(PyCalculator& c, PyObject* atoms);
PyResult<PyRef> get_property(PyCalculator& c, const std::string& name, PyObject* atoms, std::optional<bool> allow_calculation);
PyResult<bool> calculation_required(PyCalculator& c, PyObject* atoms, const std::vector<std::string>& properties);
PyResult<Unit> reset(PyCalculator& c);
PyResult<PyRef> todict(PyCalculator& c);
PyResult<std::string> name(PyCalculator& c);
PyResult<PyRef> implemented_properties(PyCalculator& c);
PyResult<PyRef> results(PyCalculator& c);
PyResult<std::optional<bool>> converged(PyCalculator& c);
PyResult<std::optional<std::uint64_t>> scf_iterations(PyCalculator& c);
PyResult<PyRef> get_eigenvalues(PyCalculator& c, std::uint64_t kpt, std::uint64_t spin, PyObject* atoms);
PyResult<PyRef> get_occupation_numbers(PyCalculator& c, std::uint64_t kpt, std::uint64_t spin, PyObject* atoms);
PyResult<std::uint64_t> get_number_of_spins(PyCalculator& c, PyObject* atoms);
PyResult<std::uint64_t> get_number_of_bands(PyCalculator& c, PyObject* atoms);
PyResult<PyRef> get_k_point_weights(PyCalculator& c, PyObject* atoms);
PyResult<double> get_fermi_level(PyCalculator& c, PyObject* atoms);
PyResult<PyRef> get_electronic_state(PyCalculator& c, PyObject* atoms, bool matrices);
PyResult<PyRef> get_dos(PyCalculator& c, double width, PyObject* window, std::uint64_t npts, PyObject* atoms);
PyResult<PyRef> get_pdos(PyCalculator& c, const std::string& grouping, double width, PyObject* window, std::uint64_t npts,
                         PyObject* atoms);
PyResult<PyRef> get_wavefunction(PyCalculator& c, const std::string& format, PyObject* atoms);
PyResult<Unit> write_wavefunction(PyCalculator& c, PyObject* path, const std::string& format, PyObject* atoms);
}  // namespace surface

// A None argument counts as omitted.
inline PyObject* given(PyObject* o) { return o == Py_None ? nullptr : o; }

template <class R>
struct Surface {
  // Every method holds a shared borrow of the object for its duration (QC's `set` takes it
  // exclusively), then works on the calculator state.
  template <class F>
  static auto with(const Self<R>& self, F&& f) -> decltype(f(calc_of(self))) {
    SharedGuard g = ZTRY(self.borrow());
    return f(calc_of(self));
  }
  static PyResult<Unit> calculate(Self<R> s, PyObject* atoms, std::optional<std::vector<std::string>> properties, PyObject*) {
    return with(s, [&](PyCalculator& c) { return surface::calculate(c, atoms, std::move(properties)); });
  }
  static PyResult<double> get_potential_energy(Self<R> s, PyObject* atoms, std::optional<bool> fc) {
    return with(s, [&](PyCalculator& c) { return surface::get_potential_energy(c, given(atoms), fc); });
  }
  static PyResult<PyRef> get_forces(Self<R> s, PyObject* atoms, std::optional<bool>) {
    return with(s, [&](PyCalculator& c) { return surface::get_forces(c, given(atoms)); });
  }
  static PyResult<PyRef> get_stress(Self<R> s, PyObject* atoms, std::optional<bool>, std::optional<bool> voigt) {
    return with(s, [&](PyCalculator& c) { return surface::get_stress(c, given(atoms), voigt); });
  }
  static PyResult<PyRef> get_hessian(Self<R> s, PyObject* atoms) {
    return with(s, [&](PyCalculator& c) { return surface::get_hessian(c, given(atoms)); });
  }
  static PyResult<PyRef> get_property(Self<R> s, std::string name, PyObject* atoms, std::optional<bool> allow) {
    return with(s, [&](PyCalculator& c) { return surface::get_property(c, name, given(atoms), allow); });
  }
  static PyResult<bool> calculation_required(Self<R> s, PyObject* atoms, std::vector<std::string> properties) {
    return with(s, [&](PyCalculator& c) { return surface::calculation_required(c, atoms, properties); });
  }
  static PyResult<Unit> reset(Self<R> s) {
    return with(s, [&](PyCalculator& c) { return surface::reset(c); });
  }
  static PyResult<PyRef> todict(Self<R> s) {
    return with(s, [&](PyCalculator& c) { return surface::todict(c); });
  }
  static PyResult<std::string> name(Self<R> s) {
    return with(s, [&](PyCalculator& c) { return surface::name(c); });
  }
  static PyResult<PyRef> implemented_properties(Self<R> s) {
    return with(s, [&](PyCalculator& c) { return surface::implemented_properties(c); });
  }
  static PyResult<PyRef> results(Self<R> s) {
    return with(s, [&](PyCalculator& c) { return surface::results(c); });
  }
  static PyResult<std::optional<bool>> converged(Self<R> s) {
    return with(s, [&](PyCalculator& c) { return surface::converged(c); });
  }
  static PyResult<std::optional<std::uint64_t>> scf_iterations(Self<R> s) {
    return with(s, [&](PyCalculator& c) { return surface::scf_iterations(c); });
  }
  static PyResult<PyRef> get_eigenvalues(Self<R> s, std::optional<std::uint64_t> kpt, std::optional<std::uint64_t> spin, PyObject* atoms) {
    return with(s, [&](PyCalculator& c) { return surface::get_eigenvalues(c, kpt.value_or(0), spin.value_or(0), given(atoms)); });
  }
  static PyResult<PyRef> get_occupation_numbers(Self<R> s, std::optional<std::uint64_t> kpt, std::optional<std::uint64_t> spin,
                                                PyObject* atoms) {
    return with(s, [&](PyCalculator& c) { return surface::get_occupation_numbers(c, kpt.value_or(0), spin.value_or(0), given(atoms)); });
  }
  static PyResult<std::uint64_t> get_number_of_spins(Self<R> s, PyObject* atoms) {
    return with(s, [&](PyCalculator& c) { return surface::get_number_of_spins(c, given(atoms)); });
  }
  static PyResult<std::uint64_t> get_number_of_bands(Self<R> s, PyObject* atoms) {
    return with(s, [&](PyCalculator& c) { return surface::get_number_of_bands(c, given(atoms)); });
  }
  static PyResult<PyRef> get_k_point_weights(Self<R> s, PyObject* atoms) {
    return with(s, [&](PyCalculator& c) { return surface::get_k_point_weights(c, given(atoms)); });
  }
  static PyResult<double> get_fermi_level(Self<R> s, PyObject* atoms) {
    return with(s, [&](PyCalculator& c) { return surface::get_fermi_level(c, given(atoms)); });
  }
  static PyResult<PyRef> get_electronic_state(Self<R> s, PyObject* atoms, std::optional<bool> matrices) {
    return with(s, [&](PyCalculator& c) { return surface::get_electronic_state(c, given(atoms), matrices.value_or(true)); });
  }
  static PyResult<PyRef> get_dos(Self<R> s, std::optional<double> width, PyObject* window, std::optional<std::uint64_t> npts,
                                 PyObject* atoms) {
    return with(s, [&](PyCalculator& c) {
      return surface::get_dos(c, width.value_or(0.1), given(window), npts.value_or(401), given(atoms));
    });
  }
  static PyResult<PyRef> get_pdos(Self<R> s, std::optional<std::string> grouping, std::optional<double> width, PyObject* window,
                                  std::optional<std::uint64_t> npts, PyObject* atoms) {
    return with(s, [&](PyCalculator& c) {
      return surface::get_pdos(c, grouping.value_or("atom"), width.value_or(0.1), given(window), npts.value_or(401), given(atoms));
    });
  }
  static PyResult<PyRef> get_wavefunction(Self<R> s, std::optional<std::string> format, PyObject* atoms) {
    return with(s, [&](PyCalculator& c) { return surface::get_wavefunction(c, format.value_or("hdf5"), given(atoms)); });
  }
  static PyResult<Unit> write_wavefunction(Self<R> s, PyObject* path, std::optional<std::string> format, PyObject* atoms) {
    return with(s, [&](PyCalculator& c) { return surface::write_wavefunction(c, path, format.value_or("hdf5"), given(atoms)); });
  }
};

// Docstrings of the shared surface.
namespace docs {
extern const char* const calculate;
extern const char* const get_potential_energy;
extern const char* const get_forces;
extern const char* const get_stress;
extern const char* const get_hessian;
extern const char* const get_property;
extern const char* const calculation_required;
extern const char* const reset;
extern const char* const todict;
extern const char* const get_eigenvalues;
extern const char* const get_fermi_level;
extern const char* const get_electronic_state;
extern const char* const get_dos;
extern const char* const get_pdos;
extern const char* const get_wavefunction;
extern const char* const name_attr;
extern const char* const implemented_properties_attr;
extern const char* const parameters_attr;
extern const char* const results_attr;
extern const char* const converged_attr;
extern const char* const scf_iterations_attr;
}  // namespace docs

template <class R>
void add_calculator_surface(ClassBuilder<R>& c) {
  using S = Surface<R>;
  c.template method<&S::calculate>("calculate($self, atoms, properties=None, system_changes=None)", docs::calculate);
  c.template method<&S::get_potential_energy>("get_potential_energy($self, atoms=None, force_consistent=None)", docs::get_potential_energy);
  c.template method<&S::get_forces>("get_forces($self, atoms=None, apply_constraint=None)", docs::get_forces);
  c.template method<&S::get_stress>("get_stress($self, atoms=None, apply_constraint=None, voigt=None)", docs::get_stress);
  c.template method<&S::get_hessian>("get_hessian($self, atoms=None)", docs::get_hessian);
  c.template method<&S::get_property>("get_property($self, name, atoms=None, allow_calculation=None)", docs::get_property);
  c.template method<&S::calculation_required>("calculation_required($self, atoms, properties)", docs::calculation_required);
  c.template method<&S::reset>("reset($self)", docs::reset);
  c.template method<&S::todict>("todict($self)", docs::todict);
  c.template method<&S::get_eigenvalues>("get_eigenvalues($self, kpt=0, spin=0, atoms=None)", docs::get_eigenvalues);
  c.template method<&S::get_occupation_numbers>("get_occupation_numbers($self, kpt=0, spin=0, atoms=None)", "");
  c.template method<&S::get_number_of_spins>("get_number_of_spins($self, atoms=None)", "");
  c.template method<&S::get_number_of_bands>("get_number_of_bands($self, atoms=None)", "");
  c.template method<&S::get_k_point_weights>("get_k_point_weights($self, atoms=None)", "");
  c.template method<&S::get_fermi_level>("get_fermi_level($self, atoms=None)", docs::get_fermi_level);
  c.template method<&S::get_electronic_state>("get_electronic_state($self, atoms=None, *, matrices=True)", docs::get_electronic_state);
  c.template method<&S::get_dos>("get_dos($self, width=0.1, window=None, npts=401, atoms=None)", docs::get_dos);
  c.template method<&S::get_pdos>("get_pdos($self, grouping=\"atom\", width=0.1, window=None, npts=401, atoms=None)", docs::get_pdos);
  c.template method<&S::get_wavefunction>("get_wavefunction($self, format=\"hdf5\", atoms=None)", docs::get_wavefunction);
  c.template method<&S::write_wavefunction>("write_wavefunction($self, path, format=\"hdf5\", atoms=None)", "");
  c.template getter<&S::name>("name", docs::name_attr);
  c.template getter<&S::implemented_properties>("implemented_properties", docs::implemented_properties_attr);
  c.template getter<&S::todict>("parameters", docs::parameters_attr);
  c.template getter<&S::results>("results", docs::results_attr);
  c.template getter<&S::converged>("converged", docs::converged_attr);
  c.template getter<&S::scf_iterations>("scf_iterations", docs::scf_iterations_attr);
}

}  // namespace zephra::py
