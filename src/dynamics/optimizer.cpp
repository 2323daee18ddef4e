// The native optimiser run loop and the step rules of the seven kinds.
#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <numeric>

#include "zephra/core/units.hpp"
#include "zephra/dynamics/optimizer.hpp"
#include "zephra/constraints/constraints.hpp"
#include "zephra/support/format.hpp"

namespace zephra {
namespace {

constexpr double kForceAuToEvA = units::kHartreePerBohrToEvPerAngstrom;

enum class Kind { Bfgs, Lbfgs, LbfgsLineSearch, Fire, Fire2, AbcFire, MdMin };

std::optional<Kind> parse_kind(const std::string& text) {
  if (text == "bfgs") return Kind::Bfgs;
  if (text == "lbfgs") return Kind::Lbfgs;
  if (text == "lbfgs_linesearch") return Kind::LbfgsLineSearch;
  if (text == "fire") return Kind::Fire;
  if (text == "fire2") return Kind::Fire2;
  if (text == "abcfire") return Kind::AbcFire;
  if (text == "mdmin") return Kind::MdMin;
  return std::nullopt;
}

const char* gradient_name(Kind k) {
  switch (k) {
    case Kind::Bfgs: return "BFGS gradient";
    case Kind::Lbfgs:
    case Kind::LbfgsLineSearch: return "LBFGS gradient";
    case Kind::Fire: return "FIRE gradient";
    case Kind::Fire2:
    case Kind::AbcFire: return "FIRE2 gradient";
    case Kind::MdMin: return "MDMin gradient";
  }
  return "gradient";
}

double dotv(std::span<const double> a, std::span<const double> b) {
  double s = 0.0;
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

double norm2(std::span<const double> a) { return std::sqrt(dotv(a, a)); }

bool all_finite(std::span<const double> v) {
  return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

CalcError invalid(std::string m) { return CalcError::invalid_input(std::move(m)); }

// Settings check of the step rules without a Hessian; the messages name the setting. Non-finite
// values are refused as well: a NaN threshold would never converge, a NaN step limit moves atoms
// to NaN.
CalcResult<void> check_positive(std::string_view who, std::uint64_t max_steps, double threshold, double limit,
                                std::optional<double> alpha) {
  if (max_steps == 0) return make_err(invalid(fmt("{} max_steps must be positive", who)));
  if (!(threshold > 0) || !std::isfinite(threshold)) return make_err(invalid(fmt("{} fmax must be positive", who)));
  if (!(limit > 0) || !std::isfinite(limit)) return make_err(invalid(fmt("{} maxstep must be positive", who)));
  if (alpha && (!(*alpha > 0) || !std::isfinite(*alpha)))
    return make_err(invalid(fmt("{} alpha must be positive", who)));
  return {};
}

// ---- FIRE family ------------------------------------------------------------------------------
// The FIRE and MDMin constants (dt, mixing, growth) are those of the published methods in eV, Å
// and the unit-mass time of ASE; the step is therefore formed from forces in eV/Å and gives a
// displacement in Å, converted back to Bohr for the atoms.

void fire_mix(std::vector<double>& v, std::span<const double> f, double a) {
  const double vv = dotv(v, v), ff = dotv(f, f);
  if (vv == 0.0 || ff == 0.0) return;
  const double scale = a * std::sqrt(vv) / std::sqrt(ff);
  const std::size_t n = std::min(v.size(), f.size());
  for (std::size_t i = 0; i < n; ++i) v[i] = (1.0 - a) * v[i] + scale * f[i];
}

void cap_step_norm(std::span<double> dr, double limit) {
  const double n = norm2(dr);
  if (limit < n)
    for (double& x : dr) x = x * limit / n;
}

void forces_ev(std::span<const double> g, std::vector<double>& f) {
  f.resize(g.size());
  for (std::size_t i = 0; i < g.size(); ++i) f[i] = -g[i] * kForceAuToEvA;
}

void add_angstrom_step(std::vector<double>& x, std::span<const double> dr_angstrom) {
  for (std::size_t i = 0; i < x.size(); ++i) x[i] += dr_angstrom[i] * units::kAngstromToBohr;
}

struct Step {
  double energy = 0.0;
  double fmax = 0.0;
};

class Runner {
 public:
  Runner(OptimizerRun& run, Kind kind)
      : run_(run), kind_(kind), opt_(*run.atoms, *run.calculator),
        threshold_(run.fmax / kForceAuToEvA), limit_(run.maxstep / units::kBohrToAngstrom) {
    if (run.alpha) alpha_ = *run.alpha * units::kBohrToAngstrom * units::kBohrToAngstrom / units::kHartreeToEv;
  }

  CalcResult<OptimizerOutcome> execute() {
    if (kind_ == Kind::Bfgs && run_.restart) {
      bfgs_ = ZTRY(read_bfgs_restart(*run_.restart));
      restart_read_ = true;
      ZTRY_VOID(check_restart_size());
    }
    auto outcome = run_loop();
    if (restart_read_) {
      // The restart file records the run's settings and the state reached, whatever the outcome.
      bfgs_.max_steps = run_.max_steps;
      bfgs_.fmax = threshold_;
      bfgs_.maxstep_bohr = limit_;
      if (alpha_) bfgs_.alpha = *alpha_;
      auto written = write_bfgs_restart(*run_.restart, bfgs_);
      if (!written) return make_err(std::move(written).error());
    }
    return outcome;
  }

 private:
  // A restart state must describe these atoms: 3N coordinates, forces and a 3N × 3N Hessian.
  CalcResult<void> check_restart_size() const {
    const std::size_t n3 = opt_.size();
    auto bad = [&](std::string_view what, std::size_t got) {
      return make_err(invalid(fmt("BFGS restart {} has {} values, but the atoms need {}", what, got, n3)));
    };
    if (bfgs_.pos0 && bfgs_.pos0->size() != n3) return bad("pos0", bfgs_.pos0->size());
    if (bfgs_.forces0 && bfgs_.forces0->size() != n3) return bad("forces0", bfgs_.forces0->size());
    if (bfgs_.hessian && (bfgs_.hessian->rows != n3 || bfgs_.hessian->cols != n3))
      return make_err(invalid(fmt("BFGS restart hessian is {}x{}, but the atoms need {}x{}", bfgs_.hessian->rows,
                                  bfgs_.hessian->cols, n3, n3)));
    return {};
  }

  CalcResult<void> validate() {
    switch (kind_) {
      case Kind::Fire:
      case Kind::Fire2:
      case Kind::AbcFire:
      case Kind::MdMin: return check_positive("optimizer", run_.max_steps, threshold_, limit_, std::nullopt);
      case Kind::Lbfgs:
      case Kind::LbfgsLineSearch:
        return check_positive("LBFGS", run_.max_steps, threshold_, limit_, alpha_.value_or(kDefaultBfgsAlpha));
      case Kind::Bfgs: return check_positive("BFGS", run_.max_steps, threshold_, limit_, alpha_.value_or(bfgs_.alpha));
    }
    return {};
  }

  // fmax of a gradient; a gradient with a non-finite component never converges and stops the run.
  CalcResult<double> checked_fmax(std::uint64_t step) const {
    if (!all_finite(g_))
      return make_err(invalid(fmt("optimizer gradient is not finite at step {}; the calculator returned NaN or "
                                  "infinite forces",
                                  step)));
    return max_atom_norm(g_);
  }

  CalcResult<void> report(std::uint64_t step, const Step& s) {
    if (!run_.callback) return {};
    auto r = run_.callback(step, *run_.atoms, s.energy * units::kHartreeToEv, s.fmax * kForceAuToEvA);
    if (!r) return make_err(invalid(fmt("step callback failed: {}", r.error())));
    return {};
  }

  CalcResult<OptimizerOutcome> run_loop() {
    ZTRY_VOID(validate());
    opt_.positions(x_);
    ZTRY_VOID(opt_.gradient_into(g_));
    ZTRY_VOID(check_named_length(opt_.size(), g_.size(), gradient_name(kind_)));
    double fmax = ZTRY(checked_fmax(0));
    if (fmax < threshold_) {
      const double e = ZTRY(opt_.energy());
      return OptimizerOutcome{{}, true, 0, e, fmax};
    }
    ZTRY_VOID(setup(fmax));
    Step last{};
    ConstraintWarnings warnings;
    for (std::uint64_t k = 1; k <= run_.max_steps; ++k) {
      last = ZTRY(step(k));
      warnings.take(k);
      ZTRY_VOID(report(k, last));
      if (last.fmax < threshold_) return OptimizerOutcome{warnings, true, k, last.energy, last.fmax};
    }
    const double e = ZTRY(opt_.energy());
    return OptimizerOutcome{warnings, false, run_.max_steps, e, last.fmax};
  }

  CalcResult<void> setup(double fmax) {
    switch (kind_) {
      case Kind::Bfgs:
        if (alpha_) bfgs_.alpha = *alpha_;
        if (!bfgs_.hessian) {
          const std::size_t n = opt_.size();
          ColumnMatrix h{n, n, std::vector<double>(n * n, 0.0)};
          for (std::size_t i = 0; i < n; ++i) h(i, i) = bfgs_.alpha;
          bfgs_.hessian = std::move(h);
        }
        break;
      case Kind::Lbfgs:
      case Kind::LbfgsLineSearch: lbfgs_alpha_ = alpha_.value_or(kDefaultBfgsAlpha); break;
      case Kind::Fire:
        v_.assign(opt_.size(), 0.0);
        have_v_ = true;
        dt_ = 0.1;
        a_ = 0.1;
        n_ = 0;
        e_prev_ = ZTRY(opt_.energy());
        fmax_prev_ = fmax;
        break;
      case Kind::Fire2:
      case Kind::AbcFire:
        dt_ = 0.1;
        a_ = 0.25;
        n_ = 0;
        have_v_ = false;
        break;
      case Kind::MdMin: have_v_ = false; break;
    }
    return {};
  }

  // Writes x, reads its gradient, fmax and energy.
  CalcResult<Step> evaluate(std::uint64_t k) {
    ZTRY_VOID(opt_.set_positions(x_));
    ZTRY_VOID(opt_.gradient_into(g_));
    const double fmax = ZTRY(checked_fmax(k));
    const double e = ZTRY(opt_.energy());
    return Step{e, fmax};
  }

  CalcResult<Step> step(std::uint64_t k) {
    switch (kind_) {
      case Kind::Bfgs: ZTRY_VOID(bfgs_step()); break;
      case Kind::Lbfgs: lbfgs_step(); break;
      case Kind::LbfgsLineSearch: ZTRY_VOID(lbfgs_linesearch_step()); break;
      case Kind::Fire: return fire_step(k);
      case Kind::Fire2:
      case Kind::AbcFire: ZTRY_VOID(fire2_step()); break;
      case Kind::MdMin: mdmin_step(); break;
    }
    return evaluate(k);
  }

  // ---- BFGS ----
  CalcResult<void> bfgs_step() {
    opt_.positions(x_);
    const std::size_t n = x_.size();
    std::vector<double> f(n);
    for (std::size_t i = 0; i < n; ++i) f[i] = -g_[i];
    ColumnMatrix& h = *bfgs_.hessian;
    if (bfgs_.pos0 && bfgs_.forces0) {
      std::vector<double> dpos(n), df(n);
      double largest = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        dpos[i] = x_[i] - (*bfgs_.pos0)[i];
        df[i] = f[i] - (*bfgs_.forces0)[i];
        if (std::fabs(dpos[i]) > largest) largest = std::fabs(dpos[i]);
      }
      if (largest >= 1.8897261245650619e-7) {
        const double a = dotv(dpos, df);
        std::vector<double> dg(n, 0.0);
        for (std::size_t j = 0; j < n; ++j)
          for (std::size_t i = 0; i < n; ++i) dg[i] += h(i, j) * dpos[j];
        const double b = dotv(dpos, dg);
        // A vanishing or non-finite curvature would fill the Hessian with infinities; such an
        // update carries no information, so it is skipped.
        if (a != 0.0 && b != 0.0 && std::isfinite(a) && std::isfinite(b)) {
          for (std::size_t j = 0; j < n; ++j)
            for (std::size_t i = 0; i < n; ++i) h(i, j) -= df[i] * df[j] / a + dg[i] * dg[j] / b;
        }
      }
    }
    bfgs_.pos0 = x_;
    bfgs_.forces0 = f;
    Eigen::Map<const Eigen::MatrixXd> hm(h.data.data(), static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> es(hm);
    if (es.info() != Eigen::Success)
      return make_err(invalid("BFGS Hessian eigendecomposition failed; the Hessian is not finite"));
    const Eigen::MatrixXd& V = es.eigenvectors();
    const Eigen::VectorXd& w = es.eigenvalues();
    Eigen::Map<const Eigen::VectorXd> fv(f.data(), static_cast<Eigen::Index>(n));
    Eigen::VectorXd proj = V.transpose() * fv;
    for (Eigen::Index j = 0; j < proj.size(); ++j) {
      if (w[j] == 0.0) return make_err(invalid("BFGS Hessian is singular; cannot take a step"));
      proj[j] /= std::fabs(w[j]);
    }
    Eigen::VectorXd dr = V * proj;
    std::vector<double> stepv(dr.data(), dr.data() + n);
    cap_atom_step(stepv, limit_);
    for (std::size_t i = 0; i < n; ++i) x_[i] += stepv[i];
    return {};
  }

  // ---- L-BFGS ----
  void lbfgs_push_pair() {
    if (!have_prev_) return;
    const std::size_t n = std::min(x_.size(), x_prev_.size());
    std::vector<double> s(n), y(n);
    for (std::size_t i = 0; i < n; ++i) {
      s[i] = x_[i] - x_prev_[i];
      y[i] = g_[i] - g_prev_[i];
    }
    const double sy = dotv(s, y);
    if (sy > 1e-14 && std::isfinite(sy)) {
      if (mem_s_.size() == 100) {
        mem_s_.erase(mem_s_.begin());
        mem_y_.erase(mem_y_.begin());
        mem_rho_.erase(mem_rho_.begin());
      }
      mem_s_.push_back(std::move(s));
      mem_y_.push_back(std::move(y));
      mem_rho_.push_back(1.0 / sy);
    }
  }

  std::vector<double> lbfgs_direction() const {
    std::vector<double> q(g_);
    const std::size_t m = mem_s_.size();
    std::vector<double> a(m);
    for (std::size_t k = m; k-- > 0;) {
      a[k] = mem_rho_[k] * dotv(mem_s_[k], q);
      for (std::size_t i = 0; i < q.size(); ++i) q[i] -= a[k] * mem_y_[k][i];
    }
    for (double& v : q) v /= lbfgs_alpha_;
    for (std::size_t k = 0; k < m; ++k) {
      const double beta = mem_rho_[k] * dotv(mem_y_[k], q);
      for (std::size_t i = 0; i < q.size(); ++i) q[i] += mem_s_[k][i] * (a[k] - beta);
    }
    for (double& v : q) v = -v;
    return q;
  }

  void lbfgs_step() {
    lbfgs_push_pair();
    std::vector<double> d = lbfgs_direction();
    cap_atom_step(d, limit_);
    x_prev_ = x_;
    g_prev_ = g_;
    have_prev_ = true;
    for (std::size_t i = 0; i < x_.size(); ++i) x_[i] += d[i];
  }

  CalcResult<void> lbfgs_linesearch_step() {
    lbfgs_push_pair();
    std::vector<double> d = lbfgs_direction();
    const double floor = std::sqrt(1e-10 * static_cast<double>(opt_.atoms().atom_count()));
    const double dn = norm2(d);
    if (dn <= floor && dn > 0)
      for (double& v : d) v *= floor / dn;
    double phi = ZTRY(opt_.energy());
    double derphi = dotv(g_, d);
    LineSearch ls(limit_);
    double stp = 1.0;
    std::vector<double> trial(x_.size()), gt;
    for (;;) {
      stp = ls.step(d, stp, phi, derphi);
      if (ls.task.size() < 2) break;
      if (ls.task.rfind("FG", 0) == 0) {
        for (std::size_t i = 0; i < x_.size(); ++i) trial[i] = x_[i] + stp * d[i];
        ZTRY_VOID(opt_.set_positions(trial));
        phi = ZTRY(opt_.energy());
        ZTRY_VOID(opt_.gradient_into(gt));
        derphi = dotv(gt, d);
        ls.last_step = stp;
        if (ls.no_update) break;
        continue;
      }
      if (ls.task.rfind("ERROR", 0) == 0) return make_err(invalid("LBFGS line search failed: LineSearch failed!"));
      break;
    }
    x_prev_ = x_;
    g_prev_ = g_;
    have_prev_ = true;
    for (std::size_t i = 0; i < x_.size(); ++i) x_[i] += stp * d[i];
    return {};
  }

  // ---- FIRE ----
  CalcResult<Step> fire_step(std::uint64_t k) {
    const std::vector<double> x_old = x_, g_old = g_;
    std::vector<double> f;
    forces_ev(g_, f);
    if (k > 1) {
      const double vf = dotv(f, v_);
      if (vf > 0) {
        fire_mix(v_, f, a_);
        if (n_ >= 6) {
          dt_ = std::min(1.1 * dt_, 1.0);
          a_ *= 0.99;
        }
        ++n_;
      } else {
        std::fill(v_.begin(), v_.end(), 0.0);
        n_ = 0;
        a_ = 0.1;
        dt_ *= 0.5;
      }
    }
    std::vector<double> dr(v_.size());
    for (std::size_t i = 0; i < v_.size(); ++i) {
      v_[i] += dt_ * f[i];
      dr[i] = dt_ * v_[i];
    }
    cap_step_norm(dr, run_.maxstep);
    add_angstrom_step(x_, dr);
    Step s = ZTRY(evaluate(k));
    if (s.energy > e_prev_) {
      // Uphill: backtrack along the step, halving it up to 20 times.
      std::vector<double> trial_dr = dr, trial_x(x_.size());
      bool accepted = false;
      Step accepted_step{};
      for (int t = 0; t < 20; ++t) {
        for (double& v : trial_dr) v *= 0.5;
        if (!(max_atom_norm(trial_dr) > 0)) break;
        trial_x = x_old;
        add_angstrom_step(trial_x, trial_dr);
        ZTRY_VOID(opt_.set_positions(trial_x));
        ZTRY_VOID(opt_.gradient_into(g_));
        const double e_try = ZTRY(opt_.energy());
        if (e_try < e_prev_) {
          accepted = true;
          accepted_step = Step{e_try, ZTRY(checked_fmax(k))};
          break;
        }
      }
      x_ = x_old;
      ZTRY_VOID(opt_.set_positions(x_));
      std::fill(v_.begin(), v_.end(), 0.0);
      dt_ *= 0.5;
      a_ = 0.1;
      n_ = 0;
      if (accepted) {
        x_ = trial_x;
        ZTRY_VOID(opt_.set_positions(x_));
        ZTRY_VOID(opt_.gradient_into(g_));
        s = accepted_step;
      } else {
        g_ = g_old;
        s = Step{e_prev_, fmax_prev_};
      }
    }
    e_prev_ = s.energy;
    fmax_prev_ = s.fmax;
    return s;
  }

  // ---- FIRE 2.0 and ABC-FIRE ----
  CalcResult<void> fire2_step() {
    if (!have_v_) {
      v_.assign(opt_.size(), 0.0);
      have_v_ = true;
    } else {
      std::vector<double> f;
      forces_ev(g_, f);
      const double vf = dotv(f, v_);
      if (vf > 0) {
        ++n_;
        if (n_ > 20) {
          dt_ = std::min(1.1 * dt_, 1.0);
          a_ *= 0.99;
        }
      } else {
        dt_ = std::max(0.5 * dt_, 0.002);
        std::vector<double> back(v_.size());
        for (std::size_t i = 0; i < v_.size(); ++i) back[i] = -0.5 * dt_ * v_[i];
        add_angstrom_step(x_, back);
        ZTRY_VOID(opt_.set_positions(x_));
        std::fill(v_.begin(), v_.end(), 0.0);
        ZTRY_VOID(opt_.gradient_into(g_));
        a_ = 0.25;
        n_ = 0;
      }
    }
    std::vector<double> f;
    forces_ev(g_, f);
    for (std::size_t i = 0; i < v_.size(); ++i) v_[i] += dt_ * f[i];
    std::vector<double> dr(v_.size());
    if (kind_ == Kind::Fire2) {
      fire_mix(v_, f, a_);
      for (std::size_t i = 0; i < v_.size(); ++i) dr[i] = dt_ * v_[i];
      cap_step_norm(dr, run_.maxstep);
    } else {
      const double a = std::max(a_, 1e-10);
      fire_mix(v_, f, a);
      const double bias = 1.0 - std::pow(1.0 - a, static_cast<double>(n_ + 1));
      const double bound = run_.maxstep / dt_;
      for (double& v : v_) {
        v /= bias;
        if (v > bound) v = bound;
        else if (v < -bound) v = -bound;
      }
      for (std::size_t i = 0; i < v_.size(); ++i) dr[i] = dt_ * v_[i];
    }
    add_angstrom_step(x_, dr);
    return {};
  }

  // ---- MDMin ----
  void mdmin_step() {
    std::vector<double> f;
    forces_ev(g_, f);
    if (!have_v_) {
      v_.assign(opt_.size(), 0.0);
      have_v_ = true;
    } else {
      for (std::size_t i = 0; i < v_.size(); ++i) v_[i] += 0.1 * f[i];
      const double vf = dotv(v_, f);
      const double ff = dotv(f, f);
      if (vf < 0) std::fill(v_.begin(), v_.end(), 0.0);
      else if (ff > 0)
        for (std::size_t i = 0; i < v_.size(); ++i) v_[i] = f[i] * vf / ff;
    }
    std::vector<double> dr(v_.size());
    for (std::size_t i = 0; i < v_.size(); ++i) {
      v_[i] += 0.1 * f[i];
      dr[i] = 0.2 * v_[i];
    }
    cap_atom_step(dr, run_.maxstep);
    add_angstrom_step(x_, dr);
  }

  OptimizerRun& run_;
  Kind kind_;
  AtomsOptimizable opt_;
  double threshold_;
  double limit_;
  std::optional<double> alpha_;
  std::vector<double> x_, g_;
  // BFGS
  BfgsState bfgs_;
  bool restart_read_ = false;
  // L-BFGS
  double lbfgs_alpha_ = kDefaultBfgsAlpha;
  std::vector<std::vector<double>> mem_s_, mem_y_;
  std::vector<double> mem_rho_;
  std::vector<double> x_prev_, g_prev_;
  bool have_prev_ = false;
  // FIRE family (velocities in Å per unit time, forces in eV/Å)
  std::vector<double> v_;
  bool have_v_ = false;
  double dt_ = 0.1, a_ = 0.1;
  std::uint64_t n_ = 0;
  double e_prev_ = 0.0, fmax_prev_ = 0.0;
};

}  // namespace

void cap_atom_step(std::span<double> step, double limit) {
  const double largest = max_atom_norm(step);
  if (limit <= largest) {
    const double s = limit / largest;
    for (double& x : step) x *= s;
  }
}

CalcResult<OptimizerOutcome> run_optimizer(OptimizerRun run) {
  const auto kind = parse_kind(run.kind);
  if (!kind)
    return make_err(invalid(fmt("unknown optimizer kind {}; use \"bfgs\", \"lbfgs\", \"lbfgs_linesearch\", "
                                "\"fire\", \"fire2\", \"abcfire\", or \"mdmin\"",
                                quote(run.kind))));
  if (!run.atoms || !run.calculator) return make_err(invalid("optimizer run needs atoms and a calculator"));
  (void)take_constraint_warning();  // nothing left over from earlier work on this thread
  Runner runner(run, *kind);
  return runner.execute();
}

}  // namespace zephra
