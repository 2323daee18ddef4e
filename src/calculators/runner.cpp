#include "zephra/calculators/runner.hpp"

namespace zephra {

CalcResult<NativeBackendSlot::Guard> NativeBackendSlot::borrow_mut() {
  if (state_ != 0) return make_err(CalcError::message("Already borrowed"));
  state_ = -1;
  return Guard(this);
}

CalcResult<void> NativeBackendSlot::reset() {
  if (state_ != 0) return make_err(CalcError::message("Already borrowed"));
  calculator_.reset();
  ++generation_;
  return {};
}

template <class F>
auto SharedCalculatorRunner::forward(const NativeAtoms& atoms, F&& op) -> decltype(op(std::declval<Calculator&>())) {
  auto guard = ZTRY(slot_->borrow_mut());
  CalculatorPtr& calc = guard.calculator();
  if (!calc) {
    auto built = build_native_calculator(spec_, atoms, nullptr);
    if (!built) return make_err(CalcError::invalid_input("ValueError: " + built.error().display()));
    calc = std::move(*built);
  }
  return op(*calc);
}

std::vector<std::string> SharedCalculatorRunner::implemented_properties() const {
  if (const Calculator* c = slot_->peek()) return c->implemented_properties();
  return {"energy", "forces"};
}

std::pair<std::uint64_t, std::uint64_t> SharedCalculatorRunner::revision_pair() const {
  const Calculator* c = slot_->peek();
  return {slot_->generation(), c ? c->state_revision() : 0};
}

std::uint64_t SharedCalculatorRunner::state_revision() const {
  const auto [generation, revision] = revision_pair();
  return generation + revision;  // unsigned, wraps
}

CitationList SharedCalculatorRunner::citations() const {
  const Calculator* c = slot_->peek();
  return c ? c->citations() : empty_citations();
}
std::array<bool, 2> SharedCalculatorRunner::capability_flags() const {
  const Calculator* c = slot_->peek();
  return c ? c->capability_flags() : std::array<bool, 2>{false, false};
}
bool SharedCalculatorRunner::has_excited_state_backend() const {
  const Calculator* c = slot_->peek();
  return c && c->has_excited_state_backend();
}
std::optional<ExcitationMethod> SharedCalculatorRunner::excited_state_method() const {
  const Calculator* c = slot_->peek();
  return c ? c->excited_state_method() : std::nullopt;
}

void SharedCalculatorRunner::clear_reference_state() {
  auto guard = slot_->borrow_mut();
  if (guard && guard->calculator()) guard->calculator()->clear_reference_state();
}

CalcResult<void> SharedCalculatorRunner::restore_reference_state() {
  auto guard = ZTRY(slot_->borrow_mut());
  // Without a calculator there is no saved state to restore; the default answer is success.
  if (!guard.calculator()) return {};
  return guard.calculator()->restore_reference_state();
}

CalcResult<void> SharedCalculatorRunner::check_request(const NativeAtoms& a, std::span<const std::string> names) {
  return forward(a, [&](Calculator& c) { return c.check_request(a, names); });
}
CalcResult<void> SharedCalculatorRunner::save_reference_state(const NativeAtoms& a) {
  return forward(a, [&](Calculator& c) { return c.save_reference_state(a); });
}
CalcResult<CalcResults> SharedCalculatorRunner::calculate(const NativeAtoms& a, std::span<const std::string> names) {
  return forward(a, [&](Calculator& c) { return c.calculate(a, names); });
}
CalcResult<ResponseResult> SharedCalculatorRunner::response(const NativeAtoms& a, ResponseRequest request) {
  return forward(a, [&](Calculator& c) { return c.response(a, std::move(request)); });
}
CalcResult<EigenSpectrum> SharedCalculatorRunner::electronic_spectrum(const NativeAtoms& a) {
  return forward(a, [&](Calculator& c) { return c.electronic_spectrum(a); });
}
CalcResult<ElectronicMatrices> SharedCalculatorRunner::electronic_matrices(const NativeAtoms& a) {
  return forward(a, [&](Calculator& c) { return c.electronic_matrices(a); });
}
CalcResult<WavefunctionExport> SharedCalculatorRunner::wavefunction_export(const NativeAtoms& a, const WavefunctionExportOptions& o) {
  return forward(a, [&](Calculator& c) { return c.wavefunction_export(a, o); });
}
CalcResult<ProjectedDensities> SharedCalculatorRunner::projected_densities(const NativeAtoms& a, const ProjectionOptions& o) {
  return forward(a, [&](Calculator& c) { return c.projected_densities(a, o); });
}
CalcResult<void> SharedCalculatorRunner::set_initial_density(const NativeAtoms& a, std::vector<Array2> m) {
  return forward(a, [&](Calculator& c) { return c.set_initial_density(a, std::move(m)); });
}
CalcResult<double> SharedCalculatorRunner::potential_energy(const NativeAtoms& a) {
  return forward(a, [&](Calculator& c) { return c.potential_energy(a); });
}
CalcResult<EnergyRecord> SharedCalculatorRunner::energy_record(const NativeAtoms& a) {
  return forward(a, [&](Calculator& c) { return c.energy_record(a); });
}
CalcResult<double> SharedCalculatorRunner::energy(const NativeAtoms& a) {
  return forward(a, [&](Calculator& c) { return c.energy(a); });
}
CalcResult<double> SharedCalculatorRunner::free_energy(const NativeAtoms& a) {
  return forward(a, [&](Calculator& c) { return c.free_energy(a); });
}
CalcResult<Array2> SharedCalculatorRunner::forces(const NativeAtoms& a) {
  return forward(a, [&](Calculator& c) { return c.forces(a); });
}
CalcResult<void> SharedCalculatorRunner::forces_into(const NativeAtoms& a, Array2& out) {
  return forward(a, [&](Calculator& c) { return c.forces_into(a, out); });
}
CalcResult<double> SharedCalculatorRunner::energy_and_forces_into(const NativeAtoms& a, Array2& out) {
  return forward(a, [&](Calculator& c) { return c.energy_and_forces_into(a, out); });
}
CalcResult<Array2> SharedCalculatorRunner::stress(const NativeAtoms& a) {
  return forward(a, [&](Calculator& c) { return c.stress(a); });
}
CalcResult<std::array<double, 3>> SharedCalculatorRunner::dipole(const NativeAtoms& a) {
  return forward(a, [&](Calculator& c) { return c.dipole(a); });
}
CalcResult<std::vector<double>> SharedCalculatorRunner::magnetic_moments(const NativeAtoms& a) {
  return forward(a, [&](Calculator& c) { return c.magnetic_moments(a); });
}
CalcResult<Hessian> SharedCalculatorRunner::hessian(const NativeAtoms& a) {
  return forward(a, [&](Calculator& c) { return c.hessian(a); });
}
CalcResult<Array2> SharedCalculatorRunner::hessian_vector(const NativeAtoms& a, const Array2& d) {
  return forward(a, [&](Calculator& c) { return c.hessian_vector(a, d); });
}
CalcResult<AtomicPolarizabilities> SharedCalculatorRunner::atomic_polarizabilities(const NativeAtoms& a) {
  return forward(a, [&](Calculator& c) { return c.atomic_polarizabilities(a); });
}
CalcResult<MolecularPolarizability> SharedCalculatorRunner::molecular_polarizability(const NativeAtoms& a, double field_au) {
  return forward(a, [&](Calculator& c) { return c.molecular_polarizability(a, field_au); });
}
CalcResult<ExcitationSpectrum> SharedCalculatorRunner::excitations(const NativeAtoms& a, const ExcitationRequest& r) {
  return forward(a, [&](Calculator& c) { return c.excitations(a, r); });
}
CalcResult<ExcitationSpectrum> SharedCalculatorRunner::native_excitations(const NativeAtoms& a, const ExcitationRequest& r) {
  return forward(a, [&](Calculator& c) { return c.native_excitations(a, r); });
}
CalcResult<TransitionResponse> SharedCalculatorRunner::transition_response(const NativeAtoms& a, const TransitionResponseRequest& r) {
  return forward(a, [&](Calculator& c) { return c.transition_response(a, r); });
}

}  // namespace zephra
