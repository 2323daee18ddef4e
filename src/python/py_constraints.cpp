// The thirteen Python constraint classes: small immutable value objects that record the user's
// choice, check what can be checked without atoms and describe themselves with to_spec as the
// JSON-ready dictionary from which Atoms.set_constraint builds the native constraint.
#include "py_constraints.hpp"

#include <cmath>

#include "classes.hpp"
#include "zephra/core/periodic_geometry.hpp"
#include "zephra/support/format.hpp"

namespace zephra::py {
namespace {

// ---- Python values ----------------------------------------------------------------------------

PyResult<PyRef> new_list(std::size_t n) { return owned(PyList_New(static_cast<Py_ssize_t>(n))); }

// Fills a new list with to_item(i) for i = 0 .. n−1.
template <class F>
PyResult<PyRef> list_of(std::size_t n, F&& to_item) {
  PyRef list = ZTRY(new_list(n));
  for (std::size_t i = 0; i < n; ++i) {
    PyRef item = ZTRY(to_item(i));
    if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release()) < 0) return make_err(PyError::fetch());
  }
  return list;
}

PyResult<PyRef> index_list(const IndexList& v) {
  return list_of(v.size(), [&](std::size_t i) { return make_uint(v[i]); });
}
PyResult<PyRef> flag_list(const Flags3& v) {
  return list_of(3, [&](std::size_t i) -> PyResult<PyRef> { return make_bool(v[i]); });
}
PyResult<PyRef> float_list(const Vector3& v) {
  return list_of(3, [&](std::size_t i) { return make_float(v[i]); });
}

PyResult<PyRef> new_tuple(std::initializer_list<PyRef> items) {
  PyRef tuple = ZTRY(owned(PyTuple_New(static_cast<Py_ssize_t>(items.size()))));
  Py_ssize_t i = 0;
  for (PyRef item : items) {
    if (PyTuple_SetItem(tuple.get(), i++, item.release()) < 0) return make_err(PyError::fetch());
  }
  return tuple;
}

// A dictionary with the keys in the order given; the first is always "kind".
class SpecDict {
 public:
  static PyResult<SpecDict> make(const char* kind) {
    SpecDict d;
    d.dict_ = ZTRY(owned(PyDict_New()));
    PyRef value = ZTRY(make_str(kind));
    ZTRY(d.set("kind", std::move(value)));
    return d;
  }
  PyResult<Unit> set(const char* key, PyRef value) {
    return status(PyDict_SetItemString(dict_.get(), key, value.get()));
  }
  PyRef take() { return std::move(dict_); }

 private:
  PyRef dict_;
};

// "[0, 3]", "[true, false, true]", "[0.0, 0.0, 1.0]" as the repr texts write lists.
std::string index_text(const IndexList& v) {
  std::string text = "[";
  for (std::size_t i = 0; i < v.size(); ++i) text += fmt("{}{}", i ? ", " : "", v[i]);
  return text + "]";
}
std::string flag_text(const Flags3& v) { return fmt("[{}, {}, {}]", v[0], v[1], v[2]); }
std::string float_text(const Vector3& v) {
  return fmt("[{}, {}, {}]", format_f64_debug(v[0]), format_f64_debug(v[1]), format_f64_debug(v[2]));
}

// ---- argument conversions ------------------------------------------------------------------

// numpy.asarray(value, dtype).reshape(*shape).tolist()
PyResult<PyRef> numpy_list(PyObject* value, const char* dtype, std::initializer_list<std::int64_t> shape) {
  PyRef numpy = ZTRY(import_module("numpy"));
  PyRef type = ZTRY(make_str(dtype));
  PyRef array = ZTRY(call_method(numpy.get(), "asarray", {value, type.get()}));
  std::vector<PyRef> dims;
  for (std::int64_t d : shape) dims.push_back(ZTRY(make_int(d)));
  PyRef reshaped;
  if (dims.size() == 1) {
    reshaped = ZTRY(call_method(array.get(), "reshape", {dims[0].get()}));
  } else {
    PyRef rows = ZTRY(call_method(array.get(), "reshape", {dims[0].get(), dims[1].get()}));
    reshaped = ZTRY(call_method(rows.get(), "ravel", {}));
  }
  return call_method(reshaped.get(), "tolist", {});
}

Py_ssize_t list_size(const PyRef& list) { return PyList_Size(list.get()); }
PyObject* list_item(const PyRef& list, Py_ssize_t i) { return PyList_GetItem(list.get(), i); }

// Signed integers from a converted list, refusing negative ones: indices count from 0.
PyResult<IndexList> non_negative_indices(const PyRef& list) {
  IndexList out;
  const Py_ssize_t n = list_size(list);
  out.reserve(static_cast<std::size_t>(std::max<Py_ssize_t>(n, 0)));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const std::int64_t v = ZTRY(int64_from(list_item(list, i)));
    if (v < 0) return make_err(PyError::value_error(fmt("atom index {} is negative; constraint indices count from 0", v)));
    out.push_back(static_cast<std::uint64_t>(v));
  }
  return out;
}

// One non-negative integer, or anything NumPy flattens to 64-bit integers.
PyResult<IndexList> atom_indices_from_py(PyObject* value) {
  if (PyLong_Check(value)) {
    const long long v = PyLong_AsLongLong(value);
    if (v == -1 && PyErr_Occurred()) {
      PyErr_Clear();
    } else if (v >= 0) {
      return IndexList{static_cast<std::uint64_t>(v)};
    }
  }
  PyRef list = ZTRY(numpy_list(value, "int64", {-1}));
  return non_negative_indices(list);
}

PyResult<Vector3> vector3_from_py(PyObject* value, const char* name) {
  PyRef list = ZTRY(numpy_list(value, "float64", {-1}));
  const Py_ssize_t n = list_size(list);
  if (n != 3) return make_err(PyError::value_error(fmt("{} must have three components, got {}", name, n)));
  Vector3 v{};
  for (Py_ssize_t i = 0; i < 3; ++i) v[static_cast<std::size_t>(i)] = ZTRY(double_from(list_item(list, i)));
  if (v[0] == 0.0 && v[1] == 0.0 && v[2] == 0.0) {
    return make_err(PyError::value_error(fmt("{} must not be zero", name)));
  }
  return v;
}

PyResult<Flags3> mask3_from_py(PyObject* value) {
  PyRef list = ZTRY(numpy_list(value, "bool", {-1}));
  const Py_ssize_t n = list_size(list);
  if (n != 3) return make_err(PyError::value_error(fmt("mask must have three components, got {}", n)));
  Flags3 mask{};
  for (Py_ssize_t i = 0; i < 3; ++i) {
    const int truth = PyObject_IsTrue(list_item(list, i));
    if (truth < 0) return make_err(PyError::fetch());
    mask[static_cast<std::size_t>(i)] = truth == 1;
  }
  return mask;
}

PyResult<Flags3> optional_mask(PyObject* mask) {
  if (mask == nullptr || mask == Py_None) return Flags3{true, true, true};
  return mask3_from_py(mask);
}

// ---- FixAtoms --------------------------------------------------------------------------------

PyResult<FixAtomsRecord> fix_atoms_new(PyObject* indices, PyObject* mask) {
  const bool has_indices = indices != nullptr && indices != Py_None;
  const bool has_mask = mask != nullptr && mask != Py_None;
  if (has_indices && has_mask) return make_err(PyError::value_error("Use only one of \"indices\" and \"mask\"."));
  if (has_indices) return FixAtomsRecord{ZTRY(FromPy<IndexList>::from(indices))};
  if (has_mask) {
    PyRef numpy = ZTRY(import_module("numpy"));
    PyRef type = ZTRY(make_str("bool"));
    PyRef flags = ZTRY(call_method(numpy.get(), "asarray", {mask, type.get()}));
    PyRef nonzero = ZTRY(call_method(flags.get(), "nonzero", {}));
    PyRef first = ZTRY(owned(PySequence_GetItem(nonzero.get(), 0)));
    return FixAtomsRecord{ZTRY(FromPy<IndexList>::from(first.get()))};
  }
  return FixAtomsRecord{};
}
PyResult<PyRef> fix_atoms_index(const FixAtomsRecord& self) { return index_list(self.index); }
PyResult<std::string> fix_atoms_repr(const FixAtomsRecord& self) {
  return fmt("FixAtoms(indices={})", index_text(self.index));
}
PyResult<PyRef> fix_atoms_to_spec(const FixAtomsRecord& self, PyObject*) {
  SpecDict d = ZTRY(SpecDict::make("fix_atoms"));
  ZTRY(d.set("indices", ZTRY(index_list(self.index))));
  return d.take();
}

// ---- FixCom and FixSubsetCom -------------------------------------------------------------

PyResult<FixComRecord> fix_com_new() { return FixComRecord{}; }
PyResult<std::string> fix_com_repr(const FixComRecord&) { return std::string("FixCom()"); }
PyResult<PyRef> fix_com_to_spec(const FixComRecord&, PyObject*) {
  SpecDict d = ZTRY(SpecDict::make("fix_com"));
  return d.take();
}

PyResult<FixSubsetComRecord> fix_subset_com_new(PyObject* indices) {
  return FixSubsetComRecord{ZTRY(atom_indices_from_py(indices))};
}
PyResult<PyRef> fix_subset_com_index(const FixSubsetComRecord& self) { return index_list(self.index); }
PyResult<std::string> fix_subset_com_repr(const FixSubsetComRecord& self) {
  return fmt("FixSubsetCom(indices={})", index_text(self.index));
}
PyResult<PyRef> fix_subset_com_to_spec(const FixSubsetComRecord& self, PyObject*) {
  SpecDict d = ZTRY(SpecDict::make("fix_subset_com"));
  ZTRY(d.set("indices", ZTRY(index_list(self.index))));
  return d.take();
}

// ---- FixCartesian and FixScaled ------------------------------------------------------------

// The two masked kinds share their surface; only the name and the tag differ.
template <class Record>
struct MaskedKind;
template <>
struct MaskedKind<FixCartesianRecord> {
  static constexpr const char* name = "FixCartesian";
  static constexpr const char* kind = "fix_cartesian";
};
template <>
struct MaskedKind<FixScaledRecord> {
  static constexpr const char* name = "FixScaled";
  static constexpr const char* kind = "fix_scaled";
};

template <class Record>
PyResult<Record> masked_new(PyObject* a, PyObject* mask) {
  Record r;
  r.index = ZTRY(atom_indices_from_py(a));
  r.mask = ZTRY(optional_mask(mask));
  return r;
}
PyResult<FixCartesianRecord> fix_cartesian_new(PyObject* a, PyObject* mask) {
  return masked_new<FixCartesianRecord>(a, mask);
}
// `cell` is accepted for compatibility and ignored: the lattice comes from the atoms.
PyResult<FixScaledRecord> fix_scaled_new(PyObject* a, PyObject* mask, PyObject*) {
  return masked_new<FixScaledRecord>(a, mask);
}
template <class Record>
PyResult<PyRef> masked_index(const Record& self) {
  return index_list(self.index);
}
template <class Record>
PyResult<PyRef> masked_mask(const Record& self) {
  return flag_list(self.mask);
}
template <class Record>
PyResult<std::string> masked_repr(const Record& self) {
  return fmt("{}(indices={}, {})", MaskedKind<Record>::name, index_text(self.index), flag_text(self.mask));
}
template <class Record>
PyResult<PyRef> masked_to_spec(const Record& self, PyObject*) {
  SpecDict d = ZTRY(SpecDict::make(MaskedKind<Record>::kind));
  ZTRY(d.set("indices", ZTRY(index_list(self.index))));
  ZTRY(d.set("mask", ZTRY(flag_list(self.mask))));
  return d.take();
}

// ---- FixedPlane and FixedLine ------------------------------------------------------------

template <class Record>
struct DirectedKind;
template <>
struct DirectedKind<FixedPlaneRecord> {
  static constexpr const char* name = "FixedPlane";
  static constexpr const char* kind = "fixed_plane";
  static constexpr const char* key = "normal";
};
template <>
struct DirectedKind<FixedLineRecord> {
  static constexpr const char* name = "FixedLine";
  static constexpr const char* kind = "fixed_line";
  static constexpr const char* key = "direction";
};

template <class Record>
PyResult<Record> directed_new(PyObject* indices, PyObject* direction) {
  Record r;
  r.index = ZTRY(atom_indices_from_py(indices));
  r.dir = ZTRY(vector3_from_py(direction, (std::string(DirectedKind<Record>::name) + " direction").c_str()));
  return r;
}
template <class Record>
PyResult<PyRef> directed_index(const Record& self) {
  return index_list(self.index);
}
template <class Record>
PyResult<PyRef> directed_dir(const Record& self) {
  return float_list(self.dir);
}
template <class Record>
PyResult<std::string> directed_repr(const Record& self) {
  return fmt("{}(indices={}, {})", DirectedKind<Record>::name, index_text(self.index), float_text(self.dir));
}
template <class Record>
PyResult<PyRef> directed_to_spec(const Record& self, PyObject*) {
  SpecDict d = ZTRY(SpecDict::make(DirectedKind<Record>::kind));
  ZTRY(d.set("indices", ZTRY(index_list(self.index))));
  ZTRY(d.set(DirectedKind<Record>::key, ZTRY(float_list(self.dir))));
  return d.take();
}

// ---- FixedMode ---------------------------------------------------------------------------

PyResult<FixedModeRecord> fixed_mode_new(PyObject* mode) {
  PyRef list = ZTRY(numpy_list(mode, "float64", {-1}));
  const Py_ssize_t n = list_size(list);
  if (n % 3 != 0) {
    return make_err(PyError::value_error(fmt("mode must hold three components per atom, got {} values", n)));
  }
  FixedModeRecord r;
  bool any_non_zero = false;
  for (Py_ssize_t i = 0; i < n; i += 3) {
    Vector3 row{};
    for (Py_ssize_t k = 0; k < 3; ++k) {
      const double x = ZTRY(double_from(list_item(list, i + k)));
      any_non_zero = any_non_zero || !(x == 0.0);  // NaN counts as non-zero
      row[static_cast<std::size_t>(k)] = x;
    }
    r.mode.push_back(row);
  }
  if (!any_non_zero) return make_err(PyError::value_error("mode must not be all zero"));
  return r;
}
PyResult<std::string> fixed_mode_repr(const FixedModeRecord& self) {
  return fmt("FixedMode(natoms={})", self.mode.size());
}
PyResult<PyRef> fixed_mode_to_spec(const FixedModeRecord& self, PyObject*) {
  SpecDict d = ZTRY(SpecDict::make("fixed_mode"));
  ZTRY(d.set("mode", ZTRY(list_of(self.mode.size(), [&](std::size_t i) { return float_list(self.mode[i]); }))));
  return d.take();
}

// ---- FixBondLength and FixBondLengths ----------------------------------------------------

PyResult<FixBondLengthRecord> fix_bond_length_new(std::uint64_t a1, std::uint64_t a2) {
  return FixBondLengthRecord{a1, a2};
}
PyResult<std::uint64_t> fix_bond_length_a1(const FixBondLengthRecord& self) { return self.a1; }
PyResult<std::uint64_t> fix_bond_length_a2(const FixBondLengthRecord& self) { return self.a2; }
PyResult<std::string> fix_bond_length_repr(const FixBondLengthRecord& self) {
  return fmt("FixBondLength({}, {})", self.a1, self.a2);
}
PyResult<PyRef> fix_bond_length_to_spec(const FixBondLengthRecord& self, PyObject*) {
  // The length is never carried: the pair is held at its distance when attached.
  SpecDict d = ZTRY(SpecDict::make("fix_bond_length"));
  ZTRY(d.set("a", ZTRY(make_uint(self.a1))));
  ZTRY(d.set("b", ZTRY(make_uint(self.a2))));
  ZTRY(d.set("length_angstrom", PyRef::none()));
  return d.take();
}

PyResult<FixBondLengthsRecord> fix_bond_lengths_new(PyObject* pairs) {
  FixBondLengthsRecord r;
  ZTRY(for_each_item(pairs, [&](PyObject* item) -> PyResult<Unit> {
    if (!PyTuple_Check(item)) return make_err(PyError::cannot_convert(item, "PyTuple"));
    const Py_ssize_t size = PyTuple_Size(item);
    if (size != 2) {
      return make_err(PyError::value_error(fmt("expected tuple of length 2, but got tuple of length {}", size)));
    }
    const std::uint64_t a = ZTRY(uint64_from(PyTuple_GetItem(item, 0)));
    const std::uint64_t b = ZTRY(uint64_from(PyTuple_GetItem(item, 1)));
    r.pairs.emplace_back(a, b);
    return unit;
  }));
  return r;
}
PyResult<std::string> fix_bond_lengths_repr(const FixBondLengthsRecord& self) {
  std::string text;
  for (std::size_t i = 0; i < self.pairs.size(); ++i) {
    text += fmt("{}({}, {})", i ? ", " : "", self.pairs[i].first, self.pairs[i].second);
  }
  return fmt("FixBondLengths(pairs=[{}])", text);
}
PyResult<PyRef> fix_bond_lengths_to_spec(const FixBondLengthsRecord& self, PyObject*) {
  SpecDict d = ZTRY(SpecDict::make("fix_bond_lengths"));
  ZTRY(d.set("pairs", ZTRY(list_of(self.pairs.size(), [&](std::size_t i) -> PyResult<PyRef> {
                 return new_tuple({ZTRY(make_uint(self.pairs[i].first)), ZTRY(make_uint(self.pairs[i].second))});
               }))));
  return d.take();
}

// ---- FixLinearTriatomic ------------------------------------------------------------------

PyResult<FixLinearTriatomicRecord> fix_linear_triatomic_new(PyObject* triples) {
  PyRef list = ZTRY(numpy_list(triples, "int64", {-1, 3}));
  // Negative entries are refused like every other constraint index instead of wrapping round.
  const IndexList flat = ZTRY(non_negative_indices(list));
  FixLinearTriatomicRecord r;
  for (std::size_t i = 0; i + 2 < flat.size(); i += 3) r.triples.push_back({flat[i], flat[i + 1], flat[i + 2]});
  return r;
}
PyResult<std::string> fix_linear_triatomic_repr(const FixLinearTriatomicRecord& self) {
  std::string text;
  for (std::size_t i = 0; i < self.triples.size(); ++i) {
    const auto& t = self.triples[i];
    text += fmt("{}[{}, {}, {}]", i ? ", " : "", t[0], t[1], t[2]);
  }
  return fmt("FixLinearTriatomic(triples=[{}])", text);
}
PyResult<PyRef> fix_linear_triatomic_to_spec(const FixLinearTriatomicRecord& self, PyObject*) {
  SpecDict d = ZTRY(SpecDict::make("fix_linear_triatomic"));
  ZTRY(d.set("triples", ZTRY(list_of(self.triples.size(), [&](std::size_t i) {
                 return list_of(3, [&](std::size_t k) { return make_uint(self.triples[i][k]); });
               }))));
  return d.take();
}

// ---- Hookean -----------------------------------------------------------------------------

PyResult<HookeanRecord> hookean_new(std::uint64_t a1, std::uint64_t a2, double k, std::optional<double> rt) {
  return HookeanRecord{rt, a1, a2, k};
}
PyResult<std::uint64_t> hookean_a1(const HookeanRecord& self) { return self.a1; }
PyResult<std::uint64_t> hookean_a2(const HookeanRecord& self) { return self.a2; }
PyResult<std::string> hookean_repr(const HookeanRecord& self) { return fmt("Hookean({}, {})", self.a1, self.a2); }

PyResult<Vector3> vector3_of(PyObject* sequence) {
  PyRef list = ZTRY(numpy_list(sequence, "float64", {-1}));
  if (list_size(list) != 3) {
    return make_err(PyError::value_error(fmt("position must have three components, got {}", list_size(list))));
  }
  Vector3 v{};
  for (Py_ssize_t i = 0; i < 3; ++i) v[static_cast<std::size_t>(i)] = ZTRY(double_from(list_item(list, i)));
  return v;
}

// The current distance of the pair in Å: the minimum image when the atoms are periodic, so that a
// spring across a cell boundary rests at the length it has, not at the length of the stored
// coordinates' difference.
PyResult<double> current_distance(const HookeanRecord& self, PyObject* atoms) {
  PyRef positions = ZTRY(call_method(atoms, "get_positions", {}));
  PyRef key_a = ZTRY(make_uint(self.a1));
  PyRef key_b = ZTRY(make_uint(self.a2));
  PyRef row_a = ZTRY(owned(PyObject_GetItem(positions.get(), key_a.get())));
  PyRef row_b = ZTRY(owned(PyObject_GetItem(positions.get(), key_b.get())));
  PyRef numpy = ZTRY(import_module("numpy"));
  PyRef difference = ZTRY(call_method(numpy.get(), "subtract", {row_a.get(), row_b.get()}));
  Vector3 d = ZTRY(vector3_of(difference.get()));
  // Periodicity and cell, when the object tells them.
  PyRef pbc = PyRef::steal(PyObject_CallMethod(atoms, "get_pbc", nullptr));
  PyRef cell = pbc ? PyRef::steal(PyObject_CallMethod(atoms, "get_cell", nullptr)) : PyRef();
  if (!pbc || !cell) {
    PyErr_Clear();
  } else {
    PyRef pbc_list = ZTRY(numpy_list(pbc.get(), "bool", {-1}));
    PyRef cell_list = ZTRY(numpy_list(cell.get(), "float64", {-1}));
    if (list_size(pbc_list) == 3 && list_size(cell_list) == 9) {
      Pbc flags{};
      Mat3 matrix{};
      for (Py_ssize_t i = 0; i < 3; ++i) flags[static_cast<std::size_t>(i)] = PyObject_IsTrue(list_item(pbc_list, i)) == 1;
      for (Py_ssize_t i = 0; i < 9; ++i) {
        matrix[static_cast<std::size_t>(i / 3)][static_cast<std::size_t>(i % 3)] = ZTRY(double_from(list_item(cell_list, i)));
      }
      auto geometry = build_periodic_geometry(matrix, flags);
      if (geometry && geometry.value().has_value()) {
        auto image = minimum_image_vector(*geometry.value(), {d[0], d[1], d[2]});
        if (image) d = {image.value()[0], image.value()[1], image.value()[2]};
      }
    }
  }
  return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
}

PyResult<PyRef> hookean_to_spec(const HookeanRecord& self, PyObject* atoms) {
  double threshold = 0.0;
  if (self.rt) {
    threshold = *self.rt;
  } else if (atoms != nullptr && atoms != Py_None) {
    threshold = ZTRY(current_distance(self, atoms));
  } else {
    return make_err(PyError::value_error("Hookean with rt=None needs the atoms to compute the current distance"));
  }
  SpecDict d = ZTRY(SpecDict::make("hookean"));
  ZTRY(d.set("a", ZTRY(make_uint(self.a1))));
  ZTRY(d.set("b", ZTRY(make_uint(self.a2))));
  ZTRY(d.set("threshold_angstrom", ZTRY(make_float(threshold))));
  ZTRY(d.set("spring_ev_per_angstrom2", ZTRY(make_float(self.k))));
  return d.take();
}

// ---- ExternalForce -------------------------------------------------------------------------

PyResult<ExternalForceRecord> external_force_new(std::uint64_t a1, std::uint64_t a2, double f_ext) {
  return ExternalForceRecord{a1, a2, f_ext};
}
PyResult<std::uint64_t> external_force_a1(const ExternalForceRecord& self) { return self.a1; }
PyResult<std::uint64_t> external_force_a2(const ExternalForceRecord& self) { return self.a2; }
PyResult<std::string> external_force_repr(const ExternalForceRecord& self) {
  return fmt("ExternalForce({}, {}, {})", self.a1, self.a2, format_f64(self.f_ext));
}
PyResult<PyRef> external_force_to_spec(const ExternalForceRecord& self, PyObject*) {
  SpecDict d = ZTRY(SpecDict::make("external_force"));
  ZTRY(d.set("a", ZTRY(make_uint(self.a1))));
  ZTRY(d.set("b", ZTRY(make_uint(self.a2))));
  ZTRY(d.set("force_ev_per_angstrom", ZTRY(make_float(self.f_ext))));
  return d.take();
}

constexpr const char* kToSpecSignature = "to_spec($self, atoms=None)";

}  // namespace

// ---- definers ---------------------------------------------------------------------------------

ClassDef define_fix_atoms() {
  ClassBuilder<FixAtomsRecord> c;
  c.constructor<&fix_atoms_new>();
  c.getter<&fix_atoms_index>("index");
  c.repr<&fix_atoms_repr>();
  c.method<&fix_atoms_to_spec>(kToSpecSignature, "Return the JSON-ready description handed to the native core.");
  return c.build();
}

ClassDef define_fix_com() {
  ClassBuilder<FixComRecord> c;
  c.constructor<&fix_com_new>();
  c.repr<&fix_com_repr>();
  c.method<&fix_com_to_spec>(kToSpecSignature);
  return c.build();
}

ClassDef define_fix_subset_com() {
  ClassBuilder<FixSubsetComRecord> c;
  c.constructor<&fix_subset_com_new>();
  c.getter<&fix_subset_com_index>("index");
  c.repr<&fix_subset_com_repr>();
  c.method<&fix_subset_com_to_spec>(kToSpecSignature);
  return c.build();
}

template <class Record, auto New>
ClassDef define_masked() {
  ClassBuilder<Record> c;
  c.template constructor<New>();
  c.template getter<&masked_index<Record>>("index");
  c.template getter<&masked_mask<Record>>("mask");
  c.template repr<&masked_repr<Record>>();
  c.template method<&masked_to_spec<Record>>(kToSpecSignature);
  return c.build();
}
ClassDef define_fix_cartesian() { return define_masked<FixCartesianRecord, &fix_cartesian_new>(); }
ClassDef define_fix_scaled() { return define_masked<FixScaledRecord, &fix_scaled_new>(); }

template <class Record>
ClassDef define_directed() {
  ClassBuilder<Record> c;
  c.template constructor<&directed_new<Record>>();
  c.template getter<&directed_index<Record>>("index");
  c.template getter<&directed_dir<Record>>("dir");
  c.template repr<&directed_repr<Record>>();
  c.template method<&directed_to_spec<Record>>(kToSpecSignature);
  return c.build();
}
ClassDef define_fixed_plane() { return define_directed<FixedPlaneRecord>(); }
ClassDef define_fixed_line() { return define_directed<FixedLineRecord>(); }

ClassDef define_fixed_mode() {
  ClassBuilder<FixedModeRecord> c;
  c.constructor<&fixed_mode_new>();
  c.repr<&fixed_mode_repr>();
  c.method<&fixed_mode_to_spec>(kToSpecSignature);
  return c.build();
}

ClassDef define_fix_bond_length() {
  ClassBuilder<FixBondLengthRecord> c;
  c.constructor<&fix_bond_length_new>();
  c.getter<&fix_bond_length_a1>("a1");
  c.getter<&fix_bond_length_a2>("a2");
  c.repr<&fix_bond_length_repr>();
  c.method<&fix_bond_length_to_spec>(kToSpecSignature);
  return c.build();
}

ClassDef define_fix_bond_lengths() {
  ClassBuilder<FixBondLengthsRecord> c;
  c.constructor<&fix_bond_lengths_new>();
  c.repr<&fix_bond_lengths_repr>();
  c.method<&fix_bond_lengths_to_spec>(kToSpecSignature);
  return c.build();
}

ClassDef define_fix_linear_triatomic() {
  ClassBuilder<FixLinearTriatomicRecord> c;
  c.constructor<&fix_linear_triatomic_new>();
  c.repr<&fix_linear_triatomic_repr>();
  c.method<&fix_linear_triatomic_to_spec>(kToSpecSignature);
  return c.build();
}

ClassDef define_hookean() {
  ClassBuilder<HookeanRecord> c;
  c.constructor<&hookean_new>();
  c.getter<&hookean_a1>("a1");
  c.getter<&hookean_a2>("a2");
  c.repr<&hookean_repr>();
  c.method<&hookean_to_spec>(kToSpecSignature);
  return c.build();
}

ClassDef define_external_force() {
  ClassBuilder<ExternalForceRecord> c;
  c.constructor<&external_force_new>();
  c.getter<&external_force_a1>("a1");
  c.getter<&external_force_a2>("a2");
  c.repr<&external_force_repr>();
  c.method<&external_force_to_spec>(kToSpecSignature);
  return c.build();
}

}  // namespace zephra::py
