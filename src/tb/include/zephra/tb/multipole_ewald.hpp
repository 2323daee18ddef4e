// Geometry of the periodic multipole Ewald sum (splitting parameter, real-space translations,
// reciprocal vectors, Wigner-Seitz images) and the two 64-bit structure hashes the electrostatic
// caches compare: the structure fingerprint and the multipole geometry key. Units: Bohr.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zephra/core/atomic_structure.hpp"
#include "zephra/tb/periodic.hpp"
#include "zephra/tb/tb_error.hpp"

namespace zephra::tb {

struct MultipoleEwald {
  std::vector<Vec3> real_translations;   // the whole box of cells within the cut-off, origin first
  std::vector<Vec3> reciprocal_vectors;  // origin excluded
  WignerSeitzCell wigner_seitz;
  std::uint64_t fingerprint = 0;
  double eta = 0.0;  // splitting parameter (1/Bohr)
};

// Nothing for a molecule or a cell without lattice. Refusals: InvalidInput "periodic multipole
// lattice has zero volume"; Numerical "failed to determine periodic multipole Ewald splitting
// parameter"; InvalidInput when the translation boxes exceed the work cap.
TbResult<std::optional<MultipoleEwald>> new_multipole_ewald(const AtomicStructure& structure);

// SipHash-1-3 with both keys zero.
std::uint64_t siphash13(std::span<const std::uint8_t> bytes);
// SipHash-1-3 of the atom count, the periodic flag, the atomic numbers, the positions and (when
// present) the lattice by Cartesian component (a1x a2x a3x a1y ...); 8-byte little-endian words.
std::uint64_t structure_fingerprint(const AtomicStructure& structure);
// The same without the periodic flag and the atomic numbers.
std::uint64_t multipole_geometry_key(const AtomicStructure& structure);

}  // namespace zephra::tb
