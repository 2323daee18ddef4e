// The host run around the SCF: electron and spin counts, GFN coordination numbers and their
// derivatives, the repulsion term against xtb and against finite differences, the cached
// classical terms, the temperature schedule and the automatic execution choices.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>

#include "tb_fixtures.hpp"
#include "zephra/tb/host_run.hpp"

namespace zephra::tb {
namespace {

Gfn2Model engine_for(const AtomicStructure& s) {
  Gfn2EngineSettings settings;
  settings.dispersion = 0;
  auto m = build_gfn2_engine(settings, s);
  EXPECT_TRUE(m) << (m ? "" : m.error().display());
  return std::move(m).value();
}

std::string error_text(const TbError& e) { return e.display(); }

TEST(HostRunCounts, ParityAndRounding) {
  struct Case {
    double reference;
    std::uint64_t unpaired;
    std::uint64_t nelectrons, resolved;
  };
  const Case cases[] = {
      {9.0, 0, 9, 1},   // odd count, nothing requested: one unpaired electron
      {9.6, 0, 10, 0},  // rounded for the parity test
      {8.5, 0, 9, 1},   // halves away from zero
      {-3.0, 0, 0, 0},  // more charge than electrons
      {8.0, 2, 8, 2},
  };
  for (const Case& c : cases) {
    auto r = resolve_electron_counts(c.reference, c.unpaired, false, false);
    ASSERT_TRUE(r) << c.reference;
    EXPECT_EQ(r->nelectrons, c.nelectrons) << c.reference;
    EXPECT_EQ(r->num_unpaired, c.resolved) << c.reference;
    EXPECT_EQ(r->reference, c.reference);
  }
  auto bad = resolve_electron_counts(10.0, 1, false, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(error_text(bad.error()),
            "Invalid input: electron/spin parity mismatch: nelectrons=10 num_unpaired=1 (requires matching "
            "nelectrons/num_unpaired parity for alpha/beta split)");
  auto moments = resolve_electron_counts(8.0, 0, true, false);
  ASSERT_FALSE(moments);
  EXPECT_EQ(error_text(moments.error()),
            "Invalid input: atom-resolved initial magnetic moments are supported only for g-xTB");
  EXPECT_TRUE(resolve_electron_counts(8.0, 0, true, true));
}

TEST(HostRunCoordination, DerivativesMatchFiniteDifferences) {
  const AtomicStructure s = testing::molecule({8, 1, 1, 6}, {{0, 0, 0.1}, {0.76, 0.1, -0.5}, {-0.7, 0, -0.55}, {0.3, 1.3, 0.4}});
  auto base = gfn_coordination_numbers(s, true);
  ASSERT_TRUE(base);
  const std::size_t nat = s.positions.size();
  const double h = 1e-5;
  for (std::size_t j = 0; j < nat; ++j)
    for (std::size_t k = 0; k < 3; ++k) {
      AtomicStructure p = s, m = s;
      p.positions[j][k] += h;
      m.positions[j][k] -= h;
      auto cp = gfn_coordination_numbers(p, false), cm = gfn_coordination_numbers(m, false);
      for (std::size_t i = 0; i < nat; ++i)
        EXPECT_NEAR(base->dcn_dr[(i * nat + j) * 3 + k], (cp->cn[i] - cm->cn[i]) / (2 * h), 1e-8) << i << j << k;
    }
  // Strain derivative: positions r -> (1 + eps) r.
  for (std::size_t a = 0; a < 3; ++a)
    for (std::size_t b = 0; b < 3; ++b) {
      AtomicStructure p = s, m = s;
      for (std::size_t i = 0; i < nat; ++i) {
        p.positions[i][a] += h * s.positions[i][b];
        m.positions[i][a] -= h * s.positions[i][b];
      }
      auto cp = gfn_coordination_numbers(p, false), cm = gfn_coordination_numbers(m, false);
      for (std::size_t i = 0; i < nat; ++i)
        EXPECT_NEAR(base->dcn_dstrain[i * 9 + 3 * a + b], (cp->cn[i] - cm->cn[i]) / (2 * h), 1e-8) << i << a << b;
    }
}

TEST(HostRunCoordination, FarAtomsDoNotCount) {
  const AtomicStructure s = testing::bohr_structure({6, 6}, {{0, 0, 0}, {30, 0, 0}});
  auto cn = gfn_coordination_numbers(s, false);
  ASSERT_TRUE(cn);
  EXPECT_EQ(cn->cn[0], 0.0);
  EXPECT_EQ(cn->cn[1], 0.0);
}

// The repulsion energies xtb 6.5.1 reports for the reference molecules.
std::map<std::string, double> xtb_repulsion() {
  std::ifstream in(std::string(ZEPHRA_TB_DATA) + "/xtb_reference.tsv");
  std::string line;
  std::getline(in, line);
  std::map<std::string, double> out;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string field, name;
    std::vector<std::string> fields;
    while (std::getline(row, field, '\t')) fields.push_back(field);
    if (fields.size() > 12) out[fields[0]] = std::stod(fields[12]);
  }
  return out;
}

TEST(HostRunRepulsion, MatchesXtb) {
  const auto reference = xtb_repulsion();
  const std::pair<const char*, AtomicStructure> cases[] = {
      {"water", testing::water()}, {"benzene", testing::benzene()}, {"hgbri", testing::hgbri()}};
  for (const auto& [name, s] : cases) {
    ASSERT_TRUE(reference.count(name)) << name;
    auto r = gfn2_repulsion(s, engine_for(s), false);
    ASSERT_TRUE(r) << name;
    EXPECT_NEAR(r->energy, reference.at(name), 1e-10) << name;
  }
}

TEST(HostRunRepulsion, GradientVirialAndInvariances) {
  const AtomicStructure s = testing::water();
  const Gfn2Model model = engine_for(s);
  auto base = gfn2_repulsion(s, model, true);
  ASSERT_TRUE(base);
  const double h = 1e-5;
  double sum = 0.0;
  for (double e : base->atom_energies) sum += e;
  EXPECT_NEAR(sum, base->energy, 1e-15);
  for (std::size_t j = 0; j < s.positions.size(); ++j)
    for (std::size_t k = 0; k < 3; ++k) {
      AtomicStructure p = s, m = s;
      p.positions[j][k] += h;
      m.positions[j][k] -= h;
      const double fd = (gfn2_repulsion(p, model, false)->energy - gfn2_repulsion(m, model, false)->energy) / (2 * h);
      EXPECT_NEAR((*base->gradient)[j * 3 + k], fd, 1e-9);
    }
  for (std::size_t a = 0; a < 3; ++a)
    for (std::size_t b = 0; b < 3; ++b) {
      AtomicStructure p = s, m = s;
      for (std::size_t i = 0; i < s.positions.size(); ++i) {
        p.positions[i][a] += h * s.positions[i][b];
        m.positions[i][a] -= h * s.positions[i][b];
      }
      const double fd = (gfn2_repulsion(p, model, false)->energy - gfn2_repulsion(m, model, false)->energy) / (2 * h);
      EXPECT_NEAR((*base->virial)[3 * a + b], fd, 1e-9) << a << b;
    }
  AtomicStructure shifted = s;
  for (auto& r : shifted.positions) r = {r[0] + 3.1, r[1] - 7.2, r[2] + 0.4};
  EXPECT_NEAR(gfn2_repulsion(shifted, model, false)->energy, base->energy, 1e-14);
}

TEST(HostRunRepulsion, CoincidentAtomsAndOwnImages) {
  const AtomicStructure close = testing::bohr_structure({1, 1}, {{0, 0, 0}, {5e-7, 0, 0}});
  auto r = gfn2_repulsion(close, engine_for(testing::bohr_structure({1, 1}, {{0, 0, 0}, {1.4, 0, 0}})), false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->energy, 0.0);

  // One hydrogen in a cubic cell of 3 Bohr against the same pairs written out: each image pair
  // (+t, -t) gives one full pair energy, half of each counted on the atom.
  const double a = 3.0;
  const AtomicStructure cell = testing::bohr_structure({1}, {{0, 0, 0}}, Mat3{{{a, 0, 0}, {0, a, 0}, {0, 0, a}}});
  const Gfn2Model model = engine_for(cell);
  auto periodic = gfn2_repulsion(cell, model, true);
  ASSERT_TRUE(periodic) << periodic.error().display();
  const std::size_t p = 0;
  const double z = model.repulsion.zeff[p], al = model.repulsion.alpha[p], k = model.repulsion.kexp[p],
               m = model.repulsion.rexp[p];
  double expected = 0.0;
  const int n = static_cast<int>(std::ceil(model.repulsion.cutoff / a)) + 1;
  for (int x = -n; x <= n; ++x)
    for (int y = -n; y <= n; ++y)
      for (int w = -n; w <= n; ++w) {
        const double r2 = a * a * (x * x + y * y + w * w);
        if (r2 < 1e-12 || r2 > model.repulsion.cutoff * model.repulsion.cutoff) continue;
        const double rr = std::sqrt(r2);
        expected += 0.5 * z * std::exp(-al * std::pow(rr, k)) / std::pow(rr, m);
      }
  EXPECT_NEAR(periodic->energy, expected, 1e-13 * std::abs(expected));
  for (double g : *periodic->gradient) EXPECT_NEAR(g, 0.0, 1e-14);
}

TEST(HostRunClassical, CachedPerGeometryAndRecomputedForDerivatives) {
  const AtomicStructure s = testing::water();
  const Gfn2Model model = engine_for(s);
  ScfRuntime runtime;
  auto e1 = collect_classical_pre_scf_terms(s, model, false, runtime);
  auto e2 = collect_classical_pre_scf_terms(s, model, false, runtime);
  ASSERT_TRUE(e1 && e2);
  EXPECT_EQ(runtime.classical_evaluations, 1u);
  EXPECT_EQ(*e1, *e2);
  ASSERT_TRUE(collect_classical_pre_scf_terms(s, model, true, runtime));
  EXPECT_EQ(runtime.classical_evaluations, 2u);
  ASSERT_TRUE(collect_classical_pre_scf_terms(s, model, false, runtime));
  EXPECT_EQ(runtime.classical_evaluations, 2u);
  EXPECT_TRUE(runtime.classical->gradient.has_value());
}

TEST(HostRunClassical, D4WithoutEvaluatorIsRefused) {
  const AtomicStructure s = testing::water();
  auto model = build_gfn2_basis(s);  // carries the model's D4 settings
  ASSERT_TRUE(model);
  ASSERT_TRUE(std::holds_alternative<Gfn2D4Settings>(model->dispersion));
  if (d4_classical_evaluator_installed()) GTEST_SKIP() << "a D4 evaluator is installed";
  ScfRuntime runtime;
  auto r = collect_classical_pre_scf_terms(s, *model, false, runtime);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "Invalid input: D4 dispersion is not available in this build");
  EXPECT_FALSE(runtime.classical.has_value());
}

TEST(HostRunTemperature, ResolutionAndSchedules) {
  EXPECT_EQ(*resolve_electronic_temperature(std::nullopt, false), 9.50042573563535e-4);
  EXPECT_EQ(*resolve_electronic_temperature(std::nullopt, true), 0.0);
  auto negzero = resolve_electronic_temperature(-0.0, false);
  ASSERT_TRUE(negzero);
  EXPECT_FALSE(std::signbit(*negzero));
  for (double bad : {-1e-300, std::numeric_limits<double>::infinity(), std::nan("")}) {
    auto r = resolve_electronic_temperature(bad, false);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(error_text(r.error()).starts_with("Invalid input: electronic temperature must be finite and non-negative, got "));
  }
  TemperatureAnneal geometric;
  geometric.start = 0.01;
  geometric.steps = 4;
  auto g = electronic_temperature_schedule(0.0, geometric);
  ASSERT_TRUE(g);
  ASSERT_EQ(g->size(), 5u);
  const double r = std::pow(1e-12 / 0.01, 0.25);
  for (int k = 0; k < 4; ++k) EXPECT_NEAR((*g)[k], 0.01 * std::pow(r, k), 1e-15 * 0.01);
  EXPECT_EQ(g->back(), 0.0);
  geometric.start = 0.001;
  auto low = electronic_temperature_schedule(0.002, geometric);
  ASSERT_FALSE(low);
  EXPECT_EQ(error_text(low.error()),
            "Invalid input: temperature anneal start (0.001) must exceed the final electronic temperature (0.002)");

  TemperatureAnneal list;
  list.explicit_temperatures = std::vector<double>{0.01, 0.005};
  auto wrong = electronic_temperature_schedule(0.004, list);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(error_text(wrong.error()),
            "Invalid input: explicit temperature schedule ends at 0.005, but the final electronic temperature is 0.004");
  list.explicit_temperatures = std::vector<double>{0.01, 0.004};
  EXPECT_EQ(electronic_temperature_schedule(0.004, list)->size(), 2u);
  list.explicit_temperatures = std::vector<double>{};
  EXPECT_EQ(error_text(electronic_temperature_schedule(0.004, list).error()),
            "Invalid input: empty temperature anneal schedule");

  const auto t = anneal_stage_thresholds(std::nan(""), 1e-2);
  EXPECT_EQ(t[0], 1e-5);
  EXPECT_EQ(t[1], 1e-2);
  EXPECT_EQ(saturating_add(std::numeric_limits<std::uint64_t>::max() - 1, 5), std::numeric_limits<std::uint64_t>::max());
}

TEST(HostRunChoices, AutomaticResolution) {
  struct Case {
    std::uint8_t mode, policy;
    bool periodic;
    std::size_t nao;
    std::uint8_t want_mode, want_policy;
  };
  const Case cases[] = {
      {3, 7, false, 263, 0, 0}, {3, 7, false, 264, 1, 5}, {3, 7, true, 264, 0, 0}, {2, 4, false, 10, 2, 4},
  };
  for (const Case& c : cases) {
    auto r = resolve_execution_choices(c.mode, c.policy, c.periodic, c.nao, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->execution_mode, c.want_mode) << c.nao;
    EXPECT_EQ(r->webgpu_scf_policy, c.want_policy) << c.nao;
  }
  auto resident = resolve_execution_choices(0, 6, true, 10, true);
  ASSERT_FALSE(resident);
  EXPECT_EQ(error_text(resident.error()),
            "Invalid input: periodic resident nuclear gradients and stress are not yet supported");
  EXPECT_TRUE(resolve_execution_choices(0, 6, true, 10, false));
}

TEST(HostRun, PreparesOnceAndRefusesWithoutScf) {
  const AtomicStructure s = testing::water();
  const Gfn2Model model = engine_for(s);
  std::optional<ElectronicState> state;
  ScfRuntime runtime;
  TbRunRequest request;
  for (int run = 0; run < 2; ++run) {
    auto r = run_tb_host(model, s, state, runtime, request);
    ASSERT_FALSE(r);
    EXPECT_EQ(error_text(r.error()), "Invalid input: the GFN2 SCF driver is not available in this build");
  }
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(runtime.generation, 1u);
  EXPECT_FALSE(runtime.coordination->has_derivatives);
  request.derivatives = true;
  ASSERT_FALSE(run_tb_host(model, s, state, runtime, request));
  EXPECT_EQ(runtime.generation, 2u);
  EXPECT_TRUE(runtime.coordination->has_derivatives);
  EXPECT_EQ(runtime.classical_evaluations, 2u);

  AtomicStructure radical = s;
  radical.unpaired_electrons = 1;  // eight valence electrons
  auto parity = run_tb_host(model, radical, state, runtime, request);
  ASSERT_FALSE(parity);
  EXPECT_NE(error_text(parity.error()).find("nelectrons=8 num_unpaired=1"), std::string::npos);
}

}  // namespace
}  // namespace zephra::tb
