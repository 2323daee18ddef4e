// The screened AO product against a brute-force sum over the kept (block, shell pair) terms, its
// shell groups and boundary cases, the thread independence and the argument checks.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <cmath>
#include <random>

#include "grid_test_support.hpp"
#include "zephra/qc/xc/sparse_ao.hpp"
#include "zephra/support/format.hpp"

namespace zephra::qc {
namespace {

using linalg::Matrix;
using test::error_text;

// One s shell, one p shell, ten d shells (54 AOs), then a 60-AO shell and an empty shell.
const std::vector<std::uint64_t> kAoLoc = {0, 1, 4, 9, 14, 19, 24, 29, 34, 39, 44, 49, 54, 114, 114};

struct Case {
  std::size_t nao, ngrids, nbas;
  Matrix bra, ket;
  std::vector<double> w;
  ByteTable si, mask;
  Case(std::size_t ng, unsigned seed) : nao(kAoLoc.back()), ngrids(ng), nbas(kAoLoc.size() - 1), bra(nao, ng), ket(nao, ng), w(ng) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (auto& x : bra.data) x = u(gen);
    for (auto& x : ket.data) x = u(gen);
    for (auto& x : w) x = u(gen);
    const std::size_t nblk = (ng + 55) / 56;
    si = ByteTable(nblk, nbas);
    std::uniform_int_distribution<int> byte(0, 255), coin(0, 3);
    for (auto& x : si.data) x = coin(gen) == 0 ? 0 : static_cast<std::uint8_t>(byte(gen));
    mask = ByteTable(nbas, nbas);
    for (auto& x : mask.data) x = coin(gen) == 0 ? 0 : 1;
  }
};

// out + sum over kept terms, summed in long double.
Matrix reference(const Case& c, const Matrix& entry, bool weighted, std::uint64_t nbins, int hermi) {
  Matrix r = entry;
  for (std::size_t s = 0; s < c.nbas; ++s)
    for (std::size_t t = 0; t < c.nbas; ++t)
      for (std::size_t mu = kAoLoc[s]; mu < kAoLoc[s + 1]; ++mu)
        for (std::size_t nu = kAoLoc[t]; nu < kAoLoc[t + 1]; ++nu) {
          long double sum = 0;
          for (std::size_t g = 0; g < c.ngrids; ++g) {
            const std::size_t b = g / 56;
            const std::uint64_t a = c.si(b, s);
            const std::uint64_t thr = nbins > a ? nbins - a : 1;
            if (a == 0 || c.si(b, t) < thr || c.mask(s, t) == 0) continue;
            sum += static_cast<long double>(c.bra(mu, g)) * (weighted ? c.w[g] : 1.0) * c.ket(nu, g);
          }
          r(mu, nu) += static_cast<double>(sum);
        }
  if (hermi)
    for (std::size_t i = 0; i < c.nao; ++i)
      for (std::size_t j = i + 1; j < c.nao; ++j) r(i, j) = r(j, i);
  return r;
}

double worst_relative(const Matrix& a, const Matrix& b) {
  double scale = 1.0, worst = 0.0;
  for (double x : b.data) scale = std::max(scale, std::abs(x));
  for (std::size_t k = 0; k < a.data.size(); ++k) worst = std::max(worst, std::abs(a.data[k] - b.data[k]));
  return worst / scale;
}

TEST(SparseAoDot, EqualsTheKeptTermsOfTheWeightedProduct) {
  for (std::size_t ng = 56; ng <= 560; ng += 8) {
    const Case c(ng, static_cast<unsigned>(ng));
    Matrix entry(c.nao, c.nao);
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (auto& x : entry.data) x = u(gen);
    for (const std::uint64_t nbins : {0u, 100u, 114u})
      for (const int hermi : {0, 1})
        for (const bool weighted : {true, false}) {
          // hermi 1 applies only to products symmetric by construction: bra = ket.
          const Matrix& ket = hermi ? c.bra : c.ket;
          Case cc = c;
          cc.ket = ket;
          if (hermi)
            for (std::size_t s = 0; s < c.nbas; ++s)
              for (std::size_t t = 0; t < s; ++t) cc.mask(t, s) = cc.mask(s, t);
          Matrix out = entry;
          const auto r = sparse_ao_dot(out.view(), cc.bra.view(), cc.ket.view(),
                                       weighted ? std::optional(std::span<const double>(c.w)) : std::nullopt, c.nbas,
                                       hermi, nbins, cc.si, cc.mask, kAoLoc);
          ASSERT_TRUE(r) << error_text(r);
          EXPECT_LT(worst_relative(out, reference(cc, entry, weighted, nbins, hermi)), 1e-14)
              << fmt("ngrids {} nbins {} hermi {} weighted {}", ng, nbins, hermi, weighted);
        }
  }
}

// thr = nbins - si: with nbins 114 and si 60 a column byte of 54 passes and 53 does not.
TEST(SparseAoDot, ThresholdBoundaryAndPairMaskOrder) {
  const std::vector<std::uint64_t> loc = {0, 1, 2};
  Matrix bra(2, 56), ket(2, 56);
  for (std::size_t g = 0; g < 56; ++g) bra(0, g) = bra(1, g) = ket(0, g) = ket(1, g) = 1.0;
  ByteTable mask(2, 2);
  mask.data = {1, 1, 0, 1};  // pair (1, 0) excluded, (0, 1) kept
  for (const auto& [sj, want] : std::vector<std::pair<std::uint8_t, double>>{{54, 56.0}, {53, 0.0}}) {
    ByteTable si(1, 2);
    si.data = {60, sj};
    Matrix out(2, 2);
    ASSERT_TRUE(sparse_ao_dot(out.view(), bra.view(), ket.view(), std::nullopt, 2, 0, 114, si, mask, loc));
    EXPECT_EQ(out(0, 1), want) << int(sj);
    EXPECT_EQ(out(1, 0), 0.0);  // row shell first: mask(1, 0) = 0
    // nbins 0: thr 1, every non-zero byte passes.
    Matrix all(2, 2);
    ASSERT_TRUE(sparse_ao_dot(all.view(), bra.view(), ket.view(), std::nullopt, 2, 0, 0, si, mask, loc));
    EXPECT_EQ(all(0, 1), 56.0);
  }
}

// With an all-255 screen and all-ones mask the product is the dense one, bit for bit between the
// fused whole-chunk form (no weights) and unit weights (per-block form), and for 1 and 16 threads.
TEST(SparseAoDot, NothingScreenedIsTheDenseProductOnAnyThreadCount) {
  const Case c(448, 5);
  ByteTable si(c.si.rows, c.nbas), mask(c.nbas, c.nbas);
  std::fill(si.data.begin(), si.data.end(), 255);
  std::fill(mask.data.begin(), mask.data.end(), 1);
  const std::vector<double> ones(c.ngrids, 1.0);
  auto run = [&](int threads, bool weighted) {
    Matrix out(c.nao, c.nao);
    tbb::task_arena arena(threads);
    arena.execute([&] {
      EXPECT_TRUE(sparse_ao_dot(out.view(), c.bra.view(), c.ket.view(),
                                weighted ? std::optional(std::span<const double>(ones)) : std::nullopt, c.nbas, 0, 100,
                                si, mask, kAoLoc));
    });
    return out;
  };
  const Matrix one = run(1, false), many = run(16, false), unit_w = run(16, true);
  EXPECT_EQ(one.data, many.data);
  EXPECT_EQ(one.data, unit_w.data);
  Matrix dense(c.nao, c.nao);
  for (std::size_t i = 0; i < c.nao; ++i)
    for (std::size_t j = 0; j < c.nao; ++j)
      for (std::size_t g = 0; g < c.ngrids; ++g) dense(i, j) += c.bra(i, g) * c.ket(j, g);
  EXPECT_LT(worst_relative(one, dense), 1e-13);
}

TEST(SparseAoDot, ShellGroupsAndHelpers) {
  const std::vector<std::uint64_t> example = {0, 1, 4, 9, 14, 19, 24, 29, 34, 39, 44, 49, 54};
  EXPECT_EQ(make_shell_groups(example, 12), (std::vector<std::size_t>{0, 10, 12}));
  EXPECT_EQ(make_shell_groups(std::vector<std::uint64_t>{0, 1, 61, 62}, 3), (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(make_shell_groups(std::vector<std::uint64_t>{0, 3}, 1), (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(make_tile_tasks(2, 1), (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}, {1, 0}, {1, 1}}));
  EXPECT_EQ(make_tile_tasks(2, 0).size(), 4u);
  Matrix m(3, 3);
  for (std::size_t k = 0; k < 9; ++k) m.data[k] = double(k);
  mirror_lower_triangle(m.view(), 1);
  EXPECT_EQ(m.data, (std::vector<double>{0, 3, 6, 3, 4, 7, 6, 7, 8}));
  Matrix v(3, 3);
  add_symmetrized(v.view(), m.view());
  for (std::size_t k = 0; k < 9; ++k) EXPECT_EQ(v.data[k], 2 * m.data[k]);
  Matrix a(2, 3), b(2, 3);
  a.data = {1, 2, 3, 4, 5, 6};
  b.data = {1, 1, 1, 2, 2, 2};
  EXPECT_EQ(_contract_rho_dense(a.view(), b.view()), (std::vector<double>{6, 30}));
}

TEST(SparseAoDot, MessagesOfTheChecks) {
  const std::vector<std::uint64_t> loc = {0, 1, 3};
  Matrix bra(3, 16), ket(3, 16), out(3, 3), small(2, 2);
  const ByteTable si(1, 2), mask(2, 2);
  const std::vector<double> w(15);
  Matrix bra12(3, 12), ket12(3, 12);
  const struct {
    std::string got, want;
  } table[] = {
      {error_text(sparse_ao_dot(out.view(), Matrix(0, 16).view(), ket.view(), std::nullopt, 2, 0, 0, si, mask, loc)),
       "qc sparse AO dot AO shape (0, 16) requires positive dimensions"},
      {error_text(sparse_ao_dot(out.view(), bra.view(), Matrix(3, 8).view(), std::nullopt, 2, 0, 0, si, mask, loc)),
       "qc sparse AO dot ket shape (3, 8), expected (3, 16)"},
      {error_text(sparse_ao_dot(out.view(), bra.view(), ket.view(), std::nullopt, 0, 0, 0, si, mask, loc)),
       "qc sparse AO dot requires positive nbas"},
      {error_text(sparse_ao_dot(out.view(), bra.view(), ket.view(), std::nullopt, 3, 0, 0, si, mask, loc)),
       "qc sparse AO dot screen_index shape (1, 2), expected * x 3"},
      {error_text(sparse_ao_dot(out.view(), Matrix(3, 64).view(), Matrix(3, 64).view(), std::nullopt, 2, 0, 0, si, mask, loc)),
       "qc sparse AO dot screen_index rows 1, expected at least 2"},
      {error_text(sparse_ao_dot(out.view(), bra.view(), ket.view(), std::nullopt, 2, 0, 0, si, ByteTable(2, 1), loc)),
       "qc sparse AO dot pair_mask shape (2, 1), expected (2, 2)"},
      {error_text(sparse_ao_dot(out.view(), bra.view(), ket.view(), std::nullopt, 2, 0, 0, si, mask, std::vector<std::uint64_t>{0, 1, 4})),
       "qc sparse AO dot ao_loc [0, 1, 4], expected len 3 ending at 3"},
      {error_text(sparse_ao_dot(out.view(), bra.view(), ket.view(), std::nullopt, 2, 0, 0, si, mask, std::vector<std::uint64_t>{0, 4, 3})),
       "qc sparse AO dot ao_loc must be nondecreasing"},
      {error_text(sparse_ao_dot(small.view(), bra.view(), ket.view(), std::nullopt, 2, 0, 0, si, mask, loc)),
       "qc sparse AO dot output shape (2, 2), expected (3, 3)"},
      {error_text(sparse_ao_dot(out.view(), bra.view(), ket.view(), std::span<const double>(w), 2, 0, 0, si, mask, loc)),
       "qc sparse AO dot weight length 15, expected 16"},
      {error_text(sparse_ao_dot(out.view(), Matrix(16, 3).view().transposed(), ket.view(), std::nullopt, 2, 0, 0, si, mask, loc)),
       "qc sparse AO dot bra must be standard-layout (nao, ngrids)"},
      {error_text(sparse_ao_dot(out.view(), bra.view(), Matrix(16, 3).view().transposed(), std::nullopt, 2, 0, 0, si, mask, loc)),
       "qc sparse AO dot ket must be standard-layout (nao, ngrids)"},
      {error_text(sparse_ao_dot(out.view().transposed(), bra.view(), ket.view(), std::nullopt, 2, 0, 0, si, mask, loc)),
       "qc sparse AO dot output must be C-contiguous"},
      {error_text(sparse_ao_dot(out.view(), bra12.view(), ket12.view(), std::nullopt, 2, 0, 0, si, mask, loc)),
       "qc sparse AO dot ngrids 12 must be a multiple of 8"},
      {error_text(check_ao_loc_slice("qc f", 2, 2, std::vector<std::uint64_t>{0, 1, 4}, 5)),
       "qc f ao_loc shell slice (0, 2) spans 4 AO(s), expected 5"},
      {error_text(check_ao_loc_slice("qc f", 2, 3, std::vector<std::uint64_t>{0, 1, 4}, 5)),
       "qc f shls_slice (0, 3) is invalid for 2 shell(s)"},
      {error_text(check_ao_loc_slice("qc f", 2, 2, std::vector<std::uint64_t>{0, 1}, 5)),
       "qc f ao_loc length 2, expected at least 3"},
  };
  for (const auto& row : table) EXPECT_EQ(row.got, row.want);
  // A failed call leaves out untouched.
  Matrix keep(3, 3);
  keep(0, 1) = 7.0;
  EXPECT_FALSE(sparse_ao_dot(keep.view(), bra12.view(), ket12.view(), std::nullopt, 2, 1, 0, si, mask, loc));
  EXPECT_EQ(keep(0, 1), 7.0);
  EXPECT_EQ(keep(1, 0), 0.0);
}

}  // namespace
}  // namespace zephra::qc
