// Element tables of DFT-D3 that do not come from the reference C6 file.
#include <cmath>
#include <utility>

#include "d3_reference_tables.hpp"
#include "zephra/dispersion/d3_data.hpp"

namespace zephra::dispersion {
namespace {

// Covalent radii in Angstrom used by the D3 coordination number: Pyykko and Atsumi,
// Chem. Eur. J. 15, 186 (2009), with the radii of metals reduced by 10 % as published with
// DFT-D3 (Grimme et al., J. Chem. Phys. 132, 154104 (2010)). Z = 1..94.
constexpr double kCovalentRadius[kD3MaxElement] = {
    0.32, 0.46, 1.20, 0.94, 0.77, 0.75, 0.71, 0.63, 0.64, 0.67,  // H-Ne
    1.40, 1.25, 1.13, 1.04, 1.10, 1.02, 0.99, 0.96,              // Na-Ar
    1.76, 1.54, 1.33, 1.22, 1.21, 1.10, 1.07, 1.04, 1.00, 0.99,  // K-Ni
    1.01, 1.09, 1.12, 1.09, 1.15, 1.10, 1.14, 1.17,              // Cu-Kr
    1.89, 1.67, 1.47, 1.39, 1.32, 1.24, 1.15, 1.13, 1.13, 1.08,  // Rb-Pd
    1.15, 1.23, 1.28, 1.26, 1.26, 1.23, 1.32, 1.31,              // Ag-Xe
    2.09, 1.76, 1.62, 1.47, 1.58, 1.57, 1.56, 1.55, 1.51, 1.52,  // Cs-Gd
    1.51, 1.50, 1.49, 1.49, 1.48, 1.53, 1.46,                    // Tb-Lu
    1.37, 1.31, 1.23, 1.18, 1.16, 1.11, 1.12, 1.13, 1.32, 1.30,  // Hf-Tl
    1.30, 1.36, 1.31, 1.38, 1.42,                                // Pb-Rn
    2.01, 1.81, 1.67, 1.58, 1.52, 1.53, 1.54, 1.55,              // Fr-Pu
};

// <r^4>/<r^2> expectation-value ratios of the free atoms as published with DFT-D3
// (Grimme et al., J. Chem. Phys. 132, 154104 (2010)). Z = 1..94.
constexpr double kR4R2Ratio[kD3MaxElement] = {
    8.0589,  3.4698,  29.0974, 14.8517, 11.8799, 7.8715,  5.5588,  4.7566,  3.8025,  3.1036,   // H-Ne
    26.1552, 17.2304, 17.7210, 12.7442, 9.5361,  8.1652,  6.7463,  5.6004,                      // Na-Ar
    29.2012, 22.3934, 19.0598, 16.8590, 15.4023, 12.5589, 13.4788, 12.2309, 11.2809, 10.5569,  // K-Ni
    10.1428, 9.4907,  13.4606, 10.8544, 8.9386,  8.1350,  7.1251,  6.1971,                      // Cu-Kr
    30.0162, 24.4103, 20.3537, 17.4780, 13.5528, 11.8451, 11.0355, 10.1997, 9.5414,  9.0061,   // Rb-Pd
    8.6417,  8.9975,  14.0834, 11.8333, 10.0179, 9.3844,  8.4110,  7.5152,                      // Ag-Xe
    32.7622, 27.5708, 23.1671, 21.6003, 20.9615, 20.4562, 20.1010, 19.7475, 19.4828, 15.6013,  // Cs-Gd
    19.2362, 17.4717, 17.8321, 17.4237, 17.1954, 17.1631, 14.5716,                             // Tb-Lu
    15.8758, 13.8989, 12.4834, 11.4421, 10.2671, 8.3549,  7.8496,  7.3278,  7.4820,  13.5124,  // Hf-Tl
    11.6554, 10.0959, 9.7340,  8.8584,  8.0125,                                                // Pb-Rn
    29.8135, 26.3157, 19.1885, 15.8542, 16.1305, 15.6161, 15.1226, 16.1576,                    // Fr-Pu
};

// Pair cut-off radii R0_ab in Angstrom, packed lower triangle (Z_a >= Z_b, entry
// Z_a (Z_a - 1) / 2 + Z_b - 1), as published with DFT-D3 (Grimme et al., J. Chem. Phys. 132,
// 154104 (2010), supporting information). Z = 1..10.
constexpr double kPairRadius[kD3PairRadiusMaxElement * (kD3PairRadiusMaxElement + 1) / 2] = {
    2.1823,                                                                  // H
    1.8547, 1.7347,                                                          // He
    2.9086, 2.5732, 3.4956,                                                  // Li
    2.3550, 2.5095, 2.9802, 3.0982,                                          // Be
    2.5141, 2.3917, 2.9977, 2.9484, 3.2160,                                  // B
    2.4492, 2.2527, 3.1933, 3.0214, 2.9531, 2.9103,                          // C
    2.3667, 2.1328, 2.8784, 2.7660, 2.7776, 2.7063, 2.6225,                  // N
    2.1768, 2.0625, 2.6395, 2.6648, 2.6482, 2.5697, 2.4846, 2.4817,          // O
    2.0646, 1.9891, 2.5086, 2.6908, 2.6233, 2.4770, 2.3885, 2.3511, 2.2996,  // F
    1.9892, 1.9251, 2.4190, 2.5473, 2.4994, 2.4091, 2.3176, 2.2571, 2.1946, 2.1374,  // Ne
};

// Bohr per Angstrom of the published pair-radius table in Bohr (a Bohr radius of
// 0.52917721090449 Angstrom).
constexpr double kPairRadiusBohrPerAngstrom = 1.8897261246204404;

}  // namespace

int d3_reference_count(int z) { return d3_has_reference_data(z) ? detail::kRefCount[z - 1] : 0; }

double d3_reference_cn(int z, int ref) {
  if (!d3_has_reference_data(z) || ref < 0 || ref >= detail::kRefMax) return -1.0;
  return detail::kRefCn[z - 1][ref];
}

double d3_reference_c6(int za, int ra, int zb, int rb) {
  if (!d3_has_reference_data(za) || !d3_has_reference_data(zb)) return 0.0;
  if (ra < 0 || rb < 0 || ra >= d3_reference_count(za) || rb >= d3_reference_count(zb)) return 0.0;
  // Blocks are stored with the lighter element's reference first.
  if (za > zb) {
    std::swap(za, zb);
    std::swap(ra, rb);
  }
  const int block = zb * (zb - 1) / 2 + za - 1;
  return detail::kRefC6[(block * detail::kRefMax + ra) * detail::kRefMax + rb];
}

double d3_covalent_radius_angstrom(int z) { return d3_has_reference_data(z) ? kCovalentRadius[z - 1] : 0.0; }

double d3_cn_radius(int z) { return d3_covalent_radius_angstrom(z) * (4.0 / 3.0) * kBohrPerAngstrom; }

double d3_r4r2_ratio(int z) { return d3_has_reference_data(z) ? kR4R2Ratio[z - 1] : 0.0; }

double d3_r4r2(int z) {
  if (!d3_has_reference_data(z)) return 0.0;
  return std::sqrt(0.5 * kR4R2Ratio[z - 1] * std::sqrt(static_cast<double>(z)));
}

double d3_pair_radius_angstrom(int za, int zb) {
  if (!d3_has_pair_radius(za, zb)) return 0.0;
  if (za < zb) std::swap(za, zb);
  return kPairRadius[za * (za - 1) / 2 + zb - 1];
}

double d3_pair_radius(int za, int zb) { return d3_pair_radius_angstrom(za, zb) * kPairRadiusBohrPerAngstrom; }

}  // namespace zephra::dispersion
