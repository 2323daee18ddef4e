// The result of one machine-learned-potential inference, shared by every executor.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zephra/support/result.hpp"

namespace zephra::mlip {

struct InferenceOutput {
  std::vector<float> energies;                           // one per graph, eV
  std::vector<std::array<float, 3>> forces;              // one per atom in batch order, eV/A; empty when not computed
  std::optional<std::vector<std::array<float, 9>>> stress;  // one row-major 3 x 3 block per graph, eV/A^3
};

// Splits a flat device readback: n energies, then a values as a/3 force triples (a - a mod 3
// used), then, with `with_stress`, the remaining values as whole nine-value stress blocks. n and
// n + a beyond the readback are refused.
Result<InferenceOutput, std::string> inference_output_from_readback(std::span<const float> values, std::size_t n,
                                                                    std::size_t a, bool with_stress);

}  // namespace zephra::mlip
