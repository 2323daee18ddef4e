#include <gtest/gtest.h>

#include "zephra/calculators/factory.hpp"
#include "zephra/calculators/lennard_jones.hpp"
#include "zephra/calculators/protocol.hpp"
#include "zephra/calculators/runner.hpp"
#include "zephra/core/native_atoms.hpp"
#include "zephra/core/units.hpp"

namespace zephra {
namespace {

NativeAtoms dimer(double r_bohr) {
  NativeAtoms a;
  a.structure.atomic_numbers = {18, 18};
  a.structure.positions = {{0, 0, 0}, {r_bohr, 0, 0}};
  a.structure.atom_count = 2;
  a.initial_charges = {0, 0};
  a.initial_magnetic_moments = {0, 0};
  return a;
}

const std::vector<std::string> kEF = {"energy", "forces"};

TEST(Factory, LennardJonesDefaultsInEngineUnits) {
  auto calc = build_native_calculator(LennardJonesSpec{}, dimer(3.0), nullptr);
  ASSERT_TRUE(calc.has_value());
  const auto* lj = dynamic_cast<const LennardJonesCalculator*>(calc->get());
  ASSERT_NE(lj, nullptr);
  const LjParameters& p = lj->engine().parameters();
  EXPECT_EQ(p.epsilon, 1.0 / 27.211386245988);
  EXPECT_EQ(p.sigma, 1.8897261245650618);
  EXPECT_EQ(p.cutoff, 2.5 * 1.8897261245650618);
  EXPECT_EQ(p.skin, 0.3 * 1.8897261245650618);
  EXPECT_FALSE(p.shift);
  EXPECT_EQ((*calc)->name(), "LennardJonesCalculator");
  EXPECT_EQ((*calc)->backend(), "analytic-lennard-jones");
}

TEST(Factory, BadLennardJonesParametersFailAtTheFirstCalculation) {
  auto calc = build_native_calculator(LennardJonesSpec{1.0, -1.0, std::nullopt, false}, dimer(3.0), nullptr);
  ASSERT_TRUE(calc.has_value());
  EXPECT_EQ((*calc)->potential_energy(dimer(3.0)).error().display(),
            "invalid input: Lennard-Jones sigma must be positive and finite");
}

TEST(Factory, Dftd3RecommendedCorrections) {
  const std::pair<Dftd3Spec, std::array<std::string, 2>> ok[] = {
      {{"PBE", ""}, {"pbe", "bj"}},         {{"r2SCAN", ""}, {"r2scan", "bj"}},
      {{"R2-SCAN", ""}, {"r2scan", "bj"}},  {{"r2_scan", ""}, {"r2scan", "bj"}},
      {{"SKALA-1.1", ""}, {"skala-1.0", "bj"}}, {{"skala 1.0", ""}, {"skala-1.0", "bj"}},
      {{"Skala", ""}, {"skala-1.0", "bj"}}, {{"B3LYP", "bj"}, {"B3LYP", "bj"}},
  };
  for (const auto& [spec, expected] : ok) EXPECT_EQ(*resolve_dftd3_request(spec), expected) << spec.method;
  EXPECT_EQ(resolve_dftd3_request({"B3LYP", ""}).error().display(),
            "invalid input: no recommended DFT-D3 correction is registered for method 'B3LYP'");
}

TEST(Factory, KindsWithoutAnEngineAndPythonWithoutCallback) {
  EXPECT_EQ(build_native_calculator(PythonSpec{}, dimer(3.0), nullptr).error().display(),
            "calc spec \"python\" needs a callback argument");
  const auto d3 = build_native_calculator(Dftd3Spec{}, dimer(3.0), nullptr);
  ASSERT_FALSE(d3.has_value());
  EXPECT_EQ(d3.error().display().rfind("invalid input: backend unavailable: ", 0), 0u) << d3.error().display();
  EXPECT_EQ(build_native_calculator(Dftd3Spec{"B3LYP", ""}, dimer(3.0), nullptr).error().display(),
            "invalid input: no recommended DFT-D3 correction is registered for method 'B3LYP'");
}

// Counts how often the factory's foreign callback is released.
struct Counted final : ForeignObject {
  int* released;
  explicit Counted(int* r) : released(r) {}
  ~Counted() override { ++*released; }
};

TEST(Factory, CallbackOfAnotherKindIsReleased) {
  int released = 0;
  ASSERT_TRUE(build_native_calculator(LennardJonesSpec{}, dimer(3.0), std::make_unique<Counted>(&released)).has_value());
  EXPECT_EQ(released, 1);
}

TEST(Runner, BuildsOnFirstNeedAndSharesTheSlot) {
  auto slot = std::make_shared<NativeBackendSlot>();
  SharedCalculatorRunner a(LennardJonesSpec{0.0103, 3.405, 8.5, true}, slot);
  SharedCalculatorRunner b(LennardJonesSpec{0.0103, 3.405, 8.5, true}, slot);
  EXPECT_EQ(a.implemented_properties(), (std::vector<std::string>{"energy", "forces"}));
  EXPECT_FALSE(slot->has_calculator());
  const NativeAtoms d = dimer(7.0);
  const double e = *a.potential_energy(d);
  EXPECT_TRUE(slot->has_calculator());
  EXPECT_EQ(a.implemented_properties(), (std::vector<std::string>{"energy", "forces", "gradient", "stress"}));
  const Calculator* inner = slot->peek();
  Array2 f;
  EXPECT_EQ(*b.energy_and_forces_into(d, f), e);
  EXPECT_EQ(slot->peek(), inner);  // the second runner did not build
  const auto* lj = dynamic_cast<const LennardJonesCalculator*>(inner);
  EXPECT_EQ(lj->engine().cache().build_count(), 1u);  // and reused the neighbour list
  EXPECT_EQ(b.stress(d).error().display(),
            "invalid input: Lennard-Jones stress requires a cell; a molecule has no volume to divide by");
}

TEST(Runner, RevisionPairFollowsResets) {
  auto slot = std::make_shared<NativeBackendSlot>();
  SharedCalculatorRunner r(LennardJonesSpec{}, slot);
  EXPECT_EQ(r.revision_pair(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  ASSERT_TRUE(r.potential_energy(dimer(3.0)).has_value());
  ASSERT_TRUE(slot->reset().has_value());
  EXPECT_FALSE(slot->has_calculator());
  EXPECT_EQ(r.state_revision(), 1u);
  EXPECT_EQ(r.revision_pair(), (std::pair<std::uint64_t, std::uint64_t>{1, 0}));
  ASSERT_TRUE(r.potential_energy(dimer(3.0)).has_value());  // builds again from its own spec copy
  EXPECT_TRUE(slot->has_calculator());
  slot->borrow_mut()->advance_generation();  // a change in place keeps the calculator
  EXPECT_TRUE(slot->has_calculator());
  EXPECT_EQ(r.revision_pair(), (std::pair<std::uint64_t, std::uint64_t>{2, 0}));
}

TEST(Runner, BuildFailureIsInvalidInputAndRetried) {
  auto slot = std::make_shared<NativeBackendSlot>();
  SharedCalculatorRunner r(PythonSpec{}, slot);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto e = r.calculate(dimer(3.0), kEF);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().display(), "invalid input: ValueError: calc spec \"python\" needs a callback argument");
    EXPECT_FALSE(slot->has_calculator());
  }
}

TEST(Runner, ForwardsEveryOperationToTheInnerCalculator) {
  auto slot = std::make_shared<NativeBackendSlot>();
  SharedCalculatorRunner r(LennardJonesSpec{}, slot);
  // Operations outside the classic forwarding set still build and reach the engine's answer.
  EXPECT_EQ(r.electronic_spectrum(dimer(3.0)).error().display(),
            "calculator did not return requested property: electronic spectrum");
  EXPECT_TRUE(slot->has_calculator());
  EXPECT_EQ(r.forces(dimer(3.0))->rows, 2u);
}

TEST(Slot, RefusesASecondHolder) {
  NativeBackendSlot slot;
  auto g = slot.borrow_mut();
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(slot.borrow_mut().error().display(), "Already borrowed");
  EXPECT_EQ(slot.reset().error().display(), "Already borrowed");
}

TEST(Protocol, RequestNormalisationAndVoigtOrder) {
  const std::vector<std::string> names{"stress", "free_energy", "forces", "energy", "forces"};
  EXPECT_EQ(normalize_request(names), (std::vector<std::string>{"energy", "forces", "stress"}));
  const double m[9] = {1, 6, 5, 6, 2, 4, 5, 4, 3};
  EXPECT_EQ(voigt_from_matrix(m), (std::array<double, 6>{1, 2, 3, 4, 5, 6}));
  const double v[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(matrix_from_voigt(v), (std::array<double, 9>{1, 6, 5, 6, 2, 4, 5, 4, 3}));
}

TEST(Protocol, NativeCalculationConvertsUnitsAndChecksNames) {
  CalculatorState s = lennard_jones_state({0.0103, 3.405, 8.5, true});
  EXPECT_EQ(check_class_properties(s, std::vector<std::string>{"dipole"}).error().message, "LennardJones does not implement dipole");
  const NativeAtoms d = dimer(3.8 * units::kAngstromToBohr);
  const std::vector<std::string> symbols{"Ar", "Ar"};
  const auto r = run_native_calculation(s, d, symbols, std::vector<std::string>{"energy", "forces"});
  ASSERT_TRUE(r.has_value());
  SharedCalculatorRunner direct(LennardJonesSpec{0.0103, 3.405, 8.5, true}, std::make_shared<NativeBackendSlot>());
  EXPECT_EQ(r->energy_ev, *direct.potential_energy(d) * units::kHartreeToEv);
  EXPECT_EQ(r->forces_ev_per_angstrom->size(), 6u);
  const auto bad = run_native_calculation(s, d, symbols, std::vector<std::string>{"dipole"});
  EXPECT_EQ(bad.error().message,
            "unsupported property dipole for LennardJonesCalculator; supported: [\"energy\", \"forces\", \"gradient\", \"stress\"]");
  commit_calculation(s, d, d, symbols, true);
  EXPECT_TRUE(cache_matches(s, d));
  ASSERT_NE(s.retained, nullptr);
  EXPECT_EQ(s.retained->symbols, symbols);
  ASSERT_TRUE(reset_state(s).has_value());
  EXPECT_FALSE(cache_matches(s, d));
  EXPECT_EQ(s.backend->generation(), 1u);
}

TEST(Protocol, OverridesApplyToACopy) {
  XtbSpec x;
  x.charge = -1.0;
  const NativeAtoms d = dimer(3.0);
  const auto eff = effective_atoms(x, d);
  ASSERT_TRUE(eff.has_value());
  EXPECT_EQ(eff->structure.charge, -1.0);
  EXPECT_EQ(d.structure.charge, 0.0);
  EXPECT_FALSE(effective_atoms(LennardJonesSpec{}, d).has_value());
}

}  // namespace
}  // namespace zephra
