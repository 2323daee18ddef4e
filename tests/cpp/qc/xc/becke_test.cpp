// Becke partition: limiting cases, refusals and integrals of normalised Gaussians.
#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <cmath>
#include <numbers>

#include "grid_test_support.hpp"
#include "zephra/qc/xc/grids.hpp"

namespace zephra::qc {
namespace {

using test::error_text;

TEST(Becke, LoneAtomKeepsItsAtomicGrid) {
  const std::vector<QcAtom> atom = {{{}, 8, {0.5, -1.0, 2.0}}};
  const auto table = *gen_atomic_grids(atom, {}, RadialScheme::TreutlerAhlrichs, 1, true);
  const auto part = get_partition(atom, table, true);
  ASSERT_TRUE(part) << error_text(part);
  const AtomGrid& g = table.at("O");
  ASSERT_EQ(part->weights.size(), g.weights.size());
  EXPECT_EQ(part->weights, g.weights);
  for (std::size_t k = 0; k < g.weights.size(); ++k)
    for (std::size_t c = 0; c < 3; ++c) ASSERT_EQ(part->coords(k, c), g.coords(k, c) + atom[0].position[c]);
}

TEST(Becke, CellWeightsAtTellingPoints) {
  const std::vector<std::uint64_t> z = {6, 6};
  const std::vector<std::array<double, 3>> pos = {{0, 0, 0}, {0, 0, 2.5}};
  for (bool adjust : {false, true}) {
    const auto part = *BeckePartition::create(z, pos, adjust);
    auto ws = part.make_workspace();
    const auto mid = *part.point_weights({1.0, 0.3, 1.25}, ws);
    EXPECT_EQ(mid[0], 0.5);
    EXPECT_EQ(mid[1], 0.5);
    const auto on0 = *part.point_weights({0, 0, 0}, ws);
    EXPECT_EQ(on0[0], 1.0);
    EXPECT_EQ(on0[1], 0.0);
  }
  // Size adjustment moves the boundary toward the smaller atom (H next to C).
  const auto hc = *BeckePartition::create(std::vector<std::uint64_t>{1, 6}, pos, true);
  auto ws = hc.make_workspace();
  const auto w = *hc.point_weights({0, 0, 1.25}, ws);
  EXPECT_LT(w[0], 0.5);
  EXPECT_NEAR(w[0] + w[1], 1.0, 1e-15);
}

TEST(Becke, Refusals) {
  const std::vector<std::uint64_t> z2 = {1, 1};
  struct Case {
    std::string got, want;
  };
  const std::vector<std::array<double, 3>> same = {{1, 2, 3}, {1, 2, 3}};
  const std::vector<std::array<double, 3>> inf = {{0, 0, 0}, {INFINITY, 0, 0}};
  const std::vector<std::array<double, 3>> one = {{0, 0, 0}};
  const auto table = *gen_atomic_grids(test::water(), {}, RadialScheme::TreutlerAhlrichs, 0, true);
  AtomGridTable no_oxygen = table;
  no_oxygen.erase("O");
  AtomGridTable broken = table;
  broken.at("H").weights.pop_back();
  const auto part = *BeckePartition::create(z2, std::vector<std::array<double, 3>>{{0, 0, 0}, {0, 0, 1}}, true);
  auto ws = part.make_workspace();
  BeckePartition::Workspace small{{0.0}, {1.0}};
  const std::vector<Case> cases = {
      {error_text(BeckePartition::create({}, {}, true)), "qc Becke partition requires at least one atom"},
      {error_text(BeckePartition::create(z2, one, true)), "qc Becke partition got 2 atomic numbers but 1 atom positions"},
      {error_text(BeckePartition::create(z2, inf, true)), "qc Becke partition atom coordinates must be finite"},
      {error_text(BeckePartition::create(z2, same, true)), "qc Becke partition atom centers 1 and 0 are coincident"},
      {error_text(BeckePartition::create(std::vector<std::uint64_t>{1, 200}, std::vector<std::array<double, 3>>{{0, 0, 0}, {0, 0, 1}}, true)),
       "qc grid atomic number must be in 1..=118, got 200"},
      {error_text(part.point_weights({NAN, 0, 0}, ws)), "qc Becke partition point coordinates must be finite"},
      {error_text(part.point_weights({0, 0, 0}, small)), "qc Becke partition workspace has an inconsistent centre count"},
      {error_text(get_partition({}, table, true)), "qc Becke partition requires at least one atom"},
      {error_text(get_partition(test::water(), no_oxygen, true)), "qc get_partition missing atom_grids_tab entry for O"},
      {error_text(get_partition(test::water(), broken, true)),
       "qc get_partition atom 1 H coords shape (620, 3) and vol length 619 are inconsistent"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

double gaussian_integral(const std::vector<QcAtom>& atoms, const GridArray& coords, const std::vector<double>& w,
                         double alpha) {
  // One normalised s Gaussian (alpha / pi)^(3/2) exp(-alpha r^2) on every atom.
  const double norm = std::pow(alpha / std::numbers::pi, 1.5);
  std::vector<double> terms(w.size());
  for (std::size_t k = 0; k < w.size(); ++k) {
    double f = 0.0;
    for (const auto& a : atoms) {
      const double dx = coords(k, 0) - a.position[0], dy = coords(k, 1) - a.position[1], dz = coords(k, 2) - a.position[2];
      f += norm * std::exp(-alpha * (dx * dx + dy * dy + dz * dz));
    }
    terms[k] = w[k] * f;
  }
  return test::compensated_sum(terms);
}

TEST(Becke, LoneAtomIntegratesNormalisedGaussians) {
  const std::vector<QcAtom> atom = {{{}, 8, {0.1, 0.2, -0.3}}};
  const auto table = *gen_atomic_grids(atom, {}, RadialScheme::TreutlerAhlrichs, 3, true);
  const auto part = *get_partition(atom, table, true);
  for (double alpha : {0.3, 1.0, 3.0, 30.0, 300.0})
    EXPECT_NEAR(gaussian_integral(atom, part.coords, part.weights, alpha), 1.0, 1e-10) << alpha;
}

TEST(Becke, WaterIntegratesOneGaussianPerAtom) {
  const auto w = test::water();
  std::vector<double> err[2];
  for (std::uint64_t level : {3, 4}) {
    const auto table = *gen_atomic_grids(w, {}, RadialScheme::TreutlerAhlrichs, level, true);
    const auto part = *get_partition(w, table, true);
    for (double alpha : {0.3, 3.0, 30.0})
      err[level - 3].push_back(std::fabs(gaussian_integral(w, part.coords, part.weights, alpha) - 3.0));
  }
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_LT(err[0][k], 5e-5) << "level 3, exponent " << k;
    EXPECT_LT(err[1][k], 5e-6) << "level 4, exponent " << k;
    EXPECT_LT(err[1][k], err[0][k]) << "level 4 integrates more closely, exponent " << k;
  }
}

TEST(Becke, PartitionIsIndependentOfTheThreadCount) {
  const auto w = test::water();
  const auto table = *gen_atomic_grids(w, {}, RadialScheme::TreutlerAhlrichs, 2, true);
  PartitionedGrid serial, wide;
  tbb::task_arena(1).execute([&] { serial = *get_partition(w, table, true); });
  tbb::task_arena(16).execute([&] { wide = *get_partition(w, table, true); });
  EXPECT_EQ(serial.weights, wide.weights);
  EXPECT_EQ(serial.coords.data, wide.coords.data);
}

}  // namespace
}  // namespace zephra::qc
