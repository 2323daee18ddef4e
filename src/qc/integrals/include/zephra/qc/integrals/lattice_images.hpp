// The small lattice record of the periodic integral sums, its errors, and the search for every
// lattice translation inside a sphere.
//
// Lengths are in Bohr. A lattice matrix holds the lattice vectors a1, a2, a3 as rows, row-major;
// its inverse is row-major too, and column j of the inverse is b_j/(2π), b_j the reciprocal vector
// of a_j (a_i · column j = δ_ij).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "zephra/support/errors.hpp"
#include "zephra/support/result.hpp"

namespace zephra::qc {

// The error of the lattice record. Three variants:
//   SingularLattice  "cell lattice matrix is singular (signed volume = {}, must be |·| > {})",
//                    the signed volume and the threshold 1e-10, both in plain decimals;
//   InvalidMeshSize  "Monkhorst–Pack mesh dimensions must each be ≥ 1, got [a, b, c]";
//   SymmetryFailed   "symmetry analysis failed: {}".
class LatticeError {
 public:
  struct SingularLattice {
    double signed_volume;
    friend bool operator==(const SingularLattice&, const SingularLattice&) = default;
  };
  struct InvalidMeshSize {
    std::array<std::uint64_t, 3> mesh;
    friend bool operator==(const InvalidMeshSize&, const InvalidMeshSize&) = default;
  };
  struct SymmetryFailed {
    std::string message;
    friend bool operator==(const SymmetryFailed&, const SymmetryFailed&) = default;
  };
  using Payload = std::variant<SingularLattice, InvalidMeshSize, SymmetryFailed>;

  template <class V>
  requires std::is_constructible_v<Payload, V> LatticeError(V v) : payload_(std::move(v)) {}
  const Payload& payload() const { return payload_; }
  std::string display() const;
  friend bool operator==(const LatticeError&, const LatticeError&) = default;

 private:
  Payload payload_;
};

// Smallest |det L| (Bohr³) of a lattice the record accepts.
inline constexpr double kSingularLatticeVolume = 1e-10;

namespace latx {
// The lattice matrix L (rows a1, a2, a3, Bohr) and its inverse, both row-major.
struct Cell {
  std::array<double, 9> lattice{};
  std::array<double, 9> inverse{};
};
}  // namespace latx

// Refusal of the cell constructor: " latx::Cell construction failed: {}" around the lattice error
// (the text begins with a blank).
struct CellConstructionError {
  LatticeError cause;
  std::string display() const;
  friend bool operator==(const CellConstructionError&, const CellConstructionError&) = default;
};

// The record of three lattice vectors (rows, Bohr), with L⁻¹ = adjugate(L)/det. Refuses
// |det L| < 1e-10 as SingularLattice.
Result<latx::Cell, CellConstructionError> latx_cell_from_lattice(const std::array<std::array<double, 3>, 3>& vectors);

// One lattice translation: i1·a1 + i2·a2 + i3·a3 as its multiples and its Cartesian vector (Bohr).
struct LatticeImage {
  std::int32_t i1 = 0, i2 = 0, i3 = 0;
  std::array<double, 3> t{};
  friend bool operator==(const LatticeImage&, const LatticeImage&) = default;
};

// Largest number of candidate translations one search examines: (2n1+3)(2n2+3)(2n3+3).
inline constexpr double kMaxLatticeImageCandidates = 1e7;

// Every translation with |t| ≤ r (a translation on the sphere counts), i1 outermost, then i2, then
// i3, each ascending: the zero translation sits in the middle. Candidates run over
// |i_j| ≤ ⌊r·|c_j|⌋ + 1, c_j column j of L⁻¹. Refuses (InvalidInput) a radius that is negative or
// not finite, and a search of more than 10⁷ candidates, before allocating anything.
Result<std::vector<LatticeImage>, EngineError> lattice_images_within(const latx::Cell& cell, double r);

}  // namespace zephra::qc
