#include "zephra/settings/scf_settings.hpp"

#include <cmath>

#include "zephra/support/format.hpp"

namespace zephra {

ScfSettings ScfSettings::robust_preset() {
  ScfSettings s;
  s.max_cycles = 256;
  s.energy_tolerance = 1e-8;
  s.fock_damping = 0.2;
  s.level_shift = 0.25;
  s.diis_start = 3;
  s.initial_guess = InitialGuess::CoreHamiltonian;
  return s;
}

const std::array<std::string_view, kScfFieldCount> kScfFieldNames = {
    "max_cycles",      "energy_tolerance",  "density_tolerance", "fock_damping",
    "level_shift",     "diis_start",        "diis_size",         "diis_damp",
    "initial_guess",   "grid_schedule",     "coulomb_workers",   "density_fitting_metric_regularization",
    "pyscf_nelec_compat", "pyscf_cycle_compat", "extrapolation",  "routing_policy"};

const std::array<std::string_view, kScfFieldCount> kScfFieldDescriptions = {
    "Maximum SCF cycles; 0 evaluates the initial density only.",
    "Absolute total-energy convergence threshold, Hartree.",
    "Density-matrix diagnostic threshold.",
    "Linear Fock damping factor `F*(1-d) + F_prev*d`.",
    "Virtual-space level shift, Hartree.",
    "First one-based cycle running the DIIS update.",
    "Fock/error pairs retained for DIIS; 0 disables it.",
    "CDIIS storage damping, separate from pre-DIIS Fock damping.",
    "Initial density guess: \"minao\" (default), \"core_hamiltonian\", \"atom_superposition\", or \"zero_density\".",
    "Molecular quadrature schedule: \"single_grid\" (default) or \"dual_grid\".",
    "Coulomb worker count override, or None for the backend default.",
    "RI-J auxiliary metric regularization as {\"relative\": float, \"absolute\": float}, or None for the backend default.",
    "Reproduce PySCF <= 2.14 unrestricted k-point electron counting, where the magnetic moment becomes spin/nkpts "
    "per cell.",
    "Use PySCF's historical cycle-convergence semantics; disables metallic residual routing.",
    "Fock extrapolator: \"cdiis\" (default) or \"adiis_cdiis\".",
    "Metallic residual routing: \"auto\" (default), \"off\", or \"force_kerker\"."};

namespace {

bool positive_finite(double v) { return std::isfinite(v) && v > 0.0; }
// -0.0 counts as non-negative.
bool non_negative_finite(double v) { return std::isfinite(v) && !(v < 0.0); }

}  // namespace

Result<void, std::string> validate_scf_settings(const ScfSettings& s) {
  if (!positive_finite(s.energy_tolerance))
    return make_err(fmt("SCF energy_tolerance must be positive and finite, got {}", s.energy_tolerance));
  if (!positive_finite(s.density_tolerance))
    return make_err(fmt("SCF density_tolerance must be positive and finite, got {}", s.density_tolerance));
  if (!std::isfinite(s.fock_damping)) return make_err(fmt("SCF fock_damping must be finite, got {}", s.fock_damping));
  if (!std::isfinite(s.level_shift)) return make_err(fmt("SCF level_shift must be finite, got {}", s.level_shift));
  if (s.diis_size == 1) return make_err(std::string("SCF diis_size must be 0 or at least 2"));
  if (!std::isfinite(s.diis_damp)) return make_err(fmt("SCF diis_damp must be finite, got {}", s.diis_damp));
  if (s.coulomb_workers && *s.coulomb_workers == 0)
    return make_err(std::string("SCF coulomb_workers must be at least 1 when set"));
  if (const auto& r = s.density_fitting_metric_regularization) {
    if (!non_negative_finite(r->relative))
      return make_err(fmt("SCF density_fitting_metric_regularization.relative must be non-negative and finite, got {}",
                          r->relative));
    if (!non_negative_finite(r->absolute))
      return make_err(fmt("SCF density_fitting_metric_regularization.absolute must be non-negative and finite, got {}",
                          r->absolute));
  }
  return {};
}

}  // namespace zephra
