// The screened AO-density product and the screened contraction against brute-force sums over the
// passing terms, their dense fallbacks, and their argument checks.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "grid_test_support.hpp"
#include "sparse_test_support.hpp"
#include "zephra/qc/xc/numint.hpp"
#include "zephra/qc/xc/sparse_ao.hpp"
#include "zephra/support/format.hpp"

namespace zephra::qc {
namespace {

using linalg::Matrix;
using test::error_text;

const std::vector<std::uint64_t> kLoc = {0, 1, 4, 9, 14, 19, 24, 29, 34, 39, 44, 49, 54, 114, 114};

struct Blocks {
  std::size_t nao = kLoc.back(), nbas = kLoc.size() - 1, ngrids;
  Matrix ao, ao2, dm;  // ao, ao2 (ngrids, nao)
  ByteTable si, mask;
  Blocks(std::size_t ng, unsigned seed) : ngrids(ng), ao(ng, nao), ao2(ng, nao), dm(nao, nao) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (auto& x : ao.data) x = u(gen);
    for (auto& x : ao2.data) x = u(gen);
    for (auto& x : dm.data) x = u(gen);
    si = ByteTable((ng + 55) / 56, nbas);
    std::uniform_int_distribution<int> byte(0, 255), coin(0, 3);
    for (auto& x : si.data) x = coin(gen) == 0 ? 0 : static_cast<std::uint8_t>(byte(gen));
    mask = test::random_pair_mask(nbas, gen, 4);
  }
  std::size_t shell_of(std::size_t mu) const { return test::shell_of(kLoc, mu); }
};

TEST(SparseDensity, ProductAndContractionEqualTheirPassingTerms) {
  for (std::size_t ng : {8u, 48u, 56u, 112u, 168u, 200u, 336u, 456u}) {
    for (const std::uint64_t nbins : {0u, 100u, 114u}) {
      const Blocks s(ng, static_cast<unsigned>(ng + nbins));
      const auto c = _dot_ao_dm_sparse(s.ao.view(), s.dm.view(), nbins, &s.si, &s.mask, kLoc);
      const auto rho = _contract_rho_sparse(s.ao.view(), s.ao2.view(), &s.si, kLoc);
      ASSERT_TRUE(c && rho) << error_text(c) << error_text(rho);
      double worst_c = 0.0, worst_r = 0.0;
      for (std::size_t g = 0; g < ng; ++g) {
        const std::size_t b = g / 56;
        long double r = 0;
        for (std::size_t mu = 0; mu < s.nao; ++mu) {
          const std::size_t sm = s.shell_of(mu);
          const std::uint64_t a = s.si(b, sm);
          if (a) r += static_cast<long double>(s.ao(g, mu)) * s.ao2(g, mu);
          long double want = 0;
          if (a) {
            const std::uint64_t thr = nbins > a ? nbins - a : 1;
            for (std::size_t nu = 0; nu < s.nao; ++nu) {
              const std::size_t t = s.shell_of(nu);
              if (s.si(b, t) >= thr && s.mask(t, sm)) want += static_cast<long double>(s.ao(g, nu)) * s.dm(nu, mu);
            }
          }
          worst_c = std::max(worst_c, std::abs((*c)(g, mu) - static_cast<double>(want)));
        }
        worst_r = std::max(worst_r, std::abs((*rho)[g] - static_cast<double>(r)));
      }
      EXPECT_LT(worst_c, 1e-13) << ng << " " << nbins;
      EXPECT_LT(worst_r, 1e-13) << ng << " " << nbins;
    }
  }
}

// Without a table, or with ngrids not a multiple of 8, both take the dense forms; the dense
// contraction is reproduced exactly.
TEST(SparseDensity, DenseFallbacks) {
  const Blocks s(60, 3);
  const auto c = *_dot_ao_dm_sparse(s.ao.view(), s.dm.view(), 100, &s.si, &s.mask, kLoc);
  const auto r = *_contract_rho_sparse(s.ao.view(), s.ao2.view(), &s.si, kLoc);
  EXPECT_EQ(r, _contract_rho_dense(s.ao.view(), s.ao2.view()));
  double worst = 0.0;
  for (std::size_t g = 0; g < 60; ++g)
    for (std::size_t mu = 0; mu < s.nao; ++mu) {
      double want = 0.0;
      for (std::size_t nu = 0; nu < s.nao; ++nu) want += s.ao(g, nu) * s.dm(nu, mu);
      worst = std::max(worst, std::abs(c(g, mu) - want));
    }
  EXPECT_LT(worst, 1e-12);
  const Blocks t(64, 4);
  EXPECT_EQ(*_contract_rho_sparse(t.ao.view(), t.ao2.view(), nullptr, kLoc), _contract_rho_dense(t.ao.view(), t.ao2.view()));
}

// On real AO values with nothing screened, the screened density equals the dense route.
TEST(SparseDensity, NothingScreenedEqualsTheDenseDensity) {
  const auto atoms = test::water();
  const auto basis = test::water_basis();
  const auto loc = make_ao_loc(basis);
  const std::size_t nao = basis.nao(), nbas = loc.size() - 1;
  GridArray pts(112, 3);
  std::mt19937 gen(8);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  for (auto& x : pts.data) x = u(gen);
  const auto ao = *eval_ao(atoms, basis, pts.view(), nullptr, 4);
  Matrix dm(nao, nao);
  for (std::size_t i = 0; i < nao; ++i)
    for (std::size_t j = 0; j <= i; ++j) dm(i, j) = dm(j, i) = u(gen) * 0.2;
  ByteTable si(2, nbas), mask(nbas, nbas);
  std::fill(si.data.begin(), si.data.end(), 255);
  std::fill(mask.data.begin(), mask.data.end(), 1);
  const auto c0 = *_dot_ao_dm_sparse(ao.component(0), dm.view(), 114, &si, &mask, loc);
  const auto dense = *eval_rho_gga(ao, dm.view(), 1);
  for (std::size_t k = 0; k < 4; ++k) {
    const auto r = *_contract_rho_sparse(ao.component(k), c0.view(), &si, loc);
    for (std::size_t g = 0; g < 112; ++g) EXPECT_NEAR((k ? 2.0 : 1.0) * r[g], dense.at(k, g), 1e-12) << k;
  }
}

TEST(SparseDensity, MessagesOfTheChecks) {
  const std::vector<std::uint64_t> loc = {0, 1, 3};
  const ByteTable si(1, 2), mask(2, 2), bad_mask(1, 2);
  Matrix ao(16, 3), dm(3, 3), out(3, 16), aot(3, 16);
  std::vector<double> rho(16);
  const struct {
    std::string got, want;
  } table[] = {
      {error_text(_dot_ao_dm_sparse(Matrix(0, 3).view(), dm.view(), 0, &si, &mask, loc)),
       "qc _dot_ao_dm_sparse AO shape (0, 3) requires positive grid and AO dimensions"},
      {error_text(_dot_ao_dm_sparse(ao.view(), Matrix(3, 2).view(), 0, &si, &mask, loc)),
       "qc _dot_ao_dm_sparse density matrix shape (3, 2), expected (3, 3)"},
      {error_text(_dot_ao_dm_sparse(ao.view(), dm.view(), 0, &si, &mask, std::vector<std::uint64_t>{0, 1, 4})),
       "qc _dot_ao_dm_sparse ao_loc shell slice (0, 2) spans 4 AO(s), expected 3"},
      {error_text(_dot_ao_dm_sparse(ao.view(), dm.view(), 0, &si, &bad_mask, loc)),
       "qc _dot_ao_dm_sparse pair_mask shape (1, 2), expected (2, 2)"},
      {error_text(_dot_ao_dm_sparse(Matrix(64, 3).view(), dm.view(), 0, &si, &mask, loc)),
       "qc _dot_ao_dm_sparse screen_index shape (1, 2), expected at least (2, nbas)"},
      {error_text(VXCdot_ao_dm_sparse(out.view(), aot.view(), dm.view(), 2, 0, si, mask, std::vector<std::uint64_t>{1, 1, 3})),
       "qc VXCdot_ao_dm_sparse ao_loc [1, 1, 3], expected len 3 ending at 3"},
      {error_text(VXCdot_ao_dm_sparse(Matrix(3, 8).view(), aot.view(), dm.view(), 2, 0, si, mask, loc)),
       "qc VXCdot_ao_dm_sparse output shape (3, 8), expected (3, 16)"},
      {error_text(VXCdot_ao_dm_sparse(out.view(), Matrix(16, 3).view().transposed(), dm.view(), 2, 0, si, mask, loc)),
       "qc VXCdot_ao_dm_sparse AO must be standard-layout (nao, ngrids)"},
      {error_text(_contract_rho_sparse(ao.view(), Matrix(16, 2).view(), &si, loc)),
       "qc _contract_rho_sparse ao2 shape (16, 2), expected (16, 3)"},
      {error_text(_contract_rho_sparse(Matrix(16, 0).view(), Matrix(16, 0).view(), &si, loc)),
       "qc _contract_rho_sparse AO shape (16, 0) requires positive grid/AO dimensions"},
      {error_text(_contract_rho_sparse(Matrix(64, 3).view(), Matrix(64, 3).view(), &si, loc)),
       "qc _contract_rho_sparse screen_index shape (1, 2), expected at least (2, nbas)"},
      {error_text(VXCdcontract_rho_sparse(std::span(rho).first(15), aot.view(), aot.view(), 2, si, loc)),
       "qc VXCdcontract_rho_sparse rho length 15, expected 16"},
      {error_text(VXCdcontract_rho_sparse(rho, aot.view(), Matrix(3, 8).view(), 2, si, loc)),
       "qc VXCdcontract_rho_sparse ket shape (3, 8), expected (3, 16)"},
  };
  for (const auto& row : table) EXPECT_EQ(row.got, row.want);
}

}  // namespace
}  // namespace zephra::qc
