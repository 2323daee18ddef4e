// Atoms: per-atom data accessors and geometry queries. Values cross the boundary in Å, amu and
// Å per ASE time unit; the record keeps Bohr and atomic units.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "atoms_methods.hpp"
#include "convert.hpp"
#include "zephra/core/chemical_formula.hpp"
#include "zephra/core/periodic_geometry.hpp"
#include "zephra/core/units.hpp"
#include "zephra/support/format.hpp"

namespace zephra::py {

namespace {

// Atomic-unit velocities to Å per ASE time unit: × 21.876912637843997, then ÷ 0.09822694788464063.
std::vector<Vec3> velocities_to_ase(const NativeAtoms& a) {
  std::vector<Vec3> out = a.velocities;
  for (Vec3& v : out)
    for (double& x : v) x = x * units::kVelocityAuToAngstromPerFs / units::kAseTimeFs;
  return out;
}

// The reverse, in the reverse order; the setter lets the constraints adjust the result.
PyResult<Unit> set_velocities_from_ase(const AtomsRecord& self, const std::vector<double>& flat) {
  std::vector<Vec3> v = ZTRY(flat_to_vec3(flat));
  for (Vec3& row : v)
    for (double& x : row) x = x * units::kAseTimeFs / units::kVelocityAuToAngstromPerFs;
  ExclusiveGuard g = ZTRY(write_native(self));
  ZTRY(self.native->atoms.set_velocities(std::move(v)));
  return unit;
}

std::size_t atom_count(const AtomsRecord& self) { return self.native->atoms.atom_count(); }

}  // namespace

// ---- per-atom data ----

PyResult<PyRef> get_chemical_symbols(const AtomsRecord& self) { return list_of_str(self.symbols); }
PyResult<PyRef> get_atomic_numbers(const AtomsRecord& self) { return atomic_numbers_from_symbols(self.symbols); }

// Positions cross the boundary in one pass each way: Bohr to Angstrom straight into the new
// NumPy array, and a contiguous float64 array scaled straight into the stored rows.
PyResult<PyRef> get_positions(const AtomsRecord& self) {
  const std::size_t n = atom_count(self);
  NumpyOut out = ZTRY(numpy_empty({n, 3}, "float64"));
  SharedGuard g = ZTRY(read_native(self));
  const std::vector<Vec3>& p = self.native->atoms.structure.positions;
  if (p.size() != n) return make_err(PyError::runtime_error("the atoms changed while their positions were read"));
  double* d = static_cast<double*>(out.data);
  for (std::size_t i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k) d[3 * i + k] = p[i][k] * units::kBohrToAngstrom;
  return std::move(out.array);
}

PyResult<Unit> set_positions(AtomsRecord& self, PyObject* positions) {
  if (std::optional<ArrayBlock> b = ZTRY(positions_block(positions, atom_count(self)))) {
    ExclusiveGuard g = ZTRY(write_native(self));
    ZTRY(self.native->atoms.set_flat_positions_scaled({static_cast<const double*>(b->data), b->count},
                                                      units::kAngstromToBohr));
    return unit;
  }
  std::vector<Vec3> bohr = ZTRY(convert_positions_scaled(positions, atom_count(self), units::kAngstromToBohr));
  ExclusiveGuard g = ZTRY(write_native(self));
  ZTRY(self.native->atoms.set_positions(std::move(bohr)));
  return unit;
}

PyResult<PyRef> get_cell(const AtomsRecord& self) {
  std::optional<Mat3> cell;
  {
    SharedGuard g = ZTRY(read_native(self));
    if (const auto& l = self.native->atoms.structure.lattice) {
      Mat3 m = l->matrix;
      for (Vec3& row : m)
        for (double& x : row) x *= units::kBohrToAngstrom;
      cell = m;
    }
  }
  return cell_to_array(cell);
}

PyResult<Unit> set_cell(AtomsRecord& self, PyObject* cell, PyObject* pbc) {
  std::array<double, 9> values = ZTRY(convert_cell(cell));
  std::optional<Pbc> flags;
  if (pbc && pbc != Py_None) flags = ZTRY(convert_pbc(pbc));
  for (double x : values)
    if (!std::isfinite(x)) return make_err(PyError(CalcError::invalid_input("cell must be finite")));
  ExclusiveGuard g = ZTRY(write_native(self));
  NativeAtoms& a = self.native->atoms;
  Mat3 m{};
  for (std::size_t k = 0; k < 9; ++k) m[k / 3][k % 3] = values[k] * units::kAngstromToBohr;
  a.set_cell(m, flags.value_or(a.pbc));
  return unit;
}

PyResult<PyRef> get_pbc(const AtomsRecord& self) {
  Pbc p;
  {
    SharedGuard g = ZTRY(read_native(self));
    p = self.native->atoms.pbc;
  }
  return pbc_to_array(p);
}

PyResult<Unit> set_pbc(AtomsRecord& self, PyObject* pbc) {
  Pbc flags = ZTRY(convert_pbc(pbc));
  ExclusiveGuard g = ZTRY(write_native(self));
  NativeAtoms& a = self.native->atoms;
  a.pbc = flags;
  a.structure.periodic_dimensions = periodic_dimensions_from_pbc(flags);
  return unit;
}

namespace {

using FlatSetter = CalcResult<void> (NativeAtoms::*)(std::vector<double>);

PyResult<PyRef> get_flat(const AtomsRecord& self, std::vector<double> (*read)(const NativeAtoms&)) {
  std::vector<double> v;
  {
    SharedGuard g = ZTRY(read_native(self));
    v = read(self.native->atoms);
  }
  return f64_vec_to_array1d(v);
}

// Any nesting is flattened; the native setter checks length, finiteness and its value rule.
PyResult<Unit> set_flat(AtomsRecord& self, PyObject* values, FlatSetter setter) {
  std::vector<double> v = ZTRY(flatten_floats(values));
  ExclusiveGuard g = ZTRY(write_native(self));
  ZTRY((self.native->atoms.*setter)(std::move(v)));
  return unit;
}

}  // namespace

PyResult<PyRef> get_masses(const AtomsRecord& self) {
  return get_flat(self, [](const NativeAtoms& a) { return a.masses(); });
}
PyResult<Unit> set_masses(AtomsRecord& self, PyObject* masses) { return set_flat(self, masses, &NativeAtoms::set_masses); }
PyResult<PyRef> get_initial_charges(const AtomsRecord& self) {
  return get_flat(self, [](const NativeAtoms& a) { return a.initial_charges; });
}
PyResult<Unit> set_initial_charges(AtomsRecord& self, PyObject* charges) {
  return set_flat(self, charges, &NativeAtoms::set_initial_charges);
}
PyResult<PyRef> get_initial_magnetic_moments(const AtomsRecord& self) {
  return get_flat(self, [](const NativeAtoms& a) { return a.initial_magnetic_moments; });
}
PyResult<Unit> set_initial_magnetic_moments(AtomsRecord& self, PyObject* moments) {
  return set_flat(self, moments, &NativeAtoms::set_initial_magnetic_moments);
}

PyResult<PyRef> get_velocities(const AtomsRecord& self) {
  std::vector<Vec3> v;
  {
    SharedGuard g = ZTRY(read_native(self));
    if (!self.native->atoms.velocities_set) return PyRef::none();
    v = velocities_to_ase(self.native->atoms);
  }
  return vec3_list_to_array(v);
}

PyResult<Unit> set_velocities(AtomsRecord& self, PyObject* velocities) {
  std::vector<double> flat = ZTRY(convert_positions(velocities, atom_count(self)));
  return set_velocities_from_ase(self, flat);
}

PyResult<PyRef> get_momenta(const AtomsRecord& self) {
  std::vector<Vec3> p;
  {
    SharedGuard g = ZTRY(read_native(self));
    const NativeAtoms& a = self.native->atoms;
    if (!a.velocities_set) return PyRef::none();
    p = velocities_to_ase(a);
    std::vector<double> m = a.masses();
    for (std::size_t i = 0; i < p.size() && i < m.size(); ++i) p[i] = m[i] * p[i];
  }
  return vec3_list_to_array(p);
}

PyResult<Unit> set_momenta(AtomsRecord& self, PyObject* momenta) {
  std::vector<double> flat = ZTRY(convert_positions(momenta, atom_count(self)));
  std::vector<double> m;
  {
    SharedGuard g = ZTRY(read_native(self));
    m = self.native->atoms.masses();
  }
  for (std::size_t i = 0; i < m.size() && 3 * i < flat.size(); ++i) {
    if (m[i] == 0.0) return make_err(PyError::value_error("cannot set momenta with zero mass"));
    for (std::size_t c = 0; c < 3; ++c) flat[3 * i + c] /= m[i];
  }
  return set_velocities_from_ase(self, flat);
}

PyResult<PyRef> get_tags(const AtomsRecord& self) {
  std::vector<std::int64_t> t;
  {
    SharedGuard g = ZTRY(read_native(self));
    t.assign(self.native->atoms.tags.begin(), self.native->atoms.tags.end());
  }
  return i64_vec_to_array(t);
}

// Tags are integers: a value that is not a whole number within the 32-bit range is refused
// rather than truncated.
PyResult<Unit> set_tags(AtomsRecord& self, PyObject* tags) {
  std::vector<double> v = ZTRY(flatten_floats(tags));
  std::vector<std::int32_t> t;
  t.reserve(v.size());
  for (double x : v) {
    if (!std::isfinite(x) || std::trunc(x) != x || x < -2147483648.0 || x > 2147483647.0)
      return make_err(PyError::value_error(fmt("tags must be integers in the 32-bit range, got {}", format_f64(x))));
    t.push_back(static_cast<std::int32_t>(x));
  }
  ExclusiveGuard g = ZTRY(write_native(self));
  ZTRY(self.native->atoms.set_tags(std::move(t)));
  return unit;
}

// ---- geometry ----

PyResult<std::string> get_chemical_formula(const AtomsRecord& self) {
  std::map<std::string, double> counts;
  for (const std::string& s : self.symbols) counts[s] += 1.0;
  auto checked = check_composition(counts);
  if (!checked) return make_err(PyError(checked.error()));
  std::vector<std::string> order;
  if (counts.count("C")) {
    order.push_back("C");
    if (counts.count("H")) order.push_back("H");
    for (const auto& [s, _] : counts)
      if (s != "C" && s != "H") order.push_back(s);
  } else {
    for (const auto& [s, _] : counts) order.push_back(s);
  }
  std::string out;
  for (const std::string& s : order) {
    double x = counts[s];
    out += s;
    if (std::fabs(x - 1.0) < 1e-12) continue;
    double r = std::round(x);
    if (std::fabs(x - r) < 1e-12) out += std::to_string(static_cast<std::int64_t>(r));
    else out += format_f64(x);
  }
  return out;
}

PyResult<double> get_volume(const AtomsRecord& self) {
  SharedGuard g = ZTRY(read_native(self));
  const auto& l = self.native->atoms.structure.lattice;
  int k = 0;
  if (l)
    for (const Vec3& row : l->matrix)
      if (row[0] != 0.0 || row[1] != 0.0 || row[2] != 0.0) ++k;
  if (k != 3) return make_err(PyError::value_error(fmt("You have {} lattice vectors: volume not defined", k)));
  return std::fabs(determinant_3x3(l->matrix)) * 0.1481847114864443;
}

namespace {

// x − trunc(x), plus 1 when negative. Applied twice, a tiny negative x (whose first result
// rounds to exactly 1.0) ends at 0.0.
double wrap_unit(double x) {
  double r = std::fmod(x, 1.0);
  return r < 0.0 ? r + 1.0 : r;
}

}  // namespace

PyResult<PyRef> get_scaled_positions(const AtomsRecord& self, std::optional<bool> wrap) {
  std::vector<Vec3> s;
  {
    SharedGuard g = ZTRY(read_native(self));
    const NativeAtoms& a = self.native->atoms;
    if (!a.structure.lattice) return make_err(PyError::value_error("scaled positions require a unit cell"));
    Mat3 inv = a.structure.lattice->matrix;
    if (!invert_3x3_in_place(inv)) return make_err(PyError::value_error("unit cell is singular"));
    s.reserve(a.atom_count());
    for (const Vec3& r : a.structure.positions) {
      Vec3 f = fractional_from_cartesian(r, inv);
      if (wrap.value_or(true))
        for (std::size_t k = 0; k < 3; ++k)
          if (a.pbc[k]) f[k] = wrap_unit(wrap_unit(f[k]));
      s.push_back(f);
    }
  }
  return vec3_list_to_array(s);
}

PyResult<Unit> set_scaled_positions(AtomsRecord& self, PyObject* scaled_positions) {
  std::vector<double> flat = ZTRY(convert_positions(scaled_positions, atom_count(self)));
  std::vector<Vec3> s = ZTRY(flat_to_vec3(flat));
  ExclusiveGuard g = ZTRY(write_native(self));
  NativeAtoms& a = self.native->atoms;
  if (!a.structure.lattice) return make_err(PyError::value_error("scaled positions require a unit cell"));
  std::vector<Vec3> r(s.size());
  for (std::size_t i = 0; i < s.size(); ++i)
    r[i] = units::kBohrToAngstrom * cartesian_from_fractional(s[i], a.structure.lattice->matrix);
  ZTRY(set_positions_angstrom(a, r));
  return unit;
}

PyResult<double> get_distance(const AtomsRecord& self, std::uint64_t a0, std::uint64_t a1, std::optional<bool> mic) {
  SharedGuard g = ZTRY(read_native(self));
  const NativeAtoms& a = self.native->atoms;
  std::optional<PeriodicGeometry> geometry;
  if (a.structure.lattice) geometry = ZTRY(build_periodic_geometry(a.structure.lattice->matrix, a.pbc));
  Vec3 d = ZTRY(atom_displacement(a, geometry ? &*geometry : nullptr, a0, a1, mic.value_or(false)));
  return norm(d) * units::kBohrToAngstrom;
}

PyResult<Unit> wrap_positions(AtomsRecord& self) {
  ExclusiveGuard g = ZTRY(write_native(self));
  NativeAtoms& a = self.native->atoms;
  if (!a.structure.lattice) return make_err(PyError(CalcError::invalid_input("wrap requires a cell")));
  const Mat3& m = a.structure.lattice->matrix;
  Mat3 inv = m;
  if (!invert_3x3_in_place(inv)) return make_err(PyError(CalcError::invalid_input("wrap requires a non-singular cell")));
  for (Vec3& r : a.structure.positions) {
    Vec3 s = fractional_from_cartesian(r, inv);
    for (std::size_t k = 0; k < 3; ++k) {
      if (!a.pbc[k]) continue;
      s[k] -= std::floor(s[k]);
      // A tiny negative coordinate gives 1 − tiny, which rounds to exactly 1.0: that is 0.0.
      if (s[k] >= 1.0) s[k] = 0.0;
    }
    r = cartesian_from_fractional(s, m);
  }
  return unit;
}

namespace {

// The cell with zero rows replaced by unit vectors orthogonal to the others, so that every
// axis has a face normal.
Mat3 complete_cell(const Mat3& cell) {
  Mat3 c = cell;
  auto zero = [](const Vec3& v) { return v[0] == 0.0 && v[1] == 0.0 && v[2] == 0.0; };
  int missing = 0;
  for (const Vec3& v : c) missing += zero(v) ? 1 : 0;
  if (missing == 3) return Mat3{Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}};
  if (missing == 2) {
    std::size_t i = zero(c[0]) ? (zero(c[1]) ? 2 : 1) : 0;
    Vec3 a = (1.0 / norm(c[i])) * c[i];
    Vec3 trial = std::fabs(a[0]) < 0.9 ? Vec3{1, 0, 0} : Vec3{0, 1, 0};
    Vec3 b = cross(a, trial);
    b = (1.0 / norm(b)) * b;
    c[(i + 1) % 3] = b;
    c[(i + 2) % 3] = cross(a, b);
    return c;
  }
  if (missing == 1) {
    for (std::size_t i = 0; i < 3; ++i)
      if (zero(c[i])) {
        Vec3 n = cross(c[(i + 1) % 3], c[(i + 2) % 3]);
        c[i] = (1.0 / norm(n)) * n;
      }
  }
  return c;
}

PyResult<Pbc> center_axes(PyObject* axis) {
  if (!axis || axis == Py_None) return Pbc{true, true, true};
  auto f = flag_from(axis);
  if (f) return Pbc{*f, *f, *f};
  f.error().restore();
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return make_err(PyError::fetch());
  PyErr_Clear();
  return convert_pbc(axis);
}

}  // namespace

PyResult<Unit> center(AtomsRecord& self, PyObject* vacuum, PyObject* axis) {
  std::optional<double> vac;
  if (vacuum && vacuum != Py_None) {
    auto v = double_from(vacuum);
    if (!v) return make_err(argument_error("vacuum", std::move(v).error()));
    if (!std::isfinite(*v)) return make_err(PyError(CalcError::invalid_input("vacuum must be finite")));
    vac = *v;
  }
  Pbc axes = ZTRY(center_axes(axis));
  ExclusiveGuard g = ZTRY(write_native(self));
  NativeAtoms& a = self.native->atoms;
  if (a.atom_count() == 0) return unit;
  auto& pos = a.structure.positions;

  if (!vac) {
    // No vacuum: the cell stays; on each selected axis with a cell vector the atoms move along
    // that vector until their extent (measured along the face normal) sits in the middle.
    if (!a.structure.lattice) return unit;
    const Mat3& cell = a.structure.lattice->matrix;
    Mat3 full = complete_cell(cell);
    Vec3 translation{0, 0, 0};
    for (std::size_t i = 0; i < 3; ++i) {
      const Vec3& row = cell[i];
      double len = norm(row);
      if (!axes[i] || len == 0.0) continue;
      Vec3 dir = cross(full[(i + 1) % 3], full[(i + 2) % 3]);
      dir = (1.0 / norm(dir)) * dir;
      if (dot(dir, row) < 0) dir = -1.0 * dir;
      double p0 = std::numeric_limits<double>::infinity(), p1 = -p0;
      for (const Vec3& r : pos) {
        double x = dot(r, dir);
        if (std::isnan(x)) continue;
        p0 = std::min(p0, x);
        p1 = std::max(p1, x);
      }
      double height = dot(row, dir);
      double shift = 0.5 * ((height - p1) - p0) / (height / len);
      translation = translation + (shift / len) * row;
    }
    for (Vec3& r : pos) r = r + translation;
    return unit;
  }

  double p = *vac * units::kAngstromToBohr + *vac * units::kAngstromToBohr;
  Vec3 lo, hi;
  for (std::size_t k = 0; k < 3; ++k) {
    lo[k] = std::numeric_limits<double>::infinity();
    hi[k] = -lo[k];
    for (const Vec3& r : pos) {
      if (std::isnan(r[k])) continue;
      lo[k] = std::fmin(lo[k], r[k]);
      hi[k] = std::fmax(hi[k], r[k]);
    }
  }
  Mat3 m = a.structure.lattice ? a.structure.lattice->matrix : Mat3{Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}};
  Vec3 shift{0, 0, 0};
  for (std::size_t k = 0; k < 3; ++k) {
    if (!axes[k]) continue;
    double len = p + (hi[k] - lo[k]);
    m[k] = Vec3{0, 0, 0};
    m[k][k] = len;
    shift[k] = len * 0.5 - (lo[k] + hi[k]) * 0.5;
  }
  // A vacuum near the float range overflows the cell: refused before anything changes.
  for (std::size_t k = 0; k < 3; ++k)
    if (!std::isfinite(m[k][0]) || !std::isfinite(m[k][1]) || !std::isfinite(m[k][2]) || !std::isfinite(shift[k]))
      return make_err(PyError(CalcError::invalid_input("cell must be finite")));
  for (Vec3& r : pos) r = r + shift;
  a.set_cell(m, a.pbc);
  return unit;
}

PyResult<PyRef> get_center_of_mass(const AtomsRecord& self) {
  std::vector<double> c(3, 0.0);
  {
    SharedGuard g = ZTRY(read_native(self));
    const NativeAtoms& a = self.native->atoms;
    std::vector<double> m = a.masses();
    double total = 0.0;
    for (double x : m) total += x;
    if (total != 0.0) {
      Vec3 s{0, 0, 0};
      for (std::size_t i = 0; i < m.size() && i < a.structure.positions.size(); ++i) s = s + m[i] * a.structure.positions[i];
      for (std::size_t k = 0; k < 3; ++k) c[k] = s[k] / total * units::kBohrToAngstrom;
    }
  }
  return f64_vec_to_array1d(c);
}

std::optional<double> kinetic_energy_hartree(const NativeAtoms& a) {
  if (!a.velocities_set) return std::nullopt;
  std::vector<double> m = a.masses();
  double e = 0.0;
  for (std::size_t i = 0; i < m.size() && i < a.velocities.size(); ++i) {
    const Vec3& v = a.velocities[i];
    e += m[i] * units::kAmuToElectronMass * 0.5 * (v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  }
  return e;
}

PyResult<double> get_kinetic_energy(const AtomsRecord& self) {
  SharedGuard g = ZTRY(read_native(self));
  auto e = kinetic_energy_hartree(self.native->atoms);
  if (!e) return make_err(PyError::runtime_error("Atoms object has no velocities."));
  return *e * units::kHartreeToEv;
}

PyResult<double> get_temperature(const AtomsRecord& self) {
  SharedGuard g = ZTRY(read_native(self));
  auto e = kinetic_energy_hartree(self.native->atoms);
  if (!e) return make_err(PyError::runtime_error("Atoms object has no velocities."));
  // Over the degrees of freedom the constraints leave, as ASE counts them and the thermostats
  // hold them; zero when none is left.
  return self.native->atoms.temperature();
}

}  // namespace zephra::py
