#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "zephra/calculators/calculator.hpp"
#include "zephra/calculators/records.hpp"
#include "zephra/calculators/response.hpp"
#include "zephra/core/native_atoms.hpp"

namespace zephra {
namespace {

NativeAtoms water() {
  NativeAtoms a;
  a.structure.atomic_numbers = {8, 1, 1};
  a.structure.positions = {{0.0, 0.0, 0.0}, {1.8, 0.0, 0.0}, {-0.5, 1.7, 0.0}};
  a.structure.atom_count = 3;
  a.initial_charges = {0.0, 0.0, 0.0};
  a.initial_magnetic_moments = {0.0, 0.0, 0.0};
  return a;
}

struct KeyCase {
  const char* name;
  std::function<void(NativeAtoms&)> change;
  bool still_matches;
};

TEST(CalcKey, MatchesOnlyTheExactInputs) {
  const double next_up = std::nextafter(1.8, 2.0);
  const KeyCase cases[] = {
      {"unchanged", [](NativeAtoms&) {}, true},
      {"negative zero equals positive zero", [](NativeAtoms& a) { a.structure.positions[0][1] = -0.0; }, true},
      {"one ulp in a position", [&](NativeAtoms& a) { a.structure.positions[1][0] = next_up; }, false},
      {"atomic number", [](NativeAtoms& a) { a.structure.atomic_numbers[2] = 9; }, false},
      {"one periodicity flag", [](NativeAtoms& a) { a.pbc[2] = true; }, false},
      {"lattice added", [](NativeAtoms& a) { a.structure.lattice = Lattice::from_matrix({{{10, 0, 0}, {0, 10, 0}, {0, 0, 10}}}); }, false},
      {"total charge", [](NativeAtoms& a) { a.structure.charge = 1.0; }, false},
      {"unpaired electrons", [](NativeAtoms& a) { a.structure.unpaired_electrons = 2; }, false},
      {"initial charge", [](NativeAtoms& a) { a.initial_charges[1] = 0.25; }, false},
      {"initial charge -0.0", [](NativeAtoms& a) { a.initial_charges[1] = -0.0; }, true},
      {"initial moment", [](NativeAtoms& a) { a.initial_magnetic_moments[0] = 1.0; }, false},
      {"initial moments shorter", [](NativeAtoms& a) { a.initial_magnetic_moments.pop_back(); }, false},
      {"velocities are not inputs", [](NativeAtoms& a) { a.velocities = {{1, 2, 3}, {0, 0, 0}, {0, 0, 0}}; a.velocities_set = true; }, true},
      {"masses are not inputs", [](NativeAtoms& a) { a.masses_explicit = std::vector<double>{1, 2, 3}; }, true},
      {"tags are not inputs", [](NativeAtoms& a) { a.tags = {1, 2, 3}; }, true},
      {"atom removed", [](NativeAtoms& a) { a.structure.positions.pop_back(); a.structure.atomic_numbers.pop_back(); }, false},
  };
  const CalcKey key = CalcKey::from_atoms(water());
  for (const auto& c : cases) {
    NativeAtoms a = water();
    c.change(a);
    EXPECT_EQ(key.matches(a, std::nullopt, std::nullopt), c.still_matches) << c.name;
  }
}

TEST(CalcKey, NegativeZeroInTheKeyMatchesPositiveZero) {
  NativeAtoms a = water();
  a.structure.positions[0] = {-0.0, -0.0, -0.0};
  const CalcKey key = CalcKey::from_atoms(a);
  EXPECT_TRUE(key.matches(water(), std::nullopt, std::nullopt));
}

TEST(CalcKey, NanMatchesOnlyItsOwnBits) {
  NativeAtoms a = water();
  a.structure.positions[2][2] = std::numeric_limits<double>::quiet_NaN();
  const CalcKey key = CalcKey::from_atoms(a);
  EXPECT_TRUE(key.matches(a, std::nullopt, std::nullopt));
  NativeAtoms b = a;
  b.structure.positions[2][2] = -std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(key.matches(b, std::nullopt, std::nullopt));
}

TEST(CalcKey, OverridesReplaceTheAtomsOwnValues) {
  CalcKey key = CalcKey::from_atoms(water());
  key.charge = normalized_bits(-1.0);
  key.unpaired = 1;
  NativeAtoms a = water();
  EXPECT_TRUE(key.matches(a, -1.0, 1));
  a.structure.charge = 3.0;  // the atoms' own charge no longer matters
  a.structure.unpaired_electrons = 4;
  EXPECT_TRUE(key.matches(a, -1.0, 1));
  EXPECT_FALSE(key.matches(a, -2.0, 1));
  EXPECT_FALSE(key.matches(a, -1.0, 2));
  EXPECT_FALSE(key.matches(a, std::nullopt, std::nullopt));
}

TEST(PropertyRequest, ParsesExactNames) {
  struct Case {
    std::vector<std::string> names;
    PropertyRequest expected;
  };
  const Case cases[] = {
      {{}, {}},
      {{"energy"}, {}},
      {{"forces", "energy", "forces"}, {.forces = true}},
      {{"gradient", "stress"}, {.gradient = true, .stress = true}},
      {{"dipole", "overlap", "hamiltonian"}, {.dipole = true, .overlap = true, .hamiltonian = true}},
      {{"Forces"}, {.unsupported = true}},
      {{"free_energy"}, {.unsupported = true}},
      {{""}, {.unsupported = true}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_property_request(c.names), c.expected) << c.names.size();
}

TEST(CachedResults, ServeOnlyCompleteSupportedRequests) {
  CalcResults r;
  r.forces = Array2::zeros(1, 3);
  EXPECT_TRUE(cached_results_serve(r, {.forces = true}));
  EXPECT_FALSE(cached_results_serve(r, {.stress = true}));
  EXPECT_FALSE(cached_results_serve(r, {.dipole = true}));
  EXPECT_FALSE(cached_results_serve(r, {.overlap = true}));
  EXPECT_FALSE(cached_results_serve(r, {.unsupported = true}));
}

TEST(CalcResults, CloneSharesCitationsAndCopiesArrays) {
  CalcResults r;
  r.forces = Array2::zeros(2, 3);
  r.citations = std::make_shared<const std::vector<Citation>>(std::vector<Citation>{{"k", "t", "s", {"a"}}});
  CalcResults c = r.clone();
  c.forces->data[0] = 1.0;
  EXPECT_EQ(r.forces->data[0], 0.0);
  EXPECT_EQ(c.citations.get(), r.citations.get());
  EXPECT_EQ(CalcResults{}.citations.get(), empty_citations().get());
}

TEST(ResponseRecords, DebugTexts) {
  const std::pair<ResponseRequest, const char*> cases[] = {
      {ResponseRequest{ExcitationRequest{ExcitationMethod::StdaXtb, 5, true}},
       "Excitations(ExcitationRequest { method: StdaXtb, nstates: 5, include_transition_vectors: true })"},
      {ResponseRequest{AtomicPolarizabilityMethod::D4Reference}, "AtomicPolarizabilities(D4Reference)"},
      {ResponseRequest{TransitionResponseRequest{TransitionResponseMethod::StdaXtbSos, {0.0, 1.5}, 10}},
       "TransitionResponse(TransitionResponseRequest { method: StdaXtbSos, frequencies_ev: [0.0, 1.5], nstates: 10 })"},
      {ResponseRequest{PolarizabilityRequest{FiniteFieldDipole{0.001}}},
       "MolecularPolarizability(PolarizabilityRequest { method: FiniteFieldDipole { field_au: 0.001 } })"},
      {ResponseRequest{PolarizabilityRequest{FiniteFieldDipole{1e-5}}},
       "MolecularPolarizability(PolarizabilityRequest { method: FiniteFieldDipole { field_au: 1e-5 } })"},
  };
  for (const auto& [request, text] : cases) EXPECT_EQ(debug_text(request), text);
  EXPECT_EQ(debug_text(OrbitalTransition{std::nullopt, 3, 4, 0.5}),
            "OrbitalTransition { spin: None, occupied: 3, virtual_orbital: 4, weight: 0.5 }");
  EXPECT_EQ(debug_text(OrbitalTransition{Spin::Beta, 0, 1, 1.0}),
            "OrbitalTransition { spin: Some(Beta), occupied: 0, virtual_orbital: 1, weight: 1.0 }");
  EXPECT_EQ(debug_text(ResponseResult{AtomicPolarizabilities{{1.0}, AtomicPolarizabilityMethod::D4Reference, "GFN2-xTB"}}),
            "AtomicPolarizabilities(AtomicPolarizabilities { values_au: [1.0], method: D4Reference, calculator_method: \"GFN2-xTB\" })");
}

TEST(ResponseRecords, PolarizabilityInvariants) {
  const auto d = MolecularPolarizability::from_tensor({{{1, 0, 0}, {0, 2, 0}, {0, 0, 3}}}, 0.001);
  EXPECT_DOUBLE_EQ(d.isotropic_au, 2.0);
  EXPECT_EQ(d.max_asymmetry_au, 0.0);
  EXPECT_NEAR(d.anisotropy_au, std::sqrt(3.0), 1e-15);
  const auto a = MolecularPolarizability::from_tensor({{{1, 0.5, 0}, {0.25, 1, 0}, {0, 0, 1}}}, 0.001);
  EXPECT_DOUBLE_EQ(a.max_asymmetry_au, 0.25);
}

}  // namespace
}  // namespace zephra
