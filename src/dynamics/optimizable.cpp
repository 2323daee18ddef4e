#include <cmath>

#include "zephra/calculators/runner.hpp"
#include "zephra/dynamics/optimizer.hpp"
#include "zephra/support/format.hpp"

namespace zephra {

void AtomsOptimizable::positions(std::vector<double>& out) const {
  flatten_vectors_into(atoms_.structure.positions, out);
}

std::pair<std::uint64_t, std::uint64_t> AtomsOptimizable::revision() const {
  if (const auto* runner = dynamic_cast<const SharedCalculatorRunner*>(&calculator_)) return runner->revision_pair();
  return {0, calculator_.state_revision()};
}

CalcResult<void> AtomsOptimizable::set_positions(std::span<const double> flat) {
  ZTRY_VOID(check_named_length(size(), flat.size(), "AtomsOptimizable position"));
  ZTRY_VOID(atoms_.set_flat_positions(flat));
  cache_.reset();
  return {};
}

CalcResult<const CalcResults*> AtomsOptimizable::results(std::span<const std::string> names) {
  if (!request_accepted_) {
    static const std::vector<std::string> energy_forces{"energy", "forces"};
    ZTRY_VOID(calculator_.check_request(atoms_, energy_forces));
    request_accepted_ = true;
  }
  const auto revision = this->revision();
  if (cache_ && cache_->revision == revision && cache_->key.matches(atoms_, std::nullopt, std::nullopt) &&
      cached_results_serve(cache_->results, parse_property_request(names))) {
    return &cache_->results;
  }
  CalcKey key = CalcKey::from_atoms(atoms_);
  CalcResults results = ZTRY(calculator_.calculate(atoms_, names));
  if (results.forces && !atoms_.constraints.empty()) {
    Array2& f = *results.forces;
    atoms_.apply_constraints_to_forces(ArrayViewN3{f.data.empty() ? nullptr : f.data.data(), f.rows, 3, 1});
  }
  if (!atoms_.constraints.empty()) {
    const std::vector<double> masses = atoms_.masses();
    const ConstraintContext context = atoms_.constraint_context(masses);
    for (const auto& c : atoms_.constraints)
      results.energy += c->adjust_potential_energy_in_context(atoms_.structure.positions, context);
  }
  cache_ = Cache{std::move(key), std::move(results), revision};
  return &cache_->results;
}

CalcResult<double> AtomsOptimizable::energy() {
  static const std::vector<std::string> names{"energy"};
  const CalcResults* r = ZTRY(results(names));
  return r->energy;
}

CalcResult<void> AtomsOptimizable::gradient_into(std::vector<double>& out) {
  static const std::vector<std::string> names{"energy", "forces"};
  const CalcResults* r = ZTRY(results(names));
  if (!r->forces) return make_err(CalcError::property_unavailable("forces"));
  const Array2& f = *r->forces;
  out.resize(f.data.size());
  for (std::size_t i = 0; i < f.data.size(); ++i) out[i] = -f.data[i];
  return {};
}

CalcResult<std::vector<double>> AtomsOptimizable::gradient() {
  std::vector<double> g;
  ZTRY_VOID(gradient_into(g));
  return g;
}

}  // namespace zephra
