// Typed requests and results of the response operations of a calculator: polarizabilities,
// excitations and frequency-dependent transition responses. Units are spelled into the names:
// _au atomic units (field in Hartree/(e·Bohr), polarizability in Bohr³, dipole in e·Bohr), _ev eV.
// Every type has a debug text that error messages quote verbatim.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zephra {

enum class ExcitationMethod : std::uint8_t { StdaXtb, StdaGxtb, GxtbTda, TdDftb, LongRangeCorrectedTdDftb, DeltaScf };
enum class TransitionResponseMethod : std::uint8_t {
  StdaXtbSos,
  StdaXtbLinearResponse,
  StdaGxtbSos,
  StdaGxtbLinearResponse
};
enum class AtomicPolarizabilityMethod : std::uint8_t { D4Reference };
enum class Spin : std::uint8_t { Alpha, Beta };

// The finite-field dipole method with its field strength (Hartree/(e·Bohr)).
struct FiniteFieldDipole {
  double field_au = 0.0;
  friend bool operator==(const FiniteFieldDipole&, const FiniteFieldDipole&) = default;
};
using PolarizabilityMethod = std::variant<FiniteFieldDipole>;

using Tensor3 = std::array<std::array<double, 3>, 3>;

struct ExcitationRequest {
  ExcitationMethod method = ExcitationMethod::StdaXtb;
  std::uint64_t nstates = 0;
  bool include_transition_vectors = false;
  friend bool operator==(const ExcitationRequest&, const ExcitationRequest&) = default;
};

struct PolarizabilityRequest {
  PolarizabilityMethod method;
  friend bool operator==(const PolarizabilityRequest&, const PolarizabilityRequest&) = default;
};

struct TransitionResponseRequest {
  TransitionResponseMethod method = TransitionResponseMethod::StdaXtbSos;
  std::vector<double> frequencies_ev;
  std::uint64_t nstates = 0;
  friend bool operator==(const TransitionResponseRequest&, const TransitionResponseRequest&) = default;
};

struct MolecularPolarizability {
  Tensor3 tensor_au{};
  double isotropic_au = 0.0;
  double anisotropy_au = 0.0;
  double field_au = 0.0;
  double max_asymmetry_au = 0.0;
  // The record of a finite-field tensor with its three invariants derived from it.
  static MolecularPolarizability from_tensor(const Tensor3& tensor, double field_au);
  friend bool operator==(const MolecularPolarizability&, const MolecularPolarizability&) = default;
};

struct AtomicPolarizabilities {
  std::vector<double> values_au;
  AtomicPolarizabilityMethod method = AtomicPolarizabilityMethod::D4Reference;
  std::string calculator_method;
  friend bool operator==(const AtomicPolarizabilities&, const AtomicPolarizabilities&) = default;
};

struct OrbitalTransition {
  std::optional<Spin> spin;
  std::uint64_t occupied = 0;
  std::uint64_t virtual_orbital = 0;
  double weight = 0.0;
  friend bool operator==(const OrbitalTransition&, const OrbitalTransition&) = default;
};

struct ExcitedState {
  double energy_ev = 0.0;
  std::optional<double> oscillator_strength;
  std::optional<std::array<double, 3>> transition_dipole_au;
  std::vector<OrbitalTransition> dominant_transitions;
  friend bool operator==(const ExcitedState&, const ExcitedState&) = default;
};

struct ExcitationSpectrum {
  ExcitationMethod method = ExcitationMethod::StdaXtb;
  std::vector<ExcitedState> states;
  friend bool operator==(const ExcitationSpectrum&, const ExcitationSpectrum&) = default;
};

struct FrequencyPolarizability {
  double frequency_ev = 0.0;
  Tensor3 tensor_au{};
  double isotropic_au = 0.0;
  double max_asymmetry_au = 0.0;
  friend bool operator==(const FrequencyPolarizability&, const FrequencyPolarizability&) = default;
};

struct TransitionResponse {
  TransitionResponseMethod method = TransitionResponseMethod::StdaXtbSos;
  std::vector<double> frequencies_ev;
  std::vector<FrequencyPolarizability> tensors_au;
  std::uint64_t nstates = 0;
  friend bool operator==(const TransitionResponse&, const TransitionResponse&) = default;
};

// The request union, variants in this order: MolecularPolarizability, AtomicPolarizabilities,
// Excitations, TransitionResponse.
struct ResponseRequest {
  std::variant<PolarizabilityRequest, AtomicPolarizabilityMethod, ExcitationRequest, TransitionResponseRequest> value;
  friend bool operator==(const ResponseRequest&, const ResponseRequest&) = default;
};

// The result union, in the same variant order.
struct ResponseResult {
  std::variant<MolecularPolarizability, AtomicPolarizabilities, ExcitationSpectrum, TransitionResponse> value;
  friend bool operator==(const ResponseResult&, const ResponseResult&) = default;
};

// Debug texts, e.g. "Excitations(ExcitationRequest { method: StdaXtb, nstates: 5, include_transition_vectors: true })".
std::string debug_text(ExcitationMethod v);
std::string debug_text(TransitionResponseMethod v);
std::string debug_text(AtomicPolarizabilityMethod v);
std::string debug_text(Spin v);
std::string debug_text(const PolarizabilityMethod& v);
std::string debug_text(const ExcitationRequest& v);
std::string debug_text(const PolarizabilityRequest& v);
std::string debug_text(const TransitionResponseRequest& v);
std::string debug_text(const MolecularPolarizability& v);
std::string debug_text(const AtomicPolarizabilities& v);
std::string debug_text(const OrbitalTransition& v);
std::string debug_text(const ExcitedState& v);
std::string debug_text(const ExcitationSpectrum& v);
std::string debug_text(const FrequencyPolarizability& v);
std::string debug_text(const TransitionResponse& v);
std::string debug_text(const ResponseRequest& v);
std::string debug_text(const ResponseResult& v);

}  // namespace zephra
