// Per-atom projections (Cartesian and scaled masks, lines, planes, a collective mode) and the
// centre-of-mass constraints.
#include <cmath>

#include "geometry.hpp"
#include "zephra/constraints/constraints.hpp"
#include "zephra/support/format.hpp"

namespace zephra {

using namespace constraint_detail;

namespace {

std::uint64_t listed_below(const AtomIndexList& indices, std::uint64_t n) {
  std::uint64_t count = 0;
  for (std::uint64_t i : indices) count += i < n ? 1 : 0;
  return count;
}

std::uint64_t mask_count(const Mask3& mask) { return (mask[0] ? 1 : 0) + (mask[1] ? 1 : 0) + (mask[2] ? 1 : 0); }

void mark_listed_when_full(const AtomIndexList& indices, const Mask3& mask, std::span<bool> out) {
  if (!(mask[0] && mask[1] && mask[2])) return;
  for (std::uint64_t i : indices) {
    if (i < out.size()) out[i] = true;
  }
}

// The listed atoms that both position lists hold.
template <class F>
void for_listed_positions(const AtomIndexList& indices, ConstPositions old_positions, MutableVectors new_positions,
                          F&& f) {
  for (std::uint64_t i : indices) {
    if (i < old_positions.size() && i < new_positions.size()) f(old_positions[i], new_positions[i]);
  }
}

template <class F>
void for_listed_rows(const AtomIndexList& indices, const ArrayViewN3& forces, F&& f) {
  for (std::uint64_t i : indices) {
    if (i < forces.rows) {
      Vec3 v = row(forces, i);
      f(v);
      set_row(forces, i, v);
    }
  }
}

template <class F>
void for_listed_vectors(const AtomIndexList& indices, MutableVectors vectors, F&& f) {
  for (std::uint64_t i : indices) {
    if (i < vectors.size()) f(vectors[i]);
  }
}

}  // namespace

// ---- FixCartesian ----------------------------------------------------------------------

std::shared_ptr<Constraint> FixCartesian::clone_shared() const { return std::make_shared<FixCartesian>(*this); }
std::string FixCartesian::debug() const {
  return fmt("FixCartesian { indices: {}, mask: {} }", list_text(indices_), mask_text(mask_));
}
CalcResult<void> FixCartesian::validate(std::uint64_t n) const {
  return check_indices(indices_, n, "fixed Cartesian atom index {} out of bounds for {} atoms");
}
void FixCartesian::adjust_positions(ConstPositions old_positions, MutableVectors new_positions) const {
  for_listed_positions(indices_, old_positions, new_positions, [&](const Vec3& o, Vec3& p) {
    for (int k = 0; k < 3; ++k) {
      if (mask_[k]) p[k] = o[k];
    }
  });
}
void FixCartesian::adjust_positions_in_cell(ConstPositions o, MutableVectors n, const Lattice*) const {
  adjust_positions(o, n);
}
void FixCartesian::adjust_positions_in_context(ConstPositions o, MutableVectors n, const ConstraintContext&) const {
  adjust_positions(o, n);
}
void FixCartesian::adjust_forces(ArrayViewN3 forces) const {
  for_listed_rows(indices_, forces, [&](Vec3& f) {
    for (int k = 0; k < 3; ++k) {
      if (mask_[k]) f[k] = 0.0;
    }
  });
}
void FixCartesian::adjust_forces_with_positions(ConstPositions, ArrayViewN3 forces) const { adjust_forces(forces); }
void FixCartesian::adjust_forces_in_cell(ConstPositions, ArrayViewN3 forces, const Lattice*) const {
  adjust_forces(forces);
}
void FixCartesian::adjust_forces_in_context(ConstPositions, ArrayViewN3 forces, const ConstraintContext&) const {
  adjust_forces(forces);
}
void FixCartesian::adjust_velocities(MutableVectors velocities) const {
  for_listed_vectors(indices_, velocities, [&](Vec3& v) {
    for (int k = 0; k < 3; ++k) {
      if (mask_[k]) v[k] = 0.0;
    }
  });
}
void FixCartesian::adjust_velocities_in_cell(MutableVectors velocities, const Lattice*) const {
  adjust_velocities(velocities);
}
void FixCartesian::adjust_velocities_in_context(ConstPositions, MutableVectors velocities,
                                                const ConstraintContext&) const {
  adjust_velocities(velocities);
}
std::uint64_t FixCartesian::removed_degrees_of_freedom(std::uint64_t n) const {
  return listed_below(indices_, n) * mask_count(mask_);
}
void FixCartesian::mark_fully_fixed(std::span<bool> out) const { mark_listed_when_full(indices_, mask_, out); }

// ---- FixScaled -------------------------------------------------------------------------

std::shared_ptr<Constraint> FixScaled::clone_shared() const { return std::make_shared<FixScaled>(*this); }
std::string FixScaled::debug() const {
  return fmt("FixScaled { indices: {}, mask: {} }", list_text(indices_), mask_text(mask_));
}
CalcResult<void> FixScaled::validate(std::uint64_t n) const {
  return check_indices(indices_, n, "fixed scaled atom index {} out of bounds for {} atoms");
}
void FixScaled::adjust_positions_in_cell(ConstPositions old_positions, MutableVectors new_positions,
                                         const Lattice* lattice) const {
  if (lattice == nullptr) return;
  const auto inverse = inverse3(lattice->matrix);
  if (!inverse) return;
  for_listed_positions(indices_, old_positions, new_positions, [&](const Vec3& o, Vec3& p) {
    const Vec3 s_old = row_times(o, *inverse);
    Vec3 s = row_times(p, *inverse);
    for (int k = 0; k < 3; ++k) {
      if (mask_[k]) s[k] = s_old[k];
    }
    p = row_times(s, lattice->matrix);
  });
}
void FixScaled::adjust_positions_in_context(ConstPositions o, MutableVectors n, const ConstraintContext& c) const {
  adjust_positions_in_cell(o, n, c.lattice);
}
void FixScaled::adjust_forces_in_cell(ConstPositions, ArrayViewN3 forces, const Lattice* lattice) const {
  if (lattice == nullptr) return;
  const auto inverse = inverse3(lattice->matrix);
  if (!inverse) return;
  // A masked fractional coordinate s_k = r · b_k, with b_k the k-th column of L⁻¹, stays fixed
  // under displacements orthogonal to b_k. The force is projected orthogonally onto that
  // subspace: F ← F − Σ λ_k b_k with the Gram system (b_k · b_l) λ = (b_k · F) over the masked k.
  std::array<Vec3, 3> b{};
  int count = 0;
  for (int k = 0; k < 3; ++k) {
    if (mask_[k]) b[count++] = {(*inverse)[0][k], (*inverse)[1][k], (*inverse)[2][k]};
  }
  if (count == 0) return;
  for_listed_rows(indices_, forces, [&](Vec3& f) {
    if (count == 3) {
      f = {0.0, 0.0, 0.0};
    } else if (count == 1) {
      const double lambda = dot(b[0], f) / dot(b[0], b[0]);
      f = f - scaled(b[0], lambda);
    } else {
      const double g00 = dot(b[0], b[0]), g01 = dot(b[0], b[1]), g11 = dot(b[1], b[1]);
      const double r0 = dot(b[0], f), r1 = dot(b[1], f);
      const double det = g00 * g11 - g01 * g01;
      const double l0 = (g11 * r0 - g01 * r1) / det;
      const double l1 = (g00 * r1 - g01 * r0) / det;
      f = f - scaled(b[0], l0) - scaled(b[1], l1);
    }
  });
}
void FixScaled::adjust_forces_in_context(ConstPositions p, ArrayViewN3 forces, const ConstraintContext& c) const {
  adjust_forces_in_cell(p, forces, c.lattice);
}
void FixScaled::adjust_velocities_in_cell(MutableVectors velocities, const Lattice* lattice) const {
  if (lattice == nullptr) return;
  const auto inverse = inverse3(lattice->matrix);
  if (!inverse) return;
  for_listed_vectors(indices_, velocities, [&](Vec3& v) {
    Vec3 u = row_times(v, *inverse);
    for (int k = 0; k < 3; ++k) {
      if (mask_[k]) u[k] = 0.0;
    }
    v = row_times(u, lattice->matrix);
  });
}
void FixScaled::adjust_velocities_in_context(ConstPositions, MutableVectors velocities,
                                             const ConstraintContext& c) const {
  adjust_velocities_in_cell(velocities, c.lattice);
}
std::uint64_t FixScaled::removed_degrees_of_freedom(std::uint64_t n) const {
  return listed_below(indices_, n) * mask_count(mask_);
}
void FixScaled::mark_fully_fixed(std::span<bool> out) const { mark_listed_when_full(indices_, mask_, out); }

// ---- FixedLine and FixedPlane ------------------------------------------------------------

void FixedDirection::adjust_positions(ConstPositions old_positions, MutableVectors new_positions) const {
  for_listed_positions(indices_, old_positions, new_positions, [&](const Vec3& o, Vec3& p) { p = o + project(p - o); });
}
void FixedDirection::adjust_positions_in_cell(ConstPositions o, MutableVectors n, const Lattice*) const {
  adjust_positions(o, n);
}
void FixedDirection::adjust_positions_in_context(ConstPositions o, MutableVectors n, const ConstraintContext&) const {
  adjust_positions(o, n);
}
void FixedDirection::adjust_forces(ArrayViewN3 forces) const {
  for_listed_rows(indices_, forces, [&](Vec3& f) { f = project(f); });
}
void FixedDirection::adjust_forces_with_positions(ConstPositions, ArrayViewN3 forces) const { adjust_forces(forces); }
void FixedDirection::adjust_forces_in_cell(ConstPositions, ArrayViewN3 forces, const Lattice*) const {
  adjust_forces(forces);
}
void FixedDirection::adjust_forces_in_context(ConstPositions, ArrayViewN3 forces, const ConstraintContext&) const {
  adjust_forces(forces);
}
void FixedDirection::adjust_velocities(MutableVectors velocities) const {
  for_listed_vectors(indices_, velocities, [&](Vec3& v) { v = project(v); });
}
void FixedDirection::adjust_velocities_in_cell(MutableVectors velocities, const Lattice*) const {
  adjust_velocities(velocities);
}
void FixedDirection::adjust_velocities_in_context(ConstPositions, MutableVectors velocities,
                                                  const ConstraintContext&) const {
  adjust_velocities(velocities);
}

std::shared_ptr<Constraint> FixedLine::clone_shared() const { return std::make_shared<FixedLine>(*this); }
std::string FixedLine::debug() const {
  return fmt("FixedLine { indices: {}, direction: {} }", list_text(indices()), vec_text(direction()));
}
CalcResult<void> FixedLine::validate(std::uint64_t n) const {
  return check_indices(indices(), n, "fixed-line atom index {} out of bounds for {} atoms");
}
Vec3 FixedLine::project(const Vec3& v) const { return scaled(direction(), dot(v, direction())); }
std::uint64_t FixedLine::removed_degrees_of_freedom(std::uint64_t n) const { return 2 * listed_below(indices(), n); }

std::shared_ptr<Constraint> FixedPlane::clone_shared() const { return std::make_shared<FixedPlane>(*this); }
std::string FixedPlane::debug() const {
  return fmt("FixedPlane { indices: {}, normal: {} }", list_text(indices()), vec_text(normal()));
}
CalcResult<void> FixedPlane::validate(std::uint64_t n) const {
  return check_indices(indices(), n, "fixed-plane atom index {} out of bounds for {} atoms");
}
Vec3 FixedPlane::project(const Vec3& v) const { return v - scaled(normal(), dot(v, normal())); }
std::uint64_t FixedPlane::removed_degrees_of_freedom(std::uint64_t n) const { return listed_below(indices(), n); }

// ---- FixedMode ---------------------------------------------------------------------------

std::shared_ptr<Constraint> FixedMode::clone_shared() const { return std::make_shared<FixedMode>(*this); }
std::string FixedMode::debug() const {
  std::string rows;
  for (std::size_t i = 0; i < mode_.size(); ++i) rows += (i ? ", " : "") + vec_text(mode_[i]);
  return fmt("FixedMode { mode: [{}] }", rows);
}
CalcResult<void> FixedMode::validate(std::uint64_t n) const {
  if (mode_.size() != n) {
    return make_err(CalcError::invalid_input(fmt("FixedMode length {} does not match atom count {}", mode_.size(), n)));
  }
  return {};
}
void FixedMode::adjust_positions(ConstPositions old_positions, MutableVectors new_positions) const {
  const std::size_t n = mode_.size();
  if (n == 0 || old_positions.size() != n || new_positions.size() != n) return;
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += dot(new_positions[i] - old_positions[i], mode_[i]);
  for (std::size_t i = 0; i < n; ++i) new_positions[i] = new_positions[i] - scaled(mode_[i], s);
}
void FixedMode::adjust_positions_in_cell(ConstPositions o, MutableVectors n, const Lattice*) const {
  adjust_positions(o, n);
}
void FixedMode::adjust_positions_in_context(ConstPositions o, MutableVectors n, const ConstraintContext&) const {
  adjust_positions(o, n);
}
void FixedMode::adjust_forces(ArrayViewN3 forces) const {
  const std::size_t n = mode_.size();
  if (n == 0 || forces.rows != n) return;
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += dot(row(forces, i), mode_[i]);
  for (std::size_t i = 0; i < n; ++i) set_row(forces, i, row(forces, i) - scaled(mode_[i], s));
}
void FixedMode::adjust_forces_with_positions(ConstPositions, ArrayViewN3 forces) const { adjust_forces(forces); }
void FixedMode::adjust_forces_in_cell(ConstPositions, ArrayViewN3 forces, const Lattice*) const {
  adjust_forces(forces);
}
void FixedMode::adjust_forces_in_context(ConstPositions, ArrayViewN3 forces, const ConstraintContext&) const {
  adjust_forces(forces);
}
void FixedMode::adjust_velocities_in_context(ConstPositions, MutableVectors velocities,
                                             const ConstraintContext& context) const {
  // The momentum along the mode is removed: p = w·v, p ← p − (p·m) m, v = p / w.
  const std::size_t n = mode_.size();
  if (n == 0 || velocities.size() != n) return;
  double s = 0.0;
  for (std::size_t i = 0; i < n; ++i) s += context.weight(i) * dot(velocities[i], mode_[i]);
  for (std::size_t i = 0; i < n; ++i) {
    velocities[i] = velocities[i] - scaled(mode_[i], s / context.weight(i));
  }
}
std::uint64_t FixedMode::removed_degrees_of_freedom(std::uint64_t n) const { return mode_.size() == n && n > 0 ? 1 : 0; }

// ---- FixCom and FixSubsetCom ---------------------------------------------------------------

namespace {

// Weighted centre of the selected atoms of a list; zero when the weight sum is not positive.
template <class Select>
Vec3 weighted_centre(std::span<const Vec3> r, const ConstraintContext& context, Select&& selected) {
  Vec3 sum{0.0, 0.0, 0.0};
  double total = 0.0;
  selected(r.size(), [&](std::size_t i) {
    const double w = context.weight(i);
    sum = sum + scaled(r[i], w);
    total += w;
  });
  return total > 0.0 ? scaled(sum, 1.0 / total) : Vec3{0.0, 0.0, 0.0};
}

// Visits 0..n−1 (all atoms) or the listed atoms below n.
struct AllAtoms {
  template <class F>
  void operator()(std::size_t n, F&& f) const {
    for (std::size_t i = 0; i < n; ++i) f(i);
  }
};
struct Listed {
  const AtomIndexList& indices;
  template <class F>
  void operator()(std::size_t n, F&& f) const {
    for (std::uint64_t i : indices) {
      if (i < n) f(static_cast<std::size_t>(i));
    }
  }
};

template <class Select>
void shift_centre(ConstPositions old_positions, MutableVectors new_positions, const ConstraintContext& context,
                  const Select& selected) {
  const Vec3 c_old = weighted_centre(old_positions, context, selected);
  const Vec3 c_new = weighted_centre(std::span<const Vec3>(new_positions.data(), new_positions.size()), context, selected);
  const Vec3 shift = c_old - c_new;
  selected(new_positions.size(), [&](std::size_t i) { new_positions[i] = new_positions[i] + shift; });
}

// Lagrange projection of the total weighted force: λ_k = Σ w_i F_ik / Σ w_i², F_ik −= λ_k w_i.
template <class Select>
void remove_weighted_force(ArrayViewN3 forces, const ConstraintContext& context, const Select& selected) {
  Vec3 sum{0.0, 0.0, 0.0};
  double w2 = 0.0;
  selected(forces.rows, [&](std::size_t i) {
    const double w = context.weight(i);
    sum = sum + scaled(row(forces, i), w);
    w2 += w * w;
  });
  if (!(w2 > 0.0)) return;
  const Vec3 lambda = scaled(sum, 1.0 / w2);
  selected(forces.rows, [&](std::size_t i) { set_row(forces, i, row(forces, i) - scaled(lambda, context.weight(i))); });
}

template <class Select>
void remove_centre_velocity(MutableVectors velocities, const ConstraintContext& context, const Select& selected) {
  const Vec3 vc = weighted_centre(std::span<const Vec3>(velocities.data(), velocities.size()), context, selected);
  selected(velocities.size(), [&](std::size_t i) { velocities[i] = velocities[i] - vc; });
}

}  // namespace

std::shared_ptr<Constraint> FixCom::clone_shared() const { return std::make_shared<FixCom>(); }
std::string FixCom::debug() const { return "FixCom"; }
void FixCom::adjust_positions(ConstPositions o, MutableVectors n) const {
  if (o.empty() || n.empty()) return;
  shift_centre(o, n, empty_context(), AllAtoms{});
}
void FixCom::adjust_positions_in_cell(ConstPositions o, MutableVectors n, const Lattice*) const {
  adjust_positions(o, n);
}
void FixCom::adjust_positions_in_context(ConstPositions o, MutableVectors n, const ConstraintContext& c) const {
  if (o.empty() || n.empty()) return;
  shift_centre(o, n, c, AllAtoms{});
}
void FixCom::adjust_forces(ArrayViewN3 forces) const { remove_weighted_force(forces, empty_context(), AllAtoms{}); }
void FixCom::adjust_forces_with_positions(ConstPositions, ArrayViewN3 forces) const { adjust_forces(forces); }
void FixCom::adjust_forces_in_cell(ConstPositions, ArrayViewN3 forces, const Lattice*) const {
  adjust_forces(forces);
}
void FixCom::adjust_forces_in_context(ConstPositions, ArrayViewN3 forces, const ConstraintContext& c) const {
  remove_weighted_force(forces, c, AllAtoms{});
}
void FixCom::adjust_velocities_in_context(ConstPositions, MutableVectors velocities,
                                          const ConstraintContext& c) const {
  if (velocities.empty()) return;
  remove_centre_velocity(velocities, c, AllAtoms{});
}
std::uint64_t FixCom::removed_degrees_of_freedom(std::uint64_t n) const { return n == 0 ? 0 : 3; }

std::shared_ptr<Constraint> FixSubsetCom::clone_shared() const { return std::make_shared<FixSubsetCom>(*this); }
std::string FixSubsetCom::debug() const { return fmt("FixSubsetCom { indices: {} }", list_text(indices_)); }
CalcResult<void> FixSubsetCom::validate(std::uint64_t n) const {
  return check_indices(indices_, n, "FixSubsetCom: index {} out of bounds for {} atoms");
}
void FixSubsetCom::adjust_positions(ConstPositions o, MutableVectors n) const {
  shift_centre(o, n, empty_context(), Listed{indices_});
}
void FixSubsetCom::adjust_positions_in_cell(ConstPositions o, MutableVectors n, const Lattice*) const {
  adjust_positions(o, n);
}
void FixSubsetCom::adjust_positions_in_context(ConstPositions o, MutableVectors n, const ConstraintContext& c) const {
  shift_centre(o, n, c, Listed{indices_});
}
void FixSubsetCom::adjust_forces(ArrayViewN3 forces) const {
  remove_weighted_force(forces, empty_context(), Listed{indices_});
}
void FixSubsetCom::adjust_forces_with_positions(ConstPositions, ArrayViewN3 forces) const { adjust_forces(forces); }
void FixSubsetCom::adjust_forces_in_cell(ConstPositions, ArrayViewN3 forces, const Lattice*) const {
  adjust_forces(forces);
}
void FixSubsetCom::adjust_forces_in_context(ConstPositions, ArrayViewN3 forces, const ConstraintContext& c) const {
  remove_weighted_force(forces, c, Listed{indices_});
}
void FixSubsetCom::adjust_velocities_in_context(ConstPositions, MutableVectors velocities,
                                                const ConstraintContext& c) const {
  remove_centre_velocity(velocities, c, Listed{indices_});
}
std::uint64_t FixSubsetCom::removed_degrees_of_freedom(std::uint64_t) const { return indices_.empty() ? 0 : 3; }

}  // namespace zephra
