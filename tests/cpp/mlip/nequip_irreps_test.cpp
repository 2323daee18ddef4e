#include "zephra/mlip/nequip_irreps.hpp"

#include <gtest/gtest.h>

namespace zephra::mlip {
namespace {

std::vector<TermSpec> ir(const char* text) { return *parse_irreps(text); }

std::vector<float> iota(std::size_t n, float start = 1.0f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
  return v;
}

TEST(NequipIrreps, GatesAndTensorProducts) {
  EXPECT_EQ(*gated_terms(ir("32x0e+32x1o")), ir("64x0e+32x1o"));
  EXPECT_EQ(*gated_terms(ir("16x0e+8x1o+4x2e")), ir("28x0e+8x1o+4x2e"));
  EXPECT_EQ(gated_terms(ir("1x1o")).error(), "NequIP output terms must start with even scalars");
  EXPECT_EQ(gated_terms(ir("8x0o")).error(), "NequIP output terms must start with even scalars");
  EXPECT_EQ(gated_terms({}).error(), "NequIP output terms must not be empty");
  EXPECT_EQ(*tensor_product_terms(ir("5x0e"), spherical_harmonic_terms(2), ir("32x0e+32x1o+32x2e")), ir("5x0e+5x1o+5x2e"));
  EXPECT_EQ(*tensor_product_terms(ir("2x0e+1x1o"), ir("1x0e+1x1o"), ir("2x0e+1x1o")), ir("3x0e+3x1o"));
  EXPECT_EQ(tensor_product_terms(ir("5x0e"), spherical_harmonic_terms(1), ir("1x2e")).error(),
            "no tensor-product paths produce output term l=2 Even");
}

TEST(NequipIrreps, LinearAndSelfConnectionSlices) {
  auto m = split_linear_weights(iota(8), ir("4x0e"), ir("2x0e"));
  ASSERT_TRUE(m) << m.error();
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ((*m)[0].rows(), 4u);
  EXPECT_EQ(std::vector<float>((*m)[0].as_slice().begin(), (*m)[0].as_slice().end()), iota(8));
  EXPECT_EQ(linear_weight_count(ir("4x0e+2x1o"), ir("2x0e+3x1o")), 8u + 6u);
  EXPECT_EQ(split_linear_weights(iota(9), ir("4x0e"), ir("2x0e")).error(), "linear weights left 1 unused values");
  EXPECT_EQ(split_linear_weights(iota(7), ir("4x0e"), ir("2x0e")).error(), "linear weight slice 0..8 is out of bounds");
  EXPECT_EQ(split_linear_weights(iota(8), ir("4x0e"), ir("2x1o")).error(), "linear output term has no matching input term");
  EXPECT_TRUE(split_linear_weights({}, ir("4x0e"), {})->empty());

  EXPECT_EQ(self_connection_weight_count(ir("2x0e+1x1o"), 3, ir("5x0e")), 30u);
  auto blocks = split_self_connection_weights(iota(30), ir("2x0e+1x1o"), 3, ir("5x0e"));
  ASSERT_TRUE(blocks) << blocks.error();
  ASSERT_EQ(blocks->size(), 1u);
  EXPECT_EQ((*blocks)[0].term, (TermSpec{5, 0, Parity::Even}));
  EXPECT_EQ((*blocks)[0].weights, iota(30));
  EXPECT_EQ(split_self_connection_weights(iota(31), ir("2x0e+1x1o"), 3, ir("5x0e")).error(),
            "self-connection weights left 1 unused values");
  EXPECT_EQ(split_self_connection_weights(iota(29), ir("2x0e+1x1o"), 3, ir("5x0e")).error(),
            "self-connection weight slice 0..30 is out of bounds");
}

TEST(NequipIrreps, EdgeWeightsMoveToOutputMajorOrder) {
  const auto input = ir("2x0e+1x1o"), harmonics = ir("1x0e+1x1o");
  const auto tp = *tensor_product_terms(input, harmonics, ir("2x0e+1x1o"));
  // Two rows c0..c5; the row becomes c0 c1 c5 c2 c3 c4.
  std::vector<float> raw = {0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15};
  auto out = reorder_edge_weights(input, harmonics, tp, *Matrix::create(2, 6, raw));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(std::vector<float>(out->as_slice().begin(), out->as_slice().end()),
            (std::vector<float>{0, 1, 5, 2, 3, 4, 10, 11, 15, 12, 13, 14}));
  EXPECT_EQ(reorder_edge_weights(input, harmonics, ir("3x0e+2x1o"), *Matrix::create(1, 5, iota(5))).error(),
            "output-major TP term l=1 Odd has multiplicity 3, expected 2");
}

TEST(NequipIrreps, HiddenIrrepsSearch) {
  EXPECT_EQ(enumerate_hidden_terms(1, 128, 2048), (std::vector<std::vector<TermSpec>>{ir("32x0e+32x1o")}));
  EXPECT_EQ(enumerate_hidden_terms(0, 7, 49), (std::vector<std::vector<TermSpec>>{ir("7x0e")}));
  EXPECT_TRUE(enumerate_hidden_terms(0, 7, 48).empty());
  EXPECT_EQ(enumerate_hidden_terms(2, 9, 3), (std::vector<std::vector<TermSpec>>{ir("1x0e+1x1o+1x2e")}));
  EXPECT_EQ(enumerate_hidden_terms(3, 16 + 64 * 3 + 5 * 8 + 7 * 4, 16 * 16 + 64 * 64 + 64 + 16),
            (std::vector<std::vector<TermSpec>>{ir("16x0e+64x1o+8x2e+4x3o")}));
  EXPECT_EQ(enumerate_hidden_terms(1, 50, 260), (std::vector<std::vector<TermSpec>>{ir("2x0e+16x1o"), ir("8x0e+14x1o")}));

  HiddenIrrepsSizes single{1, 128, 2048};
  EXPECT_EQ(*infer_hidden_terms(single), ir("32x0e+32x1o"));
  HiddenIrrepsSizes none{1, 5, 4};
  EXPECT_EQ(infer_hidden_terms(none).error(),
            "could not infer NequIP hidden irreps matching layer1 tensor shapes from lmax=1, channels=5, linear_1_weight_len=4");

  // Two candidates; the layer-1 sizes of 8x0e+14x1o (mapping onto itself) pick it out.
  const auto pick = [](const std::vector<TermSpec>& h, const std::vector<TermSpec>& target, std::uint64_t c) {
    const auto tp = *tensor_product_terms(h, spherical_harmonic_terms(1), target);
    std::uint64_t e = 0;
    for (const auto& t : tp) e += t.mul;
    const auto g = *gated_terms(target);
    return HiddenIrrepsSizes{1, 50, 260, e, linear_weight_count(tp, g), self_connection_weight_count(h, c, g), c, std::nullopt};
  };
  EXPECT_EQ(*infer_hidden_terms(pick(ir("8x0e+14x1o"), ir("8x0e+14x1o"), 3)), ir("8x0e+14x1o"));
  EXPECT_EQ(*infer_hidden_terms(pick(ir("2x0e+16x1o"), ir("2x0e+16x1o"), 3)), ir("2x0e+16x1o"));
  // With two interaction layers, layer 1 maps onto the final scalars: the test must use them.
  HiddenIrrepsSizes last = pick(ir("8x0e+14x1o"), ir("1x0e"), 3);
  last.last_layer_output = ir("1x0e");
  EXPECT_EQ(*infer_hidden_terms(last), ir("8x0e+14x1o"));
  // 2x0e+3x1o+1x2e and 3x0e+1x1o+2x2e share D = 16, W1 = 14 and, onto one final scalar without
  // self-connection channels, every other size too.
  HiddenIrrepsSizes twins{2, 16, 14, 6, 6, 0, 0, ir("1x0e")};
  EXPECT_EQ(enumerate_hidden_terms(2, 16, 14).size(), 2u);
  EXPECT_EQ(infer_hidden_terms(twins).error(),
            "ambiguous NequIP hidden irreps matching layer1 tensor shapes from lmax=2, channels=16, linear_1_weight_len=14: 2 candidates");
}

}  // namespace
}  // namespace zephra::mlip
