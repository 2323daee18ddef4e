// The block Vxc assembly on its three routes against naive sums, the weighted and unweighted AO
// products, and the argument checks.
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

struct Block {
  AoValues ao;
  xc::XcTable wv;
  std::vector<std::uint64_t> loc;
  std::size_t nbas;
  ByteTable si, mask;
  Block(std::size_t ng, std::size_t nw, unsigned seed) {
    const auto atoms = test::water();
    const auto basis = test::water_basis();
    loc = make_ao_loc(basis);
    nbas = loc.size() - 1;
    GridArray pts(ng, 3);
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    for (auto& x : pts.data) x = u(gen);
    ao = *eval_ao(atoms, basis, pts.view(), nullptr, 4);
    wv = xc::XcTable{nw, ng, std::vector<double>(nw * ng)};
    for (auto& x : wv.data) x = u(gen);
    si = ByteTable((ng + 55) / 56, nbas);
    std::uniform_int_distribution<int> coin(0, 2);
    for (auto& x : si.data) x = coin(gen) == 0 ? 0 : 200;
    mask = test::random_pair_mask(nbas, gen, 3);
  }
  std::size_t shell_of(std::size_t mu) const { return test::shell_of(loc, mu); }
  // sum_g ao0[mu] aow[nu], aow zero where (block, shell of nu) is screened when `screen`, the
  // pair also dropped by the product's screen when `pairs`.
  Matrix naive(bool screen, bool pairs, std::uint64_t nbins) const {
    Matrix v(ao.nao, ao.nao);
    for (std::size_t mu = 0; mu < ao.nao; ++mu)
      for (std::size_t nu = 0; nu < ao.nao; ++nu)
        for (std::size_t g = 0; g < ao.ngrids; ++g) {
          const std::size_t b = g / 56, s = shell_of(mu), t = shell_of(nu);
          if (screen && !si(b, t)) continue;
          if (pairs) {
            const std::uint64_t a = si(b, s), thr = nbins > a ? nbins - a : 1;
            if (!a || si(b, t) < thr || !mask(s, t)) continue;
          }
          double w = 0.0;
          for (std::size_t c = 0; c < wv.rows; ++c) w += wv.at(c, g) * ao(c, g, nu);
          v(mu, nu) += ao(0, g, mu) * w;
        }
    return v;
  }
};

double worst(const Matrix& a, const Matrix& b) {
  double w = 0.0;
  for (std::size_t k = 0; k < a.data.size(); ++k) w = std::max(w, std::abs(a.data[k] - b.data[k]));
  return w;
}

TEST(VxcAssembly, TheThreeRoutesOfTheBlockVxc) {
  const Block dense(112, 4, 1);
  const auto v0 = _scale_ao_sparse(dense.ao, dense.wv, nullptr, nullptr, std::nullopt, 100);
  ASSERT_TRUE(v0) << error_text(v0);
  EXPECT_LT(worst(*v0, dense.naive(false, false, 0)), 1e-12);
  // Direct screened route: only the weighting is screened, whatever the pair mask says.
  const auto v1 = _scale_ao_sparse(dense.ao, dense.wv, &dense.si, &dense.mask, dense.loc, 100);
  ASSERT_TRUE(v1) << error_text(v1);
  EXPECT_LT(worst(*v1, dense.naive(true, false, 0)), 1e-12);
  // One weight row: V = sum ao0 wv0 ao0.
  const Block one(112, 1, 2);
  const auto v2 = _scale_ao_sparse(one.ao, one.wv, &one.si, &one.mask, one.loc, 100);
  ASSERT_TRUE(v2) << error_text(v2);
  EXPECT_LT(worst(*v2, one.naive(true, false, 0)), 1e-12);
  // 50 points with screening: copying route, unscreened weighting and a dense product.
  const Block odd(50, 4, 3);
  const auto v3 = _scale_ao_sparse(odd.ao, odd.wv, &odd.si, &odd.mask, odd.loc, 100);
  ASSERT_TRUE(v3) << error_text(v3);
  EXPECT_LT(worst(*v3, odd.naive(false, false, 0)), 1e-12);
}

TEST(VxcAssembly, AoProductsWeightedAndSymmetric) {
  const Block b(112, 1, 4);
  const linalg::ConstMatView a0 = b.ao.component(0), a1 = b.ao.component(1);
  const std::span<const double> w(b.wv.data);
  for (const int hermi : {0, 1}) {
    const auto dense = _dot_ao_ao_sparse(a0, hermi ? a0 : a1, w, 100, nullptr, nullptr, std::nullopt, hermi);
    const auto screened = _dot_ao_ao_sparse(a0, hermi ? a0 : a1, w, 0, &b.si, &b.mask, b.loc, hermi);
    ASSERT_TRUE(dense && screened) << error_text(dense) << error_text(screened);
    const std::size_t n = b.ao.nao;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) {
        double want = 0.0, kept = 0.0;
        for (std::size_t g = 0; g < 112; ++g) {
          const double t = b.ao(0, g, i) * w[g] * b.ao(hermi ? 0 : 1, g, j);
          want += t;
          const std::size_t blk = g / 56;
          if (b.si(blk, b.shell_of(i)) && b.si(blk, b.shell_of(j)) && b.mask(b.shell_of(i), b.shell_of(j))) kept += t;
        }
        if (hermi && j > i) continue;  // the upper triangle is the mirror
        EXPECT_NEAR((*dense)(i, j), want, 1e-12);
        EXPECT_NEAR((*screened)(i, j), kept, 1e-12);
      }
    if (hermi) {
      for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
          EXPECT_EQ((*dense)(i, j), (*dense)(j, i));
          EXPECT_EQ((*screened)(i, j), (*screened)(j, i));
        }
    }
  }
}

TEST(VxcAssembly, MessagesOfTheChecks) {
  const Block b(56, 4, 5);
  const AoValues three{3, 56, b.ao.nao, std::vector<double>(3 * 56 * b.ao.nao)};
  const xc::XcTable wv3{3, 56, std::vector<double>(168)};
  Matrix out(3, 4), sq(3, 3), m34(3, 4);
  const std::vector<double> w7(7);
  const struct {
    std::string got, want;
  } table[] = {
      {error_text(_scale_ao_sparse(three, b.wv, nullptr, nullptr, std::nullopt, 0)),
       fmt("qc GGA Vxc AO shape (3, 56, {}) requires at least 4 derivative components and positive grid/AO dimensions", b.ao.nao)},
      {error_text(_scale_ao_sparse(b.ao, wv3, nullptr, nullptr, std::nullopt, 0)),
       "qc GGA Vxc weighted derivative shape (3, 56), expected (4, 56)"},
      {error_text(VXCdot_ao_ao(out.view(), m34.view(), m34.view(), 0.0)), "qc VXCdot_ao_ao output shape (3, 4), expected (3, 3)"},
      {error_text(VXCdot_ao_ao(sq.view(), m34.view(), Matrix(3, 3).view(), 0.0)), "qc VXCdot_ao_ao ao2 shape (3, 3), expected (3, 4)"},
      {error_text(VXCdot_ao_ao(sq.view(), Matrix(0, 4).view(), Matrix(0, 4).view(), 0.0)),
       "qc VXCdot_ao_ao AO shape (0, 4) requires positive dimensions"},
      {error_text(_dot_ao_ao_sparse(Matrix(8, 3).view(), Matrix(8, 2).view(), std::nullopt, 0, nullptr, nullptr, std::nullopt, 0)),
       "qc _dot_ao_ao_sparse ao2 shape (8, 2), expected (8, 3)"},
      {error_text(_dot_ao_ao_sparse(Matrix(8, 3).view(), Matrix(8, 3).view(), std::span<const double>(w7), 0, nullptr, nullptr, std::nullopt, 0)),
       "qc _dot_ao_ao_sparse wv length 7, expected 8"},
      {error_text(_dot_ao_ao_sparse(b.ao.component(0), b.ao.component(0), std::nullopt, 0, &b.si, &b.mask, std::nullopt, 0)),
       "qc _dot_ao_ao_sparse requires ao_loc"},
      {error_text(VXC_dscale_ao(Matrix(2, 8).view(), std::vector<double>(16), 1, 2, 8, wv3)),
       "qc VXC_dscale_ao wv shape (3, 56), expected (1, 8)"},
      {error_text(VXCdscale_ao_sparse(Matrix(2, 8).view(), std::vector<double>(16), 0, 2, 8, wv3, 1, b.si, b.loc)),
       "qc VXCdscale_ao_sparse AO shape requires positive dimensions, got (0, 2, 8)"},
  };
  for (const auto& row : table) EXPECT_EQ(row.got, row.want);
}

}  // namespace
}  // namespace zephra::qc
