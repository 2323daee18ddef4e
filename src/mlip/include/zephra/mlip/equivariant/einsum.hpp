// Two-operand Einstein summation over strided single-precision views, as the irrep linear layers
// and their backward passes use it: out := alpha contraction(lhs, rhs) + beta out. Any valid
// subscript string is parsed and checked in full; three patterns are executed ("nui,uv->nvi",
// "nvi,uv->nui" and "ab,bc->ac"), any other is refused as unsupported.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "zephra/support/result.hpp"

namespace zephra::mlip {

// A non-owning view: element (i0, i1, ...) at data[sum_k i_k strides[k]]; strides may be negative.
template <class T>
struct StridedView {
  T* data = nullptr;
  std::vector<std::size_t> extents;
  std::vector<std::ptrdiff_t> strides;
  std::size_t rank() const { return extents.size(); }
};
using ConstView = StridedView<const float>;
using MutView = StridedView<float>;

struct EinsumError {
  enum class Kind { InvalidSpec, UnsupportedSpec, RankMismatch, DimensionMismatch, OutputShapeMismatch };
  Kind kind = Kind::InvalidSpec;
  std::string text;     // InvalidSpec, UnsupportedSpec
  std::string operand;  // RankMismatch
  std::size_t expected = 0, found = 0;  // RankMismatch
  char label = 0;                       // DimensionMismatch
  std::size_t lhs = 0, rhs = 0;         // DimensionMismatch
  std::vector<std::size_t> expected_shape, found_shape;  // OutputShapeMismatch
  friend bool operator==(const EinsumError&, const EinsumError&) = default;
  // InvalidSpec("..."), RankMismatch { operand: "lhs", expected: 3, found: 2 }, ...
  std::string debug() const;
};

Result<std::vector<char>, std::string> parse_einsum_labels(std::string_view group);

Result<Unit, EinsumError> einsum_f32(std::string_view spec, const ConstView& lhs, const ConstView& rhs, MutView& out,
                                     float alpha, float beta);

// C := alpha A B + beta C on two-dimensional strided views (A: m x k, B: k x n, C: m x n); a shape
// that does not match is refused.
Result<Unit, std::string> strided_sgemm(const ConstView& a, const ConstView& b, MutView& c, float alpha, float beta);

}  // namespace zephra::mlip
