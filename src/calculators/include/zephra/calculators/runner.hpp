// The slot that holds a Python calculator object's native calculator, shared with the runners the
// drivers make from it, and the runner itself: a Calculator that forwards every operation to the
// slot's calculator, building it from its copy of the CalcSpec on first need. Python calls and native
// loops therefore share one engine state (neighbour lists, SCF guesses, loaded models).
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "zephra/calculators/calculator.hpp"
#include "zephra/calculators/factory.hpp"

namespace zephra {

// The native calculator of one calculator object behind a borrow flag, and a generation counter
// raised by every reset. Used from one thread; the flag refuses re-entrant use.
class NativeBackendSlot {
 public:
  // Exclusive use of the slot for as long as the guard lives.
  class Guard {
   public:
    explicit Guard(NativeBackendSlot* s) : slot_(s) {}
    Guard(Guard&& o) noexcept : slot_(std::exchange(o.slot_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (slot_) slot_->state_ = 0;
    }
    CalculatorPtr& calculator() { return slot_->calculator_; }
    // The calculator's state changed in place (an initial density handed over): holders that
    // stamped derived data with the generation rebuild it.
    void advance_generation() { ++slot_->generation_; }

   private:
    NativeBackendSlot* slot_;
  };

  // "Already borrowed" while another holder uses the slot.
  CalcResult<Guard> borrow_mut();
  // The calculator for a read that needs no exclusive use (null when empty or in use).
  const Calculator* peek() const { return state_ == 0 ? calculator_.get() : nullptr; }
  bool has_calculator() const { return calculator_ != nullptr; }
  std::uint64_t generation() const { return generation_; }
  // Drops the calculator and raises the generation ("Already borrowed" while in use).
  CalcResult<void> reset();

 private:
  CalculatorPtr calculator_;
  std::uint64_t generation_ = 0;
  int state_ = 0;  // 0 free, -1 exclusively borrowed
};
using SharedBackendSlot = std::shared_ptr<NativeBackendSlot>;

// A Calculator over a shared slot. Build failures read "ValueError: <the factory's message>" as
// invalid input and leave the slot empty, so the next operation tries again.
class SharedCalculatorRunner final : public Calculator {
 public:
  SharedCalculatorRunner(CalcSpec spec, SharedBackendSlot slot) : spec_(std::move(spec)), slot_(std::move(slot)) {}

  std::string_view name() const override { return "SharedCalculatorRunner"; }
  std::vector<std::string> implemented_properties() const override;
  // The slot's generation plus the inner calculator's revision. Callers that cache results compare
  // `revision_pair` instead, which no pair of different states can share.
  std::uint64_t state_revision() const override;
  std::pair<std::uint64_t, std::uint64_t> revision_pair() const;

  CalcResult<void> check_request(const NativeAtoms& atoms, std::span<const std::string> names) override;
  CalcResult<void> save_reference_state(const NativeAtoms& atoms) override;
  CalcResult<void> restore_reference_state() override;
  void clear_reference_state() override;
  CitationList citations() const override;
  CalcResult<CalcResults> calculate(const NativeAtoms& atoms, std::span<const std::string> names) override;
  std::array<bool, 2> capability_flags() const override;
  bool has_excited_state_backend() const override;
  std::optional<ExcitationMethod> excited_state_method() const override;
  CalcResult<ResponseResult> response(const NativeAtoms& atoms, ResponseRequest request) override;
  CalcResult<EigenSpectrum> electronic_spectrum(const NativeAtoms& atoms) override;
  CalcResult<ElectronicMatrices> electronic_matrices(const NativeAtoms& atoms) override;
  CalcResult<WavefunctionExport> wavefunction_export(const NativeAtoms& atoms, const WavefunctionExportOptions& options) override;
  CalcResult<ProjectedDensities> projected_densities(const NativeAtoms& atoms, const ProjectionOptions& options) override;
  CalcResult<void> set_initial_density(const NativeAtoms& atoms, std::vector<Array2> matrices) override;
  CalcResult<double> potential_energy(const NativeAtoms& atoms) override;
  CalcResult<EnergyRecord> energy_record(const NativeAtoms& atoms) override;
  CalcResult<double> energy(const NativeAtoms& atoms) override;
  CalcResult<double> free_energy(const NativeAtoms& atoms) override;
  CalcResult<Array2> forces(const NativeAtoms& atoms) override;
  CalcResult<void> forces_into(const NativeAtoms& atoms, Array2& out) override;
  CalcResult<double> energy_and_forces_into(const NativeAtoms& atoms, Array2& out) override;
  CalcResult<Array2> stress(const NativeAtoms& atoms) override;
  CalcResult<std::array<double, 3>> dipole(const NativeAtoms& atoms) override;
  CalcResult<std::vector<double>> magnetic_moments(const NativeAtoms& atoms) override;
  CalcResult<Hessian> hessian(const NativeAtoms& atoms) override;
  CalcResult<Array2> hessian_vector(const NativeAtoms& atoms, const Array2& direction) override;
  CalcResult<AtomicPolarizabilities> atomic_polarizabilities(const NativeAtoms& atoms) override;
  CalcResult<MolecularPolarizability> molecular_polarizability(const NativeAtoms& atoms, double field_au) override;
  CalcResult<ExcitationSpectrum> excitations(const NativeAtoms& atoms, const ExcitationRequest& request) override;
  CalcResult<ExcitationSpectrum> native_excitations(const NativeAtoms& atoms, const ExcitationRequest& request) override;
  CalcResult<TransitionResponse> transition_response(const NativeAtoms& atoms, const TransitionResponseRequest& request) override;

  const SharedBackendSlot& slot() const { return slot_; }

 private:
  template <class F>
  auto forward(const NativeAtoms& atoms, F&& op) -> decltype(op(std::declval<Calculator&>()));

  CalcSpec spec_;
  SharedBackendSlot slot_;
};

}  // namespace zephra
