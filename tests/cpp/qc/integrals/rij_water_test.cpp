// Density-fitted Coulomb energy of water from the three-centre bridge and the metric factor,
// against psi4 1.3.2's density fitting (def2-SVP with def2-universal-JFIT).
#include <gtest/gtest.h>

#include <cmath>

#include "zephra/core/units.hpp"
#include "zephra/qc/basis/basis_resolution.hpp"
#include "zephra/qc/basis/gaussian_basis.hpp"
#include "zephra/qc/integrals/one_electron.hpp"
#include "zephra/qc/integrals/rij.hpp"

namespace zephra::qc {
namespace {

std::vector<PositionedShell> placed(const std::vector<QcAtom>& atoms, const char* name) {
  const auto basis = resolve_basis_set(name, atoms);
  EXPECT_TRUE(basis.is_ok());
  const auto mol = new_molecular_system(atoms, 0, 1);
  EXPECT_TRUE(mol.is_ok());
  const auto shells = place_basis_shells(*mol, *basis, name);
  EXPECT_TRUE(shells.is_ok());
  return shells->shells;
}

// E = ½ Tr(D J[D]) with D = S⁻¹ (independent of AO normalisation and of the spherical
// conventions) equals ½ γᵀ V⁻¹ γ, γ_P = Σ_μν (μν|P) D_μν. psi4: E₂₂ = 153.2111538017.
TEST(RiWater, DensityFittedCoulombEnergyAgainstPsi4) {
  constexpr double b = units::kAngstromToBohr;
  const std::vector<QcAtom> atoms = {{{}, 8, {0.0, 0.0, 0.119262 * b}},
                                     {{}, 1, {0.0, 0.763239 * b, -0.477047 * b}},
                                     {{}, 1, {0.0, -0.763239 * b, -0.477047 * b}}};
  const auto orb = placed(atoms, "def2-svp");
  const auto aux = placed(atoms, "def2-universal-jfit");
  const Ri3cContext ctx = *Ri3cContext::create(orb, aux);
  ASSERT_EQ(ctx.nao(), 24u);
  ASSERT_EQ(ctx.naux(), 71u);
  const std::size_t n = ctx.nao();
  // D = S⁻¹ by Gauss-Jordan (S is well conditioned here).
  std::vector<double> S = build_overlap_matrix(orb), D(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) D[i * n + i] = 1.0;
  for (std::size_t c = 0; c < n; ++c) {
    const double piv = S[c * n + c];
    for (std::size_t k = 0; k < n; ++k) {
      S[c * n + k] /= piv;
      D[c * n + k] /= piv;
    }
    for (std::size_t r = 0; r < n; ++r) {
      if (r == c) continue;
      const double f = S[r * n + c];
      for (std::size_t k = 0; k < n; ++k) {
        S[r * n + k] -= f * S[c * n + k];
        D[r * n + k] -= f * D[c * n + k];
      }
    }
  }
  std::vector<double> gamma(ctx.naux(), 0.0);
  QuartetBuffers buf;
  for (const auto& [i, j] : ctx.shell_pairs())
    for (std::size_t P = 0; P < ctx.nauxsh(); ++P) {
      // Higher l first: the recursion path keeps its digits that way.
      std::size_t a = i, c = j;
      if (orb[c].l > orb[a].l) std::swap(a, c);
      const auto dims = ri3c_context_block(ctx, buf, a, c, P);
      const double weight = i == j ? 1.0 : 2.0;
      for (std::size_t u = 0; u < dims[0]; ++u)
        for (std::size_t v = 0; v < dims[1]; ++v)
          for (std::size_t p = 0; p < dims[2]; ++p)
            gamma[ctx.aux_offsets()[P] + p] += weight * buf.block[(u * dims[1] + v) * dims[2] + p] *
                                               D[(ctx.ao_offsets()[a] + u) * n + ctx.ao_offsets()[c] + v];
    }
  const auto factor = ri_metric_factor(aux, 1e-12, 1e-14);
  ASSERT_TRUE(factor.is_ok());
  EXPECT_EQ(factor->kind, RiMetricFactor::Kind::Plain);
  const auto coef = ri_metric_solve_copy(*factor, gamma, 1);
  ASSERT_TRUE(coef.is_ok());
  double e = 0.0;
  for (std::size_t P = 0; P < ctx.naux(); ++P) e += 0.5 * gamma[P] * (*coef)[P];
  EXPECT_NEAR(e, 153.2111538017, 1e-9 * 153.2111538017);
}

}  // namespace
}  // namespace zephra::qc
