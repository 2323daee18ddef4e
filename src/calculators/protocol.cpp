#include "zephra/calculators/protocol.hpp"

#include <algorithm>

#include "zephra/core/units.hpp"
#include "zephra/support/format.hpp"

namespace zephra {

CalculatorState lennard_jones_state(const LennardJonesSpec& spec) {
  CalculatorState s;
  s.spec = spec;
  s.name = "LennardJones";
  s.implemented_properties = {"energy", "free_energy", "forces", "stress"};
  return s;
}

ProtocolResult<void> check_class_properties(const CalculatorState& state, std::span<const std::string> names) {
  for (const std::string& n : names) {
    if (std::find(state.implemented_properties.begin(), state.implemented_properties.end(), n) ==
        state.implemented_properties.end())
      return make_err(ProtocolError::not_implemented(fmt("{} does not implement {}", state.name, n)));
  }
  return {};
}

std::vector<std::string> normalize_request(std::span<const std::string> names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const std::string& n : names) out.push_back(n == "free_energy" ? std::string("energy") : n);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<NativeAtoms> effective_atoms(const CalcSpec& spec, const NativeAtoms& atoms) {
  const auto charge = spec_charge_override(spec);
  const auto unpaired = spec_unpaired_override(spec);
  if (!charge && !unpaired) return std::nullopt;
  NativeAtoms copy = atoms.clone();
  if (charge) copy.structure.charge = *charge;
  if (unpaired) copy.structure.unpaired_electrons = static_cast<std::int64_t>(*unpaired);
  return copy;
}

bool cache_matches(const CalculatorState& state, const NativeAtoms& atoms) {
  return state.cache_key &&
         state.cache_key->matches(atoms, spec_charge_override(state.spec), spec_unpaired_override(state.spec));
}

namespace {

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += quote(names[i]);
  }
  return out + "]";
}

}  // namespace

ProtocolResult<ConvertedResults> run_native_calculation(CalculatorState& state, const NativeAtoms& effective,
                                                        std::span<const std::string> symbols,
                                                        std::span<const std::string> normalized) {
  if (!std::holds_alternative<LennardJonesSpec>(state.spec) && std::find(symbols.begin(), symbols.end(), "X") != symbols.end())
    return make_err(ProtocolError::value("dummy atoms (X, atomic number 0) are only supported by element-independent calculators"));

  auto guard_r = state.backend->borrow_mut();
  if (!guard_r) return make_err(ProtocolError::value(guard_r.error().display()));
  auto guard = std::move(*guard_r);
  CalculatorPtr& calc = guard.calculator();
  if (!calc) {
    auto built = build_native_calculator(state.spec, effective, nullptr);
    if (!built) return make_err(ProtocolError::value(built.error().display()));
    calc = std::move(*built);
  }
  const std::vector<std::string> supported = calc->implemented_properties();
  for (const std::string& n : normalized)
    if (std::find(supported.begin(), supported.end(), n) == supported.end())
      return make_err(ProtocolError::value(fmt("unsupported property {} for {}; supported: {}", n, calc->name(), quoted_list(supported))));

  std::vector<std::string> names{"energy"};
  for (const std::string& n : normalized)
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  auto r = calc->calculate(effective, names);
  if (!r) return make_err(ProtocolError::value(r.error().display()));

  ConvertedResults out;
  out.energy_ev = r->energy * units::kHartreeToEv;
  const bool forces = std::find(normalized.begin(), normalized.end(), "forces") != normalized.end();
  const bool stress = std::find(normalized.begin(), normalized.end(), "stress") != normalized.end();
  if (forces) {
    if (!r->forces) return make_err(ProtocolError::value("calculator returned no forces for property 'forces'"));
    std::vector<double> f = r->forces->data;
    for (double& x : f) x *= units::kHartreePerBohrToEvPerAngstrom;
    out.forces_ev_per_angstrom = std::move(f);
  }
  if (stress) {
    if (!r->stress) return make_err(ProtocolError::value("calculator returned no stress for property 'stress'"));
    std::vector<double> s = r->stress->data;
    for (double& x : s) x *= units::kHartreePerBohr3ToEvPerAngstrom3;
    out.stress_ev_per_angstrom3 = std::move(s);
  }
  out.converged = r->converged;
  out.iterations = r->iterations;
  return out;
}

void commit_calculation(CalculatorState& state, const NativeAtoms& atoms, const NativeAtoms& effective,
                        std::span<const std::string> symbols, bool retain) {
  CalcKey key = CalcKey::from_atoms(atoms);
  if (auto c = spec_charge_override(state.spec)) key.charge = normalized_bits(*c);
  if (auto u = spec_unpaired_override(state.spec)) key.unpaired = *u;
  state.cache_key = std::move(key);
  if (retain)
    state.retained = std::make_shared<const RetainedAtoms>(
        RetainedAtoms{effective.calculation_snapshot(), std::vector<std::string>(symbols.begin(), symbols.end())});
}

void clear_calculation_cache(CalculatorState& state) {
  state.cache_key.reset();
  state.retained.reset();
}

ProtocolResult<void> reset_state(CalculatorState& state) {
  clear_calculation_cache(state);
  auto r = state.backend->reset();
  if (!r) return make_err(ProtocolError::value(r.error().display()));
  return {};
}

std::array<double, 6> voigt_from_matrix(std::span<const double> m) { return {m[0], m[4], m[8], m[5], m[2], m[1]}; }

std::array<double, 9> matrix_from_voigt(std::span<const double> v) {
  return {v[0], v[5], v[4], v[5], v[1], v[3], v[4], v[3], v[2]};
}

}  // namespace zephra
