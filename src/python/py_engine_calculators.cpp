// The engine calculator classes DFTD3, XTB and MLIP: constructors that validate and normalise
// their keywords into the calculator spec, the parameters dict of each spec, and the factory
// hooks (the DFT-D3 engine, and the build-time checks of the tight-binding and MLIP branches).
// The settings are validated in full here, so that a bad keyword is reported when the calculator
// is made; what needs a structure, a file or the hardware is checked at the first calculation.
#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "classes.hpp"
#include "convert.hpp"
#include "py_calculators.hpp"
#include "zephra/dispersion/d3_calculator.hpp"
#include "zephra/settings/electronic_dos.hpp"
#include "zephra/settings/electronic_spectrum.hpp"
#include "zephra/settings/engine_checks.hpp"
#include "zephra/settings/qc_settings.hpp"
#include "zephra/tb/tb_calculator.hpp"
#include "py_settings.hpp"
#include "zephra/support/format.hpp"

namespace zephra::py {

namespace {

// A str argument that may be omitted but not passed as None.
PyResult<std::string> text_argument(PyObject* obj, const char* name, std::string_view fallback) {
  if (!obj) return std::string(fallback);
  auto t = text_from(obj);
  if (!t) return make_err(argument_error(name, std::move(t).error()));
  return std::move(t).value();
}

PyResult<std::optional<std::string>> adapter_text(PyObject* adapter) {
  if (!adapter || adapter == Py_None) return std::optional<std::string>();
  return std::optional<std::string>(ZTRY(str_of(adapter)));
}

PyResult<Unit> check_charge(const std::optional<double>& charge) {
  if (charge && !std::isfinite(*charge)) return make_err(PyError::value_error("calculator charge override must be finite"));
  return unit;
}

PyResult<std::string> device_argument(PyObject* obj, std::string_view engine) {
  std::string text = ZTRY(text_argument(obj, "device", "cpu"));
  std::optional<std::string> device = normalise_device(text);
  if (!device) return make_err(PyError::value_error(unknown_device_message(engine, ascii_lowercase(text))));
  return *device;
}

// ---- parameters dicts ---------------------------------------------------------------------------

PyResult<Unit> put(PyObject* d, const char* key, PyResult<PyRef> value) {
  PyRef v = ZTRY(std::move(value));
  return status(PyDict_SetItemString(d, key, v.get()));
}
PyResult<PyRef> optional_text(const std::optional<std::string>& t) { return t ? make_str(*t) : PyResult<PyRef>(PyRef::none()); }

PyResult<PyRef> engine_parameters(const CalcSpec& spec) {
  PyRef d = ZTRY(owned(PyDict_New()));
  PyObject* o = d.get();
  if (const auto* s = std::get_if<Dftd3Spec>(&spec)) {
    ZTRY(put(o, "method", make_str(s->method)));
    ZTRY(put(o, "version", s->version.empty() ? PyResult<PyRef>(PyRef::none()) : make_str(s->version)));
  } else if (const auto* x = std::get_if<XtbSpec>(&spec)) {
    ZTRY(put(o, "method", make_str(x->method)));
    ZTRY(put(o, "charge", x->charge ? make_float(*x->charge) : PyResult<PyRef>(PyRef::none())));
    ZTRY(put(o, "unpaired", x->unpaired ? make_uint(*x->unpaired) : PyResult<PyRef>(PyRef::none())));
    ZTRY(put(o, "device", make_str(x->device)));
    ZTRY(put(o, "adapter", optional_text(x->adapter)));
  } else if (const auto* m = std::get_if<MlipSpec>(&spec)) {
    ZTRY(put(o, "model", make_str(m->model)));
    ZTRY(put(o, "runtime", make_str(m->runtime)));
    ZTRY(put(o, "device", make_str(m->device)));
    ZTRY(put(o, "adapter", optional_text(m->adapter)));
  } else if (const auto* q = std::get_if<QcSpec>(&spec); q && q->settings) {
    const QcSettings& c = *q->settings;
    ZTRY(put(o, "xc", make_str(c.xc)));
    ZTRY(put(o, "charge", c.charge ? make_float(*c.charge) : PyResult<PyRef>(PyRef::none())));
    ZTRY(put(o, "unpaired", c.unpaired ? make_uint(*c.unpaired) : PyResult<PyRef>(PyRef::none())));
    ZTRY(put(o, "require_convergence", PyResult<PyRef>(make_bool(c.require_convergence))));
    ZTRY(put(o, "scf", scf_settings_to_dict(c.scf.value_or(ScfSettings::default_preset()))));
    ZTRY(put(o, "device", make_str(c.device)));
    ZTRY(put(o, "adapter", optional_text(c.adapter)));
    ZTRY(put(o, "auxiliary_basis", optional_text(c.auxiliary_basis)));
    if (c.periodic) {
      ZTRY(put(o, "settings", qc_settings_to_dict(*c.periodic)));
    } else {
      ZTRY(put(o, "basis", make_str(c.basis)));
      ZTRY(put(o, "density_fitting", make_str(c.density_fitting ? "default" : "none")));
    }
    if (c.skala_checkpoint) ZTRY(put(o, "skala_checkpoint", make_str(*c.skala_checkpoint)));
  } else {
    return make_err(PyError::value_error("this calculator has no parameters dict"));
  }
  return d;
}

// ---- densities of states ------------------------------------------------------------------------

PyResult<std::optional<std::array<double, 2>>> dos_window(PyObject* window) {
  if (!window || window == Py_None) return std::optional<std::array<double, 2>>();
  std::vector<double> v = ZTRY(extract_double_tuple(window, 2));
  return std::optional<std::array<double, 2>>(std::array<double, 2>{v[0], v[1]});
}

PyResult<PyRef> dos_export(PyCalculator& c, double width, PyObject* window, std::uint64_t npts, PyObject* atoms) {
  EigenSpectrum s = ZTRY(calculated_electronic_spectrum(c, atoms));
  std::optional<std::array<double, 2>> w = ZTRY(dos_window(window));
  DensityOfStates d = ZTRY(density_of_states(s, width, w, npts));
  std::vector<double> spin_rows;
  for (const auto& row : d.spin_dos) spin_rows.insert(spin_rows.end(), row.begin(), row.end());
  PyRef out = ZTRY(owned(PyDict_New()));
  PyObject* o = out.get();
  ZTRY(put(o, "energies", f64_vec_to_array1d(d.energies)));
  ZTRY(put(o, "dos", f64_vec_to_array1d(d.dos)));
  ZTRY(put(o, "integrated_dos", f64_vec_to_array1d(d.integrated_dos)));
  ZTRY(put(o, "spin_dos", f64_vec_to_array(spin_rows, {d.spin_dos.size(), d.energies.size()})));
  ZTRY(put(o, "fermi_level", make_float(s.fermi_level_ev)));
  ZTRY(put(o, "energy_unit", make_str("eV")));
  ZTRY(put(o, "dos_unit", make_str("states/eV")));
  ZTRY(put(o, "width", make_float(width)));
  ZTRY(put(o, "energy_reference", make_str("fermi_level")));
  ZTRY(put(o, "broadening", make_str("gaussian")));
  return out;
}

PyResult<PyRef> pdos_export(PyCalculator& c, const std::string& grouping, double width, PyObject* window, std::uint64_t npts,
                            PyObject* atoms) {
  if (grouping != "atom" && grouping != "shell") return make_err(PyError::value_error("PDOS grouping must be 'atom' or 'shell'"));
  ProjectionOptions options;
  options.grouping = grouping;
  options.window = ZTRY(dos_window(window));
  options.npts = npts;
  options.width = width;
  return on_calculated_atoms(c, atoms, [&](Calculator& calc, const NativeAtoms& a) -> PyResult<PyRef> {
    auto r = calc.projected_densities(a, options);
    if (!r) return make_err(calc_error_to_py(r.error()));
    const ProjectedDensities& p = r.value();
    PyRef indices = ZTRY(owned(PyList_New(0)));
    for (std::size_t l = 0; l < p.projections.rows; ++l) {
      // The engine lists every atom (or every shell) in order, so a row's label index is its position.
      std::uint64_t index = l;
      PyRef item = ZTRY(make_uint(index));
      ZTRY(status(PyList_Append(indices.get(), item.get())));
    }
    PyRef out = ZTRY(owned(PyDict_New()));
    PyObject* o = out.get();
    ZTRY(put(o, "energies", f64_vec_to_array1d(p.energies)));
    ZTRY(put(o, "dos", f64_vec_to_array1d(p.dos)));
    ZTRY(put(o, "projections", f64_vec_to_array(p.projections.data, {p.projections.rows, p.projections.cols})));
    ZTRY(put(o, "indices", PyResult<PyRef>(indices)));
    ZTRY(put(o, "grouping", make_str(grouping)));
    ZTRY(put(o, "energy_reference", make_str("fermi_level")));
    ZTRY(put(o, "energy_unit", make_str("eV")));
    ZTRY(put(o, "dos_unit", make_str("states/eV")));
    return out;
  });
}

// ---- electronic-state document ------------------------------------------------------------------

// The matrices of one calculation, each (spin, kpoint)-indexed family stored spin-major; the engine
// keeps real arrays, which become complex arrays with zero imaginary parts.
PyResult<PyRef> complex_stack(const std::vector<Array2>& mats, std::vector<std::size_t> lead, std::size_t rows,
                              std::size_t cols, const char* what) {
  std::vector<std::array<double, 2>> flat;
  flat.reserve(mats.size() * rows * cols);
  for (const Array2& m : mats) {
    if (!m.has_shape(rows, cols) || m.data.size() != rows * cols)
      return make_err(PyError(CalcError::invalid_input(
          fmt("electronic matrices: {} of shape ({}, {}), expected ({}, {})", what, m.rows, m.cols, rows, cols))));
    for (double v : m.data) flat.push_back({v, 0.0});
  }
  lead.push_back(rows);
  lead.push_back(cols);
  return complex_vec_to_array(flat, lead);
}

PyResult<Unit> put_matrices(PyObject* o, const ElectronicMatrices& m) {
  const std::size_t nkpt = m.overlap.size();
  const std::size_t nao = nkpt ? m.overlap[0].rows : 0;
  if (nkpt == 0 || m.density.size() % nkpt != 0 || m.coefficients.size() != m.density.size())
    return make_err(PyError(CalcError::invalid_input(fmt("electronic matrices: {} overlaps, {} densities and {} coefficient sets",
                                                         nkpt, m.density.size(), m.coefficients.size()))));
  const std::size_t nspin = m.density.size() / nkpt;
  const std::size_t nband = m.coefficients.empty() ? 0 : m.coefficients[0].cols;
  ZTRY(put(o, "overlap", complex_stack(m.overlap, {nkpt}, nao, nao, "overlap")));
  ZTRY(put(o, "density", complex_stack(m.density, {nspin, nkpt}, nao, nao, "density")));
  ZTRY(put(o, "coefficients", complex_stack(m.coefficients, {nspin, nkpt}, nao, nband, "coefficients")));
  std::vector<double> k;
  for (const auto& p : m.kpoints_scaled) k.insert(k.end(), p.begin(), p.end());
  ZTRY(put(o, "kpoints_scaled", f64_vec_to_array(k, {m.kpoints_scaled.size(), 3})));
  ZTRY(put(o, "matrix_convention", make_str("AO coefficients and spin-resolved density; overlap dimensionless; axes retained")));
  return unit;
}

PyResult<PyRef> electronic_state_export(PyCalculator& c, PyObject* atoms, bool matrices) {
  const EigenSpectrum s = ZTRY(calculated_electronic_spectrum(c, atoms));
  const std::vector<std::size_t> shape = {static_cast<std::size_t>(s.nspins), static_cast<std::size_t>(s.nkpoints),
                                          static_cast<std::size_t>(s.nbands)};
  PyRef out = ZTRY(owned(PyDict_New()));
  PyObject* o = out.get();
  ZTRY(put(o, "schema", make_str("zephra-electronic-state-v1")));
  ZTRY(put(o, "energy_unit", make_str("eV")));
  ZTRY(put(o, "axes", owned(Py_BuildValue("(sss)", "spin", "kpoint", "band"))));
  ZTRY(put(o, "eigenvalues", f64_vec_to_array(s.eigenvalues_ev, shape)));
  if (s.occupations) ZTRY(put(o, "occupations", f64_vec_to_array(*s.occupations, shape)));
  ZTRY(put(o, "kpoint_weights", f64_vec_to_array1d(s.kpoint_weights)));
  ZTRY(put(o, "fermi_level", make_float(s.fermi_level_ev)));
  ZTRY(put(o, "number_of_spins", make_uint(s.nspins)));
  ZTRY(put(o, "number_of_kpoints", make_uint(s.nkpoints)));
  ZTRY(put(o, "number_of_bands", make_uint(s.nbands)));
  auto count = spectrum_electron_count(s);
  if (!count) return make_err(PyError(count.error()));
  ZTRY(put(o, "electron_count", make_float(*count)));
  const std::optional<bool> converged = ZTRY(surface::converged(c));
  ZTRY(put(o, "converged", converged ? PyResult<PyRef>(make_bool(*converged)) : PyResult<PyRef>(PyRef::none())));
  if (!matrices) return out;
  ZTRY(on_calculated_atoms(c, atoms, [&](Calculator& calc, const NativeAtoms& a) -> PyResult<PyRef> {
    auto m = calc.electronic_matrices(a);
    if (!m) return make_err(calc_error_to_py(m.error()));
    ZTRY(put_matrices(o, *m));
    return PyRef::none();
  }));
  return out;
}

const std::vector<std::string> kEngineProperties = {"energy", "free_energy", "forces", "stress"};

template <class R>
PyCalculator* probe(PyObject* obj) {
  PyTypeObject* t = RecordClass<R>::type;
  if (!t || !PyObject_TypeCheck(obj, t)) return nullptr;
  return &reinterpret_cast<Instance<R>*>(obj)->record.calc;
}

template <class R>
void register_hooks() {
  register_calculator_probe(&probe<R>);
  register_parameters_dict_builder(&engine_parameters);
  ElectronicStateExports exports;
  exports.state = &electronic_state_export;
  exports.dos = &dos_export;
  exports.pdos = &pdos_export;
  register_electronic_state_exports(exports);
}

struct EngineRecord {
  PyCalculator calc;
  int traverse(visitproc visit, void* arg) const { return calc.traverse(visit, arg); }
  void clear() { calc.clear(); }
};
struct Dftd3Record : EngineRecord {};
struct XtbRecord : EngineRecord {};
struct MlipRecord : EngineRecord {};

// ---- DFTD3 --------------------------------------------------------------------------------------

PyResult<Dftd3Record> dftd3_new(PyObject* method, std::optional<std::string> version) {
  Dftd3Spec spec{ZTRY(text_argument(method, "method", "PBE")), version.value_or("")};
  return Dftd3Record{{ZTRY(new_py_calculator(spec, "DFTD3", kEngineProperties))}};
}

// ---- XTB ----------------------------------------------------------------------------------------

PyResult<XtbRecord> xtb_new(PyObject* method_arg, std::optional<double> charge, std::optional<std::uint64_t> unpaired,
                            PyObject* device_arg, PyObject* adapter) {
  std::string method_text = ZTRY(text_argument(method_arg, "method", "gfn2"));
  ZTRY(text_argument(device_arg, "device", "cpu"));
  ZTRY(check_charge(charge));
  std::string method = ascii_lowercase(method_text);
  if (method == "gfn2-xtb") method = "gfn2";
  if (method != "gfn2" && method != "gxtb")
    return make_err(PyError::value_error(
        fmt("unknown XTB method {}; use one of (\"gfn2\", \"gfn2-xtb\", \"gxtb\")", quote(method))));
  std::string device = ZTRY(device_argument(device_arg, "XTB"));
  std::optional<std::string> adapter_str = ZTRY(adapter_text(adapter));
  auto combination = check_xtb_combination(method, device, adapter_str.has_value());
  if (!combination) return make_err(PyError::value_error(combination.error().display()));
  XtbSpec spec{method, charge, unpaired, device, adapter_str};
  return XtbRecord{{ZTRY(new_py_calculator(spec, "XTB", kEngineProperties))}};
}

// ---- MLIP ---------------------------------------------------------------------------------------

PyResult<MlipRecord> mlip_new(PyObject* model_arg, PyObject* runtime_arg, PyObject* device_arg, PyObject* adapter) {
  std::string model = ZTRY(text_argument(model_arg, "model", ""));
  std::string runtime_text = ZTRY(text_argument(runtime_arg, "runtime", "nequix"));
  ZTRY(text_argument(device_arg, "device", "cpu"));
  std::string runtime = ascii_lowercase(runtime_text);
  if (runtime != "nequix" && runtime != "nequip" && runtime != "equiformer")
    return make_err(PyError::value_error(fmt("unsupported runtime '{}'. expected one of: nequix|nequip|equiformer", runtime)));
  std::string device = ZTRY(device_argument(device_arg, "MLIP"));
  std::optional<std::string> adapter_str = ZTRY(adapter_text(adapter));
  if (adapter_str && device == "cpu") return make_err(PyError::value_error(adapter_requires_gpu_message()));
  MlipSpec spec{model, runtime, device, adapter_str};
  return MlipRecord{{ZTRY(new_py_calculator(spec, "MLIP", kEngineProperties))}};
}

// ---- QC -----------------------------------------------------------------------------------------

constexpr double kEvPerHartree = 27.211386245988;

struct QcRecord : EngineRecord {};

constexpr double kTwoPi = 6.283185307179586;

constexpr const char* kKptsHelp =
    "supported kpts= forms are a mesh of three positive ints like kpts=(2, 2, 2), a mesh mapping like kpts={'size': (2, 2, 2), "
    "'gamma': True} (or an zephra KMesh, which also carries symmetry), and kpts={'density': d} with d in k-points per inverse "
    "angstrom; for anything else use settings['kpoints'] or settings['kpoint_density']";
constexpr const char* kSmearingHelp =
    "smearing= takes exactly 'name' and 'width', as smearing={'name': 'fermi-dirac', 'width': 0.1} with the width in eV; for "
    "the engine's own spelling -- a Hartree sigma, a fixed chemical potential, fixed spin -- use settings['smearing']";

PyResult<std::string> repr_of(PyObject* o) {
  PyRef r = ZTRY(owned(PyObject_Repr(o)));
  return str_of(r.get());
}

// "unsupported {what} value {repr}; {help}", or without the repr when repr() itself raises.
PyError unsupported_value(std::string_view what, PyObject* value, std::string_view help) {
  auto r = repr_of(value);
  if (!r) return PyError::value_error(fmt("unsupported {} value; {}", what, help));
  return PyError::value_error(fmt("unsupported {} value {}; {}", what, *r, help));
}

// The interpreter's float conversion of a value, when it succeeds and is positive and finite.
std::optional<double> positive_finite_float(PyObject* v) {
  double x = PyFloat_AsDouble(v);
  if (x == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (!std::isfinite(x) || x <= 0.0) return std::nullopt;
  return x;
}

// The keys of a dict whose str() is not an allowed name, each as `"key"`, joined with ", ".
PyResult<std::string> unknown_keys(PyObject* dict, std::initializer_list<std::string_view> allowed) {
  std::string out;
  Py_ssize_t pos = 0;
  PyObject *k = nullptr, *v = nullptr;
  while (PyDict_Next(dict, &pos, &k, &v)) {
    PyRef hold = PyRef::borrow(k);
    std::string key = ZTRY(str_of(k));
    if (std::find(allowed.begin(), allowed.end(), key) != allowed.end()) continue;
    out += fmt(out.empty() ? "`{}`" : ", `{}`", quote(key));
  }
  return out;
}

PyResult<QcPeriodicSettings> validated(QcPeriodicSettings s) {
  auto v = validate_periodic_settings(std::move(s));
  if (!v) return make_err(PyError::value_error(v.error()));
  return std::move(v).value();
}

PyResult<QcPeriodicSettings> default_periodic(const std::string& xc) {
  auto d = default_periodic_settings(xc);
  if (!d) return make_err(PyError::value_error(d.error().display()));
  return std::move(d).value();
}

// settings=: none gives a molecular calculator; {"periodic": True, ...} the defaults for the
// functional with the whole dict laid over them.
PyResult<std::optional<QcPeriodicSettings>> periodic_settings_from_keyword(PyObject* settings, const std::string& xc) {
  if (!settings) return std::optional<QcPeriodicSettings>();
  if (!PyDict_Check(settings)) return make_err(PyError::value_error("QC settings must be a dict containing periodic=True"));
  PyObject* periodic = PyDict_GetItemString(settings, "periodic");
  if (!periodic) return make_err(PyError::value_error("QC settings must include periodic=True"));
  if (!ZTRY(flag_from(periodic))) {
    if (PyDict_Size(settings) != 1) return make_err(PyError::value_error("periodic QC overrides require periodic=True"));
    return std::optional<QcPeriodicSettings>();
  }
  QcPeriodicSettings base = ZTRY(default_periodic(xc));
  auto merged = merge_qc_settings(base, settings);
  if (!merged) return make_err(explain_kpoints_error(std::move(merged).error()));
  return std::optional<QcPeriodicSettings>(ZTRY(validated(std::move(merged).value())));
}

// Three positive integers given as ints (or integer-like objects) or integral finite floats.
std::optional<std::array<std::uint64_t, 3>> plain_kpoint_mesh(PyObject* kpts) {
  if (PyUnicode_Check(kpts) || PyDict_Check(kpts) || !is_sequence(kpts)) return std::nullopt;
  if (PySequence_Size(kpts) != 3) {
    PyErr_Clear();
    return std::nullopt;
  }
  std::array<std::uint64_t, 3> size{};
  for (Py_ssize_t i = 0; i < 3; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(kpts, i));
    if (!item) {
      PyErr_Clear();
      return std::nullopt;
    }
    if (PyFloat_Check(item.get())) {
      double x = PyFloat_AsDouble(item.get());
      if (!std::isfinite(x) || x < 1.0 || x != std::floor(x) || x >= 18446744073709551616.0) return std::nullopt;
      size[static_cast<std::size_t>(i)] = static_cast<std::uint64_t>(x);
    } else if (PyIndex_Check(item.get())) {
      PyRef index = PyRef::steal(PyNumber_Index(item.get()));
      unsigned long long n = index ? PyLong_AsUnsignedLongLong(index.get()) : static_cast<unsigned long long>(-1);
      if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
      }
      if (n == 0) return std::nullopt;
      size[static_cast<std::size_t>(i)] = n;
    } else {
      return std::nullopt;
    }
  }
  return size;
}

// kpts=: folded into the periodic settings (making a molecular calculator periodic when no
// settings= was given).
PyResult<QcPeriodicSettings> apply_kpts_keyword(PyObject* kpts, PyObject* settings,
                                                const std::optional<QcPeriodicSettings>& current, const std::string& xc) {
  if (settings && PyDict_Check(settings)) {
    for (const char* key : {"kpoints", "kpoint_density"})
      if (PyDict_GetItemString(settings, key))
        return make_err(PyError::value_error(
            fmt("kpts= and settings['{}'] both declare k-point sampling; pass exactly one of them", key)));
  }
  if (settings && !current)
    return make_err(PyError::value_error("kpts= declares periodic k-point sampling; settings['periodic'] must be True"));
  QcPeriodicSettings s = current ? *current : ZTRY(default_periodic(xc));
  if (const KMeshSpec* mesh = kmesh_of(kpts)) {
    s.kpoints = *mesh;
  } else if (PyDict_Check(kpts) && PyDict_GetItemString(kpts, "size")) {
    if (PyObject* gamma = PyDict_GetItemString(kpts, "gamma")) {
      if (PyDict_GetItemString(kpts, "centering"))
        return make_err(PyError::value_error(
            "kpts= names both 'gamma' and 'centering'; they are the same choice, so pass one of them"));
      PyRef hold = PyRef::borrow(gamma);
      auto flag = flag_from(gamma);
      if (!flag) return make_err(PyError::value_error(fmt("kpts= 'gamma' must be a bool; {}", kKptsHelp)));
      PyRef rest = ZTRY(owned(PyDict_Copy(kpts)));
      ZTRY(status(PyDict_DelItemString(rest.get(), "gamma")));
      KMeshSpec k = ZTRY(extract_kmesh_spec(rest.get()));
      k.centering = *flag ? KMeshCentering::Gamma : KMeshCentering::MonkhorstPack;
      s.kpoints = k;
    } else {
      s.kpoints = ZTRY(extract_kmesh_spec(kpts));
    }
  } else if (PyDict_Check(kpts) && PyDict_Size(kpts) == 1 && PyDict_GetItemString(kpts, "density")) {
    PyObject* d = PyDict_GetItemString(kpts, "density");
    PyRef hold = PyRef::borrow(d);
    std::optional<double> density = positive_finite_float(d);
    if (!density)
      return make_err(PyError::value_error(fmt("kpts= density must be a positive finite number, got {}", ZTRY(repr_of(d)))));
    s.kpoint_density = *density * kTwoPi;
  } else if (auto size = plain_kpoint_mesh(kpts)) {
    KMeshSpec k;
    k.size = *size;
    s.kpoints = k;
  } else {
    return make_err(unsupported_value("kpts=", kpts, kKptsHelp));
  }
  return validated(std::move(s));
}

// smearing={'name': ..., 'width': eV}: the periodic smearing record, sigma in Hartree.
PyResult<QcPeriodicSettings> apply_smearing_keyword(PyObject* smearing, PyObject* settings,
                                                    const std::optional<QcPeriodicSettings>& current) {
  if (settings && PyDict_Check(settings) && PyDict_GetItemString(settings, "smearing"))
    return make_err(PyError::value_error(
        "smearing= and settings['smearing'] both declare occupation broadening; pass exactly one of them"));
  if (!current)
    return make_err(PyError::value_error(
        "smearing broadens periodic occupations; molecular QC has no smearing - pass settings={'periodic': True, ...}"));
  if (!PyDict_Check(smearing)) return make_err(unsupported_value("smearing=", smearing, kSmearingHelp));
  std::string others = ZTRY(unknown_keys(smearing, {"name", "width"}));
  if (!others.empty()) return make_err(PyError::value_error(fmt("unsupported smearing= key(s) {}; {}", others, kSmearingHelp)));
  PyObject* name = PyDict_GetItemString(smearing, "name");
  if (!name) return make_err(PyError::value_error(fmt("smearing= requires 'name'; {}", kSmearingHelp)));
  PyObject* width = PyDict_GetItemString(smearing, "width");
  if (!width) return make_err(PyError::value_error(fmt("smearing= requires 'width' in eV; {}", kSmearingHelp)));
  PyRef hold_name = PyRef::borrow(name), hold_width = PyRef::borrow(width);
  std::optional<SmearingMethod> method;
  if (PyUnicode_Check(name)) {
    std::string text = ZTRY(text_from(name));
    if (text == "gaussian") method = SmearingMethod::Gaussian;
    else if (text == "fermi-dirac") method = SmearingMethod::Fermi;
  }
  if (!method)
    return make_err(PyError::value_error(
        fmt("unsupported smearing= name {}; supported names are 'fermi-dirac' and 'gaussian'", ZTRY(repr_of(name)))));
  std::optional<double> ev = positive_finite_float(width);
  if (!ev)
    return make_err(
        PyError::value_error(fmt("smearing= width must be a positive finite number of eV, got {}", ZTRY(repr_of(width)))));
  QcPeriodicSettings s = *current;
  s.smearing = SmearingSettings{*ev / kEvPerHartree, *method, std::nullopt, false};
  return validated(std::move(s));
}

PyResult<bool> bool_argument(PyObject* obj, const char* name, bool fallback) {
  if (!obj) return fallback;
  auto b = flag_from(obj);
  if (!b) return make_err(argument_error(name, std::move(b).error()));
  return b.value();
}

// convergence={"energy": e} with e in eV: the SCF energy tolerance in Hartree.
PyResult<double> convergence_tolerance(PyObject* conv) {
  const char* hint = "convergence= takes exactly {'energy': e} with e in eV; for the other SCF thresholds use scf=";
  if (!PyDict_Check(conv)) return make_err(unsupported_value("convergence=", conv, hint));
  std::string others = ZTRY(unknown_keys(conv, {"energy"}));
  if (!others.empty())
    return make_err(PyError::value_error(fmt("unsupported convergence key(s) {}; supported: 'energy' (eV)", others)));
  PyObject* energy = PyDict_GetItemString(conv, "energy");
  if (!energy) return make_err(PyError::value_error(fmt("convergence= requires 'energy'; {}", hint)));
  PyRef hold = PyRef::borrow(energy);
  std::optional<double> e = positive_finite_float(energy);
  if (!e)
    return make_err(PyError::value_error(fmt("convergence= energy must be a positive finite number of eV, got {}", ZTRY(repr_of(energy)))));
  return *e / kEvPerHartree;
}

PyResult<QcRecord> qc_new(PyObject* xc_arg, PyObject* basis_arg, std::optional<std::string> density_fitting,
                          std::optional<double> charge, std::optional<std::uint64_t> unpaired, PyObject* settings,
                          std::optional<std::string> skala_checkpoint, PyObject* device_arg, PyObject* adapter,
                          PyObject* require_convergence, PyObject* scf, PyObject* kpts, std::optional<std::string> auxiliary_basis,
                          PyObject* smearing, PyObject* convergence, std::optional<std::uint64_t> maxiter) {
  QcSettings q;
  q.xc = ZTRY(text_argument(xc_arg, "xc", "PBE"));
  q.basis = ZTRY(text_argument(basis_arg, "basis", "def2-SVP"));
  ZTRY(text_argument(device_arg, "device", "cpu"));
  q.require_convergence = ZTRY(bool_argument(require_convergence, "require_convergence", true));
  settings = given(settings), adapter = given(adapter), scf = given(scf), kpts = given(kpts);
  smearing = given(smearing), convergence = given(convergence);
  ZTRY(check_charge(charge));
  q.charge = charge, q.unpaired = unpaired;
  if (maxiter && *maxiter == 0)
    return make_err(PyError::value_error("maxiter must be at least 1; scf={\"max_cycles\": 0} is the spelling for evaluating the "
                                         "initial density without an SCF"));
  std::optional<double> tolerance;
  if (convergence) tolerance = ZTRY(convergence_tolerance(convergence));
  std::optional<ScfSettings> block;
  bool scf_is_dict = false;
  if (scf) {
    if (const ScfSettings* s = scf_of(scf)) {
      block = *s;
    } else if (PyDict_Check(scf)) {
      scf_is_dict = true;
      block = ZTRY(merge_scf_settings(ScfSettings::default_preset(), scf));
    } else if (PyUnicode_Check(scf)) {
      std::string name = ZTRY(text_from(scf));
      if (name == "default") block = ScfSettings::default_preset();
      else if (name == "robust") block = ScfSettings::robust_preset();
      else return make_err(PyError::value_error(fmt("unknown Scf preset {}; expected one of default, robust", quote(name))));
    } else {
      return make_err(PyError::type_error(fmt("expected Scf, dict, or preset name, got {}", type_name(scf))));
    }
  }
  auto declares = [&](const char* key) { return !scf_is_dict || PyDict_GetItemString(scf, key) != nullptr; };
  if (maxiter && scf && declares("max_cycles"))
    return make_err(PyError::value_error(fmt("maxiter= and {} both declare the SCF cycle limit; pass exactly one of them",
                                             scf_is_dict ? "scf['max_cycles']" : "scf=")));
  if (tolerance && scf && declares("energy_tolerance"))
    return make_err(PyError::value_error(
        fmt("convergence={{'energy': ...}} and {} both declare the SCF energy tolerance; pass exactly one of them",
            scf_is_dict ? "scf['energy_tolerance']" : "scf=")));
  if (maxiter || tolerance) {
    ScfSettings b = block.value_or(ScfSettings::default_preset());
    if (maxiter) b.max_cycles = *maxiter;
    if (tolerance) b.energy_tolerance = *tolerance;
    block = b;
  }
  q.scf = block;
  std::string folded;
  for (char c : ascii_lowercase(q.xc))
    if (c != ' ' && c != '-' && c != '_') folded += c;
  bool skala11 = folded == "skala1.1" || folded == "skala11";
  if (skala11 && !skala_checkpoint)
    return make_err(PyError::value_error("SKALA 1.1 requires skala_checkpoint=<path to the skala-1.1.fun model file>"));
  if (!skala11 && skala_checkpoint)
    return make_err(PyError::value_error("skala_checkpoint is only valid with xc=\"SKALA-1.1\""));
  q.skala_checkpoint = skala_checkpoint;
  q.device = ZTRY(device_argument(device_arg, "QC"));
  q.adapter = ZTRY(adapter_text(adapter));
  if (q.adapter && q.device == "cpu")
    return make_err(PyError::value_error(fmt("adapter= requires device='gpu' or device='{}'", kGpuLayerAlias)));
  q.periodic = ZTRY(periodic_settings_from_keyword(settings, q.xc));
  if (kpts) q.periodic = ZTRY(apply_kpts_keyword(kpts, settings, q.periodic, q.xc));
  if (smearing) q.periodic = ZTRY(apply_smearing_keyword(smearing, settings, q.periodic));
  std::optional<bool> fitting;
  if (density_fitting) {
    std::string df = ascii_lowercase(*density_fitting);
    if (df == "default") fitting = true;
    else if (df == "none") fitting = false;
    else return make_err(PyError::value_error(fmt("unknown QC density_fitting {}; use \"none\" or \"default\"", quote(df))));
  }
  std::vector<std::string> properties = {"energy", "free_energy", "forces"};
  if (q.periodic) {
    if (q.basis != "def2-SVP")
      return make_err(PyError::value_error(
          "periodic QC basis must be set through settings['basis']; the top-level basis argument is molecular-only"));
    if (fitting.value_or(false))
      return make_err(PyError::value_error("periodic QC does not support molecular density_fitting settings"));
    if (auxiliary_basis)
      return make_err(PyError::value_error("auxiliary_basis is molecular-only; periodic QC has no density fitting"));
    q.density_fitting = false;
    properties.push_back("stress");
  } else {
    q.density_fitting = fitting.value_or(true);
    if (auxiliary_basis && !q.density_fitting)
      return make_err(PyError::value_error("auxiliary_basis requires density fitting; drop density_fitting=\"none\""));
  }
  q.auxiliary_basis = auxiliary_basis;
  QcSpec spec{q.charge, q.unpaired, std::make_shared<const QcSettings>(std::move(q))};
  return QcRecord{{ZTRY(new_py_calculator(spec, "QC", std::move(properties)))}};
}

// The parameters dict with the overrides laid over it ("scf" and "settings" dicts merged key by
// key), passed to the QC class as keyword arguments.
PyResult<PyRef> rebuild_qc_with_overrides(PyObject* type, PyCalculator& c, PyObject* overrides) {
  PyRef params = ZTRY(engine_parameters(c.state.spec));
  if (overrides) {
    Py_ssize_t pos = 0;
    PyObject *k = nullptr, *v = nullptr;
    while (PyDict_Next(overrides, &pos, &k, &v)) {
      if (!PyUnicode_Check(k)) return make_err(PyError::type_error("keywords must be strings"));
      std::string key = ZTRY(text_from(k));
      PyObject* current = PyDict_GetItem(params.get(), k);
      if ((key == "scf" || key == "settings") && PyDict_Check(v) && current) {
        if (!PyDict_Check(current)) return make_err(PyError::cannot_convert(current, "PyDict"));
        PyRef merged = ZTRY(owned(PyDict_Copy(current)));
        ZTRY(status(PyDict_Update(merged.get(), v)));
        ZTRY(status(PyDict_SetItem(params.get(), k, merged.get())));
      } else {
        ZTRY(status(PyDict_SetItem(params.get(), k, v)));
      }
    }
  }
  PyRef args = ZTRY(owned(PyTuple_New(0)));
  return owned(PyObject_Call(type, args.get(), params.get()));
}

PyResult<PyRef> qc_with_settings(Self<QcRecord> self, PyObject* kwargs) {
  SharedGuard g = ZTRY(self.borrow());
  return rebuild_qc_with_overrides(reinterpret_cast<PyObject*>(Py_TYPE(self.object())), self.record().calc, kwargs);
}

PyResult<PyRef> qc_set(Self<QcRecord> self, PyObject* kwargs) {
  ExclusiveGuard g = ZTRY(self.borrow_mut());
  PyCalculator& c = self.record().calc;
  PyRef candidate = ZTRY(rebuild_qc_with_overrides(reinterpret_cast<PyObject*>(Py_TYPE(self.object())), c, kwargs));
  PyCalculator* fresh = probe<QcRecord>(candidate.get());
  if (!fresh) return make_err(PyError::type_error("QC rebuild returned another class"));
  PyRef old_params = ZTRY(engine_parameters(c.state.spec));
  PyRef new_params = ZTRY(engine_parameters(fresh->state.spec));
  PyRef changed = ZTRY(owned(PyDict_New()));
  Py_ssize_t pos = 0;
  PyObject *k = nullptr, *v = nullptr;
  while (PyDict_Next(new_params.get(), &pos, &k, &v)) {
    PyObject* before = PyDict_GetItem(old_params.get(), k);
    if (before) {
      int same = PyObject_RichCompareBool(before, v, Py_EQ);
      if (same < 0) PyErr_Clear();
      if (same == 1) continue;
    }
    ZTRY(status(PyDict_SetItem(changed.get(), k, v)));
  }
  if (PyDict_Size(changed.get()) == 0) return changed;
  bool same_overrides = spec_charge_override(c.state.spec) == spec_charge_override(fresh->state.spec) &&
                        spec_unpaired_override(c.state.spec) == spec_unpaired_override(fresh->state.spec);
  auto kept = c.state.retained;
  ZTRY(surface::reset(c));
  c.state.spec = fresh->state.spec;
  c.state.implemented_properties = fresh->state.implemented_properties;
  if (same_overrides) c.state.retained = kept;
  return changed;
}

// dm0 as AO density blocks: (nao, nao) for one restricted density, (spin, nao, nao) with one or two
// spins (alpha, then beta).
PyResult<std::vector<Array2>> initial_density_blocks(PyObject* dm0) {
  PyRef np = ZTRY(numpy());
  PyRef complex_flag = ZTRY(call_method(np.get(), "iscomplexobj", {dm0}));
  int is_complex = PyObject_IsTrue(complex_flag.get());
  if (is_complex < 0) return make_err(PyError::fetch());
  if (is_complex)
    return make_err(PyError::value_error("molecular dm0 must be real; complex periodic restart requires the periodic engine API"));
  PyRef array = ZTRY(as_array_with_dtype(dm0, "float64"));
  PyRef shape_obj = ZTRY(owned(PyObject_GetAttrString(array.get(), "shape")));
  std::vector<std::uint64_t> shape;
  Py_ssize_t ndim = PySequence_Size(shape_obj.get());
  if (ndim < 0) return make_err(PyError::fetch());
  for (Py_ssize_t i = 0; i < ndim; ++i) {
    PyRef item = ZTRY(owned(PySequence_GetItem(shape_obj.get(), i)));
    shape.push_back(ZTRY(uint64_from(item.get())));
  }
  const bool square2 = shape.size() == 2 && shape[0] == shape[1];
  const bool square3 = shape.size() == 3 && (shape[0] == 1 || shape[0] == 2) && shape[1] == shape[2];
  if (!square2 && !square3)
    return make_err(PyError::value_error("dm0 must have shape (nao, nao) or (spin, nao, nao), with one or two spins"));
  const std::size_t spins = square3 ? static_cast<std::size_t>(shape[0]) : 1;
  const std::size_t nao = static_cast<std::size_t>(shape.back());
  if (nao == 0) return make_err(PyError::value_error("dm0 must have at least one AO"));
  std::vector<double> values = ZTRY(flatten_floats(array.get()));
  if (values.size() != spins * nao * nao)
    return make_err(PyError::value_error("dm0 must have shape (nao, nao) or (spin, nao, nao), with one or two spins"));
  std::vector<Array2> blocks;
  for (std::size_t s = 0; s < spins; ++s) {
    auto first = values.begin() + static_cast<std::ptrdiff_t>(s * nao * nao);
    blocks.push_back(Array2{nao, nao, std::vector<double>(first, first + static_cast<std::ptrdiff_t>(nao * nao))});
  }
  return blocks;
}

PyResult<double> qc_kernel(Self<QcRecord> self, PyObject* atoms, PyObject* dm0) {
  SharedGuard g = ZTRY(self.borrow());
  PyCalculator& c = self.record().calc;
  atoms = given(atoms);
  if (given(dm0)) {
    std::shared_ptr<const RetainedAtoms> chosen = ZTRY(retained_atoms(c, atoms));
    std::vector<Array2> blocks = ZTRY(initial_density_blocks(dm0));
    ZTRY(seed_initial_density(c, std::move(chosen), std::move(blocks)));
  }
  return surface::get_potential_energy(c, atoms, std::nullopt);
}

}  // namespace

ClassDef define_qc() {
  register_hooks<QcRecord>();
  ClassBuilder<QcRecord> c;
  c.constructor<&qc_new>();
  add_calculator_surface(c);
  c.method<&qc_kernel>("kernel($self, atoms=None, *, dm0=None)",
                       "Explicit SCF entry point, returning energy in eV. dm0 uses real AO\n"
                       "density blocks, with one restricted or two unrestricted spin channels.");
  c.method<&qc_set>("set($self, **kwargs)",
                    "Transactionally apply settings and invalidate cached electronic results.\n"
                    "SCF/periodic dictionaries merge with the existing resolved controls.");
  c.method<&qc_with_settings>("with_settings($self, **kwargs)",
                              "Return a new calculator with nested SCF/periodic overrides; no state is shared.");
  return c.build();
}

ClassDef define_dftd3() {
  dispersion::register_d3_engine();
  register_hooks<Dftd3Record>();
  ClassBuilder<Dftd3Record> c;
  c.constructor<&dftd3_new>();
  add_calculator_surface(c);
  return c.build();
}

// The factory's settings-check builders, then the engines this module links (which replace the
// check-only branch of their kind); every class that registers builders calls this, so the order
// of class definitions does not matter.
static void register_engine_builders() {
  register_engine_precheck_builders();
  tb::register_tb_engine();
}

ClassDef define_xtb() {
  register_engine_builders();
  register_hooks<XtbRecord>();
  ClassBuilder<XtbRecord> c;
  c.constructor<&xtb_new>();
  add_calculator_surface(c);
  return c.build();
}

ClassDef define_mlip() {
  register_engine_builders();
  register_hooks<MlipRecord>();
  ClassBuilder<MlipRecord> c;
  c.constructor<&mlip_new>();
  add_calculator_surface(c);
  return c.build();
}

}  // namespace zephra::py
