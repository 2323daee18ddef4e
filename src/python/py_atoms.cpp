// The Atoms class: construction, container protocol, repeat, and the borrow services other
// binding files use. Accessors and geometry live in py_atoms_data.cpp, the calculator bridge,
// constraints and copy in py_atoms_calc.cpp; all members are registered by define_atoms below.
#include "py_atoms.hpp"

#include <algorithm>

#include "atoms_methods.hpp"
#include "classes.hpp"
#include "constraint_hooks.hpp"
#include "convert.hpp"
#include "zephra/core/element.hpp"
#include "zephra/core/units.hpp"
#include "zephra/support/checked.hpp"
#include "zephra/support/format.hpp"

namespace zephra::py {

int AtomsRecord::traverse(visitproc visit, void* arg) const {
  for (const PyRef& c : constraints) Py_VISIT(c.get());
  Py_VISIT(info.get());
  Py_VISIT(arrays.get());
  Py_VISIT(calc.get());
  return 0;
}

void AtomsRecord::clear() {
  // Drop the Python references in an order that never leaves a dangling pointer behind.
  std::vector<PyRef> old = std::move(constraints);
  constraints.clear();
  old.clear();
  info.reset();
  arrays.reset();
  calc.reset();
}

bool is_atoms(PyObject* obj) {
  PyTypeObject* t = RecordClass<AtomsRecord>::type;
  return t && PyObject_TypeCheck(obj, t);
}

PyResult<AtomsRead> borrow_atoms(PyObject* obj) {
  Instance<AtomsRecord>* inst = ZTRY(instance_of<AtomsRecord>(obj));
  AtomsRead r;
  r.object = obj;
  r.record = &inst->record;
  r.object_guard = ZTRY(borrow_shared(inst->borrow));
  r.native_guard = ZTRY(borrow_shared(inst->record.native->flag));
  return r;
}

PyResult<AtomsWrite> borrow_atoms_mut(PyObject* obj) {
  Instance<AtomsRecord>* inst = ZTRY(instance_of<AtomsRecord>(obj));
  AtomsWrite w;
  w.object = obj;
  w.record = &inst->record;
  w.object_guard = ZTRY(borrow_exclusive(inst->borrow));
  w.native_guard = ZTRY(borrow_exclusive(inst->record.native->flag));
  return w;
}

PyResult<std::vector<PyRef>> extract_atoms_images(PyObject* obj) {
  auto body = [&]() -> PyResult<std::vector<PyRef>> {
    std::vector<PyRef> out;
    ZTRY(for_each_item(obj, [&](PyObject* item) -> PyResult<Unit> {
      if (!is_atoms(item)) return make_err(PyError::cannot_convert(item, "Atoms"));
      out.push_back(PyRef::borrow(item));
      return unit;
    }));
    return out;
  };
  auto r = body();
  if (!r) return make_err(argument_error("images", std::move(r).error()));
  return r;
}

PyResult<PyRef> wrap_native_atoms(NativeHandle native, std::vector<std::string> symbols) {
  AtomsRecord rec;
  rec.arrays = ZTRY(new_instance(ArraysDictRecord{native}));
  rec.info = ZTRY(owned(PyDict_New()));
  rec.native = std::move(native);
  rec.symbols = std::move(symbols);
  return new_instance(std::move(rec));
}

PyResult<PyRef> atoms_from_native(NativeAtoms native, std::vector<std::string> symbols) {
  if (std::find(symbols.begin(), symbols.end(), "X") != symbols.end()) {
    std::vector<double> masses = native.masses();
    for (std::size_t i = 0; i < masses.size() && i < symbols.size(); ++i)
      if (symbols[i] == "X") masses[i] = 1.0;
    ZTRY(native.set_masses(std::move(masses)));
  }
  return wrap_native_atoms(std::make_shared<NativeCell>(std::move(native)), std::move(symbols));
}

PyResult<BuiltNative> build_native_atoms(std::vector<std::string> symbols, const std::vector<double>& positions_angstrom,
                                         const std::optional<std::array<double, 9>>& cell_angstrom, const Pbc& pbc,
                                         std::uint64_t unpaired, double charge) {
  // The dummy atom "X" is held as hydrogen with mass 1.0; the symbol list keeps "X".
  std::vector<std::string> element_symbols = symbols;
  bool has_dummy = false;
  for (std::string& s : element_symbols)
    if (s == "X") {
      s = "H";
      has_dummy = true;
    }
  std::vector<Vec3> positions = ZTRY(flat_to_vec3(positions_angstrom));
  for (Vec3& p : positions)
    for (double& x : p) x *= units::kAngstromToBohr;
  NativeAtoms native = ZTRY(NativeAtoms::from_symbols_and_positions(element_symbols, std::move(positions)));
  native.structure.charge = charge;
  native.structure.unpaired_electrons = static_cast<std::int64_t>(unpaired);
  if (has_dummy) {
    std::vector<double> masses = native.masses();
    for (std::size_t i = 0; i < masses.size() && i < symbols.size(); ++i)
      if (symbols[i] == "X") masses[i] = 1.0;
    ZTRY(native.set_masses(std::move(masses)));
  }
  if (!cell_angstrom) {
    native.pbc = pbc;
    native.structure.periodic_dimensions = periodic_dimensions_from_pbc(pbc);
  } else {
    Mat3 m{};
    for (std::size_t k = 0; k < 9; ++k) m[k / 3][k % 3] = (*cell_angstrom)[k] * units::kAngstromToBohr;
    native.set_cell(m, pbc);
  }
  return BuiltNative{std::make_shared<NativeCell>(std::move(native)), std::move(symbols)};
}

PyResult<PyRef> atomic_numbers_from_symbols(const std::vector<std::string>& symbols) {
  std::vector<std::int64_t> numbers;
  numbers.reserve(symbols.size());
  for (const std::string& s : symbols) numbers.push_back(s == "X" ? 0 : ZTRY(strict_symbol(s)));
  return i64_vec_to_array(numbers);
}

PyResult<SharedGuard> read_native(const AtomsRecord& r) { return borrow_shared(r.native->flag); }
PyResult<ExclusiveGuard> write_native(const AtomsRecord& r) { return borrow_exclusive(r.native->flag); }

PyResult<PyRef> attach_constraints(PyObject* atoms, const std::vector<PyRef>& constraints) {
  if (constraints.empty()) return PyRef::borrow(atoms);
  PyRef list = ZTRY(owned(PyList_New(0)));
  for (const PyRef& c : constraints) ZTRY(status(PyList_Append(list.get(), c.get())));
  ZTRY(call_method(atoms, "set_constraint", {list.get()}));
  return PyRef::borrow(atoms);
}

namespace {

// ---- construction ----

PyResult<AtomsRecord> atoms_new(PyObject* symbols, PyObject* positions, PyObject* cell, PyObject* pbc,
                                std::optional<double> charge, std::optional<std::uint64_t> unpaired) {
  auto absent = [](PyObject* o) { return !o || o == Py_None; };
  std::vector<std::string> syms = ZTRY(convert_symbols(absent(symbols) ? nullptr : symbols));
  std::size_t n = syms.size();
  std::vector<double> pos = absent(positions) ? std::vector<double>(3 * n, 0.0) : ZTRY(convert_positions(positions, n));
  std::optional<std::array<double, 9>> cell_values;
  if (!absent(cell)) cell_values = ZTRY(convert_cell(cell));
  Pbc flags{false, false, false};
  if (!absent(pbc)) flags = ZTRY(convert_pbc(pbc));
  BuiltNative built = ZTRY(build_native_atoms(std::move(syms), pos, cell_values, flags, unpaired.value_or(0), charge.value_or(0.0)));
  // ASE builds periodic atoms before their cell, so a singular periodic cell is let through here.
  if (auto ok = built.native->atoms.check_input_geometry(true); !ok) return make_err(PyError(ok.error()));
  AtomsRecord rec;
  rec.arrays = ZTRY(new_instance(ArraysDictRecord{built.native}));
  rec.info = ZTRY(owned(PyDict_New()));
  rec.native = std::move(built.native);
  rec.symbols = std::move(built.symbols);
  return rec;
}

// ---- container protocol ----

PyResult<std::size_t> atoms_len(const AtomsRecord& self) {
  SharedGuard g = ZTRY(read_native(self));
  return self.native->atoms.atom_count();
}

PyResult<std::string> atoms_repr(const AtomsRecord& self) {
  SharedGuard g = ZTRY(read_native(self));
  return fmt("Atoms(n={})", self.native->atoms.atom_count());
}

// A new Atoms of the selected atoms with their constraints restricted to them.
PyResult<PyRef> select_atoms(const AtomsRecord& self, const std::vector<std::uint64_t>& indices) {
  std::size_t n;
  {
    SharedGuard g = ZTRY(read_native(self));
    n = self.native->atoms.atom_count();
  }
  std::vector<std::int64_t> new_index(n, -1);
  for (std::size_t k = 0; k < indices.size(); ++k) new_index[indices[k]] = static_cast<std::int64_t>(k);
  std::vector<PyRef> kept;
  for (const PyRef& c : self.constraints) {
    auto sliced = ZTRY(slice_constraint(c.get(), new_index));
    if (sliced) kept.push_back(std::move(*sliced));
  }
  NativeAtoms selected;
  {
    SharedGuard g = ZTRY(read_native(self));
    selected = ZTRY(self.native->atoms.select(indices));
  }
  selected.constraints.clear();
  std::vector<std::string> symbols;
  symbols.reserve(indices.size());
  for (std::uint64_t i : indices) symbols.push_back(self.symbols[i]);
  PyRef obj = ZTRY(wrap_native_atoms(std::make_shared<NativeCell>(std::move(selected)), std::move(symbols)));
  return attach_constraints(obj.get(), kept);
}

PyResult<PyRef> atoms_getitem(const AtomsRecord& self, PyObject* key) {
  std::size_t n;
  {
    SharedGuard g = ZTRY(read_native(self));
    n = self.native->atoms.atom_count();
  }
  std::vector<std::uint64_t> indices;
  if (PySlice_Check(key)) {
    Py_ssize_t start, stop, step;
    if (PySlice_Unpack(key, &start, &stop, &step) < 0) return make_err(PyError::fetch());
    Py_ssize_t count = PySlice_AdjustIndices(static_cast<Py_ssize_t>(n), &start, &stop, step);
    for (Py_ssize_t k = 0, i = start; k < count; ++k, i += step) indices.push_back(static_cast<std::uint64_t>(i));
  } else {
    long long idx = PyLong_AsLongLong(key);
    if (idx == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return make_err(PyError::type_error(fmt("indices must be integers or slices, not {}", type_name(key))));
    }
    long long i = idx < 0 ? idx + static_cast<long long>(n) : idx;
    if (i < 0 || static_cast<std::uint64_t>(i) >= n)
      return make_err(PyError::index_error(fmt("index {} out of range for {} atoms", idx, n)));
    indices.push_back(static_cast<std::uint64_t>(i));
  }
  return select_atoms(self, indices);
}

// `+=`: the left operand held exclusively, the right one read; NotImplemented when either is
// not an Atoms (Python then reports its own operator TypeError).
PyObject* atoms_iadd(PyObject* left, PyObject* right) {
  return guard_entry([&]() -> PyResult<PyRef> {
    if (!is_atoms(left)) return PyRef::borrow(Py_NotImplemented);
    Instance<AtomsRecord>* l = ZTRY(instance_of<AtomsRecord>(left));
    auto lg = borrow_exclusive(l->borrow);
    if (!lg) return PyRef::borrow(Py_NotImplemented);
    if (!is_atoms(right)) return PyRef::borrow(Py_NotImplemented);
    Instance<AtomsRecord>* r = ZTRY(instance_of<AtomsRecord>(right));
    // `a += a`: the right operand is the object held for writing; refused like any conflict.
    SharedGuard rg = ZTRY(borrow_shared(r->borrow));
    NativeCell& target = *l->record.native;
    NativeCell& source = *r->record.native;
    {
      SharedGuard read = ZTRY(borrow_shared(source.flag));
      if (&target == &source) return make_err(PyError::runtime_error("Already borrowed"));
      ExclusiveGuard write = ZTRY(borrow_exclusive(target.flag));
      auto appended = target.atoms.append(source.atoms);
      if (!appended) return make_err(PyError(appended.error()));
    }
    l->record.symbols.insert(l->record.symbols.end(), r->record.symbols.begin(), r->record.symbols.end());
    return PyRef::borrow(left);
  });
}

// ---- repeat ----

PyResult<std::array<std::uint64_t, 3>> repetitions(PyObject* rep) {
  auto single = uint64_from(rep);
  if (single) return std::array<std::uint64_t, 3>{*single, *single, *single};
  single.error().restore();
  if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_OverflowError) &&
      !PyErr_ExceptionMatches(PyExc_ValueError))
    return make_err(PyError::fetch());
  PyErr_Clear();
  std::vector<std::uint64_t> counts = ZTRY(FromPy<std::vector<std::uint64_t>>::from(rep));
  if (counts.size() != 3) {
    std::string shown = ZTRY(str_of(rep));
    return make_err(PyError::value_error(fmt("rep must be an int or a triple, got {}", shown)));
  }
  return std::array<std::uint64_t, 3>{counts[0], counts[1], counts[2]};
}

PyResult<PyRef> repeat_atoms(const AtomsRecord& self, PyObject* rep) {
  auto [r1, r2, r3] = ZTRY(repetitions(rep));
  std::size_t n;
  {
    SharedGuard g = ZTRY(read_native(self));
    n = self.native->atoms.atom_count();
  }
  // Every size product is checked before anything is allocated.
  auto images = checked_mul(r1, r2);
  if (images) images = checked_mul(*images, r3);
  std::optional<std::uint64_t> total;
  if (images) total = checked_mul(static_cast<std::uint64_t>(n), *images);
  if (!images || !total || *total > static_cast<std::uint64_t>(PY_SSIZE_T_MAX))
    return make_err(PyError::value_error("invalid input: " + overflows_usize("repeat atom count")));
  std::uint64_t d = *images;
  std::vector<PyRef> repeated_constraints;
  for (const PyRef& c : self.constraints) {
    auto fixed = ZTRY(repeat_fix_atoms(c.get(), n, d));
    if (!fixed)
      return make_err(PyError::not_implemented(
          "Repeat is not compatible with this Atoms object's constraints. Use atoms.set_constraint() before calling "
          "repeat to remove constraints."));
    repeated_constraints.push_back(std::move(*fixed));
  }
  if (r1 == 0 || r2 == 0 || r3 == 0) return make_err(PyError::value_error("invalid input: repeat repetitions must be positive"));
  NativeAtoms out;
  {
    SharedGuard g = ZTRY(read_native(self));
    const NativeAtoms& src = self.native->atoms;
    if (!src.structure.lattice) return make_err(PyError::value_error("invalid input: repeat requires a cell"));
    std::vector<std::uint64_t> indices;
    indices.reserve(static_cast<std::size_t>(*total));
    for (std::uint64_t j = 0; j < d; ++j)
      for (std::uint64_t i = 0; i < n; ++i) indices.push_back(i);
    out = ZTRY(src.select(indices));
    out.constraints.clear();
    const Mat3& a = src.structure.lattice->matrix;
    std::uint64_t image = 0;
    for (std::uint64_t k = 0; k < r1; ++k)
      for (std::uint64_t l = 0; l < r2; ++l)
        for (std::uint64_t m = 0; m < r3; ++m, ++image) {
          Vec3 shift = static_cast<double>(k) * a[0] + static_cast<double>(l) * a[1] + static_cast<double>(m) * a[2];
          for (std::uint64_t i = 0; i < n; ++i) {
            Vec3& p = out.structure.positions[image * n + i];
            p = p + shift;
          }
        }
    Mat3 cell{static_cast<double>(r1) * a[0], static_cast<double>(r2) * a[1], static_cast<double>(r3) * a[2]};
    out.set_cell(cell, src.pbc);
    out.structure.charge = src.structure.charge * static_cast<double>(d);
    out.structure.unpaired_electrons = src.structure.unpaired_electrons * static_cast<std::int64_t>(d);
  }
  std::vector<std::string> symbols;
  symbols.reserve(static_cast<std::size_t>(*total));
  for (std::uint64_t j = 0; j < d; ++j) symbols.insert(symbols.end(), self.symbols.begin(), self.symbols.end());
  PyRef obj = ZTRY(wrap_native_atoms(std::make_shared<NativeCell>(std::move(out)), std::move(symbols)));
  return attach_constraints(obj.get(), repeated_constraints);
}

PyObject* atoms_mul(PyObject* left, PyObject* right) {
  return guard_entry([&]() -> PyResult<PyRef> {
    if (!is_atoms(left)) return PyRef::borrow(Py_NotImplemented);
    Instance<AtomsRecord>* l = ZTRY(instance_of<AtomsRecord>(left));
    auto g = borrow_shared(l->borrow);
    if (!g) return PyRef::borrow(Py_NotImplemented);
    return repeat_atoms(l->record, right);
  });
}

// ---- simple properties ----

PyResult<PyRef> get_info(const AtomsRecord& self) { return self.info; }
PyResult<PyRef> get_arrays(const AtomsRecord& self) { return self.arrays; }
PyResult<PyRef> get_constraints(const AtomsRecord& self) {
  PyRef list = ZTRY(owned(PyList_New(0)));
  for (const PyRef& c : self.constraints) ZTRY(status(PyList_Append(list.get(), c.get())));
  return list;
}
PyResult<PyRef> get_calc(const AtomsRecord& self) { return self.calc ? self.calc : PyRef::none(); }
PyResult<Unit> set_calc(AtomsRecord& self, PyObject* value) {
  PyRef old = std::move(self.calc);
  self.calc = value == Py_None ? PyRef() : PyRef::borrow(value);
  return unit;
}
PyResult<Unit> set_calculator(AtomsRecord& self, PyObject* value) {
  return set_calc(self, value ? value : Py_None);
}

}  // namespace

ClassDef define_atoms() {
  ClassBuilder<AtomsRecord> c;
  c.constructor<&atoms_new>();
  c.length<&atoms_len>();
  c.repr<&atoms_repr>();
  c.subscript<&atoms_getitem>();
  c.slot(Py_nb_inplace_add, reinterpret_cast<void*>(&atoms_iadd));
  c.slot(Py_nb_multiply, reinterpret_cast<void*>(&atoms_mul));
  // Per-atom data (py_atoms_data.cpp).
  c.method<&get_chemical_symbols>("get_chemical_symbols($self)");
  c.getter<&get_chemical_symbols>("symbols");
  c.getter<&get_atomic_numbers>("numbers");
  c.method<&get_atomic_numbers>("get_atomic_numbers($self)");
  c.method<&get_positions>("get_positions($self)");
  c.method<&set_positions>("set_positions($self, positions)");
  c.method<&get_cell>("get_cell($self)");
  c.method<&set_cell>("set_cell($self, cell, pbc=None)");
  c.method<&get_pbc>("get_pbc($self)");
  c.method<&set_pbc>("set_pbc($self, pbc)");
  c.method<&get_masses>("get_masses($self)");
  c.method<&set_masses>("set_masses($self, masses)");
  c.method<&get_initial_charges>("get_initial_charges($self)");
  c.method<&set_initial_charges>("set_initial_charges($self, charges)");
  c.method<&get_initial_magnetic_moments>("get_initial_magnetic_moments($self)");
  c.method<&set_initial_magnetic_moments>("set_initial_magnetic_moments($self, moments)");
  c.method<&get_velocities>("get_velocities($self)");
  c.method<&set_velocities>("set_velocities($self, velocities)");
  c.method<&get_momenta>("get_momenta($self)",
                         "Momenta as mass times ASE velocity units, shape (n, 3).\n"
                         "\n"
                         "Numerically identical to ASE `Atoms.get_momenta()`.");
  c.method<&set_momenta>("set_momenta($self, momenta)", "Set ASE-compatible momenta; updates velocities.");
  c.method<&get_tags>("get_tags($self)", "Integer tags per atom, shape (n,).");
  c.method<&set_tags>("set_tags($self, tags)", "Replace integer tags (length n).");
  // Geometry (py_atoms_data.cpp).
  c.method<&get_chemical_formula>("get_chemical_formula($self)");
  c.method<&get_volume>("get_volume($self)",
                        "Cell volume in cubic angstrom.\n"
                        "\n"
                        "Raises ValueError for a cell with fewer than three lattice vectors, because a\n"
                        "zero volume would turn into a silent division by zero further on.");
  c.method<&get_scaled_positions>("get_scaled_positions($self, wrap=True)",
                                  "Fractional coordinates, shape (n, 3).\n"
                                  "\n"
                                  "Wraps by default, so that a periodic structure does not report coordinates\n"
                                  "outside [0, 1).");
  c.method<&set_scaled_positions>("set_scaled_positions($self, scaled)");
  c.method<&get_distance>("get_distance($self, a0, a1, mic=False)");
  c.method<&wrap_positions>("wrap($self)");
  c.method<&center>("center($self, vacuum=None, axis=None)",
                    "Centre the atoms in the cell.\n"
                    "\n"
                    "Parameters\n"
                    "----------\n"
                    "vacuum\n"
                    "    Vacuum in angstrom on each side, or None to keep the cell and\n"
                    "    centre the atoms inside it.\n"
                    "axis\n"
                    "    True/False or a sequence of three flags selecting the axes.");
  c.method<&get_center_of_mass>("get_center_of_mass($self)");
  c.method<&get_kinetic_energy>("get_kinetic_energy($self)");
  c.method<&get_temperature>("get_temperature($self)");
  // Calculator bridge (py_atoms_calc.cpp).
  c.property<&get_calc, &set_calc>("calc");
  c.method<&get_calc>("get_calculator($self)");
  c.method<&set_calculator>("set_calculator($self, value=None)");
  c.method<&get_potential_energy>("get_potential_energy($self, force_consistent=False, apply_constraint=True)");
  c.method<&get_forces>("get_forces($self, apply_constraint=True, md=False)");
  c.method<&get_stress>("get_stress($self, voigt=True, apply_constraint=True, include_ideal_gas=False)");
  c.method<&get_total_energy>("get_total_energy($self)");
  c.getter<&get_info>("info");
  c.getter<&get_arrays>("arrays");
  c.getter<&get_constraints>("constraints");
  c.method<&set_constraint>("set_constraint($self, constraint=None)");
  c.method<&copy_atoms>("copy($self)");
  c.method<&repeat_atoms>("repeat($self, rep)");
  return c.build();
}

}  // namespace zephra::py
