// The settings classes Scf, KMesh and DftU and the reading and writing of their records from and
// to Python objects. Reading follows one set of rules for every record: keys are str and matched
// exactly, unknown keys are refused naming every field, numbers go through the interpreter's own
// conversions (whose errors are shown as "TypeName: message"), choices are a name or a one-key
// mapping naming it, and flags take the truth value of any object.
#include "py_settings.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <variant>

#include "classes.hpp"
#include "convert.hpp"
#include "zephra/support/format.hpp"

namespace zephra::py {

namespace {

// A reading failure: the reason after "<label>: ".
template <class T>
using Read = Result<T, std::string>;

std::string pending_reason() {
  PyError e = PyError::fetch();
  PyRef o = e.object();
  return fmt("{}: {}", type_name(o.get()), e.message());
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
template <std::size_t N>
std::string expected_names(const std::array<std::string_view, N>& names) {
  if (N == 1) return fmt("`{}`", names[0]);
  if (N == 2) return fmt("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < N; ++i) out += fmt(i ? ", `{}`" : "`{}`", names[i]);
  return out;
}

Read<std::string> key_text(PyObject* key) {
  if (!PyUnicode_Check(key)) return make_err(std::string("dict keys must have type str"));
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(key, &n);
  if (!s) return make_err(pending_reason());
  return std::string(s, static_cast<std::size_t>(n));
}

std::string mapping_type_error(PyObject* obj) {
  return fmt("unexpected type: '{}' object cannot be converted to 'Mapping'", type_name(obj));
}

// Calls fn(key, value) for every item of a mapping, in the mapping's own order.
template <class F>
Read<Unit> for_each_item_of(PyObject* mapping, F&& fn) {
  if (!is_mapping(mapping)) return make_err(mapping_type_error(mapping));
  PyObject* items = PyMapping_Items(mapping);
  if (!items) return make_err(pending_reason());
  PyRef hold = PyRef::steal(items);
  Py_ssize_t n = PyList_Size(items);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GetItem(items, i);
    PyObject* k = PyTuple_GetItem(pair, 0);
    PyObject* v = PyTuple_GetItem(pair, 1);
    if (!k || !v) return make_err(pending_reason());
    Read<Unit> r = fn(k, v);
    if (!r) return r;
  }
  return unit;
}

Read<std::uint64_t> read_u64(PyObject* v) {
  PyObject* idx = PyNumber_Index(v);
  if (!idx) return make_err(pending_reason());
  unsigned long long x = PyLong_AsUnsignedLongLong(idx);
  Py_DECREF(idx);
  if (x == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return make_err(pending_reason());
  return static_cast<std::uint64_t>(x);
}

Read<double> read_f64(PyObject* v) {
  double x = PyFloat_AsDouble(v);
  if (x == -1.0 && PyErr_Occurred()) return make_err(pending_reason());
  return x;
}

// A text field: a str only.
Read<std::string> read_text(PyObject* v) {
  if (!PyUnicode_Check(v)) return make_err(fmt("unexpected type: '{}' object cannot be converted to 'PyString'", type_name(v)));
  return key_text(v);
}

Read<bool> read_truth(PyObject* v) {
  int t = PyObject_IsTrue(v);
  if (t < 0) return make_err(pending_reason());
  return t == 1;
}

// A choice: its name as a str, or a mapping with exactly one str key naming it.
template <class E, std::size_t N>
Read<E> read_choice(PyObject* v, const std::array<std::string_view, N>& names) {
  std::string name;
  if (PyUnicode_Check(v)) {
    name = ZTRY(key_text(v));
  } else if (is_mapping(v)) {
    Py_ssize_t n = PyMapping_Size(v);
    if (n < 0) return make_err(pending_reason());
    if (n != 1) return make_err(std::string("expected tagged enum dict to have exactly 1 key"));
    PyRef keys = PyRef::steal(PyMapping_Keys(v));
    if (!keys) return make_err(pending_reason());
    PyObject* k = PyList_GetItem(keys.get(), 0);
    if (!k) return make_err(pending_reason());
    name = ZTRY(key_text(k));
  } else {
    return make_err(std::string("expected either a str or dict for enum"));
  }
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return static_cast<E>(i);
  return make_err(fmt("unknown variant `{}`, expected {}", name, expected_names(names)));
}

template <std::size_t N>
Read<std::size_t> field_index(const std::string& key, const std::array<std::string_view, N>& names,
                              std::array<bool, N>& seen) {
  auto it = std::find(names.begin(), names.end(), key);
  if (it == names.end()) return make_err(fmt("unknown field `{}`, expected {}", key, expected_names(names)));
  auto i = static_cast<std::size_t>(it - names.begin());
  if (seen[i]) return make_err(fmt("duplicate field `{}`", key));
  seen[i] = true;
  return i;
}

PyResult<PyRef> labelled(std::string_view label, const std::string& reason) {
  return make_err(PyError::value_error(fmt("{}: {}", label, reason)));
}

// A record read, or ValueError "<label>: <reason>".
template <class T>
PyResult<T> labelled_read(std::string_view label, Read<T> r) {
  if (!r) return make_err(PyError::value_error(fmt("{}: {}", label, r.error())));
  return std::move(r).value();
}

// A record written out, or ValueError "<label>: <the Python layer's failure>".
PyResult<PyRef> labelled_write(std::string_view label, PyResult<PyRef> d) {
  if (!d) return labelled(label, d.error().message());
  return d;
}

PyResult<Unit> dict_put(PyObject* d, std::string_view key, PyResult<PyRef> value) {
  PyRef v = ZTRY(std::move(value));
  PyRef k = ZTRY(make_str(key));
  return status(PyDict_SetItem(d, k.get(), v.get()));
}

PyResult<PyRef> uint_list(std::span<const std::uint64_t> values) {
  PyRef list = ZTRY(owned(PyList_New(0)));
  for (std::uint64_t v : values) {
    PyRef item = ZTRY(make_uint(v));
    ZTRY(status(PyList_Append(list.get(), item.get())));
  }
  return list;
}

PyResult<PyRef> fields_list(std::span<const std::string_view> names, std::span<const std::string_view> docs) {
  PyRef list = ZTRY(owned(PyList_New(0)));
  for (std::size_t i = 0; i < names.size(); ++i) {
    PyRef n = ZTRY(make_str(names[i]));
    PyRef d = ZTRY(make_str(docs[i]));
    PyRef pair = ZTRY(owned(PyTuple_Pack(2, n.get(), d.get())));
    ZTRY(status(PyList_Append(list.get(), pair.get())));
  }
  return list;
}

// The written-out dict of a record with the overrides laid over a copy of it: declared keys
// keep their position, new keys go to the end.
PyResult<PyRef> overlay(PyRef written, std::string_view label, PyObject* overrides) {
  if (!PyDict_Check(written.get())) return make_err(PyError::value_error(fmt("{} is not a mapping", label)));
  PyRef copy = ZTRY(owned(PyDict_Copy(written.get())));
  PyRef items = ZTRY(owned(PyMapping_Items(overrides)));
  Py_ssize_t n = PyList_Size(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GetItem(items.get(), i);
    PyRef value = ZTRY(settings_value_to_py(PyTuple_GetItem(pair, 1)));
    ZTRY(status(PyObject_SetItem(copy.get(), PyTuple_GetItem(pair, 0), value.get())));
  }
  return copy;
}

// "Name(key=repr, ...)" over a written-out dict.
PyResult<std::string> keyword_repr(std::string_view name, PyObject* dict) {
  std::string out = fmt("{}(", name);
  Py_ssize_t pos = 0;
  PyObject *k = nullptr, *v = nullptr;
  bool first = true;
  while (PyDict_Next(dict, &pos, &k, &v)) {
    PyRef rk = PyRef::borrow(k), rv = PyRef::borrow(v);
    std::string ks = ZTRY(str_of(rk.get()));
    PyRef r = ZTRY(owned(PyObject_Repr(rv.get())));
    std::string vs = ZTRY(str_of(r.get()));
    out += fmt(first ? "{}={}" : ", {}={}", ks, vs);
    first = false;
  }
  return out + ")";
}

// Equality for immutable value classes: False against any other type, ordering refused.
template <class R>
PyResult<PyRef> value_compare(const R& self, PyObject* other, int op) {
  if (op != Py_EQ && op != Py_NE) return PyRef::borrow(Py_NotImplemented);
  PyTypeObject* t = RecordClass<R>::type;
  bool same = t && PyObject_TypeCheck(other, t) && reinterpret_cast<Instance<R>*>(other)->record == self;
  return make_bool(op == Py_EQ ? same : !same);
}

PyResult<PyRef> attribute_from(PyRef dict, std::string_view cls, PyObject* name) {
  if (PyObject* v = PyDict_GetItemWithError(dict.get(), name)) return PyRef::borrow(v);
  if (PyErr_Occurred()) return make_err(PyError::fetch());
  std::string n = ZTRY(str_of(name));
  return make_err(PyError::attribute_error(fmt("'{}' object has no attribute '{}'", cls, n)));
}

// ---- Scf ------------------------------------------------------------------------------------

Read<MetricRegularization> read_regularization(PyObject* v) {
  std::optional<double> rel, abs;
  ZTRY(for_each_item_of(v, [&](PyObject* k, PyObject* val) -> Read<Unit> {
    std::string key = ZTRY(key_text(k));
    if (key == "relative") {
      if (rel) return make_err(std::string("duplicate field `relative`"));
      rel = ZTRY(read_f64(val));
    } else if (key == "absolute") {
      if (abs) return make_err(std::string("duplicate field `absolute`"));
      abs = ZTRY(read_f64(val));
    }
    return unit;
  }));
  if (!rel) return make_err(std::string("missing field `relative`"));
  if (!abs) return make_err(std::string("missing field `absolute`"));
  return MetricRegularization{*rel, *abs};
}

Read<ScfSettings> read_scf_fields(PyObject* mapping) {
  ScfSettings s;
  std::array<bool, kScfFieldCount> seen{};
  ZTRY(for_each_item_of(mapping, [&](PyObject* k, PyObject* v) -> Read<Unit> {
    std::string key = ZTRY(key_text(k));
    std::size_t i = ZTRY(field_index(key, kScfFieldNames, seen));
    switch (i) {
      case 0: s.max_cycles = ZTRY(read_u64(v)); break;
      case 1: s.energy_tolerance = ZTRY(read_f64(v)); break;
      case 2: s.density_tolerance = ZTRY(read_f64(v)); break;
      case 3: s.fock_damping = ZTRY(read_f64(v)); break;
      case 4: s.level_shift = ZTRY(read_f64(v)); break;
      case 5: s.diis_start = ZTRY(read_u64(v)); break;
      case 6: s.diis_size = ZTRY(read_u64(v)); break;
      case 7: s.diis_damp = ZTRY(read_f64(v)); break;
      case 8: s.initial_guess = ZTRY(read_choice<InitialGuess>(v, kInitialGuessNames)); break;
      case 9: s.grid_schedule = ZTRY(read_choice<GridSchedule>(v, kGridScheduleNames)); break;
      case 10:
        if (v == Py_None) s.coulomb_workers.reset();
        else s.coulomb_workers = ZTRY(read_u64(v));
        break;
      case 11:
        if (v == Py_None) s.density_fitting_metric_regularization.reset();
        else s.density_fitting_metric_regularization = ZTRY(read_regularization(v));
        break;
      case 12: s.pyscf_nelec_compat = ZTRY(read_truth(v)); break;
      case 13: s.pyscf_cycle_compat = ZTRY(read_truth(v)); break;
      case 14: s.extrapolation = ZTRY(read_choice<FockExtrapolation>(v, kFockExtrapolationNames)); break;
      default: s.routing_policy = ZTRY(read_choice<RoutingPolicy>(v, kRoutingPolicyNames)); break;
    }
    return unit;
  }));
  for (std::size_t i = 0; i < kScfFieldCount; ++i)
    if (!seen[i] && i != 10 && i != 11) return make_err(fmt("missing field `{}`", kScfFieldNames[i]));
  return s;
}

struct ScfRecord {
  ScfSettings settings;
  friend bool operator==(const ScfRecord& a, const ScfRecord& b) { return a.settings == b.settings; }
};

PyResult<ScfRecord> scf_new(PyObject* kwargs) {
  if (!kwargs || PyDict_Size(kwargs) == 0) return ScfRecord{ScfSettings::default_preset()};
  return ScfRecord{ZTRY(merge_scf_settings(ScfSettings::default_preset(), kwargs))};
}
PyResult<PyRef> scf_default() { return new_instance(ScfRecord{ScfSettings::default_preset()}); }
PyResult<PyRef> scf_robust() { return new_instance(ScfRecord{ScfSettings::robust_preset()}); }
PyResult<PyRef> scf_fields() { return fields_list(kScfFieldNames, kScfFieldDescriptions); }
PyResult<PyRef> scf_to_dict(const ScfRecord& r) { return labelled_write("Scf", scf_settings_to_dict(r.settings)); }
PyResult<PyRef> scf_getattr(const ScfRecord& r, PyObject* name) { return attribute_from(ZTRY(scf_to_dict(r)), "Scf", name); }
PyResult<std::string> scf_repr(const ScfRecord& r) {
  PyRef d = ZTRY(scf_to_dict(r));
  return keyword_repr("Scf", d.get());
}
PyResult<PyRef> scf_compare(const ScfRecord& r, PyObject* other, int op) { return value_compare(r, other, op); }

// ---- KMesh ----------------------------------------------------------------------------------

Read<std::array<std::uint64_t, 3>> read_size(PyObject* v) {
  if (!is_sequence(v) || PyUnicode_Check(v))
    return make_err(fmt("unexpected type: '{}' object cannot be converted to 'Sequence'", type_name(v)));
  Py_ssize_t n = PySequence_Size(v);
  if (n < 0) return make_err(pending_reason());
  if (n != 3) return make_err(fmt("expected sequence of length 3, got {}", n));
  std::array<std::uint64_t, 3> out{};
  for (Py_ssize_t i = 0; i < 3; ++i) {
    PyObject* item = PySequence_GetItem(v, i);
    if (!item) return make_err(pending_reason());
    PyRef hold = PyRef::steal(item);
    out[static_cast<std::size_t>(i)] = ZTRY(read_u64(item));
  }
  return out;
}

// A choice by name, or (where `indexed`) also by its position in the variant list.
template <class E, std::size_t N>
Read<E> read_choice_or_index(PyObject* v, const std::array<std::string_view, N>& names, bool indexed) {
  if (indexed && PyLong_Check(v) && !PyBool_Check(v)) {
    std::uint64_t i = ZTRY(read_u64(v));
    if (i < N) return static_cast<E>(i);
    return make_err(fmt("invalid value: integer `{}`, expected variant index 0 <= i < {}", i, N));
  }
  return read_choice<E>(v, names);
}

Read<Unit> read_kmesh_field(KMeshSpec& k, std::size_t i, PyObject* v, bool indexed) {
  switch (i) {
    case 0: k.size = ZTRY(read_size(v)); break;
    case 1: k.centering = ZTRY(read_choice_or_index<KMeshCentering>(v, kKMeshCenteringNames, indexed)); break;
    case 2: k.symmetry = ZTRY(read_choice_or_index<KMeshSymmetry>(v, kKMeshSymmetryNames, indexed)); break;
    case 3: k.wrap_around = ZTRY(read_truth(v)); break;
    default: k.ao_symmetry = ZTRY(read_truth(v)); break;
  }
  return unit;
}

Read<KMeshSpec> read_kmesh_fields(PyObject* mapping, bool indexed = false) {
  KMeshSpec k;
  std::array<bool, kKMeshFieldCount> seen{};
  ZTRY(for_each_item_of(mapping, [&](PyObject* key, PyObject* v) -> Read<Unit> {
    std::string name = ZTRY(key_text(key));
    std::size_t i = ZTRY(field_index(name, kKMeshFieldNames, seen));
    return read_kmesh_field(k, i, v, indexed);
  }));
  if (!seen[0]) return make_err(std::string("missing field `size`"));
  return k;
}

// The positional form of a mesh: one to five fields in declaration order, the rest defaulted.
Read<KMeshSpec> read_kmesh_sequence(PyObject* seq) {
  Py_ssize_t n = PySequence_Size(seq);
  if (n < 0) return make_err(pending_reason());
  if (n < 1 || n > static_cast<Py_ssize_t>(kKMeshFieldCount))
    return make_err(fmt("invalid length {}, expected struct KMeshSpec with 5 elements", n));
  KMeshSpec k;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_GetItem(seq, i);
    if (!item) return make_err(pending_reason());
    PyRef hold = PyRef::steal(item);
    ZTRY(read_kmesh_field(k, static_cast<std::size_t>(i), item, true));
  }
  return k;
}

PyResult<Unit> kmesh_dimensions(const KMeshSpec& k) {
  auto r = check_kmesh_dimensions(k.size);
  if (!r) return make_err(PyError::value_error(r.error()));
  return unit;
}

struct KMeshRecord {
  KMeshSpec spec;
  friend bool operator==(const KMeshRecord& a, const KMeshRecord& b) { return a.spec == b.spec; }
};

PyResult<KMeshRecord> kmesh_new(PyObject* size, PyObject* kwargs) {
  auto triple = extract_count_triple(size);
  if (!triple) {
    PyError e = std::move(triple).error();
    if (e.is_exactly(PyExc_ValueError)) return make_err(std::move(e));
    return make_err(argument_error("size", std::move(e)));
  }
  KMeshSpec k;
  k.size = triple.value();
  if (kwargs && PyDict_Size(kwargs) > 0) {
    PyRef d = ZTRY(overlay(ZTRY(kmesh_spec_to_dict(k)), "KMesh", kwargs));
    k = ZTRY(read_kmesh_spec(d.get()));
  }
  ZTRY(kmesh_dimensions(k));
  return KMeshRecord{k};
}
PyResult<PyRef> kmesh_fields() { return fields_list(kKMeshFieldNames, kKMeshFieldDescriptions); }
PyResult<PyRef> kmesh_to_dict(const KMeshRecord& r) { return labelled_write("KMesh", kmesh_spec_to_dict(r.spec)); }
PyResult<PyRef> kmesh_getattr(const KMeshRecord& r, PyObject* name) {
  return attribute_from(ZTRY(kmesh_to_dict(r)), "KMesh", name);
}
PyResult<std::string> kmesh_repr(const KMeshRecord& r) {
  PyRef d = ZTRY(kmesh_to_dict(r));
  return keyword_repr("KMesh", d.get());
}
PyResult<PyRef> kmesh_compare(const KMeshRecord& r, PyObject* other, int op) { return value_compare(r, other, op); }

// ---- DftU -----------------------------------------------------------------------------------

Read<DftU> read_dft_u_fields(PyObject* obj) {
  DftU map;
  ZTRY(for_each_item_of(obj, [&](PyObject* k, PyObject* v) -> Read<Unit> {
    std::string element = ZTRY(read_text(k));
    DftUShells shells;
    ZTRY(for_each_item_of(v, [&](PyObject* sk, PyObject* sv) -> Read<Unit> {
      std::string shell = ZTRY(read_text(sk));
      shells[shell] = ZTRY(read_f64(sv));
      return unit;
    }));
    map[element] = std::move(shells);
    return unit;
  }));
  return map;
}


struct DftURecord {
  DftU map;
  friend bool operator==(const DftURecord& a, const DftURecord& b) { return a.map == b.map; }
};

PyResult<DftURecord> dftu_new(PyObject* sites) {
  DftU map = ZTRY(read_dft_u(sites));
  auto ok = validate_dft_u(map);
  if (!ok) return make_err(PyError::value_error(ok.error()));
  return DftURecord{std::move(map)};
}
PyResult<PyRef> dftu_fields() {
  static constexpr std::array<std::string_view, 1> name = {"<element> -> {<shell>: U_eV}"};
  static constexpr std::array<std::string_view, 1> doc = {
      "Hubbard U selections; keys are element symbols, values map shells to U in eV."};
  return fields_list(name, doc);
}
PyResult<PyRef> dftu_to_dict(const DftURecord& r) { return labelled_write("DftU", dft_u_to_dict(r.map)); }
PyResult<std::string> dftu_repr(const DftURecord& r) {
  PyRef d = ZTRY(dftu_to_dict(r));
  PyRef text = ZTRY(owned(PyObject_Repr(d.get())));
  return fmt("DftU({})", ZTRY(str_of(text.get())));
}
PyResult<PyRef> dftu_compare(const DftURecord& r, PyObject* other, int op) { return value_compare(r, other, op); }

// ---- QC periodic settings ---------------------------------------------------------------------

// Three plain dimensions first, then a mesh mapping or its positional form; when nothing fits the
// reasons of the single attempts are dropped.
Read<KPointsSpec> read_kpoints(PyObject* v) {
  if (auto bare = read_size(v)) return KPointsSpec{*bare};
  if (is_mapping(v)) {
    if (auto mesh = read_kmesh_fields(v, true)) return KPointsSpec{*mesh};
  } else if (is_sequence(v) && !PyUnicode_Check(v)) {
    if (auto mesh = read_kmesh_sequence(v)) return KPointsSpec{*mesh};
  }
  return make_err(std::string("data did not match any variant of untagged enum KPointsSpec"));
}

Read<SmearingSettings> read_smearing(PyObject* mapping) {
  SmearingSettings sm;
  std::array<bool, kSmearingFieldNames.size()> seen{};
  ZTRY(for_each_item_of(mapping, [&](PyObject* k, PyObject* v) -> Read<Unit> {
    std::string key = ZTRY(key_text(k));
    switch (ZTRY(field_index(key, kSmearingFieldNames, seen))) {
      case 0: sm.sigma = ZTRY(read_f64(v)); break;
      case 1: sm.method = ZTRY(read_choice<SmearingMethod>(v, kSmearingMethodNames)); break;
      case 2:
        if (v == Py_None) sm.chemical_potential.reset();
        else sm.chemical_potential = ZTRY(read_f64(v));
        break;
      default: sm.fixed_spin = ZTRY(read_truth(v)); break;
    }
    return unit;
  }));
  if (!seen[0]) return make_err(std::string("missing field `sigma`"));
  return sm;
}

Read<QcPeriodicSettings> read_qc_fields(PyObject* mapping) {
  QcPeriodicSettings s;
  std::array<bool, kQcPeriodicFieldCount> seen{};
  ZTRY(for_each_item_of(mapping, [&](PyObject* k, PyObject* v) -> Read<Unit> {
    std::string key = ZTRY(key_text(k));
    const bool none = v == Py_None;
    switch (ZTRY(field_index(key, kQcPeriodicFieldNames, seen))) {
      case 0: s.periodic = ZTRY(read_truth(v)); break;
      case 1: s.basis = ZTRY(read_text(v)); break;
      case 2: s.pseudopotential = ZTRY(read_text(v)); break;
      case 3: s.energy_cutoff = ZTRY(read_f64(v)); break;
      case 4:
        if (none) s.mesh.reset();
        else s.mesh = ZTRY(read_size(v));
        break;
      case 5: s.kpoint_density = ZTRY(read_f64(v)); break;
      case 6:
        if (none) s.kpoints.reset();
        else s.kpoints = ZTRY(read_kpoints(v));
        break;
      case 7: s.precision = ZTRY(read_f64(v)); break;
      case 8: s.derivative_mode = ZTRY(read_choice<DerivativeMode>(v, kDerivativeModeNames)); break;
      case 9: s.displacement = ZTRY(read_f64(v)); break;
      case 10: s.strain = ZTRY(read_f64(v)); break;
      case 11:
        if (none) s.smearing.reset();
        else s.smearing = ZTRY(read_smearing(v));
        break;
      case 12: s.numerical_integrator = ZTRY(read_choice<NumericalIntegrator>(v, kNumericalIntegratorNames)); break;
      default:
        if (none) s.dft_u.reset();
        else s.dft_u = ZTRY(read_dft_u_fields(v));
        break;
    }
    return unit;
  }));
  for (std::size_t i : {1, 2, 3, 5, 7, 8, 9, 10})
    if (!seen[i]) return make_err(fmt("missing field `{}`", kQcPeriodicFieldNames[i]));
  return s;
}

}  // namespace

// ---- shared conversions -----------------------------------------------------------------------

PyResult<PyRef> settings_value_to_py(PyObject* value) {
  PyObject* module = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)), "__module__");
  if (!module) {
    PyErr_Clear();
    return PyRef::borrow(value);
  }
  PyRef hold = PyRef::steal(module);
  bool ours = false;
  if (PyUnicode_Check(module)) {
    const char* s = PyUnicode_AsUTF8AndSize(module, nullptr);
    if (!s) PyErr_Clear();
    else ours = std::string_view(s).starts_with("zephra.");
  }
  if (!ours || !PyObject_HasAttrString(value, "to_dict")) return PyRef::borrow(value);
  return call_method(value, "to_dict", {});
}

PyResult<PyRef> scf_settings_to_dict(const ScfSettings& s) {
  PyRef d = ZTRY(owned(PyDict_New()));
  PyObject* o = d.get();
  ZTRY(dict_put(o, "max_cycles", make_uint(s.max_cycles)));
  ZTRY(dict_put(o, "energy_tolerance", make_float(s.energy_tolerance)));
  ZTRY(dict_put(o, "density_tolerance", make_float(s.density_tolerance)));
  ZTRY(dict_put(o, "fock_damping", make_float(s.fock_damping)));
  ZTRY(dict_put(o, "level_shift", make_float(s.level_shift)));
  ZTRY(dict_put(o, "diis_start", make_uint(s.diis_start)));
  ZTRY(dict_put(o, "diis_size", make_uint(s.diis_size)));
  ZTRY(dict_put(o, "diis_damp", make_float(s.diis_damp)));
  ZTRY(dict_put(o, "initial_guess", make_str(kInitialGuessNames[static_cast<std::size_t>(s.initial_guess)])));
  ZTRY(dict_put(o, "grid_schedule", make_str(kGridScheduleNames[static_cast<std::size_t>(s.grid_schedule)])));
  ZTRY(dict_put(o, "coulomb_workers", s.coulomb_workers ? make_uint(*s.coulomb_workers) : PyResult<PyRef>(PyRef::none())));
  PyRef reg = PyRef::none();
  if (const auto& r = s.density_fitting_metric_regularization) {
    reg = ZTRY(owned(PyDict_New()));
    ZTRY(dict_put(reg.get(), "relative", make_float(r->relative)));
    ZTRY(dict_put(reg.get(), "absolute", make_float(r->absolute)));
  }
  ZTRY(dict_put(o, "density_fitting_metric_regularization", reg));
  ZTRY(dict_put(o, "pyscf_nelec_compat", make_bool(s.pyscf_nelec_compat)));
  ZTRY(dict_put(o, "pyscf_cycle_compat", make_bool(s.pyscf_cycle_compat)));
  ZTRY(dict_put(o, "extrapolation", make_str(kFockExtrapolationNames[static_cast<std::size_t>(s.extrapolation)])));
  ZTRY(dict_put(o, "routing_policy", make_str(kRoutingPolicyNames[static_cast<std::size_t>(s.routing_policy)])));
  return d;
}

PyResult<ScfSettings> read_scf_settings(PyObject* mapping) { return labelled_read("Scf", read_scf_fields(mapping)); }

PyResult<ScfSettings> merge_scf_settings(const ScfSettings& base, PyObject* overrides) {
  PyRef written = ZTRY(labelled_write("Scf", scf_settings_to_dict(base)));
  PyRef d = ZTRY(overlay(std::move(written), "Scf", overrides));
  return read_scf_settings(d.get());
}

const ScfSettings* scf_of(PyObject* obj) {
  PyTypeObject* t = RecordClass<ScfRecord>::type;
  if (!t || !PyObject_TypeCheck(obj, t)) return nullptr;
  return &reinterpret_cast<Instance<ScfRecord>*>(obj)->record.settings;
}

PyResult<PyRef> kmesh_spec_to_dict(const KMeshSpec& k) {
  PyRef d = ZTRY(owned(PyDict_New()));
  PyObject* o = d.get();
  ZTRY(dict_put(o, "size", uint_list(k.size)));
  ZTRY(dict_put(o, "centering", make_str(kKMeshCenteringNames[static_cast<std::size_t>(k.centering)])));
  ZTRY(dict_put(o, "symmetry", make_str(kKMeshSymmetryNames[static_cast<std::size_t>(k.symmetry)])));
  ZTRY(dict_put(o, "wrap_around", make_bool(k.wrap_around)));
  ZTRY(dict_put(o, "ao_symmetry", make_bool(k.ao_symmetry)));
  return d;
}

PyResult<KMeshSpec> read_kmesh_spec(PyObject* mapping) { return labelled_read("KMesh", read_kmesh_fields(mapping)); }

const KMeshSpec* kmesh_of(PyObject* obj) {
  PyTypeObject* t = RecordClass<KMeshRecord>::type;
  if (!t || !PyObject_TypeCheck(obj, t)) return nullptr;
  return &reinterpret_cast<Instance<KMeshRecord>*>(obj)->record.spec;
}

PyResult<KMeshSpec> extract_kmesh_spec(PyObject* obj) {
  if (const KMeshSpec* k = kmesh_of(obj)) return *k;
  if (!PyDict_Check(obj)) return make_err(PyError::type_error(fmt("expected KMesh or dict, got {}", type_name(obj))));
  KMeshSpec k = ZTRY(read_kmesh_spec(obj));
  ZTRY(kmesh_dimensions(k));
  return k;
}

PyResult<PyRef> dft_u_to_dict(const DftU& map) {
  PyRef d = ZTRY(owned(PyDict_New()));
  for (const auto& [element, shells] : map) {
    PyRef inner = ZTRY(owned(PyDict_New()));
    for (const auto& [shell, u] : shells) ZTRY(dict_put(inner.get(), shell, make_float(u)));
    ZTRY(dict_put(d.get(), element, inner));
  }
  return d;
}

PyResult<DftU> read_dft_u(PyObject* obj) { return labelled_read("DftU", read_dft_u_fields(obj)); }


// ---- QC periodic settings ---------------------------------------------------------------------

PyResult<PyRef> write_qc_settings(const QcPeriodicSettings& s) {
  PyRef d = ZTRY(owned(PyDict_New()));
  PyObject* o = d.get();
  ZTRY(dict_put(o, "periodic", make_bool(s.periodic)));
  ZTRY(dict_put(o, "basis", make_str(s.basis)));
  ZTRY(dict_put(o, "pseudopotential", make_str(s.pseudopotential)));
  ZTRY(dict_put(o, "energy_cutoff", make_float(s.energy_cutoff)));
  if (s.mesh) ZTRY(dict_put(o, "mesh", uint_list(*s.mesh)));
  ZTRY(dict_put(o, "kpoint_density", make_float(s.kpoint_density)));
  if (s.kpoints) {
    if (const auto* mesh = std::get_if<KMeshSpec>(&*s.kpoints)) ZTRY(dict_put(o, "kpoints", kmesh_spec_to_dict(*mesh)));
    else ZTRY(dict_put(o, "kpoints", uint_list(std::get<std::array<std::uint64_t, 3>>(*s.kpoints))));
  }
  ZTRY(dict_put(o, "precision", make_float(s.precision)));
  ZTRY(dict_put(o, "derivative_mode", make_str(kDerivativeModeNames[static_cast<std::size_t>(s.derivative_mode)])));
  ZTRY(dict_put(o, "displacement", make_float(s.displacement)));
  ZTRY(dict_put(o, "strain", make_float(s.strain)));
  if (const auto& sm = s.smearing) {
    PyRef inner = ZTRY(owned(PyDict_New()));
    ZTRY(dict_put(inner.get(), "sigma", make_float(sm->sigma)));
    ZTRY(dict_put(inner.get(), "method", make_str(kSmearingMethodNames[static_cast<std::size_t>(sm->method)])));
    if (sm->chemical_potential) ZTRY(dict_put(inner.get(), "chemical_potential", make_float(*sm->chemical_potential)));
    ZTRY(dict_put(inner.get(), "fixed_spin", make_bool(sm->fixed_spin)));
    ZTRY(dict_put(o, "smearing", inner));
  }
  ZTRY(dict_put(o, "numerical_integrator",
                make_str(kNumericalIntegratorNames[static_cast<std::size_t>(s.numerical_integrator)])));
  if (s.dft_u) ZTRY(dict_put(o, "dft_u", dft_u_to_dict(*s.dft_u)));
  return d;
}

PyResult<PyRef> qc_settings_to_dict(const QcPeriodicSettings& s) { return labelled_write("QC settings", write_qc_settings(s)); }

PyResult<QcPeriodicSettings> read_qc_settings(PyObject* mapping) {
  return labelled_read("QC settings", read_qc_fields(mapping));
}

PyResult<QcPeriodicSettings> merge_qc_settings(const QcPeriodicSettings& base, PyObject* overrides) {
  PyRef written = ZTRY(qc_settings_to_dict(base));
  PyRef d = ZTRY(overlay(std::move(written), "QC settings", overrides));
  return read_qc_settings(d.get());
}

PyError explain_kpoints_error(PyError error) {
  if (error.message().find("KPointsSpec") == std::string::npos) return error;
  return PyError::value_error(
      "QC settings['kpoints'] must be three positive integers like [4, 4, 4], or a mesh mapping like {'size': [4, 4, 4], "
      "'centering': 'monkhorst_pack'} (also spellable as an zephra KMesh)");
}

// ---- class definers ---------------------------------------------------------------------------

ClassDef define_scf() {
  ClassBuilder<ScfRecord> c;
  c.constructor<&scf_new>();
  c.static_method<&scf_default>("default()", "The `default` preset.");
  c.static_method<&scf_robust>("robust()", "The `robust` preset.");
  c.static_method<&scf_fields>("fields()", "`(name, description)` for every field, in declaration order.");
  c.method<&scf_to_dict>("to_dict($self)", "The settings as a plain dict, exactly as the engine sees them.");
  c.getattr_fallback<&scf_getattr>();
  c.repr<&scf_repr>();
  c.richcompare<&scf_compare>();
  return c.build();
}

ClassDef define_kmesh() {
  ClassBuilder<KMeshRecord> c;
  c.constructor<&kmesh_new>();
  c.static_method<&kmesh_fields>("fields()", "`(name, description)` for every field, in declaration order.");
  c.method<&kmesh_to_dict>("to_dict($self)", "The mesh as a plain dict, exactly as the engine sees it.");
  c.getattr_fallback<&kmesh_getattr>();
  c.repr<&kmesh_repr>();
  c.richcompare<&kmesh_compare>();
  return c.build();
}

ClassDef define_dftu() {
  ClassBuilder<DftURecord> c;
  c.constructor<&dftu_new>();
  c.static_method<&dftu_fields>("fields()", "`(name, description)` for the mapping's shape.");
  c.method<&dftu_to_dict>("to_dict($self)", "The selections as a plain dict, exactly as the engine sees them.");
  c.repr<&dftu_repr>();
  c.richcompare<&dftu_compare>();
  return c.build();
}

}  // namespace zephra::py
