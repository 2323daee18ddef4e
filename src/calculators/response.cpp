#include "zephra/calculators/response.hpp"

#include <algorithm>
#include <cmath>

#include "zephra/support/format.hpp"

namespace zephra {

namespace {

std::string f(double v) { return format_f64_debug(v); }

std::string vec3(const std::array<double, 3>& v) { return "[" + f(v[0]) + ", " + f(v[1]) + ", " + f(v[2]) + "]"; }

std::string tensor(const Tensor3& t) { return "[" + vec3(t[0]) + ", " + vec3(t[1]) + ", " + vec3(t[2]) + "]"; }

template <class T, class F>
std::string list(const std::vector<T>& items, F&& each) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += each(items[i]);
  }
  return out + "]";
}

template <class T, class F>
std::string optional(const std::optional<T>& v, F&& each) {
  return v ? "Some(" + each(*v) + ")" : std::string("None");
}

std::string b(bool v) { return v ? "true" : "false"; }
std::string u(std::uint64_t v) { return std::to_string(v); }

}  // namespace

MolecularPolarizability MolecularPolarizability::from_tensor(const Tensor3& a, double field_au) {
  MolecularPolarizability p;
  p.tensor_au = a;
  p.field_au = field_au;
  p.isotropic_au = (a[0][0] + a[1][1] + a[2][2]) / 3.0;
  const double sxy = (a[0][1] + a[1][0]) / 2.0, sxz = (a[0][2] + a[2][0]) / 2.0, syz = (a[1][2] + a[2][1]) / 2.0;
  const double dxy = a[0][0] - a[1][1], dyz = a[1][1] - a[2][2], dzx = a[2][2] - a[0][0];
  p.anisotropy_au =
      std::sqrt(dxy * dxy + dyz * dyz + dzx * dzx + 6.0 * (sxy * sxy + sxz * sxz + syz * syz)) * 0.7071067811865476;
  p.max_asymmetry_au = std::max({std::fabs(a[0][1] - a[1][0]), std::fabs(a[0][2] - a[2][0]), std::fabs(a[1][2] - a[2][1])});
  return p;
}

std::string debug_text(ExcitationMethod v) {
  static constexpr const char* names[] = {"StdaXtb", "StdaGxtb", "GxtbTda", "TdDftb", "LongRangeCorrectedTdDftb", "DeltaScf"};
  return names[static_cast<int>(v)];
}
std::string debug_text(TransitionResponseMethod v) {
  static constexpr const char* names[] = {"StdaXtbSos", "StdaXtbLinearResponse", "StdaGxtbSos", "StdaGxtbLinearResponse"};
  return names[static_cast<int>(v)];
}
std::string debug_text(AtomicPolarizabilityMethod) { return "D4Reference"; }
std::string debug_text(Spin v) { return v == Spin::Alpha ? "Alpha" : "Beta"; }

std::string debug_text(const PolarizabilityMethod& v) {
  return "FiniteFieldDipole { field_au: " + f(std::get<FiniteFieldDipole>(v).field_au) + " }";
}
std::string debug_text(const ExcitationRequest& v) {
  return "ExcitationRequest { method: " + debug_text(v.method) + ", nstates: " + u(v.nstates) +
         ", include_transition_vectors: " + b(v.include_transition_vectors) + " }";
}
std::string debug_text(const PolarizabilityRequest& v) {
  return "PolarizabilityRequest { method: " + debug_text(v.method) + " }";
}
std::string debug_text(const TransitionResponseRequest& v) {
  return "TransitionResponseRequest { method: " + debug_text(v.method) + ", frequencies_ev: " + format_f64_list_debug(v.frequencies_ev) +
         ", nstates: " + u(v.nstates) + " }";
}
std::string debug_text(const MolecularPolarizability& v) {
  return "MolecularPolarizability { tensor_au: " + tensor(v.tensor_au) + ", isotropic_au: " + f(v.isotropic_au) +
         ", anisotropy_au: " + f(v.anisotropy_au) + ", field_au: " + f(v.field_au) +
         ", max_asymmetry_au: " + f(v.max_asymmetry_au) + " }";
}
std::string debug_text(const AtomicPolarizabilities& v) {
  return "AtomicPolarizabilities { values_au: " + format_f64_list_debug(v.values_au) + ", method: " + debug_text(v.method) +
         ", calculator_method: " + quote(v.calculator_method) + " }";
}
std::string debug_text(const OrbitalTransition& v) {
  return "OrbitalTransition { spin: " + optional(v.spin, [](Spin s) { return debug_text(s); }) + ", occupied: " + u(v.occupied) +
         ", virtual_orbital: " + u(v.virtual_orbital) + ", weight: " + f(v.weight) + " }";
}
std::string debug_text(const ExcitedState& v) {
  return "ExcitedState { energy_ev: " + f(v.energy_ev) + ", oscillator_strength: " + optional(v.oscillator_strength, f) +
         ", transition_dipole_au: " + optional(v.transition_dipole_au, vec3) +
         ", dominant_transitions: " + list(v.dominant_transitions, [](const OrbitalTransition& t) { return debug_text(t); }) + " }";
}
std::string debug_text(const ExcitationSpectrum& v) {
  return "ExcitationSpectrum { method: " + debug_text(v.method) +
         ", states: " + list(v.states, [](const ExcitedState& s) { return debug_text(s); }) + " }";
}
std::string debug_text(const FrequencyPolarizability& v) {
  return "FrequencyPolarizability { frequency_ev: " + f(v.frequency_ev) + ", tensor_au: " + tensor(v.tensor_au) +
         ", isotropic_au: " + f(v.isotropic_au) + ", max_asymmetry_au: " + f(v.max_asymmetry_au) + " }";
}
std::string debug_text(const TransitionResponse& v) {
  return "TransitionResponse { method: " + debug_text(v.method) + ", frequencies_ev: " + format_f64_list_debug(v.frequencies_ev) +
         ", tensors_au: " + list(v.tensors_au, [](const FrequencyPolarizability& t) { return debug_text(t); }) +
         ", nstates: " + u(v.nstates) + " }";
}

std::string debug_text(const ResponseRequest& v) {
  static constexpr const char* names[] = {"MolecularPolarizability", "AtomicPolarizabilities", "Excitations", "TransitionResponse"};
  return std::string(names[v.value.index()]) + "(" + std::visit([](const auto& x) { return debug_text(x); }, v.value) + ")";
}
std::string debug_text(const ResponseResult& v) {
  static constexpr const char* names[] = {"MolecularPolarizability", "AtomicPolarizabilities", "Excitations", "TransitionResponse"};
  return std::string(names[v.value.index()]) + "(" + std::visit([](const auto& x) { return debug_text(x); }, v.value) + ")";
}

}  // namespace zephra
