// Numerical controls of the self-consistent-field loop, shared by the molecular and the periodic
// SCF. The record is plain data; its numbers are checked when an SCF starts
// (validate_scf_settings), not when it is built, so that a settings object can always be written
// out and read back.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zephra/support/result.hpp"

namespace zephra {

enum class InitialGuess : std::uint8_t { CoreHamiltonian, ZeroDensity, AtomSuperposition, Minao };
enum class GridSchedule : std::uint8_t { DualGrid, SingleGrid };
enum class FockExtrapolation : std::uint8_t { Cdiis, AdiisCdiis };
enum class RoutingPolicy : std::uint8_t { Off, Auto, ForceKerker };

// Variant names in declaration order (the written-out form of each choice).
inline constexpr std::array<std::string_view, 4> kInitialGuessNames = {"core_hamiltonian", "zero_density",
                                                                       "atom_superposition", "minao"};
inline constexpr std::array<std::string_view, 2> kGridScheduleNames = {"dual_grid", "single_grid"};
inline constexpr std::array<std::string_view, 2> kFockExtrapolationNames = {"cdiis", "adiis_cdiis"};
inline constexpr std::array<std::string_view, 3> kRoutingPolicyNames = {"off", "auto", "force_kerker"};

// Regularisation of the auxiliary (RI-J) Coulomb metric: relative to its largest eigenvalue, then
// an absolute floor.
struct MetricRegularization {
  double relative = 0.0;
  double absolute = 0.0;
  friend bool operator==(const MetricRegularization&, const MetricRegularization&) = default;
};

struct ScfSettings {
  std::uint64_t max_cycles = 50;
  double energy_tolerance = 1e-9;  // Hartree
  double density_tolerance = 1e-6;
  double fock_damping = 0.0;
  double level_shift = 0.0;  // Hartree
  std::uint64_t diis_start = 2;
  std::uint64_t diis_size = 8;
  double diis_damp = 0.0;
  InitialGuess initial_guess = InitialGuess::Minao;
  GridSchedule grid_schedule = GridSchedule::SingleGrid;
  std::optional<std::uint64_t> coulomb_workers;
  std::optional<MetricRegularization> density_fitting_metric_regularization;
  bool pyscf_nelec_compat = false;
  bool pyscf_cycle_compat = false;
  FockExtrapolation extrapolation = FockExtrapolation::Cdiis;
  RoutingPolicy routing_policy = RoutingPolicy::Auto;

  // Floats compare by IEEE equality: a NaN tolerance makes two records unequal.
  friend bool operator==(const ScfSettings&, const ScfSettings&) = default;

  static ScfSettings default_preset() { return ScfSettings{}; }
  static ScfSettings robust_preset();
};

inline constexpr std::size_t kScfFieldCount = 16;
// Field names in declaration order: the key order of the written-out dict.
extern const std::array<std::string_view, kScfFieldCount> kScfFieldNames;
// One sentence per field, same order.
extern const std::array<std::string_view, kScfFieldCount> kScfFieldDescriptions;

// The checks an SCF applies when it starts; the first failing check's text.
Result<void, std::string> validate_scf_settings(const ScfSettings& s);

}  // namespace zephra
