// The PBE-family and r2SCAN entries: admission of the request, the grid under its lock, the route
// choice and the final checks of the result.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "zephra/qc/xc/numint.hpp"
#include "zephra/support/format.hpp"

namespace zephra::qc {
namespace {

EngineError invalid(std::string m) { return EngineError::invalid_input(std::move(m)); }

using Clock = std::chrono::steady_clock;
double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// What differs between the two families on the streamed route.
struct Family {
  const char* name;  // "PBE", "r2SCAN"
  SemilocalFunctional functional;
  GridResult<std::shared_ptr<const RaggedNumIntPlan>> (*plan)(MolScfContext&, Grids&);
  const char* rks_label;  // single-set label of the restricted result, or nullptr
};

GridResult<VxcResult> integrate(MolScfContext& ctx, GridsGuard& grid, const DensityBlocks& density, const Family& f) {
  if (!grid->coords) ZTRY_VOID(grid->build(ctx.atoms, ctx.basis, true));
  if (!grid->non0tab) {
    // Grids that come without a screening table take the dense block route.
    DenseRouteResult d = ZTRY(dense_block_route(ctx, *grid, density, f.functional));
    std::vector<linalg::Matrix> vxc = std::move(d.vxc);
    if (f.rks_label && density.spin == SpinTreatment::Restricted) {
      auto one = ZTRY(single_density_set(std::move(vxc), f.rks_label));
      vxc.clear();
      vxc.push_back(std::move(one));
    }
    return VxcResult{std::move(vxc), d.exc};
  }
  const bool trace = std::getenv("QC_DENSE_TRACE") != nullptr;
  const auto t0 = Clock::now();
  std::shared_ptr<const RaggedNumIntPlan> plan = ZTRY(f.plan(ctx, *grid));
  const auto t_plan = Clock::now();
  const bool unrestricted = density.spin == SpinTreatment::Unrestricted;
  const char* uks = unrestricted ? " UKS" : "";
  if (unrestricted && density.blocks.size() < 2)
    return make_err(invalid(fmt("qc {} streamed UKS route requires two density matrices", f.name)));
  std::vector<RaggedDensityOverlay> overlays;
  if (!unrestricted) {
    overlays.push_back(ZTRY(ragged_density_overlay(*plan, ctx.basis, density.blocks,
                                                   density.mo_occupations ? &*density.mo_occupations : nullptr)));
  } else {
    for (std::size_t s = 0; s < 2; ++s) {
      std::vector<std::vector<double>> occ;
      if (density.mo_occupations && density.mo_occupations->size() > s) occ.push_back((*density.mo_occupations)[s]);
      overlays.push_back(ZTRY(ragged_density_overlay(*plan, ctx.basis, std::span(&density.blocks[s], 1),
                                                     density.mo_occupations ? &occ : nullptr)));
    }
  }
  if (!grid->coords) return make_err(invalid(fmt("qc {} streamed{} route requires built grids.coords", f.name, uks)));
  if (!grid->weights) return make_err(invalid(fmt("qc {} streamed{} route requires built grids.weights", f.name, uks)));
  const StreamedInputs in{f.functional, plan.get(), &ctx.ao_eval_basis, grid->coords->view(), *grid->weights,
                          ctx.max_memory};
  const auto t_overlay = Clock::now();
  std::vector<linalg::Matrix> vxc;
  double exc = 0.0;
  if (!unrestricted) {
    StreamedRksResult r = ZTRY(streamed_rks(in, overlays[0], density));
    if (trace) {
      const auto& s = r.stats;
      std::fprintf(stderr,
                   "DENSE_TRACE %s RKS streamed route=%s ratio=%.6f plan_s=%.6f pipeline_s=%.6f slabs=%llu "
                   "max_ao_slab_bytes=%llu worker_ao_s=%.6f worker_density_s=%.6f worker_functional_s=%.6f "
                   "worker_vxc_s=%.6f\n",
                   f.name, density_route_name(r.route), overlays[0].ratio, seconds(t0, t_plan),
                   seconds(t_overlay, Clock::now()), static_cast<unsigned long long>(s.slabs),
                   static_cast<unsigned long long>(s.max_ao_slab_bytes), s.ao_s, s.density_s, s.functional_s, s.vxc_s);
    }
    vxc.push_back(std::move(r.vxc));
    exc = r.exc;
    if (f.rks_label) {
      auto one = ZTRY(single_density_set(std::move(vxc), f.rks_label));
      vxc.clear();
      vxc.push_back(std::move(one));
    }
  } else {
    StreamedUksResult r = ZTRY(streamed_uks(in, overlays[0], overlays[1], density));
    vxc.push_back(std::move(r.vxc_a));
    vxc.push_back(std::move(r.vxc_b));
    exc = r.exc;
  }
  plan.reset();
  return VxcResult{std::move(vxc), exc};
}

std::string trim(std::string_view s) {
  std::size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return std::string(s.substr(a, b - a));
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

GridResult<linalg::Matrix> single_density_set(std::vector<linalg::Matrix> sets, std::string_view label) {
  if (sets.size() != 1) return make_err(invalid(fmt("{} expected one density set, got {}", label, sets.size())));
  return std::move(sets.front());
}

GridResult<VxcResult> finish_vxc_result(std::vector<linalg::Matrix> vxc, std::size_t nao, SpinTreatment spin,
                                        double exc) {
  if (!std::isfinite(exc)) return make_err(invalid(fmt("XC energy must be finite, got {}", exc)));
  if (nao == 0) return make_err(invalid("Vxc AO dimension must be positive"));
  ZTRY_VOID(check_spin_blocks("Vxc", spin, vxc, nao));
  return VxcResult{std::move(vxc), exc};
}

GridResult<VxcResult> get_vxc_pbe(MolScfContext& ctx, const DensityBlocks& density,
                                  std::optional<std::string_view> functional) {
  PbeFamilyXc requested = PbeFamilyXc::Pbe;
  if (functional) {
    auto v = check_pbe_family_xc(*functional);
    if (!v) return make_err(std::move(v).error());
    requested = *v;
  }
  const PbeFamilyXc configured = ctx.pbe_variant.value_or(PbeFamilyXc::Pbe);
  if (!ctx.pbe_variant || requested != configured)
    return make_err(invalid(fmt("qc molecular XC backend is configured for {}, got {}",
                                ctx.pbe_variant ? pbe_family_xc_name(configured) : "r2SCAN",
                                pbe_family_xc_name(requested))));
  if (density.nao != ctx.ao_eval_basis.nao)
    return make_err(invalid(fmt("qc PBE XC density nao {}, expected basis nao {}", density.nao, ctx.ao_eval_basis.nao)));
  VxcResult r;
  {
    auto grid = ZTRY(lock_pbe_xc_grids(ctx));
    r = ZTRY(integrate(ctx, grid, density, Family{"PBE", SemilocalFunctional::pbe(configured), &pbe_ragged_plan_cached, nullptr}));
  }
  return finish_vxc_result(std::move(r.vxc), density.nao, density.spin, r.exc);
}

GridResult<VxcResult> get_vxc_r2scan(MolScfContext& ctx, const DensityBlocks& density,
                                     std::optional<std::string_view> functional) {
  if (!functional) return make_err(invalid("qc r2SCAN XC backend does not support PBE"));
  if (!iequals(trim(*functional), "r2scan"))
    return make_err(invalid(fmt("qc r2SCAN XC backend supports only r2SCAN; got {}", *functional)));
  if (density.nao != ctx.ao_eval_basis.nao)
    return make_err(
        invalid(fmt("qc r2SCAN XC density nao {}, expected basis nao {}", density.nao, ctx.ao_eval_basis.nao)));
  VxcResult r;
  {
    auto grid = ZTRY(lock_r2scan_xc_grids(ctx));
    r = ZTRY(integrate(ctx, grid, density,
                       Family{"r2SCAN", SemilocalFunctional::r2scan(), &r2scan_ragged_plan_cached, "qc r2SCAN RKS XC"}));
  }
  return finish_vxc_result(std::move(r.vxc), density.nao, density.spin, r.exc);
}

}  // namespace zephra::qc
