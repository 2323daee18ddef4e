// Access to the built-in GFN2-xTB element rows and the repulsion parameter record.
#include <algorithm>

#include "gfn2_element_tables.hpp"
#include "zephra/tb/gfn2_data.hpp"

namespace zephra::tb {

const Gfn2ElementData& gfn2_element(unsigned z) { return detail::kGfn2Elements[std::min(z, kGfn2MaxElement)]; }

double gfn2_spin_constant(unsigned z, unsigned l1, unsigned l2) {
  if (l1 > 2 || l2 > 2) return 0.0;
  const unsigned lo = std::min(l1, l2), hi = std::max(l1, l2);
  // Packed (s,s) (s,p) (p,p) (s,d) (p,d) (d,d): the upper triangle column by column.
  const unsigned position = hi * (hi + 1) / 2 + lo;
  return gfn2_element(z).spin_constants[position];
}

double gfn2_shell_pair_scaling(unsigned l1, unsigned l2) {
  const unsigned lo = std::min(l1, l2), hi = std::max(l1, l2);
  if (lo == 0 && hi == 0) return kGfn2ShellPairSs;
  if (lo == 1 && hi == 1) return kGfn2ShellPairPp;
  if (lo == 2 && hi == 2) return kGfn2ShellPairDd;
  if (lo == 0 && hi == 1) return (kGfn2ShellPairSs + kGfn2ShellPairPp) / 2.0;
  if (lo == 0 && hi == 2) return kGfn2ShellPairSd;
  return kGfn2ShellPairPd;
}

Gfn2Parameters Gfn2Parameters::create() {
  Gfn2Parameters p;
  p.repulsion_alpha.reserve(kGfn2MaxElement);
  p.repulsion_zeff.reserve(kGfn2MaxElement);
  for (unsigned z = 1; z <= kGfn2MaxElement; ++z) {
    p.repulsion_alpha.push_back(gfn2_element(z).repulsion_alpha);
    p.repulsion_zeff.push_back(gfn2_element(z).repulsion_zeff);
  }
  return p;
}

std::size_t Gfn2Parameters::lookup_index(std::uint64_t z) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(z == 0 ? 0 : z - 1, kGfn2MaxElement - 1));
}

}  // namespace zephra::tb
