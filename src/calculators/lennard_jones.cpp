#include "zephra/calculators/lennard_jones.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <span>

#include "parallel_ranges.hpp"
#include "zephra/core/native_atoms.hpp"
#include "zephra/core/units.hpp"

namespace zephra {

namespace {

using V3 = std::array<double, 3>;
using M3 = std::array<V3, 3>;

constexpr std::size_t kRowGrain = 64;

CalcError invalid(std::string m) { return CalcError::invalid_input(std::move(m)); }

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

// Threaded blocks write into buffers that hold only the pages of 64 atoms the block touches.
constexpr unsigned kPageShift = 6;
constexpr std::size_t kPage = std::size_t{1} << kPageShift;

// Accumulators of one block of rows. The serial loop writes straight into the output (no page
// map); a block of the threaded loop writes into its own buffer, where atom a sits at
// slot[a / 64] · 64 + a % 64.
struct Sink {
  double* forces = nullptr;    // 3 per atom
  double* per_atom = nullptr;  // 1 per atom
  const std::int32_t* slot = nullptr;
  double energy = 0.0;
  std::array<double, 9> virial{};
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

  template <bool E, bool PA, bool F, bool V, bool Packed, bool Paged>
  void run(std::size_t begin, std::size_t end, Sink& sink) const {
    const double cut2 = term.cutoff2;
    const std::int32_t* slot = sink.slot;
    const auto at = [slot](std::size_t a) -> std::size_t {
      if constexpr (Paged) return (static_cast<std::size_t>(slot[a >> kPageShift]) << kPageShift) | (a & (kPage - 1));
      else return a;
    };
    double energy = 0.0;
    std::array<double, 9> w{};
    for (std::size_t i = begin; i < end; ++i) {
      const double xi = pos[3 * i], yi = pos[3 * i + 1], zi = pos[3 * i + 2];
      double fxi = 0.0, fyi = 0.0, fzi = 0.0, ei = 0.0;
      for (std::uint32_t e = rows[i]; e < rows[i + 1]; ++e) {
        const std::uint32_t j = nbr[e];
        const std::size_t jj = at(j);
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
        // Coincident atoms are skipped; a pair exactly at the cut-off counts.
        if (!(r2 > 0.0 && r2 <= cut2)) continue;
        double u, g;
        term(r2, u, g);
        if constexpr (F) {
          const double fx = g * dx, fy = g * dy, fz = g * dz;
          fxi += fx;
          fyi += fy;
          fzi += fz;
          sink.forces[3 * jj] -= fx;
          sink.forces[3 * jj + 1] -= fy;
          sink.forces[3 * jj + 2] -= fz;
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
            sink.per_atom[jj] += 0.5 * u;
          }
        }
      }
      const std::size_t ii = at(i);
      if constexpr (F) {
        sink.forces[3 * ii] += fxi;
        sink.forces[3 * ii + 1] += fyi;
        sink.forces[3 * ii + 2] += fzi;
      }
      if constexpr (PA) sink.per_atom[ii] += ei;
    }
    sink.energy += energy;
    for (int k = 0; k < 9; ++k) sink.virial[k] += w[k];
  }

  template <bool E, bool PA, bool F, bool V>
  void dispatch_encoding(bool packed_codes, std::size_t b, std::size_t e, Sink& s) const {
    if (s.slot) {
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

// The threaded loop cuts the rows into one contiguous block per worker, balanced by pair count.
// The half list writes to both partners of a pair, so blocks cannot share an output; each block
// owns a buffer over just the pages its rows and their partners fall in, which for spatially
// ordered atoms is a few times its own rows rather than the whole system. The layout follows the
// neighbour list and is remade only when the list is rebuilt or the worker count changes; the
// per-page sums run block by block in a fixed order, so a given worker count always gives the
// same bits.
struct LjWorkspace {
  std::uint64_t build = 0;
  std::size_t atoms = 0;
  std::size_t blocks = 0;
  std::size_t pages = 0;
  std::vector<std::size_t> row_begin;  // blocks + 1
  std::vector<std::int32_t> slot;      // blocks × pages: slot of a page in the block's buffer, or −1
  std::vector<std::size_t> used_pages;  // per block
  struct Block {
    std::vector<double> forces, per_atom;
    Sink sink;
  };
  std::vector<Block> block;

  bool current(std::uint64_t b, std::size_t n, std::size_t nb) const { return blocks != 0 && build == b && atoms == n && blocks == nb; }
  void lay_out(std::span<const std::uint32_t> rows, std::span<const std::uint32_t> nbr, std::uint64_t b, std::size_t nb);
};

void LjWorkspace::lay_out(std::span<const std::uint32_t> rows, std::span<const std::uint32_t> nbr, std::uint64_t b,
                          std::size_t nb) {
  const std::size_t n = rows.size() - 1;
  build = b;
  atoms = n;
  blocks = nb;
  pages = (n + kPage - 1) >> kPageShift;
  // Row r carries rows[r] + r units of work before it (its pairs plus a unit per row).
  row_begin.assign(nb + 1, n);
  row_begin[0] = 0;
  const double total = static_cast<double>(rows[n]) + static_cast<double>(n);
  for (std::size_t t = 1; t < nb; ++t) {
    const double target = total * static_cast<double>(t) / static_cast<double>(nb);
    std::size_t lo = row_begin[t - 1], hi = n;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (static_cast<double>(rows[mid]) + static_cast<double>(mid) < target) lo = mid + 1;
      else hi = mid;
    }
    row_begin[t] = lo;
  }
  slot.assign(nb * pages, -1);
  used_pages.assign(nb, 0);
  block.resize(nb);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, nb, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t t = r.begin(); t != r.end(); ++t) {
      std::int32_t* s = slot.data() + t * pages;
      const std::size_t first = row_begin[t], last = row_begin[t + 1];
      if (first == last) continue;
      for (std::size_t p = first >> kPageShift; p <= (last - 1) >> kPageShift; ++p) s[p] = 0;
      for (std::uint32_t e = rows[first]; e < rows[last]; ++e) s[nbr[e] >> kPageShift] = 0;
      std::int32_t next = 0;
      for (std::size_t p = 0; p < pages; ++p)
        if (s[p] == 0) s[p] = next++;
      used_pages[t] = static_cast<std::size_t>(next);
    }
  }, tbb::simple_partitioner());
}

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

CalcResult<void> LjEngine::evaluate(const LjStructureView& s, const LjWants& wants, LjOutput& out, double* forces) {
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
    Sink sink{forces, wants.per_atom ? out.per_atom.data() : nullptr, nullptr, 0.0, {}};
    loop.rows_range(w, packed, 0, n, sink);
    out.energy = sink.energy;
    out.virial = sink.virial;
    return {};
  }

  LjWorkspace& ws = *workspace_;
  const std::size_t blocks = std::min<std::size_t>(static_cast<std::size_t>(tbb::this_task_arena::max_concurrency()),
                                                   std::max<std::size_t>(n / 256, 1));
  if (!ws.current(cache_.build_count(), n, blocks)) ws.lay_out(cache_.row_offsets(), cache_.neighbours(), cache_.build_count(), blocks);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, blocks, 1), [&](const tbb::blocked_range<std::size_t>& r) {
    for (std::size_t t = r.begin(); t != r.end(); ++t) {
      LjWorkspace::Block& b = ws.block[t];
      const std::size_t span = ws.used_pages[t] << kPageShift;
      if (w.forces) b.forces.assign(3 * span, 0.0);
      if (w.per_atom) b.per_atom.assign(span, 0.0);
      b.sink = Sink{b.forces.data(), b.per_atom.data(), ws.slot.data() + t * ws.pages, 0.0, {}};
      loop.rows_range(w, packed, ws.row_begin[t], ws.row_begin[t + 1], b.sink);
    }
  }, tbb::simple_partitioner());
  for (std::size_t t = 0; t < blocks; ++t) {
    out.energy += ws.block[t].sink.energy;
    for (int k = 0; k < 9; ++k) out.virial[k] += ws.block[t].sink.virial[k];
  }
  if (w.forces || w.per_atom) {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, ws.pages, 16), [&](const tbb::blocked_range<std::size_t>& r) {
      for (std::size_t p = r.begin(); p != r.end(); ++p) {
        const std::size_t first = p << kPageShift, count = std::min(kPage, n - first);
        for (std::size_t t = 0; t < blocks; ++t) {
          const std::int32_t sl = ws.slot[t * ws.pages + p];
          if (sl < 0) continue;
          const std::size_t base = static_cast<std::size_t>(sl) << kPageShift;
          if (w.forces) {
            const double* src = ws.block[t].forces.data() + 3 * base;
            double* dst = forces + 3 * first;
            for (std::size_t k = 0; k < 3 * count; ++k) dst[k] += src[k];
          }
          if (w.per_atom) {
            const double* src = ws.block[t].per_atom.data() + base;
            double* dst = out.per_atom.data() + first;
            for (std::size_t k = 0; k < count; ++k) dst[k] += src[k];
          }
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
