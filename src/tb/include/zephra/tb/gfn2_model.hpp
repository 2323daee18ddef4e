// The GFN2-xTB engine prepared once per chemical system: basis, core-Hamiltonian parameters by
// species, the effective Coulomb record (pair hardness, and for a periodic structure its Ewald
// set-up), repulsion by species pair, dispersion, halogen-bond parameters and the optional
// spin-polarisation term. Units: Hartree and Bohr.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zephra/core/atomic_structure.hpp"
#include "zephra/dispersion/d3_tb.hpp"
#include "zephra/tb/basis_set.hpp"
#include "zephra/tb/core_hamiltonian.hpp"
#include "zephra/tb/periodic.hpp"
#include "zephra/tb/scf_support.hpp"
#include "zephra/tb/tb_error.hpp"
#include "zephra/tb/terms.hpp"

namespace zephra::tb {

// The effective Coulomb model read by the shell Coulomb code.
struct EffectiveCoulombRecord {
  std::uint64_t mode = 0;                   // 0: the plain kernel
  std::vector<std::uint64_t> species_of_atom;
  std::array<double, 5> settings{40.0, 2.0, 0.0, 10.0, 2.0};  // the last is the kernel exponent g
  std::vector<double> hubbard;              // pair hardness [3][3][nid][nid]
  std::uint64_t nid = 0;
  double setting_after_tensor = 15.0;
  std::optional<PeriodicCoulombSetup> periodic;  // absent for a molecule
  bool flag = true;

  double kernel_exponent() const { return settings[4]; }
  double hubbard_at(std::size_t a, std::size_t b, std::size_t i, std::size_t j) const {
    return hubbard[((a * 3 + b) * nid + i) * nid + j];
  }
};

// Repulsion by species pair: E = Z_ij exp(-alpha_ij r^k_ij) / r^m_ij, within the cut-off.
struct RepulsionRecord {
  std::vector<double> alpha;     // [nid][nid] sqrt(alpha_i alpha_j)
  std::vector<double> zeff;      // [nid][nid] Zeff_i Zeff_j
  std::vector<double> kexp;      // [nid][nid] 1.0 when both Z < 3, else 1.5
  std::vector<double> rexp;      // [nid][nid] 1.0
  double cutoff = 25.0;
};

// The D4 model is built by the dispersion code of the charge model; until it exists, the engine
// records the damping parameters it will be built with.
struct Gfn2D4Settings {
  double s6 = 1.0, s8 = 2.7, s9 = 5.0, a1 = 0.52, a2 = 5.0, alp = 16.0;
  std::array<double, 3> cutoffs{30.0, 50.0, 25.0};
  std::vector<std::uint8_t> atomic_numbers;
};

struct NoDispersion {};
using Gfn2Dispersion = std::variant<NoDispersion, Gfn2D4Settings, dispersion::D3Model>;

// Settings handed down from the calculator. dispersion: 0 none, 1 the model's D4, any other
// value DFT-D3 with `d3` (s6, s8, s9, a1, a2, alp).
// The implicit-solvation settings handed down with the engine settings; the solvation models
// themselves are not part of this build, so an engine asked for them refuses by name.
struct SolvationInput {
  std::string model;    // "alpb", "gbsa", "cpcm" or "ddcosmo"
  std::string solvent;
};
struct Gfn2EngineSettings {
  std::uint64_t dispersion = 1;
  dispersion::D3DampingParams d3;
  std::optional<SolvationInput> solvation;
  bool spin_polarization = false;
};

struct Gfn2Model {
  AtomicStructure structure;
  EffectiveCoulombRecord coulomb;
  Gfn2Dispersion dispersion;
  BasisSet basis;
  CoreHamiltonian hamiltonian;
  std::optional<SpinPolarization> spin_polarization;
  std::uint64_t scf_setting_count = 250;
  double scf_setting_factor = 0.4;
  std::uint8_t solvation_flag = 0xFF;  // unset
  HalogenBondParameters halogen;
  RepulsionRecord repulsion;
};

// The structure model with the D4 dispersion and no optional pieces. Failures: the basis's, and
// for a periodic structure the Ewald set-up's as Mctc.
TbResult<Gfn2Model> build_gfn2_basis(const AtomicStructure& structure);
// The engine: the structure model, then the chosen dispersion, the optional spin-polarisation
// term; solvation input is refused with InvalidInput "implicit solvation ({model} in {solvent})
// is not available in this build".
TbResult<Gfn2Model> build_gfn2_engine(const Gfn2EngineSettings& settings, const AtomicStructure& structure);

}  // namespace zephra::tb
