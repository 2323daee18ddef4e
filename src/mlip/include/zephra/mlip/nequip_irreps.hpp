// The irreps arithmetic of NequIP packages: which terms the tensor product of node features
// with edge spherical harmonics reaches, the gate scalars of an interaction layer, the weight
// counts and per-term slices of e3nn-style linear layers and self-connections, the reordering of
// the radial path weights from the package's instruction order to the runtime's output-major
// order, and the inference of the hidden irreps from tensor sizes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zephra/mlip/equivariant/irreps.hpp"
#include "zephra/mlip/equivariant/matrix.hpp"

namespace zephra::mlip {

template <class T>
using TermResult = Result<T, std::string>;

// True when input term `a` and harmonic `b` reach degree l with parity p: p = p_a XOR p_b and
// |l_a - l_b| <= l <= l_a + l_b.
bool path_reaches(const TermSpec& a, const TermSpec& b, std::size_t l, Parity p);

// The first term's multiplicity grows by the multiplicities of all later terms (one gate scalar
// per gated channel); the first term must be even scalars.
TermResult<std::vector<TermSpec>> gated_terms(const std::vector<TermSpec>& terms);

// For each target, the sum of the input multiplicities over all paths reaching it.
TermResult<std::vector<TermSpec>> tensor_product_terms(const std::vector<TermSpec>& input,
                                                       const std::vector<TermSpec>& harmonics,
                                                       const std::vector<TermSpec>& targets);

// Sum over output terms of mul_out x mul_in of the first matching input term.
std::uint64_t linear_weight_count(const std::vector<TermSpec>& input, const std::vector<TermSpec>& output);
// One mul_in x mul_out matrix per output term, consecutive slices of `values`.
TermResult<std::vector<Matrix>> split_linear_weights(const std::vector<float>& values, const std::vector<TermSpec>& input,
                                                     const std::vector<TermSpec>& output);

struct SelfConnectionBlock {
  TermSpec term;               // the matching output term
  std::vector<float> weights;  // attr_mul x mul_in x mul_out values as stored
};

std::uint64_t self_connection_weight_count(const std::vector<TermSpec>& input, std::uint64_t attr_mul,
                                           const std::vector<TermSpec>& output);
TermResult<std::vector<SelfConnectionBlock>> split_self_connection_weights(const std::vector<float>& values,
                                                                           const std::vector<TermSpec>& input,
                                                                           std::uint64_t attr_mul,
                                                                           const std::vector<TermSpec>& output);

// Columns of the radial weights `raw` moved from e3nn instruction order to output-major path order.
TermResult<Matrix> reorder_edge_weights(const std::vector<TermSpec>& input, const std::vector<TermSpec>& harmonics,
                                        const std::vector<TermSpec>& tp_terms, const Matrix& raw);

// Candidates m_0..m_lmax >= 1 (natural parities) with sum m_l (2l+1) = channels and
// sum m_l^2 = linear_1_len, ascending lexicographically, at most 100000.
std::vector<std::vector<TermSpec>> enumerate_hidden_terms(std::uint64_t lmax, std::uint64_t channels,
                                                          std::uint64_t linear_1_len);

struct HiddenIrrepsSizes {
  std::uint64_t lmax = 0;
  std::uint64_t channels = 0;      // D
  std::uint64_t linear_1_len = 0;  // W1
  std::uint64_t edge_width = 0;    // E
  std::uint64_t linear_2_len = 0;  // W2
  std::uint64_t self_connection_len = 0;  // S
  std::uint64_t attr_mul = 0;      // C
  // The output terms of layer 1 when it is the model's last interaction layer (the final scalar
  // terms); layer 1 then maps the hidden irreps onto these instead of onto themselves.
  std::optional<std::vector<TermSpec>> last_layer_output;
};

// The hidden irreps that fit interaction layer 1's tensor sizes.
TermResult<std::vector<TermSpec>> infer_hidden_terms(const HiddenIrrepsSizes& sizes);

// "Even" / "Odd" for messages.
std::string parity_name(Parity p);

}  // namespace zephra::mlip
