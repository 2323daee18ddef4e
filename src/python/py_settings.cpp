// The settings classes Scf, KMesh and DftU and the reading and writing of their records from and
// to Python objects. Reading follows one set of rules for every record: keys are str and matched
// exactly, unknown keys are refused naming every field, numbers go through the interpreter's own
// conversions (whose errors are shown as "TypeName: message"), choices are a name or a one-key
// mapping naming it, and flags take the truth value of any object.
#include "py_settings.hpp"

#include <algorithm>
#include <cmath>
#include <span>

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
PyResult<PyRef> scf_to_dict(const ScfRecord& r) {
  auto d = scf_settings_to_dict(r.settings);
  if (!d) return labelled("Scf", d.error().message());
  return d;
}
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

Read<KMeshSpec> read_kmesh_fields(PyObject* mapping) {
  KMeshSpec k;
  std::array<bool, kKMeshFieldCount> seen{};
  ZTRY(for_each_item_of(mapping, [&](PyObject* key, PyObject* v) -> Read<Unit> {
    std::string name = ZTRY(key_text(key));
    std::size_t i = ZTRY(field_index(name, kKMeshFieldNames, seen));
    switch (i) {
      case 0: k.size = ZTRY(read_size(v)); break;
      case 1: k.centering = ZTRY(read_choice<KMeshCentering>(v, kKMeshCenteringNames)); break;
      case 2: k.symmetry = ZTRY(read_choice<KMeshSymmetry>(v, kKMeshSymmetryNames)); break;
      case 3: k.wrap_around = ZTRY(read_truth(v)); break;
      default: k.ao_symmetry = ZTRY(read_truth(v)); break;
    }
    return unit;
  }));
  if (!seen[0]) return make_err(std::string("missing field `size`"));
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
PyResult<PyRef> kmesh_to_dict(const KMeshRecord& r) {
  auto d = kmesh_spec_to_dict(r.spec);
  if (!d) return labelled("KMesh", d.error().message());
  return d;
}
PyResult<PyRef> kmesh_getattr(const KMeshRecord& r, PyObject* name) {
  return attribute_from(ZTRY(kmesh_to_dict(r)), "KMesh", name);
}
PyResult<std::string> kmesh_repr(const KMeshRecord& r) {
  PyRef d = ZTRY(kmesh_to_dict(r));
  return keyword_repr("KMesh", d.get());
}
PyResult<PyRef> kmesh_compare(const KMeshRecord& r, PyObject* other, int op) { return value_compare(r, other, op); }

// ---- DftU -----------------------------------------------------------------------------------

Read<std::string> site_key(PyObject* k) {
  if (!PyUnicode_Check(k)) return make_err(fmt("unexpected type: '{}' object cannot be converted to 'PyString'", type_name(k)));
  return key_text(k);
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
PyResult<PyRef> dftu_to_dict(const DftURecord& r) {
  auto d = dft_u_to_dict(r.map);
  if (!d) return labelled("DftU", d.error().message());
  return d;
}
PyResult<std::string> dftu_repr(const DftURecord& r) {
  PyRef d = ZTRY(dftu_to_dict(r));
  PyRef text = ZTRY(owned(PyObject_Repr(d.get())));
  return fmt("DftU({})", ZTRY(str_of(text.get())));
}
PyResult<PyRef> dftu_compare(const DftURecord& r, PyObject* other, int op) { return value_compare(r, other, op); }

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

PyResult<ScfSettings> read_scf_settings(PyObject* mapping) {
  auto r = read_scf_fields(mapping);
  if (!r) return make_err(PyError::value_error(fmt("Scf: {}", r.error())));
  return std::move(r).value();
}

PyResult<ScfSettings> merge_scf_settings(const ScfSettings& base, PyObject* overrides) {
  auto written = scf_settings_to_dict(base);
  if (!written) return make_err(PyError::value_error(fmt("Scf: {}", written.error().message())));
  PyRef d = ZTRY(overlay(std::move(written).value(), "Scf", overrides));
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

PyResult<KMeshSpec> read_kmesh_spec(PyObject* mapping) {
  auto r = read_kmesh_fields(mapping);
  if (!r) return make_err(PyError::value_error(fmt("KMesh: {}", r.error())));
  return std::move(r).value();
}

PyResult<KMeshSpec> extract_kmesh_spec(PyObject* obj) {
  PyTypeObject* t = RecordClass<KMeshRecord>::type;
  if (t && PyObject_TypeCheck(obj, t)) return reinterpret_cast<Instance<KMeshRecord>*>(obj)->record.spec;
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

PyResult<DftU> read_dft_u(PyObject* obj) {
  DftU map;
  auto r = for_each_item_of(obj, [&](PyObject* k, PyObject* v) -> Read<Unit> {
    std::string element = ZTRY(site_key(k));
    DftUShells shells;
    ZTRY(for_each_item_of(v, [&](PyObject* sk, PyObject* sv) -> Read<Unit> {
      std::string shell = ZTRY(site_key(sk));
      shells[shell] = ZTRY(read_f64(sv));
      return unit;
    }));
    map[element] = std::move(shells);
    return unit;
  });
  if (!r) return make_err(PyError::value_error(fmt("DftU: {}", r.error())));
  return map;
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
