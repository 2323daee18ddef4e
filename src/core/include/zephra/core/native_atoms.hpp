// NativeAtoms: the native state behind one Python Atoms object — the geometry the engines read
// plus every per-atom field, the attached constraints and the periodicity flags. Every change of
// per-atom data goes through the setters below, which check before they write (length, then
// finiteness, then any value rule) and leave the record unchanged on failure.
//
// Units: positions and cell in Bohr, velocities in atomic units (Bohr per atomic time unit),
// masses in amu, charges in elementary charges, magnetic moments as given.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zephra/core/atomic_structure.hpp"
#include "zephra/core/constraint.hpp"
#include "zephra/core/site_array.hpp"
#include "zephra/core/vec3.hpp"
#include "zephra/support/errors.hpp"

namespace zephra {

// What the structure-file writers receive: cell and positions in Å, symbols from the elements,
// velocities as stored (atomic units).
struct StructureFileRecord {
  std::optional<Mat3> cell;
  std::vector<std::string> symbols;
  std::vector<Vec3> positions;
  std::vector<Vec3> velocities;
  std::vector<std::int32_t> tags;
  std::vector<std::optional<std::string>> labels;
  std::vector<double> initial_charges;
  std::vector<double> charges;
  std::vector<double> initial_magnetic_moments;
  std::vector<double> magnetic_moments;
  double charge = 0.0;
  std::int64_t unpaired_electrons = 0;
  SiteArrayMap site_arrays;
  Pbc pbc{false, false, false};
};

struct NativeAtoms {
  AtomicStructure structure;
  std::vector<Vec3> velocities;
  std::vector<std::int32_t> tags;
  std::vector<double> initial_charges;
  std::vector<double> charges;
  std::vector<double> initial_magnetic_moments;
  std::vector<double> magnetic_moments;
  std::vector<std::optional<std::string>> labels;
  std::vector<SharedConstraint> constraints;
  std::optional<std::vector<double>> masses_explicit;
  SiteArrayMap site_arrays;
  Pbc pbc{false, false, false};
  bool velocities_set = false;

  std::size_t atom_count() const { return static_cast<std::size_t>(structure.atom_count); }

  // ---- creation and copies -------------------------------------------------------------------
  // Defaults for every per-atom field; periodic_dimensions reset to 0 until set_cell runs.
  static NativeAtoms from_structure(AtomicStructure structure);
  // Positions in Bohr. "symbols/positions length mismatch: {} symbols, {} positions", or the
  // element table's error for the first unknown symbol.
  static CalcResult<NativeAtoms> from_symbols_and_positions(const std::vector<std::string>& symbols,
                                                            std::vector<Vec3> positions);
  // Deep copy; every constraint is cloned through its own clone_shared.
  NativeAtoms clone() const;
  // The reduced copy a calculator keeps of the atoms it computed.
  NativeAtoms calculation_snapshot() const;
  // Lattice from the matrix (Bohr), the flags, and periodic_dimensions from the flags.
  void set_cell(const Mat3& matrix, const Pbc& pbc);
  StructureFileRecord to_file_record() const;
  // What every door that builds atoms from outside input (constructor, readers) checks: positions,
  // cell and velocities finite ("positions must be finite", "cell must be finite", "velocities
  // must be finite"), and no cell of determinant zero marked periodic ("periodic structure has a
  // singular lattice"). Periodic flags without any cell pass: ASE writes such atoms (a cell not
  // set yet), and every calculator refuses them by name.
  CalcResult<void> check_input_geometry(bool allow_singular_periodic = false) const;

  // ---- masses --------------------------------------------------------------------------------
  // Explicit masses when set, else the standard mass of each element (amu).
  std::vector<double> masses() const;
  // masses() × 1822.888486192 (electron masses).
  std::vector<double> masses_atomic_units() const;

  // ---- setters (InvalidInput on failure, record unchanged) ------------------------------------
  CalcResult<void> set_labels(std::vector<std::optional<std::string>> labels);
  CalcResult<void> set_tags(std::vector<std::int32_t> tags);
  CalcResult<void> set_masses(std::vector<double> masses);
  CalcResult<void> set_charges(std::vector<double> charges);
  CalcResult<void> set_initial_charges(std::vector<double> charges);
  CalcResult<void> set_magnetic_moments(std::vector<double> moments);
  CalcResult<void> set_initial_magnetic_moments(std::vector<double> moments);
  // Velocity setters mark velocities as set and then let the constraints adjust them.
  CalcResult<void> set_velocities(std::vector<Vec3> velocities);
  CalcResult<void> set_flat_velocities(std::span<const double> flat);
  // velocity = momentum / mass, component-wise.
  CalcResult<void> set_momenta(std::span<const Vec3> momenta, std::span<const double> masses);
  // Positions (Bohr) after the constraints' position adjustment.
  CalcResult<void> set_positions(std::vector<Vec3> positions);
  CalcResult<void> set_flat_positions(std::span<const double> flat);
  // Positions from 3n values multiplied by `factor` (a unit conversion), with the checks and
  // constraint adjustments of set_positions; without constraints the rows are overwritten in
  // place, so a large structure allocates nothing.
  CalcResult<void> set_flat_positions_scaled(std::span<const double> flat, double factor);
  // Inserts a site array after the name, length and row checks (in that order).
  CalcResult<void> insert_site_array(std::string name, SiteArray array);
  // Validates every constraint against the atom count first, then replaces the whole list.
  CalcResult<void> set_constraints(std::vector<SharedConstraint> constraints);
  // Writes the integrator's positions, momenta (with masses) and cell back. Every length is
  // checked before anything is written, so a failure changes nothing.
  CalcResult<void> set_npt_state(std::span<const double> masses, std::vector<Vec3> positions,
                                 std::span<const Vec3> momenta, const Mat3& cell);

  // ---- constraint hooks and kinetic quantities (never fail) ----------------------------------
  // Context over the given masses (which must outlive it), the lattice and the flags.
  ConstraintContext constraint_context(std::span<const double> masses) const;
  void apply_momentum_constraints();
  // Every constraint's force projection (Hartree/Bohr), in order.
  void apply_constraints_to_forces(ArrayViewN3 forces) const;
  // The dynamics form: redistribution for the kinds that need it, then the force-adding kinds.
  void apply_force_constraints(ArrayViewN3 forces) const;
  void apply_constraints_to_stress(Mat3& stress) const;
  // Instantaneous temperature (K) from the kinetic energy and the remaining degrees of freedom.
  double temperature() const;
  void remove_center_of_mass_velocity();

  // ---- selections and appends ---------------------------------------------------------------
  // Rows of the given atoms (repeats allowed); "atom selection index {} out of bounds for {} atoms".
  CalcResult<NativeAtoms> select(const std::vector<std::uint64_t>& indices) const;
  // Appends other's atoms; site arrays are padded and combined; fails only on incompatible
  // site arrays ("site array '{}' has incompatible types or row widths"), changing nothing.
  CalcResult<void> append(const NativeAtoms& other);
};

// Positions in Å → Bohr (× 1.8897261245650618), then NativeAtoms::set_positions.
CalcResult<void> set_positions_angstrom(NativeAtoms& atoms, std::span<const Vec3> positions_angstrom);

// ---- buffers for the dynamics loop ------------------------------------------------------------
// Cleared, then v_i · m_i for i below the shorter length.
void fill_momenta_buffer(std::span<const Vec3> velocities, std::span<const double> masses, std::vector<Vec3>& out);
// Resized to exactly 3n, entries 3i..3i+2 = vector i.
void flatten_vectors_into(std::span<const Vec3> vectors, std::vector<double>& out);
// Cleared, then extended with copies.
void copy_vectors_into(std::span<const Vec3> vectors, std::vector<Vec3>& out);

// ---- index and step helpers --------------------------------------------------------------------
// "{} length mismatch: got {}, expected {}".
CalcResult<void> check_named_length(std::size_t expected, std::size_t got, std::string_view name);
// Unique first ("vibrational indices must be unique"), then in range
// ("vibrational atom index {} out of bounds for {} atoms").
CalcResult<void> check_vibration_indices(std::uint64_t n_atoms, const std::vector<std::uint64_t>& indices);

// A dense row-major matrix (the Hessian of a vibrational analysis, Hartree/Bohr²).
struct DenseMatrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<double> values;
};
struct VibrationInputs {
  NativeAtoms atoms;
  DenseMatrix hessian;
  std::vector<std::uint64_t> indices;
};
// Indices, positive finite masses of the active atoms, Hessian shape 3k × 3k.
CalcResult<VibrationInputs> prepare_vibrations(NativeAtoms atoms, DenseMatrix hessian,
                                               std::vector<std::uint64_t> indices);
// Largest Euclidean norm of the consecutive triples (NaN norms skipped; 0 for an empty list).
double max_atom_norm(std::span<const double> flat);
// Scales the whole list by s / L when the maximum step s ≤ L = max_atom_norm; returns the largest
// triple norm afterwards.
double clamp_step(std::span<double> flat, double max_step);

// ---- cell-coupled (MTK) drift ------------------------------------------------------------------
// Eigen-decomposition of the symmetric cell-momentum matrix: eigenvalues and eigenvectors as
// rows of `vectors`.
struct CellMomentumEigensystem {
  Vec3 values{};
  Mat3 vectors{};
};
// Exact position step for a fixed cell momentum: in the eigenbasis each component drifts as
// r' = exp(a) r' + dt (p'/m) φ(a), a = λ dt / W, φ(a) = expm1(a)/a. Atomic units.
void mtk_position_drift(std::span<const double> masses, double barostat_mass, std::span<Vec3> positions,
                        std::span<const Vec3> momenta, const CellMomentumEigensystem& eigen, double dt);

}  // namespace zephra
