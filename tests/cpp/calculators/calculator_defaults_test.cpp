#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "zephra/calculators/calculator.hpp"
#include "zephra/core/native_atoms.hpp"

namespace zephra {
namespace {

// A calculator that keeps every default and records what `calculate` was asked.
class Recording final : public Calculator {
 public:
  std::vector<std::vector<std::string>> calls;
  bool with_forces = true;
  std::size_t force_rows = 0;

  std::string_view name() const override { return "Recording"; }
  std::vector<std::string> implemented_properties() const override { return {"energy", "forces"}; }
  CalcResult<CalcResults> calculate(const NativeAtoms& atoms, std::span<const std::string> names) override {
    calls.emplace_back(names.begin(), names.end());
    CalcResults r;
    r.energy = -1.5;
    if (with_forces) {
      const std::size_t n = force_rows ? force_rows : atoms.atom_count();
      r.forces = Array2::zeros(n, 3);
      for (std::size_t i = 0; i < r.forces->data.size(); ++i) r.forces->data[i] = static_cast<double>(i);
    }
    return r;
  }
};

NativeAtoms atoms_of(std::size_t n) {
  NativeAtoms a;
  a.structure.atomic_numbers.assign(n, 18);
  a.structure.positions.assign(n, {0, 0, 0});
  a.structure.atom_count = n;
  return a;
}

std::string display(const CalcError& e) { return e.display(); }
const std::string kPu = "calculator did not return requested property: ";

TEST(CalculatorDefaults, AnswersOfAnEngineThatOverridesNothing) {
  Recording c;
  const NativeAtoms a = atoms_of(2);
  EXPECT_EQ(c.backend(), "custom");
  EXPECT_EQ(c.state_revision(), 0u);
  EXPECT_EQ(c.excited_state_method(), std::nullopt);
  EXPECT_FALSE(c.has_excited_state_backend());
  EXPECT_EQ(c.capability_flags(), (std::array<bool, 2>{false, false}));
  EXPECT_EQ(c.citations().get(), empty_citations().get());
  EXPECT_TRUE(c.check_request(a, std::vector<std::string>{"anything"}).has_value());
  EXPECT_TRUE(c.save_reference_state(a).has_value());
  EXPECT_TRUE(c.restore_reference_state().has_value());

  const std::pair<std::function<CalcError()>, std::string> refusals[] = {
      {[&] { return c.electronic_spectrum(a).error(); }, "electronic spectrum"},
      {[&] { return c.electronic_matrices(a).error(); }, "electronic matrices"},
      {[&] { return c.wavefunction_export(a, {}).error(); }, "wavefunction export"},
      {[&] { return c.projected_densities(a, {}).error(); }, "projected density of states"},
      {[&] { return c.set_initial_density(a, {Array2::zeros(2, 2)}).error(); }, "molecular initial-density control"},
      {[&] { return c.magnetic_moments(a).error(); }, "magnetic_moments"},
      {[&] { return c.hessian(a).error(); }, "hessian"},
      {[&] { return c.hessian_vector(a, Array2::zeros(2, 3)).error(); }, "hessian_vector"},
      {[&] { return c.stress(a).error(); }, "stress"},
      {[&] { return c.dipole(a).error(); }, "dipole"},
      {[&] { return c.excitations(a, {ExcitationMethod::StdaXtb, 5, true}).error(); },
       "Excitations(ExcitationRequest { method: StdaXtb, nstates: 5, include_transition_vectors: true })"},
      {[&] { return c.native_excitations(a, {ExcitationMethod::StdaGxtb, 2, false}).error(); },
       "Excitations(ExcitationRequest { method: StdaGxtb, nstates: 2, include_transition_vectors: false })"},
      {[&] { return c.molecular_polarizability(a, 0.001).error(); },
       "MolecularPolarizability(PolarizabilityRequest { method: FiniteFieldDipole { field_au: 0.001 } })"},
      {[&] { return c.atomic_polarizabilities(a).error(); }, "AtomicPolarizabilities(D4Reference)"},
      {[&] { return c.transition_response(a, {TransitionResponseMethod::StdaXtbSos, {0.0, 1.5}, 10}).error(); },
       "TransitionResponse(TransitionResponseRequest { method: StdaXtbSos, frequencies_ev: [0.0, 1.5], nstates: 10 })"},
  };
  for (const auto& [call, name] : refusals) {
    const CalcError e = call();
    ASSERT_TRUE(e.is<CalcError::PropertyUnavailable>()) << name;
    EXPECT_EQ(display(e), kPu + name);
  }
}

TEST(CalculatorDefaults, GenericEnergyOperationsRunCalculateWithOneName) {
  Recording c;
  const NativeAtoms a = atoms_of(1);
  EXPECT_EQ(*c.potential_energy(a), -1.5);
  EXPECT_EQ(*c.energy(a), -1.5);
  EXPECT_EQ(*c.free_energy(a), -1.5);
  const EnergyRecord r = *c.energy_record(a);
  EXPECT_FALSE(r.free_energy.has_value());
  for (const auto& call : c.calls) EXPECT_EQ(call, std::vector<std::string>{"energy"});
}

TEST(CalculatorDefaults, ForcesWithoutForcesInTheResults) {
  Recording c;
  c.with_forces = false;
  const NativeAtoms a = atoms_of(2);
  EXPECT_EQ(display(c.forces(a).error()), kPu + "forces");
  Array2 buf;
  EXPECT_EQ(display(c.forces_into(a, buf).error()), kPu + "forces");
  EXPECT_EQ(display(c.energy_and_forces_into(a, buf).error()), kPu + "forces");
}

TEST(CalculatorDefaults, ForcesIntoReshapesOrWritesInPlace) {
  Recording c;
  const NativeAtoms a = atoms_of(4);
  Array2 small = Array2::zeros(2, 3);
  ASSERT_TRUE(c.forces_into(a, small).has_value());
  ASSERT_TRUE(small.has_shape(4, 3));
  EXPECT_EQ(small(3, 2), 11.0);
  Array2 right = Array2::zeros(4, 3);
  const double* storage = right.data.data();
  ASSERT_TRUE(c.forces_into(a, right).has_value());
  EXPECT_EQ(right.data.data(), storage);
  EXPECT_EQ(right(1, 0), 3.0);
}

TEST(CalculatorDefaults, EnergyAndForcesIsOneCalculation) {
  Recording c;
  const NativeAtoms a = atoms_of(2);
  Array2 buf;
  EXPECT_EQ(*c.energy_and_forces_into(a, buf), -1.5);
  ASSERT_EQ(c.calls.size(), 1u);
  EXPECT_EQ(c.calls[0], (std::vector<std::string>{"energy", "forces"}));
}

TEST(CalculatorDefaults, ForceShapeMismatchIsRefused) {
  Recording c;
  c.force_rows = 2;
  const NativeAtoms a = atoms_of(3);
  Array2 buf;
  EXPECT_EQ(display(c.forces_into(a, buf).error()), "invalid input: force shape mismatch: got [2, 3], expected [3, 3]");
  EXPECT_EQ(buf.rows, 0u);  // nothing of the caller's buffer changed
}

// A response that answers with the wrong variant is named in the error.
class WrongResponse final : public Calculator {
 public:
  std::string_view name() const override { return "Wrong"; }
  std::vector<std::string> implemented_properties() const override { return {"energy"}; }
  CalcResult<CalcResults> calculate(const NativeAtoms&, std::span<const std::string>) override { return CalcResults{}; }
  CalcResult<ResponseResult> response(const NativeAtoms&, ResponseRequest) override {
    return ResponseResult{ExcitationSpectrum{ExcitationMethod::StdaXtb, {}}};
  }
};

TEST(CalculatorDefaults, TypedResponsesCheckTheVariant) {
  WrongResponse c;
  const NativeAtoms a = atoms_of(1);
  EXPECT_EQ(display(c.atomic_polarizabilities(a).error()),
            kPu + "atomic polarizabilities returned Excitations(ExcitationSpectrum { method: StdaXtb, states: [] })");
  EXPECT_TRUE(c.excitations(a, {ExcitationMethod::StdaXtb, 1, false}).has_value());
  EXPECT_EQ(display(c.transition_response(a, {}).error()),
            kPu + "transition response returned Excitations(ExcitationSpectrum { method: StdaXtb, states: [] })");
}

}  // namespace
}  // namespace zephra
