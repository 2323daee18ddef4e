// Building blocks every tight-binding SCF path shares: the SCF potential and its assembly into
// the Fock matrix over the sparse shell-pair structure, reference occupations, AO index maps,
// shell populations from the density, the thread-count rule, interaction cache slots and the
// Broyden mixer state. Units: Hartree, Bohr, elementary charges.
#pragma once

#include <any>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "zephra/core/atomic_structure.hpp"
#include "zephra/linalg/matrix.hpp"
#include "zephra/linalg/threads.hpp"
#include "zephra/tb/basis_set.hpp"
#include "zephra/tb/core_hamiltonian.hpp"
#include "zephra/tb/electronic_state.hpp"
#include "zephra/tb/tb_error.hpp"

namespace zephra::tb {

// ---- SCF potential ------------------------------------------------------------------------

// The self-consistent potential per spin channel at atom, shell, dipole and quadrupole
// resolution; contiguous, last index fastest.
struct TbPotential {
  std::vector<double> vat;  // nat x nspin
  std::vector<double> vsh;  // nsh x nspin
  std::vector<double> vdp;  // 3 x nat x nspin
  std::vector<double> vqp;  // 6 x nat x nspin
  std::size_t nspin = 1, nat = 0, nsh = 0, nao = 0;

  double& atom(std::size_t a, std::size_t s) { return vat[a * nspin + s]; }
  double& shell(std::size_t sh, std::size_t s) { return vsh[sh * nspin + s]; }
  double& dipole(std::size_t c, std::size_t a, std::size_t s) { return vdp[(c * nat + a) * nspin + s]; }
  double& quadrupole(std::size_t c, std::size_t a, std::size_t s) { return vqp[(c * nat + a) * nspin + s]; }
  double atom(std::size_t a, std::size_t s) const { return vat[a * nspin + s]; }
  double shell(std::size_t sh, std::size_t s) const { return vsh[sh * nspin + s]; }
  double dipole(std::size_t c, std::size_t a, std::size_t s) const { return vdp[(c * nat + a) * nspin + s]; }
  double quadrupole(std::size_t c, std::size_t a, std::size_t s) const { return vqp[(c * nat + a) * nspin + s]; }
};
TbPotential new_tb_potential(std::size_t nat, std::size_t nsh, std::size_t nao, std::size_t nspin);

// One AO block of row shell l with partner shell k.
struct ShellPairBlock {
  std::uint64_t partner = 0;
  std::uint64_t col_start = 0, row_start = 0, ncols = 0, nrows = 0;
};
// Multipole integrals of one shell pair (a, b): component k (0..2 dipole, 3..8 quadrupole) of
// element (i_a, j_b) at offset + j_b + n_b (i_a + k n_a). Its integrals pair with the potential
// of b's atom, its partner's with that of a's atom.
struct MultipoleRecord {
  std::optional<std::uint64_t> partner;
  std::uint64_t shell_a = 0, shell_b = 0, ao_a = 0, ao_b = 0, na = 0, nb = 0, offset = 0;
};
// The sparse shell-pair structure of a one-electron model.
struct ShellPairList {
  std::vector<std::uint32_t> block_offsets;  // rows + 1, compressed rows by shell
  std::vector<ShellPairBlock> blocks;
  std::vector<MultipoleRecord> records;
  std::vector<double> multipole_values;
  std::vector<std::uint32_t> multipole_row_offsets;
  std::vector<std::uint64_t> multipole_rows;    // record indices
  std::vector<std::uint32_t> entry_offsets;
  std::vector<std::pair<std::uint64_t, bool>> entries;  // (record index, orientation flag)
};

// F := upper triangle of H, plus the shell potential -(v_l + v_k)/2 S over the listed blocks and
// the multipole potentials over the listed records; only columns >= row are written. Refusals
// name the broken invariant (a channel or shell index outside the potential, a block outside F
// or S).
TbStatus add_shell_potential_to_fock(linalg::MatView f, linalg::ConstMatView h, linalg::ConstMatView s,
                                     const TbPotential& potential, const std::vector<std::uint64_t>& shell_atom,
                                     std::size_t spin, const ShellPairList& pairs);

// Per row of a compressed list: (row, AO start, AO count) of its first entry; none when empty.
using RowLookup = std::vector<std::optional<std::array<std::uint64_t, 3>>>;
struct ShellPairRowLookup {
  RowLookup blocks;
  RowLookup multipoles;
};
TbResult<ShellPairRowLookup> build_row_lookup(const ShellPairList& pairs);

// ---- Reference occupations, AO maps, populations -----------------------------------------

// n0sh and n0at from the reference occupations of the Hamiltonian; refusals "reference
// occupations need shell counts for every atom", "... need shell offsets for every atom", "...
// need one atomic slot per atom", "... need one shell slot per basis shell", "Hamiltonian has no
// reference occupations for atomic number {}", "reference-occupation tables do not cover atom {}".
TbStatus fill_reference_occupations(ElectronicState& state, const CoreHamiltonian& hamiltonian, const BasisSet& basis,
                                    const AtomicStructure& structure);

// Electrons of the neutral-atom references minus the total charge: -q + sum over atoms of the
// reference occupations of their shells. Refusals: "reference electron count needs shell counts
// for every atom", "Hamiltonian has no reference occupations for atomic number {}",
// "reference-occupation tables do not cover atom {}".
TbResult<double> reference_electron_count(const CoreHamiltonian& hamiltonian, const BasisSet& basis,
                                          const AtomicStructure& structure);

// Per atom, the DFT-D3 covalent radius scaled by 4/3 (Bohr), with the coordination-number
// cut-off of 25 Bohr that goes with it.
struct CovalentRadii {
  std::vector<double> radii;
  double cutoff = 25.0;
};
CovalentRadii gfn_covalent_radii(const AtomicStructure& structure);

struct AoIndexMaps {
  std::vector<std::optional<std::uint64_t>> shell;          // unbounded
  std::vector<std::optional<std::uint64_t>> bounded_shell;  // below the shell bound
  std::vector<std::optional<std::uint64_t>> dipole_atom;    // below the first atom bound
  std::vector<std::optional<std::uint64_t>> quadrupole_atom;
};
AoIndexMaps build_ao_index_maps(const std::vector<std::uint64_t>& ao2sh, const std::vector<std::uint64_t>& ao2at,
                                std::uint64_t shell_bound, std::uint64_t atom_bound_1, std::uint64_t atom_bound_2,
                                std::size_t nao);

// Overlap and multipole integrals in block form. A multipole block of r rows and c columns
// stores value (k, i, j) at offset + k r c + j r + i (dipole x, y, z, then the six quadrupole
// components).
struct IntegralBlock {
  std::uint64_t col_start = 0, row_start = 0, ncols = 0, nrows = 0, offset = 0;
};
struct MultipoleIntegralSet {
  linalg::Matrix overlap;                         // nao x nao
  std::vector<std::uint32_t> overlap_row_offsets; // nsh + 1
  std::vector<IntegralBlock> overlap_blocks;
  std::vector<std::uint32_t> multipole_row_offsets;
  std::vector<IntegralBlock> multipole_blocks;
  std::vector<double> multipole_values;
};
// Per shell row, the AO range of the row's first overlap block.
RowLookup integral_row_lookup(const MultipoleIntegralSet& integrals);

// Shell and atom charges and atomic multipoles from the state's densities (Mulliken-type): with
// populations n^0, n^1 of the channels, qsh[0] = n0sh - (n^0 + n^1), qsh[1] = n^1 - n^0.
// Refusal: an index map entry outside the state's arrays (a broken invariant).
TbStatus shell_populations_from_density(ElectronicState& state, const MultipoleIntegralSet& integrals,
                                        const RowLookup& lookup, const AoIndexMaps& maps);
// Over the common extent: a := a + b, b := a - b.
void combine_channels(std::vector<double>& a, std::vector<double>& b);

// ---- Threads, caches, mixer ---------------------------------------------------------------

// Threads a piece of tight-binding work may use: 1 unless TB_THREADS is set, work >= grain and
// max_workers >= 2; then max(1, min(max_workers, max(work / grain, 1), min(8 or n, processors))).
// Refusal: "threading was requested, but available parallelism is unknown".
TbResult<std::size_t> tb_thread_count(std::size_t max_workers, std::size_t work, std::size_t grain);
// The same rule with the setting and the processor count given (0: unknown).
TbResult<std::size_t> tb_thread_count_for(const linalg::ThreadSetting& setting, std::size_t processors,
                                          std::size_t max_workers, std::size_t work, std::size_t grain);

// Type-erased state that an interaction term keeps between runs.
struct InteractionCache {
  std::optional<std::vector<double>> owned;  // owned by the cache's users
  std::any payload;
};
// The cache's payload as a list of exactly n slots (one per container), created when missing; a
// change of n discards every slot. Refusal: "interaction cache payload type mismatch".
TbResult<std::vector<InteractionCache>*> ensure_interaction_cache_slots(std::size_t n, InteractionCache& cache);

// The Broyden mixer state as created; its update step belongs to the SCF.
struct BroydenMixer {
  std::array<std::vector<double>, 7> history;
  std::vector<double> dq, dqlast, work1, work2;
  std::size_t dimension = 0;
  std::size_t memory = 1;
  std::size_t history_count = 0;
  std::size_t iteration = 0;
  double damping = 0.0;

  static BroydenMixer create(std::size_t n, std::size_t memory, double damping);
};

}  // namespace zephra::tb
