#include "zephra/calculators/lennard_jones.hpp"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "parallel_ranges.hpp"
#include "zephra/support/pool_threads.hpp"
#include "zephra/support/format.hpp"
#include "zephra/core/native_atoms.hpp"
#include "zephra/core/units.hpp"

namespace zephra {

namespace {

using V3 = std::array<double, 3>;
using M3 = std::array<V3, 3>;

constexpr std::size_t kRowGrain = 64;

CalcError invalid(std::string m) { return CalcError::invalid_input(std::move(m)); }

CalcError coincident_atoms(std::size_t i, std::size_t j) {
  const auto [a, b] = std::minmax(i, j);
  return invalid(fmt("Lennard-Jones atoms {} and {} coincide (distance 0 within the cut-off)", a, b));
}

bool any_periodic(const std::array<bool, 3>& pbc) { return pbc[0] || pbc[1] || pbc[2]; }

double triple_product(const M3& l) {
  return l[0][0] * (l[1][1] * l[2][2] - l[1][2] * l[2][1]) + l[0][1] * (l[1][2] * l[2][0] - l[1][0] * l[2][2]) +
         l[0][2] * (l[1][0] * l[2][1] - l[1][1] * l[2][0]);
}

CalcResult<void> validate_structure(const LjStructureView& s) {
  if (!s.lattice && any_periodic(s.pbc)) return make_err(invalid("periodic Lennard-Jones calculation requires a cell"));
  if (s.lattice)
    for (const auto& row : *s.lattice)
      for (double x : row)
        if (!std::isfinite(x)) return make_err(invalid("Lennard-Jones cell must be finite"));
  std::atomic<bool> finite{true};
  for_atom_ranges(s.positions.size(), [&](std::size_t begin, std::size_t end) {
    bool ok = true;
    for (std::size_t i = begin; i < end; ++i) {
      const auto& r = s.positions[i];
      ok &= std::isfinite(r[0]) && std::isfinite(r[1]) && std::isfinite(r[2]);
    }
    if (!ok) finite.store(false, std::memory_order_relaxed);
  });
  if (!finite.load()) return make_err(invalid("Lennard-Jones positions must be finite"));
  return {};
}

// A worker of the threaded loop writes into a private buffer as long as the system, but clears
// and later sums only the pages of 64 atoms it has touched in this evaluation: a page counts as
// touched when its stamp equals the evaluation's number.
constexpr unsigned kPageShift = 6;
constexpr std::size_t kPage = std::size_t{1} << kPageShift;

// Accumulators of the serial loop (straight into the output, no stamps) or of one worker.
struct Sink {
  double* forces = nullptr;    // 3n
  double* per_atom = nullptr;  // n
  std::uint32_t* stamp = nullptr;
  std::uint32_t pass = 0;
  std::size_t atoms = 0;
  double energy = 0.0;
  std::array<double, 9> virial{};
  // The first pair found at distance zero (an atom on another, or on another's image): the pair
  // term is infinite there, so the evaluation is refused instead of leaving the pair out.
  std::size_t coincident_i = kNone, coincident_j = kNone;
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  // Clears page p of the buffers the first time this evaluation touches it.
  void touch(std::size_t p, bool forces_on, bool per_atom_on) {
    if (stamp[p] == pass) return;
    stamp[p] = pass;
    const std::size_t first = p << kPageShift, last = std::min(atoms, first + kPage);
    if (forces_on) std::fill(forces + 3 * first, forces + 3 * last, 0.0);
    if (per_atom_on) std::fill(per_atom + first, per_atom + last, 0.0);
  }
};

struct PairLoop {
  const double* pos;  // 3n, positions less the wrapped whole cells
  const std::uint32_t* rows;
  const std::uint32_t* nbr;
  const std::uint8_t* packed;
  const std::array<std::int16_t, 3>* wide;
  std::array<V3, 27> table;  // m · L of every packed code
  M3 lattice;
  LjPairTerm term;

  template <bool E, bool PA, bool F, bool V, bool Packed, bool Stamped>
  void run(std::size_t begin, std::size_t end, Sink& sink) const {
    const double cut2 = term.cutoff2;
    double energy = 0.0;
    std::array<double, 9> w{};
    for (std::size_t i = begin; i < end; ++i) {
      const double xi = pos[3 * i], yi = pos[3 * i + 1], zi = pos[3 * i + 2];
      double fxi = 0.0, fyi = 0.0, fzi = 0.0, ei = 0.0;
      for (std::uint32_t e = rows[i]; e < rows[i + 1]; ++e) {
        const std::uint32_t j = nbr[e];
        V3 t;
        if constexpr (Packed) {
          t = table[packed[e]];
        } else {
          const double mx = wide[e][0], my = wide[e][1], mz = wide[e][2];
          t = {mx * lattice[0][0] + my * lattice[1][0] + mz * lattice[2][0],
               mx * lattice[0][1] + my * lattice[1][1] + mz * lattice[2][1],
               mx * lattice[0][2] + my * lattice[1][2] + mz * lattice[2][2]};
        }
        const double dx = pos[3 * j] - xi + t[0];
        const double dy = pos[3 * j + 1] - yi + t[1];
        const double dz = pos[3 * j + 2] - zi + t[2];
        const double r2 = dx * dx + dy * dy + dz * dz;
        // A pair exactly at the cut-off counts; coincident atoms are recorded and refused.
        if (!(r2 > 0.0 && r2 <= cut2)) {
          if (r2 == 0.0 && sink.coincident_i == Sink::kNone) {
            sink.coincident_i = i;
            sink.coincident_j = j;
          }
          continue;
        }
        if constexpr (Stamped) sink.touch(j >> kPageShift, F, PA);
        double u, g;
        term(r2, u, g);
        if constexpr (F) {
          const double fx = g * dx, fy = g * dy, fz = g * dz;
          fxi += fx;
          fyi += fy;
          fzi += fz;
          sink.forces[3 * j] -= fx;
          sink.forces[3 * j + 1] -= fy;
          sink.forces[3 * j + 2] -= fz;
        }
        if constexpr (V) {
          w[0] += g * dx * dx; w[1] += g * dx * dy; w[2] += g * dx * dz;
          w[3] += g * dy * dx; w[4] += g * dy * dy; w[5] += g * dy * dz;
          w[6] += g * dz * dx; w[7] += g * dz * dy; w[8] += g * dz * dz;
        }
        if constexpr (E) {
          energy += u;
          if constexpr (PA) {
            ei += 0.5 * u;
            sink.per_atom[j] += 0.5 * u;
          }
        }
      }
      if constexpr (Stamped) sink.touch(i >> kPageShift, F, PA);
      if constexpr (F) {
        sink.forces[3 * i] += fxi;
        sink.forces[3 * i + 1] += fyi;
        sink.forces[3 * i + 2] += fzi;
      }
      if constexpr (PA) sink.per_atom[i] += ei;
    }
    sink.energy += energy;
    for (int k = 0; k < 9; ++k) sink.virial[k] += w[k];
  }

  template <bool E, bool PA, bool F, bool V>
  void dispatch_encoding(bool packed_codes, std::size_t b, std::size_t e, Sink& s) const {
    if (s.stamp) {
      if (packed_codes) run<E, PA, F, V, true, true>(b, e, s);
      else run<E, PA, F, V, false, true>(b, e, s);
    } else {
      if (packed_codes) run<E, PA, F, V, true, false>(b, e, s);
      else run<E, PA, F, V, false, false>(b, e, s);
    }
  }

  void rows_range(const LjWants& w, bool packed_codes, std::size_t b, std::size_t e, Sink& s) const {
    const bool f = w.forces;
    if (w.energy && w.per_atom) {
      if (f && w.virial) dispatch_encoding<true, true, true, true>(packed_codes, b, e, s);
      else if (f) dispatch_encoding<true, true, true, false>(packed_codes, b, e, s);
      else if (w.virial) dispatch_encoding<true, true, false, true>(packed_codes, b, e, s);
      else dispatch_encoding<true, true, false, false>(packed_codes, b, e, s);
    } else if (w.energy) {
      if (f && w.virial) dispatch_encoding<true, false, true, true>(packed_codes, b, e, s);
      else if (f) dispatch_encoding<true, false, true, false>(packed_codes, b, e, s);
      else if (w.virial) dispatch_encoding<true, false, false, true>(packed_codes, b, e, s);
      else dispatch_encoding<true, false, false, false>(packed_codes, b, e, s);
    } else {
      if (f && w.virial) dispatch_encoding<false, false, true, true>(packed_codes, b, e, s);
      else if (f) dispatch_encoding<false, false, true, false>(packed_codes, b, e, s);
      else if (w.virial) dispatch_encoding<false, false, false, true>(packed_codes, b, e, s);
      else dispatch_encoding<false, false, false, false>(packed_codes, b, e, s);
    }
  }
};

}  // namespace

// Buffers of the threaded loop, one per worker, kept between evaluations. Workers take ranges of
// rows from the pool's recursive splitting, so each keeps mostly to a neighbourhood of atoms and
// touches a few times its own share of pages rather than the whole system.
struct LjWorkspace {
  struct Local {
    std::vector<double> forces, per_atom;
    std::vector<std::uint32_t> stamp;  // per page
    std::uint32_t pass = 0;            // the last evaluation this worker joined
    Sink sink;
  };
  tbb::enumerable_thread_specific<Local> locals;
  std::uint32_t pass = 0;
  std::size_t atoms = 0;
  std::size_t last_workers = 0;
  // An arena of the user's thread limit when it is below what the caller's arena offers.
  std::unique_ptr<tbb::task_arena> arena;
  std::size_t arena_threads = 0;
};

LjEngine::LjEngine(const LjParameters& p) : params_(p), workspace_(std::make_unique<LjWorkspace>()) {}
LjEngine::~LjEngine() = default;

LjParameters LjParameters::from_user_units(double epsilon_ev, double sigma_angstrom, std::optional<double> rc_angstrom,
                                           bool shift) {
  LjParameters p;
  p.epsilon = epsilon_ev / units::kHartreeToEv;
  p.sigma = sigma_angstrom * units::kAngstromToBohr;
  p.cutoff = rc_angstrom ? *rc_angstrom * units::kAngstromToBohr : 2.5 * p.sigma;
  p.skin = 0.3 * p.sigma;
  p.shift = shift;
  return p;
}

CalcResult<void> LjParameters::validate() const {
  if (!std::isfinite(epsilon) || epsilon < 0.0) return make_err(invalid("Lennard-Jones epsilon must be finite and non-negative"));
  if (!std::isfinite(sigma) || !(sigma > 0.0)) return make_err(invalid("Lennard-Jones sigma must be positive and finite"));
  if (!std::isfinite(cutoff) || !(cutoff > 0.0)) return make_err(invalid("Lennard-Jones cutoff must be positive and finite"));
  if (!std::isfinite(skin) || !(skin > 0.0)) return make_err(invalid("Lennard-Jones neighbor skin must be positive and finite"));
  return {};
}

LjPairTerm::LjPairTerm(const LjParameters& p) {
  const double s6 = p.sigma * p.sigma * p.sigma * p.sigma * p.sigma * p.sigma;
  const double s12 = s6 * s6;
  e12 = 4.0 * p.epsilon * s12;
  e6 = 4.0 * p.epsilon * s6;
  f6 = 24.0 * p.epsilon * s6;
  f12 = 48.0 * p.epsilon * s12;
  if (p.shift) {
    const double sr = p.sigma / p.cutoff;
    const double sr6 = sr * sr * sr * sr * sr * sr;
    ecut = 4.0 * p.epsilon * (sr6 * sr6 - sr6);
  }
  cutoff2 = p.cutoff * p.cutoff;
}

std::size_t LjEngine::last_worker_count() const { return workspace_->last_workers; }

CalcResult<void> LjEngine::evaluate(const LjStructureView& s, const LjWants& wants, LjOutput& out, double* forces) {
  const std::size_t limit = pool_thread_limit();
  const int offered = tbb::this_task_arena::max_concurrency();
  if (offered <= 0 || limit >= static_cast<std::size_t>(offered)) return evaluate_here(s, wants, out, forces);
  LjWorkspace& ws = *workspace_;
  if (!ws.arena || ws.arena_threads != limit) {
    ws.arena = std::make_unique<tbb::task_arena>(static_cast<int>(limit));
    ws.arena_threads = limit;
  }
  CalcResult<void> result;
  ws.arena->execute([&] { result = evaluate_here(s, wants, out, forces); });
  return result;
}

CalcResult<void> LjEngine::evaluate_here(const LjStructureView& s, const LjWants& wants, LjOutput& out, double* forces) {
  workspace_->last_workers = 1;
  ZTRY_VOID(params_.validate());
  ZTRY_VOID(validate_structure(s));
  ZTRY_VOID(cache_.update(s, params_.cutoff, params_.skin));

  const std::size_t n = s.positions.size();
  out.energy = 0.0;
  out.virial.fill(0.0);
  if (wants.per_atom) out.per_atom.assign(n, 0.0);
  else out.per_atom.clear();
  if (n == 0) return {};

  PairLoop loop{nullptr, cache_.row_offsets().data(), cache_.neighbours().data(), cache_.packed_shifts().data(),
                cache_.wide_shifts().data(), {}, {}, LjPairTerm(params_)};
  if (s.lattice) loop.lattice = *s.lattice;
  for (int c = 0; c < 27; ++c) {
    const auto& m = kPackedShifts[c];
    for (int k = 0; k < 3; ++k)
      loop.table[c][k] = m[0] * loop.lattice[0][k] + m[1] * loop.lattice[1][k] + m[2] * loop.lattice[2][k];
  }
  // d = r_j − r_i + (m + s_i − s_j) · L, evaluated as (r_j − s_j·L) − (r_i − s_i·L) + m·L.
  if (cache_.no_wrap() || !s.lattice) {
    loop.pos = s.positions.empty() ? nullptr : s.positions[0].data();
  } else {
    unwrapped_.resize(n);
    const auto wrap = cache_.wrap_offsets();
    for_atom_ranges(n, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i)
        for (int k = 0; k < 3; ++k)
          unwrapped_[i][k] = s.positions[i][k] - (wrap[i][0] * loop.lattice[0][k] + wrap[i][1] * loop.lattice[1][k] +
                                                  wrap[i][2] * loop.lattice[2][k]);
    });
    loop.pos = unwrapped_[0].data();
  }
  const bool packed = cache_.encoding() == ShiftEncoding::Packed;
  LjWants w = wants;
  w.forces = forces != nullptr;

  const bool parallel = n >= kParallelAtoms && tbb::this_task_arena::max_concurrency() > 1;
  if (!parallel) {
    Sink sink{forces, wants.per_atom ? out.per_atom.data() : nullptr, nullptr, 0, n, 0.0, {}};
    loop.rows_range(w, packed, 0, n, sink);
    if (sink.coincident_i != Sink::kNone) return make_err(coincident_atoms(sink.coincident_i, sink.coincident_j));
    out.energy = sink.energy;
    out.virial = sink.virial;
    return {};
  }

  LjWorkspace& ws = *workspace_;
  const std::size_t pages = (n + kPage - 1) >> kPageShift;
  if (ws.atoms != n || ws.pass == std::numeric_limits<std::uint32_t>::max()) {
    // New size, or the evaluation counter is about to wrap: start every stamp afresh.
    for (LjWorkspace::Local& l : ws.locals) {
      l.stamp.assign(pages, 0);
      l.pass = 0;
    }
    ws.atoms = n;
    ws.pass = 0;
  }
  const std::uint32_t pass = ++ws.pass;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kRowGrain), [&](const tbb::blocked_range<std::size_t>& r) {
    LjWorkspace::Local& l = ws.locals.local();
    if (l.pass != pass) {
      l.pass = pass;
      if (l.stamp.size() != pages) l.stamp.assign(pages, 0);
      if (w.forces && l.forces.size() != 3 * n) l.forces.assign(3 * n, 0.0);
      if (w.per_atom && l.per_atom.size() != n) l.per_atom.assign(n, 0.0);
      l.sink = Sink{l.forces.data(), l.per_atom.data(), l.stamp.data(), pass, n, 0.0, {}};
    }
    loop.rows_range(w, packed, r.begin(), r.end(), l.sink);
  });
  std::vector<const LjWorkspace::Local*> joined;
  for (const LjWorkspace::Local& l : ws.locals)
    if (l.pass == pass && l.sink.coincident_i != Sink::kNone)
      return make_err(coincident_atoms(l.sink.coincident_i, l.sink.coincident_j));
  for (const LjWorkspace::Local& l : ws.locals)
    if (l.pass == pass) {
      joined.push_back(&l);
      out.energy += l.sink.energy;
      for (int k = 0; k < 9; ++k) out.virial[k] += l.sink.virial[k];
    }
  ws.last_workers = joined.size();
  if (w.forces || w.per_atom) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pages, 8), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t p = r.begin(); p != r.end(); ++p) {
        const std::size_t first = p << kPageShift, last = std::min(n, first + kPage);
        for (const LjWorkspace::Local* l : joined) {
          if (l->stamp[p] != pass) continue;
          if (w.forces)
            for (std::size_t k = 3 * first; k < 3 * last; ++k) forces[k] += l->forces[k];
          if (w.per_atom)
            for (std::size_t k = first; k < last; ++k) out.per_atom[k] += l->per_atom[k];
        }
      }
    });
  }
  return {};
}

CalcResult<void> lj_check_request(const LjStructureView& s, std::span<const std::string> names) {
  bool stress = false;
  for (const std::string& name : names) {
    if (name == "stress") stress = true;
    else if (name != "energy" && name != "forces" && name != "gradient") return make_err(CalcError::property_unavailable(name));
  }
  if (names.empty()) return {};
  if (!s.lattice && any_periodic(s.pbc)) return make_err(invalid("periodic Lennard-Jones calculation requires a cell"));
  if (stress) {
    if (!s.lattice) return make_err(invalid("Lennard-Jones stress requires a cell; a molecule has no volume to divide by"));
    const double det = triple_product(*s.lattice);
    if (!std::isfinite(det) || std::fabs(det) == 0.0)
      return make_err(invalid("Lennard-Jones stress requires a positive finite cell volume"));
  }
  return {};
}

LjStructureView lj_view(const NativeAtoms& atoms) {
  const auto& st = atoms.structure;
  return LjStructureView{std::span<const std::array<double, 3>>(st.positions), st.lattice ? &st.lattice->matrix : nullptr,
                         atoms.pbc};
}

std::vector<std::string> LennardJonesCalculator::implemented_properties() const {
  return {"energy", "forces", "gradient", "stress"};
}

CalcResult<void> LennardJonesCalculator::check_request(const NativeAtoms& atoms, std::span<const std::string> names) {
  return lj_check_request(lj_view(atoms), names);
}

CalcResult<CalcResults> LennardJonesCalculator::calculate(const NativeAtoms& atoms, std::span<const std::string> names) {
  const LjStructureView view = lj_view(atoms);
  ZTRY_VOID(lj_check_request(view, names));
  bool want_energy = false, want_forces = false, want_gradient = false, want_stress = false;
  for (const std::string& name : names) {
    want_energy |= name == "energy";
    want_forces |= name == "forces";
    want_gradient |= name == "gradient";
    want_stress |= name == "stress";
  }
  const std::size_t n = view.positions.size();
  Array2 forces;
  if (want_forces || want_gradient || want_stress) forces = Array2::zeros(n, 3);
  LjOutput out;
  const LjWants wants{want_energy, want_energy, want_forces || want_gradient || want_stress, want_stress};
  ZTRY_VOID(engine_.evaluate(view, wants, out, wants.forces ? forces.data.data() : nullptr));

  CalcResults r;
  r.energy = want_energy ? out.energy : 0.0;
  r.energy_term_a = r.energy;
  r.energy_term_b = 0.0;
  if (want_energy) r.energy_terms = std::move(out.per_atom);
  if (want_gradient) {
    Array2 g = forces;
    for (double& x : g.data) x = -x;
    r.gradient = std::move(g);
  }
  if (want_stress) {
    const double volume = std::fabs(triple_product(*view.lattice));
    Array2 s = Array2::zeros(3, 3);
    for (int k = 0; k < 9; ++k) s.data[k] = out.virial[k] / volume;
    r.stress = std::move(s);
  }
  if (want_forces) r.forces = std::move(forces);
  return r;
}

CalcResult<Array2> LennardJonesCalculator::forces(const NativeAtoms& atoms) {
  Array2 f = Array2::zeros(atoms.atom_count(), 3);
  ZTRY_VOID(forces_into(atoms, f));
  return f;
}

CalcResult<void> LennardJonesCalculator::forces_into(const NativeAtoms& atoms, Array2& out) {
  ZTRY_VOID(engine_.parameters().validate());
  prepare_force_buffer(out, atoms.atom_count());
  LjOutput scratch;
  return engine_.evaluate(lj_view(atoms), LjWants{false, false, true, false}, scratch, out.data.data());
}

CalcResult<double> LennardJonesCalculator::energy_and_forces_into(const NativeAtoms& atoms, Array2& out) {
  ZTRY_VOID(engine_.parameters().validate());
  prepare_force_buffer(out, atoms.atom_count());
  LjOutput result;
  ZTRY_VOID(engine_.evaluate(lj_view(atoms), LjWants{true, false, true, false}, result, out.data.data()));
  return result.energy;
}

}  // namespace zephra
