#include "zephra/mlip/runtime/inference_output.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace zephra::mlip {
namespace {

std::vector<float> counting(std::size_t n) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), 0.0f);
  return v;
}

TEST(InferenceOutput, SplitsADeviceReadback) {
  struct Case {
    std::size_t length, n, a;
    bool stress;
    std::size_t energies, forces;
    std::optional<std::size_t> blocks;
  };
  const std::vector<Case> cases = {
      {16, 1, 6, true, 1, 2, 1},       // one energy, two force triples, one stress block
      {16, 1, 6, false, 1, 2, std::nullopt},
      {20, 2, 7, true, 2, 2, 1},       // a force value beyond whole triples is dropped; 11 left: one block
      {3, 3, 0, true, 3, 0, 0},
      {0, 0, 0, false, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto values = counting(c.length);
    const auto out = inference_output_from_readback(values, c.n, c.a, c.stress).value();
    EXPECT_EQ(out.energies.size(), c.energies);
    EXPECT_EQ(out.forces.size(), c.forces);
    ASSERT_EQ(out.stress.has_value(), c.blocks.has_value());
    if (c.blocks) {
      EXPECT_EQ(out.stress->size(), *c.blocks);
    }
  }
  const auto values = counting(16);
  const auto out = inference_output_from_readback(values, 1, 6, true).value();
  EXPECT_EQ(out.energies, std::vector<float>{0.0f});
  EXPECT_EQ(out.forces[1], (std::array<float, 3>{4, 5, 6}));
  EXPECT_EQ((*out.stress)[0], (std::array<float, 9>{7, 8, 9, 10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(inference_output_from_readback(values, 17, 0, false).error(),
            "readback of 16 values cannot hold 17 energies and 0 force values");
  EXPECT_EQ(inference_output_from_readback(values, 10, 7, false).error(),
            "readback of 16 values cannot hold 10 energies and 7 force values");
}

}  // namespace
}  // namespace zephra::mlip
