// The host (CPU) tight-binding run around the SCF: electron and spin counts, the GFN coordination
// numbers, the per-method runtime kept between runs, the charge-independent ("classical") energy
// terms, the electronic-temperature schedule and the resolution of the automatic execution
// choices. Units: Hartree, Bohr; temperatures are k_B T in Hartree.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "zephra/core/atomic_structure.hpp"
#include "zephra/tb/electronic_state.hpp"
#include "zephra/tb/gfn2_model.hpp"
#include "zephra/tb/tb_error.hpp"

namespace zephra::tb {

// ---- Electron and spin counts -------------------------------------------------------------

struct ElectronCounts {
  double reference = 0.0;         // reference occupations minus the charge (may be fractional)
  std::uint64_t nelectrons = 0;   // nearest integer, halves away from zero; 0 when negative
  std::uint64_t num_unpaired = 0; // after the parity rule
};
// The parity rule: an odd count with no unpaired electrons requested runs with one; any other
// parity mismatch is refused with "electron/spin parity mismatch: nelectrons={} num_unpaired={}
// (requires matching nelectrons/num_unpaired parity for alpha/beta split)". Initial magnetic
// moments on a model other than g-xTB are refused with "atom-resolved initial magnetic moments
// are supported only for g-xTB".
TbResult<ElectronCounts> resolve_electron_counts(double reference_count, std::uint64_t num_unpaired,
                                                 bool has_magnetic_moments, bool gxtb);

// ---- Coordination numbers -----------------------------------------------------------------

// GFN coordination numbers: double-exponential counting function (steepness 10 and 20, shift
// 2 Bohr) over 4/3-scaled covalent radii within 25 Bohr.
struct GfnCoordination {
  std::vector<double> cn;                // nat
  std::vector<double> dcn_dr;            // nat x nat x 3: d CN_i / d R_j at (i * nat + j) * 3 + k
  std::vector<double> dcn_dstrain;       // nat x 3 x 3: d CN_i / d strain at i * 9 + 3a + b
  bool has_derivatives = false;
};
TbResult<GfnCoordination> gfn_coordination_numbers(const AtomicStructure& structure, bool with_derivatives);

// ---- Classical pre-SCF terms --------------------------------------------------------------

struct ClassicalTerms {
  double energy = 0.0;
  std::vector<double> atom_energies;        // nat
  std::optional<std::vector<double>> gradient;  // nat x 3
  std::optional<std::array<double, 9>> virial;  // strain derivative, row-major
};

// Repulsion E_ij = Z_ij exp(-alpha_ij R^k_ij) / R^m_ij over all pairs and lattice translations
// within the model's cut-off; an atom with its own image counts half a pair. Pairs closer than
// 1e-6 Bohr contribute nothing.
TbResult<ClassicalTerms> gfn2_repulsion(const AtomicStructure& structure, const Gfn2Model& model,
                                        bool with_derivatives);

// The D4 classical term is evaluated by the charge-model code; it installs its evaluator here.
// Without one, a model with D4 dispersion is refused with "D4 dispersion is not available in
// this build" rather than run without it.
using D4ClassicalEvaluator =
    std::function<TbResult<ClassicalTerms>(const AtomicStructure&, const Gfn2Model&, bool with_derivatives)>;
void install_d4_classical_evaluator(D4ClassicalEvaluator evaluator);
bool d4_classical_evaluator_installed();

// ---- Runtime ------------------------------------------------------------------------------

// What the SCF iterates with, prepared per geometry and kept between runs.
struct ScfRuntime {
  bool prepared = false;
  std::optional<GfnCoordination> coordination;
  std::optional<ClassicalTerms> classical;  // cached for the prepared geometry
  // Remembered from the last preparation; `derivatives` is unset before the first one.
  std::optional<bool> derivatives;
  double prepared_threshold = 1e-10;
  std::uint8_t webgpu_scf_policy = 0;
  std::uint8_t execution_mode = 0;
  bool reusable = false;  // set by the preparation, cleared by a new geometry
  std::uint64_t generation = 0;
  std::uint64_t classical_evaluations = 0;  // how often the classical terms were computed
};

// Served from the runtime's cache when it holds the terms (with derivatives when asked);
// otherwise repulsion plus the model's dispersion (none, DFT-D3 or D4), cached in the runtime.
TbResult<double> collect_classical_pre_scf_terms(const AtomicStructure& structure, const Gfn2Model& model,
                                                 bool with_derivatives, ScfRuntime& runtime);

// ---- Electronic temperature ---------------------------------------------------------------

// 300 K for GFN2-xTB, 0 for g-xTB.
constexpr double kGfn2DefaultElectronicTemperature = 9.50042573563535e-4;

struct TemperatureAnneal {
  std::optional<std::vector<double>> explicit_temperatures;
  double start = 0.0;
  std::uint64_t steps = 0;
  std::uint64_t stage_iterations = 0;
  bool direct_first = false;
};

// The request's temperature or the method default; refused unless finite and non-negative
// ("electronic temperature must be finite and non-negative, got {}").
TbResult<double> resolve_electronic_temperature(std::optional<double> requested, bool gxtb);
// The temperatures of an anneal ending at `final_kt` (the last entry).
TbResult<std::vector<double>> electronic_temperature_schedule(double final_kt, const TemperatureAnneal& schedule);
// The convergence thresholds of an anneal stage: at least 1e-5 and 1e-3 (NaN takes the bound).
std::array<double, 2> anneal_stage_thresholds(double first, double second);
// Iteration counts add up without wrapping.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

// ---- The run ------------------------------------------------------------------------------

struct TbRunRequest {
  std::optional<std::vector<double>> magnetic_moments;
  std::uint8_t execution_mode = 3;     // 3 automatic
  std::uint8_t webgpu_scf_policy = 7;  // 0 host, 1..6 device, 7 automatic
  bool derivatives = false;
  bool atom_energies = false;
  double prepared_threshold = 1e-10;
  std::optional<double> electronic_temperature;
  std::optional<TemperatureAnneal> anneal;
  double first_threshold = 1e-6, second_threshold = 1e-5;
  std::uint64_t max_iterations = 250;
  bool anneal_stage = false;
};

struct ExecutionChoices {
  std::uint8_t execution_mode = 0;
  std::uint8_t webgpu_scf_policy = 0;
};
// Automatic choices: a molecule with more than 263 AOs runs mode 1 and policy 5, everything else
// 0 and 0. The resident policy 6 refuses periodic derivatives.
TbResult<ExecutionChoices> resolve_execution_choices(std::uint8_t mode, std::uint8_t policy, bool periodic,
                                                     std::size_t nao, bool derivatives);

struct TbRunResult {
  double classical_energy = 0.0;
  double total_energy = 0.0;
  std::uint64_t iterations = 0;
  bool converged = false;
  std::optional<std::vector<double>> atom_energies;
  std::optional<std::vector<double>> gradient;
  std::optional<std::array<double, 9>> virial;
};

// Installs a fresh electronic state in an empty slot, checks its layout, and evaluates.
TbResult<TbRunResult> run_tb_host(const Gfn2Model& engine, const AtomicStructure& structure,
                                  std::optional<ElectronicState>& state, ScfRuntime& runtime,
                                  const TbRunRequest& request);
// Counts, state, coordination numbers, runtime preparation and classical terms; the SCF itself
// is refused by name while its driver is not part of this build ("the GFN2 SCF driver is not
// available in this build"), so no partial energy is ever returned as a result.
TbResult<TbRunResult> evaluate_tb_host(const AtomicStructure& structure, const Gfn2Model& engine,
                                       ElectronicState& state, const TbRunRequest& request, ScfRuntime& runtime);

}  // namespace zephra::tb
