// The streamed route: slabs of plan rows integrated by parallel workers, most expensive first,
// each worker owning its packed Vxc accumulators; the calling thread adds the workers' results in
// worker order and unpacks the symmetric Vxc.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <unistd.h>

#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "zephra/linalg/threads.hpp"
#include "zephra/qc/xc/numint.hpp"
#include "zephra/support/checked.hpp"
#include "zephra/support/format.hpp"

namespace zephra::qc {
namespace {

EngineError invalid(std::string m) { return EngineError::invalid_input(std::move(m)); }

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// What one spin of a call integrates: the sparse density matrix, or the scaled occupied
// coefficients of the orbital route.
struct SpinDensity {
  DensityRoute route = DensityRoute::SparseDensityMatrix;
  const ByteTable* pair_mask = nullptr;
  linalg::ConstMatView dm;
  linalg::Matrix c_pos, c_neg;
};

struct RouteContext {
  const StreamedInputs* in;
  const RaggedAoSchedule* schedule;
  std::vector<std::size_t> order;
  std::vector<SpinDensity> spins;
};

struct SpinAccumulator {
  std::vector<double> packed;
  VxcRunWorkspace ws;
  double nelec = 0.0;
};

struct WorkerState {
  std::vector<SpinAccumulator> spins;
  PbeXcContext pbe;
  RaggedAoSegments segments;
  AoBlockWorkspace ao_ws{0};
  StreamedStats stats;
  double exc = 0.0;
};

WorkerState make_worker(const RouteContext& rc, const RaggedScratchSizes& sizes) {
  WorkerState w;
  w.spins.resize(rc.spins.size());
  for (auto& s : w.spins) {
    s.packed.assign(sizes.packed, 0.0);
    s.ws.weighted.reserve(sizes.mixed);
    s.ws.values.reserve(sizes.mixed);
    s.ws.compact.reserve(sizes.compact);
    s.ws.tau_weighted.reserve(sizes.tau_scratch);
  }
  if (!rc.in->functional.is_mgga()) w.pbe.variant = rc.in->functional.variant();
  w.ao_ws = AoBlockWorkspace(rc.in->basis->atom_positions.size());
  return w;
}

// ||D v - C+ (C+^T v) + C- (C-^T v)|| <= 1e-10 ||D v|| for one fixed pseudo-random v: the orbitals
// the density was tagged with still reproduce it (damping or extrapolation after tagging would not).
bool orbitals_reproduce_density(linalg::ConstMatView dm, const linalg::Matrix& cp, const linalg::Matrix& cn) {
  const std::size_t n = dm.rows;
  std::mt19937_64 gen(0x5eed2026);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> v(n), r(n, 0.0);
  for (auto& x : v) x = u(gen);
  double dv2 = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double s = 0.0;
    for (std::size_t j = 0; j < n; ++j) s += dm(i, j) * v[j];
    r[i] = s;
    dv2 += s * s;
  }
  auto subtract = [&](const linalg::Matrix& c, double sign) {
    for (std::size_t k = 0; k < c.cols; ++k) {
      double t = 0.0;
      for (std::size_t j = 0; j < n; ++j) t += c(j, k) * v[j];
      for (std::size_t i = 0; i < n; ++i) r[i] -= sign * c(i, k) * t;
    }
  };
  subtract(cp, 1.0);
  subtract(cn, -1.0);
  double e2 = 0.0;
  for (double x : r) e2 += x * x;
  return std::sqrt(e2) <= 1e-10 * std::sqrt(dv2);
}

GridResult<SpinDensity> prepare_spin(const StreamedInputs& in, const RaggedDensityOverlay& ov, const DensityBlocks& d,
                                     std::size_t s, bool unrestricted) {
  SpinDensity sd;
  sd.pair_mask = &ov.pair_mask;
  sd.dm = d.blocks[s].view();
  const double threshold = in.functional.is_mgga() ? 1.0 : 4.0;
  const bool wants_orbitals = ov.has_occupations && !(ov.ratio < threshold);
  if (!wants_orbitals) return sd;
  if (!d.mo_coefficients)
    return make_err(invalid(unrestricted ? "occupied route requires MO coefficients"
                                         : "qc streamed occupied-orbital route requires tagged coefficients"));
  if (!d.mo_occupations)
    return make_err(invalid(unrestricted ? "occupied route requires MO occupations"
                                         : "qc streamed occupied-orbital route requires tagged occupations"));
  const auto& c = (*d.mo_coefficients)[s];
  const auto& occ = (*d.mo_occupations)[s];
  if (c.rows != in.plan->nao || c.cols != occ.size())
    return make_err(invalid(fmt("qc ragged occupied-orbital shapes ({}, {})/{}, expected ({}, nmo)/nmo", c.rows,
                                c.cols, occ.size(), in.plan->nao)));
  sd.c_pos = scaled_occupied_coefficients(c.view(), occ, false);
  sd.c_neg = scaled_occupied_coefficients(c.view(), occ, true);
  if (orbitals_reproduce_density(sd.dm, sd.c_pos, sd.c_neg)) sd.route = DensityRoute::OccupiedOrbitals;
  return sd;
}

GridResult<xc::XcTable> spin_density(const RouteContext& rc, const RaggedAoSegments& seg, std::size_t s) {
  const SpinDensity& sd = rc.spins[s];
  const bool meta = rc.in->functional.is_mgga();
  if (sd.route == DensityRoute::OccupiedOrbitals)
    return ragged_mgga_projection(seg, *rc.in->plan, sd.c_pos, sd.c_neg, meta ? 5 : 4);
  return ragged_density(seg, *rc.in->plan, *sd.pair_mask, sd.dm, meta);
}

xc::DensityRows rows_of(const xc::XcTable& t) { return {t.data.data(), t.rows, t.ngrids, static_cast<std::ptrdiff_t>(t.ngrids), 1}; }

// One slab: AO values, densities, the functional, and the Vxc products into each spin's accumulator.
GridResult<Unit> local_vxc(const RouteContext& rc, WorkerState& w, std::size_t k) {
  const StreamedInputs& in = *rc.in;
  const RaggedNumIntPlan& plan = *in.plan;
  const auto [start, end] = rc.schedule->slabs[rc.order[k]];
  const bool meta = in.functional.is_mgga();
  const std::size_t nspin = rc.spins.size();
  auto t0 = Clock::now();
  ZTRY_VOID(eval_ragged_ao_segments_into(plan, *in.basis, in.coords, start, end, w.segments, w.ao_ws));
  w.stats.ao_s += seconds_since(t0);
  w.stats.max_ao_slab_bytes = std::max<std::uint64_t>(w.stats.max_ao_slab_bytes, 8 * w.segments.values.size());

  t0 = Clock::now();
  std::vector<xc::XcTable> rho;
  for (std::size_t s = 0; s < nspin; ++s) rho.push_back(ZTRY(spin_density(rc, w.segments, s)));
  w.stats.density_s += seconds_since(t0);

  t0 = Clock::now();
  const std::size_t P = rho[0].ngrids;
  const std::size_t nr = meta ? 5 : 4;
  const double* weights = in.weights.data() + 56 * start;
  SemilocalEffective eff = ZTRY(eval_semilocal_effective(in.functional, w.pbe, rho));
  std::vector<double>& exc = eff.exc;
  xc::XcTable& wv = eff.wv;  // (nspin * nr, P)
  for (std::size_t p = 0; p < P; ++p) {
    const double wt = weights[p];
    double n_all = 0.0;
    for (std::size_t s = 0; s < nspin; ++s) {
      const double n = wt * rho[s].at(0, p);
      w.spins[s].nelec += n;
      n_all += n;
    }
    w.exc += n_all * exc[p];
    for (std::size_t r = 0; r < wv.rows; ++r) wv.at(r, p) *= wt;
  }
  w.stats.functional_s += seconds_since(t0);

  t0 = Clock::now();
  for (std::size_t s = 0; s < nspin; ++s) {
    if (wv.rows != nspin * nr || wv.ngrids != P)
      return make_err(invalid(meta ? fmt("qc ragged local MGGA Vxc shape ({}, {}), expected (5, {})", wv.rows, wv.ngrids, P)
                                   : fmt("qc ragged local GGA Vxc shape ({}, {}), expected (4, {})", wv.rows, wv.ngrids, P)));
    const std::span<const double> plane(wv.data.data() + s * nr * P, nr * P);
    ZTRY_VOID(ragged_row_vxc(plan, w.segments, plane, P, meta, w.spins[s].packed, w.spins[s].ws));
  }
  w.stats.slabs += 1;
  w.stats.vxc_s += seconds_since(t0);
  return unit;
}

std::uint64_t physical_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  return pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) : 0;
}

struct Integrated {
  std::vector<WorkerState> workers;
  RaggedAoSchedule schedule;
};

// Sizes the schedule, runs the workers and returns their states in worker order.
GridResult<Integrated> run_workers(RouteContext& rc, bool unrestricted) {
  const StreamedInputs& in = *rc.in;
  const RaggedNumIntPlan& plan = *in.plan;
  const bool meta = in.functional.is_mgga();
  const RaggedScratchSizes sizes = ZTRY(ragged_scratch_sizes(plan, meta));
  std::uint64_t fixed = ragged_fixed_worker_bytes(sizes, plan.nshell, meta);
  if (unrestricted) fixed = saturating_add<std::uint64_t>(fixed, fixed);
  const double mem = std::isnan(in.max_memory) ? 128.0 : in.max_memory;
  const double cap_mib = std::min(mem, 128.0);
  const std::uint64_t slab_cap = cap_mib > 0.0 ? static_cast<std::uint64_t>(cap_mib * 1048576.0) : 0;
  const std::uint64_t mem_bytes = mem > 0.0 ? saturating_cast<std::uint64_t>(mem * 1048576.0) : 0;
  const std::uint64_t fixed_budget = std::max(mem_bytes, physical_memory_bytes() / 4);
  const std::size_t threads = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  Integrated out;
  out.schedule = ZTRY(ragged_ao_schedule(plan, slab_cap, unrestricted ? 3 : 2, fixed, fixed_budget, threads));
  rc.schedule = &out.schedule;
  rc.order = ragged_slab_order(out.schedule, plan, meta);
  if (unrestricted && std::getenv("QC_DENSE_TRACE"))
    std::fprintf(stderr, "DENSE_TRACE streamed UKS kind=%s routes=[%s, %s] rows=%zu slabs=%zu workers=%zu fixed_worker_bytes=%llu\n",
                 in.functional.debug().c_str(), density_route_name(rc.spins[0].route),
                 density_route_name(rc.spins[1].route), static_cast<std::size_t>(plan.rows()),
                 out.schedule.slabs.size(), out.schedule.workers, static_cast<unsigned long long>(fixed));
  const std::size_t nslab = out.schedule.slabs.size();
  const std::size_t n = std::min(out.schedule.workers, nslab);
  if (n <= 1) {
    // The calling thread works alone; whatever the XC library spreads on the pool stays in an
    // isolated arena, so this thread (holding the grid lock) never runs an outside task meanwhile.
    WorkerState w = make_worker(rc, sizes);
    GridResult<Unit> st = unit;
    tbb::this_task_arena::isolate([&] {
      for (std::size_t k = 0; k < nslab && st; ++k) st = local_vxc(rc, w, k);
    });
    ZTRY_VOID(std::move(st));
    out.workers.push_back(std::move(w));
    return out;
  }
  std::vector<std::optional<Result<WorkerState, EngineError>>> slots(n);
  std::atomic<std::size_t> next{0};
  tbb::this_task_arena::isolate([&] {
    tbb::task_group group;
    for (std::size_t j = 0; j < n; ++j)
      group.run([&, j] {
        linalg::SerialRegionGuard serial;
        WorkerState w = make_worker(rc, sizes);
        for (;;) {
          const std::size_t k = next.fetch_add(1);
          if (k >= nslab) break;
          auto st = local_vxc(rc, w, k);
          if (!st) {
            slots[j].emplace(make_err(std::move(st).error()));
            return;
          }
        }
        slots[j].emplace(std::in_place, std::move(w));
      });
    group.wait();
  });
  for (auto& s : slots) {
    if (!s) return make_err(invalid("bounded worker must fill its result slot"));
    if (!*s) return make_err(std::move(*s).error());
  }
  for (auto& s : slots) out.workers.push_back(std::move(**s));
  return out;
}

void reduce_stats(StreamedStats& total, const StreamedStats& w) {
  total.slabs += w.slabs;
  total.max_ao_slab_bytes = std::max(total.max_ao_slab_bytes, w.max_ao_slab_bytes);
  total.ao_s += w.ao_s;
  total.density_s += w.density_s;
  total.functional_s += w.functional_s;
  total.vxc_s += w.vxc_s;
}

}  // namespace

GridResult<StreamedRksResult> streamed_rks(const StreamedInputs& in, const RaggedDensityOverlay& overlay,
                                           const DensityBlocks& density) {
  if (in.weights.size() != in.plan->ngrids)
    return make_err(invalid(fmt("qc streamed semilocal weights {}, expected {}", in.weights.size(), in.plan->ngrids)));
  RouteContext rc{&in, nullptr, {}, {}};
  rc.spins.push_back(ZTRY(prepare_spin(in, overlay, density, 0, false)));
  Integrated run = ZTRY(run_workers(rc, false));
  if (run.workers.empty()) return make_err(invalid("nonempty ragged schedule produces one RKS worker"));
  StreamedRksResult r;
  r.route = rc.spins[0].route;
  auto& acc = run.workers[0].spins[0].packed;
  for (std::size_t j = 0; j < run.workers.size(); ++j) {
    const WorkerState& w = run.workers[j];
    if (j > 0)
      for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += w.spins[0].packed[i];
    r.nelec += w.spins[0].nelec;
    r.exc += w.exc;
    reduce_stats(r.stats, w.stats);
  }
  r.vxc = unpack_lower_packed(acc, in.plan->nao);
  return r;
}

GridResult<StreamedUksResult> streamed_uks(const StreamedInputs& in, const RaggedDensityOverlay& alpha,
                                           const RaggedDensityOverlay& beta, const DensityBlocks& density) {
  if (in.weights.size() != in.plan->ngrids)
    return make_err(invalid(fmt("qc streamed UKS weights {}, expected {}", in.weights.size(), in.plan->ngrids)));
  RouteContext rc{&in, nullptr, {}, {}};
  rc.spins.push_back(ZTRY(prepare_spin(in, alpha, density, 0, true)));
  rc.spins.push_back(ZTRY(prepare_spin(in, beta, density, 1, true)));
  Integrated run = ZTRY(run_workers(rc, true));
  if (run.workers.empty()) return make_err(invalid("nonempty ragged schedule produces one UKS worker"));
  StreamedUksResult r;
  r.routes = {rc.spins[0].route, rc.spins[1].route};
  auto& acc_a = run.workers[0].spins[0].packed;
  auto& acc_b = run.workers[0].spins[1].packed;
  for (std::size_t j = 0; j < run.workers.size(); ++j) {
    const WorkerState& w = run.workers[j];
    if (j > 0)
      for (std::size_t i = 0; i < acc_a.size(); ++i) {
        acc_a[i] += w.spins[0].packed[i];
        acc_b[i] += w.spins[1].packed[i];
      }
    r.nelec_a += w.spins[0].nelec;
    r.nelec_b += w.spins[1].nelec;
    r.exc += w.exc;
    reduce_stats(r.stats, w.stats);
  }
  r.vxc_a = unpack_lower_packed(acc_a, in.plan->nao);
  r.vxc_b = unpack_lower_packed(acc_b, in.plan->nao);
  if (std::getenv("QC_DENSE_TRACE"))
    std::fprintf(stderr, "DENSE_TRACE streamed UKS nelec=[%s, %s] excsum=%s\n", fmt("{}", r.nelec_a).c_str(),
                 fmt("{}", r.nelec_b).c_str(), fmt("{}", r.exc).c_str());
  return r;
}

GridResult<SemilocalEffective> eval_semilocal_effective(SemilocalFunctional functional, PbeXcContext& pbe,
                                                        std::span<const xc::XcTable> rho) {
  const bool meta = functional.is_mgga();
  const std::size_t P = rho.empty() ? 0 : rho[0].ngrids;
  if (rho.size() != 1 && rho.size() != 2)
    return make_err(invalid(fmt("qc semilocal XC expects one or two density sets, got {}", rho.size())));
  SemilocalEffective out;
  if (rho.size() == 1) {
    if (meta) {
      auto raw = xc::eval_r2scan_rks(rows_of(rho[0]));
      if (!raw) return make_err(std::move(raw).error());
      auto eff = xc::transform_vxc_mgga_rks(rows_of(rho[0]), raw->exc, raw->vxc);
      if (!eff) return make_err(std::move(eff).error());
      out.exc = std::move(eff->exc);
      out.wv = std::move(eff->wv);
    } else {
      pbe.variant = functional.variant();
      auto r = ZTRY(eval_pbe_rks(pbe, rows_of(rho[0])));
      ZTRY_VOID(eval_xc_eff_rks_gga(4, P, r.exc.size(), r.vxc.rows, r.vxc.ngrids));
      out.exc = std::move(r.exc);
      out.wv = xc::XcTable{4, P, std::vector<double>(4 * P)};
      for (std::size_t p = 0; p < P; ++p) {
        out.wv.at(0, p) = r.vxc.at(0, p);
        for (std::size_t c = 1; c < 4; ++c) out.wv.at(c, p) = (r.vxc.at(1, p) + r.vxc.at(1, p)) * rho[0].at(c, p);
      }
    }
  } else if (meta) {
    auto raw = xc::eval_r2scan_uks(rows_of(rho[0]), rows_of(rho[1]));
    if (!raw) return make_err(std::move(raw).error());
    auto eff = xc::transform_vxc_mgga_uks(rows_of(rho[0]), rows_of(rho[1]), raw->exc, raw->vxc);
    if (!eff) return make_err(std::move(eff).error());
    out.exc = std::move(eff->exc);
    out.wv = std::move(eff->wv);
  } else {
    pbe.variant = functional.variant();
    auto raw = ZTRY(eval_pbe_uks(pbe, rows_of(rho[0]), rows_of(rho[1])));
    auto eff = ZTRY(transform_vxc_gga_uks(rows_of(rho[0]), rows_of(rho[1]), raw.exc, raw.vxc));
    out.exc = std::move(eff.exc);
    out.wv = std::move(eff.vxc);
  }
  return out;
}

}  // namespace zephra::qc
