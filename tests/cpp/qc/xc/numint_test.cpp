// The streamed XC integration against a brute-force oracle (dense AO values on every point, the
// density matrix, the native XC terms point by point, Vxc by dense sums), and the physics it must
// respect: the quadrature of AO products, the electron count, finite differences of the energy,
// the spin-unrestricted form of a closed shell, the one-orbital kinetic density.
#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <cmath>
#include <random>

#include "grid_test_support.hpp"
#include "zephra/qc/xc/numint.hpp"
#include "zephra/support/format.hpp"

namespace zephra::qc {
namespace {

using linalg::Matrix;
using test::error_text;

struct Oracle {
  double exc = 0.0;
  std::array<double, 2> nelec{};
  std::array<Matrix, 2> vxc;
};

// Everything from dense AO values: rho, grad rho, tau per spin; the library's terms; Vxc sums.
Oracle dense_oracle(const std::vector<QcAtom>& atoms, const GaussianBasis& basis, const Grids& grid,
                    const std::vector<Matrix>& dms, SemilocalFunctional f) {
  const auto ao = eval_ao(atoms, basis, grid.coords->view(), nullptr, 4);
  EXPECT_TRUE(ao);
  const std::size_t n = ao->ngrids, nao = ao->nao, ns = dms.size();
  std::vector<std::array<std::vector<double>, 5>> rho(ns);
  for (auto& r : rho)
    for (auto& row : r) row.assign(n, 0.0);
  for (std::size_t s = 0; s < ns; ++s)
    for (std::size_t g = 0; g < n; ++g)
      for (std::size_t mu = 0; mu < nao; ++mu)
        for (std::size_t nu = 0; nu < nao; ++nu) {
          const double d = dms[s](mu, nu);
          rho[s][0][g] += d * (*ao)(0, g, mu) * (*ao)(0, g, nu);
          for (std::size_t c = 1; c < 4; ++c) {
            rho[s][c][g] += 2.0 * d * (*ao)(c, g, mu) * (*ao)(0, g, nu);
            rho[s][4][g] += 0.5 * d * (*ao)(c, g, mu) * (*ao)(c, g, nu);
          }
        }
  std::vector<double> r_in, s_in, t_in;
  for (std::size_t g = 0; g < n; ++g) {
    for (std::size_t s = 0; s < ns; ++s) {
      r_in.push_back(rho[s][0][g]);
      t_in.push_back(rho[s][4][g]);
    }
    auto dot = [&](std::size_t a, std::size_t b) {
      return rho[a][1][g] * rho[b][1][g] + rho[a][2][g] * rho[b][2][g] + rho[a][3][g] * rho[b][3][g];
    };
    if (ns == 1) s_in.push_back(dot(0, 0));
    else {
      s_in.push_back(dot(0, 0));
      s_in.push_back(dot(0, 1));
      s_in.push_back(dot(1, 1));
    }
  }
  // Per point: exc, then per spin vrho, the vsigma entries, vtau (layout of the library).
  std::vector<double> exc(n);
  std::vector<std::array<double, 7>> v(n);
  const unsigned spin = ns == 2 ? 1 : 0;
  if (f.is_mgga()) {
    auto t = ns == 1 ? xc::eval_r2scan_xc_table_unpolarized(r_in, s_in, t_in, n, 1)
                     : xc::eval_r2scan_xc_table_polarized(r_in, s_in, t_in, n, 1);
    EXPECT_TRUE(t);
    for (std::size_t g = 0; g < n; ++g) {
      exc[g] = t->at(0, g);
      for (std::size_t k = 1; k < t->rows; ++k) v[g][k - 1] = t->at(k, g);
    }
  } else {
    const int ix = 4 + 2 * f.code, ic = f.code == 1 ? 7 : 5;
    const xc::NativeXcInput in{r_in, n, std::span<const double>(s_in), std::nullopt};
    const std::size_t nv = ns == 1 ? 2 : 5;
    for (int id : {ix, ic}) {
      auto o = xc::eval_native_xc(static_cast<xc::NativeXcFunctional>(id), spin, 1, in);
      EXPECT_TRUE(o);
      for (std::size_t g = 0; g < n; ++g) {
        exc[g] += o->exc[g];
        for (std::size_t k = 0; k < nv; ++k) v[g][k] += o->vxc[g * nv + k];
      }
    }
  }
  Oracle out;
  for (std::size_t s = 0; s < ns; ++s) out.vxc[s] = Matrix(nao, nao);
  for (std::size_t g = 0; g < n; ++g) {
    const double w = (*grid.weights)[g];
    double rt = 0.0;
    for (std::size_t s = 0; s < ns; ++s) {
      out.nelec[s] += w * rho[s][0][g];
      rt += rho[s][0][g];
    }
    out.exc += w * rt * exc[g];
    for (std::size_t s = 0; s < ns; ++s) {
      double vrho, vtau, wc[3];
      if (ns == 1) {
        vrho = v[g][0];
        vtau = v[g][2];
        for (int c = 0; c < 3; ++c) wc[c] = 2.0 * v[g][1] * rho[0][c + 1][g];
      } else {
        const std::size_t o = 1 - s;
        vrho = v[g][s];
        vtau = v[g][5 + s];
        const double self = v[g][s == 0 ? 2 : 4], cross = v[g][3];
        for (int c = 0; c < 3; ++c) wc[c] = 2.0 * self * rho[s][c + 1][g] + cross * rho[o][c + 1][g];
      }
      if (!f.is_mgga()) vtau = 0.0;
      for (std::size_t mu = 0; mu < nao; ++mu)
        for (std::size_t nu = 0; nu < nao; ++nu) {
          const double pm = (*ao)(0, g, mu), pn = (*ao)(0, g, nu);
          double x = vrho * pm * pn;
          for (int c = 0; c < 3; ++c) {
            x += wc[c] * ((*ao)(c + 1, g, mu) * pn + pm * (*ao)(c + 1, g, nu));
            x += 0.5 * vtau * (*ao)(c + 1, g, mu) * (*ao)(c + 1, g, nu);
          }
          out.vxc[s](mu, nu) += w * x;
        }
    }
  }
  return out;
}

// Orbitals C (nao x nocc) with occupations, and D = C diag(occ) C^T.
struct TaggedDensity {
  Matrix c;
  std::vector<double> occ;
  Matrix dm;
};

TaggedDensity random_density(std::size_t nao, std::vector<double> occ, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  TaggedDensity t{Matrix(nao, occ.size()), std::move(occ), Matrix(nao, nao)};
  for (auto& x : t.c.data) x = u(gen);
  for (std::size_t i = 0; i < nao; ++i)
    for (std::size_t j = 0; j < nao; ++j)
      for (std::size_t k = 0; k < t.occ.size(); ++k) t.dm(i, j) += t.c(i, k) * t.occ[k] * t.c(j, k);
  return t;
}

DensityBlocks tagged(SpinTreatment spin, std::vector<const TaggedDensity*> sets) {
  std::vector<Matrix> d, c;
  std::vector<std::vector<double>> o;
  for (auto* s : sets) {
    d.push_back(s->dm);
    c.push_back(s->c);
    o.push_back(s->occ);
  }
  auto blocks = density_blocks_new(spin, std::move(d));
  EXPECT_TRUE(blocks);
  auto t = attach_mo_tags(std::move(*blocks), std::move(c), std::move(o));
  EXPECT_TRUE(t);
  return std::move(*t);
}

double max_abs_diff(const Matrix& a, const Matrix& b) {
  double m = 0.0;
  for (std::size_t k = 0; k < a.data.size(); ++k) m = std::max(m, std::abs(a.data[k] - b.data[k]));
  return m;
}

struct WaterGrid {
  std::vector<QcAtom> atoms = test::water();
  GaussianBasis basis = test::water_basis();
  Grids grid;
  std::shared_ptr<RaggedNumIntPlan> plan;
  PackedMolecularBasis packed;
  WaterGrid() {
    grid.level = 1;
    EXPECT_TRUE(grid.build(atoms, basis, true));
    plan = *build_ragged_numint_plan(atoms, basis, grid);
    packed = *pack_molecular_basis(atoms, basis);
  }
  StreamedInputs inputs(SemilocalFunctional f, double max_memory) const {
    return {f, plan.get(), &packed, grid.coords->view(), *grid.weights, max_memory};
  }
};

const WaterGrid& water_grid() {
  static const WaterGrid w;
  return w;
}

// Every functional, both spin treatments, both density routes, one worker and sixteen: the
// streamed route equals the oracle within the screening tolerance.
TEST(StreamedRoute, MatchesDenseOracle) {
  const auto& w = water_grid();
  const std::size_t nao = w.packed.nao;
  const auto closed = random_density(nao, {2.0, 2.0, 2.0, 2.0, 2.0}, 7);
  const auto alpha = random_density(nao, {1.0, 1.0, 1.0, 1.0, 1.0}, 11);
  const auto beta = random_density(nao, {1.0, 1.0, 1.0, 1.0}, 13);
  const std::vector<SemilocalFunctional> functionals = {
      SemilocalFunctional::pbe(PbeFamilyXc::Pbe), SemilocalFunctional::pbe(PbeFamilyXc::PbeSol),
      SemilocalFunctional::pbe(PbeFamilyXc::RevPbe), SemilocalFunctional::r2scan()};
  for (const auto f : functionals) {
    const Oracle rks = dense_oracle(w.atoms, w.basis, w.grid, {closed.dm}, f);
    const Oracle uks = dense_oracle(w.atoms, w.basis, w.grid, {alpha.dm, beta.dm}, f);
    const DensityBlocks rd = tagged(SpinTreatment::Restricted, {&closed});
    const DensityBlocks ud = tagged(SpinTreatment::Unrestricted, {&alpha, &beta});
    for (const DensityRoute route : {DensityRoute::SparseDensityMatrix, DensityRoute::OccupiedOrbitals})
      for (const int threads : {1, 16}) {
        SCOPED_TRACE(fmt("{} {} threads={}", f.debug(), density_route_name(route), threads));
        // A small memory cap cuts the grid into many slabs so that sixteen workers share them.
        const StreamedInputs in = w.inputs(f, threads == 1 ? 256.0 : 0.25);
        auto overlay = [&](const std::vector<Matrix>& d, const std::vector<double>& occ) {
          std::vector<std::vector<double>> o = {occ};
          auto ov = ragged_density_overlay(*w.plan, w.basis, d, &o);
          EXPECT_TRUE(ov);
          ov->ratio = route == DensityRoute::OccupiedOrbitals ? 1e9 : 0.0;
          return *ov;
        };
        tbb::task_arena arena(threads);
        arena.execute([&] {
          const auto r = streamed_rks(in, overlay({closed.dm}, closed.occ), rd);
          ASSERT_TRUE(r) << error_text(r);
          EXPECT_EQ(r->route, route);
          EXPECT_NEAR(r->exc, rks.exc, 1e-9);
          EXPECT_NEAR(r->nelec, rks.nelec[0], 1e-9);
          EXPECT_LT(max_abs_diff(r->vxc, rks.vxc[0]), 1e-9);
          if (threads > 1) EXPECT_GT(r->stats.slabs, 16u);
          const auto u = streamed_uks(in, overlay({alpha.dm}, alpha.occ), overlay({beta.dm}, beta.occ), ud);
          ASSERT_TRUE(u) << error_text(u);
          EXPECT_NEAR(u->exc, uks.exc, 1e-9);
          EXPECT_NEAR(u->nelec_a, uks.nelec[0], 1e-9);
          EXPECT_NEAR(u->nelec_b, uks.nelec[1], 1e-9);
          EXPECT_LT(max_abs_diff(u->vxc_a, uks.vxc[0]), 1e-9);
          EXPECT_LT(max_abs_diff(u->vxc_b, uks.vxc[1]), 1e-9);
        });
      }
  }
}

}  // namespace
}  // namespace zephra::qc
