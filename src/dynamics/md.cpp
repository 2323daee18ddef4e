// The molecular-dynamics run loop and its integrators.
#include "zephra/dynamics/md.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "zephra/constraints/constraints.hpp"
#include "zephra/support/format.hpp"

namespace zephra {
namespace {

constexpr double kB = 3.16681048856441e-6;  // Hartree per K
constexpr double kTwoPi = 6.283185307179586;
constexpr double kSyW1 = 1.3512071919596578, kSyW0 = -1.7024143839193153;

CalcError invalid(std::string m) { return CalcError::invalid_input(std::move(m)); }

std::string shape_text(const Array2& a) { return fmt("[{}, {}]", a.rows, a.cols); }

double exprel(double a) {
  if (std::fabs(a) < 1e-8) return 1.0 + a / 2.0 + a * a / 6.0 + a * a * a / 24.0 + a * a * a * a / 120.0;
  return std::expm1(a) / a;
}

std::uint64_t removed_dof(const NativeAtoms& atoms) {
  std::uint64_t d = 0;
  for (const auto& c : atoms.constraints) d += c->removed_degrees_of_freedom(atoms.atom_count());
  return d;
}

// Velocities of the atoms as a list of N vectors (zeros when none were ever set).
std::vector<Vec3> velocities_of(const NativeAtoms& atoms) {
  std::vector<Vec3> v = atoms.velocities;
  v.resize(atoms.atom_count(), Vec3{0, 0, 0});
  return v;
}

double kinetic_energy(std::span<const Vec3> v, std::span<const double> m) {
  double ke = 0.0;
  const std::size_t n = std::min(v.size(), m.size());
  for (std::size_t i = 0; i < n; ++i) ke += 0.5 * m[i] * dot(v[i], v[i]);
  return ke;
}

void remove_com(std::span<Vec3> v, std::span<const double> m) {
  double total = 0.0;
  Vec3 p{0, 0, 0};
  const std::size_t n = std::min(v.size(), m.size());
  for (std::size_t i = 0; i < n; ++i) {
    total += m[i];
    p = p + m[i] * v[i];
  }
  if (total <= 0) return;
  const Vec3 vcom = (1.0 / total) * p;
  for (auto& x : v) x = x - vcom;
}

// Forces (and optionally energy and stress) at the current positions, with the constraints
// applied in their dynamics form.
struct Evaluation {
  Array2 forces;
  std::optional<double> energy;
  Array2 stress;  // 3 × 3 when asked for, else empty
};

class Loop {
 public:
  Loop(const MdSettings& s, NativeAtoms& atoms, Calculator& calc, const MdFrameCallback& cb)
      : s_(s), atoms_(atoms), calc_(calc), cb_(cb), rng_(s.seed) {}

  CalcResult<MdRunOutcome> run() {
    ZTRY_VOID(validate());
    const bool wants_stress = s_.kind == MdKind::NptBerendsen || s_.kind == MdKind::IsotropicMtkNpt;
    Evaluation first = ZTRY(evaluate(true, wants_stress));
    forces_ = std::move(first.forces);
    have_forces_ = true;
    masses_ = atoms_.masses_atomic_units();
    dt_ = s_.timestep * kAuTimePerFs;
    ZTRY_VOID(prepare());
    MdRunOutcome outcome;
    ConstraintWarnings warnings;
    for (std::uint64_t step = 1; step <= s_.steps; ++step) {
      const bool frame = (s_.step_offset + step) % s_.frame_interval == 0;
      const bool bookkeeping = frame || step == s_.steps;
      energy_.reset();
      ZTRY_VOID(advance(bookkeeping));
      warnings.take(step);
      if (!bookkeeping) continue;
      const std::vector<Vec3> v = velocities_of(atoms_);
      const double ke = kinetic_energy(v, masses_);
      double pe;
      if (energy_) {
        pe = *energy_;
      } else {
        pe = ZTRY(calc_.energy(atoms_));
        pe += constraint_energy();
      }
      const std::uint64_t n3 = 3 * atoms_.atom_count();
      const std::uint64_t d = removed_dof(atoms_);
      const double temperature = d < n3 ? 2.0 * ke / (static_cast<double>(n3 - d) * kB) : 0.0;
      MdStepRecord rec{step, s_.timestep * static_cast<double>(step), pe, ke, pe + ke, temperature, std::nullopt};
      if (atoms_.structure.lattice) rec.cell = atoms_.structure.lattice->matrix;
      outcome = MdRunOutcome{{}, step, pe, ke, temperature};
      if (frame && cb_) {
        auto r = cb_(rec, atoms_);
        if (!r) return make_err(invalid(fmt("frame callback failed: {}", r.error())));
      }
    }
    outcome.steps = s_.steps;
    outcome.constraint_warnings = warnings;
    return outcome;
  }

 private:
  CalcResult<void> validate() const {
    if (!(s_.timestep > 0)) return make_err(invalid("MD timestep must be positive"));
    if (s_.steps == 0) return make_err(invalid("MD step count must be positive"));
    if (s_.frame_interval == 0) return make_err(invalid("MD frame interval must be positive"));
    if (!(s_.temperature > 0)) return make_err(invalid("MD temperature must be positive"));
    switch (s_.kind) {
      case MdKind::NvtBerendsen:
      case MdKind::Bussi:
      case MdKind::NoseHooverChainNvt:
        if (!(s_.taut > 0)) return make_err(invalid("thermostat time constant must be positive"));
        break;
      case MdKind::NptBerendsen:
      case MdKind::IsotropicMtkNpt:
        if (!(s_.taut > 0)) return make_err(invalid("thermostat time constant must be positive"));
        if (!(atoms_.pbc[0] || atoms_.pbc[1] || atoms_.pbc[2]) || !atoms_.structure.lattice)
          return make_err(invalid("NPT MD requires a periodic cell"));
        if (!(s_.taup > 0)) return make_err(invalid("barostat time constant must be positive"));
        if (s_.kind == MdKind::NptBerendsen) {
          if (!s_.compressibility) return make_err(invalid("NPT Berendsen MD requires compressibility"));
          if (!(*s_.compressibility > 0)) return make_err(invalid("NPT Berendsen compressibility must be positive"));
        }
        break;
      case MdKind::Langevin:
        if (!(s_.friction > 0)) return make_err(invalid("Langevin friction must be positive"));
        break;
      case MdKind::Andersen:
        if (!(s_.andersen_prob >= 0 && s_.andersen_prob <= 1))
          return make_err(invalid("Andersen probability must be in [0, 1]"));
        break;
      case MdKind::Verlet: break;
    }
    if (s_.kind == MdKind::NoseHooverChainNvt || s_.kind == MdKind::IsotropicMtkNpt) {
      if (s_.tchain == 0) return make_err(invalid("thermostat chain length must be at least 1"));
      if (s_.tloop == 0) return make_err(invalid("thermostat loop count must be at least 1"));
      if (s_.kind == MdKind::IsotropicMtkNpt) {
        if (s_.pchain == 0) return make_err(invalid("barostat chain length must be at least 1"));
        if (s_.ploop == 0) return make_err(invalid("barostat loop count must be at least 1"));
        if (!atoms_.constraints.empty())
          return make_err(invalid("Current MTK NPT implementation does not support constraints"));
      }
    }
    return {};
  }

  double constraint_energy() const {
    if (atoms_.constraints.empty()) return 0.0;
    const std::vector<double> m = atoms_.masses();
    const ConstraintContext ctx = atoms_.constraint_context(m);
    double e = 0.0;
    for (const auto& c : atoms_.constraints) e += c->adjust_potential_energy_in_context(atoms_.structure.positions, ctx);
    return e;
  }

  CalcResult<Evaluation> evaluate(bool energy, bool stress) {
    std::vector<std::string> names;
    if (energy) names.push_back("energy");
    names.push_back("forces");
    if (stress) names.push_back("stress");
    CalcResults r = ZTRY(calc_.calculate(atoms_, names));
    if (!r.forces) return make_err(CalcError::property_unavailable("forces"));
    if (stress && !r.stress) return make_err(CalcError::property_unavailable("stress"));
    const std::size_t n = atoms_.atom_count();
    if (!r.forces->has_shape(n, 3))
      return make_err(invalid(fmt("force shape mismatch: got {}, expected [{}, 3]", shape_text(*r.forces), n)));
    Evaluation ev{std::move(*r.forces), std::nullopt, Array2{}};
    ArrayViewN3 view{ev.forces.data.empty() ? nullptr : ev.forces.data.data(), n, 3, 1};
    const bool redistribute = std::any_of(atoms_.constraints.begin(), atoms_.constraints.end(),
                                          [](const auto& c) { return c->redistributes_md_forces(); });
    if (redistribute) atoms_.apply_force_constraints(view);
    else if (!atoms_.constraints.empty()) atoms_.apply_constraints_to_forces(view);
    if (energy) {
      ev.energy = r.energy + constraint_energy();
      energy_ = ev.energy;
    }
    if (stress) {
      if (!r.stress->has_shape(3, 3))
        return make_err(invalid(fmt(" expected 3x3 stress tensor, got {}", shape_text(*r.stress))));
      Mat3 st{};
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) st[i][j] = (*r.stress)(i, j);
      atoms_.apply_constraints_to_stress(st);
      ev.stress = Array2::zeros(3, 3);
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) ev.stress(i, j) = st[i][j];
    }
    return ev;
  }

  CalcResult<void> prepare() {
    const std::size_t n = atoms_.atom_count();
    switch (s_.kind) {
      case MdKind::Bussi: {
        const double ke = kinetic_energy(velocities_of(atoms_), masses_);
        if (!(std::fabs(ke) > 1e-12))
          return make_err(invalid("Initial kinetic energy is zero. Please set the initial velocities before running Bussi NVT."));
        const std::uint64_t d = removed_dof(atoms_);
        if (d >= 3 * n) return make_err(invalid("Bussi NVT requires at least one degree of freedom"));
        bussi_nf_ = 3 * n - d;
        bussi_kt_ = 1.583405244282205e-6 * s_.temperature * static_cast<double>(bussi_nf_);
        bussi_c_ = std::exp(-dt_ / (s_.taut * kAuTimePerFs));
        break;
      }
      case MdKind::Langevin: {
        gamma_ = s_.friction / kAuTimePerFs;
        kt_ = kB * s_.temperature;
        c1_ = dt_ / 2.0 - dt_ * dt_ * gamma_ / 8.0;
        c2_ = dt_ * gamma_ / 2.0 - dt_ * dt_ * gamma_ * gamma_ / 8.0;
        break;
      }
      case MdKind::NoseHooverChainNvt:
      case MdKind::IsotropicMtkNpt: {
        kt_ = s_.temperature * kB;
        // The chain couples to the kinetic degrees of freedom the constraints leave.
        const std::uint64_t d = removed_dof(atoms_);
        nhc_dof_ = 3 * n > d ? static_cast<double>(3 * n - d) : 0.0;
        const double tau = s_.taut * kAuTimePerFs;
        q_.assign(s_.tchain, kt_ * tau * tau);
        q_[0] *= nhc_dof_;
        p_eta_.assign(s_.tchain, 0.0);
        if (s_.kind == MdKind::IsotropicMtkNpt) {
          if (!atoms_.structure.lattice) return make_err(invalid("MTK NPT requires a cell"));
          const Mat3 h0 = atoms_.structure.lattice->matrix;
          const double det = determinant_3x3(h0);
          if (det == 0.0) return make_err(invalid("MTK NPT requires a positive cell volume"));
          baro_.masses = masses_;
          baro_.n = n;
          baro_.p_ext = s_.pressure;
          baro_.h0 = h0;
          baro_.v0 = std::fabs(det);
          const double taup = s_.taup * kAuTimePerFs;
          w_ = 3.0 * static_cast<double>(n + 1) * kt_ * taup * taup;
          r_.assign(s_.pchain, kt_ * taup * taup);
          r_[0] *= 9.0;
          p_xi_.assign(s_.pchain, 0.0);
        }
        break;
      }
      default: break;
    }
    return {};
  }

  CalcResult<void> advance(bool bookkeeping) {
    switch (s_.kind) {
      case MdKind::Verlet: return verlet_step(bookkeeping, false);
      case MdKind::NvtBerendsen:
        berendsen_scale_velocities();
        return verlet_step(bookkeeping, false);
      case MdKind::NptBerendsen:
        berendsen_scale_velocities();
        ZTRY_VOID(berendsen_scale_cell());
        // The cell and positions changed: forces of the old geometry must not drive the kick.
        have_forces_ = false;
        return verlet_step(bookkeeping, true);
      case MdKind::Bussi:
        ZTRY_VOID(bussi_rescale());
        return verlet_step(bookkeeping, false);
      case MdKind::Langevin: return langevin_step(bookkeeping);
      case MdKind::Andersen: return andersen_step(bookkeeping);
      case MdKind::NoseHooverChainNvt: return nhc_step(bookkeeping);
      case MdKind::IsotropicMtkNpt: return mtk_step(bookkeeping);
    }
    return {};
  }

  CalcResult<void> current_forces() {
    if (have_forces_ && forces_.has_shape(atoms_.atom_count(), 3)) return {};
    Evaluation ev = ZTRY(evaluate(false, false));
    forces_ = std::move(ev.forces);
    have_forces_ = true;
    return {};
  }

  void kick(std::vector<Vec3>& v, double h) const {
    for (std::size_t i = 0; i < v.size(); ++i)
      for (int k = 0; k < 3; ++k) v[i][k] += (h / masses_[i]) * forces_(i, static_cast<std::size_t>(k));
  }

  CalcResult<void> store_velocities(std::vector<Vec3> v) { return atoms_.set_velocities(std::move(v)); }

  CalcResult<void> new_forces(bool bookkeeping, bool stress) {
    Evaluation ev = ZTRY(evaluate(bookkeeping, stress));
    forces_ = std::move(ev.forces);
    have_forces_ = true;
    return {};
  }

  CalcResult<void> verlet_step(bool bookkeeping, bool stress) {
    ZTRY_VOID(current_forces());
    std::vector<Vec3> v = velocities_of(atoms_);
    kick(v, dt_ / 2.0);
    const std::vector<Vec3> r_old = atoms_.structure.positions;
    std::vector<Vec3> r_new(r_old.size());
    for (std::size_t i = 0; i < r_old.size(); ++i) r_new[i] = r_old[i] + dt_ * v[i];
    ZTRY_VOID(atoms_.set_positions(std::move(r_new)));
    const auto& r_now = atoms_.structure.positions;
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = (1.0 / dt_) * (r_now[i] - r_old[i]);
    ZTRY_VOID(new_forces(bookkeeping, stress));
    kick(v, dt_ / 2.0);
    return store_velocities(std::move(v));
  }

  void berendsen_scale_velocities() {
    std::vector<Vec3> v = velocities_of(atoms_);
    double e2 = 0.0;
    for (std::size_t i = 0; i < std::min(masses_.size(), v.size()); ++i) e2 += masses_[i] * dot(v[i], v[i]);
    const std::uint64_t n3 = 3 * atoms_.atom_count();
    const std::uint64_t d = removed_dof(atoms_);
    if (d >= n3) return;
    const double t = e2 / (static_cast<double>(n3 - d) * kB);
    if (!(t > 0)) return;
    double lambda = std::sqrt(1.0 + dt_ * (s_.temperature / t - 1.0) / (s_.taut * kAuTimePerFs));
    lambda = std::clamp(lambda, 0.9, 1.1);
    for (auto& x : v) x = lambda * x;
    if (s_.fixcm) remove_com(v, masses_);
    atoms_.velocities = std::move(v);
    atoms_.velocities_set = true;
    atoms_.apply_momentum_constraints();
  }

  CalcResult<void> berendsen_scale_cell() {
    Array2 stress = ZTRY(calc_.stress(atoms_));
    if (!stress.has_shape(3, 3))
      return make_err(invalid(fmt(" expected 3x3 stress tensor, got {}", shape_text(stress))));
    Mat3 st{};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) st[i][j] = stress(i, j);
    atoms_.apply_constraints_to_stress(st);
    const double ps = -(st[0][0] + st[1][1] + st[2][2]) / 3.0;
    double pk = 0.0;
    if (atoms_.structure.lattice) {
      const double vol = std::fabs(determinant_3x3(atoms_.structure.lattice->matrix));
      if (vol != 0.0) pk = 2.0 * kinetic_energy(velocities_of(atoms_), masses_) / (3.0 * vol);
    }
    const double mu = 1.0 - *s_.compressibility * (s_.timestep / s_.taup) * (s_.pressure - (ps + pk)) / 3.0;
    if (!(std::isfinite(mu) && mu > 0)) return make_err(invalid(fmt("Berendsen cell scale is invalid: {}", mu)));
    if (!atoms_.structure.lattice) return make_err(invalid("NPT Berendsen requires a cell"));
    Mat3 cell = atoms_.structure.lattice->matrix;
    for (auto& row : cell)
      for (double& x : row) x *= mu;
    return set_cell_scaling_atoms(atoms_, cell, atoms_.pbc);
  }

  CalcResult<void> bussi_rescale() {
    std::vector<Vec3> v = velocities_of(atoms_);
    const double ke = kinetic_energy(v, masses_);
    if (!(ke > 0))
      return make_err(invalid("Initial kinetic energy is zero. Please set the initial velocities before running Bussi NVT."));
    const double u1 = rng_.uniform(), u2 = rng_.uniform();
    const double r1 = std::sqrt(-2.0 * std::log(u1)) * std::cos(kTwoPi * u2);
    double s = 0.0;
    for (std::uint64_t k = 1; k < bussi_nf_; ++k) {
      const double g = rng_.gaussian();
      s += g * g;
    }
    const double nf = static_cast<double>(bussi_nf_);
    const double w = (1.0 - bussi_c_) * bussi_kt_ / ke / nf;
    const double alpha = std::sqrt(std::sqrt(bussi_c_ * w) * 2.0 * r1 + (bussi_c_ + w * (r1 * r1 + s)));
    if (!std::isfinite(alpha)) return make_err(invalid(fmt("Bussi velocity scaling is invalid: {}", alpha)));
    for (auto& x : v) x = alpha * x;
    if (s_.fixcm) remove_com(v, masses_);
    atoms_.velocities = std::move(v);
    atoms_.velocities_set = true;
    atoms_.apply_momentum_constraints();
    bussi_energy_ += ke * (alpha * alpha - 1.0);
    return {};
  }

  CalcResult<void> langevin_step(bool bookkeeping) {
    ZTRY_VOID(current_forces());
    const std::size_t n = atoms_.atom_count();
    std::vector<Vec3> v = velocities_of(atoms_);
    std::vector<Vec3> xi(n), eta(n);
    for (std::size_t i = 0; i < n; ++i) {
      for (int k = 0; k < 3; ++k) xi[i][k] = rng_.gaussian();
      for (int k = 0; k < 3; ++k) eta[i][k] = rng_.gaussian();
    }
    const bool redistribute = std::any_of(atoms_.constraints.begin(), atoms_.constraints.end(),
                                          [](const auto& c) { return c->redistributes_md_forces(); });
    if (redistribute) {
      const std::vector<double> m = atoms_.masses();
      const ConstraintContext ctx = atoms_.constraint_context(m);
      for (const auto& c : atoms_.constraints)
        if (c->redistributes_md_forces())
          c->redistribute_forces_md(atoms_.structure.positions, ArrayViewN3::of(xi), ctx, true);
      for (const auto& c : atoms_.constraints)
        if (c->redistributes_md_forces())
          c->redistribute_forces_md(atoms_.structure.positions, ArrayViewN3::of(eta), ctx, true);
    }
    std::vector<Vec3> rp(n), rv(n);
    const double sqdt = std::sqrt(dt_), dt15 = dt_ * sqdt;
    for (std::size_t i = 0; i < n; ++i) {
      const double sigma = std::sqrt(2.0 * kt_ * gamma_ / masses_[i]);
      const double c3 = sqdt * sigma / 2.0 - dt15 * gamma_ * sigma / 8.0;
      const double c5 = dt15 * sigma / 3.4641016151377544;
      const double c4 = gamma_ * c5 / 2.0;
      rp[i] = c5 * eta[i];
      rv[i] = c3 * xi[i] - c4 * eta[i];
    }
    if (s_.fixcm && n >= 2) {
      const double scale = std::sqrt(static_cast<double>(n) / static_cast<double>(n - 1));
      Vec3 mean{0, 0, 0}, mom{0, 0, 0};
      for (std::size_t i = 0; i < n; ++i) {
        mean = mean + rp[i];
        mom = mom + masses_[i] * rv[i];
      }
      mean = (1.0 / static_cast<double>(n)) * mean;
      for (std::size_t i = 0; i < n; ++i) {
        rp[i] = scale * (rp[i] - mean);
        rv[i] = scale * (rv[i] - (1.0 / (masses_[i] * static_cast<double>(n))) * mom);
      }
    }
    auto lkick = [&](std::vector<Vec3>& vel) {
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < 3; ++k)
          vel[i][k] = vel[i][k] + (rv[i][k] + (c1_ * forces_(i, k) / masses_[i] - c2_ * vel[i][k]));
    };
    lkick(v);
    const std::vector<Vec3> r_old = atoms_.structure.positions;
    std::vector<Vec3> r_new(n);
    for (std::size_t i = 0; i < n; ++i) r_new[i] = r_old[i] + dt_ * v[i] + rp[i];
    ZTRY_VOID(atoms_.set_positions(std::move(r_new)));
    const auto& r_now = atoms_.structure.positions;
    for (std::size_t i = 0; i < n; ++i) v[i] = (1.0 / dt_) * (r_now[i] - r_old[i] - rp[i]);
    ZTRY_VOID(new_forces(bookkeeping, false));
    lkick(v);
    ZTRY_VOID(store_velocities(std::move(v)));
    if (s_.fixcm) atoms_.remove_center_of_mass_velocity();
    return {};
  }

  CalcResult<void> andersen_step(bool bookkeeping) {
    ZTRY_VOID(current_forces());
    const std::size_t n = atoms_.atom_count();
    std::vector<Vec3> v = velocities_of(atoms_);
    kick(v, dt_ / 2.0);
    const double kt = kB * s_.temperature;
    for (std::size_t i = 0; i < n; ++i) {
      Vec3 d, g;
      for (int k = 0; k < 3; ++k) d[k] = rng_.uniform();
      for (int k = 0; k < 3; ++k) g[k] = rng_.gaussian();
      for (int k = 0; k < 3; ++k)
        if (d[k] <= s_.andersen_prob) v[i][k] = std::sqrt(kt / masses_[i]) * g[k];
    }
    if (s_.fixcm) remove_com(v, masses_);
    const std::vector<Vec3> r_old = atoms_.structure.positions;
    std::vector<Vec3> r_new(n);
    for (std::size_t i = 0; i < n; ++i) r_new[i] = r_old[i] + dt_ * v[i];
    ZTRY_VOID(atoms_.set_positions(std::move(r_new)));
    const auto& r_now = atoms_.structure.positions;
    for (std::size_t i = 0; i < n; ++i) v[i] = (1.0 / dt_) * (r_now[i] - r_old[i]);
    ZTRY_VOID(new_forces(bookkeeping, false));
    kick(v, dt_ / 2.0);
    if (s_.fixcm) remove_com(v, masses_);
    return store_velocities(std::move(v));
  }

  // ---- Nosé–Hoover chain on the particles ----
  void chain_element(std::vector<double>& pe, const std::vector<double>& q, std::size_t j, double h, double qq,
                     double force0) {
    const std::size_t m = pe.size();
    if (j + 1 < m) pe[j] *= std::exp(-qq * pe[j + 1] / q[j + 1]);
    const double g = j == 0 ? force0 : pe[j - 1] * pe[j - 1] / q[j - 1] - kt_;
    pe[j] += h * g;
    if (j + 1 < m) pe[j] *= std::exp(-qq * pe[j + 1] / q[j + 1]);
  }

  double particle_force(const std::vector<Vec3>& p) const {
    double k2 = 0.0;
    for (std::size_t i = 0; i < p.size(); ++i) k2 += dot(p[i], p[i]) / masses_[i];
    return k2 - nhc_dof_ * kt_;
  }

  void nhc_integrate(std::vector<Vec3>& p, double delta) {
    const std::size_t m = p_eta_.size();
    const double ws[3] = {kSyW1, kSyW0, kSyW1};
    for (std::uint64_t l = 0; l < s_.tloop; ++l) {
      for (double w : ws) {
        const double d = delta * w / static_cast<double>(s_.tloop);
        for (std::size_t j = m; j-- > 0;) chain_element(p_eta_, q_, j, d / 2.0, d / 4.0, particle_force(p));
        const double scale = std::exp(-d * p_eta_[0] / q_[0]);
        for (auto& x : p) x = scale * x;
        for (std::size_t j = 0; j < m; ++j) chain_element(p_eta_, q_, j, d / 2.0, d / 4.0, particle_force(p));
      }
    }
  }

  double barostat_chain_half_step(double p_eps, double delta) {
    const std::size_t m = p_xi_.size();
    const double ws[3] = {kSyW1, kSyW0, kSyW1};
    for (std::uint64_t l = 0; l < s_.ploop; ++l) {
      for (double w : ws) {
        const double d = delta * w / static_cast<double>(s_.ploop);
        for (std::size_t j = m; j-- > 0;) chain_element(p_xi_, r_, j, d / 2.0, d / 4.0, p_eps * p_eps / w_ - kt_);
        p_eps *= std::exp(-d * p_xi_[0] / r_[0]);
        for (std::size_t j = 0; j < m; ++j) chain_element(p_xi_, r_, j, d / 2.0, d / 4.0, p_eps * p_eps / w_ - kt_);
      }
    }
    return p_eps;
  }

  std::vector<Vec3> momenta() const {
    std::vector<Vec3> v = velocities_of(atoms_);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = masses_[i] * v[i];
    return v;
  }

  // Stores momenta as velocities; the constraints adjust them when asked.
  void set_momenta_raw(const std::vector<Vec3>& p, bool constrain) {
    std::vector<Vec3> v(p.size());
    for (std::size_t i = 0; i < p.size(); ++i) v[i] = (1.0 / masses_[i]) * p[i];
    atoms_.velocities = std::move(v);
    atoms_.velocities_set = true;
    if (constrain) atoms_.apply_momentum_constraints();
  }

  void add_force_kick(std::vector<Vec3>& p, double h) const {
    for (std::size_t i = 0; i < p.size(); ++i)
      for (std::size_t k = 0; k < 3; ++k) p[i][k] += h * forces_(i, k);
  }

  CalcResult<void> nhc_step(bool bookkeeping) {
    std::vector<Vec3> p = momenta();
    nhc_integrate(p, dt_ / 2.0);
    set_momenta_raw(p, false);
    ZTRY_VOID(current_forces());
    add_force_kick(p, dt_ / 2.0);
    const std::size_t n = p.size();
    const std::vector<Vec3> r_old = atoms_.structure.positions;
    std::vector<Vec3> r_new(n);
    for (std::size_t i = 0; i < n; ++i) r_new[i] = r_old[i] + (dt_ / masses_[i]) * p[i];
    ZTRY_VOID(atoms_.set_positions(std::move(r_new)));
    if (!atoms_.constraints.empty()) {
      const auto& r_now = atoms_.structure.positions;
      for (std::size_t i = 0; i < n; ++i) p[i] = (masses_[i] / dt_) * (r_now[i] - r_old[i]);
    }
    set_momenta_raw(p, false);
    ZTRY_VOID(new_forces(bookkeeping, false));
    add_force_kick(p, dt_ / 2.0);
    nhc_integrate(p, dt_ / 2.0);
    set_momenta_raw(p, true);
    return {};
  }

  // ---- isotropic MTK ----
  CalcResult<Array2> forces_and_stress(bool bookkeeping) {
    Evaluation ev = ZTRY(evaluate(bookkeeping, true));
    forces_ = std::move(ev.forces);
    have_forces_ = true;
    return std::move(ev.stress);
  }

  void mtk_update_momenta(std::vector<Vec3>& p, double delta) const {
    const double a = -delta * (1.0 + 1.0 / static_cast<double>(baro_.n)) * baro_.p_eps / w_;
    const double ea = std::exp(a), er = exprel(a);
    for (std::size_t i = 0; i < p.size(); ++i)
      for (std::size_t k = 0; k < 3; ++k) p[i][k] = p[i][k] * ea + delta * forces_(i, k) * er;
  }

  void mtk_update_positions(std::vector<Vec3>& r, const std::vector<Vec3>& p, double delta) const {
    const double a = delta * baro_.p_eps / w_;
    const double ea = std::exp(a), er = exprel(a);
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = ea * r[i] + (delta * er / masses_[i]) * p[i];
  }

  CalcResult<void> mtk_apply_state(const std::vector<Vec3>& r, const std::vector<Vec3>& p) {
    ZTRY_VOID(atoms_.set_positions(r));
    set_momenta_raw(p, true);
    Mat3 cell = baro_.h0;
    const double s = std::exp(baro_.eps);
    for (auto& row : cell)
      for (double& x : row) x *= s;
    atoms_.set_cell(cell, atoms_.pbc);
    return {};
  }

  CalcResult<void> mtk_step(bool bookkeeping) {
    std::vector<Vec3> p = momenta();
    std::vector<Vec3> r = atoms_.structure.positions;
    baro_.p_eps = barostat_chain_half_step(baro_.p_eps, dt_ / 2.0);
    nhc_integrate(p, dt_ / 2.0);
    ZTRY_VOID(mtk_apply_state(r, p));
    Array2 stress = ZTRY(forces_and_stress(false));
    ZTRY_VOID(barostat_kick(baro_, stress, p, dt_ / 2.0));
    mtk_update_momenta(p, dt_ / 2.0);
    mtk_update_positions(r, p, dt_);
    baro_.eps += dt_ * baro_.p_eps / w_;
    ZTRY_VOID(mtk_apply_state(r, p));
    stress = ZTRY(forces_and_stress(bookkeeping));
    mtk_update_momenta(p, dt_ / 2.0);
    ZTRY_VOID(barostat_kick(baro_, stress, p, dt_ / 2.0));
    nhc_integrate(p, dt_ / 2.0);
    baro_.p_eps = barostat_chain_half_step(baro_.p_eps, dt_ / 2.0);
    return mtk_apply_state(atoms_.structure.positions, p);
  }

  const MdSettings& s_;
  NativeAtoms& atoms_;
  Calculator& calc_;
  const MdFrameCallback& cb_;
  MdRng rng_;
  std::vector<double> masses_;
  double dt_ = 0.0;
  Array2 forces_;
  bool have_forces_ = false;
  std::optional<double> energy_;
  // Bussi
  std::uint64_t bussi_nf_ = 0;
  double bussi_kt_ = 0.0, bussi_c_ = 0.0, bussi_energy_ = 0.0;
  // Langevin and the chains
  double gamma_ = 0.0, kt_ = 0.0, c1_ = 0.0, c2_ = 0.0;
  double nhc_dof_ = 0.0;
  std::vector<double> q_, p_eta_;
  // MTK
  BarostatState baro_;
  double w_ = 1.0;
  std::vector<double> r_, p_xi_;
};

}  // namespace

CalcResult<MdKind> parse_md_kind(std::string_view text) {
  static const std::pair<const char*, MdKind> kinds[] = {
      {"verlet", MdKind::Verlet},       {"langevin", MdKind::Langevin},
      {"nvt_berendsen", MdKind::NvtBerendsen}, {"npt_berendsen", MdKind::NptBerendsen},
      {"bussi", MdKind::Bussi},         {"andersen", MdKind::Andersen},
      {"nose_hoover_chain_nvt", MdKind::NoseHooverChainNvt}, {"isotropic_mtk_npt", MdKind::IsotropicMtkNpt}};
  for (const auto& [name, kind] : kinds)
    if (text == name) return kind;
  return make_err(CalcError::invalid_input(
      fmt("unknown md kind {}; use \"verlet\", \"langevin\", \"nvt_berendsen\", \"npt_berendsen\", \"bussi\", "
          "\"andersen\", \"nose_hoover_chain_nvt\", or \"isotropic_mtk_npt\"",
          text)));
}

double MdRng::uniform() {
  std::uint64_t x = state;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  state = x;
  const double u = static_cast<double>((x * 0x2545F4914F6CDD1Dull) >> 11) * 0x1.0p-53;
  return std::min(std::max(u, 0x1.0p-1022), 0.9999999999999998);
}

double MdRng::gaussian() {
  const double u1 = uniform();
  const double u2 = uniform();
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(kTwoPi * u2);
}

CalcResult<void> set_cell_scaling_atoms(NativeAtoms& atoms, const Mat3& cell, const Pbc& pbc) {
  if (!atoms.structure.lattice) return make_err(invalid("cannot scale atoms without a cell"));
  Mat3 inv = atoms.structure.lattice->matrix;
  if (!invert_3x3_in_place(inv)) return make_err(invalid("cannot scale atoms from a singular cell"));
  std::vector<Vec3> r = atoms.structure.positions;
  for (auto& x : r) x = cartesian_from_fractional(fractional_from_cartesian(x, inv), cell);
  atoms.structure.positions = std::move(r);
  atoms.set_cell(cell, pbc);
  return {};
}

double propagate_thermostat_chain(ThermostatChain& c, double a, double dt) {
  if (c.n_loop == 0 || c.q.empty()) return a;
  const std::size_t m = c.q.size();
  const double ws[3] = {kSyW1, kSyW0, kSyW1};
  auto update = [&](std::size_t j, double delta) {
    if (j + 1 < m) c.p_eta[j] *= std::exp(-delta / 4.0 * c.p_eta[j + 1] / c.q[j + 1]);
    const double g = j == 0 ? a * a / c.w - c.g : c.p_eta[j - 1] * c.p_eta[j - 1] / c.q[j - 1] - c.g;
    c.p_eta[j] += delta / 2.0 * g;
    if (j + 1 < m) c.p_eta[j] *= std::exp(-delta / 4.0 * c.p_eta[j + 1] / c.q[j + 1]);
  };
  for (std::uint64_t l = 0; l < c.n_loop; ++l) {
    for (double w : ws) {
      const double delta = dt * w / static_cast<double>(c.n_loop);
      for (std::size_t j = m; j-- > 0;) update(j, delta);
      for (std::size_t j = 0; j < m; ++j) c.eta[j] += delta * c.p_eta[j] / c.q[j];
      a *= std::exp(-delta * c.p_eta[0] / c.q[0]);
      for (std::size_t j = 0; j < m; ++j) update(j, delta);
    }
  }
  return a;
}

CalcResult<void> barostat_kick(BarostatState& s, const Array2& stress, std::span<const Vec3> momenta, double half_step) {
  if (!stress.has_shape(3, 3)) return make_err(invalid(fmt("expected 3x3 stress tensor, got {}", shape_text(stress))));
  Mat3 h = s.h0;
  const double e = std::exp(s.eps);
  for (auto& row : h)
    for (double& x : row) x *= e;
  const double v = std::fabs(determinant_3x3(h));
  double k2 = 0.0;
  for (std::size_t i = 0; i < std::min(s.masses.size(), momenta.size()); ++i) k2 += dot(momenta[i], momenta[i]) / s.masses[i];
  const double trace = stress(0, 0) + stress(1, 1) + stress(2, 2);
  const double p_int = v != 0.0 ? k2 / (3.0 * v) - trace / 3.0 : -trace / 3.0;
  s.p_eps += half_step * (k2 / static_cast<double>(s.n) + 3.0 * std::exp(3.0 * s.eps) * s.v0 * (p_int - s.p_ext));
  return {};
}

void ConstraintWarnings::take(std::uint64_t step) {
  auto w = take_constraint_warning();
  if (!w) return;
  if (steps++ == 0) {
    first_step = step;
    first_message = w->message;
  }
}

CalcResult<MdRunOutcome> run_md(const MdSettings& settings, NativeAtoms& atoms, Calculator& calculator,
                                const MdFrameCallback& callback) {
  (void)take_constraint_warning();  // nothing left over from earlier work on this thread
  Loop loop(settings, atoms, calculator, callback);
  return loop.run();
}

}  // namespace zephra
