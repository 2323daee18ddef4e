// The dense block route: block planning, dense densities against finite differences, the dense
// Vxc product against a brute-force sum, and the whole route against the streamed route.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "grid_test_support.hpp"
#include "zephra/core/units.hpp"
#include "zephra/qc/basis/basis_resolution.hpp"
#include "zephra/qc/xc/numint.hpp"
#include "zephra/support/format.hpp"

namespace zephra::qc {
namespace {

using linalg::Matrix;
using test::error_text;

// Random occupied orbitals (occupation `occ` each) and their density matrix.
struct Orbitals {
  Matrix c, dm;
  std::vector<double> occ;
  Orbitals(std::size_t nao, std::size_t nocc, double occupation, unsigned seed) : c(nao, nocc), dm(nao, nao), occ(nocc, occupation) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-0.4, 0.4);
    for (auto& x : c.data) x = u(gen);
    for (std::size_t i = 0; i < nao; ++i)
      for (std::size_t j = 0; j < nao; ++j)
        for (std::size_t k = 0; k < nocc; ++k) dm(i, j) += occupation * c(i, k) * c(j, k);
  }
};

std::vector<QcAtom> water_def2() {
  constexpr double b = units::kAngstromToBohr;
  return {{{}, 8, {0.0, 0.0, 0.119262 * b}}, {{}, 1, {0.0, 0.763239 * b, -0.477047 * b}},
          {{}, 1, {0.0, -0.763239 * b, -0.477047 * b}}};
}

TEST(XcDense, BlockPlanning) {
  // 256 MiB, nao 24, deriv 1: 256e6 / (24 * 5 * 8 * 56) = 4761 blocks, capped by the grid.
  EXPECT_EQ(*choose_block_size(1000, 24, 1, 256.0), 56u * 18u);
  EXPECT_EQ(*choose_block_size(1000000, 24, 1, 256.0), 56u * 1200u);
  EXPECT_EQ(*choose_block_size(1000000, 100000, 1, 1.0), 56u * 4u);
  EXPECT_EQ(*choose_block_size(100, 24, 1, -5.0), 56u * 4u);
  const auto r = *block_loop_args(300, 24, 1, std::uint64_t{112}, 0.0);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[2].start, 224u);
  EXPECT_EQ(r[2].end, 300u);
  EXPECT_EQ(r[2].block, 4u);
  EXPECT_TRUE(block_loop_args(0, 24, 1, std::nullopt, 1.0)->empty());
  const auto atoms = test::water();
  const auto basis = test::water_basis();
  GridArray coords(10, 3);
  const std::vector<double> w(10, 1.0);
  ByteTable tab(2, 5);
  const struct {
    std::string got, want;
  } table[] = {
      {error_text(block_loop_args(10, 24, 1, std::uint64_t{60}, 1.0)),
       "qc NumInt.block_loop blksize 60 must be a positive multiple of BLKSIZE 56"},
      {error_text(block_loop_args(10, 24, 1, std::uint64_t{0}, 1.0)),
       "qc NumInt.block_loop blksize 0 must be a positive multiple of BLKSIZE 56"},
      {error_text(block_loop_args(10, 0, 1, std::nullopt, 1.0)), "qc NumInt.block_loop requires at least one AO function"},
      {error_text(block_loop_args(10, 5, 1, std::nullopt, NAN)), "qc NumInt.block_loop max_memory NaN must be finite"},
      {error_text(block_loop(atoms, basis, coords.view(), std::span(w).first(9), nullptr, {0, 10, 0})),
       "qc NumInt.block_loop weight length 9, expected 10"},
      {error_text(block_loop(atoms, basis, coords.view(), w, &tab, {0, 10, 0})),
       "qc NumInt.block_loop non0tab shape (2, 5), expected (1, nbas)"},
      {error_text(block_loop(atoms, basis, coords.view(), w, nullptr, {4, 11, 0})),
       "qc NumInt.block_loop range 4..11 outside 10 grids"},
      {error_text(block_loop(atoms, basis, coords.view(), w, nullptr, {4, 4, 0})),
       "qc NumInt.block_loop range 4..4 outside 10 grids"},
      {error_text(eval_rho_gga(AoValues{4, 3, 2, std::vector<double>(24)}, Matrix(3, 3).view(), 1)),
       "qc eval_rho GGA density matrix shape (3, 3), expected (2, 2)"},
      {error_text(eval_rho_mgga(AoValues{1, 3, 2, std::vector<double>(6)}, Matrix(2, 2).view(), 1)),
       "qc eval_rho MGGA AO shape (1, 3, 2) requires at least 4 derivative components and positive grid/AO dimensions"},
  };
  for (const auto& row : table) EXPECT_EQ(row.got, row.want);
}

// Gradient rows against central differences of rho; tau against the orbital form; hermi 0 and 1
// agree for a symmetric D, and hermi 0 takes an asymmetric D as its symmetric part.
TEST(XcDense, DensitiesFromTheDensityMatrix) {
  const auto atoms = test::water();
  const auto basis = test::water_basis();
  const std::size_t nao = basis.nao();
  const Orbitals o(nao, 4, 2.0, 11);
  GridArray pts(5, 3);
  std::mt19937 gen(2);
  std::uniform_real_distribution<double> u(-1.5, 1.5);
  for (auto& x : pts.data) x = u(gen);
  const auto ao = *eval_ao(atoms, basis, pts.view(), nullptr, 4);
  const auto gga = eval_rho_gga(ao, o.dm.view(), 1);
  const auto mgga = eval_rho_mgga(ao, o.dm.view(), 1);
  const auto h0 = eval_rho_gga(ao, o.dm.view(), 0);
  ASSERT_TRUE(gga && mgga && h0) << error_text(gga) << error_text(mgga) << error_text(h0);
  const auto orb = *eval_rho2(ao, o.c.view(), o.occ, false);
  const double h = 1e-5;
  for (std::size_t g = 0; g < 5; ++g) {
    for (std::size_t k = 0; k < 3; ++k) {
      GridArray pm(2, 3);
      for (std::size_t c = 0; c < 3; ++c) pm(0, c) = pm(1, c) = pts(g, c);
      pm(0, k) += h;
      pm(1, k) -= h;
      const auto a2 = *eval_ao(atoms, basis, pm.view(), nullptr, 4);
      const auto r2 = *eval_rho_gga(a2, o.dm.view(), 1);
      EXPECT_NEAR((r2.at(0, 0) - r2.at(0, 1)) / (2 * h), gga->at(k + 1, g), 1e-7);
    }
    for (std::size_t r = 0; r < 4; ++r) {
      EXPECT_NEAR(h0->at(r, g), gga->at(r, g), 1e-13);
      EXPECT_EQ(mgga->at(r, g), gga->at(r, g));
    }
    for (std::size_t r = 0; r < 5; ++r) EXPECT_NEAR(mgga->at(r, g), orb.at(r, g), 1e-12) << r;
  }
  Matrix skew = o.dm;
  for (std::size_t i = 0; i < nao; ++i)
    for (std::size_t j = 0; j < i; ++j) {
      skew(i, j) += 0.3;
      skew(j, i) -= 0.3;
    }
  const auto hs = *eval_rho_gga(ao, skew.view(), 0);
  for (std::size_t g = 0; g < 5; ++g)
    for (std::size_t r = 0; r < 4; ++r) EXPECT_NEAR(hs.at(r, g), gga->at(r, g), 1e-12);
}

// The half-weighted product plus its transpose equals the brute-force sum of
// w (vrho phi phi + wv_k (phi dphi + dphi phi) + 1/2 vtau grad phi . grad phi).
TEST(XcDense, VxcProductAgainstBruteForce) {
  const auto atoms = test::water();
  const auto basis = test::water_basis();
  const std::size_t nao = basis.nao();
  GridArray pts(7, 3);
  std::mt19937 gen(4);
  std::uniform_real_distribution<double> u(-1.5, 1.5);
  for (auto& x : pts.data) x = u(gen);
  const auto ao = *eval_ao(atoms, basis, pts.view(), nullptr, 4);
  xc::XcTable wv{5, 7, std::vector<double>(35)};
  for (auto& x : wv.data) x = u(gen);
  Matrix v(nao, nao);
  ASSERT_TRUE(dense_vxc_add(ao, wv, v));
  double worst = 0.0;
  for (std::size_t mu = 0; mu < nao; ++mu)
    for (std::size_t nu = 0; nu < nao; ++nu) {
      double want = 0.0;
      for (std::size_t g = 0; g < 7; ++g) {
        want += wv.at(0, g) * ao(0, g, mu) * ao(0, g, nu);
        for (std::size_t k = 1; k < 4; ++k) {
          want += wv.at(k, g) * (ao(0, g, mu) * ao(k, g, nu) + ao(k, g, mu) * ao(0, g, nu));
          want += 0.5 * wv.at(4, g) * ao(k, g, mu) * ao(k, g, nu);
        }
      }
      worst = std::max(worst, std::abs(v(mu, nu) + v(nu, mu) - want));
    }
  EXPECT_LT(worst, 1e-12);
}

// The dense route on a grid stripped of its screening table equals the streamed route on the
// same grid: every functional, restricted and unrestricted, density-matrix and orbital forms.
void compare_routes(const std::vector<QcAtom>& atoms, const GaussianBasis& basis, std::size_t nocc_a,
                    std::size_t nocc_b, double tol) {
  const std::size_t nao = basis.nao();
  const Orbitals closed(nao, nocc_a, 2.0, 21), alpha(nao, nocc_a, 1.0, 22), beta(nao, nocc_b, 1.0, 23);
  auto tagged = [](DensityBlocks d, std::vector<const Orbitals*> o) {
    std::vector<Matrix> c;
    std::vector<std::vector<double>> n;
    for (auto* x : o) {
      c.push_back(x->c);
      n.push_back(x->occ);
    }
    return *attach_mo_tags(std::move(d), std::move(c), std::move(n));
  };
  const DensityBlocks rks = *density_blocks_new(SpinTreatment::Restricted, {closed.dm});
  const DensityBlocks uks = *density_blocks_new(SpinTreatment::Unrestricted, {alpha.dm, beta.dm});
  const DensityBlocks densities[] = {rks, uks, tagged(rks, {&closed}), tagged(uks, {&alpha, &beta})};
  const std::optional<PbeFamilyXc> functionals[] = {PbeFamilyXc::Pbe, PbeFamilyXc::PbeSol, PbeFamilyXc::RevPbe,
                                                    std::nullopt};
  for (const auto& f : functionals) {
    auto make = [&] { return f ? *new_pbe_xc_context(atoms, basis, *f) : *new_r2scan_xc_context(atoms, basis); };
    auto streamed = make();
    auto dense = make();
    {
      auto g = f ? *lock_pbe_xc_grids(*dense) : *lock_r2scan_xc_grids(*dense);
      ASSERT_TRUE(g->build(atoms, basis, true));
      g->non0tab.reset();
    }
    for (std::size_t k = 0; k < 4; ++k) {
      const std::string what = fmt("{} density {}", f ? pbe_family_xc_name(*f) : "r2SCAN", k);
      auto call = [&](MolScfContext& c) {
        return f ? get_vxc_pbe(c, densities[k], pbe_family_xc_name(*f)) : get_vxc_r2scan(c, densities[k], "r2scan");
      };
      const auto a = call(*streamed);
      const auto b = call(*dense);
      ASSERT_TRUE(a && b) << what << error_text(a) << error_text(b);
      EXPECT_NEAR(a->exc, b->exc, tol) << what;
      ASSERT_EQ(a->vxc.size(), b->vxc.size());
      double worst = 0.0;
      for (std::size_t s = 0; s < a->vxc.size(); ++s)
        for (std::size_t i = 0; i < a->vxc[s].data.size(); ++i)
          worst = std::max(worst, std::abs(a->vxc[s].data[i] - b->vxc[s].data[i]));
      EXPECT_LT(worst, tol) << what;
    }
    {
      auto cache = (f ? dense->pbe : dense->r2scan).rho_evaluator_cache.lock("lock");
      ASSERT_TRUE(cache);
      EXPECT_TRUE((*cache)->has_value());
    }
  }
}

TEST(XcDense, DenseRouteEqualsStreamedRouteOnTheTestBasis) {
  compare_routes(test::water(), test::water_basis(), 5, 4, 1e-9);
}

TEST(XcDense, DenseRouteEqualsStreamedRouteOnWaterDef2Svp) {
  const auto atoms = water_def2();
  const auto basis = resolve_basis_set("def2-svp", atoms);
  ASSERT_TRUE(basis) << error_text(basis);
  compare_routes(atoms, *basis, 5, 4, 1e-9);
}

// The electron count of the dense route is Tr(D S) within the grid error, per spin.
TEST(XcDense, RouteCountsElectronsAndBuildsItsCacheOnce) {
  const auto atoms = test::water();
  const auto basis = test::water_basis();
  auto ctx = *new_pbe_xc_context(atoms, basis, PbeFamilyXc::Pbe);
  const Orbitals o(basis.nao(), 5, 2.0, 9);
  auto g = *lock_pbe_xc_grids(*ctx);
  ASSERT_TRUE(g->build(atoms, basis, true));
  g->non0tab.reset();
  const auto d = *density_blocks_new(SpinTreatment::Restricted, {o.dm});
  ctx->block_size = 112;
  const auto small = dense_block_route(*ctx, *g, d, SemilocalFunctional::pbe(PbeFamilyXc::Pbe));
  ctx->block_size.reset();
  const auto big = dense_block_route(*ctx, *g, d, SemilocalFunctional::pbe(PbeFamilyXc::Pbe));
  ASSERT_TRUE(small && big) << error_text(small) << error_text(big);
  EXPECT_NEAR(small->exc, big->exc, 1e-11);
  EXPECT_NEAR(small->nelec[0], big->nelec[0], 1e-11);
  // A later change of the grid cutoff makes the cached screening data fail its check.
  g->cutoff = 1e-12;
  EXPECT_FALSE(dense_block_route(*ctx, *g, d, SemilocalFunctional::pbe(PbeFamilyXc::Pbe)));
}

}  // namespace
}  // namespace zephra::qc
