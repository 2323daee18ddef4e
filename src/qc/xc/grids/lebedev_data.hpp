// The embedded orbit tables of the Lebedev-Laikov rules (generated: lebedev_data.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace zephra::qc::detail {

struct LebedevOrbit {
  std::uint8_t kind;  // 0..5: a1, a2, a3, b_k, c_k, d_k
  double a;
  double b;
  double v;
};

struct LebedevRuleEntry {
  std::uint32_t points;
  std::uint32_t first;   // index of the rule's first orbit in kLebedevOrbits
  std::uint32_t orbits;  // number of orbits, in call order
};

inline constexpr std::size_t kLebedevRuleCount = 32;
extern const LebedevOrbit kLebedevOrbits[];
// Ascending point counts.
extern const LebedevRuleEntry kLebedevRules[kLebedevRuleCount];

}  // namespace zephra::qc::detail
