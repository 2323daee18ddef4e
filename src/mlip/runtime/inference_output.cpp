#include "zephra/mlip/runtime/inference_output.hpp"

#include "zephra/support/format.hpp"

namespace zephra::mlip {

Result<InferenceOutput, std::string> inference_output_from_readback(std::span<const float> values, std::size_t n,
                                                                    std::size_t a, bool with_stress) {
  if (n > values.size() || a > values.size() - n)
    return make_err(fmt("readback of {} values cannot hold {} energies and {} force values", values.size(), n, a));
  InferenceOutput out;
  out.energies.assign(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(n));
  const float* f = values.data() + n;
  out.forces.resize(a / 3);
  for (std::size_t i = 0; i < a / 3; ++i) out.forces[i] = {f[3 * i], f[3 * i + 1], f[3 * i + 2]};
  if (with_stress) {
    const float* s = values.data() + n + a;
    const std::size_t rest = values.size() - n - a;
    std::vector<std::array<float, 9>> blocks(rest / 9);
    for (std::size_t b = 0; b < blocks.size(); ++b)
      for (std::size_t k = 0; k < 9; ++k) blocks[b][k] = s[9 * b + k];
    out.stress = std::move(blocks);
  }
  return out;
}

}  // namespace zephra::mlip
