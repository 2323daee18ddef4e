// Real Clebsch-Gordan tensors and real spherical harmonics: the conventions every equivariant
// operation of the machine-learned potentials inherits. A representation of degree l has 2l + 1
// real components, index l + m for m = -l..l; the polar axis of the harmonics is y, and
// |Y_l(v)|^2 = 2l + 1 for every non-zero v.
#pragma once

#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zephra/support/result.hpp"

namespace zephra::mlip {

// The real tensor C(l1, l2, l3) as (2l1+1)(2l2+1)(2l3+1) floats, [i1][i2][i3] with i3 fastest,
// of unit Frobenius norm; nothing when |l1 - l2| <= l3 <= l1 + l2 fails. Built once per process
// (the triples with every degree up to 3 at first use, without a lock afterwards) and kept.
std::optional<std::span<const float>> real_clebsch_gordan(std::uint32_t l1, std::uint32_t l2, std::uint32_t l3);

// The same tensor in double precision, computed afresh (empty when the triangle fails); for
// tables derived once from it.
std::vector<double> real_clebsch_gordan_f64(std::uint32_t l1, std::uint32_t l2, std::uint32_t l3);

// One non-zero value of a tensor with its three component indices.
struct CgEntry {
  float value = 0.0f;
  std::uint16_t mi = 0, ms = 0, mo = 0;
  friend bool operator==(const CgEntry&, const CgEntry&) = default;
};

// The non-zero values of C(l1, l2, l3) in ascending (i1, i2, i3) order, cached like the dense form.
std::optional<std::span<const CgEntry>> sparse_clebsch_gordan(std::uint32_t l1, std::uint32_t l2, std::uint32_t l3);

// The complex-to-real change of basis of degree l: row l + mu (complex order), column the real
// component, row-major, including the overall factor (-i)^l.
std::vector<std::complex<double>> complex_to_real_basis(std::uint32_t l);

// One step of the harmonic recursion: Y_l from Y_l1 (x) Y_l2 with l2 the largest power of two
// not above l - 1 and l1 = l - l2.
struct ShRecursionStep {
  std::span<const CgEntry> entries;
  std::uint32_t l = 0, l1 = 0, l2 = 0;
  std::uint32_t dim1 = 0, dim2 = 0, dim = 0;
  float scale = 0.0f;
};
using ShRecursionPlan = std::vector<ShRecursionStep>;

// Steps for l = 2..lmax (empty below 2).
ShRecursionPlan build_sh_recursion_plan(std::uint32_t lmax);

// Sets `out` to n (lmax+1)^2 values: the harmonics of vector k (x, y, z at 3k..3k+2) at
// k (lmax+1)^2 + l^2 + l + m. Single precision throughout.
void eval_spherical_harmonics(std::uint32_t lmax, std::span<const float> vectors, std::vector<float>& out);

// The recursion packed into 32-bit words for the GPU kernels.
struct CompactShTable {
  std::vector<std::uint32_t> steps;    // degree, first input, second input, scale bits, entry start, entry count
  std::vector<std::uint32_t> entries;  // mi, ms, mo, value bits
  std::uint32_t lmax = 0;
  std::uint32_t coefficient_count = 0;
};

// A field of the packed table that does not fit its 32-bit word.
struct SphericalHarmonicsAbiError {
  std::string field;
  std::uint64_t value = 0;
  // "spherical-harmonics {} value {} exceeds the u32 device ABI".
  std::string display() const;
};

Result<CompactShTable, SphericalHarmonicsAbiError> pack_sh_recursion_tables(std::uint32_t lmax);

}  // namespace zephra::mlip
