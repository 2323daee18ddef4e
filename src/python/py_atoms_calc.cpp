// Atoms: the calculator bridge (any object with `calculate` and `results`), constraints attached
// through their JSON descriptions, and copy. No borrow is held while Python code runs, so a
// calculator or a constraint's to_spec may read the same Atoms object.
#include <cmath>

#include "atoms_methods.hpp"
#include "zephra/constraints/constraint_build.hpp"
#include "convert.hpp"
#include "py_calculators.hpp"
#include "zephra/core/units.hpp"
#include "zephra/support/format.hpp"

namespace zephra::py {

namespace {

// The calculator runs for [name] (an ASE calculator on an ase.Atoms view), then results[name];
// NumPy arrays come back as copies.
PyResult<PyRef> calculator_property(Self<AtomsRecord> self, const char* name) {
  PyRef calc;
  {
    SharedGuard g = ZTRY(self.borrow());
    calc = self.record().calc;
  }
  if (!calc) return make_err(PyError::runtime_error("Atoms object has no calculator."));
  PyRef prop = ZTRY(make_str(name));
  ZTRY(run_python_calculator(calc.get(), self.object(), {name}));
  PyRef results = ZTRY(get_attr(calc.get(), "results"));
  PyRef value = ZTRY(owned(PyObject_GetItem(results.get(), prop.get())));
  PyRef np = ZTRY(numpy());
  PyRef ndarray = ZTRY(get_attr(np.get(), "ndarray"));
  int is_array = PyObject_IsInstance(value.get(), ndarray.get());
  if (is_array < 0) return make_err(PyError::fetch());
  if (is_array) return call_method(value.get(), "copy", {});
  return value;
}

PyResult<std::vector<double>> raveled_doubles(PyObject* value) {
  PyRef flat = ZTRY(call_method(value, "ravel", {}));
  return FromPy<std::vector<double>>::from(flat.get());
}

PyResult<double> constrained_potential_energy(Self<AtomsRecord> self, bool force_consistent, bool apply_constraint) {
  PyRef value = ZTRY(calculator_property(self, force_consistent ? "free_energy" : "energy"));
  double e = ZTRY(double_from(value.get()));
  if (!apply_constraint) return e;
  SharedGuard g = ZTRY(self.borrow());
  SharedGuard r = ZTRY(read_native(self.record()));
  const NativeAtoms& a = self.record().native->atoms;
  double e_ha = e / units::kHartreeToEv;
  std::vector<double> masses = a.masses();
  ConstraintContext context = a.constraint_context(masses);
  for (const SharedConstraint& c : a.constraints)
    e_ha += c->adjust_potential_energy_in_context(a.structure.positions, context);
  return e_ha * units::kHartreeToEv;
}

}  // namespace

PyResult<double> get_potential_energy(Self<AtomsRecord> self, std::optional<bool> force_consistent,
                                      std::optional<bool> apply_constraint) {
  return constrained_potential_energy(self, force_consistent.value_or(false), apply_constraint.value_or(true));
}

PyResult<PyRef> get_forces(Self<AtomsRecord> self, std::optional<bool> apply_constraint, std::optional<bool> md) {
  PyRef value = ZTRY(calculator_property(self, "forces"));
  if (!apply_constraint.value_or(true)) return value;
  std::vector<double> flat = ZTRY(raveled_doubles(value.get()));
  std::vector<Vec3> forces;
  {
    SharedGuard g = ZTRY(self.borrow());
    SharedGuard r = ZTRY(read_native(self.record()));
    const NativeAtoms& a = self.record().native->atoms;
    std::size_t n = a.atom_count();
    if (flat.size() != 3 * n)
      return make_err(PyError::value_error(fmt("forces length mismatch: got {} values for {} atoms", flat.size(), n)));
    for (double& x : flat) x /= units::kHartreePerBohrToEvPerAngstrom;
    forces = ZTRY(flat_to_vec3(flat));
    if (md.value_or(false)) a.apply_force_constraints(ArrayViewN3::of(forces));
    else a.apply_constraints_to_forces(ArrayViewN3::of(forces));
  }
  for (Vec3& f : forces)
    for (double& x : f) x *= units::kHartreePerBohrToEvPerAngstrom;
  return vec3_list_to_array(forces);
}

PyResult<PyRef> get_stress(Self<AtomsRecord> self, std::optional<bool> voigt, std::optional<bool> apply_constraint,
                           std::optional<bool> include_ideal_gas) {
  PyRef value = ZTRY(calculator_property(self, "stress"));
  std::vector<double> v = ZTRY(raveled_doubles(value.get()));
  Mat3 s{};
  {
    SharedGuard g = ZTRY(self.borrow());
    if (v.size() == 9) {
      for (std::size_t k = 0; k < 9; ++k) s[k / 3][k % 3] = v[k];
    } else if (v.size() == 6) {
      s = Mat3{Vec3{v[0], v[5], v[4]}, Vec3{v[5], v[1], v[3]}, Vec3{v[4], v[3], v[2]}};
    } else {
      return make_err(PyError::value_error(fmt("stress must contain 6 or 9 values, got {}", v.size())));
    }
    for (Vec3& row : s)
      for (double& x : row) x /= units::kHartreePerBohr3ToEvPerAngstrom3;
    SharedGuard r = ZTRY(read_native(self.record()));
    const NativeAtoms& a = self.record().native->atoms;
    if (apply_constraint.value_or(true)) a.apply_constraints_to_stress(s);
    if (include_ideal_gas.value_or(false) && a.velocities_set) {
      double det = a.structure.lattice ? determinant_3x3(a.structure.lattice->matrix) : 0.0;
      if (det == 0.0) return make_err(PyError::value_error("ideal-gas stress requires a non-singular cell"));
      double volume = std::fabs(det);
      std::vector<double> m = a.masses();
      for (std::size_t i = 0; i < m.size() && i < a.velocities.size(); ++i) {
        double mi = m[i] * units::kAmuToElectronMass;
        const Vec3& vi = a.velocities[i];
        for (std::size_t p = 0; p < 3; ++p)
          for (std::size_t q = 0; q < 3; ++q) s[p][q] -= vi[q] * (mi * vi[p]) / volume;
      }
    }
  }
  const double f = units::kHartreePerBohr3ToEvPerAngstrom3;
  double xx = s[0][0] * f, yy = s[1][1] * f, zz = s[2][2] * f, yz = s[1][2] * f, xz = s[0][2] * f, xy = s[0][1] * f;
  if (voigt.value_or(true)) return f64_vec_to_array1d({xx, yy, zz, yz, xz, xy});
  return f64_vec_to_array({xx, xy, xz, xy, yy, yz, xz, yz, zz}, {3, 3});
}

PyResult<double> get_total_energy(Self<AtomsRecord> self) {
  double e = ZTRY(constrained_potential_energy(self, false, true));
  SharedGuard g = ZTRY(self.borrow());
  SharedGuard r = ZTRY(read_native(self.record()));
  if (auto k = kinetic_energy_hartree(self.record().native->atoms)) e += *k * units::kHartreeToEv;
  return e;
}

// ---- constraints ----

namespace {

// Every text decoded and checked on a copy first; the record changes only when all succeed.
PyResult<Unit> build_native_constraints(const AtomsRecord& record, const std::vector<std::string>& texts) {
  std::uint64_t n;
  {
    SharedGuard r = ZTRY(read_native(record));
    n = record.native->atoms.atom_count();
  }
  std::vector<SharedConstraint> built = ZTRY(build_constraints_from_json(texts, n));
  ExclusiveGuard w = ZTRY(write_native(record));
  record.native->atoms.constraints = std::move(built);
  return unit;
}

}  // namespace

PyResult<Unit> set_constraint(Self<AtomsRecord> self, PyObject* constraint) {
  if (!constraint || constraint == Py_None) {
    ExclusiveGuard g = ZTRY(self.borrow_mut());
    ZTRY(build_native_constraints(self.record(), {}));
    std::vector<PyRef> old = std::move(self.record().constraints);
    self.record().constraints.clear();
    return unit;
  }
  std::vector<PyRef> objects;
  auto listed = FromPy<std::vector<PyRef>>::from(constraint);
  if (listed) {
    objects = std::move(listed).value();
  } else {
    objects.assign(1, PyRef::borrow(constraint));
  }
  PyRef json = ZTRY(import_module("json"));
  std::vector<std::string> texts;
  for (const PyRef& c : objects) {
    PyRef spec = ZTRY(call_method(c.get(), "to_spec", {self.object()}));
    PyRef text = ZTRY(call_method(json.get(), "dumps", {spec.get()}));
    texts.push_back(ZTRY(text_from(text.get())));
  }
  ExclusiveGuard g = ZTRY(self.borrow_mut());
  ZTRY(build_native_constraints(self.record(), texts));
  std::swap(self.record().constraints, objects);
  return unit;
}

PyResult<PyRef> copy_atoms(Self<AtomsRecord> self) {
  SharedGuard g = ZTRY(self.borrow());
  const AtomsRecord& rec = self.record();
  NativeAtoms clone;
  {
    SharedGuard r = ZTRY(read_native(rec));
    clone = rec.native->atoms.clone();
  }
  PyRef info = ZTRY(call_method(rec.info.get(), "copy", {}));
  if (!PyDict_Check(info.get())) return make_err(PyError::cannot_convert(info.get(), "PyDict"));
  PyRef obj = ZTRY(wrap_native_atoms(std::make_shared<NativeCell>(std::move(clone)), rec.symbols));
  auto* inst = reinterpret_cast<Instance<AtomsRecord>*>(obj.get());
  inst->record.constraints = rec.constraints;
  inst->record.info = std::move(info);
  return obj;
}

}  // namespace zephra::py
