// The distinct centres of a shell list, the atoms of every one-electron gradient.
#pragma once

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "zephra/qc/integrals/integrals.hpp"

namespace zephra::qc::detail {

// Shell centres without repeats in first-seen order (exact equality of all three coordinates).
inline std::vector<std::array<double, 3>> distinct_centers(std::span<const PositionedShell> shells) {
  std::vector<std::array<double, 3>> centres;
  for (const PositionedShell& s : shells)
    if (std::find(centres.begin(), centres.end(), s.center) == centres.end()) centres.push_back(s.center);
  return centres;
}

}  // namespace zephra::qc::detail
