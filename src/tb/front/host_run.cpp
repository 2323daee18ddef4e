// The host tight-binding run around the SCF. Every sum here is sequential and in a fixed order,
// so a run is reproducible to the last bit for a given thread setting.
#include "zephra/tb/host_run.hpp"

#include <cmath>
#include <mutex>
#include <utility>

#include "zephra/support/format.hpp"
#include "zephra/tb/periodic.hpp"
#include "zephra/tb/scf_support.hpp"

namespace zephra::tb {

namespace {

Err<TbError> invalid(std::string message) { return make_err(TbError::invalid_input(std::move(message))); }

Vec3 pair_vector(const AtomicStructure& s, std::size_t i, std::size_t j, const Vec3& t) {
  return {s.positions[i][0] - s.positions[j][0] - t[0], s.positions[i][1] - s.positions[j][1] - t[1],
          s.positions[i][2] - s.positions[j][2] - t[2]};
}

TbResult<std::vector<Vec3>> translations_within(const AtomicStructure& structure, double cutoff) {
  auto t = structure_lattice_translations(structure, cutoff);
  if (!t) return make_err(TbError::mctc(std::move(t).error()));
  return std::move(t).value();
}

std::mutex& d4_mutex() {
  static std::mutex m;
  return m;
}
D4ClassicalEvaluator& d4_slot() {
  static D4ClassicalEvaluator evaluator;
  return evaluator;
}

void add_terms(ClassicalTerms& into, const ClassicalTerms& add) {
  into.energy += add.energy;
  for (std::size_t i = 0; i < into.atom_energies.size() && i < add.atom_energies.size(); ++i)
    into.atom_energies[i] += add.atom_energies[i];
  if (into.gradient && add.gradient)
    for (std::size_t i = 0; i < into.gradient->size() && i < add.gradient->size(); ++i) (*into.gradient)[i] += (*add.gradient)[i];
  if (into.virial && add.virial)
    for (std::size_t i = 0; i < 9; ++i) (*into.virial)[i] += (*add.virial)[i];
}

}  // namespace

// ---- Electron and spin counts -------------------------------------------------------------

TbResult<ElectronCounts> resolve_electron_counts(double reference_count, std::uint64_t num_unpaired,
                                                 bool has_magnetic_moments, bool gxtb) {
  ElectronCounts counts;
  counts.reference = reference_count;
  const double rounded = std::round(reference_count);  // halves away from zero
  counts.nelectrons = rounded > 0.0 ? static_cast<std::uint64_t>(rounded) : 0;
  if (has_magnetic_moments && !gxtb) return invalid("atom-resolved initial magnetic moments are supported only for g-xTB");
  counts.num_unpaired = num_unpaired;
  if (counts.nelectrons % 2 != num_unpaired % 2) {
    if (num_unpaired != 0)
      return invalid(fmt("electron/spin parity mismatch: nelectrons={} num_unpaired={} (requires matching "
                         "nelectrons/num_unpaired parity for alpha/beta split)",
                         counts.nelectrons, num_unpaired));
    counts.num_unpaired = 1;
  }
  return counts;
}

// ---- Coordination numbers -----------------------------------------------------------------

TbResult<GfnCoordination> gfn_coordination_numbers(const AtomicStructure& structure, bool with_derivatives) {
  constexpr double kSteep1 = 10.0, kSteep2 = 20.0, kShift = 2.0;
  const CovalentRadii radii = gfn_covalent_radii(structure);
  const std::size_t nat = structure.positions.size();
  const auto translations = ZTRY(translations_within(structure, radii.cutoff));
  const double cutoff2 = radii.cutoff * radii.cutoff;

  GfnCoordination out;
  out.cn.assign(nat, 0.0);
  out.has_derivatives = with_derivatives;
  if (with_derivatives) {
    out.dcn_dr.assign(nat * nat * 3, 0.0);
    out.dcn_dstrain.assign(nat * 9, 0.0);
  }
  for (std::size_t i = 0; i < nat; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      // The 4/3 scaling is already in the per-atom radii.
      const double r0 = radii.radii[i] + radii.radii[j];
      for (const Vec3& t : translations) {
        const Vec3 d = pair_vector(structure, i, j, t);
        const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
        if (r2 > cutoff2 || r2 < 1e-12) continue;
        const double r = std::sqrt(r2);
        const double e1 = std::exp(-kSteep1 * (r0 / r - 1.0));
        const double e2 = std::exp(-kSteep2 * ((r0 + kShift) / r - 1.0));
        const double f1 = 1.0 / (1.0 + e1), f2 = 1.0 / (1.0 + e2);
        const double f = f1 * f2;
        out.cn[i] += f;
        if (j != i) out.cn[j] += f;
        if (!with_derivatives) continue;
        const double dfdr = -f2 * kSteep1 * r0 * e1 / ((1.0 + e1) * (1.0 + e1) * r2) -
                            f1 * kSteep2 * (r0 + kShift) * e2 / ((1.0 + e2) * (1.0 + e2) * r2);
        const Vec3 g{dfdr * d[0] / r, dfdr * d[1] / r, dfdr * d[2] / r};
        for (std::size_t k = 0; k < 3; ++k) {
          out.dcn_dr[(i * nat + i) * 3 + k] += g[k];
          out.dcn_dr[(i * nat + j) * 3 + k] -= g[k];
          if (j != i) {
            out.dcn_dr[(j * nat + i) * 3 + k] += g[k];
            out.dcn_dr[(j * nat + j) * 3 + k] -= g[k];
          }
        }
        for (std::size_t a = 0; a < 3; ++a)
          for (std::size_t b = 0; b < 3; ++b) {
            out.dcn_dstrain[i * 9 + 3 * a + b] += g[a] * d[b];
            if (j != i) out.dcn_dstrain[j * 9 + 3 * a + b] += g[a] * d[b];
          }
      }
    }
  }
  return out;
}

// ---- Classical pre-SCF terms --------------------------------------------------------------

TbResult<ClassicalTerms> gfn2_repulsion(const AtomicStructure& structure, const Gfn2Model& model,
                                        bool with_derivatives) {
  const RepulsionRecord& rep = model.repulsion;
  const std::size_t nat = structure.positions.size();
  const std::vector<std::uint64_t>& species = model.coulomb.species_of_atom;
  const std::size_t nid = model.coulomb.nid;
  if (species.size() != nat)
    return make_err(TbError::internal(fmt("repulsion needs one species per atom: {} for {} atoms", species.size(), nat)));
  for (std::uint64_t s : species)
    if (s >= nid) return make_err(TbError::internal(fmt("species index {} outside the {} repulsion species", s, nid)));
  const std::size_t table = nid * nid;
  if (rep.alpha.size() != table || rep.zeff.size() != table || rep.kexp.size() != table || rep.rexp.size() != table)
    return make_err(TbError::internal(fmt("repulsion tables need {} species pairs", table)));

  const auto translations = ZTRY(translations_within(structure, rep.cutoff));
  const double cutoff2 = rep.cutoff * rep.cutoff;
  ClassicalTerms out;
  out.atom_energies.assign(nat, 0.0);
  if (with_derivatives) {
    out.gradient.emplace(nat * 3, 0.0);
    out.virial.emplace();
    out.virial->fill(0.0);
  }
  for (std::size_t i = 0; i < nat; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      const std::size_t p = species[i] * nid + species[j];
      const double zij = rep.zeff[p], aij = rep.alpha[p], kij = rep.kexp[p], mij = rep.rexp[p];
      const double scale = i == j ? 0.5 : 1.0;
      for (const Vec3& t : translations) {
        const Vec3 d = pair_vector(structure, i, j, t);
        const double r2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
        if (r2 > cutoff2 || r2 < 1e-12) continue;
        const double r = std::sqrt(r2);
        const double rk = std::pow(r, kij);
        const double e = zij * std::exp(-aij * rk) / std::pow(r, mij);
        if (i == j) {
          out.atom_energies[i] += 0.5 * e;
        } else {
          out.atom_energies[i] += 0.5 * e;
          out.atom_energies[j] += 0.5 * e;
        }
        if (!with_derivatives) continue;
        const double g = -e * (kij * aij * rk + mij) / r2 * scale;
        for (std::size_t k = 0; k < 3; ++k) {
          (*out.gradient)[i * 3 + k] += g * d[k];
          (*out.gradient)[j * 3 + k] -= g * d[k];
        }
        for (std::size_t a = 0; a < 3; ++a)
          for (std::size_t b = 0; b < 3; ++b) (*out.virial)[3 * a + b] += d[a] * g * d[b];
      }
    }
  }
  for (double e : out.atom_energies) out.energy += e;
  return out;
}

void install_d4_classical_evaluator(D4ClassicalEvaluator evaluator) {
  std::lock_guard lock(d4_mutex());
  d4_slot() = std::move(evaluator);
}

bool d4_classical_evaluator_installed() {
  std::lock_guard lock(d4_mutex());
  return static_cast<bool>(d4_slot());
}

TbResult<double> collect_classical_pre_scf_terms(const AtomicStructure& structure, const Gfn2Model& model,
                                                 bool with_derivatives, ScfRuntime& runtime) {
  if (runtime.classical && (!with_derivatives || runtime.classical->gradient)) return runtime.classical->energy;

  ClassicalTerms total = ZTRY(gfn2_repulsion(structure, model, with_derivatives));
  if (const auto* d3 = std::get_if<dispersion::D3Model>(&model.dispersion)) {
    ClassicalTerms disp;
    if (with_derivatives) {
      auto ev = dispersion::d3_evaluate_with_derivatives(*d3, structure);
      if (!ev) return make_err(TbError::d3(std::move(ev).error()));
      disp.atom_energies = std::move(ev->energies);
      disp.gradient = std::move(ev->gradient);
      disp.virial = ev->virial;
    } else {
      auto ev = dispersion::d3_evaluate_in_pool(*d3, structure);
      if (!ev) return make_err(TbError::d3(std::move(ev).error()));
      disp.atom_energies = std::move(ev).value();
    }
    for (double e : disp.atom_energies) disp.energy += e;
    add_terms(total, disp);
  } else if (std::holds_alternative<Gfn2D4Settings>(model.dispersion)) {
    D4ClassicalEvaluator evaluator;
    {
      std::lock_guard lock(d4_mutex());
      evaluator = d4_slot();
    }
    if (!evaluator) return invalid("D4 dispersion is not available in this build");
    add_terms(total, ZTRY(evaluator(structure, model, with_derivatives)));
  }
  ++runtime.classical_evaluations;
  runtime.classical = std::move(total);
  return runtime.classical->energy;
}

// ---- Electronic temperature ---------------------------------------------------------------

TbResult<double> resolve_electronic_temperature(std::optional<double> requested, bool gxtb) {
  const double kt = requested.value_or(gxtb ? 0.0 : kGfn2DefaultElectronicTemperature);
  if (!std::isfinite(kt) || kt < 0.0)
    return invalid(fmt("electronic temperature must be finite and non-negative, got {}", kt));
  return kt == 0.0 ? 0.0 : kt;  // -0.0 runs as 0
}

TbResult<std::vector<double>> electronic_temperature_schedule(double final_kt, const TemperatureAnneal& schedule) {
  std::vector<double> out;
  if (schedule.explicit_temperatures) {
    out = *schedule.explicit_temperatures;
    if (out.empty()) return invalid("empty temperature anneal schedule");
    if (out.back() != final_kt)
      return invalid(fmt("explicit temperature schedule ends at {}, but the final electronic temperature is {}",
                         out.back(), final_kt));
    return out;
  }
  if (!(schedule.start > final_kt))
    return invalid(fmt("temperature anneal start ({}) must exceed the final electronic temperature ({})", schedule.start,
                       final_kt));
  if (schedule.steps > 0) {
    const double ratio = std::pow(std::max(final_kt, 1e-12) / schedule.start, 1.0 / static_cast<double>(schedule.steps));
    double value = schedule.start;
    for (std::uint64_t k = 0; k < schedule.steps; ++k) {
      out.push_back(value);
      value *= ratio;
    }
  }
  out.push_back(final_kt);
  return out;
}

std::array<double, 2> anneal_stage_thresholds(double first, double second) {
  auto at_least = [](double v, double bound) { return std::isnan(v) ? bound : std::max(v, bound); };
  return {at_least(first, 1e-5), at_least(second, 1e-3)};
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// ---- The run ------------------------------------------------------------------------------

TbResult<ExecutionChoices> resolve_execution_choices(std::uint8_t mode, std::uint8_t policy, bool periodic,
                                                     std::size_t nao, bool derivatives) {
  const bool large_molecule = !periodic && nao > 263;
  ExecutionChoices out{mode, policy};
  if (mode == 3) out.execution_mode = large_molecule ? 1 : 0;
  if (policy == 7) out.webgpu_scf_policy = large_molecule ? 5 : 0;
  if (out.webgpu_scf_policy == 6 && periodic && derivatives)
    return invalid("periodic resident nuclear gradients and stress are not yet supported");
  return out;
}

TbResult<TbRunResult> run_tb_host(const Gfn2Model& engine, const AtomicStructure& structure,
                                  std::optional<ElectronicState>& state, ScfRuntime& runtime,
                                  const TbRunRequest& request) {
  if (!state) state = new_electronic_state(engine.basis, structure);
  ZTRY(check_electronic_state_layout(*state, engine.basis, structure));
  return evaluate_tb_host(structure, engine, *state, request, runtime);
}

TbResult<TbRunResult> evaluate_tb_host(const AtomicStructure& structure, const Gfn2Model& engine,
                                       ElectronicState& state, const TbRunRequest& request, ScfRuntime& runtime) {
  constexpr bool kGxtb = false;  // this engine is GFN2-xTB; g-xTB brings its own model
  const double reference = ZTRY(reference_electron_count(engine.hamiltonian, engine.basis, structure));
  const std::uint64_t requested_unpaired =
      structure.unpaired_electrons > 0 ? static_cast<std::uint64_t>(structure.unpaired_electrons) : 0;
  const ElectronCounts counts =
      ZTRY(resolve_electron_counts(reference, requested_unpaired, request.magnetic_moments.has_value(), kGxtb));

  const std::uint64_t nspin = engine.spin_polarization ? 2 : 1;
  const std::size_t nao = engine.basis.nao, nsh = engine.basis.nsh, nat = structure.positions.size();
  if (can_reuse_electronic_state(state, nsh, nao, nat)) {
    state.nuhf = static_cast<double>(counts.num_unpaired);
    auto channels_fit = [&](std::size_t n) { return n == nspin; };
    if (state.nspin != nspin || !channels_fit(state.density.size()) || !channels_fit(state.coeff.size()) ||
        !channels_fit(state.emo.size()) || !channels_fit(state.qat.size()) || !channels_fit(state.qsh.size()) ||
        !channels_fit(state.dpat.size()) || !channels_fit(state.qpat.size()) ||
        !channels_fit(state.orbital_workspace.size()) || state.focc.size() != 2)
      set_electron_count_and_spin(state, counts.nelectrons, nspin);
    set_electron_count(state, counts.reference);
  } else {
    state = new_electronic_state(engine.basis, structure);
  }

  const bool periodic = structure.periodic_dimensions > 0;
  const ExecutionChoices choices = ZTRY(
      resolve_execution_choices(request.execution_mode, request.webgpu_scf_policy, periodic, nao, request.derivatives));

  const bool reuse = runtime.reusable && runtime.derivatives.has_value() &&
                     runtime.webgpu_scf_policy == choices.webgpu_scf_policy &&
                     runtime.execution_mode == choices.execution_mode &&
                     runtime.prepared_threshold == request.prepared_threshold &&
                     (!request.derivatives || *runtime.derivatives);
  if (!reuse) {
    runtime.prepared = false;
    runtime.derivatives.reset();
    runtime.coordination = ZTRY(gfn_coordination_numbers(structure, request.derivatives));
    runtime.classical.reset();
    runtime.prepared_threshold = request.prepared_threshold;
    runtime.webgpu_scf_policy = choices.webgpu_scf_policy;
    runtime.execution_mode = choices.execution_mode;
    runtime.derivatives = request.derivatives;
    runtime.prepared = true;
    runtime.reusable = true;
    if (runtime.generation < std::numeric_limits<std::uint64_t>::max()) ++runtime.generation;
  }

  TbRunResult result;
  if (choices.webgpu_scf_policy != 6)
    result.classical_energy = ZTRY(collect_classical_pre_scf_terms(structure, engine, request.derivatives, runtime));
  ZTRY(resolve_electronic_temperature(request.electronic_temperature, kGxtb));
  if (request.anneal) {
    const double kt = ZTRY(resolve_electronic_temperature(request.electronic_temperature, kGxtb));
    ZTRY(electronic_temperature_schedule(kt, *request.anneal));
  }
  // The electronic energy comes from the self-consistent charges; without the SCF driver the
  // run stops here rather than report the classical part as a total.
  return invalid("the GFN2 SCF driver is not available in this build");
}

}  // namespace zephra::tb
