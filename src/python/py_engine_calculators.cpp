// The engine calculator classes DFTD3, XTB and MLIP: constructors that validate and normalise
// their keywords into the calculator spec, the parameters dict of each spec, and the factory
// hooks (the DFT-D3 engine, and the build-time checks of the tight-binding and MLIP branches).
// The settings are validated in full here, so that a bad keyword is reported when the calculator
// is made; what needs a structure, a file or the hardware is checked at the first calculation.
#include <cmath>

#include "classes.hpp"
#include "convert.hpp"
#include "py_calculators.hpp"
#include "zephra/dispersion/d3_calculator.hpp"
#include "zephra/settings/electronic_dos.hpp"
#include "zephra/settings/engine_checks.hpp"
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

}  // namespace

ClassDef define_dftd3() {
  dispersion::register_d3_engine();
  register_hooks<Dftd3Record>();
  ClassBuilder<Dftd3Record> c;
  c.constructor<&dftd3_new>();
  add_calculator_surface(c);
  return c.build();
}

ClassDef define_xtb() {
  register_engine_precheck_builders();
  register_hooks<XtbRecord>();
  ClassBuilder<XtbRecord> c;
  c.constructor<&xtb_new>();
  add_calculator_surface(c);
  return c.build();
}

ClassDef define_mlip() {
  register_engine_precheck_builders();
  register_hooks<MlipRecord>();
  ClassBuilder<MlipRecord> c;
  c.constructor<&mlip_new>();
  add_calculator_surface(c);
  return c.build();
}

}  // namespace zephra::py
