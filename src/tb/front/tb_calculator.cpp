// The XTB calculator adapter. Results are cached per exact atoms key; the engine is rebuilt only
// when the chemical system changes (elements, charge, unpaired electrons, initial charges or
// moments), and a geometry change keeps the retained electronic state as the next SCF's start.
#include "zephra/tb/tb_calculator.hpp"

#include <cmath>

#include "zephra/settings/engine_checks.hpp"
#include "zephra/settings/gpu_adapter.hpp"
#include "zephra/support/format.hpp"

namespace zephra::tb {

namespace {

CalcError from_tb(const TbError& e) { return CalcError::tight_binding(e.display()); }

Array2 rows_of_three(const std::vector<double>& values, double sign) {
  Array2 a = Array2::zeros(values.size() / 3, 3);
  for (std::size_t i = 0; i < a.data.size(); ++i) a.data[i] = sign * values[i];
  return a;
}

// Same chemical system: everything of the key but the geometry and periodicity.
bool same_system(const CalcKey& a, const CalcKey& b) {
  return a.numbers == b.numbers && a.charge == b.charge && a.unpaired == b.unpaired &&
         a.initial_charges == b.initial_charges && a.initial_magnetic_moments == b.initial_magnetic_moments &&
         a.pbc == b.pbc;
}

}  // namespace

CalcResult<void> check_tb_periodicity(const NativeAtoms& atoms) { return check_xtb_structure(atoms); }

CalcResult<Array2> gfn2_stress(const AtomicStructure& structure, const Array2& gradient,
                               const std::array<double, 9>& virial) {
  const std::size_t n = structure.positions.size();
  if (!gradient.has_shape(n, 3))
    return make_err(CalcError::invalid_input(
        fmt("gradient shape mismatch for stress: got [{}, {}], expected [{}, 3]", gradient.rows, gradient.cols, n)));
  if (!structure.lattice) return make_err(CalcError::invalid_input("periodic stress requires a cell"));
  const Mat3& m = structure.lattice->matrix;
  const double volume = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                        m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                        m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  if (!std::isfinite(volume) || volume == 0.0)
    return make_err(CalcError::invalid_input("periodic stress requires a positive finite cell volume"));
  // The virial is translation invariant (it does not change when an atom is wrapped by a lattice
  // vector), unlike sum_i r_i (x) g_i; symmetrised against round-off.
  Array2 s = Array2::zeros(3, 3);
  for (std::size_t a = 0; a < 3; ++a)
    for (std::size_t b = 0; b < 3; ++b) s(a, b) = 0.5 * (virial[3 * a + b] + virial[3 * b + a]) / std::abs(volume);
  return s;
}

CalcResult<std::array<double, 3>> tb_molecular_dipole(const AtomicStructure& structure, const ElectronicState& state) {
  const std::size_t n = structure.positions.size();
  if (state.qat.empty()) return make_err(CalcError::property_unavailable("dipole charges"));
  if (state.dpat.empty()) return make_err(CalcError::property_unavailable("atomic dipoles"));
  const auto& q = state.qat[0];
  const auto& p = state.dpat[0];
  if (q.size() < n || p.rows < 3 || p.cols < n)
    return make_err(CalcError::property_unavailable("dipole wavefunction channels do not match atoms"));
  std::array<double, 3> mu{};
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < 3; ++k) mu[k] += q[i] * structure.positions[i][k] + p(k, i);
  return mu;
}

std::optional<std::vector<double>> requested_magnetic_moments(const std::vector<double>& moments) {
  for (double m : moments)
    if (std::abs(m) > 1e-14) return moments;
  return std::nullopt;
}

AtomicStructure TbCalculator::structure_of(const NativeAtoms& atoms) const {
  AtomicStructure s = atoms.structure.clone();
  if (spec_.charge) s.charge = *spec_.charge;
  if (spec_.unpaired) s.unpaired_electrons = static_cast<std::int64_t>(*spec_.unpaired);
  return s;
}

CalcResult<std::unique_ptr<TbCalculator>> TbCalculator::build(const XtbSpec& spec, const NativeAtoms& atoms) {
  std::unique_ptr<TbCalculator> calc(new TbCalculator());
  calc->spec_ = spec;
  calc->fixed_request_.execution_mode = 0;
  calc->fixed_request_.webgpu_scf_policy = 0;
  calc->fixed_request_.first_threshold = 1e-6;
  calc->fixed_request_.second_threshold = 2e-5;
  ZTRY_VOID(calc->ensure_engine(atoms));
  return calc;
}

CalcResult<void> TbCalculator::ensure_engine(const NativeAtoms& atoms) {
  if (engine_ && engine_key_.matches(atoms, spec_.charge, spec_.unpaired)) return {};
  CalcKey key = CalcKey::from_atoms(atoms);
  if (spec_.charge || spec_.unpaired) {
    NativeAtoms copy = atoms;
    copy.structure = structure_of(atoms);
    key = CalcKey::from_atoms(copy);
  }
  const AtomicStructure structure = structure_of(atoms);
  auto built = build_gfn2_engine(engine_settings_, structure);
  if (!built) return make_err(from_tb(built.error()));
  const bool keep_state = engine_ && same_system(engine_key_, key);
  engine_ = std::move(built).value();
  ++engine_builds_;
  if (!keep_state) state_.reset();
  runtime_ = ScfRuntime{};
  engine_key_ = std::move(key);
  result_key_.reset();
  results_.reset();
  return {};
}

CalcResult<CalcResults> TbCalculator::calculate(const NativeAtoms& atoms, std::span<const std::string> names) {
  ZTRY_VOID(check_tb_periodicity(atoms));
  const PropertyRequest request = parse_property_request(names);
  if (result_key_ && results_ && result_key_->matches(atoms, spec_.charge, spec_.unpaired) &&
      cached_results_serve(*results_, request))
    return results_->clone();

  ZTRY_VOID(ensure_engine(atoms));
  const AtomicStructure structure = structure_of(atoms);
  TbRunRequest run = fixed_request_;
  run.magnetic_moments = requested_magnetic_moments(atoms.initial_magnetic_moments);
  run.derivatives = request.forces || request.gradient || request.stress;
  ++runs_started_;
  auto out = run_tb_host(*engine_, structure, state_, runtime_, run);
  if (!out) return make_err(from_tb(out.error()));
  if (!out->converged && !accept_unconverged_) {
    state_.reset();
    reference_state_.reset();
    result_key_.reset();
    results_.reset();
    ++failed_runs_;
    return make_err(CalcError::scf_not_converged(out->iterations, out->total_energy));
  }
  ++accepted_runs_;

  CalcResults results;
  results.energy = out->total_energy;
  results.converged = out->converged;
  results.iterations = out->iterations;
  results.method_label = std::string(name());
  if (run.derivatives) {
    if (!out->gradient || !out->virial) return make_err(CalcError::property_unavailable("gradient"));
    const Array2 gradient = rows_of_three(*out->gradient, 1.0);
    if (request.forces) results.forces = rows_of_three(*out->gradient, -1.0);
    if (request.gradient) results.gradient = gradient;
    if (request.stress) results.stress = ZTRY(gfn2_stress(structure, gradient, *out->virial));
  }
  if (request.dipole) {
    if (!state_) return make_err(CalcError::property_unavailable("electronic state"));
    results.dipole = ZTRY(tb_molecular_dipole(structure, *state_));
  }
  result_key_ = CalcKey::from_atoms(atoms);
  results_ = results.clone();
  return results;
}

CalcResult<void> TbCalculator::save_reference_state(const NativeAtoms& atoms) {
  reference_state_.reset();
  const std::vector<std::string> forces{"forces"};
  const CalcResults r = ZTRY(calculate(atoms, forces));
  if (!r.converged)
    return make_err(CalcError::invalid_input("independent xTB evaluations require a converged reference state"));
  if (!state_) return make_err(CalcError::property_unavailable("converged reference electronic state"));
  reference_state_ = *state_;
  return {};
}

CalcResult<void> TbCalculator::restore_reference_state() {
  if (!reference_state_) return make_err(CalcError::property_unavailable("saved reference electronic state"));
  if (!engine_) return make_err(CalcError::property_unavailable("engine"));
  ElectronicState copy = *reference_state_;
  auto layout = check_electronic_state_layout(copy, engine_->basis, engine_->structure);
  if (!layout) return make_err(from_tb(layout.error()));
  state_ = std::move(copy);
  result_key_.reset();
  results_.reset();
  return {};
}

CalcResult<EigenSpectrum> TbCalculator::electronic_spectrum(const NativeAtoms& atoms) {
  const std::vector<std::string> energy{"energy"};
  ZTRY(calculate(atoms, energy));
  return Calculator::electronic_spectrum(atoms);
}

CalcResult<ExcitationSpectrum> TbCalculator::native_excitations(const NativeAtoms&, const ExcitationRequest&) {
  return make_err(CalcError::tight_binding("sTDA parameters unavailable"));
}

CalcResult<CalculatorPtr> build_tb_engine_calculator(const CalcSpec& spec, const NativeAtoms& atoms) {
  const auto* x = std::get_if<XtbSpec>(&spec);
  if (!x) return make_err(CalcError::message("XTB builder received a description of another calculator"));
  std::optional<AdapterSelector> selector = ZTRY(check_xtb_settings(*x));
  ZTRY_VOID(check_tb_periodicity(atoms));
  if (x->method == "gxtb") {
    if (x->device == "gpu") {
      ZTRY_VOID(require_hardware_adapter(selector ? &*selector : nullptr));
      return make_err(CalcError::invalid_input(EngineError::backend_unavailable(
          "device='gpu' needs the WebGPU tight-binding route, which this build lacks").display()));
    }
    return make_err(CalcError::invalid_input(EngineError::backend_unavailable(
        "g-xTB needs its element parameter tables, which this build lacks").display()));
  }
  std::unique_ptr<TbCalculator> calc = ZTRY(TbCalculator::build(*x, atoms));
  return CalculatorPtr(std::move(calc));
}

void register_tb_engine() { register_engine_builder(2, &build_tb_engine_calculator); }

}  // namespace zephra::tb
