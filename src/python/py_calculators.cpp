// The Python calculator classes' common surface, LennardJones, the Python callback calculator and
// the reading of ASE-style atoms objects.
#include "py_calculators.hpp"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "classes.hpp"
#include "convert.hpp"
#include "py_atoms.hpp"
#include "zephra/core/element.hpp"
#include "zephra/core/units.hpp"
#include "zephra/settings/wavefunction_format.hpp"
#include "zephra/support/format.hpp"

namespace zephra::py {

namespace {

// ---- exceptions of the protocol -------------------------------------------------------------

PyError property_not_implemented(const std::string& message) {
  auto made = [&]() -> PyResult<PyRef> {
    PyRef mod = ZTRY(import_module("ase.calculators.calculator"));
    PyRef cls = ZTRY(get_attr(mod.get(), "PropertyNotImplementedError"));
    PyRef text = ZTRY(make_str(message));
    return owned(PyObject_CallFunctionObjArgs(cls.get(), text.get(), nullptr));
  }();
  if (made) return PyError::from_object(std::move(*made));
  return PyError::not_implemented(message);
}

PyError protocol_error(const ProtocolError& e) {
  if (e.kind == ProtocolError::Kind::PropertyNotImplemented) return property_not_implemented(e.message);
  return PyError::value_error(e.message);
}

// An interrupt (a BaseException that is not an Exception) raised inside a Python callback,
// carried past the native layers and raised unchanged where the error reaches Python again.
thread_local std::optional<PyRef> pending_interrupt;

PyResult<Unit> warn_unconverged_scf(std::string_view name) {
  PyRef warnings = ZTRY(import_module("warnings"));
  PyRef warn = ZTRY(get_attr(warnings.get(), "warn"));
  PyRef msg = ZTRY(make_str(fmt(
      "{} returned an energy from an SCF that did not converge. require_convergence=False asked for the last iterate, so this "
      "number is a point on an unsettled trajectory rather than a physical result. results['converged'] is False and "
      "results['scf_iterations'] holds the cycles spent.",
      name)));
  PyRef level = ZTRY(make_int(2));
  PyRef r = ZTRY(owned(PyObject_CallFunctionObjArgs(warn.get(), msg.get(), PyExc_UserWarning, level.get(), nullptr)));
  return unit;
}

PyResult<PyRef> new_dict() { return owned(PyDict_New()); }

PyResult<Unit> dict_set(PyObject* d, const char* key, const PyRef& v) { return status(PyDict_SetItemString(d, key, v.get())); }

// The item of the results dict, or nothing.
PyObject* result_item(const PyCalculator& c, const std::string& name) {
  return c.results ? PyDict_GetItemString(c.results.get(), name.c_str()) : nullptr;
}

PyResult<PyRef> copy_value(PyObject* v) {
  if (PyObject_HasAttrString(v, "copy") && PyObject_HasAttrString(v, "shape")) return call_method(v, "copy", {});
  return PyRef::borrow(v);
}

// ---- parameters dict ------------------------------------------------------------------------

ParametersDictBuilder& parameters_builder() {
  static ParametersDictBuilder b = nullptr;
  return b;
}

PyResult<PyRef> lennard_jones_parameters(const LennardJonesSpec& s) {
  PyRef d = ZTRY(new_dict());
  ZTRY(dict_set(d.get(), "epsilon", ZTRY(make_float(s.epsilon))));
  ZTRY(dict_set(d.get(), "sigma", ZTRY(make_float(s.sigma))));
  ZTRY(dict_set(d.get(), "rc", s.rc ? ZTRY(make_float(*s.rc)) : PyRef::none()));
  ZTRY(dict_set(d.get(), "shift", make_bool(s.shift)));
  return d;
}

std::vector<PyCalculatorProbe>& probes() {
  static std::vector<PyCalculatorProbe> p;
  return p;
}

}  // namespace

PyError calc_error_to_py(const CalcError& e) {
  if (pending_interrupt) {
    PyRef exc = std::move(*pending_interrupt);
    pending_interrupt.reset();
    return PyError::from_object(std::move(exc));
  }
  return PyError(e);
}

void register_parameters_dict_builder(ParametersDictBuilder builder) { parameters_builder() = builder; }
void register_calculator_probe(PyCalculatorProbe probe) { probes().push_back(probe); }

PyResult<PyCalculator> new_py_calculator(CalcSpec spec, std::string_view name, std::vector<std::string> implemented) {
  PyCalculator c;
  c.state.spec = std::move(spec);
  c.state.name = name;
  c.state.implemented_properties = std::move(implemented);
  c.results = ZTRY(new_dict());
  return c;
}

// ---- reading atoms ----------------------------------------------------------------------------

namespace {

// A finite non-negative whole number from a float ("{} must be an integer, got {}").
PyResult<std::uint64_t> nonnegative_integer_from_float(std::string_view label, double x) {
  if (std::isnan(x) || std::isinf(x) || (x < 0.0 && x != 0.0))
    return make_err(PyError::value_error(fmt("{} must be a finite non-negative integer, got {}", label, x)));
  const double r = std::round(x);
  if (r >= 18446744073709551616.0 || std::fabs(x - r) > 1e-8)
    return make_err(PyError::value_error(fmt("{} must be an integer, got {}", label, x)));
  return static_cast<std::uint64_t>(r);
}

PyResult<std::optional<double>> info_float(PyObject* info, const char* key) {
  PyRef k = ZTRY(make_str(key));
  PyRef v = ZTRY(call_method(info, "get", {k.get(), Py_None}));
  if (v.get() == Py_None) return std::optional<double>();
  return std::optional<double>(ZTRY(double_from(v.get())));
}

double sum_from_negative_zero(const std::vector<double>& v) {
  double s = -0.0;
  for (double x : v) s += x;
  return s;
}

}  // namespace

PyResult<ReadAtoms> native_atoms_from_ase(PyObject* obj, const CalcSpec& spec) {
  PyRef sym_obj = ZTRY(call_method(obj, "get_chemical_symbols", {}));
  std::vector<std::string> symbols = ZTRY(convert_symbols(sym_obj.get()));
  const std::size_t n = symbols.size();
  PyRef pos_obj = ZTRY(call_method(obj, "get_positions", {}));
  std::vector<double> positions = ZTRY(convert_positions(pos_obj.get(), n));
  PyRef cell_obj = ZTRY(call_method(obj, "get_cell", {}));
  PyRef rank_obj = ZTRY(get_attr(cell_obj.get(), "rank"));
  const std::uint64_t rank = ZTRY(uint64_from(rank_obj.get()));
  std::optional<std::array<double, 9>> cell;
  if (rank != 0) {
    PyRef arr = ZTRY(as_array_with_dtype(cell_obj.get(), "float64"));
    cell = ZTRY(convert_cell(arr.get()));
  }
  PyRef pbc_obj = ZTRY(call_method(obj, "get_pbc", {}));
  const Pbc pbc = ZTRY(convert_pbc(pbc_obj.get()));
  PyRef q_obj = ZTRY(call_method(obj, "get_initial_charges", {}));
  PyRef m_obj = ZTRY(call_method(obj, "get_initial_magnetic_moments", {}));
  std::vector<double> charges = ZTRY(flatten_floats(q_obj.get()));
  std::vector<double> moments = ZTRY(flatten_floats(m_obj.get()));
  if (charges.size() != n || moments.size() != n)
    return make_err(PyError::value_error("ASE initial charge and magnetic-moment arrays must match the atom count"));
  for (std::size_t i = 0; i < n; ++i)
    if (!std::isfinite(charges[i]) || !std::isfinite(moments[i]))
      return make_err(PyError::value_error("ASE initial charges and magnetic moments must be finite"));

  double charge = 0.0;
  std::uint64_t unpaired = 0;
  if (std::holds_alternative<XtbSpec>(spec) || std::holds_alternative<QcSpec>(spec)) {
    PyRef info = ZTRY(get_attr(obj, "info"));
    if (auto o = spec_charge_override(spec)) charge = *o;
    else if (auto v = ZTRY(info_float(info.get(), "charge"))) charge = *v;
    else charge = sum_from_negative_zero(charges);
    if (!std::isfinite(charge)) return make_err(PyError::value_error(fmt("charge must be finite, got {}", charge)));
    if (auto o = spec_unpaired_override(spec)) unpaired = *o;
    else if (auto v = ZTRY(info_float(info.get(), "unpaired")))
      unpaired = ZTRY(nonnegative_integer_from_float("atoms.info['unpaired']", *v));
    else
      unpaired = ZTRY(nonnegative_integer_from_float("summed initial magnetic moment", std::fabs(sum_from_negative_zero(moments))));
  }
  BuiltNative built = ZTRY(build_native_atoms(std::move(symbols), positions, cell, pbc, unpaired, charge));
  NativeAtoms atoms = built.native->atoms.clone();
  if (auto r = atoms.set_initial_charges(std::move(charges)); !r) return make_err(PyError(r.error()));
  if (auto r = atoms.set_initial_magnetic_moments(std::move(moments)); !r) return make_err(PyError(r.error()));
  return ReadAtoms{std::move(atoms), std::move(built.symbols)};
}

PyResult<ReadAtoms> read_atoms_argument(PyObject* obj, const CalcSpec& spec) {
  if (is_atoms(obj)) {
    auto a = borrow_atoms(obj);
    if (a) return ReadAtoms{a->native().clone(), a->symbols()};
  }
  return native_atoms_from_ase(obj, spec);
}

// ---- the property protocol -------------------------------------------------------------------

namespace {

bool contains(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

PyResult<Unit> clear_cache(PyCalculator& c) {
  c.results = ZTRY(new_dict());
  clear_calculation_cache(c.state);
  return unit;
}

// Runs `f(native, symbols)` on the atoms argument: an own Atoms read in place under its shared
// borrow, anything else read through its ASE accessors.
template <class F>
auto with_atoms(PyCalculator& c, PyObject* obj, F&& f) -> decltype(f(std::declval<const NativeAtoms&>(), std::declval<const std::vector<std::string>&>())) {
  if (is_atoms(obj)) {
    auto a = borrow_atoms(obj);
    if (a) return f(a->native(), a->symbols());
  }
  ReadAtoms r = ZTRY(native_atoms_from_ase(obj, c.state.spec));
  return f(r.atoms, r.symbols);
}

PyResult<Unit> calculate_on_retained(PyCalculator& c, const std::vector<std::string>& properties) {
  if (!c.state.retained) return make_err(PyError::value_error("calculator has no retained atoms"));
  const std::shared_ptr<const RetainedAtoms> keep = c.state.retained;
  return compute_properties(c, keep->atoms, keep->symbols, properties, false);
}

// The name calculated with atoms, or on the retained atoms when the results lack it.
PyResult<PyObject*> ensure_property(PyCalculator& c, PyObject* atoms, const std::string& name) {
  if (atoms) ZTRY(calculate_with_atoms(c, atoms, {name}));
  else if (!result_item(c, name)) ZTRY(calculate_on_retained(c, {name}));
  PyObject* v = result_item(c, name);
  if (!v) return make_err(property_not_implemented(fmt("{} not present in {} calculation", name, c.state.name)));
  return v;
}

}  // namespace

PyResult<Unit> compute_properties(PyCalculator& c, const NativeAtoms& atoms, const std::vector<std::string>& symbols,
                                  const std::vector<std::string>& properties, bool retain) {
  if (auto r = check_class_properties(c.state, properties); !r) return make_err(protocol_error(r.error()));
  std::vector<std::string> request = properties;
  if (cache_matches(c.state, atoms)) {
    bool missing = false;
    for (const std::string& p : properties) missing |= result_item(c, p) == nullptr;
    if (!missing) return unit;
    for (const std::string& p : c.state.implemented_properties)
      if (result_item(c, p)) request.push_back(p);
  } else {
    ZTRY(clear_cache(c));
  }
  const std::optional<NativeAtoms> override_copy = effective_atoms(c.state.spec, atoms);
  const NativeAtoms& effective = override_copy ? *override_copy : atoms;
  const std::vector<std::string> normalized = normalize_request(request);

  auto run = run_native_calculation(c.state, effective, symbols, normalized);
  if (!run) {
    if (pending_interrupt) return make_err(calc_error_to_py(CalcError::message(run.error().message)));
    return make_err(protocol_error(run.error()));
  }
  const ConvertedResults& r = *run;

  PyRef d = ZTRY(new_dict());
  PyRef energy = ZTRY(make_float(r.energy_ev));
  ZTRY(dict_set(d.get(), "energy", energy));
  ZTRY(dict_set(d.get(), "free_energy", energy));
  if (contains(request, "forces") && r.forces_ev_per_angstrom)
    ZTRY(dict_set(d.get(), "forces", ZTRY(f64_vec_to_array(*r.forces_ev_per_angstrom, {atoms.atom_count(), 3}))));
  if (contains(request, "stress") && r.stress_ev_per_angstrom3) {
    const auto& s = *r.stress_ev_per_angstrom3;
    if (s.size() != 9) return make_err(PyError::value_error(fmt("calculator returned {} stress values; expected 9", s.size())));
    const auto v = voigt_from_matrix(s);
    ZTRY(dict_set(d.get(), "stress", ZTRY(f64_vec_to_array(std::vector<double>(v.begin(), v.end()), {6}))));
  }
  ZTRY(dict_set(d.get(), "converged", make_bool(r.converged)));
  ZTRY(dict_set(d.get(), "scf_iterations", ZTRY(make_uint(r.iterations))));
  if (!r.converged) ZTRY(warn_unconverged_scf(c.state.name));
  c.results = std::move(d);
  commit_calculation(c.state, atoms, effective, symbols, retain);
  return unit;
}

PyResult<Unit> calculate_with_atoms(PyCalculator& c, PyObject* atoms, const std::vector<std::string>& properties) {
  return with_atoms(c, atoms, [&](const NativeAtoms& a, const std::vector<std::string>& s) {
    return compute_properties(c, a, s, properties, true);
  });
}

PyResult<std::shared_ptr<const RetainedAtoms>> retained_atoms(PyCalculator& c, PyObject* atoms) {
  std::shared_ptr<const RetainedAtoms> chosen;
  if (atoms) {
    ReadAtoms r = ZTRY(read_atoms_argument(atoms, c.state.spec));
    if (auto eff = effective_atoms(c.state.spec, r.atoms)) r.atoms = std::move(*eff);
    chosen = std::make_shared<const RetainedAtoms>(RetainedAtoms{std::move(r.atoms), std::move(r.symbols)});
  } else {
    chosen = c.state.retained;
  }
  if (!chosen) return make_err(PyError::value_error("calculator has no retained atoms; supply atoms= or calculate first"));
  return chosen;
}

PyResult<Unit> seed_initial_density(PyCalculator& c, std::shared_ptr<const RetainedAtoms> atoms, std::vector<Array2> blocks) {
  {
    auto guard = c.state.backend->borrow_mut();
    if (!guard) return make_err(PyError::runtime_error(guard.error().display()));
    CalculatorPtr& calc = guard->calculator();
    if (!calc) {
      auto built = build_native_calculator(c.state.spec, atoms->atoms, nullptr);
      if (!built) return make_err(PyError::value_error(built.error().display()));
      calc = std::move(*built);
    }
    auto seeded = calc->set_initial_density(atoms->atoms, std::move(blocks));
    if (!seeded) return make_err(calc_error_to_py(seeded.error()));
    guard->advance_generation();
  }
  ZTRY(clear_cache(c));
  c.state.retained = std::move(atoms);
  return unit;
}

namespace {

// The atoms of an electronic-state request (the argument, else the retained ones), with their
// energy calculated through the protocol so that the slot holds the native calculator.
PyResult<std::shared_ptr<const RetainedAtoms>> calculated_atoms(PyCalculator& c, PyObject* atoms) {
  std::shared_ptr<const RetainedAtoms> chosen = ZTRY(retained_atoms(c, atoms));
  ZTRY(compute_properties(c, chosen->atoms, chosen->symbols, {"energy"}, true));
  return chosen;
}

// Runs `op(calculator, atoms)` on the slot's calculator for the calculated atoms.
template <class F>
auto on_calculated(PyCalculator& c, PyObject* atoms, F&& op) -> decltype(op(std::declval<Calculator&>(), std::declval<const NativeAtoms&>())) {
  const std::shared_ptr<const RetainedAtoms> chosen = ZTRY(calculated_atoms(c, atoms));
  auto guard = c.state.backend->borrow_mut();
  if (!guard) return make_err(PyError::runtime_error(guard.error().display()));
  if (!guard->calculator()) return make_err(PyError::value_error("calculator has no native backend"));
  return op(*guard->calculator(), chosen->atoms);
}

}  // namespace

PyResult<PyRef> on_calculated_atoms(PyCalculator& c, PyObject* atoms,
                                    const std::function<PyResult<PyRef>(Calculator&, const NativeAtoms&)>& op) {
  return on_calculated(c, atoms, op);
}

namespace {
ElectronicStateExports& exports() {
  static ElectronicStateExports e;
  return e;
}
}  // namespace

void register_electronic_state_exports(const ElectronicStateExports& e) { exports() = e; }

PyResult<EigenSpectrum> calculated_electronic_spectrum(PyCalculator& c, PyObject* atoms) {
  return on_calculated(c, atoms, [](Calculator& calc, const NativeAtoms& a) -> PyResult<EigenSpectrum> {
    auto spectrum = calc.electronic_spectrum(a);
    if (!spectrum) return make_err(calc_error_to_py(spectrum.error()));
    return std::move(*spectrum);
  });
}

PyResult<std::pair<CalcSpec, SharedBackendSlot>> calculator_state_from_object(PyObject* obj) {
  for (PyCalculatorProbe probe : probes())
    if (PyCalculator* c = probe(obj)) return std::pair<CalcSpec, SharedBackendSlot>{c->state.spec, c->state.backend};
  return make_err(PyError::cannot_convert(obj, "QC"));
}

// ---- the method surface ------------------------------------------------------------------------

namespace surface {

PyResult<Unit> calculate(PyCalculator& c, PyObject* atoms, std::optional<std::vector<std::string>> properties) {
  return calculate_with_atoms(c, atoms, properties.value_or(std::vector<std::string>{"energy"}));
}

PyResult<double> get_potential_energy(PyCalculator& c, PyObject* atoms, std::optional<bool> force_consistent) {
  PyObject* v = ZTRY(ensure_property(c, atoms, force_consistent.value_or(false) ? "free_energy" : "energy"));
  return double_from(v);
}

PyResult<PyRef> get_forces(PyCalculator& c, PyObject* atoms) {
  PyObject* v = ZTRY(ensure_property(c, atoms, "forces"));
  return call_method(v, "copy", {});
}

PyResult<PyRef> get_stress(PyCalculator& c, PyObject* atoms, std::optional<bool> voigt) {
  PyObject* v = ZTRY(ensure_property(c, atoms, "stress"));
  PyRef copy = ZTRY(call_method(v, "copy", {}));
  if (voigt.value_or(true)) return copy;
  std::vector<double> six = ZTRY(flatten_floats(copy.get()));
  if (six.size() != 6) return make_err(PyError::value_error(fmt("calculator returned {} Voigt stress values; expected 6", six.size())));
  const auto m = matrix_from_voigt(six);
  return f64_vec_to_array(std::vector<double>(m.begin(), m.end()), {3, 3});
}

PyResult<PyRef> get_hessian(PyCalculator& c, PyObject* atoms) {
  ReadAtoms r;
  if (atoms) {
    r = ZTRY(read_atoms_argument(atoms, c.state.spec));
  } else {
    if (!c.state.retained) return make_err(PyError::value_error("calculator has no retained atoms"));
    r = ReadAtoms{c.state.retained->atoms.clone(), c.state.retained->symbols};
  }
  if (auto eff = effective_atoms(c.state.spec, r.atoms)) r.atoms = std::move(*eff);
  if (contains(r.symbols, "X")) return make_err(PyError::value_error("dummy atoms (X, atomic number 0) have no analytical Hessian"));
  auto guard = c.state.backend->borrow_mut();
  if (!guard) return make_err(PyError::runtime_error(guard.error().display()));
  CalculatorPtr& calc = guard->calculator();
  if (!calc) {
    auto built = build_native_calculator(c.state.spec, r.atoms, nullptr);
    if (!built) return make_err(PyError(built.error()));
    calc = std::move(*built);
  }
  if (!contains(calc->implemented_properties(), "hessian"))
    return make_err(property_not_implemented(fmt(
        "{} has no analytical hessian for this system; use zephra.vibrations.Vibrations, which falls back to finite differences",
        c.state.name)));
  auto h = calc->hessian(r.atoms);
  if (!h) return make_err(calc_error_to_py(h.error()));
  const std::size_t n = h->atoms;
  if (h->matrix.data.size() != 9 * n * n)
    return make_err(PyError::value_error(fmt("expected {} values for an ({}, 3, {}, 3) array, got {}", 9 * n * n, n, n, h->matrix.data.size())));
  std::vector<double> values = h->matrix.data;
  for (double& x : values) x *= units::kHartreePerBohr2ToEvPerAngstrom2;
  return f64_vec_to_array(values, {n, 3, n, 3});
}

PyResult<PyRef> get_property(PyCalculator& c, const std::string& name, PyObject* atoms, std::optional<bool> allow_calculation) {
  const bool allow = allow_calculation.value_or(true);
  if (!contains(c.state.implemented_properties, name))
    return make_err(property_not_implemented(fmt("{} does not implement {}", c.state.name, name)));
  bool have = false;
  if (atoms) {
    const bool matches = ZTRY(with_atoms(c, atoms, [&](const NativeAtoms& a, const std::vector<std::string>&) -> PyResult<bool> {
      return cache_matches(c.state, a);
    }));
    if (matches) have = result_item(c, name) != nullptr;
    else ZTRY(clear_cache(c));
  } else {
    if (!c.state.retained) {
      if (!allow) return PyRef::none();
      return make_err(PyError::value_error("calculator has no retained atoms"));
    }
    have = result_item(c, name) != nullptr;
  }
  if (!have) {
    if (!allow) return PyRef::none();
    if (atoms) ZTRY(calculate_with_atoms(c, atoms, {name}));
    else ZTRY(calculate_on_retained(c, {name}));
  }
  PyObject* v = result_item(c, name);
  if (!v) return make_err(property_not_implemented(fmt("{} not present in {} calculation", name, c.state.name)));
  return copy_value(v);
}

PyResult<bool> calculation_required(PyCalculator& c, PyObject* atoms, const std::vector<std::string>& properties) {
  for (const std::string& p : properties)
    if (!contains(c.state.implemented_properties, p)) return true;
  return with_atoms(c, atoms, [&](const NativeAtoms& a, const std::vector<std::string>&) -> PyResult<bool> {
    if (!cache_matches(c.state, a)) return true;
    for (const std::string& p : properties)
      if (!result_item(c, p)) return true;
    return false;
  });
}

PyResult<Unit> reset(PyCalculator& c) {
  ZTRY(clear_cache(c));
  if (auto r = reset_state(c.state); !r) return make_err(PyError::runtime_error(r.error().message));
  return unit;
}

PyResult<PyRef> todict(PyCalculator& c) {
  if (const auto* lj = std::get_if<LennardJonesSpec>(&c.state.spec)) return lennard_jones_parameters(*lj);
  if (parameters_builder()) return parameters_builder()(c.state.spec);
  return make_err(PyError::not_implemented(fmt("parameters of {} are not available in this build", c.state.name)));
}

PyResult<std::string> name(PyCalculator& c) {
  std::string s(c.state.name);
  for (char& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

PyResult<PyRef> implemented_properties(PyCalculator& c) { return list_of_str(c.state.implemented_properties); }

PyResult<PyRef> results(PyCalculator& c) {
  if (!c.results) c.results = ZTRY(new_dict());
  return c.results;
}

PyResult<std::optional<bool>> converged(PyCalculator& c) {
  PyObject* v = result_item(c, "converged");
  if (!v) return std::optional<bool>();
  if (!PyBool_Check(v)) return make_err(PyError::cannot_convert(v, "PyBool"));
  return std::optional<bool>(v == Py_True);
}

PyResult<std::optional<std::uint64_t>> scf_iterations(PyCalculator& c) {
  PyObject* v = result_item(c, "scf_iterations");
  if (!v) return std::optional<std::uint64_t>();
  if (!PyLong_Check(v)) return make_err(PyError::cannot_convert(v, "int"));
  return std::optional<std::uint64_t>(ZTRY(uint64_from(v)));
}

PyResult<PyRef> get_eigenvalues(PyCalculator& c, std::uint64_t kpt, std::uint64_t spin, PyObject* atoms) {
  const EigenSpectrum s = ZTRY(calculated_electronic_spectrum(c, atoms));
  if (spin >= s.nspins || kpt >= s.nkpoints)
    return make_err(PyError(CalcError::invalid_input(fmt("eigenvalue indices out of bounds: spin={}, kpoint={}", spin, kpt))));
  const auto* first = s.eigenvalues_ev.data() + s.index(spin, kpt, 0);
  return f64_vec_to_array(std::vector<double>(first, first + s.nbands), {static_cast<std::size_t>(s.nbands)});
}

PyResult<PyRef> get_occupation_numbers(PyCalculator& c, std::uint64_t kpt, std::uint64_t spin, PyObject* atoms) {
  const EigenSpectrum s = ZTRY(calculated_electronic_spectrum(c, atoms));
  if (!s.occupations) return make_err(PyError(CalcError::property_unavailable("occupation numbers")));
  if (spin >= s.nspins || kpt >= s.nkpoints)
    return make_err(PyError(CalcError::invalid_input(fmt("occupation indices out of bounds: spin={}, kpoint={}", spin, kpt))));
  const auto* first = s.occupations->data() + s.index(spin, kpt, 0);
  return f64_vec_to_array(std::vector<double>(first, first + s.nbands), {static_cast<std::size_t>(s.nbands)});
}

PyResult<std::uint64_t> get_number_of_spins(PyCalculator& c, PyObject* atoms) {
  return ZTRY(calculated_electronic_spectrum(c, atoms)).nspins;
}
PyResult<std::uint64_t> get_number_of_bands(PyCalculator& c, PyObject* atoms) {
  return ZTRY(calculated_electronic_spectrum(c, atoms)).nbands;
}
PyResult<PyRef> get_k_point_weights(PyCalculator& c, PyObject* atoms) {
  const EigenSpectrum s = ZTRY(calculated_electronic_spectrum(c, atoms));
  return f64_vec_to_array(s.kpoint_weights, {s.kpoint_weights.size()});
}
PyResult<double> get_fermi_level(PyCalculator& c, PyObject* atoms) {
  return ZTRY(calculated_electronic_spectrum(c, atoms)).fermi_level_ev;
}

// The documents built from a spectrum belong to the electronic-state exports; an engine that has
// a spectrum reaches them once those exports are part of the build.
PyResult<PyRef> export_unavailable(const char* what) {
  return make_err(PyError(CalcError::invalid_input(
      EngineError::backend_unavailable(fmt("the {} export is not part of this build", what)).display())));
}

PyResult<PyRef> get_electronic_state(PyCalculator& c, PyObject* atoms, bool matrices) {
  if (exports().state) return exports().state(c, atoms, matrices);
  ZTRY(calculated_electronic_spectrum(c, atoms));
  (void)matrices;
  return export_unavailable("electronic-state");
}

PyResult<PyRef> get_dos(PyCalculator& c, double width, PyObject* window, std::uint64_t npts, PyObject* atoms) {
  if (exports().dos) return exports().dos(c, width, window, npts, atoms);
  ZTRY(calculated_electronic_spectrum(c, atoms));
  (void)width, (void)window, (void)npts;
  return export_unavailable("density-of-states");
}

namespace {

PyResult<WavefunctionFormat> wavefunction_format(const std::string& text) {
  auto f = parse_wavefunction_format(text);
  if (!f) return make_err(PyError(f.error()));
  return *f;
}

PyResult<std::vector<std::uint8_t>> wavefunction_bytes(PyCalculator& c, const std::string& format, PyObject* atoms) {
  const WavefunctionFormat f = ZTRY(wavefunction_format(format));
  std::vector<std::uint8_t> bytes;
  ZTRY(on_calculated(c, atoms, [&](Calculator& calc, const NativeAtoms& a) -> PyResult<PyRef> {
    auto r = calc.wavefunction_export(a, WavefunctionExportOptions{f});
    if (!r) return make_err(calc_error_to_py(r.error()));
    bytes = std::move(r->bytes);
    return PyRef::none();
  }));
  return bytes;
}

}  // namespace

PyResult<PyRef> get_pdos(PyCalculator& c, const std::string& grouping, double width, PyObject* window, std::uint64_t npts,
                         PyObject* atoms) {
  if (grouping != "atom" && grouping != "shell") return make_err(PyError::value_error("PDOS grouping must be 'atom' or 'shell'"));
  if (exports().pdos) return exports().pdos(c, grouping, width, window, npts, atoms);
  (void)width, (void)window, (void)npts;
  return on_calculated(c, atoms, [&](Calculator& calc, const NativeAtoms& a) -> PyResult<PyRef> {
    ProjectionOptions o;
    o.grouping = grouping;
    auto r = calc.projected_densities(a, o);
    if (!r) return make_err(calc_error_to_py(r.error()));
    return export_unavailable("projected density-of-states");
  });
}

PyResult<PyRef> get_wavefunction(PyCalculator& c, const std::string& format, PyObject* atoms) {
  const std::vector<std::uint8_t> bytes = ZTRY(wavefunction_bytes(c, format, atoms));
  return owned(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), static_cast<Py_ssize_t>(bytes.size())));
}

PyResult<Unit> write_wavefunction(PyCalculator& c, PyObject* path, const std::string& format, PyObject* atoms) {
  PyRef fs = ZTRY(owned(PyOS_FSPath(path)));
  const std::string p = ZTRY(text_from(fs.get()));
  const std::vector<std::uint8_t> bytes = ZTRY(wavefunction_bytes(c, format, atoms));
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (out) out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    const int code = errno;
    return make_err(PyError::make(PyExc_OSError, fmt("{}: {}", std::strerror(code), p)));
  }
  return unit;
}

}  // namespace surface

namespace docs {
const char* const calculate =
    "Calculate requested properties for an ASE or zephra Atoms object.\n\n`properties` defaults to `[\"energy\"]`. "
    "`system_changes` is\naccepted for ASE protocol compatibility; invalidation uses an\nexact native state key that includes "
    "geometry, cell, PBC, and\nelectronic overrides.";
const char* const get_potential_energy =
    "Return potential energy in eV.\n\nWhen `atoms` is omitted, the last retained atomic state is used.\n"
    "`force_consistent=True` requests the ASE `free_energy` result.";
const char* const get_forces =
    "Return forces in eV/angstrom as a copied `(n_atoms, 3)` array.\n\nWhen `atoms` is omitted, the last retained atomic state "
    "is used.\n`apply_constraint` is accepted for ASE protocol compatibility;\nASE Atoms applies positional constraints around "
    "calculator calls.";
const char* const get_stress =
    "Return stress in eV/angstrom**3.\n\nThe default is ASE Voigt order `[xx, yy, zz, yz, xz, xy]`.\nPass `voigt=False` for a "
    "copied symmetric `(3, 3)` array. When\n`atoms` is omitted, the last retained atomic state is used.\n`apply_constraint` is "
    "accepted for ASE protocol compatibility;\nASE Atoms applies cell constraints around calculator calls.";
const char* const get_hessian =
    "Return the analytical Hessian in eV/angstrom**2.\n\nThe array is ASE-shaped `(n_atoms, 3, n_atoms, 3)`. When\n`atoms` is "
    "omitted, the last retained atomic state is used.\n\nBackends that carry no analytical second derivative raise\nASE's "
    "`PropertyNotImplementedError`: force fields, machine\nlearning potentials, SKALA, and any periodic cell. Those\nsystems "
    "still get frequencies through\n`zephra.vibrations.Vibrations`, which falls back to finite\ndifferences.";
const char* const get_property =
    "Return one named property, calculating it when necessary.\n\n`allow_calculation=False` returns `None` when the current "
    "state\nhas no cached value. Unsupported names raise ASE's\n`PropertyNotImplementedError` when ASE is installed.";
const char* const calculation_required =
    "Report whether any requested property needs calculation.\n\nThe comparison uses the exact native state rather than ASE's\n"
    "caller-supplied `system_changes` list.";
const char* const reset = "Clear cached results, retained atoms, and the native backend.";
const char* const todict = "Return normalized constructor parameters as a new dictionary.";
const char* const get_eigenvalues = "Orbital eigenvalues in eV for one spin and retained SCF k-point.";
const char* const get_fermi_level = "Chemical potential or molecular frontier reference, in eV.";
const char* const name_attr = "Lowercase calculator name used by ASE-compatible callers.";
const char* const implemented_properties_attr =
    "Property names this configured calculator can produce.\n\nMolecular and periodic configurations of the same calculator\n"
    "may advertise different properties.";
const char* const parameters_attr = "Constructor parameters normalized to an ASE-style dictionary.";
const char* const results_attr =
    "Cached results from the most recent atomic state.\n\nEnergies use eV, forces use eV/angstrom, and stress uses\n"
    "eV/angstrom**3 in ASE Voigt order.";
const char* const converged_attr =
    "Whether the most recent calculation's SCF converged.\n\n`None` before anything has been calculated, which is distinct\n"
    "from `False`. Calculators with no SCF report `True`. Also\navailable as `results[\"converged\"]`.\n\nNecessary, not "
    "sufficient: a periodic SCF can converge cleanly\non an under-resolved mesh and still land on the wrong physical\nstate. "
    "Read it with `scf_iterations`, and keep converging the\nresult against mesh and basis separately.";
const char* const scf_iterations_attr =
    "SCF cycles spent on the most recent calculation.\n\n`None` before anything has been calculated. Also available as\n"
    "`results[\"scf_iterations\"]`.";
const char* const get_electronic_state = "Independent arrays with explicit spin/k/band axes; energies in eV.";
const char* const get_dos =
    "Gaussian DOS from retained orbitals. Energies and window are\nrelative to the Fermi level, in eV, matching ASE DOS.";
const char* const get_pdos = "AO Mulliken-projected DOS grouped by atom or shell.";
const char* const get_wavefunction =
    "Wavefunction file bytes. HDF5 supports molecules and PBC;\nMolden and WFN require a supported molecular orbital state.";
}  // namespace docs

// ---- the Python callback calculator -----------------------------------------------------------

namespace {

// Holds the interpreter lock for a scope (a no-op when this thread holds it already).
struct GilScope {
  PyGILState_STATE state = PyGILState_Ensure();
  ~GilScope() { PyGILState_Release(state); }
};

// Drops a reference from any thread: the lock is taken for the release (a no-op when held). After
// the interpreter has shut down the reference is abandoned instead.
void release_with_gil(PyRef& ref) {
  if (!Py_IsInitialized()) {
    (void)ref.release();
    return;
  }
  GilScope gil;
  ref.reset();
}

class PythonObject final : public ForeignObject {
 public:
  explicit PythonObject(PyRef o) : obj(std::move(o)) {}
  ~PythonObject() override { release_with_gil(obj); }
  PyRef obj;
};

// "python calculator failed: KeyError: 'energy'" for an ordinary exception. An interrupt is kept
// aside and raised again unchanged where the error returns to Python.
CalcError python_failure(const PyError& e) {
  PyRef exc = e.object();
  if (!PyObject_IsInstance(exc.get(), PyExc_Exception)) {
    pending_interrupt = exc;
    return CalcError::message("python calculator interrupted");
  }
  std::string type = "Exception";
  if (auto q = get_attr(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), "__qualname__"); q) {
    if (auto t = text_from(q->get()); t) type = *t;
  } else {
    PyErr_Clear();
  }
  auto text = str_of(exc.get());
  if (!text) PyErr_Clear();
  return CalcError::invalid_input(
      fmt("python calculator failed: {}: {}", type, text ? *text : std::string("<exception str() failed>")));
}

std::vector<std::string> symbols_of(const NativeAtoms& atoms) {
  std::vector<std::string> s;
  for (std::uint8_t z : atoms.structure.atomic_numbers) s.emplace_back(z == 0 ? std::string_view("X") : symbol_of_atomic_number(z));
  return s;
}

// ASE's full list of changes, handed to a protocol object when nothing is known of what changed.
PyResult<PyRef> all_system_changes() {
  return list_of_str({"positions", "numbers", "cell", "pbc", "initial_charges", "initial_magmoms"});
}

// ASE's get_property runs the calculator's own change check against its previous atoms, resets
// and calculates only when something changed; the value is read from `results` afterwards.
PyResult<Unit> ase_get_properties(PyObject* calc, PyObject* ase_atoms, std::span<const std::string> names) {
  for (const std::string& name : names) {
    PyRef pname = ZTRY(make_str(name));
    ZTRY(call_method(calc, "get_property", {pname.get(), ase_atoms, Py_True}));
  }
  return unit;
}

class PyCallbackCalculator final : public Calculator {
 public:
  PyCallbackCalculator(PyRef object, bool ase_adapter) : object_(std::move(object)), ase_adapter_(ase_adapter) {}
  ~PyCallbackCalculator() override { release_with_gil(object_); }
  std::string_view name() const override { return "PyCallbackCalculator"; }
  std::vector<std::string> implemented_properties() const override { return {"energy", "forces"}; }

  CalcResult<CalcResults> calculate(const NativeAtoms& atoms, std::span<const std::string> names) override {
    const bool want_forces = std::find(names.begin(), names.end(), "forces") != names.end();
    const std::size_t n = atoms.atom_count();
    GilScope gil;
    double energy = 0.0;
    std::vector<double> forces;
    auto run = [&]() -> PyResult<Unit> {
      if (ase_adapter_) {
        PyRef view = ZTRY(ase_atoms_view(atoms));
        ZTRY(ase_get_properties(object_.get(), view.get(), names));
      } else {
        ZTRY(call_zephra(atoms, names));
      }
      PyRef results = ZTRY(get_attr(object_.get(), "results"));
      PyRef key = ZTRY(make_str("energy"));
      PyRef e = ZTRY(owned(PyObject_GetItem(results.get(), key.get())));
      energy = ZTRY(double_from(e.get()));
      if (want_forces) {
        PyRef fkey = ZTRY(make_str("forces"));
        PyRef f = ZTRY(owned(PyObject_GetItem(results.get(), fkey.get())));
        PyRef flat = ZTRY(call_method(f.get(), "ravel", {}));
        forces = ZTRY(flatten_floats(flat.get()));
        if (forces.size() != 3 * n)
          return make_err(PyError::value_error(fmt("python calculator returned {} force values for {} atoms", forces.size(), n)));
      }
      return unit;
    };
    if (auto r = run(); !r) return make_err(python_failure(r.error()));
    CalcResults out;
    out.energy = energy / units::kHartreeToEv;
    out.energy_term_a = out.energy;
    out.energy_terms.assign(n, 0.0);
    if (want_forces) {
      Array2 f = Array2::zeros(n, 3);
      for (std::size_t i = 0; i < 3 * n; ++i) f.data[i] = forces[i] / units::kHartreePerBohrToEvPerAngstrom;
      out.forces = std::move(f);
    }
    return out;
  }

 private:
  PyResult<Unit> call_zephra(const NativeAtoms& atoms, std::span<const std::string> names) {
    PyRef obj = ZTRY(atoms_from_native(atoms.clone(), symbols_of(atoms)));
    {
      AtomsWrite w = ZTRY(borrow_atoms_mut(obj.get()));
      w.record->calc = object_;
    }
    PyRef list = ZTRY(list_of_str(std::vector<std::string>(names.begin(), names.end())));
    PyRef changes = ZTRY(all_system_changes());
    ZTRY(call_method(object_.get(), "calculate", {obj.get(), list.get(), changes.get()}));
    return unit;
  }

  PyRef object_;
  bool ase_adapter_;
};

CalcResult<CalculatorPtr> build_python_callback(ForeignObjectPtr callback) {
  auto* holder = dynamic_cast<PythonObject*>(callback.get());
  if (!holder) return make_err(CalcError::message("calc spec \"python\" needs a callback argument"));
  GilScope gil;
  PyRef target = holder->obj;
  bool adapter = false;
  if (PyObject* inner = PyObject_GetAttrString(target.get(), "_zephra_ase_calculator")) {
    target = PyRef::steal(inner);
    adapter = true;
  } else {
    PyErr_Clear();
    auto ase = is_ase_calculator(target.get());
    if (!ase) return make_err(python_failure(ase.error()));
    adapter = *ase;
  }
  callback.reset();
  return CalculatorPtr(std::make_unique<PyCallbackCalculator>(std::move(target), adapter));
}

}  // namespace

ForeignObjectPtr foreign_python_object(PyRef obj) { return std::make_unique<PythonObject>(std::move(obj)); }

bool is_native_calculator(PyObject* obj) {
  for (PyCalculatorProbe probe : probes())
    if (probe(obj)) return true;
  return false;
}

PyResult<bool> is_ase_calculator(PyObject* obj) {
  // Looked up among the imported modules only: nothing can be an ASE calculator before ASE is
  // imported, and a run without ASE should not pay for importing it.
  PyObject* modules = PyImport_GetModuleDict();
  PyObject* mod = modules ? PyDict_GetItemString(modules, "ase.calculators.calculator") : nullptr;
  if (!mod) return false;
  for (const char* base : {"BaseCalculator", "Calculator"}) {
    PyObject* cls = PyObject_GetAttrString(mod, base);
    if (!cls) {
      PyErr_Clear();
      continue;
    }
    const int r = PyType_Check(cls) ? PyObject_IsInstance(obj, cls) : 0;
    Py_DECREF(cls);
    if (r < 0) return make_err(PyError::fetch());
    if (r) return true;
  }
  return false;
}

PyResult<PyRef> ase_atoms_view(const NativeAtoms& atoms) {
  const std::size_t n = atoms.atom_count();
  PyRef kwargs = ZTRY(new_dict());
  ZTRY(dict_set(kwargs.get(), "symbols", ZTRY(list_of_str(symbols_of(atoms)))));
  std::vector<double> pos;
  pos.reserve(3 * n);
  for (const auto& r : atoms.structure.positions)
    for (double x : r) pos.push_back(x * units::kBohrToAngstrom);
  ZTRY(dict_set(kwargs.get(), "positions", ZTRY(f64_vec_to_array(pos, {n, 3}))));
  std::vector<double> cell(9, 0.0);
  if (atoms.structure.lattice)
    for (int r = 0; r < 3; ++r)
      for (int k = 0; k < 3; ++k) cell[3 * r + k] = atoms.structure.lattice->matrix[r][k] * units::kBohrToAngstrom;
  ZTRY(dict_set(kwargs.get(), "cell", ZTRY(f64_vec_to_array(cell, {3, 3}))));
  ZTRY(dict_set(kwargs.get(), "pbc", ZTRY(pbc_to_array(atoms.pbc))));
  PyRef ase = ZTRY(import_module("ase"));
  PyRef cls = ZTRY(get_attr(ase.get(), "Atoms"));
  PyRef empty = ZTRY(owned(PyTuple_New(0)));
  PyRef obj = ZTRY(owned(PyObject_Call(cls.get(), empty.get(), kwargs.get())));
  ZTRY(call_method(obj.get(), "set_masses", {ZTRY(f64_vec_to_array(atoms.masses(), {n})).get()}));
  ZTRY(call_method(obj.get(), "set_initial_charges", {ZTRY(f64_vec_to_array(atoms.initial_charges, {n})).get()}));
  ZTRY(call_method(obj.get(), "set_initial_magnetic_moments", {ZTRY(f64_vec_to_array(atoms.initial_magnetic_moments, {n})).get()}));
  if (atoms.velocities_set) {
    std::vector<double> v;
    v.reserve(3 * n);
    for (const auto& r : atoms.velocities)
      for (double x : r) v.push_back(x * units::kVelocityAuToAngstromPerFs / units::kAseTimeFs);
    ZTRY(call_method(obj.get(), "set_velocities", {ZTRY(f64_vec_to_array(v, {n, 3})).get()}));
  }
  return obj;
}

PyResult<Unit> run_python_calculator(PyObject* calc, PyObject* atoms, const std::vector<std::string>& names) {
  PyRef list = ZTRY(list_of_str(names));
  if (is_native_calculator(calc)) {
    ZTRY(call_method(calc, "calculate", {atoms, list.get(), Py_None}));
    return unit;
  }
  if (ZTRY(is_ase_calculator(calc))) {
    if (!is_atoms(atoms)) return ase_get_properties(calc, atoms, names);
    NativeAtoms copy;
    {
      AtomsRead r = ZTRY(borrow_atoms(atoms));
      copy = r.native().clone();
    }
    PyRef view = ZTRY(ase_atoms_view(copy));
    return ase_get_properties(calc, view.get(), names);
  }
  PyRef changes = ZTRY(all_system_changes());
  ZTRY(call_method(calc, "calculate", {atoms, list.get(), changes.get()}));
  return unit;
}

// ---- LennardJones ------------------------------------------------------------------------------

namespace {

struct LennardJonesRecord {
  PyCalculator calc;
  int traverse(visitproc visit, void* arg) const { return calc.traverse(visit, arg); }
  void clear() { calc.clear(); }
};

PyResult<LennardJonesRecord> lj_new(std::optional<double> epsilon, std::optional<double> sigma, std::optional<double> rc,
                                    std::optional<bool> shift) {
  LennardJonesSpec spec{epsilon.value_or(1.0), sigma.value_or(1.0), rc, shift.value_or(false)};
  return LennardJonesRecord{ZTRY(new_py_calculator(spec, "LennardJones", {"energy", "free_energy", "forces", "stress"}))};
}

PyCalculator* probe_lennard_jones(PyObject* obj) {
  PyTypeObject* t = RecordClass<LennardJonesRecord>::type;
  if (!t || !PyObject_TypeCheck(obj, t)) return nullptr;
  return &reinterpret_cast<Instance<LennardJonesRecord>*>(obj)->record.calc;
}

}  // namespace

ClassDef define_lennard_jones() {
  register_callback_builder(&build_python_callback);
  register_calculator_probe(&probe_lennard_jones);
  ClassBuilder<LennardJonesRecord> c;
  c.constructor<&lj_new>();
  add_calculator_surface(c);
  return c.build();
}

}  // namespace zephra::py
