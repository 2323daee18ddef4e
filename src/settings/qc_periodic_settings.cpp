#include "zephra/settings/qc_periodic_settings.hpp"

#include <cmath>

#include "zephra/settings/xc_family.hpp"
#include "zephra/support/format.hpp"

namespace zephra {

namespace {

// Subnormal positives pass; +-0, negatives, infinities and NaN do not.
bool positive_finite(double v) { return v > 0.0 && std::isfinite(v); }

bool has_zero(const std::array<std::uint64_t, 3>& size) { return size[0] == 0 || size[1] == 0 || size[2] == 0; }

const std::array<std::uint64_t, 3>& kpoint_size(const KPointsSpec& k) {
  if (const auto* mesh = std::get_if<KMeshSpec>(&k)) return mesh->size;
  return std::get<std::array<std::uint64_t, 3>>(k);
}

KMeshSpec gamma_mesh(const std::array<std::uint64_t, 3>& size) {
  KMeshSpec k;
  k.size = size;
  return k;
}

}  // namespace

Result<QcPeriodicSettings, EngineError> default_periodic_settings(std::string_view xc) {
  XcFamily family = ZTRY(qc_xc_family(xc));
  QcPeriodicSettings s;
  s.basis = "gth-dzvp-molopt-sr";
  s.pseudopotential = family == XcFamily::Lda ? "gth-pade" : "gth-pbe";
  s.energy_cutoff = 100.0;
  s.kpoint_density = 15.0;
  s.precision = 1e-8;
  s.derivative_mode = DerivativeMode::Automatic;
  s.displacement = 0.001;
  s.strain = 0.001;
  s.numerical_integrator = NumericalIntegrator::Knumint;
  return s;
}

Result<void, std::string> check_smearing_sigma(double sigma) {
  if (!positive_finite(sigma)) return make_err(fmt("smearing sigma must be positive and finite, got {}", sigma));
  return {};
}

Result<QcPeriodicSettings, std::string> validate_periodic_settings(QcPeriodicSettings s) {
  const std::array<std::pair<std::string_view, double>, 5> positive = {{{"energy_cutoff", s.energy_cutoff},
                                                                          {"kpoint_density", s.kpoint_density},
                                                                          {"precision", s.precision},
                                                                          {"displacement", s.displacement},
                                                                          {"strain", s.strain}}};
  for (const auto& [key, value] : positive)
    if (!positive_finite(value)) return make_err(fmt("{} must be positive and finite, got {}", key, value));
  if (s.mesh && has_zero(*s.mesh)) return make_err(std::string("mesh must contain three positive integers"));
  if (s.kpoints && has_zero(kpoint_size(*s.kpoints))) return make_err(std::string("kpoints must contain three positive integers"));
  if (s.kpoints) ZTRY(kmesh_point_count(kpoint_size(*s.kpoints)));
  if (s.smearing) {
    ZTRY(check_smearing_sigma(s.smearing->sigma));
    if (s.smearing->chemical_potential && !std::isfinite(*s.smearing->chemical_potential))
      return make_err(fmt("smearing chemical_potential must be finite, got {}", *s.smearing->chemical_potential));
  }
  if (s.dft_u) {
    ZTRY(validate_dft_u(*s.dft_u));
    if (s.numerical_integrator == NumericalIntegrator::Multigrid)
      return make_err(std::string(
          "numerical_integrator=\"multigrid\" cannot be combined with dft_u: the multigrid integrator serves the plain "
          "restricted and unrestricted k-point Kohn-Sham objects, not their +U forms; use numerical_integrator=\"knumint\""));
  }
  if (s.kpoints)
    if (const auto* bare = std::get_if<std::array<std::uint64_t, 3>>(&*s.kpoints)) s.kpoints = gamma_mesh(*bare);
  return s;
}

CalcResult<QcPeriodicRun> resolve_periodic_run(const QcPeriodicSettings& s, const NativeAtoms& atoms) {
  QcPeriodicRun run;
  run.basis = s.basis;
  run.pseudopotential = s.pseudopotential;
  if (!positive_finite(s.energy_cutoff))
    return make_err(CalcError::invalid_input(fmt("periodic QC energy cutoff must be positive and finite, got {}", s.energy_cutoff)));
  if (!positive_finite(s.kpoint_density))
    return make_err(
        CalcError::invalid_input(fmt("periodic QC k-point density must be positive and finite, got {}", s.kpoint_density)));
  if (!(atoms.pbc[0] && atoms.pbc[1] && atoms.pbc[2]))
    return make_err(CalcError::invalid_input("periodic QC defaults require three-dimensional periodicity"));
  if (!atoms.structure.lattice) return make_err(CalcError::invalid_input("periodic QC defaults require a cell"));
  auto counts = kmesh_from_density(atoms.structure.lattice->matrix, s.kpoint_density);
  if (!counts) return make_err(CalcError::invalid_input(counts.error()));
  // Meshes derived from a density are shifted (Monkhorst-Pack); explicit plain dimensions are
  // Gamma-centred.
  run.kpoints.size = *counts;
  run.kpoints.centering = KMeshCentering::MonkhorstPack;
  if (s.kpoints) {
    if (const auto* mesh = std::get_if<KMeshSpec>(&*s.kpoints)) run.kpoints = *mesh;
    else run.kpoints = gamma_mesh(std::get<std::array<std::uint64_t, 3>>(*s.kpoints));
  }
  run.mesh = s.mesh;
  run.energy_cutoff = s.energy_cutoff;
  run.precision = s.precision;
  run.displacement = s.displacement;
  run.strain = s.strain;
  run.derivative_mode = s.derivative_mode;
  run.numerical_integrator = s.numerical_integrator;
  run.smearing = s.smearing;
  if (s.dft_u) {
    for (const auto& [element, shells] : *s.dft_u)
      for (const auto& [shell, u] : shells) run.dft_u.emplace_back(element + " " + shell, u);
    run.dft_u_reference_basis = "MINAO";
  }
  return run;
}

}  // namespace zephra
