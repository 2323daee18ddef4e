// The native integral backend: refusals, charges, shared caches, and the four-centre Coulomb build
// through it (route fixed by the first build, exact J without bounds, water against psi4).
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "water_shells.hpp"
#include "zephra/qc/backend/native_integral_backend.hpp"
#include "zephra/qc/basis/basis_resolution.hpp"
#include "zephra/qc/integrals/one_electron.hpp"

namespace zephra::qc {
namespace {

// def2-SVP water as a molecule and basis: O, H, H, each shell on the atom at its centre. The
// coefficients carry the contraction norm, so the placed shells equal test::water's.
struct Water {
  MolecularSystem molecule;
  GaussianBasis basis;
};
Water water_system(std::int64_t charge = 0) {
  const std::array<std::array<double, 3>, 3> centres = {{{0.0, 0.0, 0.225373}, {0.0, 1.442312, -0.901495},
                                                         {0.0, -1.442312, -0.901495}}};
  // The atoms sit at the Ångström geometry O (0, 0, 0.119262), H (0, ±0.763239, −0.477047) with
  // psi4's CODATA 2014 Bohr radius, 0.52917721067 Å; the rounded centres above only pick the atom.
  constexpr double kBohrPerAngstrom = 1.0 / 0.52917721067;
  const std::array<std::array<double, 3>, 3> angstrom = {{{0.0, 0.0, 0.119262}, {0.0, 0.763239, -0.477047},
                                                          {0.0, -0.763239, -0.477047}}};
  std::vector<QcAtom> atoms;
  for (std::size_t a = 0; a < 3; ++a) {
    std::array<double, 3> r{};
    for (int k = 0; k < 3; ++k) r[k] = angstrom[a][k] * kBohrPerAngstrom;
    atoms.push_back({std::nullopt, a == 0 ? 8u : 1u, r});
  }
  const std::vector<PositionedShell> placed = test::water(test::kWaterSvp);
  std::vector<GaussianShell> shells;
  for (std::size_t s = 0; s < placed.size(); ++s) {
    const test::RawShell& r = test::kWaterSvp[s];
    std::size_t atom = 0;
    while (centres[atom] != r.center) ++atom;
    const test::TestShell unit = test::contraction_normalised(r.l, r.center, r.exponents, r.coefficients);
    const test::TestShell prim = test::primitive_normalised(r.l, r.center, r.exponents, r.coefficients);
    std::vector<double> c = r.coefficients;
    for (double& x : c) x *= unit.coefficients[0] / prim.coefficients[0];
    shells.push_back(*GaussianShell::create(atom, static_cast<std::int32_t>(r.l), true, r.exponents, c));
  }
  return {*new_molecular_system(std::move(atoms), charge, 1), *GaussianBasis::create(std::move(shells), {})};
}

EngineResult<NativeIntegralBackend> build(std::uint64_t workers = 2, bool bounds = true, double rel = 1e-12,
                                          double abs = 1e-14, std::uint64_t gradient_workers = 2) {
  Water w = water_system();
  return ri_backend_build(std::move(w.molecule), std::move(w.basis), std::nullopt, workers, gradient_workers, bounds,
                          rel, abs);
}

TEST(NativeBackend, RefusalsNameTheSettingAndTakeNoId) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::uint64_t workers, gradient_workers;
    double rel, abs;
    const char* message;
  };
  const Case cases[] = {
      {0, 1, 1e-12, 1e-14, "coulomb_workers and direct_gradient_workers must be at least 1"},
      {1, 0, nan, 1e-14, "coulomb_workers and direct_gradient_workers must be at least 1"},
      {1, 1, nan, nan, "density-fitting metric relative regularization must be non-negative and finite, got NaN"},
      {1, 1, -inf, 1e-14, "density-fitting metric relative regularization must be non-negative and finite, got -inf"},
      {1, 1, -1e-3, 1e-14, "density-fitting metric relative regularization must be non-negative and finite, got -0.001"},
      {1, 1, 0.0, inf, "density-fitting metric absolute regularization must be non-negative and finite, got inf"},
  };
  const std::uint64_t before = build()->backend_id;
  for (const Case& c : cases) {
    auto b = build(c.workers, true, c.rel, c.abs, c.gradient_workers);
    ASSERT_FALSE(b.has_value()) << c.message;
    EXPECT_EQ(b.error().kind, EngineError::Kind::InvalidInput);
    EXPECT_EQ(b.error().message, c.message);
  }
  auto ok = build(1, true, -0.0, 0.0);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->backend_id, before + 1);  // the refused builds drew no identity
}

TEST(NativeBackend, ChargesBoundsAndSharedSquare) {
  auto b = build();
  ASSERT_TRUE(b.has_value());
  ASSERT_EQ(b->nuclear_charges.size(), 3u);
  EXPECT_EQ(b->nuclear_charges[0], (NuclearCharge{0.0, 0.0, b->molecule.atoms[0].position[2], 8.0}));
  EXPECT_EQ(b->all_electron_charges, b->nuclear_charges);
  EXPECT_FALSE(b->aux_shells.has_value());
  EXPECT_FALSE(b->aux_shell_bounds.has_value());
  const std::size_t n = b->orbital_shells->shells.size();
  EXPECT_EQ(b->shell_pair_bounds, shell_pair_schwarz_factors(b->orbital_shells->shells));
  const NativeIntegralBackend copy = *b;
  const std::span<const double> sq = backend_once_vector(*b);
  ASSERT_EQ(sq.size(), n * n);
  EXPECT_EQ(backend_once_vector(copy).data(), sq.data());  // one matrix for every copy
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      EXPECT_EQ(sq[i * n + j], b->shell_pair_bounds[i * (i + 1) / 2 + j]);
      EXPECT_EQ(sq[j * n + i], sq[i * n + j]);
    }
  auto unbounded = build(2, false);
  for (double q : unbounded->shell_pair_bounds) EXPECT_EQ(q, std::numeric_limits<double>::infinity());
}

TEST(NativeBackend, CountElectrons) {
  struct Case {
    std::int64_t charge;
    std::optional<std::int64_t> electrons;
  };
  for (const Case& c : {Case{0, 10}, Case{-2, 12}, Case{10, 0}, Case{11, std::nullopt}}) {
    Water w = water_system(c.charge);
    auto n = count_electrons(w.basis, w.molecule);
    if (c.electrons) {
      EXPECT_EQ(*n, *c.electrons);
    } else {
      ASSERT_FALSE(n.has_value());
      EXPECT_EQ(n.error().message, "charge 11 leaves a negative electron count for effective nuclear charge 10");
    }
  }
}

TEST(NativeBackend, GthLineIsWrittenAtEveryBuild) {
  Water w = water_system();
  GthPseudopotential h = *GthPseudopotential::create({1}, 2, {-4.1802368, 0.72507482}, 0, {}, 0.2);
  h.name = "GTH-PADE-q1";
  h.atom = 2;
  w.basis.gth.push_back(h);
  for (int round = 0; round < 2; ++round) {
    testing::internal::CaptureStderr();
    auto b = ri_backend_build(w.molecule, w.basis, std::nullopt, 1, 1, true, 1e-12, 1e-14);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "qc molecular GTH pseudopotential: atom=2 symbol=H potential=GTH-PADE-q1 Z_ion=1\n");
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->gth_summaries, (std::vector<GthSummary>{{"H", "GTH-PADE-q1", 2, 1}}));
    EXPECT_EQ(b->all_electron_charges.size(), 2u);
  }
  // A valence-only basis needs a potential on every atom.
  w.basis.name_flag = true;
  w.basis.name = "GTH-DZVP";
  auto refused = ri_backend_build(w.molecule, w.basis, std::nullopt, 1, 1, true, 1e-12, 1e-14);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "molecular basis GTH-DZVP is a valence-only GTH basis but atom 0 (O) has a missing pseudopotential: no "
            "named GTH potential was supplied");
}

// E_J = ½ Tr(D J[D]) with D = S⁻¹ for def2-SVP water.
double coulomb_energy_of_inverse_overlap(const NativeIntegralBackend& b, std::vector<double>* j_out = nullptr) {
  const std::vector<double> s = build_overlap_matrix(b.orbital_shells->shells);
  const auto nao = static_cast<Eigen::Index>(std::sqrt(static_cast<double>(s.size())));
  const Eigen::MatrixXd S = Eigen::Map<const Eigen::MatrixXd>(s.data(), nao, nao);
  const Eigen::MatrixXd D = S.inverse();
  const std::vector<double> d(D.data(), D.data() + D.size());
  auto r = four_centre_coulomb_build(b, d, 1, false);
  EXPECT_TRUE(r.has_value());
  if (j_out) *j_out = r->j;
  double e = 0.0;
  for (std::size_t i = 0; i < d.size(); ++i) e += 0.5 * d[i] * r->j[i];
  return e;
}

TEST(NativeBackend, WaterCoulombEnergyMatchesPsi4) {
  // psi4 1.3.2 (PK, and an explicit contraction of its ERIs) for this water in def2-SVP.
  constexpr double kPsi4 = 153.253682220159;
  ::unsetenv("QC_INCORE_ERI_MAX_MB");
  std::vector<double> j_incore, j_direct, j_unbounded;
  auto incore = build(3);
  EXPECT_NEAR(coulomb_energy_of_inverse_overlap(*incore, &j_incore), kPsi4, 1e-9);
  EXPECT_EQ(incore->incore_coulomb_cache->value->state, IncoreCoulombCache::State::F64Full);
  // Later builds reuse the store and give the same bits.
  std::vector<double> again;
  coulomb_energy_of_inverse_overlap(*incore, &again);
  EXPECT_EQ(again, j_incore);

  // A zero budget sends the backend to the direct route for good; no bounds at all screen nothing.
  ::setenv("QC_INCORE_ERI_MAX_MB", "0", 1);
  auto direct = build(3);
  EXPECT_NEAR(coulomb_energy_of_inverse_overlap(*direct, &j_direct), kPsi4, 1e-9);
  EXPECT_EQ(direct->incore_coulomb_cache->value->state, IncoreCoulombCache::State::Direct);
  auto unbounded = build(2, false);
  EXPECT_NEAR(coulomb_energy_of_inverse_overlap(*unbounded, &j_unbounded), kPsi4, 1e-9);
  ::unsetenv("QC_INCORE_ERI_MAX_MB");
  EXPECT_EQ(direct->incore_coulomb_cache->value->state, IncoreCoulombCache::State::Direct);
  for (std::size_t i = 0; i < j_incore.size(); ++i) {
    EXPECT_NEAR(j_direct[i], j_incore[i], 1e-12);
    EXPECT_NEAR(j_unbounded[i], j_incore[i], 1e-12);
  }
}

TEST(NativeBackend, IncoreBudgetParsing) {
  struct Case {
    const char* value;
    std::uint64_t bytes;
  };
  const Case cases[] = {{nullptr, 4'000'000'000ull}, {"1.5", 1'500'000}, {"-3", 0}, {"nan", 0},
                        {"inf", UINT64_MAX},          {"2e3", 2'000'000'000ull}, {"12MB", 4'000'000'000ull},
                        {"", 4'000'000'000ull}};
  for (const Case& c : cases) {
    if (c.value) ::setenv("QC_INCORE_ERI_MAX_MB", c.value, 1);
    else ::unsetenv("QC_INCORE_ERI_MAX_MB");
    EXPECT_EQ(incore_eri_max_bytes(), c.bytes) << (c.value ? c.value : "unset");
  }
  ::unsetenv("QC_INCORE_ERI_MAX_MB");
}

linalg::Matrix square(std::size_t n, std::vector<double> values) {
  linalg::Matrix m(n, n);
  m.data = std::move(values);
  return m;
}

TEST(CoulombFront, SummedBlocksGiveTheFourCentreJAndItsDiagnostics) {
  auto b = build(2);
  ASSERT_TRUE(b.has_value());
  const std::vector<double> s = build_overlap_matrix(b->orbital_shells->shells);
  const std::size_t nao = 24;
  ASSERT_EQ(s.size(), nao * nao);
  std::vector<double> half(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) half[i] = 0.5 * s[i];
  const std::vector<double> ref = four_centre_coulomb_build(*b, s, 1, false)->j;
  auto restricted = density_blocks_new(SpinTreatment::Restricted, {square(nao, s)});
  auto unrestricted = density_blocks_new(SpinTreatment::Unrestricted, {square(nao, half), square(nao, half)});
  for (const DensityBlocks* d : {&*restricted, &*unrestricted}) {
    auto j = coulomb_from_density(*b, *d);
    ASSERT_TRUE(j.has_value());
    ASSERT_EQ(j->rows, nao);
    for (std::size_t i = 0; i < ref.size(); ++i) EXPECT_NEAR(j->data[i], ref[i], 1e-12);
  }
  const CoulombDiagnostics& diag = *b->coulomb_diagnostics->value;
  EXPECT_EQ(diag.workers, 2u);
  EXPECT_EQ(diag.threads, 2u);
  EXPECT_EQ(diag.dense_eri_bytes, 24ull * 24 * 24 * 24 * 8);
  EXPECT_EQ(diag.peak_bytes, 24ull * 24 * 8 * 3);
  EXPECT_EQ(diag.cold_screening_threshold, 1e-12);

  auto wrong = density_blocks_new(SpinTreatment::Restricted, {square(nao + 1, std::vector<double>((nao + 1) * (nao + 1)))});
  auto refused = coulomb_from_density(*b, *wrong);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "density AO dimension 25 does not match native integral basis dimension 24");
}

TEST(CoulombFront, PackedDensities) {
  // Two 2 × 2 blocks: the lower triangle of their sum with doubled off-diagonal elements.
  auto d = density_blocks_new(SpinTreatment::Unrestricted, {square(2, {1, 2, 3, 4}), square(2, {10, 20, 30, 40})});
  EXPECT_EQ(*pack_ri_density(*d, 2), (std::vector<double>{11, 55, 44}));
  auto wrong = pack_ri_density(*d, 3);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message, "qc RI-J density AO dimension 2 does not match expected 3");
  // Interleaved sets: nset values per pair, pair-major.
  const std::vector<double> two_sets = {1, 10, 2, 20, 3, 30, 4, 40};
  EXPECT_EQ(*check_ri_j_density(two_sets, 2, 2), (std::vector<double>{1, 10, 5, 50, 4, 40}));
  auto short_sets = check_ri_j_density(std::span(two_sets).first(7), 2, 2);
  ASSERT_FALSE(short_sets.has_value());
  EXPECT_EQ(short_sets.error().message, "qc RI-J density contains 7 values, expected 8");
}

TEST(RiState, SnapshotsAreStoredAndFoundByTheirDensityBits) {
  auto b = build(1);
  ASSERT_TRUE(b.has_value());
  auto snapshot = [](std::vector<double> key, double bound, bool extends, bool route_exact, std::uint64_t gen) {
    RiSnapshot s;
    s.packed_density = std::move(key);
    s.projection_bounds = {0.0, bound};
    s.plan_generation = gen;
    s.extends_run = extends;
    s.route_exact = route_exact;
    return s;
  };
  // No plan installed: an exact-route snapshot is retained and found by its exact density bits.
  auto first = store_ri_snapshot(*b, snapshot({1.0, 0.0}, 0.0, false, true, 7));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->sequence, 1u);
  EXPECT_TRUE((*first)->exact);
  EXPECT_EQ((*first)->backend_id, b->backend_id);
  EXPECT_EQ(find_ri_snapshot(*b, std::vector<double>{1.0, 0.0}, 7)->get(), first->get());
  EXPECT_EQ(find_ri_snapshot(*b, std::vector<double>{1.0, -0.0}, 7)->get(), nullptr);
  EXPECT_FALSE(*ri_state_has_run(*b));
  // With a plan generation installed, an inexact incremental snapshot becomes the latest one.
  b->ri_state->value->plan_generation = 3;
  auto second = store_ri_snapshot(*b, snapshot({2.0}, 1e-9, true, false, 3));
  EXPECT_EQ((*second)->sequence, 2u);
  EXPECT_FALSE((*second)->exact);
  EXPECT_EQ((*second)->exactness_changes, 1u);
  EXPECT_TRUE(*ri_state_has_run(*b));
  EXPECT_EQ(find_ri_snapshot(*b, std::vector<double>{2.0}, 3)->get(), second->get());
  EXPECT_EQ(find_ri_snapshot(*b, std::vector<double>{2.0}, 4)->get(), nullptr);
  EXPECT_EQ(find_ri_snapshot(*b, std::vector<double>{1.0, 0.0}, 3)->get(), first->get());
  b->ri_state->poisoned = true;
  auto poisoned = ri_state_has_run(*b);
  ASSERT_FALSE(poisoned.has_value());
  EXPECT_EQ(poisoned.error().message, "RI state lock poisoned");
  EXPECT_EQ(poisoned.error().kind, EngineError::Kind::BackendUnavailable);
}

TEST(NativeBackend, WaterLatticeCoulombEnergiesMatchPsi4) {
  // The water above copied onto the first n sites of a lattice of 3 Å steps (x fastest), in
  // def2-SVP from the basis library; psi4 1.3.2 PK figures of E_J = ½ Tr(D J[D]), D = S⁻¹.
  struct Case {
    int waters, side;
    double psi4;
  };
  const Case cases[] = {{1, 1, 153.253682220159}, {8, 2, 3517.5879358285}};
  constexpr double kBohrPerAngstrom = 1.0 / 0.52917721067;
  const std::array<std::array<double, 3>, 3> water = {{{0.0, 0.0, 0.119262}, {0.0, 0.763239, -0.477047},
                                                       {0.0, -0.763239, -0.477047}}};
  for (const Case& c : cases) {
    std::vector<QcAtom> atoms;
    for (int k = 0; k < c.waters; ++k) {
      const double shift[3] = {3.0 * (k % c.side), 3.0 * ((k / c.side) % c.side), 3.0 * (k / (c.side * c.side))};
      for (std::size_t a = 0; a < 3; ++a) {
        std::array<double, 3> r{};
        for (int x = 0; x < 3; ++x) r[x] = (water[a][x] + shift[x]) * kBohrPerAngstrom;
        atoms.push_back({std::nullopt, a == 0 ? 8u : 1u, r});
      }
    }
    GaussianBasis basis = *resolve_basis_set("def2-svp", atoms);
    auto b = ri_backend_build(*new_molecular_system(atoms, 0, 1), std::move(basis), std::nullopt, 8, 8, true, 1e-12,
                              1e-14);
    ASSERT_TRUE(b.has_value());
    EXPECT_NEAR(coulomb_energy_of_inverse_overlap(*b), c.psi4, 1e-9 * std::max(1.0, c.psi4 / 1000.0)) << c.waters;
  }
}

TEST(NativeBackend, ScfSettingsChooseWorkersAndRegularisation) {
  struct Case {
    std::optional<std::uint64_t> workers;
    std::optional<MetricRegularization> reg;
    std::uint64_t expected_workers;  // 0: the pool's thread count
    double rel, abs;
    const char* error;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 0, 1e-12, 1e-14, nullptr},
      {5, MetricRegularization{1e-10, 0.0}, 5, 1e-10, 0.0, nullptr},
      {0, std::nullopt, 0, 0, 0, "coulomb_workers and direct_gradient_workers must be at least 1"},
  };
  for (const Case& c : cases) {
    ScfSettings settings;
    settings.coulomb_workers = c.workers;
    settings.density_fitting_metric_regularization = c.reg;
    Water w = water_system();
    auto b = get_ri_backend(std::move(w.molecule), std::move(w.basis), std::nullopt, settings);
    if (c.error) {
      ASSERT_FALSE(b.has_value());
      EXPECT_EQ(b.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(b.has_value());
    EXPECT_GE(b->coulomb_workers, 1u);
    if (c.expected_workers) EXPECT_EQ(b->coulomb_workers, c.expected_workers);
    EXPECT_EQ(b->direct_gradient_workers, b->coulomb_workers);
    EXPECT_EQ(b->df_metric_relative, c.rel);
    EXPECT_EQ(b->df_metric_absolute, c.abs);
    EXPECT_EQ(b->shell_pair_bounds, shell_pair_schwarz_factors(b->orbital_shells->shells));
  }
}

TEST(NativeBackend, IncoreRouteLineSeveralDensitiesAndPoisonedCache) {
  ::unsetenv("QC_INCORE_ERI_MAX_MB");
  auto b = build(2);
  ASSERT_TRUE(b.has_value());
  const std::size_t nao = 24;
  const std::vector<double> d = build_overlap_matrix(b->orbital_shells->shells);
  // The store line only for the exact text "1", at every contraction.
  for (const char* flag : {"01", "true", "1"}) {
    ::setenv("QC_INCORE_ERI_DIAGNOSTICS", flag, 1);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(four_centre_coulomb_build(*b, d, 1, false).has_value());
    const std::string line = testing::internal::GetCapturedStderr();
    if (std::string(flag) != "1") {
      EXPECT_EQ(line, "");
      continue;
    }
    const InCoreEriStore& store = *b->incore_coulomb_cache->value->store;
    const std::size_t e = store.entries.size(), v = store.values.size();
    EXPECT_EQ(line, "incore_f64 entries=" + std::to_string(e) + " metadata_bytes=" + std::to_string(16 * e) +
                        " values64_bytes=" + std::to_string(8 * v) + " total_bytes=" + std::to_string(16 * e + 8 * v) +
                        "\n");
  }
  ::unsetenv("QC_INCORE_ERI_DIAGNOSTICS");
  // Two densities at once take the direct route and give each density's J.
  const std::vector<double> single = four_centre_coulomb_build(*b, d, 1, false)->j;
  std::vector<double> both(2 * nao * nao);
  for (std::size_t i = 0; i < nao * nao; ++i) both[2 * i] = both[2 * i + 1] = d[i];
  auto pair = four_centre_coulomb_build(*b, both, 2, false);
  ASSERT_TRUE(pair.has_value());
  for (std::size_t i = 0; i < nao * nao; ++i) {
    EXPECT_NEAR(pair->j[2 * i], single[i], 1e-12);
    EXPECT_EQ(pair->j[2 * i], pair->j[2 * i + 1]);
  }
  // A cache whose builder ended abnormally is reported, never used.
  b->incore_coulomb_cache->poisoned = true;
  auto poisoned = four_centre_coulomb_build(*b, d, 1, false);
  ASSERT_FALSE(poisoned.has_value());
  EXPECT_EQ(poisoned.error().kind, EngineError::Kind::BackendUnavailable);
  EXPECT_EQ(poisoned.error().message, "incore Coulomb cache lock poisoned");
}

}  // namespace
}  // namespace zephra::qc
