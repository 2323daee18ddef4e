// The two kinds that add a potential instead of projecting: an external force along a pair
// axis and a Hookean spring beyond a threshold distance.
#include <cmath>

#include "geometry.hpp"
#include "zephra/constraints/constraints.hpp"
#include "zephra/support/format.hpp"

namespace zephra {

using namespace constraint_detail;

// ---- ExternalForce -------------------------------------------------------------------------

std::shared_ptr<Constraint> ExternalForce::clone_shared() const { return std::make_shared<ExternalForce>(*this); }
std::string ExternalForce::debug() const {
  return fmt("ExternalForce { a: {}, b: {}, force: {:?} }", a_, b_, force_);
}
CalcResult<void> ExternalForce::validate(std::uint64_t n) const {
  ZTRY_VOID(check_pair(a_, b_, n, "external force"));
  if (!std::isfinite(force_)) return make_err(CalcError::invalid_input("external force magnitude must be finite"));
  return {};
}
void ExternalForce::adjust_forces_with_positions(ConstPositions positions, ArrayViewN3 forces) const {
  // E = −f·|r_a − r_b|, so F_a = −∂E/∂r_a = f·(r_a − r_b)/|r_a − r_b| and F_b = −F_a.
  if (a_ >= positions.size() || b_ >= positions.size() || a_ >= forces.rows || b_ >= forces.rows) return;
  const Vec3 d = positions[a_] - positions[b_];
  const double d2 = dot(d, d);
  if (d2 == 0.0) return;
  const Vec3 push = scaled(d, force_ / std::sqrt(d2));
  set_row(forces, a_, row(forces, a_) + push);
  set_row(forces, b_, row(forces, b_) - push);
}
void ExternalForce::adjust_forces_in_cell(ConstPositions positions, ArrayViewN3 forces, const Lattice*) const {
  adjust_forces_with_positions(positions, forces);
}
void ExternalForce::adjust_forces_in_context(ConstPositions positions, ArrayViewN3 forces,
                                             const ConstraintContext&) const {
  adjust_forces_with_positions(positions, forces);
}
double ExternalForce::adjust_potential_energy(ConstPositions positions) const {
  if (a_ >= positions.size() || b_ >= positions.size()) return 0.0;
  return -norm(positions[a_] - positions[b_]) * force_;
}
double ExternalForce::adjust_potential_energy_in_context(ConstPositions positions, const ConstraintContext&) const {
  return adjust_potential_energy(positions);
}

// ---- Hookean ---------------------------------------------------------------------------------

std::shared_ptr<Constraint> Hookean::clone_shared() const { return std::make_shared<Hookean>(*this); }
std::string Hookean::debug() const {
  return fmt("Hookean { a: {}, b: {}, threshold: {:?}, spring: {:?} }", a_, b_, threshold_, spring_);
}
CalcResult<void> Hookean::validate(std::uint64_t n) const {
  ZTRY_VOID(check_pair(a_, b_, n, "Hookean pair"));
  if (threshold_ < 0.0 || spring_ < 0.0) {
    return make_err(CalcError::invalid_input("Hookean threshold and spring must be non-negative"));
  }
  return {};
}
void Hookean::adjust_forces_with_positions(ConstPositions positions, ArrayViewN3 forces) const {
  adjust_forces_in_context(positions, forces, empty_context());
}
void Hookean::adjust_forces_in_cell(ConstPositions positions, ArrayViewN3 forces, const Lattice*) const {
  adjust_forces_in_context(positions, forces, empty_context());
}
void Hookean::adjust_forces_in_context(ConstPositions positions, ArrayViewN3 forces,
                                       const ConstraintContext& context) const {
  // E = ½·k·(D − r_t)² for D > r_t: the force k·(D − r_t) pulls the atoms together.
  if (a_ >= positions.size() || b_ >= positions.size() || a_ >= forces.rows || b_ >= forces.rows) return;
  const Vec3 d = ImageFrame(context).image(positions[b_] - positions[a_]);
  const double distance = norm(d);
  if (distance == 0.0 || distance <= threshold_) return;
  const Vec3 pull = scaled(d, (distance - threshold_) * spring_ / distance);
  set_row(forces, a_, row(forces, a_) + pull);
  set_row(forces, b_, row(forces, b_) - pull);
}
double Hookean::adjust_potential_energy(ConstPositions positions) const {
  return adjust_potential_energy_in_context(positions, empty_context());
}
double Hookean::adjust_potential_energy_in_context(ConstPositions positions, const ConstraintContext& context) const {
  if (a_ >= positions.size() || b_ >= positions.size()) return 0.0;
  const double distance = norm(ImageFrame(context).image(positions[b_] - positions[a_]));
  if (distance <= threshold_) return 0.0;
  const double stretch = distance - threshold_;
  return 0.5 * spring_ * stretch * stretch;
}

}  // namespace zephra
