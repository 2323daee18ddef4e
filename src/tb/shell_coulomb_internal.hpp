// Pieces the shell Coulomb matrix and its derivatives share: tolerances and the reader of the
// model's species and pair Hubbard tables.
#pragma once

#include <cstddef>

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
// A lattice of non-zero volume, or the refusal that names what is missing.
TbResult<double> lattice_volume(const AtomicStructure& structure);

}  // namespace zephra::tb::shell_coulomb_detail
