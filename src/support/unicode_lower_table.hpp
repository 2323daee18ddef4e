// Private tables of the Unicode lower-case mapping (generated into unicode_lower_table.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zephra::detail {

struct LowerPair {
  std::uint32_t from, to;
};
struct CodeRange {
  std::uint32_t first, last;
};

// Sorted by `from`: every code point whose lower-case form is one other code point (capital
// sigma excluded: its form depends on the neighbouring letters).
extern const LowerPair kLowerSingle[];
extern const std::size_t kLowerSingleCount;
// Sorted, disjoint ranges of cased and of case-ignorable code points.
extern const CodeRange kCasedRanges[];
extern const std::size_t kCasedRangeCount;
extern const CodeRange kCaseIgnorableRanges[];
extern const std::size_t kCaseIgnorableRangeCount;

}  // namespace zephra::detail
