// The molecular SCF context: the molecule, its packed basis and, per functional family, the grid
// and the caches derived from it, each behind its own lock.
//
// Lock order: the family's grid lock first; the ragged-plan cache inside it, and the AO-group
// cache inside that; the grid-phase switch takes the pending-phase lock before the grid lock.
// Pool work started under these locks (grid build, plan build) runs in isolated task arenas, so
// a thread waiting here never picks up a task that needs the same lock.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zephra/qc/xc/numint.hpp"

namespace zephra::qc {
namespace {

struct CellNames {
  const char* grids;
  const char* rho_cache;
  const char* plan;
  const char* ao_groups;
};
constexpr CellNames kPbeNames{"PBE XC grids lock poisoned", "PBE XC rho-evaluator cache lock poisoned",
                              "PBE XC ragged-plan cache lock poisoned", "PBE XC AO-group cache lock poisoned"};
constexpr CellNames kR2scanNames{"r2SCAN XC grids lock poisoned", "r2SCAN XC rho-evaluator cache lock poisoned",
                                 "r2SCAN XC ragged-plan cache lock poisoned", "r2SCAN XC AO-group cache lock poisoned"};

Grids fresh_grids() {
  Grids g;
  g.level = 3;
  g.alignment = 8;
  g.cutoff = 1e-15;
  return g;
}

GridResult<std::shared_ptr<MolScfContext>> new_context(std::vector<QcAtom> atoms, GaussianBasis basis,
                                                       std::optional<PbeFamilyXc> variant, double max_memory) {
  PackedMolecularBasis packed = ZTRY(pack_molecular_basis(atoms, basis));
  auto ctx = std::make_shared<MolScfContext>();
  ctx->atoms = std::move(atoms);
  ctx->basis = std::move(basis);
  ctx->ao_eval_basis = std::move(packed);
  ctx->pbe_variant = variant;
  ctx->max_memory = max_memory;
  {
    auto g = ZTRY(ctx->pbe.grids.lock(kPbeNames.grids));
    *g = fresh_grids();
  }
  auto g = ZTRY(ctx->r2scan.grids.lock(kR2scanNames.grids));
  *g = fresh_grids();
  return ctx;
}

GridResult<std::shared_ptr<const RaggedNumIntPlan>> plan_cached(MolScfContext& ctx, XcGridCells& cells,
                                                                const CellNames& names, Grids& grid) {
  if (!grid.coords) ZTRY_VOID(grid.build(ctx.atoms, ctx.basis, true));
  const std::uint64_t stamp = grid.generation;
  auto slot = ZTRY(cells.ragged_plan_cache.lock(names.plan));
  if (slot->plan && slot->generation == stamp) return slot->plan;
  std::shared_ptr<const RaggedNumIntPlan> plan = ZTRY(build_ragged_numint_plan(ctx.atoms, ctx.basis, grid));
  slot->plan = plan;
  slot->generation = stamp;
  auto groups = ZTRY(cells.ao_group_cache.lock(names.ao_groups));
  groups->groups.reset();
  return plan;
}

bool init_trace_on() {
  const char* v = std::getenv("QC_SCF_INIT_TRACE");
  return v && std::strcmp(v, "1") == 0;
}

using Clock = std::chrono::steady_clock;
double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

GridResult<Unit> prepare_quadrature(MolScfContext& ctx, bool enabled) {
  if (!enabled) return unit;
  const bool trace = init_trace_on();
  const auto t0 = Clock::now();
  auto grid = ZTRY(lock_pbe_xc_grids(ctx));
  const auto t1 = Clock::now();
  if (!grid->coords) ZTRY_VOID(grid->build(ctx.atoms, ctx.basis, true));
  const auto t2 = Clock::now();
  ZTRY_VOID(pbe_ragged_plan_cached(ctx, *grid));
  if (trace)
    std::fprintf(stderr, "scf_init quadrature_detail lock_s=%.6f grids_s=%.6f ragged_s=%.6f\n", seconds(t0, t1),
                 seconds(t1, t2), seconds(t2, Clock::now()));
  return unit;
}

GridResult<Unit> r2scan_quadrature_leg(bool requested, MolScfContext& ctx) {
  if (!requested) return unit;
  auto grid = ZTRY(lock_r2scan_xc_grids(ctx));
  if (!grid->coords) ZTRY_VOID(grid->build(ctx.atoms, ctx.basis, true));
  ZTRY_VOID(r2scan_ragged_plan_cached(ctx, *grid));
  return unit;
}

GridResult<Unit> traced_leg(bool trace, const std::function<GridResult<Unit>()>& leg) {
  if (!trace) return leg();
  const auto t0 = Clock::now();
  auto r = leg();
  std::fprintf(stderr, "scf_init leg=quadrature s=%.6f ok=%s\n", seconds(t0, Clock::now()), r ? "true" : "false");
  return r;
}

}  // namespace

GridResult<std::shared_ptr<MolScfContext>> new_pbe_xc_context(std::vector<QcAtom> atoms, GaussianBasis basis,
                                                               PbeFamilyXc variant) {
  return new_context(std::move(atoms), std::move(basis), variant, 256.0);
}

GridResult<std::shared_ptr<MolScfContext>> new_r2scan_xc_context(std::vector<QcAtom> atoms, GaussianBasis basis) {
  return new_context(std::move(atoms), std::move(basis), std::nullopt, 64.0);
}

GridResult<GridsGuard> lock_pbe_xc_grids(MolScfContext& ctx) { return ctx.pbe.grids.lock(kPbeNames.grids); }
GridResult<GridsGuard> lock_r2scan_xc_grids(MolScfContext& ctx) { return ctx.r2scan.grids.lock(kR2scanNames.grids); }
GridResult<LockedCell<std::optional<Grids>>::Guard> lock_grid_phase(MolScfContext& ctx) {
  return ctx.pending_grid_phase.lock("PBE XC SCF grid-phase lock poisoned");
}

GridResult<std::shared_ptr<const RaggedNumIntPlan>> pbe_ragged_plan_cached(MolScfContext& ctx, Grids& grid) {
  return plan_cached(ctx, ctx.pbe, kPbeNames, grid);
}
GridResult<std::shared_ptr<const RaggedNumIntPlan>> r2scan_ragged_plan_cached(MolScfContext& ctx, Grids& grid) {
  return plan_cached(ctx, ctx.r2scan, kR2scanNames, grid);
}

GridResult<Unit> run_quadrature_leg(MolScfContext& ctx, bool enabled) {
  return traced_leg(init_trace_on(), [&] { return prepare_quadrature(ctx, enabled); });
}

GridResult<Unit> traced_r2scan_quadrature_leg(bool requested, MolScfContext& ctx) {
  return traced_leg(init_trace_on(), [&] { return r2scan_quadrature_leg(requested, ctx); });
}

GridResult<Grids> install_grid_phase(MolScfContext& ctx, Grids grids) {
  auto g = ZTRY(ctx.pbe.grids.lock(kPbeNames.grids));
  auto rho = ZTRY(ctx.pbe.rho_evaluator_cache.lock(kPbeNames.rho_cache));
  auto groups = ZTRY(ctx.pbe.ao_group_cache.lock(kPbeNames.ao_groups));
  auto plan = ZTRY(ctx.pbe.ragged_plan_cache.lock(kPbeNames.plan));
  std::swap(*g, grids);
  rho->reset();
  groups->groups.reset();
  plan->plan.reset();
  return grids;
}

GridResult<Unit> apply_pending_grid_phase(MolScfContext& ctx) {
  auto phase = ZTRY(lock_grid_phase(ctx));
  if (!phase->has_value()) return unit;
  Grids pending = std::move(**phase);
  phase->reset();
  ZTRY(install_grid_phase(ctx, std::move(pending)));
  return unit;
}

}  // namespace zephra::qc
