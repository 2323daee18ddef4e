#include "zephra/calculators/calculator.hpp"

#include <algorithm>

#include "zephra/core/native_atoms.hpp"
#include "zephra/support/format.hpp"

namespace zephra {

namespace {

const std::string kEnergy[] = {"energy"};
const std::string kForces[] = {"forces"};
const std::string kStress[] = {"stress"};
const std::string kDipole[] = {"dipole"};
const std::string kEnergyForces[] = {"energy", "forces"};

}  // namespace

void prepare_force_buffer(Array2& out, std::size_t n) {
  if (out.has_shape(n, 3)) std::fill(out.data.begin(), out.data.end(), 0.0);
  else out = Array2::zeros(n, 3);
}

CalcResult<void> copy_forces_into(const Array2& forces, std::size_t n, Array2& out) {
  if (!forces.has_shape(n, 3))
    return make_err(CalcError::invalid_input(fmt("force shape mismatch: got [{}, {}], expected [{}, 3]", forces.rows, forces.cols, n)));
  if (!out.has_shape(n, 3)) out = Array2::zeros(n, 3);
  std::copy(forces.data.begin(), forces.data.end(), out.data.begin());
  return {};
}

CalcResult<void> Calculator::check_request(const NativeAtoms&, std::span<const std::string>) { return {}; }
CalcResult<void> Calculator::save_reference_state(const NativeAtoms&) { return {}; }
CalcResult<void> Calculator::restore_reference_state() { return {}; }

CalcResult<ResponseResult> Calculator::response(const NativeAtoms&, ResponseRequest request) {
  return make_err(property_unavailable(debug_text(request)));
}
CalcResult<EigenSpectrum> Calculator::electronic_spectrum(const NativeAtoms&) {
  return make_err(property_unavailable("electronic spectrum"));
}
CalcResult<ElectronicMatrices> Calculator::electronic_matrices(const NativeAtoms&) {
  return make_err(property_unavailable("electronic matrices"));
}
CalcResult<WavefunctionExport> Calculator::wavefunction_export(const NativeAtoms&, const WavefunctionExportOptions&) {
  return make_err(property_unavailable("wavefunction export"));
}
CalcResult<ProjectedDensities> Calculator::projected_densities(const NativeAtoms&, const ProjectionOptions&) {
  return make_err(property_unavailable("projected density of states"));
}
CalcResult<void> Calculator::set_initial_density(const NativeAtoms&, std::vector<Array2> matrices) {
  matrices.clear();
  return make_err(property_unavailable("molecular initial-density control"));
}

CalcResult<double> Calculator::potential_energy(const NativeAtoms& atoms) {
  return ZTRY(calculate(atoms, kEnergy)).energy;
}
CalcResult<EnergyRecord> Calculator::energy_record(const NativeAtoms& atoms) {
  return EnergyRecord{std::nullopt, ZTRY(calculate(atoms, kEnergy)).energy};
}
CalcResult<double> Calculator::energy(const NativeAtoms& atoms) { return ZTRY(energy_record(atoms)).energy; }
CalcResult<double> Calculator::free_energy(const NativeAtoms& atoms) {
  const EnergyRecord r = ZTRY(energy_record(atoms));
  return r.free_energy.value_or(r.energy);
}
CalcResult<Array2> Calculator::forces(const NativeAtoms& atoms) {
  CalcResults r = ZTRY(calculate(atoms, kForces));
  if (!r.forces) return make_err(property_unavailable("forces"));
  return std::move(*r.forces);
}
CalcResult<void> Calculator::forces_into(const NativeAtoms& atoms, Array2& out) {
  const Array2 f = ZTRY(forces(atoms));
  return copy_forces_into(f, atoms.atom_count(), out);
}
CalcResult<double> Calculator::energy_and_forces_into(const NativeAtoms& atoms, Array2& out) {
  const CalcResults r = ZTRY(calculate(atoms, kEnergyForces));
  if (!r.forces) return make_err(property_unavailable("forces"));
  ZTRY_VOID(copy_forces_into(*r.forces, atoms.atom_count(), out));
  return r.energy;
}
CalcResult<Array2> Calculator::stress(const NativeAtoms& atoms) {
  CalcResults r = ZTRY(calculate(atoms, kStress));
  if (!r.stress) return make_err(property_unavailable("stress"));
  return std::move(*r.stress);
}
CalcResult<std::array<double, 3>> Calculator::dipole(const NativeAtoms& atoms) {
  const CalcResults r = ZTRY(calculate(atoms, kDipole));
  if (!r.dipole) return make_err(property_unavailable("dipole"));
  return *r.dipole;
}
CalcResult<std::vector<double>> Calculator::magnetic_moments(const NativeAtoms&) {
  return make_err(property_unavailable("magnetic_moments"));
}
CalcResult<Hessian> Calculator::hessian(const NativeAtoms&) { return make_err(property_unavailable("hessian")); }
CalcResult<Array2> Calculator::hessian_vector(const NativeAtoms&, const Array2&) {
  return make_err(property_unavailable("hessian_vector"));
}
CalcResult<AtomicPolarizabilities> Calculator::atomic_polarizabilities(const NativeAtoms& atoms) {
  return typed_atomic_polarizabilities(*this, atoms);
}
CalcResult<MolecularPolarizability> Calculator::molecular_polarizability(const NativeAtoms& atoms, double field_au) {
  return typed_molecular_polarizability(*this, atoms, field_au);
}
CalcResult<ExcitationSpectrum> Calculator::excitations(const NativeAtoms& atoms, const ExcitationRequest& request) {
  return typed_excitations(*this, atoms, request);
}
CalcResult<ExcitationSpectrum> Calculator::native_excitations(const NativeAtoms&, const ExcitationRequest& request) {
  return make_err(property_unavailable(debug_text(ResponseRequest{request})));
}
CalcResult<TransitionResponse> Calculator::transition_response(const NativeAtoms& atoms,
                                                               const TransitionResponseRequest& request) {
  return typed_transition_response(*this, atoms, request);
}

namespace {

// Calls `response` and unwraps the variant V, or names what came back instead.
template <class V>
CalcResult<V> typed_response(Calculator& calc, const NativeAtoms& atoms, ResponseRequest request, const char* what) {
  ResponseResult r = ZTRY(calc.response(atoms, std::move(request)));
  if (auto* v = std::get_if<V>(&r.value)) return std::move(*v);
  return make_err(property_unavailable(fmt("{} returned {}", what, debug_text(r))));
}

}  // namespace

CalcResult<AtomicPolarizabilities> typed_atomic_polarizabilities(Calculator& calc, const NativeAtoms& atoms) {
  return typed_response<AtomicPolarizabilities>(calc, atoms, ResponseRequest{AtomicPolarizabilityMethod::D4Reference},
                                                "atomic polarizabilities");
}
CalcResult<MolecularPolarizability> typed_molecular_polarizability(Calculator& calc, const NativeAtoms& atoms,
                                                                   double field_au) {
  return typed_response<MolecularPolarizability>(
      calc, atoms, ResponseRequest{PolarizabilityRequest{FiniteFieldDipole{field_au}}}, "molecular polarizability");
}
CalcResult<ExcitationSpectrum> typed_excitations(Calculator& calc, const NativeAtoms& atoms,
                                                 const ExcitationRequest& request) {
  return typed_response<ExcitationSpectrum>(calc, atoms, ResponseRequest{request}, "excitations");
}
CalcResult<TransitionResponse> typed_transition_response(Calculator& calc, const NativeAtoms& atoms,
                                                         const TransitionResponseRequest& request) {
  return typed_response<TransitionResponse>(calc, atoms, ResponseRequest{request}, "transition response");
}

}  // namespace zephra
