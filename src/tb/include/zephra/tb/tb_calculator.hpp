// The native calculator behind the Python class XTB: periodicity checks, the result cache, the
// engine built once per chemical system with its retained electronic state, the run request,
// and the assembly of energies, forces, stress and dipole. Atomic units throughout.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zephra/calculators/calculator.hpp"
#include "zephra/calculators/factory.hpp"
#include "zephra/calculators/records.hpp"
#include "zephra/core/native_atoms.hpp"
#include "zephra/tb/host_run.hpp"

namespace zephra::tb {

// The builder of the XTB spec (index 2): the factory's settings checks, then GFN2-xTB; g-xTB and
// device="gpu" are refused by name (their model and hardware route are not part of this build).
CalcResult<CalculatorPtr> build_tb_engine_calculator(const CalcSpec& spec, const NativeAtoms& atoms);
// Registers it with the calculator factory.
void register_tb_engine();

// The periodic-axis mask must be a prefix (none, x, x and y, all three) and a periodic structure
// needs a cell.
CalcResult<void> check_tb_periodicity(const NativeAtoms& atoms);

// Stress from the run's virial (the strain derivative of the energy), divided by |V|; the
// gradient must be (n, 3) and the cell finite with a non-zero volume.
CalcResult<Array2> gfn2_stress(const AtomicStructure& structure, const Array2& gradient,
                               const std::array<double, 9>& virial);

// mu = sum_i (q_i r_i + p_i) from the first spin channel's atom charges and atomic dipoles.
CalcResult<std::array<double, 3>> tb_molecular_dipole(const AtomicStructure& structure, const ElectronicState& state);

// The initial magnetic moments go into a run only when one exceeds 1e-14 in magnitude.
std::optional<std::vector<double>> requested_magnetic_moments(const std::vector<double>& moments);

class TbCalculator final : public Calculator {
 public:
  static CalcResult<std::unique_ptr<TbCalculator>> build(const XtbSpec& spec, const NativeAtoms& atoms);

  std::string_view name() const override { return "GFN2-xTB"; }
  std::string_view backend() const override { return "valtic"; }
  std::vector<std::string> implemented_properties() const override {
    return {"energy", "forces", "stress", "charges", "dipole"};
  }
  CalcResult<void> check_request(const NativeAtoms&, std::span<const std::string>) override { return {}; }
  CalcResult<CalcResults> calculate(const NativeAtoms& atoms, std::span<const std::string> names) override;
  // The reference state of finite-difference drivers: saved after a converged force run,
  // restored (as a copy, any number of times) as the start of the next SCF, dropped at the end.
  CalcResult<void> save_reference_state(const NativeAtoms& atoms) override;
  CalcResult<void> restore_reference_state() override;
  void clear_reference_state() override { reference_state_.reset(); }
  bool has_reference_state() const { return reference_state_.has_value(); }
  // The orbital spectrum comes from a run's retained state: the run happens first, so a run that
  // cannot happen is what the caller hears about.
  CalcResult<EigenSpectrum> electronic_spectrum(const NativeAtoms& atoms) override;
  std::uint64_t state_revision() const override { return failed_runs_; }
  std::array<bool, 2> capability_flags() const override { return {true, true}; }
  bool has_excited_state_backend() const override { return true; }
  CalcResult<ExcitationSpectrum> native_excitations(const NativeAtoms& atoms, const ExcitationRequest& request) override;

  // Observers for tests: engine builds and runs handed to the host run.
  std::uint64_t engine_builds() const { return engine_builds_; }
  std::uint64_t runs_started() const { return runs_started_; }
  const std::optional<ElectronicState>& retained_state() const { return state_; }

 private:
  TbCalculator() = default;
  CalcResult<void> ensure_engine(const NativeAtoms& atoms);
  AtomicStructure structure_of(const NativeAtoms& atoms) const;

  XtbSpec spec_;
  Gfn2EngineSettings engine_settings_;
  std::optional<Gfn2Model> engine_;
  CalcKey engine_key_;
  std::optional<ElectronicState> state_;
  std::optional<ElectronicState> reference_state_;
  ScfRuntime runtime_;
  TbRunRequest fixed_request_;
  std::optional<CalcKey> result_key_;
  std::optional<CalcResults> results_;
  std::uint64_t accepted_runs_ = 0, failed_runs_ = 0;
  std::uint64_t engine_builds_ = 0, runs_started_ = 0;
  bool accept_unconverged_ = false;
};

}  // namespace zephra::tb
