// Pieces the shell Coulomb matrix and its derivatives share: tolerances and the reader of the
// model's species and pair Hubbard tables.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "zephra/tb/shell_coulomb.hpp"

namespace zephra::tb::shell_coulomb_detail {

inline constexpr double kTol = 1.4901161193847656e-8;  // 2^-26: distances, volumes and |G|^2 below it count as zero
inline constexpr double kHubbardFloor = 1e-12;
inline constexpr double kFourPi = 12.566370614359172;
inline constexpr double kSqrtPi = 1.7724538509055159;

inline double floor_hubbard(double h) { return h > kHubbardFloor ? h : kHubbardFloor; }  // NaN -> floor

// Reads the model's tables for one structure; a tensor or type table that does not cover it is
// refused by name.
struct HubbardReader {
  const EffectiveCoulombModel& model;
  const AtomicStructure& structure;
  const HubbardTensor& h;

  TbResult<std::size_t> species(std::size_t atom) const {
    if (!model.atom_types) return static_cast<std::size_t>(structure.atomic_numbers[atom]);
    if (atom >= model.atom_types->size())
      return make_err(TbError::internal("shell Coulomb atom-type table is shorter than the structure"));
    return static_cast<std::size_t>((*model.atom_types)[atom]);
  }
  TbResult<double> eta(std::size_t kb, std::size_t ka, std::size_t sb, std::size_t sa) const {
    if (!h.covers(kb, ka, sb, sa))
      return make_err(TbError::internal("shell Coulomb Hubbard tensor does not cover the requested shell/species pair"));
    return floor_hubbard(h.at(kb, ka, sb, sa));
  }
};

// The model's tables checked against the structure and basis.
TbResult<HubbardReader> shell_matrix_reader(const EffectiveCoulombModel& model, const AtomicStructure& structure,
                                            const BasisSet& basis);
// The cell set-up the owner holds while the fingerprint matches, rebuilt otherwise (or built
// into `local` when there is no owner).
TbResult<const PeriodicShellCoulomb*> owned_setup(std::optional<PeriodicShellCoulomb>* owner,
                                                  std::optional<PeriodicShellCoulomb>& local,
                                                  const AtomicStructure& structure);
// Where a decreasing tail f first drops to tol: doubling from 2^-26, then at most 30 bisections.
double tail_cutoff(const std::function<double(double)>& f, double tol);
// The Ewald splitting parameter that balances the reciprocal tail between the shells 4 and 5
// times the shortest reciprocal vector against the real-space tail between 2 and 3 times the
// shortest lattice vector; 0.25 when the search finds no balance.
double ewald_splitting(double gmin, double rmin, double volume);
// The translations of a lattice (rows) within a cut-off along all three axes, refused above the
// work cap ("{term} cell is too small: ...").
TbResult<std::vector<Vec3>> capped_translations(const Mat3& rows, double cutoff, const char* what, const char* term);
// The Ewald geometry of a cell with a lattice: volume, splitting parameter, and the direct and
// reciprocal translations within the cut-offs where erfc(alpha r)/r and the reciprocal weight
// drop to tail_tol (origin first, resp. removed). Refusals name the term: "{term} lattice has zero
// volume", "failed to determine {term} Ewald splitting parameter", the work cap.
struct EwaldLattice {
  double volume = 0.0, alpha = 0.0;
  std::vector<Vec3> direct, reciprocal;
};
TbResult<EwaldLattice> ewald_lattice(const AtomicStructure& structure, double tail_tol, const char* term);
// A lattice of non-zero volume, or the refusal that names what is missing.
TbResult<double> lattice_volume(const AtomicStructure& structure);

}  // namespace zephra::tb::shell_coulomb_detail
