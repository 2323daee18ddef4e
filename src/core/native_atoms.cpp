#include "zephra/core/native_atoms.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "zephra/core/element.hpp"
#include "zephra/core/units.hpp"
#include "zephra/support/format.hpp"

namespace zephra {
namespace {

CalcError invalid(std::string message) { return CalcError::invalid_input(std::move(message)); }

CalcResult<void> check_length(std::string_view name, std::size_t got, std::size_t expected) {
  if (got != expected) return make_err(invalid(fmt("{} length mismatch: got {}, expected {}", name, got, expected)));
  return {};
}

CalcResult<void> check_finite(std::string_view name, std::span<const double> values) {
  for (double v : values)
    if (!std::isfinite(v)) return make_err(invalid(fmt("{} must be finite", name)));
  return {};
}

std::span<const double> flat_view(std::span<const Vec3> v) {
  return v.empty() ? std::span<const double>() : std::span<const double>(v.data()->data(), 3 * v.size());
}

// Holds an extra reference to every constraint while they run, so that a constraint replaced
// meanwhile stays alive until it has finished.
std::vector<SharedConstraint> hold(const std::vector<SharedConstraint>& constraints) { return constraints; }

}  // namespace

NativeAtoms NativeAtoms::from_structure(AtomicStructure structure) {
  NativeAtoms atoms;
  const std::size_t n = static_cast<std::size_t>(structure.atom_count);
  structure.periodic_dimensions = 0;
  atoms.structure = std::move(structure);
  atoms.velocities.assign(n, Vec3{0.0, 0.0, 0.0});
  atoms.tags.assign(n, 0);
  atoms.initial_charges.assign(n, 0.0);
  atoms.charges.assign(n, 0.0);
  atoms.initial_magnetic_moments.assign(n, 0.0);
  atoms.magnetic_moments.assign(n, 0.0);
  atoms.labels.assign(n, std::nullopt);
  return atoms;
}

CalcResult<NativeAtoms> NativeAtoms::from_symbols_and_positions(const std::vector<std::string>& symbols,
                                                                std::vector<Vec3> positions) {
  if (symbols.size() != positions.size()) {
    return make_err(invalid(
        fmt("symbols/positions length mismatch: {} symbols, {} positions", symbols.size(), positions.size())));
  }
  std::vector<std::uint8_t> numbers;
  numbers.reserve(symbols.size());
  for (const auto& s : symbols) {
    auto e = element_from_symbol(s);
    if (!e) return make_err(CalcError(std::move(e).error()));
    numbers.push_back(e->atomic_number());
  }
  AtomicStructure structure;
  structure.atom_count = numbers.size();
  structure.atomic_numbers = std::move(numbers);
  structure.positions = std::move(positions);
  return from_structure(std::move(structure));
}

NativeAtoms NativeAtoms::clone() const {
  NativeAtoms copy = *this;
  for (auto& c : copy.constraints) c = c->clone_shared();
  return copy;
}

NativeAtoms NativeAtoms::calculation_snapshot() const {
  const std::size_t n = atom_count();
  NativeAtoms snap;
  snap.structure = structure.clone();
  snap.velocities.assign(n, Vec3{0.0, 0.0, 0.0});
  snap.tags.assign(n, 0);
  snap.initial_charges = initial_charges;
  snap.charges.assign(n, 0.0);
  snap.initial_magnetic_moments = initial_magnetic_moments;
  snap.magnetic_moments.assign(n, 0.0);
  snap.labels.assign(n, std::nullopt);
  snap.pbc = pbc;
  return snap;
}

void NativeAtoms::set_cell(const Mat3& matrix, const Pbc& flags) {
  structure.lattice = Lattice::from_matrix(matrix);
  pbc = flags;
  structure.periodic_dimensions = periodic_dimensions_from_pbc(flags);
}

CalcResult<void> NativeAtoms::check_input_geometry(bool allow_singular_periodic) const {
  ZTRY_VOID(check_finite("positions", flat_view(structure.positions)));
  if (structure.lattice) {
    const Mat3& m = structure.lattice->matrix;
    const std::array<double, 9> flat{m[0][0], m[0][1], m[0][2], m[1][0], m[1][1], m[1][2], m[2][0], m[2][1], m[2][2]};
    ZTRY_VOID(check_finite("cell", flat));
  }
  if (velocities_set) ZTRY_VOID(check_finite("velocities", flat_view(velocities)));
  const bool periodic = pbc[0] || pbc[1] || pbc[2];
  if (periodic && !allow_singular_periodic && structure.lattice && determinant_3x3(structure.lattice->matrix) == 0.0)
    return make_err(invalid("periodic structure has a singular lattice"));
  return {};
}

StructureFileRecord NativeAtoms::to_file_record() const {
  StructureFileRecord record;
  if (structure.lattice) {
    Mat3 cell = structure.lattice->matrix;
    for (auto& row : cell)
      for (double& c : row) c *= units::kBohrToAngstrom;
    record.cell = cell;
  }
  record.symbols.reserve(atom_count());
  for (std::uint8_t z : structure.atomic_numbers) record.symbols.emplace_back(symbol_of_atomic_number(z));
  record.positions = structure.positions;
  for (auto& p : record.positions)
    for (double& c : p) c *= units::kBohrToAngstrom;
  record.velocities = velocities;
  record.tags = tags;
  record.labels = labels;
  record.initial_charges = initial_charges;
  record.charges = charges;
  record.initial_magnetic_moments = initial_magnetic_moments;
  record.magnetic_moments = magnetic_moments;
  record.charge = structure.charge;
  record.unpaired_electrons = structure.unpaired_electrons;
  record.site_arrays = site_arrays;
  record.pbc = pbc;
  return record;
}

std::vector<double> NativeAtoms::masses() const {
  if (masses_explicit) return *masses_explicit;
  std::vector<double> out;
  out.reserve(atom_count());
  for (std::uint8_t z : structure.atomic_numbers) out.push_back(mass_of_atomic_number(z));
  return out;
}

std::vector<double> NativeAtoms::masses_atomic_units() const {
  std::vector<double> m = masses();
  for (double& v : m) v *= units::kAmuToElectronMass;
  return m;
}

CalcResult<void> NativeAtoms::set_labels(std::vector<std::optional<std::string>> values) {
  ZTRY_VOID(check_length("labels", values.size(), atom_count()));
  labels = std::move(values);
  return {};
}

CalcResult<void> NativeAtoms::set_tags(std::vector<std::int32_t> values) {
  ZTRY_VOID(check_length("tags", values.size(), atom_count()));
  tags = std::move(values);
  return {};
}

CalcResult<void> NativeAtoms::set_masses(std::vector<double> values) {
  ZTRY_VOID(check_length("masses", values.size(), atom_count()));
  ZTRY_VOID(check_finite("masses", values));
  for (double m : values)
    if (m < 0.0) return make_err(invalid("masses must be non-negative"));
  masses_explicit = std::move(values);
  return {};
}

#define ZEPHRA_FINITE_LIST_SETTER(method, field, name)             \
  CalcResult<void> NativeAtoms::method(std::vector<double> values) { \
    ZTRY_VOID(check_length(name, values.size(), atom_count()));     \
    ZTRY_VOID(check_finite(name, values));                          \
    field = std::move(values);                                      \
    return {};                                                      \
  }
ZEPHRA_FINITE_LIST_SETTER(set_charges, charges, "charges")
ZEPHRA_FINITE_LIST_SETTER(set_initial_charges, initial_charges, "initial charges")
ZEPHRA_FINITE_LIST_SETTER(set_magnetic_moments, magnetic_moments, "magnetic moments")
ZEPHRA_FINITE_LIST_SETTER(set_initial_magnetic_moments, initial_magnetic_moments, "initial magnetic moments")
#undef ZEPHRA_FINITE_LIST_SETTER

CalcResult<void> NativeAtoms::set_velocities(std::vector<Vec3> values) {
  if (values.size() != atom_count())
    return make_err(invalid(fmt("velocity length mismatch: got {}, expected {}", values.size(), atom_count())));
  ZTRY_VOID(check_finite("velocities", flat_view(values)));
  velocities = std::move(values);
  velocities_set = true;
  apply_momentum_constraints();
  return {};
}

CalcResult<void> NativeAtoms::set_flat_velocities(std::span<const double> flat) {
  const std::size_t n = atom_count();
  if (flat.size() != 3 * n)
    return make_err(invalid(fmt("flat velocity length mismatch: got {}, expected {}", flat.size(), 3 * n)));
  ZTRY_VOID(check_finite("velocities", flat));
  for (std::size_t i = 0; i < n; ++i) velocities[i] = Vec3{flat[3 * i], flat[3 * i + 1], flat[3 * i + 2]};
  velocities_set = true;
  apply_momentum_constraints();
  return {};
}

namespace {
// Length checks and the finite velocities of p / m, shared by set_momenta and set_npt_state.
CalcResult<std::vector<Vec3>> velocities_from_momenta(std::span<const Vec3> momenta, std::span<const double> masses,
                                                      std::size_t n) {
  if (momenta.size() != n)
    return make_err(invalid(fmt("momenta length mismatch: got {}, expected {}", momenta.size(), n)));
  if (masses.size() != momenta.size())
    return make_err(invalid(fmt("mass length mismatch: got {}, expected {}", masses.size(), momenta.size())));
  ZTRY_VOID(check_finite("momenta", flat_view(momenta)));
  std::vector<Vec3> v(n);
  for (std::size_t i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k) v[i][k] = momenta[i][k] / masses[i];
  // A zero or non-finite mass would store an infinite or undefined velocity.
  ZTRY_VOID(check_finite("velocities", flat_view(v)));
  return v;
}
}  // namespace

CalcResult<void> NativeAtoms::set_momenta(std::span<const Vec3> momenta, std::span<const double> masses_in) {
  velocities = ZTRY(velocities_from_momenta(momenta, masses_in, atom_count()));
  velocities_set = true;
  apply_momentum_constraints();
  return {};
}

ConstraintContext NativeAtoms::constraint_context(std::span<const double> masses_view) const {
  ConstraintContext context;
  context.masses = masses_view;
  context.lattice = structure.lattice ? &*structure.lattice : nullptr;
  context.pbc = pbc;
  return context;
}

namespace {
// Lets every constraint adjust the proposed positions, then stores them.
void store_positions(NativeAtoms& atoms, std::vector<Vec3> proposed) {
  if (!atoms.constraints.empty()) {
    const std::vector<Vec3> old = atoms.structure.positions;
    const std::vector<double> masses = atoms.masses();
    const ConstraintContext context = atoms.constraint_context(masses);
    for (const auto& c : hold(atoms.constraints)) c->adjust_positions_in_context(old, proposed, context);
  }
  atoms.structure.positions = std::move(proposed);
}

CalcResult<void> check_positions(std::span<const Vec3> positions, std::size_t n) {
  if (positions.size() != n)
    return make_err(invalid(fmt("position length mismatch: got {}, expected {}", positions.size(), n)));
  return check_finite("positions", flat_view(positions));
}
}  // namespace

CalcResult<void> NativeAtoms::set_positions(std::vector<Vec3> positions) {
  ZTRY_VOID(check_positions(positions, atom_count()));
  store_positions(*this, std::move(positions));
  return {};
}

CalcResult<void> NativeAtoms::set_flat_positions(std::span<const double> flat) {
  const std::size_t n = atom_count();
  if (flat.size() != 3 * n)
    return make_err(invalid(fmt("flat position length mismatch: got {}, expected {}", flat.size(), 3 * n)));
  ZTRY_VOID(check_finite("positions", flat));
  std::vector<Vec3> positions(n);
  for (std::size_t i = 0; i < n; ++i) positions[i] = Vec3{flat[3 * i], flat[3 * i + 1], flat[3 * i + 2]};
  store_positions(*this, std::move(positions));
  return {};
}

CalcResult<void> NativeAtoms::set_flat_positions_scaled(std::span<const double> flat, double factor) {
  const std::size_t n = atom_count();
  if (flat.size() != 3 * n)
    return make_err(invalid(fmt("position length mismatch: got {}, expected {}", flat.size() / 3, n)));
  // Non-finite values have every exponent bit set: adding one exponent step then carries into
  // the sign bit. Integer operations only, so the pass over a large structure vectorises.
  constexpr std::uint64_t kExponent = 0x7ff0000000000000ull, kStep = 0x0010000000000000ull;
  std::uint64_t carry = 0;
  const double* src = flat.data();
  for (std::size_t j = 0; j < flat.size(); ++j) carry |= (std::bit_cast<std::uint64_t>(src[j] * factor) & kExponent) + kStep;
  const bool non_finite = (carry >> 63) != 0;
  if (non_finite) return make_err(invalid("positions must be finite"));
  if (!constraints.empty() || structure.positions.size() != n) {
    std::vector<Vec3> positions(n);
    for (std::size_t i = 0; i < n; ++i)
      for (int k = 0; k < 3; ++k) positions[i][k] = flat[3 * i + k] * factor;
    store_positions(*this, std::move(positions));
    return {};
  }
  double* rows = structure.positions.empty() ? nullptr : structure.positions.data()->data();
  for (std::size_t j = 0; j < 3 * n; ++j) rows[j] = flat[j] * factor;
  return {};
}

CalcResult<void> NativeAtoms::insert_site_array(std::string name, SiteArray array) {
  ZTRY_VOID(validate_site_array_name(name));
  ZTRY_VOID(check_site_array_length(name, array.len(), atom_count()));
  ZTRY_VOID(check_site_array_rows(name, array));
  site_arrays.insert_or_assign(std::move(name), std::move(array));
  return {};
}

CalcResult<void> NativeAtoms::set_constraints(std::vector<SharedConstraint> list) {
  for (const auto& c : list) ZTRY_VOID(c->validate(structure.atom_count));
  constraints = std::move(list);
  return {};
}

CalcResult<void> NativeAtoms::set_npt_state(std::span<const double> masses_in, std::vector<Vec3> positions,
                                            std::span<const Vec3> momenta, const Mat3& cell) {
  // Every check runs before the first write, so a failing update leaves the record as it was.
  ZTRY_VOID(check_positions(positions, atom_count()));
  std::vector<Vec3> new_velocities = ZTRY(velocities_from_momenta(momenta, masses_in, atom_count()));
  store_positions(*this, std::move(positions));
  velocities = std::move(new_velocities);
  velocities_set = true;
  apply_momentum_constraints();
  structure.lattice = Lattice::from_matrix(cell);
  structure.periodic_dimensions = periodic_dimensions_from_pbc(pbc);
  return {};
}

void NativeAtoms::apply_momentum_constraints() {
  if (constraints.empty()) return;
  const std::vector<double> m = masses();
  const std::vector<Vec3> positions = structure.positions;
  const ConstraintContext context = constraint_context(m);
  for (const auto& c : hold(constraints)) c->adjust_velocities_in_context(positions, velocities, context);
}

void NativeAtoms::apply_constraints_to_forces(ArrayViewN3 forces) const {
  if (constraints.empty()) return;
  const std::vector<double> m = masses();
  const ConstraintContext context = constraint_context(m);
  for (const auto& c : hold(constraints)) c->adjust_forces_in_context(structure.positions, forces, context);
}

void NativeAtoms::apply_force_constraints(ArrayViewN3 forces) const {
  if (constraints.empty()) return;
  const std::vector<double> m = masses();
  const ConstraintContext context = constraint_context(m);
  for (const auto& c : hold(constraints)) {
    if (c->redistributes_md_forces()) c->redistribute_forces_md(structure.positions, forces, context, false);
    if (c->adds_potential_energy()) c->adjust_forces_in_context(structure.positions, forces, context);
  }
}

void NativeAtoms::apply_constraints_to_stress(Mat3& stress) const {
  const Lattice* lattice = structure.lattice ? &*structure.lattice : nullptr;
  for (const auto& c : hold(constraints)) c->adjust_stress(stress, lattice);
}

double NativeAtoms::temperature() const {
  const std::uint64_t n = structure.atom_count;
  std::uint64_t removed = 0;
  for (const auto& c : constraints) removed += c->removed_degrees_of_freedom(n);
  if (3 * n <= removed) return 0.0;
  const std::vector<double> m = masses();
  const std::size_t count = std::min(m.size(), velocities.size());
  double twice_kinetic = 0.0;
  for (std::size_t i = 0; i < count; ++i)
    twice_kinetic += m[i] * units::kAmuToElectronMass * dot(velocities[i], velocities[i]);
  return twice_kinetic / (static_cast<double>(3 * n - removed) * units::kBoltzmannHartreePerKelvin);
}

void NativeAtoms::remove_center_of_mass_velocity() {
  const std::vector<double> m = masses();
  const std::size_t count = std::min(m.size(), velocities.size());
  double total = 0.0;
  Vec3 momentum{0.0, 0.0, 0.0};
  for (std::size_t i = 0; i < count; ++i) {
    const double mi = m[i] * units::kAmuToElectronMass;
    total += mi;
    momentum = momentum + mi * velocities[i];
  }
  if (total != 0.0) {
    const Vec3 v_com = (1.0 / total) * momentum;
    for (auto& v : velocities) v = v - v_com;
  }
  apply_momentum_constraints();
}

CalcResult<NativeAtoms> NativeAtoms::select(const std::vector<std::uint64_t>& indices) const {
  for (std::uint64_t i : indices) {
    if (i >= structure.atom_count)
      return make_err(invalid(fmt("{} index {} out of bounds for {} atoms", "atom selection", i, structure.atom_count)));
  }
  auto pick = [&](const auto& list) {
    std::decay_t<decltype(list)> out;
    out.reserve(indices.size());
    for (std::uint64_t i : indices) out.push_back(list[i]);
    return out;
  };
  NativeAtoms out;
  out.structure.lattice = structure.lattice;
  out.structure.atomic_numbers = pick(structure.atomic_numbers);
  out.structure.positions = pick(structure.positions);
  out.structure.atom_count = indices.size();
  out.structure.charge = structure.charge;
  out.structure.unpaired_electrons = structure.unpaired_electrons;
  out.structure.periodic_dimensions = structure.periodic_dimensions;
  out.velocities = pick(velocities);
  out.tags = pick(tags);
  out.initial_charges = pick(initial_charges);
  out.charges = pick(charges);
  out.initial_magnetic_moments = pick(initial_magnetic_moments);
  out.magnetic_moments = pick(magnetic_moments);
  out.labels = pick(labels);
  if (masses_explicit) out.masses_explicit = pick(*masses_explicit);
  for (const auto& [name, array] : site_arrays) out.site_arrays.emplace(name, array.select(indices));
  out.pbc = pbc;
  out.velocities_set = velocities_set;
  return out;
}

CalcResult<void> NativeAtoms::append(const NativeAtoms& other) {
  const std::size_t n = atom_count();
  const std::size_t m = other.atom_count();
  for (const auto& [name, array] : site_arrays) {
    auto it = other.site_arrays.find(name);
    if (it == other.site_arrays.end()) continue;
    const SiteArray& o = it->second;
    const bool compatible = array.kind() == o.kind() && (!array.is_vector_kind() || array.width() == o.width());
    if (!compatible)
      return make_err(invalid(fmt("site array '{}' has incompatible types or row widths", name)));
  }
  if (masses_explicit || other.masses_explicit) {
    std::vector<double> combined = masses();
    const std::vector<double> tail = other.masses();
    combined.insert(combined.end(), tail.begin(), tail.end());
    masses_explicit = std::move(combined);
  }
  auto extend = [](auto& list, const auto& more) { list.insert(list.end(), more.begin(), more.end()); };
  extend(structure.atomic_numbers, other.structure.atomic_numbers);
  extend(structure.positions, other.structure.positions);
  structure.atom_count = n + m;
  extend(velocities, other.velocities);
  extend(tags, other.tags);
  extend(initial_charges, other.initial_charges);
  extend(charges, other.charges);
  extend(initial_magnetic_moments, other.initial_magnetic_moments);
  extend(magnetic_moments, other.magnetic_moments);
  extend(labels, other.labels);
  velocities_set = velocities_set || other.velocities_set;
  for (auto& [name, array] : site_arrays) {
    if (!other.site_arrays.contains(name)) array.pad(m, array.is_vector_kind() ? array.width() : 0);
  }
  for (const auto& [name, array] : other.site_arrays) {
    auto it = site_arrays.find(name);
    if (it != site_arrays.end()) {
      it->second.extend(array);
    } else {
      SiteArray fresh = array.empty_like();
      fresh.pad(n, array.is_vector_kind() ? array.width() : 0);
      fresh.extend(array);
      site_arrays.emplace(name, std::move(fresh));
    }
  }
  return {};
}

CalcResult<void> set_positions_angstrom(NativeAtoms& atoms, std::span<const Vec3> positions_angstrom) {
  std::vector<Vec3> bohr(positions_angstrom.begin(), positions_angstrom.end());
  for (auto& p : bohr)
    for (double& c : p) c *= units::kAngstromToBohr;
  return atoms.set_positions(std::move(bohr));
}

void fill_momenta_buffer(std::span<const Vec3> velocities, std::span<const double> masses, std::vector<Vec3>& out) {
  out.clear();
  const std::size_t count = std::min(velocities.size(), masses.size());
  for (std::size_t i = 0; i < count; ++i) out.push_back(masses[i] * velocities[i]);
}

void flatten_vectors_into(std::span<const Vec3> vectors, std::vector<double>& out) {
  out.resize(3 * vectors.size());
  for (std::size_t i = 0; i < vectors.size(); ++i)
    for (int k = 0; k < 3; ++k) out[3 * i + k] = vectors[i][k];
}

void copy_vectors_into(std::span<const Vec3> vectors, std::vector<Vec3>& out) {
  out.clear();
  out.insert(out.end(), vectors.begin(), vectors.end());
}

CalcResult<void> check_named_length(std::size_t expected, std::size_t got, std::string_view name) {
  return check_length(name, got, expected);
}

CalcResult<void> check_vibration_indices(std::uint64_t n_atoms, const std::vector<std::uint64_t>& indices) {
  std::vector<std::uint64_t> sorted = indices;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
    return make_err(invalid("vibrational indices must be unique"));
  for (std::uint64_t i : sorted) {
    if (i >= n_atoms)
      return make_err(invalid(fmt("vibrational atom index {} out of bounds for {} atoms", i, n_atoms)));
  }
  return {};
}

CalcResult<VibrationInputs> prepare_vibrations(NativeAtoms atoms, DenseMatrix hessian,
                                               std::vector<std::uint64_t> indices) {
  ZTRY_VOID(check_vibration_indices(atoms.structure.atom_count, indices));
  const std::vector<double> m = atoms.masses();
  for (std::uint64_t i : indices) {
    const double mass = m[i];
    if (!(std::isfinite(mass) && mass > 0.0)) {
      return make_err(invalid(fmt("{} active atom {} has zero mass; vibrational analysis requires positive masses",
                                  "vibrations", i)));
    }
  }
  const std::size_t dim = 3 * indices.size();
  if (hessian.rows != dim || hessian.cols != dim)
    return make_err(invalid(fmt("Hessian for these atoms should be {}x{}", dim, dim)));
  return VibrationInputs{std::move(atoms), std::move(hessian), std::move(indices)};
}

double max_atom_norm(std::span<const double> flat) {
  double best = 0.0;
  for (std::size_t i = 0; i + 2 < flat.size(); i += 3) {
    const double n = std::sqrt(flat[i] * flat[i] + flat[i + 1] * flat[i + 1] + flat[i + 2] * flat[i + 2]);
    if (n > best) best = n;  // NaN compares false and is skipped
  }
  return best;
}

double clamp_step(std::span<double> flat, double max_step) {
  const double largest = max_atom_norm(flat);
  if (max_step <= largest) {
    const double scale = max_step / largest;
    for (double& v : flat) v *= scale;
    return max_step;
  }
  return largest;
}

void mtk_position_drift(std::span<const double> masses, double barostat_mass, std::span<Vec3> positions,
                        std::span<const Vec3> momenta, const CellMomentumEigensystem& eigen, double dt) {
  std::array<double, 3> expa{}, phi_base{};
  std::array<bool, 3> use_series{};
  std::array<double, 3> a{};
  for (int k = 0; k < 3; ++k) {
    a[k] = eigen.values[k] * dt / barostat_mass;
    expa[k] = std::exp(a[k]);
    use_series[k] = std::fabs(a[k]) < 1e-8;
    // φ(a) = (e^a − 1)/a; near 0 its Taylor series avoids the cancellation.
    phi_base[k] = use_series[k] ? 1.0 + a[k] / 2.0 + a[k] * a[k] / 6.0 + a[k] * a[k] * a[k] / 24.0 +
                                      a[k] * a[k] * a[k] * a[k] / 120.0
                                : std::expm1(a[k]) / a[k];
  }
  const Mat3& e = eigen.vectors;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    Vec3 r{dot(e[0], positions[i]), dot(e[1], positions[i]), dot(e[2], positions[i])};
    const Vec3 p{dot(e[0], momenta[i]), dot(e[1], momenta[i]), dot(e[2], momenta[i])};
    for (int k = 0; k < 3; ++k) r[k] = expa[k] * r[k] + dt * (p[k] / masses[i]) * phi_base[k];
    positions[i] = r[0] * e[0] + r[1] * e[1] + r[2] * e[2];
  }
}

}  // namespace zephra
