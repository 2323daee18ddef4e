// The periodic settings of a quantum-chemistry calculator: GTH basis and pseudopotential, the FFT
// grid (energy cutoff or explicit mesh), Brillouin-zone sampling (k-point density or explicit
// mesh), occupation smearing, the XC integrator, how forces and stress are obtained, and DFT+U.
// Energies in Hartree, lengths in Bohr unless a field says otherwise. A calculator holds such a
// record exactly when it is periodic.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "zephra/core/native_atoms.hpp"
#include "zephra/settings/dft_u.hpp"
#include "zephra/settings/kmesh.hpp"
#include "zephra/support/errors.hpp"
#include "zephra/support/result.hpp"

namespace zephra {

enum class DerivativeMode : std::uint8_t { Automatic, Analytical, FiniteDifference };
enum class NumericalIntegrator : std::uint8_t { Knumint, Multigrid };
enum class SmearingMethod : std::uint8_t { Fermi, Gaussian };

inline constexpr std::array<std::string_view, 3> kDerivativeModeNames = {"automatic", "analytical", "finite_difference"};
inline constexpr std::array<std::string_view, 2> kNumericalIntegratorNames = {"knumint", "multigrid"};
inline constexpr std::array<std::string_view, 2> kSmearingMethodNames = {"fermi", "gaussian"};

struct SmearingSettings {
  double sigma = 0.0;  // Hartree
  SmearingMethod method = SmearingMethod::Fermi;
  // Fixed chemical potential (Hartree) instead of one fitted to the electron count every cycle.
  std::optional<double> chemical_potential;
  // Alpha and beta electron counts held apart instead of sharing one chemical potential.
  bool fixed_spin = false;
  friend bool operator==(const SmearingSettings&, const SmearingSettings&) = default;
};

inline constexpr std::array<std::string_view, 4> kSmearingFieldNames = {"sigma", "method", "chemical_potential",
                                                                        "fixed_spin"};

// Explicit Brillouin-zone sampling: three plain dimensions, or a full mesh description. A
// validated record holds only the full form.
using KPointsSpec = std::variant<std::array<std::uint64_t, 3>, KMeshSpec>;

struct QcPeriodicSettings {
  bool periodic = true;
  std::string basis;
  std::string pseudopotential;
  double energy_cutoff = 0.0;  // Hartree; the FFT mesh follows from it unless `mesh` is given
  std::optional<std::array<std::uint64_t, 3>> mesh;
  // Minimum (k-point count x lattice length in angstrom) per axis, unless `kpoints` is given.
  double kpoint_density = 0.0;
  std::optional<KPointsSpec> kpoints;
  double precision = 0.0;  // integral and grid target
  DerivativeMode derivative_mode = DerivativeMode::Automatic;
  double displacement = 0.0;  // centred force-difference step, Bohr
  double strain = 0.0;        // centred stress-difference step, dimensionless
  std::optional<SmearingSettings> smearing;
  NumericalIntegrator numerical_integrator = NumericalIntegrator::Knumint;
  std::optional<DftU> dft_u;
  friend bool operator==(const QcPeriodicSettings&, const QcPeriodicSettings&) = default;
};

inline constexpr std::size_t kQcPeriodicFieldCount = 14;
// Field names in declaration order: the key order of the written-out dict.
inline constexpr std::array<std::string_view, kQcPeriodicFieldCount> kQcPeriodicFieldNames = {
    "periodic",  "basis",           "pseudopotential", "energy_cutoff", "mesh",      "kpoint_density",       "kpoints",
    "precision", "derivative_mode", "displacement",    "strain",        "smearing",  "numerical_integrator", "dft_u"};

// The settings of a new periodic calculator for the functional `xc`: the GTH double-zeta basis,
// the Pade pseudopotentials for LDA and the PBE ones otherwise, a 100 Hartree cutoff and a
// k-point density of 15. An unknown functional is "unsupported".
Result<QcPeriodicSettings, EngineError> default_periodic_settings(std::string_view xc);

// "smearing sigma must be positive and finite, got {}".
Result<void, std::string> check_smearing_sigma(double sigma);

// The checks every record passes before a calculator accepts it, the first failure's text; on
// success the record with plain k-point dimensions turned into the equivalent Gamma-centred mesh.
Result<QcPeriodicSettings, std::string> validate_periodic_settings(QcPeriodicSettings settings);

// What a periodic run needs from the settings and the structure of its first calculation.
struct QcPeriodicRun {
  std::string basis;
  std::string pseudopotential;
  // The explicit FFT mesh; absent means the engine derives it from `energy_cutoff`.
  std::optional<std::array<std::uint64_t, 3>> mesh;
  double energy_cutoff = 0.0;
  KMeshSpec kpoints;
  double precision = 0.0;
  double displacement = 0.0;
  double strain = 0.0;
  DerivativeMode derivative_mode = DerivativeMode::Automatic;
  NumericalIntegrator numerical_integrator = NumericalIntegrator::Knumint;
  std::optional<SmearingSettings> smearing;
  // "Fe 3d"-style AO-label patterns with U in eV, projected on the reference basis.
  std::vector<std::pair<std::string, double>> dft_u;
  std::string dft_u_reference_basis;
};

// Resolves the settings against a structure: cutoff and density checked, three periodic axes and
// a cell required (also when mesh and k-points are explicit), the k-point mesh taken from the
// density (Monkhorst-Pack) unless given. Failures are invalid input.
CalcResult<QcPeriodicRun> resolve_periodic_run(const QcPeriodicSettings& settings, const NativeAtoms& atoms);

}  // namespace zephra
