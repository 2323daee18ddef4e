// The DFTD3 calculator adapter: request checks, the cache and the conversion of the engine's
// output into calculation results.
#include "zephra/dispersion/d3_calculator.hpp"

#include "zephra/core/native_atoms.hpp"

namespace zephra::dispersion {
namespace {

bool is_derivative(const std::string& name) { return name == "forces" || name == "gradient" || name == "stress"; }

Array2 rows_of_three(std::vector<double> values) {
  Array2 a;
  a.rows = values.size() / 3;
  a.cols = 3;
  a.data = std::move(values);
  return a;
}

}  // namespace

CalcResult<void> d3_check_request(const NativeAtoms& atoms, std::span<const std::string> names) {
  for (const std::string& name : names) {
    if (name != "energy" && !is_derivative(name)) return make_err(property_unavailable(name));
  }
  const bool has_cell = atoms.structure.lattice.has_value();
  if ((atoms.pbc[0] || atoms.pbc[1] || atoms.pbc[2]) && !has_cell) {
    return make_err(CalcError::invalid_input("periodic DFT-D3 calculation requires a cell"));
  }
  for (const std::string& name : names) {
    if (name == "stress" && !has_cell) {
      return make_err(CalcError::invalid_input("DFT-D3 stress requires a cell; a molecule has no volume to divide by"));
    }
  }
  return {};
}

std::vector<std::string> D3Calculator::implemented_properties() const { return {"energy", "forces", "gradient", "stress"}; }

CalcResult<void> D3Calculator::check_request(const NativeAtoms& atoms, std::span<const std::string> names) {
  return d3_check_request(atoms, names);
}

CalcResult<CalcResults> D3Calculator::calculate(const NativeAtoms& atoms, std::span<const std::string> names) {
  ZTRY_VOID(d3_check_request(atoms, names));
  const PropertyRequest request = parse_property_request(names);
  if (cached_key_ && cached_ && cached_key_->matches(atoms, std::nullopt, std::nullopt) &&
      cached_results_serve(*cached_, request)) {
    return cached_->clone();
  }
  bool want_derivs = false;
  for (const std::string& name : names) want_derivs |= is_derivative(name);

  D3System system;
  system.numbers = atoms.structure.atomic_numbers;
  system.positions = atoms.structure.positions;
  system.periodic = atoms.pbc;
  if (atoms.structure.lattice) {
    Mat3 cell{};
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) cell[3 * r + c] = atoms.structure.lattice->matrix[r][c];
    }
    system.cell = cell;
  }
  D3Output out = ZTRY(engine_.compute(system, want_derivs));
  ++evaluations_;

  CalcResults results;
  results.energy = out.energy;
  results.energy_term_a = out.energy;
  results.energy_terms = std::move(out.energies);
  results.method_label = "DFT-D3";
  if (want_derivs) {
    results.gradient = rows_of_three(std::move(*out.gradient));
    results.forces = rows_of_three(std::move(*out.forces));
    if (out.stress) results.stress = Array2{3, 3, std::vector<double>(out.stress->begin(), out.stress->end())};
  }
  cached_key_ = CalcKey::from_atoms(atoms);
  cached_ = results.clone();
  return results;
}

CalcResult<std::unique_ptr<D3Calculator>> build_d3_calculator(std::string_view method, std::string_view version) {
  D3Engine engine = ZTRY(D3Engine::build(std::string(method), std::string(version)));
  return std::make_unique<D3Calculator>(std::move(engine));
}

CalcResult<CalculatorPtr> build_d3_engine(const CalcSpec& spec, const NativeAtoms&) {
  const auto* d3 = std::get_if<Dftd3Spec>(&spec);
  if (!d3) return make_err(CalcError::message("DFT-D3 builder received a description of another calculator"));
  const std::array<std::string, 2> request = ZTRY(resolve_dftd3_request(*d3));
  std::unique_ptr<D3Calculator> calc = ZTRY(build_d3_calculator(request[0], request[1]));
  return CalculatorPtr(std::move(calc));
}

void register_d3_engine() { register_engine_builder(1, &build_d3_engine); }

}  // namespace zephra::dispersion
