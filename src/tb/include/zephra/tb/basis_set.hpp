// The tight-binding basis: contracted Gaussian shells (spherical functions) placed on the atoms,
// with every map from orbitals to shells to atoms to species that the integrals, the Fock
// assembly and the electronic state read. Geometry does not enter the basis.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "zephra/core/atomic_structure.hpp"
#include "zephra/tb/tb_error.hpp"

namespace zephra::tb {

// One contracted shell; coefficients include the primitive normalisation.
struct Cgto {
  std::vector<double> exponents;
  std::vector<double> coefficients;
  std::uint64_t l = 0;
  std::uint64_t nprim = 0;
  std::uint64_t kind = 0;  // 0 for every GFN2 shell; other bases give it their own meaning
};

// Species are numbered 0 .. nid-1 by first occurrence of their atomic number in the atom list.
struct BasisSet {
  std::vector<std::uint64_t> nsh_id;  // shells per species
  std::vector<std::uint64_t> nsh_at;  // shells per atom
  std::vector<std::uint64_t> nao_sh;  // AOs per shell (2l + 1)
  std::vector<std::uint64_t> iao_sh;  // first AO of each shell
  std::vector<std::uint64_t> ish_at;  // first shell of each atom
  std::vector<std::uint64_t> num_at;  // atomic number per atom
  std::vector<std::uint64_t> id_at;   // species per atom
  std::vector<std::uint64_t> id_sh;   // species per shell
  std::vector<std::uint64_t> ao2at;   // atom per AO
  std::vector<std::uint64_t> ao2sh;   // shell per AO
  std::vector<std::uint64_t> sh2at;   // atom per shell
  // Shell slot s of species i at s * nid + i; one Cgto where the species has that slot.
  std::vector<std::vector<Cgto>> cgto;
  std::uint64_t maxl = 0;
  std::uint64_t nsh = 0;
  std::uint64_t nao = 0;
  double intcut = 25.0;
  double min_alpha = std::numeric_limits<double>::infinity();

  std::size_t nid() const { return nsh_id.size(); }
  std::size_t nat() const { return nsh_at.size(); }
  // The Cgto of shell slot `slot` of species `species`; nullptr where there is none.
  const Cgto* shell_cgto(std::size_t slot, std::size_t species) const;
  // The Cgto of global shell `shell` (through its atom's species and its slot on the atom).
  const Cgto* global_shell_cgto(std::size_t shell) const;
};

// The contracted Gaussian of a global shell; refusals (InvalidInput) "basis shell index {} is out
// of range", "basis shell {} names atom {} outside the atom maps", "basis is missing CGTO data for
// shell {}".
TbResult<const Cgto*> basis_shell_cgto(const BasisSet& basis, std::size_t shell);

// The list without repeats, first occurrence kept (a linear search, as species are few).
std::vector<std::uint64_t> distinct_in_order(const std::vector<std::uint64_t>& values);
// Atomic numbers of a structure widened to 64 bits, in atom order.
std::vector<std::uint64_t> structure_numbers(const AtomicStructure& structure);

// The GFN2 basis of the structure's atoms from the built-in shell tables and STO-nG fits.
// Refusals: InvalidInput "Element with atomic number {} > {} (Radon) not supported by GFN2"
// (every atom tested before any shell is built), "no primitives provided for shell {} of element
// {}"; an expansion failure as Mctc carrying it.
TbResult<BasisSet> build_gfn2_basis_set(const AtomicStructure& structure);

}  // namespace zephra::tb
