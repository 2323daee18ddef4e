// The tight-binding D3 path: model construction, thread settings, staged evaluation with
// gradients, and results that do not depend on the number of workers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "zephra/dispersion/d3_tb.hpp"

namespace zephra::dispersion {
namespace {

AtomicStructure structure(std::vector<std::uint8_t> z, std::vector<Vec3> r, std::optional<zephra::Mat3> cell = {}) {
  auto s = AtomicStructure::from_numbers_and_positions(std::move(z), std::move(r));
  EXPECT_TRUE(s);
  if (cell) {
    s->lattice = Lattice::from_matrix(*cell);
    s->periodic_dimensions = 3;
  }
  return *s;
}

AtomicStructure water_dimer() {
  return structure({8, 1, 1, 8, 1, 1}, {{0.0, 0.0, 0.0}, {1.81, 0.0, 0.0}, {-0.45, 1.75, 0.1}, {5.4, 0.3, -0.2},
                                        {6.0, 1.9, 0.4}, {6.1, -1.1, 0.8}});
}

AtomicStructure crystal() {
  return structure({6, 8, 7, 1, 1, 1},
                   {{1.0, 1.2, 0.8}, {3.3, 1.0, 0.9}, {0.1, 3.4, 1.1}, {-0.9, 0.1, 0.6}, {1.2, 4.6, 2.0}, {-1.6, 3.5, 0.2}},
                   zephra::Mat3{{{9.0, 0.0, 0.0}, {2.1, 8.4, 0.0}, {-1.3, 1.7, 8.8}}});
}

// Keeps the environment of one test case and restores it afterwards.
class EnvGuard {
 public:
  EnvGuard() {
    for (const char* n : kNames) {
      const char* v = std::getenv(n);
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(n);
    }
  }
  ~EnvGuard() {
    for (const auto& [n, v] : saved_) {
      if (v) setenv(n, v->c_str(), 1);
      else unsetenv(n);
    }
  }
  static constexpr const char* kNames[] = {"DFTD3_NUM_THREADS", "TB_THREADS", "ZEPHRA_NUM_THREADS"};

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

D3Model model_for(const AtomicStructure& s, double s9, std::size_t threads = 1) {
  auto m = D3Model::create(1.0, 0.7875, s9, 0.4289, 4.4407, 14.0, s);
  EXPECT_TRUE(m) << m.error().display();
  m->threads = threads;
  return std::move(*m);
}

TEST(D3Model, ConstructionChecks) {
  const AtomicStructure ok = water_dimer();
  AtomicStructure empty;
  AtomicStructure nan = water_dimer();
  nan.positions[1][2] = std::nan("");
  AtomicStructure z0 = water_dimer();
  z0.atomic_numbers[2] = 0;
  AtomicStructure z104 = water_dimer();
  z104.atomic_numbers[2] = 104;
  AtomicStructure sodium = water_dimer();
  sodium.atomic_numbers[2] = 11;
  const double nanv = std::nan("");
  struct Case { const AtomicStructure* s; std::array<double, 6> p; std::string error; };
  const Case cases[] = {
      {&empty, {1, 1, 0, 0.4, 4, 14}, "D3 input: DFT-D3 requires consistent nonempty atom arrays"},
      {&nan, {1, 1, 0, 0.4, 4, 14}, "D3 input: DFT-D3 coordinates must be finite"},
      {&ok, {1, 1, nanv, 0.4, -1, 14}, "D3 input: DFT-D3 parameter s9 must be finite"},
      {&ok, {1, 1, 0, 0.4, -1, 14}, "D3 input: DFT-D3 rational damping parameter a2 must be nonnegative"},
      {&ok, {1, 1, 0, 0.4, 4, -2}, "D3 input: DFT-D3 ATM effective exponent alp + 2 must be positive"},
      {&z0, {1, 1, 0, 0.4, 4, 14}, "D3 input: DFT-D3 supports atomic numbers 1..=103, received Z=0"},
      {&z104, {1, 1, 0, 0.4, 4, 14}, "D3 input: DFT-D3 supports atomic numbers 1..=103, received Z=104"},
      {&sodium, {1, 1, 5, 0.4, 4, 14}, ""},
      {&ok, {1, 1, 0, 0.4, 0.0, 14}, ""},
      {&ok, {1, 1, 0, 0.4, -0.0, -1.9}, ""},
      {&sodium, {1, 1, 0, 0.4, 4, 14}, ""},
  };
  for (const Case& c : cases) {
    auto m = D3Model::create(c.p[0], c.p[1], c.p[2], c.p[3], c.p[4], c.p[5], *c.s);
    if (c.error.empty()) {
      EXPECT_TRUE(m) << m.error().display();
    } else {
      ASSERT_FALSE(m) << c.error;
      EXPECT_EQ(m.error().display(), c.error);
    }
  }
  const AtomicStructure w = structure({8, 1, 1}, {{0, 0, 0}, {1.8, 0, 0}, {-0.4, 1.7, 0}});
  const D3Model m = model_for(w, 0.0);
  EXPECT_EQ(m.species_of_atom, (std::vector<std::uint64_t>{0, 1, 1}));
  ASSERT_EQ(m.species_refs.size(), 2u);
  EXPECT_EQ(m.species_refs[1].nref, 2u);
  EXPECT_EQ(m.species_refs[1].max_reference, 0u);
  EXPECT_EQ(m.species_refs[1].reference_cn[0], 0.9118);
}

TEST(D3Model, ThreadCountFromTheEnvironment) {
  struct Case { std::vector<std::pair<const char*, const char*>> env; std::optional<std::size_t> threads; std::string error; };
  const Case cases[] = {
      {{{"DFTD3_NUM_THREADS", "+4"}}, 4, ""},
      {{{"DFTD3_NUM_THREADS", " 4"}, {"TB_THREADS", "2"}}, std::nullopt, "D3 input: DFTD3_NUM_THREADS must be a positive integer"},
      {{{"DFTD3_NUM_THREADS", "0"}}, std::nullopt, "D3 input: DFT-D3 thread count must be positive"},
      {{{"DFTD3_NUM_THREADS", ""}}, std::nullopt, "D3 input: DFTD3_NUM_THREADS must be a positive integer"},
      {{{"TB_THREADS", "3"}}, 3, ""},
      {{{"TB_THREADS", "auto"}}, std::nullopt, "D3 input: TB_THREADS must be a positive integer"},
      {{{"ZEPHRA_NUM_THREADS", "5"}}, 5, ""},
      {{{"TB_THREADS", "2"}, {"ZEPHRA_NUM_THREADS", "x"}}, 2, ""},
  };
  for (const Case& c : cases) {
    EnvGuard guard;
    for (const auto& [n, v] : c.env) setenv(n, v, 1);
    auto t = d3_thread_count_from_environment();
    if (c.threads) {
      ASSERT_TRUE(t) << t.error().display();
      EXPECT_EQ(*t, *c.threads);
    } else {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.error().display(), c.error);
    }
  }
  EnvGuard guard;
  setenv("DFTD3_NUM_THREADS", "7", 1);
  EXPECT_EQ(model_for(water_dimer(), 0.0, 7).threads, 7u);
  auto m = D3Model::create(1, 1, 0, 0.4, 4, 14, water_dimer());
  EXPECT_EQ(m->threads, 7u);
}

TEST(D3Model, TriangleBlocks) {
  const auto three = d3_triangle_blocks(3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].first, 2u);
  EXPECT_EQ(three[2].end, 1u);
  EXPECT_TRUE(d3_triangle_blocks(0).empty());
  const auto many = d3_triangle_blocks(1000);
  EXPECT_GE(many.size(), 200u);
  EXPECT_LE(many.size(), 260u);
  std::size_t next = 1000;
  for (const D3TriangleBlock& b : many) {
    EXPECT_EQ(b.end, next);
    next = b.first;
  }
  EXPECT_EQ(next, 0u);
}

TEST(D3TightBinding, MatchesTheCalculatorEngine) {
  // With the same cut-offs and no three-body term, both paths give the same per-atom energies.
  for (const AtomicStructure& s : {water_dimer(), crystal()}) {
    const D3Model model = model_for(s, 0.0);
    auto tb = d3_evaluate_with_derivatives(model, s);
    ASSERT_TRUE(tb) << tb.error().display();
    auto engine = D3Engine::build("pbe", "bj");
    engine->cn_cutoff = 25.0;
    engine->two_body_cutoff = 50.0;
    D3System sys;
    sys.numbers = s.atomic_numbers;
    sys.positions = s.positions;
    if (s.lattice) {
      Mat3 c{};
      for (int r = 0; r < 3; ++r) for (int k = 0; k < 3; ++k) c[3 * r + k] = s.lattice->matrix[r][k];
      sys.cell = c;
      sys.periodic = {true, true, true};
    }
    auto ref = engine->compute(sys, true);
    ASSERT_TRUE(ref);
    for (std::size_t i = 0; i < s.atomic_numbers.size(); ++i) {
      EXPECT_NEAR(tb->energies[i], ref->energies[i], 1e-13 * std::fabs(ref->energy));
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(tb->gradient[3 * i + c], (*ref->gradient)[3 * i + c], 1e-12);
    }
    for (int k = 0; k < 9; ++k) EXPECT_NEAR(tb->virial[k], ref->sigma[k], 1e-12);
    auto energies = d3_evaluate_in_pool(model, s);
    ASSERT_TRUE(energies);
    for (std::size_t i = 0; i < s.atomic_numbers.size(); ++i) EXPECT_NEAR((*energies)[i], tb->energies[i], 1e-17);
  }
}

double total(const D3Model& m, const AtomicStructure& s) {
  auto e = d3_evaluate_in_pool(m, s);
  EXPECT_TRUE(e) << e.error().display();
  double sum = 0.0;
  for (double x : *e) sum += x;
  return sum;
}

TEST(D3TightBinding, ForcesAreTheDerivativeOfTheEnergy) {
  // Three-body term included; in the periodic cell triples of one atom with its own images
  // carry weights 1/2 and 1/6, which the gradient must share with the energy.
  struct Case { AtomicStructure s; const char* name; };
  const Case cases[] = {
      {water_dimer(), "water dimer"},
      {crystal(), "triclinic crystal"},
      {structure({8, 1}, {{0.3, 0.2, 0.1}, {2.1, 0.4, 0.3}}, zephra::Mat3{{{4.5, 0, 0}, {0.8, 4.2, 0}, {0.3, -0.5, 4.8}}}),
       "OH in a small cell"},
  };
  for (const Case& c : cases) {
    D3Model m = model_for(c.s, 1.0, 4);
    m.cutoffs[2] = 12.0;
    auto d = d3_evaluate_with_derivatives(m, c.s);
    ASSERT_TRUE(d) << d.error().display();
    double gmax = 0.0;
    for (double g : d->gradient) gmax = std::max(gmax, std::fabs(g));
    const double h = 1e-4;
    for (std::size_t i = 0; i < c.s.atomic_numbers.size(); ++i) {
      for (int k = 0; k < 3; ++k) {
        AtomicStructure up = c.s, down = c.s;
        up.positions[i][k] += h;
        down.positions[i][k] -= h;
        const double fd = (total(m, up) - total(m, down)) / (2 * h);
        EXPECT_NEAR(d->gradient[3 * i + k], fd, 1e-6 * gmax) << c.name << " atom " << i << " axis " << k;
      }
    }
    double sum = 0.0;
    for (double e : d->energies) sum += e;
    EXPECT_NEAR(sum, total(m, c.s), 1e-15);
    EXPECT_NEAR(d->virial[1], d->virial[3], 1e-12);
  }
}

TEST(D3TightBinding, BitwiseEqualForAnyWorkerCount) {
  const AtomicStructure s = crystal();
  std::optional<D3Evaluation> first;
  for (std::size_t threads : {1u, 4u, 8u}) {
    D3Model m = model_for(s, 1.0, threads);
    m.cutoffs[2] = 14.0;
    auto d = d3_evaluate_with_derivatives(m, s);
    ASSERT_TRUE(d) << d.error().display();
    if (!first) {
      first = *d;
      continue;
    }
    EXPECT_EQ(d->energies, first->energies) << threads;
    EXPECT_EQ(d->gradient, first->gradient) << threads;
    EXPECT_EQ(d->virial, first->virial) << threads;
  }
}

TEST(D3TightBinding, TopologyAndPools) {
  const D3Model m = model_for(water_dimer(), 0.0, 2);
  AtomicStructure other = water_dimer();
  other.atomic_numbers[4] = 8;
  auto r = d3_evaluate_in_pool(m, other);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "D3 input: DFT-D3 model topology does not match the requested structure");
  auto a = d3_worker_pool(3);
  auto b = d3_worker_pool(3);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*a)->threads(), 3u);
  EXPECT_EQ(d3_worker_pool(0).error().display(), "D3 input: DFT-D3 thread count must be positive");
  // One atom of a molecule has no dispersion energy; a two-atom molecule no three-body term.
  const AtomicStructure one = structure({6}, {{0, 0, 0}});
  auto e1 = d3_evaluate_in_pool(model_for(one, 1.0), one);
  ASSERT_TRUE(e1);
  EXPECT_EQ((*e1)[0], 0.0);
  const AtomicStructure two = structure({6, 8}, {{0, 0, 0}, {2.2, 0, 0}});
  auto with = d3_evaluate_with_derivatives(model_for(two, 1.0), two);
  auto without = d3_evaluate_with_derivatives(model_for(two, 0.0), two);
  EXPECT_EQ(with->energies, without->energies);
  EXPECT_EQ(with->gradient[0], -with->gradient[3]);
}

}  // namespace
}  // namespace zephra::dispersion
