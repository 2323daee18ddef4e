// The XC entries on an SCF context: caches, admission and messages, physics of the result, the
// route choice and its guard, the schedule's budgets, and the trace lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>

#include "grid_test_support.hpp"
#include "zephra/core/units.hpp"
#include "zephra/qc/basis/basis_resolution.hpp"
#include "zephra/qc/integrals/one_electron.hpp"
#include "zephra/qc/xc/numint.hpp"
#include "zephra/support/format.hpp"

namespace zephra::qc {
namespace {

using linalg::Matrix;
using test::error_text;

using test::Env;

Matrix overlap_of(const std::vector<QcAtom>& atoms, const GaussianBasis& basis) {
  const auto mol = new_molecular_system(atoms, 0, 1);
  const auto placed = place_basis_shells(*mol, basis, "basis");
  EXPECT_TRUE(placed) << error_text(placed);
  const std::size_t n = basis.nao();
  Matrix s(n, n);
  s.data = build_overlap_matrix(placed->shells);
  return s;
}

// A closed-shell density of the water test basis: five orbitals of random coefficients.
struct Closed {
  Matrix c, dm;
  std::vector<double> occ = {2.0, 2.0, 2.0, 2.0, 2.0};
  explicit Closed(std::size_t nao, unsigned seed = 3) : c(nao, 5), dm(nao, nao) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-0.4, 0.4);
    for (auto& x : c.data) x = u(gen);
    for (std::size_t i = 0; i < nao; ++i)
      for (std::size_t j = 0; j < nao; ++j)
        for (std::size_t k = 0; k < 5; ++k) dm(i, j) += 2.0 * c(i, k) * c(j, k);
  }
};

DensityBlocks restricted(const Matrix& dm) { return *density_blocks_new(SpinTreatment::Restricted, {dm}); }

std::shared_ptr<MolScfContext> pbe_context(PbeFamilyXc v = PbeFamilyXc::Pbe) {
  return *new_pbe_xc_context(test::water(), test::water_basis(), v);
}

double trace_product(const Matrix& a, const Matrix& b) {
  double t = 0.0;
  for (std::size_t i = 0; i < a.rows; ++i)
    for (std::size_t j = 0; j < a.cols; ++j) t += a(i, j) * b(j, i);
  return t;
}

TEST(XcEntries, CachesAreBuiltOnceAndFollowTheGridGeneration) {
  auto ctx = pbe_context();
  const Closed d(ctx->ao_eval_basis.nao);
  ASSERT_TRUE(get_vxc_pbe(*ctx, restricted(d.dm), std::nullopt));
  std::shared_ptr<const RaggedNumIntPlan> first;
  {
    auto grid = *lock_pbe_xc_grids(*ctx);
    EXPECT_TRUE(grid->coords && grid->non0tab);
    EXPECT_EQ(grid->level, 3u);
    first = *pbe_ragged_plan_cached(*ctx, *grid);
    EXPECT_EQ(first.get(), (*pbe_ragged_plan_cached(*ctx, *grid)).get());
    (*ctx->pbe.ao_group_cache.lock("x"))->groups = std::make_shared<int>(1);
    grid->renew_identity();
    const auto second = *pbe_ragged_plan_cached(*ctx, *grid);
    EXPECT_NE(first.get(), second.get());
    EXPECT_FALSE((*ctx->pbe.ao_group_cache.lock("x"))->groups);
  }
  EXPECT_GT(first->rows(), 0u);  // a handle taken before stays valid
  // Installing a new grid phase empties the caches; the next call builds the new grid.
  Grids next;
  next.level = 1;
  *(*lock_grid_phase(*ctx)) = next;
  ASSERT_TRUE(apply_pending_grid_phase(*ctx));
  EXPECT_FALSE((*ctx->pbe.ragged_plan_cache.lock("x"))->plan);
  EXPECT_FALSE((*lock_pbe_xc_grids(*ctx))->coords);
  ASSERT_TRUE(get_vxc_pbe(*ctx, restricted(d.dm), "PBE"));
  EXPECT_EQ((*lock_pbe_xc_grids(*ctx))->level, 1u);
}

TEST(XcEntries, MessagesOfTheEntries) {
  auto pbesol = pbe_context(PbeFamilyXc::PbeSol);
  auto pbe = pbe_context();
  auto r2 = *new_r2scan_xc_context(test::water(), test::water_basis());
  const std::size_t nao = pbe->ao_eval_basis.nao;
  const Closed d(nao);
  const DensityBlocks ok = restricted(d.dm);
  const DensityBlocks short_d = restricted(Matrix(nao - 1, nao - 1));
  const struct {
    std::string got, want;
  } table[] = {
      {error_text(get_vxc_pbe(*pbesol, ok, std::nullopt)), "qc molecular XC backend is configured for PBESOL, got PBE"},
      {error_text(get_vxc_pbe(*pbe, ok, "revpbe")), "qc molecular XC backend is configured for PBE, got REVPBE"},
      {error_text(get_vxc_pbe(*pbe, ok, "b3lyp")), "qc molecular PBE-family GGA supports PBE, PBEsol, or revPBE; got b3lyp"},
      {error_text(get_vxc_pbe(*pbe, short_d, std::nullopt)), fmt("qc PBE XC density nao {}, expected basis nao {}", nao - 1, nao)},
      {error_text(get_vxc_r2scan(*r2, ok, std::nullopt)), "qc r2SCAN XC backend does not support PBE"},
      {error_text(get_vxc_r2scan(*r2, ok, "r2scan0")), "qc r2SCAN XC backend supports only r2SCAN; got r2scan0"},
      {error_text(get_vxc_r2scan(*r2, ok, "scan")), "qc r2SCAN XC backend supports only r2SCAN; got scan"},
      {error_text(get_vxc_r2scan(*r2, short_d, " R2SCAN ")), fmt("qc r2SCAN XC density nao {}, expected basis nao {}", nao - 1, nao)},
      {error_text(finish_vxc_result({Matrix(2, 2)}, 2, SpinTreatment::Restricted, std::nan(""))), "XC energy must be finite, got NaN"},
      {error_text(finish_vxc_result({}, 0, SpinTreatment::Restricted, 1.0)), "Vxc AO dimension must be positive"},
      {error_text(finish_vxc_result({Matrix(2, 2)}, 2, SpinTreatment::Unrestricted, 1.0)), "Vxc for Unrestricted spin requires 2 block(s), got 1"},
      {error_text(finish_vxc_result({Matrix(2, 3)}, 2, SpinTreatment::Restricted, 1.0)), "Vxc block 0 must be square, got (2, 3)"},
      {error_text(finish_vxc_result({Matrix(2, 2), Matrix(3, 3)}, 2, SpinTreatment::Unrestricted, 1.0)), "Vxc block 1 has shape (3, 3), expected (2, 2)"},
      {error_text(single_density_set({Matrix(1, 1), Matrix(1, 1)}, "qc r2SCAN RKS XC")), "qc r2SCAN RKS XC expected one density set, got 2"},
      {error_text(density_blocks_new(SpinTreatment::Restricted, {})), "density requires at least one matrix block"},
      {error_text(attach_mo_tags(restricted(Matrix(7, 7)), {Matrix(7, 3)}, {{2.0, 2.0}})),
       "density MO tag 0 has coefficient shape (7, 3) and 2 occupations, expected (7, nmo)"},
  };
  for (const auto& row : table) EXPECT_EQ(row.got, row.want);
  EXPECT_TRUE(get_vxc_r2scan(*r2, ok, " R2Scan "));
  // A grid that comes without its screening table takes the dense block route.
  auto bare = pbe_context();
  {
    auto g = *lock_pbe_xc_grids(*bare);
    ASSERT_TRUE(g->build(test::water(), test::water_basis(), true));
    g->non0tab.reset();
  }
  const auto dense = get_vxc_pbe(*bare, ok, std::nullopt);
  ASSERT_TRUE(dense) << error_text(dense);
  EXPECT_EQ(dense->vxc.size(), 1u);
}

TEST(XcEntries, PoisonedLocksAreReportedByName) {
  auto ctx = pbe_context();
  const Closed d(ctx->ao_eval_basis.nao);
  auto poison = [](auto& cell) {
    try {
      auto g = *cell.lock("x");
      throw 1;
    } catch (int) {
    }
  };
  poison(ctx->pbe.ragged_plan_cache);
  EXPECT_EQ(error_text(get_vxc_pbe(*ctx, restricted(d.dm), std::nullopt)), "PBE XC ragged-plan cache lock poisoned");
  poison(ctx->pbe.grids);
  const auto r = get_vxc_pbe(*ctx, restricted(d.dm), std::nullopt);
  EXPECT_EQ(error_text(r), "PBE XC grids lock poisoned");
  EXPECT_EQ(r.error().kind, EngineError::Kind::BackendUnavailable);
  poison(ctx->r2scan.ao_group_cache);
  EXPECT_EQ(error_text(get_vxc_r2scan(*ctx, restricted(d.dm), "r2scan")), "r2SCAN XC AO-group cache lock poisoned");
  poison(ctx->pbe.ao_group_cache);
  EXPECT_EQ(error_text(install_grid_phase(*ctx, Grids())), "PBE XC grids lock poisoned");
}

// Quadrature of AO products and of the density at level 3, finite differences of the energy,
// the unrestricted form of a closed shell.
TEST(XcEntries, PhysicsOfTheResult) {
  const auto atoms = test::water();
  const auto basis = test::water_basis();
  const Matrix s = overlap_of(atoms, basis);
  auto ctx = pbe_context();
  auto r2 = *new_r2scan_xc_context(atoms, basis);
  const std::size_t nao = s.rows;
  const Closed d(nao);
  const auto base = get_vxc_pbe(*ctx, restricted(d.dm), std::nullopt);
  ASSERT_TRUE(base) << error_text(base);
  {
    auto grid = *lock_pbe_xc_grids(*ctx);
    const auto ao = *eval_ao(atoms, basis, grid->coords->view(), nullptr, 4);
    double worst = 0.0;
    for (std::size_t mu = 0; mu < nao; ++mu)
      for (std::size_t nu = 0; nu < nao; ++nu) {
        double q = 0.0;
        for (std::size_t g = 0; g < ao.ngrids; ++g) q += (*grid->weights)[g] * ao(0, g, mu) * ao(0, g, nu);
        worst = std::max(worst, std::abs(q - s(mu, nu)));
      }
    EXPECT_LT(worst, 1e-5);
    const auto plan = *pbe_ragged_plan_cached(*ctx, *grid);
    const StreamedInputs in{SemilocalFunctional::pbe(PbeFamilyXc::Pbe), plan.get(), &ctx->ao_eval_basis,
                            grid->coords->view(), *grid->weights, 256.0};
    const auto ov = *ragged_density_overlay(*plan, basis, std::vector<Matrix>{d.dm}, nullptr);
    const auto r = streamed_rks(in, ov, restricted(d.dm));
    ASSERT_TRUE(r);
    EXPECT_NEAR(r->nelec, trace_product(d.dm, s), 1e-5);
  }
  // dE along a symmetric direction equals Tr(Vxc dD).
  Matrix dd(nao, nao);
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> u(-0.05, 0.05);
  for (std::size_t i = 0; i < nao; ++i)
    for (std::size_t j = 0; j <= i; ++j) dd(i, j) = dd(j, i) = u(gen);
  const double h = 1e-4;
  auto shifted = [&](double t) {
    Matrix m = d.dm;
    for (std::size_t k = 0; k < m.data.size(); ++k) m.data[k] += t * dd.data[k];
    return restricted(m);
  };
  const auto r2base = get_vxc_r2scan(*r2, restricted(d.dm), "r2scan");
  ASSERT_TRUE(r2base);
  const struct {
    const VxcResult* at;
    std::function<GridResult<VxcResult>(const DensityBlocks&)> call;
    double tol;
  } cases[] = {
      {&*base, [&](const DensityBlocks& x) { return get_vxc_pbe(*ctx, x, std::nullopt); }, 1e-7},
      {&*r2base, [&](const DensityBlocks& x) { return get_vxc_r2scan(*r2, x, "r2scan"); }, 1e-6},
  };
  for (const auto& c : cases) {
    const double ep = c.call(shifted(h))->exc, em = c.call(shifted(-h))->exc;
    EXPECT_NEAR((ep - em) / (2 * h), trace_product(c.at->vxc[0], dd), c.tol);
    // Unrestricted with (D/2, D/2) is the restricted result.
    Matrix half = d.dm;
    for (double& x : half.data) x *= 0.5;
    const auto u2 = c.call(*density_blocks_new(SpinTreatment::Unrestricted, {half, half}));
    ASSERT_TRUE(u2) << error_text(u2);
    EXPECT_NEAR(u2->exc, c.at->exc, 1e-10);
    EXPECT_LT(std::abs(u2->vxc[0].data[0] - c.at->vxc[0].data[0]), 1e-10);
    double worst = 0.0;
    for (std::size_t k = 0; k < half.data.size(); ++k)
      worst = std::max({worst, std::abs(u2->vxc[0].data[k] - c.at->vxc[0].data[k]),
                        std::abs(u2->vxc[1].data[k] - c.at->vxc[0].data[k])});
    EXPECT_LT(worst, 1e-10);
  }
}

// One occupied orbital: tau = |grad rho|^2 / (8 rho), from the density matrix and from the orbital.
TEST(XcEntries, OneOrbitalKineticDensity) {
  const auto atoms = test::water();
  const auto basis = test::water_basis();
  Grids grid;
  grid.level = 0;
  ASSERT_TRUE(grid.build(atoms, basis, true));
  const auto plan = *build_ragged_numint_plan(atoms, basis, grid);
  const auto packed = *pack_molecular_basis(atoms, basis);
  const std::size_t nao = packed.nao;
  Matrix c(nao, 1), dm(nao, nao);
  for (std::size_t i = 0; i < nao; ++i) c(i, 0) = 0.3 + 0.05 * static_cast<double>(i % 5);
  for (std::size_t i = 0; i < nao; ++i)
    for (std::size_t j = 0; j < nao; ++j) dm(i, j) = c(i, 0) * c(j, 0);
  const auto seg = *eval_ragged_slab_ao(*plan, packed, grid.coords->view(), 0, plan->rows());
  ByteTable all(plan->nshell, plan->nshell);
  std::fill(all.data.begin(), all.data.end(), 1);
  const auto from_dm = ragged_density(seg, *plan, all, dm.view(), true);
  const auto from_mo = ragged_mgga_projection(seg, *plan, c, Matrix(nao, 0), 5);
  ASSERT_TRUE(from_dm && from_mo);
  std::size_t checked = 0;
  for (const auto* rho : {&*from_dm, &*from_mo})
    for (std::size_t p = 0; p < rho->ngrids; ++p) {
      const double r = rho->at(0, p);
      if (r < 1e-6) continue;
      const double g2 = rho->at(1, p) * rho->at(1, p) + rho->at(2, p) * rho->at(2, p) + rho->at(3, p) * rho->at(3, p);
      ASSERT_NEAR(rho->at(4, p), g2 / (8 * r), 1e-10 * (1 + rho->at(4, p)));
      ++checked;
    }
  EXPECT_GT(checked, 1000u);
}

// The orbital route is taken only when the tags reproduce the density: a damped density keeps
// its tags from before the damping and must be integrated as a density matrix.
TEST(XcEntries, OrbitalRouteRequiresTagsThatReproduceTheDensity) {
  const auto atoms = test::water();
  const auto basis = test::water_basis();
  Grids grid;
  grid.level = 0;
  ASSERT_TRUE(grid.build(atoms, basis, true));
  const auto plan = *build_ragged_numint_plan(atoms, basis, grid);
  const auto packed = *pack_molecular_basis(atoms, basis);
  const Closed a(packed.nao, 3), b(packed.nao, 4);
  Matrix damped = a.dm;
  for (std::size_t k = 0; k < damped.data.size(); ++k) damped.data[k] = 0.7 * a.dm.data[k] + 0.3 * b.dm.data[k];
  const StreamedInputs in{SemilocalFunctional::r2scan(), plan.get(), &packed, grid.coords->view(), *grid.weights, 64.0};
  const std::vector<std::vector<double>> occ = {a.occ};
  for (const Matrix* dm : {&a.dm, static_cast<const Matrix*>(&damped)}) {
    const auto d = *attach_mo_tags(restricted(*dm), {a.c}, occ);
    auto ov = *ragged_density_overlay(*plan, basis, d.blocks, &occ);
    ov.ratio = 1e9;
    const auto tagged_run = streamed_rks(in, ov, d);
    ov.has_occupations = false;
    const auto sparse_run = streamed_rks(in, ov, d);
    ASSERT_TRUE(tagged_run && sparse_run);
    EXPECT_EQ(tagged_run->route, dm == &a.dm ? DensityRoute::OccupiedOrbitals : DensityRoute::SparseDensityMatrix);
    EXPECT_NEAR(tagged_run->exc, sparse_run->exc, 1e-9);
  }
}

TEST(XcEntries, RouteRatioAndOverlay) {
  const auto atoms = test::water();
  const auto basis = test::water_basis();
  Grids grid;
  grid.level = 0;
  ASSERT_TRUE(grid.build(atoms, basis, true));
  const auto plan = *build_ragged_numint_plan(atoms, basis, grid);
  const std::size_t nao = plan->nao;
  const Closed d(nao);
  const std::vector<std::vector<double>> occ = {d.occ};
  const auto none = *ragged_density_overlay(*plan, basis, std::vector<Matrix>{d.dm}, nullptr);
  EXPECT_EQ(none.ratio, 0.0);
  EXPECT_FALSE(none.has_occupations);
  const auto with = *ragged_density_overlay(*plan, basis, std::vector<Matrix>{d.dm}, &occ);
  // A dense random density keeps every pair whose overlap is not negligible.
  double p = 0.0;
  const auto f = offset_fractions(plan->ao_loc, static_cast<double>(nao));
  for (std::size_t i = 0; i < plan->nshell; ++i)
    for (std::size_t j = 0; j < plan->nshell; ++j) p += with.pair_mask(i, j) * f[i] * f[j];
  EXPECT_NEAR(with.ratio, p / (10.0 * 0.5 / static_cast<double>(nao)), 1e-12);
  const auto zero = *ragged_density_overlay(*plan, basis, std::vector<Matrix>{Matrix(nao, nao)}, &occ);
  EXPECT_TRUE(std::all_of(zero.pair_mask.data.begin(), zero.pair_mask.data.end(), [](auto v) { return v == 0; }));
  EXPECT_EQ(zero.ratio, 0.0);
  const std::vector<std::vector<double>> empty_occ = {{0.0, 0.0}};
  EXPECT_NEAR(ragged_density_overlay(*plan, basis, std::vector<Matrix>{d.dm}, &empty_occ)->ratio, p / 1e-8, 1e-3);
  const std::vector<std::vector<double>> two = {d.occ, d.occ};
  const struct {
    std::string got, want;
  } table[] = {
      {error_text(ragged_density_overlay(*plan, basis, std::vector<Matrix>{}, nullptr)),
       "qc ragged density overlay requires at least one density matrix"},
      {error_text(ragged_density_overlay(*plan, basis, std::vector<Matrix>{Matrix(nao, nao + 1)}, nullptr)),
       fmt("qc ragged density overlay matrices must all have shape ({}, {})", nao, nao)},
      {error_text(ragged_density_overlay(*plan, basis, std::vector<Matrix>{d.dm}, &two)),
       "qc ragged density overlay has 2 occupation sets for 1 density matrices"},
      {error_text(condense_to_shell(plan->ao_loc, Matrix(2, 2).view())),
       fmt("qc gto.mole.condense_to_shell matrix shape (2, 2), expected ({}, {})", nao, nao)},
  };
  for (const auto& row : table) EXPECT_EQ(row.got, row.want);
  EXPECT_EQ(xc_nbins(1e-15), 114u);
  EXPECT_EQ(xc_nbins(1e-13), 100u);
  EXPECT_STREQ(density_route_name(DensityRoute::OccupiedOrbitals), "OccupiedOrbitals");
  EXPECT_EQ(SemilocalFunctional::pbe(PbeFamilyXc::RevPbe).debug(), "PbeGga(RevPbe)");
  EXPECT_EQ(SemilocalFunctional::r2scan().debug(), "R2scanMgga");
}

TEST(XcEntries, StreamedRouteRefusals) {
  const auto atoms = test::water();
  const auto basis = test::water_basis();
  Grids grid;
  grid.level = 0;
  ASSERT_TRUE(grid.build(atoms, basis, true));
  const auto plan = *build_ragged_numint_plan(atoms, basis, grid);
  const auto packed = *pack_molecular_basis(atoms, basis);
  const std::size_t nao = plan->nao;
  const Closed d(nao);
  const std::vector<std::vector<double>> occ = {d.occ};
  auto ov = *ragged_density_overlay(*plan, basis, std::vector<Matrix>{d.dm}, &occ);
  ov.ratio = 1e9;
  const std::span<const double> short_w(grid.weights->data(), grid.weights->size() - 1);
  StreamedInputs in{SemilocalFunctional::pbe(PbeFamilyXc::Pbe), plan.get(), &packed, grid.coords->view(), short_w, 256.0};
  EXPECT_EQ(error_text(streamed_rks(in, ov, restricted(d.dm))),
            fmt("qc streamed semilocal weights {}, expected {}", short_w.size(), plan->ngrids));
  EXPECT_EQ(error_text(streamed_uks(in, ov, ov, *density_blocks_new(SpinTreatment::Unrestricted, {d.dm, d.dm}))),
            fmt("qc streamed UKS weights {}, expected {}", short_w.size(), plan->ngrids));
  in.weights = *grid.weights;
  EXPECT_EQ(error_text(streamed_rks(in, ov, restricted(d.dm))),
            "qc streamed occupied-orbital route requires tagged coefficients");
  EXPECT_EQ(error_text(streamed_uks(in, ov, ov, *density_blocks_new(SpinTreatment::Unrestricted, {d.dm, d.dm}))),
            "occupied route requires MO coefficients");
  auto bad = restricted(d.dm);
  bad.mo_coefficients = std::vector<Matrix>{Matrix(nao + 1, 5)};
  bad.mo_occupations = occ;
  EXPECT_EQ(error_text(streamed_rks(in, ov, bad)),
            fmt("qc ragged occupied-orbital shapes ({}, 5)/5, expected ({}, nmo)/nmo", nao + 1, nao));
  const auto coef = scaled_occupied_coefficients(Matrix(1, 3).view(), std::vector<double>{2.0, 1e-13, -0.5}, false);
  EXPECT_EQ(coef.cols, 1u);
  Matrix c3(1, 3);
  c3.data = {1.0, 1.0, 1.0};
  EXPECT_DOUBLE_EQ(scaled_occupied_coefficients(c3.view(), std::vector<double>{2.0, 1e-13, -0.5}, false)(0, 0), std::sqrt(2.0));
  EXPECT_DOUBLE_EQ(scaled_occupied_coefficients(c3.view(), std::vector<double>{2.0, 1e-13, -0.5}, true)(0, 0), std::sqrt(0.5));
}

// A plan of a few rows with a large basis: the packed accumulator alone exceeds the 128 MiB cap,
// yet the schedule runs (fewer workers) instead of refusing; slabs respect the slab cap.
TEST(XcEntries, ScheduleBudgetsFixedScratchApart) {
  RaggedNumIntPlan plan;
  plan.nao = 6000;
  plan.nshell = 1;
  plan.ngrids = 56 * 8;
  plan.row_grid_counts.assign(8, 56);
  plan.row_ao_offsets = {0};
  for (std::size_t r = 0; r < 8; ++r) plan.row_ao_offsets.push_back(plan.row_ao_offsets.back() + 100);
  plan.row_mixed_products = {5, 1, 9, 9, 2, 7, 3, 4};
  plan.row_tau_products.assign(8, 0);
  const auto sizes = *ragged_scratch_sizes(plan, false);
  EXPECT_EQ(sizes.packed, 6000u * 6001u / 2);
  const std::uint64_t fixed = ragged_fixed_worker_bytes(sizes, 1, false);
  EXPECT_GT(fixed, 128u << 20);
  const std::uint64_t row = 100 * 4 * 56 * 8;
  const auto s = ragged_ao_schedule(plan, 128u << 20, 2, fixed, 256u << 20, 16);
  ASSERT_TRUE(s) << error_text(s);
  EXPECT_EQ(s->workers, 1u);
  const auto wide = *ragged_ao_schedule(plan, 4 * row, 2, fixed, std::uint64_t{1} << 40, 16);
  EXPECT_EQ(wide.workers, 2u);  // the slab cap allows two workers of one row each
  EXPECT_EQ(wide.slabs.size(), 8u);
  const auto order = ragged_slab_order(wide, plan, false);
  EXPECT_EQ(order, (std::vector<std::size_t>{2, 3, 5, 0, 7, 6, 4, 1}));
  EXPECT_EQ(error_text(ragged_ao_schedule(plan, 0, 2, fixed, 1, 1)),
            "qc ragged parallel AO schedule requires positive memory factors");
  EXPECT_EQ(error_text(ragged_row_bytes(plan, 3, 3)), "qc ragged AO rows 3..3 outside 8 rows");
  const auto m = unpack_lower_packed(std::vector<double>{1, 2, 3}, 2);
  EXPECT_EQ(m.data, (std::vector<double>{1, 2, 2, 3}));
}

TEST(XcEntries, TraceLines) {
  auto ctx = pbe_context();
  const Closed d(ctx->ao_eval_basis.nao);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(get_vxc_pbe(*ctx, restricted(d.dm), std::nullopt));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  {
    Env e("QC_DENSE_TRACE", "");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(get_vxc_pbe(*ctx, restricted(d.dm), std::nullopt));
    ASSERT_TRUE(get_vxc_pbe(*ctx, *density_blocks_new(SpinTreatment::Unrestricted, {d.dm, d.dm}), std::nullopt));
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.rfind("DENSE_TRACE PBE RKS streamed route=SparseDensityMatrix ratio=0.000000 plan_s=", 0), 0u) << out;
    EXPECT_NE(out.find("DENSE_TRACE streamed UKS kind=PbeGga(Pbe) routes=[SparseDensityMatrix, SparseDensityMatrix] rows="),
              std::string::npos);
    EXPECT_NE(out.find("DENSE_TRACE streamed UKS nelec=["), std::string::npos);
  }
  for (const char* v : {"1", "true"}) {
    Env e("QC_SCF_INIT_TRACE", v);
    auto fresh = pbe_context();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(run_quadrature_leg(*fresh, true));
    ASSERT_TRUE(traced_r2scan_quadrature_leg(true, *fresh));
    const std::string out = testing::internal::GetCapturedStderr();
    if (std::string(v) == "1") {
      EXPECT_EQ(out.rfind("scf_init quadrature_detail lock_s=", 0), 0u) << out;
      EXPECT_NE(out.find("scf_init leg=quadrature s="), std::string::npos);
      EXPECT_NE(out.find(" ok=true\n"), std::string::npos);
    } else {
      EXPECT_EQ(out, "");
    }
    EXPECT_TRUE((*lock_r2scan_xc_grids(*fresh))->coords);
  }
}

}  // namespace
}  // namespace zephra::qc

namespace zephra::qc {
namespace {

// Water in def2-SVP with the total density D = S^-1 (24 electrons, whatever the AO order and
// phases): E_xc from psi4 1.3.2 on its 200/974 grid (tools/xc/gen_psi4_xc_reference.py).
TEST(XcEntries, WaterDef2SvpAgainstPsi4) {
  constexpr double kBohrPerAngstrom = units::kAngstromToBohr;
  std::vector<QcAtom> atoms = {{{}, 8, {0.0, 0.0, 0.119262 * kBohrPerAngstrom}},
                               {{}, 1, {0.0, 0.763239 * kBohrPerAngstrom, -0.477047 * kBohrPerAngstrom}},
                               {{}, 1, {0.0, -0.763239 * kBohrPerAngstrom, -0.477047 * kBohrPerAngstrom}}};
  const auto basis = resolve_basis_set("def2-svp", atoms);
  ASSERT_TRUE(basis) << error_text(basis);
  const Matrix s = overlap_of(atoms, *basis);
  const std::size_t n = s.rows;
  ASSERT_EQ(n, 24u);
  // S^-1 by Gauss-Jordan elimination (S is well conditioned here).
  Matrix a = s, inv(n, n);
  for (std::size_t i = 0; i < n; ++i) inv(i, i) = 1.0;
  for (std::size_t c = 0; c < n; ++c) {
    const double p = a(c, c);
    for (std::size_t j = 0; j < n; ++j) {
      a(c, j) /= p;
      inv(c, j) /= p;
    }
    for (std::size_t r = 0; r < n; ++r) {
      if (r == c) continue;
      const double f = a(r, c);
      for (std::size_t j = 0; j < n; ++j) {
        a(r, j) -= f * a(c, j);
        inv(r, j) -= f * inv(c, j);
      }
    }
  }
  auto scaled = [&](double t) {
    Matrix m = inv;
    for (double& x : m.data) x *= t;
    return m;
  };
  const DensityBlocks closed = restricted(inv);
  const DensityBlocks open = *density_blocks_new(SpinTreatment::Unrestricted, {scaled(0.55), scaled(0.45)});
  const struct {
    std::optional<PbeFamilyXc> variant;  // none: r2SCAN
    const DensityBlocks* density;
    double psi4;
    double tol;
  } table[] = {
      {PbeFamilyXc::Pbe, &closed, -15.4852443577, 3e-5},    {PbeFamilyXc::PbeSol, &closed, -15.2503966797, 3e-5},
      {PbeFamilyXc::RevPbe, &closed, -15.5433275684, 3e-5}, {std::nullopt, &closed, -14.6365152919, 5e-5},
      {PbeFamilyXc::Pbe, &open, -15.5107206377, 3e-5},      {std::nullopt, &open, -14.6705679298, 5e-5},
  };
  for (const auto& row : table) {
    auto ctx = row.variant ? *new_pbe_xc_context(atoms, *basis, *row.variant) : *new_r2scan_xc_context(atoms, *basis);
    const auto r = row.variant ? get_vxc_pbe(*ctx, *row.density, pbe_family_xc_name(*row.variant))
                               : get_vxc_r2scan(*ctx, *row.density, "r2scan");
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_NEAR(r->exc, row.psi4, row.tol) << (row.variant ? pbe_family_xc_name(*row.variant) : "r2SCAN")
                                           << (row.density == &open ? " UKS" : " RKS");
  }
}

}  // namespace
}  // namespace zephra::qc

namespace zephra::qc {
namespace {

TEST(XcEntries, ScreeningCacheAndItsChecks) {
  const auto atoms = test::water();
  const auto basis = test::water_basis();
  const auto cache = build_xc_screening_cache(atoms, basis, 1e-15);
  ASSERT_TRUE(cache) << error_text(cache);
  EXPECT_EQ(cache->nbins, 114u);
  EXPECT_EQ(cache->cutoff, 1e-13);
  EXPECT_EQ(cache->ao_loc.back(), basis.nao());
  for (std::size_t k = 0; k < cache->ovlp_cond.data.size(); ++k)
    EXPECT_EQ(cache->ovlp_mask.data[k], cache->ovlp_cond.data[k] < kOverlapCondKeep ? 1 : 0);
  EXPECT_TRUE(check_xc_screening_cache(*cache, basis, 1e-15));
  EXPECT_EQ(error_text(check_xc_screening_cache(*cache, basis, 1e-13)),
            "qc _gen_rho_evaluator cache grid cutoff 0.000000000000001, expected 0.0000000000001");
  auto more = basis;
  more.shells.push_back(test::shell(1, 1, {0.8}, {1.0}));
  EXPECT_EQ(error_text(check_xc_screening_cache(*cache, more, 1e-15)),
            fmt("qc _gen_rho_evaluator cache overlap shape ({}, {}), expected ({}, {})", basis.shells.size(),
                basis.shells.size(), more.shells.size(), more.shells.size()));
  auto bad_atoms = basis;
  bad_atoms.shells[0].atom = 7;
  EXPECT_EQ(error_text(build_xc_screening_cache(atoms, bad_atoms, 1e-15)), "shell atom index 7 is out of range for 3 atom(s)");
}

}  // namespace
}  // namespace zephra::qc
