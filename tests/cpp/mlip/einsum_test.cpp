#include "zephra/mlip/equivariant/einsum.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zephra::mlip {
namespace {

using Shape = std::vector<std::size_t>;

std::vector<std::ptrdiff_t> row_major(const Shape& s) {
  std::vector<std::ptrdiff_t> st(s.size());
  std::ptrdiff_t acc = 1;
  for (std::size_t k = s.size(); k-- > 0;) {
    st[k] = acc;
    acc *= static_cast<std::ptrdiff_t>(s[k]);
  }
  return st;
}

std::vector<float> filled(std::size_t n, float scale) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = scale * (static_cast<float>((i * 7) % 11) - 5.0f);
  return v;
}

ConstView cview(const std::vector<float>& d, const Shape& s) { return {d.data(), s, row_major(s)}; }
MutView mview(std::vector<float>& d, const Shape& s) { return {d.data(), s, row_major(s)}; }

TEST(Einsum, IrrepPatternsMatchTheReferenceSums) {
  const std::size_t N = 2, U = 3, V = 4, I = 5;
  const auto lhs = filled(N * U * I, 0.5f), w = filled(U * V, 0.25f);
  for (float beta : {0.0f, 1.0f, 2.0f}) {
    std::vector<float> out = filled(N * V * I, 1.0f), old = out;
    MutView ov = mview(out, {N, V, I});
    ASSERT_TRUE(einsum_f32("nui,uv->nvi", cview(lhs, {N, U, I}), cview(w, {U, V}), ov, 0.5f, beta));
    for (std::size_t n = 0; n < N; ++n)
      for (std::size_t v = 0; v < V; ++v)
        for (std::size_t i = 0; i < I; ++i) {
          float s = 0.0f;
          for (std::size_t u = 0; u < U; ++u) s += lhs[(n * U + u) * I + i] * w[u * V + v];
          const std::size_t at = (n * V + v) * I + i;
          EXPECT_NEAR(out[at], 0.5f * s + beta * old[at], 1e-5) << beta;
        }
  }
  // The backward pattern applies the weight the other way round.
  const auto grad = filled(N * V * I, 0.3f);
  std::vector<float> back(N * U * I, std::numeric_limits<float>::quiet_NaN());  // beta 0 never reads old values
  MutView bv = mview(back, {N, U, I});
  ASSERT_TRUE(einsum_f32("nvi,uv->nui", cview(grad, {N, V, I}), cview(w, {U, V}), bv, 1.0f, 0.0f));
  for (std::size_t n = 0; n < N; ++n)
    for (std::size_t u = 0; u < U; ++u)
      for (std::size_t i = 0; i < I; ++i) {
        float s = 0.0f;
        for (std::size_t v = 0; v < V; ++v) s += grad[(n * V + v) * I + i] * w[u * V + v];
        EXPECT_NEAR(back[(n * U + u) * I + i], s, 1e-5);
      }
}

TEST(Einsum, MatrixPatternWithNegativeStridesAndBetaOnly) {
  // lhs read with its rows reversed through a negative stride.
  const std::vector<float> a = {1, 2, 3, 4, 5, 6};  // 2 x 3
  const std::vector<float> b = {1, 0, 0, 1, 1, 1};  // 3 x 2
  const ConstView reversed{a.data() + 3, {2, 3}, {-3, 1}};
  std::vector<float> c(4, 0.0f);
  MutView cv = mview(c, {2, 2});
  ASSERT_TRUE(einsum_f32("ab,bc->ac", reversed, cview(b, {3, 2}), cv, 1.0f, 0.0f));
  EXPECT_EQ(c, (std::vector<float>{10, 11, 4, 5}));
  ASSERT_TRUE(einsum_f32("ab,bc->ac", reversed, cview(b, {3, 2}), cv, 0.0f, 2.0f));
  EXPECT_EQ(c, (std::vector<float>{20, 22, 8, 10}));
  const std::vector<float> empty;
  ASSERT_TRUE(einsum_f32("ab,bc->ac", ConstView{empty.data(), {2, 0}, {0, 1}}, ConstView{empty.data(), {0, 2}, {2, 1}}, cv,
                         1.0f, 0.0f));
  EXPECT_EQ(c, std::vector<float>(4, 0.0f));
}

TEST(Einsum, RefusesBadSubscriptsAndShapes) {
  const std::vector<float> lhs(30), w3(12), w4(16), out(40), out6(48), flat(6);
  struct Case {
    std::string spec;
    ConstView l, r;
    Shape out_shape;
    std::string debug;
  };
  const ConstView L = cview(lhs, {2, 3, 5}), W = cview(w3, {3, 4});
  const std::vector<Case> cases = {
      {"nui,uv-nvi", L, W, {2, 4, 5}, "InvalidSpec(\"nui,uv-nvi\")"},
      {"nui;uv->nvi", L, W, {2, 4, 5}, "InvalidSpec(\"nui;uv->nvi\")"},
      {"n1i,uv->nvi", L, W, {2, 4, 5}, "InvalidSpec(\"unsupported einsum label `1`\")"},
      {"nun,uv->nvn", L, W, {2, 4, 5}, "InvalidSpec(\"repeated label `n` within one operand is not supported\")"},
      {",uv->v", L, W, {4}, "InvalidSpec(\"empty einsum label group\")"},
      {"nui,uv->nwi", L, W, {2, 4, 5}, "InvalidSpec(\"output label `w` is absent from inputs\")"},
      {"nui,uv->nvi", cview(flat, {2, 3}), W, {2, 4, 5}, "RankMismatch { operand: \"lhs\", expected: 3, found: 2 }"},
      {"nui,uv->nvi", L, cview(w4, {4, 4}), {2, 4, 5}, "DimensionMismatch { label: 'u', lhs: 3, rhs: 4 }"},
      {"nui,uv->nvi", L, W, {2, 4, 6}, "OutputShapeMismatch { expected: [2, 4, 5], found: [2, 4, 6] }"},
      {"uv,nui->nvi", W, L, {2, 4, 5}, "UnsupportedSpec(\"uv,nui->nvi\")"},
      {"nui,uv->nv", L, W, {2, 4}, "UnsupportedSpec(\"nui,uv->nv\")"},
  };
  for (const Case& c : cases) {
    std::vector<float> o(48);
    MutView ov = mview(o, c.out_shape);
    const auto r = einsum_f32(c.spec, c.l, c.r, ov, 1.0f, 0.0f);
    ASSERT_FALSE(r.has_value()) << c.spec;
    EXPECT_EQ(r.error().debug(), c.debug);
  }
}

}  // namespace
}  // namespace zephra::mlip
