// The one native interface behind every calculator family. Each engine overrides only what it
// offers: `name`, `implemented_properties` and `calculate` are the primitives; everything else has
// a default answer or a generic body written once here over `calculate` and `response`.
// Everything crossing this interface is in atomic units (Hartree, Bohr, Hartree/Bohr,
// Hartree/Bohr³, e·Bohr). A calculator is used by one holder at a time and may change its caches
// in any operation.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zephra/calculators/electronic_state.hpp"
#include "zephra/calculators/records.hpp"
#include "zephra/calculators/response.hpp"
#include "zephra/support/errors.hpp"

namespace zephra {

struct NativeAtoms;

struct EnergyRecord {
  std::optional<double> free_energy;  // Hartree; only engines that tell the two apart set it
  double energy = 0.0;                // Hartree, the energy reported as potential energy
};

// An analytic Hessian: n atoms and the 3n × 3n matrix (Hartree/Bohr²).
struct Hessian {
  std::size_t atoms = 0;
  Array2 matrix;
};

class Calculator {
 public:
  virtual ~Calculator() = default;

  virtual std::string_view name() const = 0;                                       // 0
  virtual std::string_view backend() const { return "custom"; }                    // 1
  virtual std::vector<std::string> implemented_properties() const = 0;             // 2
  virtual CalcResult<void> check_request(const NativeAtoms& atoms, std::span<const std::string> names);  // 3
  virtual CalcResult<void> save_reference_state(const NativeAtoms& atoms);         // 4
  virtual CalcResult<void> restore_reference_state();                              // 5
  virtual void clear_reference_state() {}                                          // 6
  virtual CitationList citations() const { return empty_citations(); }             // 7
  virtual CalcResult<CalcResults> calculate(const NativeAtoms& atoms, std::span<const std::string> names) = 0;  // 8
  virtual std::uint64_t state_revision() const { return 0; }                       // 9
  virtual std::array<bool, 2> capability_flags() const { return {false, false}; }  // 10
  virtual bool has_excited_state_backend() const { return false; }                 // 11
  virtual std::optional<ExcitationMethod> excited_state_method() const { return std::nullopt; }  // 12
  virtual CalcResult<ResponseResult> response(const NativeAtoms& atoms, ResponseRequest request);  // 13
  virtual CalcResult<EigenSpectrum> electronic_spectrum(const NativeAtoms& atoms);                 // 14
  virtual CalcResult<ElectronicMatrices> electronic_matrices(const NativeAtoms& atoms);            // 15
  virtual CalcResult<WavefunctionExport> wavefunction_export(const NativeAtoms& atoms,
                                                             const WavefunctionExportOptions& options);  // 16
  virtual CalcResult<ProjectedDensities> projected_densities(const NativeAtoms& atoms,
                                                             const ProjectionOptions& options);  // 17
  virtual CalcResult<void> set_initial_density(const NativeAtoms& atoms, std::vector<Array2> matrices);  // 18
  virtual CalcResult<double> potential_energy(const NativeAtoms& atoms);         // 19
  virtual CalcResult<EnergyRecord> energy_record(const NativeAtoms& atoms);      // 20
  virtual CalcResult<double> energy(const NativeAtoms& atoms);                   // 21
  virtual CalcResult<double> free_energy(const NativeAtoms& atoms);              // 22
  virtual CalcResult<Array2> forces(const NativeAtoms& atoms);                   // 23
  // The caller's (n, 3) buffer is written in place, or replaced by a zeroed (n, 3) array when its
  // shape differs, so a driver keeps one buffer for a whole run.
  virtual CalcResult<void> forces_into(const NativeAtoms& atoms, Array2& out);                 // 24
  virtual CalcResult<double> energy_and_forces_into(const NativeAtoms& atoms, Array2& out);    // 25
  virtual CalcResult<Array2> stress(const NativeAtoms& atoms);                   // 26
  virtual CalcResult<std::array<double, 3>> dipole(const NativeAtoms& atoms);    // 27
  virtual CalcResult<std::vector<double>> magnetic_moments(const NativeAtoms& atoms);  // 28
  virtual CalcResult<Hessian> hessian(const NativeAtoms& atoms);                 // 29
  virtual CalcResult<Array2> hessian_vector(const NativeAtoms& atoms, const Array2& direction);  // 30
  virtual CalcResult<AtomicPolarizabilities> atomic_polarizabilities(const NativeAtoms& atoms);  // 31
  virtual CalcResult<MolecularPolarizability> molecular_polarizability(const NativeAtoms& atoms, double field_au);  // 32
  virtual CalcResult<ExcitationSpectrum> excitations(const NativeAtoms& atoms, const ExcitationRequest& request);  // 33
  virtual CalcResult<ExcitationSpectrum> native_excitations(const NativeAtoms& atoms, const ExcitationRequest& request);  // 34
  virtual CalcResult<TransitionResponse> transition_response(const NativeAtoms& atoms,
                                                             const TransitionResponseRequest& request);  // 35
};

using CalculatorPtr = std::unique_ptr<Calculator>;

// The typed response operations over `response`: build the request, call it, and accept only the
// result variant of the same name ("atomic polarizabilities returned {}" and the like otherwise).
CalcResult<AtomicPolarizabilities> typed_atomic_polarizabilities(Calculator& calc, const NativeAtoms& atoms);
CalcResult<MolecularPolarizability> typed_molecular_polarizability(Calculator& calc, const NativeAtoms& atoms,
                                                                   double field_au);
CalcResult<ExcitationSpectrum> typed_excitations(Calculator& calc, const NativeAtoms& atoms,
                                                 const ExcitationRequest& request);
CalcResult<TransitionResponse> typed_transition_response(Calculator& calc, const NativeAtoms& atoms,
                                                         const TransitionResponseRequest& request);

// Copies an (n, 3) force array into the caller's buffer, replacing the buffer by a zeroed (n, 3)
// array when its shape differs; "force shape mismatch: got [r, c], expected [n, 3]" otherwise.
CalcResult<void> copy_forces_into(const Array2& forces, std::size_t n_atoms, Array2& out);
// Gives the buffer shape (n, 3) and zeroes it.
void prepare_force_buffer(Array2& out, std::size_t n_atoms);

// The PropertyUnavailable error with its name.
inline CalcError property_unavailable(std::string name) { return CalcError::property_unavailable(std::move(name)); }

}  // namespace zephra
