// Holonomic distance constraints: fixed bond lengths held by RATTLE and rigid linear triatomics
// held in closed form.
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "geometry.hpp"
#include "zephra/constraints/constraints.hpp"
#include "zephra/support/format.hpp"

namespace zephra {

using namespace constraint_detail;

namespace {

thread_local ConstraintWarning pending_warning;

void record_warning(const char* message) {
  if (pending_warning.count == 0) pending_warning.message = message;
  ++pending_warning.count;
}

bool below(std::uint64_t i, std::size_t n) { return i < n; }

// The weight list of a stage: the context's weight for every atom index.
struct Weights {
  const ConstraintContext& context;
  double operator()(std::uint64_t i) const { return context.weight(static_cast<std::size_t>(i)); }
};

// RATTLE, position stage: moves the proposed positions along the old bond vectors until every
// bond has its target length (|g| ≤ tolerance in a whole sweep). Returns false after the sweep
// limit.
bool rattle_positions(ConstPositions old_positions, MutableVectors new_positions, const std::vector<AtomPair>& pairs,
                      const std::vector<double>& lengths, double tolerance, const ConstraintContext& context,
                      const ImageFrame& frame) {
  const Weights w{context};
  for (int sweep = 0; sweep < FixBondLengths::kMaxSweeps; ++sweep) {
    bool converged = true;
    for (std::size_t k = 0; k < pairs.size(); ++k) {
      const auto [i, j] = pairs[k];
      if (k >= lengths.size() || !below(i, old_positions.size()) || !below(j, old_positions.size()) ||
          !below(i, new_positions.size()) || !below(j, new_positions.size()) || !(lengths[k] > 0.0)) {
        continue;
      }
      const Vec3 p0 = old_positions[i] - old_positions[j];
      const Vec3 d0 = frame.image(p0);
      // The proposed bond, taken in the image frame of the old bond.
      const Vec3 d1 = new_positions[i] - new_positions[j] - p0 + d0;
      const double m = dot(d0, d1);
      if (std::abs(m) <= 1e-30) continue;
      const double g = 0.5 * (lengths[k] * lengths[k] - dot(d1, d1)) / m;
      if (std::abs(g) > tolerance) {
        const double wi = w(i), wj = w(j);
        const double mu = 1.0 / (1.0 / wi + 1.0 / wj);
        new_positions[i] = new_positions[i] + scaled(d0, g * mu / wi);
        new_positions[j] = new_positions[j] - scaled(d0, g * mu / wj);
        converged = false;
      }
    }
    if (converged) return true;
  }
  return false;
}

// RATTLE, momentum stage: removes the relative motion along every bond from a per-atom array
// of momenta or forces (the array divided by the weights is a velocity or an acceleration).
bool rattle_momenta(ConstPositions positions, const ArrayViewN3& p, const std::vector<AtomPair>& pairs,
                    const std::vector<double>& lengths, double tolerance, const ConstraintContext& context,
                    const ImageFrame& frame) {
  if (pairs.empty()) return true;
  const Weights w{context};
  for (int sweep = 0; sweep < FixBondLengths::kMaxSweeps; ++sweep) {
    bool converged = true;
    for (std::size_t k = 0; k < pairs.size(); ++k) {
      const auto [i, j] = pairs[k];
      if (k >= lengths.size() || !below(i, positions.size()) || !below(j, positions.size()) || !below(i, p.rows) ||
          !below(j, p.rows) || !(lengths[k] > 0.0)) {
        continue;
      }
      const Vec3 d = frame.image(positions[i] - positions[j]);
      const double wi = w(i), wj = w(j);
      const double x = -dot(d, scaled(row(p, i), 1.0 / wi) - scaled(row(p, j), 1.0 / wj)) / (lengths[k] * lengths[k]);
      if (std::abs(x) > tolerance) {
        const double mu = 1.0 / (1.0 / wi + 1.0 / wj);
        set_row(p, i, row(p, i) + scaled(d, mu * x));
        set_row(p, j, row(p, j) - scaled(d, mu * x));
        converged = false;
      }
    }
    if (converged) return true;
  }
  return false;
}

}  // namespace

std::optional<ConstraintWarning> take_constraint_warning() {
  if (pending_warning.count == 0) return std::nullopt;
  ConstraintWarning taken = std::move(pending_warning);
  pending_warning = ConstraintWarning{};
  return taken;
}

// ---- FixBondLengths ----------------------------------------------------------------------

std::shared_ptr<Constraint> FixBondLengths::clone_shared() const { return std::make_shared<FixBondLengths>(*this); }

std::string FixBondLengths::fields_debug() const {
  std::string pairs;
  for (std::size_t k = 0; k < pairs_.size(); ++k) {
    pairs += fmt("{}({}, {})", k ? ", " : "", pairs_[k].first, pairs_[k].second);
  }
  std::string lengths = "None";
  if (auto l = lengths_.get()) lengths = fmt("Some({})", format_f64_list_debug(*l));
  return fmt("pairs: [{}], bondlengths: {}, tolerance: {:?}", pairs, lengths, tolerance_);
}
std::string FixBondLengths::debug() const { return fmt("FixBondLengths { {} }", fields_debug()); }

CalcResult<void> FixBondLengths::validate(std::uint64_t n) const {
  for (const auto& [a, b] : pairs_) ZTRY_VOID(check_pair(a, b, n, "fixed bond"));
  if (auto lengths = lengths_.get()) {
    if (lengths->size() != pairs_.size()) {
      return make_err(CalcError::invalid_input("fixed bond length count must match pair count"));
    }
    for (double l : *lengths) {
      if (!(l > 0.0) || !std::isfinite(l)) {
        return make_err(CalcError::invalid_input("fixed bond lengths must be positive and finite"));
      }
    }
  }
  return {};
}

std::shared_ptr<const std::vector<double>> FixBondLengths::ensure_lengths(ConstPositions positions,
                                                                          const ConstraintContext& context) const {
  return lengths_.get_or_init([&] {
    const ImageFrame frame(context);
    std::vector<double> lengths;
    lengths.reserve(pairs_.size());
    for (const auto& [i, j] : pairs_) {
      lengths.push_back(below(i, positions.size()) && below(j, positions.size())
                            ? norm(frame.image(positions[i] - positions[j]))
                            : 0.0);
    }
    return lengths;
  });
}

void FixBondLengths::adjust_positions(ConstPositions o, MutableVectors n) const {
  adjust_positions_in_context(o, n, empty_context());
}
void FixBondLengths::adjust_positions_in_cell(ConstPositions o, MutableVectors n, const Lattice*) const {
  adjust_positions_in_context(o, n, empty_context());
}
void FixBondLengths::adjust_positions_in_context(ConstPositions old_positions, MutableVectors new_positions,
                                                 const ConstraintContext& context) const {
  if (pairs_.empty()) return;
  const auto lengths = ensure_lengths(old_positions, context);
  if (lengths->size() != pairs_.size()) return;
  if (!rattle_positions(old_positions, new_positions, pairs_, *lengths, tolerance_, context, ImageFrame(context))) {
    record_warning("bond-length RATTLE did not converge within 500 sweeps");
  }
}
void FixBondLengths::adjust_forces_with_positions(ConstPositions positions, ArrayViewN3 forces) const {
  adjust_forces_in_context(positions, forces, empty_context());
}
void FixBondLengths::adjust_forces_in_cell(ConstPositions positions, ArrayViewN3 forces, const Lattice*) const {
  adjust_forces_in_context(positions, forces, empty_context());
}
void FixBondLengths::adjust_forces_in_context(ConstPositions positions, ArrayViewN3 forces,
                                              const ConstraintContext& context) const {
  if (pairs_.empty()) return;
  const auto lengths = ensure_lengths(positions, context);
  if (lengths->size() != pairs_.size()) return;
  if (!rattle_momenta(positions, forces, pairs_, *lengths, tolerance_, context, ImageFrame(context))) {
    record_warning("bond-momentum RATTLE did not converge within 500 sweeps");
  }
}
void FixBondLengths::adjust_velocities_in_context(ConstPositions positions, MutableVectors velocities,
                                                  const ConstraintContext& context) const {
  if (pairs_.empty() || positions.size() != velocities.size()) return;
  const auto lengths = ensure_lengths(positions, context);
  if (lengths->size() != pairs_.size()) return;
  std::vector<Vec3> momenta(velocities.size());
  for (std::size_t i = 0; i < velocities.size(); ++i) momenta[i] = scaled(velocities[i], context.weight(i));
  if (!rattle_momenta(positions, ArrayViewN3::of(momenta), pairs_, *lengths, tolerance_, context,
                      ImageFrame(context))) {
    record_warning("bond-momentum RATTLE did not converge within 500 sweeps");
  }
  for (std::size_t i = 0; i < velocities.size(); ++i) velocities[i] = scaled(momenta[i], 1.0 / context.weight(i));
}
std::uint64_t FixBondLengths::removed_degrees_of_freedom(std::uint64_t n) const {
  std::uint64_t count = 0;
  for (const auto& [a, b] : pairs_) count += (a != b && a < n && b < n) ? 1 : 0;
  return count;
}

FixBondLength::FixBondLength(std::uint64_t a, std::uint64_t b, std::optional<double> length, double tolerance)
    : FixBondLengths({{a, b}}, length ? std::optional<std::vector<double>>(std::vector<double>{*length}) : std::nullopt,
                     tolerance) {}
std::shared_ptr<Constraint> FixBondLength::clone_shared() const { return std::make_shared<FixBondLength>(*this); }
std::string FixBondLength::debug() const { return fmt("FixBondLength { inner: FixBondLengths { {} } }", fields_debug()); }

// ---- FixLinearTriatomic ----------------------------------------------------------------------

std::shared_ptr<Constraint> FixLinearTriatomic::clone_shared() const {
  return std::make_shared<FixLinearTriatomic>(*this);
}
std::string FixLinearTriatomic::debug() const {
  std::string triples;
  for (std::size_t k = 0; k < triples_.size(); ++k) {
    triples += fmt("{}[{}, {}, {}]", k ? ", " : "", triples_[k][0], triples_[k][1], triples_[k][2]);
  }
  std::string lengths = "None";
  if (auto l = lengths_.get()) {
    std::vector<double> flat;
    for (const auto& p : *l) flat.insert(flat.end(), p.begin(), p.end());
    lengths = fmt("Some({})", format_f64_list_debug(flat));
  }
  return fmt("FixLinearTriatomic { triples: [{}], bondlengths: {} }", triples, lengths);
}

CalcResult<void> FixLinearTriatomic::validate(std::uint64_t n) const {
  for (const auto& t : triples_) {
    if (t[0] == t[1] || t[1] == t[2] || t[0] == t[2]) {
      return make_err(CalcError::invalid_input("linear triatomic triples require three distinct atom indices"));
    }
    for (std::uint64_t i : t) {
      if (i >= n) return make_err(CalcError::invalid_input(fmt("linear triatomic index {} out of bounds for {} atoms", i, n)));
    }
  }
  return {};
}

std::shared_ptr<const std::vector<std::array<double, 2>>> FixLinearTriatomic::ensure_lengths(
    ConstPositions positions, const ConstraintContext& context) const {
  return lengths_.get_or_init([&] {
    const ImageFrame frame(context);
    std::vector<std::array<double, 2>> lengths;
    lengths.reserve(triples_.size());
    for (const auto& [n, o, m] : triples_) {
      const std::size_t size = positions.size();
      const double d1 = below(n, size) && below(o, size) ? norm(frame.image(positions[n] - positions[o])) : 0.0;
      const double d2 = below(o, size) && below(m, size) ? norm(frame.image(positions[o] - positions[m])) : 0.0;
      lengths.push_back({d1, d2});
    }
    return lengths;
  });
}

TriatomicCoefficients FixLinearTriatomic::coefficients_for(const std::vector<std::array<double, 2>>& lengths,
                                                           const ConstraintContext& context) const {
  TriatomicCoefficients c;
  const std::size_t count = std::min(lengths.size(), triples_.size());
  for (std::size_t k = 0; k < count; ++k) {
    const auto [n, o, m] = triples_[k];
    const double wn = context.weight(n), wo = context.weight(o), wm = context.weight(m);
    const double d1 = lengths[k][0], d2 = lengths[k][1];
    const double dnm = d1 + d2;
    const std::array<double, 2> c1 = dnm > 0.0 ? std::array<double, 2>{d2 / dnm, d1 / dnm} : std::array<double, 2>{0.0, 0.0};
    const double denominator = wn * wm + wo * wn * c1[1] * c1[1] + wm * wo * c1[0] * c1[0];
    const std::array<double, 2> c2 =
        denominator > 0.0 ? std::array<double, 2>{c1[0] / denominator, c1[1] / denominator} : std::array<double, 2>{0.0, 0.0};
    const double x = wn * c1[1] - wm * c1[0];
    const std::array<double, 2> c3{(1.0 + c2[0] * wo * x) / std::max(wn, DBL_MIN),
                                   (1.0 - c2[1] * wo * x) / std::max(wm, DBL_MIN)};
    const double s = 1.0 + c1[0] * c1[0] + c1[1] * c1[1];
    c.bondlengths.push_back(lengths[k]);
    c.bondlengths_nm.push_back(dnm);
    c.mass_n.push_back(wn);
    c.mass_o.push_back(wo);
    c.mass_m.push_back(wm);
    c.c1.push_back(c1);
    c.c2.push_back(c2);
    c.c3.push_back(c3);
    c.c4.push_back({c1[0] / s, c1[1] / s});
  }
  return c;
}

std::optional<TriatomicCoefficients> FixLinearTriatomic::coefficients(std::span<const double> masses) const {
  const auto lengths = lengths_.get();
  if (!lengths) return std::nullopt;
  ConstraintContext context;
  context.masses = masses;
  return coefficients_for(*lengths, context);
}

void FixLinearTriatomic::adjust_positions(ConstPositions o, MutableVectors n) const {
  adjust_positions_in_context(o, n, empty_context());
}
void FixLinearTriatomic::adjust_positions_in_cell(ConstPositions o, MutableVectors n, const Lattice*) const {
  adjust_positions_in_context(o, n, empty_context());
}

void FixLinearTriatomic::adjust_positions_in_context(ConstPositions old_positions, MutableVectors new_positions,
                                                     const ConstraintContext& context) const {
  if (triples_.empty()) return;
  const auto lengths = ensure_lengths(old_positions, context);
  const TriatomicCoefficients c = coefficients_for(*lengths, context);
  const ImageFrame frame(context);
  const PeriodicGeometry* geometry = frame.geometry();
  for (std::size_t k = 0; k < c.c1.size(); ++k) {
    const auto [n, o, m] = triples_[k];
    if (!below(m, new_positions.size()) || !below(n, new_positions.size()) || !below(n, old_positions.size()) ||
        !below(o, old_positions.size()) || !below(m, old_positions.size())) {
      continue;
    }
    const Vec3 p0 = old_positions[n] - old_positions[m];
    const Vec3 d0 = frame.image(p0);
    const double c3sum = c.c3[k][0] + c.c3[k][1];
    const double a = dot(d0, d0);
    if (c3sum == 0.0 || !(a > 0.0)) continue;
    // Move n and m along the old outer bond so that |r_n − r_m| = d_nm: the smaller root of
    // |r1 − g·(c3₀ + c3₁)·d0|² = d_nm².
    const Vec3 r1 = new_positions[n] - new_positions[m] - p0 + d0;
    const double b = dot(d0, r1);
    const double cc = dot(r1, r1) - c.bondlengths_nm[k] * c.bondlengths_nm[k];
    const double discriminant = b * b - a * cc;
    if (discriminant < 0.0) continue;
    const double g = (b - std::sqrt(discriminant)) / (c3sum * a);
    new_positions[n] = new_positions[n] - scaled(d0, c.c3[k][0] * g);
    new_positions[m] = new_positions[m] + scaled(d0, c.c3[k][1] * g);
    if (!below(o, new_positions.size())) continue;
    bool same_image = true;
    for (int x = 0; x < 3; ++x) same_image = same_image && std::abs(d0[x] - p0[x]) <= 1e-8 + 1e-5 * std::abs(p0[x]);
    if (same_image) {
      new_positions[o] = scaled(new_positions[n], c.c1[k][0]) + scaled(new_positions[m], c.c1[k][1]);
      continue;
    }
    // The outer bond crosses a periodic boundary: place the centre on the image-consistent
    // segment from n, then wrap it into the cell along the periodic axes.
    if (geometry == nullptr) continue;
    const Vec3 bond = new_positions[n] - new_positions[m] - p0 + d0;
    const Vec3 q = new_positions[n] - scaled(bond, c.c1[k][1]);
    Vec3 s = row_times(q, geometry->inverse);
    for (int x = 0; x < 3; ++x) {
      if (geometry->pbc[x]) s[x] -= std::floor(s[x]);
    }
    new_positions[o] = row_times(s, geometry->cell);
  }
}

void FixLinearTriatomic::adjust_forces_with_positions(ConstPositions positions, ArrayViewN3 forces) const {
  adjust_forces_in_context(positions, forces, empty_context());
}
void FixLinearTriatomic::adjust_forces_in_cell(ConstPositions positions, ArrayViewN3 forces, const Lattice*) const {
  adjust_forces_in_context(positions, forces, empty_context());
}

void FixLinearTriatomic::adjust_forces_in_context(ConstPositions positions, ArrayViewN3 forces,
                                                  const ConstraintContext& context) const {
  if (triples_.empty()) return;
  const auto lengths = ensure_lengths(positions, context);
  const TriatomicCoefficients c = coefficients_for(*lengths, context);
  const ImageFrame frame(context);
  for (std::size_t k = 0; k < c.c1.size(); ++k) {
    const auto [n, o, m] = triples_[k];
    const std::size_t limit = std::min(positions.size(), forces.rows);
    if (!below(n, limit) || !below(o, limit) || !below(m, limit)) continue;
    const auto& c1 = c.c1[k];
    const auto& c4 = c.c4[k];
    const double dnm = c.bondlengths_nm[k];
    const double t = -1.0 - (c1[1] - c1[0]) * c4[0];
    const double u = (c1[1] - c1[0]) * c4[1] - 1.0;
    const double v = t + u;
    if (v == 0.0 || !(dnm > 0.0)) continue;
    const Vec3 d = frame.image(positions[n] - positions[m]);
    const Vec3 fn0 = row(forces, n), fo0 = row(forces, o), fm0 = row(forces, m);
    const Vec3 fn = scaled(fn0, 1.0 - c1[0] * c4[0]) - scaled(scaled(fm0, c1[1]) - fo0, c4[0]);
    const Vec3 fm = scaled(fm0, 1.0 - c1[1] * c4[1]) - scaled(scaled(fn0, c1[0]) - fo0, c4[1]);
    const double lambda = -dot(fn - fm, d) / (dnm * dnm);
    set_row(forces, n, fn + scaled(d, t / v * lambda));
    set_row(forces, m, fm - scaled(d, u / v * lambda));
    set_row(forces, o,
            scaled(fn0, c4[0]) + scaled(fm0, c4[1]) + scaled(fo0, 1.0 - 1.0 / (1.0 + c1[0] * c1[0] + c1[1] * c1[1])) +
                scaled(d, (c4[1] - c4[0]) / v * lambda));
  }
}

void FixLinearTriatomic::adjust_velocities_in_context(ConstPositions positions, MutableVectors velocities,
                                                      const ConstraintContext& context) const {
  if (triples_.empty() || positions.size() != velocities.size()) return;
  const auto lengths = ensure_lengths(positions, context);
  const TriatomicCoefficients c = coefficients_for(*lengths, context);
  const ImageFrame frame(context);
  for (std::size_t k = 0; k < c.c1.size(); ++k) {
    const auto [n, o, m] = triples_[k];
    if (!below(n, velocities.size()) || !below(o, velocities.size()) || !below(m, velocities.size())) continue;
    const double dnm = c.bondlengths_nm[k];
    const double c3sum = c.c3[k][0] + c.c3[k][1];
    if (!(dnm > 0.0) || !(c.mass_n[k] > 0.0) || !(c.mass_m[k] > 0.0) || c3sum == 0.0) continue;
    const Vec3 d = frame.image(positions[n] - positions[m]);
    const double lambda = dot(velocities[n] - velocities[m], d) / (dnm * dnm);
    velocities[n] = velocities[n] - scaled(d, c.c3[k][0] / c3sum * lambda);
    velocities[m] = velocities[m] + scaled(d, c.c3[k][1] / c3sum * lambda);
    if (c.mass_o[k] > 0.0) velocities[o] = scaled(velocities[n], c.c1[k][0]) + scaled(velocities[m], c.c1[k][1]);
  }
}

void FixLinearTriatomic::redistribute_forces_md(ConstPositions positions, ArrayViewN3 forces,
                                                const ConstraintContext& context, bool random) const {
  if (triples_.empty()) return;
  const auto lengths = ensure_lengths(positions, context);
  const TriatomicCoefficients c = coefficients_for(*lengths, context);
  for (std::size_t k = 0; k < c.c1.size(); ++k) {
    const auto [n, o, m] = triples_[k];
    if (!below(n, forces.rows) || !below(o, forces.rows) || !below(m, forces.rows)) continue;
    const double wn = c.mass_n[k], wo = c.mass_o[k], wm = c.mass_m[k];
    if (!(wn > 0.0) || !(wm > 0.0)) continue;
    // Langevin noise scales with √m, so random forces are rescaled by the mass ratios.
    const double r1 = random ? std::sqrt(wm / wn) : 1.0;
    const double r2 = random ? std::sqrt(wo / wn) : 1.0;
    const double r3 = random ? std::sqrt(wn / wm) : 1.0;
    const double r4 = random ? std::sqrt(wo / wm) : 1.0;
    const auto& c1 = c.c1[k];
    const auto& c2 = c.c2[k];
    const Vec3 fn = row(forces, n), fo = row(forces, o), fm = row(forces, m);
    set_row(forces, n,
            scaled(fn, 1.0 - c1[0] * c2[0] * wo * wm) -
                scaled(scaled(fm, c1[1] * r1 * wo * wn) - scaled(fo, r2 * wm * wn), c2[0]));
    set_row(forces, m,
            scaled(fm, 1.0 - c1[1] * c2[1] * wo * wn) -
                scaled(scaled(fn, c1[0] * r3 * wo * wm) - scaled(fo, r4 * wm * wn), c2[1]));
    set_row(forces, o, {0.0, 0.0, 0.0});
  }
}

std::uint64_t FixLinearTriatomic::removed_degrees_of_freedom(std::uint64_t) const { return 4 * triples_.size(); }

}  // namespace zephra
