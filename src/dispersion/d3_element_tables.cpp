// Accessors of the embedded DFT-D3 element tables (d3_reference_data.cpp).
#include <cmath>
#include <utility>

#include "d3_reference_tables.hpp"
#include "zephra/dispersion/d3_data.hpp"

namespace zephra::dispersion {
namespace {

bool has_radius_data(int z) { return z >= 1 && z <= kD3MaxRadiusElement; }
int pair_index(int za, int zb) {
  if (za < zb) std::swap(za, zb);
  return za * (za - 1) / 2 + zb - 1;
}

}  // namespace

int d3_reference_count(int z) { return d3_has_reference_data(z) ? detail::kRefCount[z - 1] : 0; }

double d3_reference_cn(int z, int ref) {
  if (!d3_has_reference_data(z) || ref < 0 || ref >= detail::kRefMax) return -1.0;
  return detail::kRefCn[z - 1][ref];
}

double d3_reference_c6(int za, int ra, int zb, int rb) {
  if (!d3_has_reference_data(za) || !d3_has_reference_data(zb)) return 0.0;
  if (ra < 0 || rb < 0 || ra >= d3_reference_count(za) || rb >= d3_reference_count(zb)) return 0.0;
  // Blocks are stored with the heavier element's reference as the row.
  if (za < zb) {
    std::swap(za, zb);
    std::swap(ra, rb);
  }
  return detail::kRefC6[detail::kRefC6Offset[pair_index(za, zb)] + ra * d3_reference_count(zb) + rb];
}

double d3_covalent_radius_angstrom(int z) { return has_radius_data(z) ? detail::kCovalentRadiusAngstrom[z - 1] : 0.0; }

double d3_cn_radius(int z) { return d3_covalent_radius_angstrom(z) * (4.0 / 3.0) * kBohrPerAngstrom; }

double d3_r4r2_ratio(int z) { return has_radius_data(z) ? detail::kR4R2Ratio[z - 1] : 0.0; }

double d3_r4r2(int z) {
  if (!has_radius_data(z)) return 0.0;
  return std::sqrt(0.5 * detail::kR4R2Ratio[z - 1] * std::sqrt(static_cast<double>(z)));
}

double d3_pair_radius_angstrom(int za, int zb) {
  return d3_has_pair_radius(za, zb) ? detail::kPairRadiusAngstrom[pair_index(za, zb)] : 0.0;
}

double d3_pair_radius(int za, int zb) { return d3_pair_radius_angstrom(za, zb) * kPairRadiusBohrPerAngstrom; }

}  // namespace zephra::dispersion
