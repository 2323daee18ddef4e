// Periodic images of atom pairs, neighbour lists over lattice translations, and the Ewald
// set-up of the shell Coulomb term of a periodic structure. Lengths in Bohr.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "zephra/core/atomic_structure.hpp"
#include "zephra/core/vec3.hpp"
#include "zephra/support/errors.hpp"

namespace zephra::tb {

// For every ordered atom pair (i, j) the lattice translations T under which R_i - R_j - T is a
// nearest image (ties within 0.01 Bohr^2), ordered by increasing distance.
struct WignerSeitzCell {
  std::vector<Vec3> trans;            // ntrans translations
  std::vector<std::uint64_t> nimg;    // nat x nat
  std::vector<std::uint64_t> tridx;   // nat x nat x ntrans; first nimg entries used, rest 0
  std::uint64_t nimg_max = 0;         // ntrans
  std::size_t nat = 0;

  std::uint64_t images(std::size_t i, std::size_t j) const { return nimg[i * nat + j]; }
  std::uint64_t image(std::size_t i, std::size_t j, std::size_t k) const {
    return tridx[(i * nat + j) * nimg_max + k];
  }
};
// A structure with a lattice of positive volume is periodic along all three axes here.
WignerSeitzCell new_wigner_seitz_cell(const AtomicStructure& structure);

struct NeighbourList {
  std::vector<std::vector<std::uint64_t>> neighbours;    // per atom
  std::vector<std::vector<double>> distances;            // per atom
  std::vector<std::vector<std::uint64_t>> translations;  // per atom, index into the translation list
  std::vector<std::uint64_t> offsets;                    // nat + 1
  std::vector<std::uint64_t> flat_neighbours;
  std::vector<std::uint64_t> flat_translations;
  std::size_t ntrans = 0;
  std::size_t nat = 0;
};
// Pairs with eps <= d^2 <= cutoff^2, eps the spacing of doubles at cutoff^2 (this drops an atom's
// own zero image); all j with `full`, else j <= i.
NeighbourList build_neighbour_list(const AtomicStructure& structure, const std::vector<Vec3>& translations, bool full,
                                   double cutoff);

// The lattice translations of a structure within `cutoff` (Bohr) along its leading periodic
// axes, ceil(cutoff / plane spacing) images each way; a molecule gets the zero translation.
// Refusals are the structure layer's (a negative or non-finite cut-off, a box beyond memory).
StructureResult<std::vector<Vec3>> structure_lattice_translations(const AtomicStructure& structure, double cutoff);

// Ewald set-up of the shell Coulomb sum of one periodic structure.
struct PeriodicCoulombSetup {
  Mat3 lattice{};             // rows a1, a2, a3
  Mat3 reciprocal{};          // rows b_i = (2 pi / V) a_j x a_k
  double volume = 0.0;
  double alpha = 0.0;         // splitting parameter G (1/Bohr)
  double real_cutoff = 0.0;
  double reciprocal_cutoff = 0.0;
  std::array<std::uint64_t, 3> translation_counts{};
  std::array<std::uint64_t, 3> reciprocal_counts{};
  double tolerance = 1e-6;
  WignerSeitzCell images;
};

// The smallest row norm of a 3 x 3 matrix, at most the largest finite double.
double shortest_row_length(const Mat3& m);
// Refusals (InvalidInput): "periodic effective Coulomb requires a lattice"; a cell of zero or
// non-finite volume, "periodic effective Coulomb requires a non-degenerate lattice, got volume
// {}"; and a cell so small that the Ewald sums would need more than the work cap of lattice
// vectors, "periodic effective Coulomb cell is too small: {} real-space and {} reciprocal
// translations per direction exceed {} in total".
StructureResult<PeriodicCoulombSetup> setup_periodic_coulomb(const AtomicStructure& structure);

}  // namespace zephra::tb
