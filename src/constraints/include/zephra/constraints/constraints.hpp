// The native constraint kinds besides FixAtoms (which lives with the interface in zephra/core):
// per-atom masks, lines, planes, a collective mode, centres of mass, the two kinds that add a
// potential (Hookean springs and external forces) and the holonomic bond and linear-triatomic
// constraints. Everything is in atomic units: Bohr, Hartree/Bohr, Hartree, Hartree/Bohr²,
// Bohr per atomic time unit; masses (amu) act only as weights, a missing or non-positive mass
// counting as 1.0. Displacements between two atoms use the minimum image when the context has a
// lattice and a periodic axis, and the plain difference when no periodic geometry can be built.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zephra/core/constraint.hpp"

namespace zephra {

using AtomIndexList = std::vector<std::uint64_t>;
using Mask3 = std::array<bool, 3>;

// A value filled at most once, by the first caller, and read by every later one; safe for
// concurrent first use. A copy takes the value when it is already set.
template <class T>
class SetOnce {
 public:
  SetOnce() = default;
  explicit SetOnce(std::optional<T> value) {
    if (value) value_ = std::make_shared<const T>(std::move(*value));
  }
  SetOnce(const SetOnce& other) : value_(other.get()) {}
  SetOnce& operator=(const SetOnce& other) {
    auto v = other.get();
    std::lock_guard lock(mutex_);
    value_ = std::move(v);
    return *this;
  }
  std::shared_ptr<const T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  template <class Make>
  std::shared_ptr<const T> get_or_init(Make&& make) const {
    std::lock_guard lock(mutex_);
    if (!value_) value_ = std::make_shared<const T>(make());
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const T> value_;
};

// ---- warnings the drivers log --------------------------------------------------------------

// The iterative bond solvers (RATTLE) cannot return an error through the void operations of the
// interface, yet a stage that stops after its sweep limit leaves the bonds off their lengths.
// Such a stage records a warning on the calling thread; a driver takes it after each step and
// reports it, so that a simulation never continues silently on violated constraints.
struct ConstraintWarning {
  std::uint64_t count = 0;  // stages that failed since the last take
  std::string message;      // the first of them
};
// Returns and clears the warnings recorded on this thread, or nothing when there are none.
std::optional<ConstraintWarning> take_constraint_warning();

// ---- per-atom masks ----------------------------------------------------------------------

// Masked Cartesian components (x, y, z; true = fixed) of the listed atoms stay put.
class FixCartesian final : public Constraint {
 public:
  FixCartesian(AtomIndexList indices, Mask3 mask) : indices_(std::move(indices)), mask_(mask) {}
  const AtomIndexList& indices() const { return indices_; }
  const Mask3& mask() const { return mask_; }

  std::shared_ptr<Constraint> clone_shared() const override;
  std::string debug() const override;
  CalcResult<void> validate(std::uint64_t n_atoms) const override;
  void adjust_positions(ConstPositions old_positions, MutableVectors new_positions) const override;
  void adjust_positions_in_cell(ConstPositions old_positions, MutableVectors new_positions,
                                const Lattice* lattice) const override;
  void adjust_positions_in_context(ConstPositions old_positions, MutableVectors new_positions,
                                   const ConstraintContext& context) const override;
  void adjust_forces(ArrayViewN3 forces) const override;
  void adjust_forces_with_positions(ConstPositions positions, ArrayViewN3 forces) const override;
  void adjust_forces_in_cell(ConstPositions positions, ArrayViewN3 forces, const Lattice* lattice) const override;
  void adjust_forces_in_context(ConstPositions positions, ArrayViewN3 forces,
                                const ConstraintContext& context) const override;
  void adjust_velocities(MutableVectors velocities) const override;
  void adjust_velocities_in_cell(MutableVectors velocities, const Lattice* lattice) const override;
  void adjust_velocities_in_context(ConstPositions positions, MutableVectors velocities,
                                    const ConstraintContext& context) const override;
  std::uint64_t removed_degrees_of_freedom(std::uint64_t n_atoms) const override;
  void mark_fully_fixed(std::span<bool> mask) const override;

 private:
  AtomIndexList indices_;
  Mask3 mask_;
};

// Masked fractional coordinates (along the lattice vectors) of the listed atoms stay put. Needs
// a lattice: without one, or with a singular one, nothing changes. Forces are projected
// orthogonally onto the motions that keep the masked fractional coordinates, so that a step
// along the projected force keeps them in a skewed cell too.
class FixScaled final : public Constraint {
 public:
  FixScaled(AtomIndexList indices, Mask3 mask) : indices_(std::move(indices)), mask_(mask) {}
  const AtomIndexList& indices() const { return indices_; }
  const Mask3& mask() const { return mask_; }

  std::shared_ptr<Constraint> clone_shared() const override;
  std::string debug() const override;
  CalcResult<void> validate(std::uint64_t n_atoms) const override;
  void adjust_positions_in_cell(ConstPositions old_positions, MutableVectors new_positions,
                                const Lattice* lattice) const override;
  void adjust_positions_in_context(ConstPositions old_positions, MutableVectors new_positions,
                                   const ConstraintContext& context) const override;
  void adjust_forces_in_cell(ConstPositions positions, ArrayViewN3 forces, const Lattice* lattice) const override;
  void adjust_forces_in_context(ConstPositions positions, ArrayViewN3 forces,
                                const ConstraintContext& context) const override;
  void adjust_velocities_in_cell(MutableVectors velocities, const Lattice* lattice) const override;
  void adjust_velocities_in_context(ConstPositions positions, MutableVectors velocities,
                                    const ConstraintContext& context) const override;
  std::uint64_t removed_degrees_of_freedom(std::uint64_t n_atoms) const override;
  void mark_fully_fixed(std::span<bool> mask) const override;

 private:
  AtomIndexList indices_;
  Mask3 mask_;
};

// The listed atoms move only along a line (FixedLine) or within a plane (FixedPlane) through
// their current positions. Positions, forces and velocities are projected alike, so that no
// velocity component along a removed direction survives to count as kinetic energy. The two
// kinds share every form; they differ only in the projection.
class FixedDirection : public Constraint {
 public:
  const AtomIndexList& indices() const { return indices_; }

  void adjust_positions(ConstPositions old_positions, MutableVectors new_positions) const override;
  void adjust_positions_in_cell(ConstPositions old_positions, MutableVectors new_positions,
                                const Lattice* lattice) const override;
  void adjust_positions_in_context(ConstPositions old_positions, MutableVectors new_positions,
                                   const ConstraintContext& context) const override;
  void adjust_forces(ArrayViewN3 forces) const override;
  void adjust_forces_with_positions(ConstPositions positions, ArrayViewN3 forces) const override;
  void adjust_forces_in_cell(ConstPositions positions, ArrayViewN3 forces, const Lattice* lattice) const override;
  void adjust_forces_in_context(ConstPositions positions, ArrayViewN3 forces,
                                const ConstraintContext& context) const override;
  void adjust_velocities(MutableVectors velocities) const override;
  void adjust_velocities_in_cell(MutableVectors velocities, const Lattice* lattice) const override;
  void adjust_velocities_in_context(ConstPositions positions, MutableVectors velocities,
                                    const ConstraintContext& context) const override;

 protected:
  FixedDirection(AtomIndexList indices, Vec3 unit) : indices_(std::move(indices)), unit_(unit) {}
  // The part of a displacement, force or velocity that the constraint allows.
  virtual Vec3 project(const Vec3& v) const = 0;
  const Vec3& unit() const { return unit_; }

 private:
  AtomIndexList indices_;
  Vec3 unit_;
};

class FixedLine final : public FixedDirection {
 public:
  // `direction` of unit length.
  FixedLine(AtomIndexList indices, Vec3 direction) : FixedDirection(std::move(indices), direction) {}
  const Vec3& direction() const { return unit(); }

  std::shared_ptr<Constraint> clone_shared() const override;
  std::string debug() const override;
  CalcResult<void> validate(std::uint64_t n_atoms) const override;
  std::uint64_t removed_degrees_of_freedom(std::uint64_t n_atoms) const override;

 private:
  Vec3 project(const Vec3& v) const override;
};

class FixedPlane final : public FixedDirection {
 public:
  // `normal` of unit length.
  FixedPlane(AtomIndexList indices, Vec3 normal) : FixedDirection(std::move(indices), normal) {}
  const Vec3& normal() const { return unit(); }

  std::shared_ptr<Constraint> clone_shared() const override;
  std::string debug() const override;
  CalcResult<void> validate(std::uint64_t n_atoms) const override;
  std::uint64_t removed_degrees_of_freedom(std::uint64_t n_atoms) const override;

 private:
  Vec3 project(const Vec3& v) const override;
};

// No motion along one collective 3N mode (one unit vector per atom, unit norm over all atoms).
// Positions and forces lose their component along the mode; the momenta (mass × velocity) do
// too, so the frozen mode carries no kinetic energy. It removes one degree of freedom.
class FixedMode final : public Constraint {
 public:
  explicit FixedMode(std::vector<Vec3> mode) : mode_(std::move(mode)) {}
  const std::vector<Vec3>& mode() const { return mode_; }

  std::shared_ptr<Constraint> clone_shared() const override;
  std::string debug() const override;
  CalcResult<void> validate(std::uint64_t n_atoms) const override;
  void adjust_positions(ConstPositions old_positions, MutableVectors new_positions) const override;
  void adjust_positions_in_cell(ConstPositions old_positions, MutableVectors new_positions,
                                const Lattice* lattice) const override;
  void adjust_positions_in_context(ConstPositions old_positions, MutableVectors new_positions,
                                   const ConstraintContext& context) const override;
  void adjust_forces(ArrayViewN3 forces) const override;
  void adjust_forces_with_positions(ConstPositions positions, ArrayViewN3 forces) const override;
  void adjust_forces_in_cell(ConstPositions positions, ArrayViewN3 forces, const Lattice* lattice) const override;
  void adjust_forces_in_context(ConstPositions positions, ArrayViewN3 forces,
                                const ConstraintContext& context) const override;
  void adjust_velocities_in_context(ConstPositions positions, MutableVectors velocities,
                                    const ConstraintContext& context) const override;
  std::uint64_t removed_degrees_of_freedom(std::uint64_t n_atoms) const override;

 private:
  std::vector<Vec3> mode_;
};

// ---- centres of mass ---------------------------------------------------------------------

// The mass-weighted centre of all atoms (FixCom) or of the listed atoms (FixSubsetCom) stays
// put: positions are shifted back, the total mass-weighted force is removed by a Lagrange
// projection and the centre-of-mass velocity is set to zero.
class FixCom final : public Constraint {
 public:
  FixCom() = default;
  std::shared_ptr<Constraint> clone_shared() const override;
  std::string debug() const override;
  void adjust_positions(ConstPositions old_positions, MutableVectors new_positions) const override;
  void adjust_positions_in_cell(ConstPositions old_positions, MutableVectors new_positions,
                                const Lattice* lattice) const override;
  void adjust_positions_in_context(ConstPositions old_positions, MutableVectors new_positions,
                                   const ConstraintContext& context) const override;
  void adjust_forces(ArrayViewN3 forces) const override;
  void adjust_forces_with_positions(ConstPositions positions, ArrayViewN3 forces) const override;
  void adjust_forces_in_cell(ConstPositions positions, ArrayViewN3 forces, const Lattice* lattice) const override;
  void adjust_forces_in_context(ConstPositions positions, ArrayViewN3 forces,
                                const ConstraintContext& context) const override;
  void adjust_velocities_in_context(ConstPositions positions, MutableVectors velocities,
                                    const ConstraintContext& context) const override;
  std::uint64_t removed_degrees_of_freedom(std::uint64_t n_atoms) const override;
};

class FixSubsetCom final : public Constraint {
 public:
  explicit FixSubsetCom(AtomIndexList indices) : indices_(std::move(indices)) {}
  const AtomIndexList& indices() const { return indices_; }

  std::shared_ptr<Constraint> clone_shared() const override;
  std::string debug() const override;
  CalcResult<void> validate(std::uint64_t n_atoms) const override;
  void adjust_positions(ConstPositions old_positions, MutableVectors new_positions) const override;
  void adjust_positions_in_cell(ConstPositions old_positions, MutableVectors new_positions,
                                const Lattice* lattice) const override;
  void adjust_positions_in_context(ConstPositions old_positions, MutableVectors new_positions,
                                   const ConstraintContext& context) const override;
  void adjust_forces(ArrayViewN3 forces) const override;
  void adjust_forces_with_positions(ConstPositions positions, ArrayViewN3 forces) const override;
  void adjust_forces_in_cell(ConstPositions positions, ArrayViewN3 forces, const Lattice* lattice) const override;
  void adjust_forces_in_context(ConstPositions positions, ArrayViewN3 forces,
                                const ConstraintContext& context) const override;
  void adjust_velocities_in_context(ConstPositions positions, MutableVectors velocities,
                                    const ConstraintContext& context) const override;
  std::uint64_t removed_degrees_of_freedom(std::uint64_t n_atoms) const override;

 private:
  AtomIndexList indices_;
};

// ---- kinds that add a potential ------------------------------------------------------------

// A constant force f (Hartree/Bohr) along the axis between atoms a and b, pushing them apart
// for f > 0; energy −f·|r_a − r_b| (plain difference, no periodic image).
class ExternalForce final : public Constraint {
 public:
  ExternalForce(std::uint64_t a, std::uint64_t b, double force) : a_(a), b_(b), force_(force) {}
  std::uint64_t a() const { return a_; }
  std::uint64_t b() const { return b_; }
  double force() const { return force_; }

  std::shared_ptr<Constraint> clone_shared() const override;
  std::string debug() const override;
  CalcResult<void> validate(std::uint64_t n_atoms) const override;
  void adjust_forces_with_positions(ConstPositions positions, ArrayViewN3 forces) const override;
  void adjust_forces_in_cell(ConstPositions positions, ArrayViewN3 forces, const Lattice* lattice) const override;
  void adjust_forces_in_context(ConstPositions positions, ArrayViewN3 forces,
                                const ConstraintContext& context) const override;
  double adjust_potential_energy(ConstPositions positions) const override;
  double adjust_potential_energy_in_context(ConstPositions positions, const ConstraintContext& context) const override;
  bool adds_potential_energy() const override { return true; }

 private:
  std::uint64_t a_;
  std::uint64_t b_;
  double force_;
};

// A spring of constant k (Hartree/Bohr²) between atoms a and b that acts only beyond the
// threshold distance r_t (Bohr): energy ½·k·(d − r_t)², force pulling the atoms together.
class Hookean final : public Constraint {
 public:
  Hookean(std::uint64_t a, std::uint64_t b, double threshold, double spring)
      : a_(a), b_(b), threshold_(threshold), spring_(spring) {}
  std::uint64_t a() const { return a_; }
  std::uint64_t b() const { return b_; }
  double threshold() const { return threshold_; }
  double spring() const { return spring_; }

  std::shared_ptr<Constraint> clone_shared() const override;
  std::string debug() const override;
  CalcResult<void> validate(std::uint64_t n_atoms) const override;
  void adjust_forces_with_positions(ConstPositions positions, ArrayViewN3 forces) const override;
  void adjust_forces_in_cell(ConstPositions positions, ArrayViewN3 forces, const Lattice* lattice) const override;
  void adjust_forces_in_context(ConstPositions positions, ArrayViewN3 forces,
                                const ConstraintContext& context) const override;
  double adjust_potential_energy(ConstPositions positions) const override;
  double adjust_potential_energy_in_context(ConstPositions positions, const ConstraintContext& context) const override;
  bool adds_potential_energy() const override { return true; }

 private:
  std::uint64_t a_;
  std::uint64_t b_;
  double threshold_;
  double spring_;
};

// ---- holonomic bond constraints -----------------------------------------------------------

using AtomPair = std::pair<std::uint64_t, std::uint64_t>;

// Fixed distances between atom pairs, held by RATTLE: an iterative position stage and a
// momentum stage over all pairs, up to 500 sweeps each. The target lengths (Bohr) are given, or
// measured once from the positions that the first operation sees.
class FixBondLengths : public Constraint {
 public:
  static constexpr double kDefaultTolerance = 1e-13;
  static constexpr int kMaxSweeps = 500;

  FixBondLengths(std::vector<AtomPair> pairs, std::optional<std::vector<double>> lengths,
                 double tolerance = kDefaultTolerance)
      : pairs_(std::move(pairs)), lengths_(std::move(lengths)), tolerance_(tolerance) {}
  const std::vector<AtomPair>& pairs() const { return pairs_; }
  // The target lengths once known.
  std::shared_ptr<const std::vector<double>> lengths() const { return lengths_.get(); }
  double tolerance() const { return tolerance_; }

  std::shared_ptr<Constraint> clone_shared() const override;
  std::string debug() const override;
  CalcResult<void> validate(std::uint64_t n_atoms) const override;
  void adjust_positions(ConstPositions old_positions, MutableVectors new_positions) const override;
  void adjust_positions_in_cell(ConstPositions old_positions, MutableVectors new_positions,
                                const Lattice* lattice) const override;
  void adjust_positions_in_context(ConstPositions old_positions, MutableVectors new_positions,
                                   const ConstraintContext& context) const override;
  void adjust_forces_with_positions(ConstPositions positions, ArrayViewN3 forces) const override;
  void adjust_forces_in_cell(ConstPositions positions, ArrayViewN3 forces, const Lattice* lattice) const override;
  void adjust_forces_in_context(ConstPositions positions, ArrayViewN3 forces,
                                const ConstraintContext& context) const override;
  void adjust_velocities_in_context(ConstPositions positions, MutableVectors velocities,
                                    const ConstraintContext& context) const override;
  std::uint64_t removed_degrees_of_freedom(std::uint64_t n_atoms) const override;

 protected:
  std::string fields_debug() const;

 private:
  std::shared_ptr<const std::vector<double>> ensure_lengths(ConstPositions positions,
                                                            const ConstraintContext& context) const;
  std::vector<AtomPair> pairs_;
  SetOnce<std::vector<double>> lengths_;
  double tolerance_;
};

// One fixed distance: exactly the operations of FixBondLengths on a single pair.
class FixBondLength final : public FixBondLengths {
 public:
  FixBondLength(std::uint64_t a, std::uint64_t b, std::optional<double> length,
                double tolerance = kDefaultTolerance);
  std::shared_ptr<Constraint> clone_shared() const override;
  std::string debug() const override;
};

// Per-triple data of FixLinearTriatomic (n, o, m with o the central atom): the two bond lengths
// and their sum, the weights and the closed-form coefficients of the position, force and
// velocity corrections.
struct TriatomicCoefficients {
  std::vector<std::array<double, 2>> bondlengths;  // (|r_n − r_o|, |r_o − r_m|), Bohr
  std::vector<double> bondlengths_nm;              // their sum
  std::vector<double> mass_n, mass_o, mass_m;
  std::vector<std::array<double, 2>> c1, c2, c3, c4;
};

using AtomTriple = std::array<std::uint64_t, 3>;

// Rigid linear three-atom units n–o–m: the outer distance n–m is held in closed form and the
// centre o is placed on the segment at its fixed fraction. The bond lengths are measured once,
// from the positions the first operation sees; the mass-dependent coefficients follow the
// weights of each call, so a first call with unit weights does not fix wrong masses for later
// calls with real ones.
class FixLinearTriatomic final : public Constraint {
 public:
  explicit FixLinearTriatomic(std::vector<AtomTriple> triples) : triples_(std::move(triples)) {}
  const std::vector<AtomTriple>& triples() const { return triples_; }
  // The bond lengths once measured: (|r_n − r_o|, |r_o − r_m|) per triple.
  std::shared_ptr<const std::vector<std::array<double, 2>>> bond_lengths() const { return lengths_.get(); }
  // The coefficients for the given weights (amu per atom, missing or non-positive = 1.0), after
  // the lengths are known; nothing before.
  std::optional<TriatomicCoefficients> coefficients(std::span<const double> masses) const;

  std::shared_ptr<Constraint> clone_shared() const override;
  std::string debug() const override;
  CalcResult<void> validate(std::uint64_t n_atoms) const override;
  void adjust_positions(ConstPositions old_positions, MutableVectors new_positions) const override;
  void adjust_positions_in_cell(ConstPositions old_positions, MutableVectors new_positions,
                                const Lattice* lattice) const override;
  void adjust_positions_in_context(ConstPositions old_positions, MutableVectors new_positions,
                                   const ConstraintContext& context) const override;
  void adjust_forces_with_positions(ConstPositions positions, ArrayViewN3 forces) const override;
  void adjust_forces_in_cell(ConstPositions positions, ArrayViewN3 forces, const Lattice* lattice) const override;
  void adjust_forces_in_context(ConstPositions positions, ArrayViewN3 forces,
                                const ConstraintContext& context) const override;
  void adjust_velocities_in_context(ConstPositions positions, MutableVectors velocities,
                                    const ConstraintContext& context) const override;
  bool redistributes_md_forces() const override { return true; }
  void redistribute_forces_md(ConstPositions positions, ArrayViewN3 forces, const ConstraintContext& context,
                              bool random) const override;
  std::uint64_t removed_degrees_of_freedom(std::uint64_t n_atoms) const override;

 private:
  std::shared_ptr<const std::vector<std::array<double, 2>>> ensure_lengths(ConstPositions positions,
                                                                           const ConstraintContext& context) const;
  TriatomicCoefficients coefficients_for(const std::vector<std::array<double, 2>>& lengths,
                                         const ConstraintContext& context) const;
  std::vector<AtomTriple> triples_;
  SetOnce<std::vector<std::array<double, 2>>> lengths_;
};

}  // namespace zephra
