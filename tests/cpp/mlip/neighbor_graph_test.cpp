#include "zephra/mlip/equivariant/neighbor_graph.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <tuple>

namespace zephra::mlip {
namespace {

using Edge = std::tuple<std::size_t, std::size_t, int, int, int>;  // receiver, sender, shift

AtomsInput atoms_of(std::vector<std::array<float, 3>> positions, std::optional<std::array<float, 9>> cell = std::nullopt,
                    std::array<bool, 3> pbc = {false, false, false}) {
  AtomsInput a;
  a.positions = std::move(positions);
  a.numbers.assign(a.positions.size(), 14);
  a.cell = cell;
  a.pbc = pbc;
  return a;
}

std::vector<std::size_t> zeros(std::size_t n) { return std::vector<std::size_t>(n, 0); }

std::vector<Edge> edges_of(const NeighborGraph& g) {
  std::vector<Edge> out;
  for (std::size_t e = 0; e < g.senders.size(); ++e) {
    out.emplace_back(g.receivers[e], g.senders[e], static_cast<int>(g.shifts[e][0]), static_cast<int>(g.shifts[e][1]),
                     static_cast<int>(g.shifts[e][2]));
  }
  return out;
}

// Every pair and image within reach, in double precision; pairs within `margin` of the cut-off
// are left out of both sides of the comparison.
std::set<Edge> brute_force(const AtomsInput& a, double cutoff, int reach, double margin, std::set<Edge>* ambiguous) {
  std::set<Edge> out;
  const std::array<float, 9> c = a.cell.value_or(std::array<float, 9>{});
  for (std::size_t i = 0; i < a.positions.size(); ++i)
    for (std::size_t j = 0; j < a.positions.size(); ++j)
      for (int s0 = -reach; s0 <= reach; ++s0)
        for (int s1 = -reach; s1 <= reach; ++s1)
          for (int s2 = -reach; s2 <= reach; ++s2) {
            const int s[3] = {s0, s1, s2};
            bool allowed = true;
            for (int k = 0; k < 3; ++k)
              if (!a.pbc[k] && s[k] != 0) allowed = false;
            if (!allowed || (i == j && s0 == 0 && s1 == 0 && s2 == 0)) continue;
            double d2 = 0.0;
            for (int x = 0; x < 3; ++x) {
              const double d = double(a.positions[j][x]) + s0 * double(c[x]) + s1 * double(c[3 + x]) + s2 * double(c[6 + x]) -
                               double(a.positions[i][x]);
              d2 += d * d;
            }
            const double d = std::sqrt(d2);
            if (std::fabs(d - cutoff) < margin) {
              ambiguous->insert({i, j, s0, s1, s2});
            } else if (d < cutoff) {
              out.insert({i, j, s0, s1, s2});
            }
          }
  return out;
}

void expect_matches_brute_force(const AtomsInput& a, float cutoff, int reach) {
  auto g = build_neighbor_graph(a, zeros(a.positions.size()), cutoff);
  ASSERT_TRUE(g) << g.error().display();
  ASSERT_TRUE(validate_graph_batch(*g));
  const std::vector<Edge> got = edges_of(*g);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  std::set<Edge> ambiguous;
  const std::set<Edge> want = brute_force(a, cutoff, reach, 1e-4, &ambiguous);
  std::set<Edge> have;
  for (const Edge& e : got)
    if (!ambiguous.contains(e)) have.insert(e);
  EXPECT_EQ(have, want);
  EXPECT_EQ(std::set<Edge>(got.begin(), got.end()).size(), got.size());
}

std::vector<std::array<float, 3>> random_positions(std::size_t n, float lo, float hi, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<std::array<float, 3>> p(n);
  for (auto& x : p) x = {u(rng), u(rng), u(rng)};
  return p;
}

TEST(NeighborGraph, SmallCases) {
  auto one = build_neighbor_graph(atoms_of({{1, 2, 3}}), zeros(1), 5.0f);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->n_edge, std::vector<std::size_t>{0});
  EXPECT_FALSE(one->cells);
  auto pair = build_neighbor_graph(atoms_of({{0, 0, 0}, {2, 0, 0}}), zeros(2), 2.0f);
  EXPECT_EQ(edges_of(*pair), (std::vector<Edge>{{0, 1, 0, 0, 0}, {1, 0, 0, 0, 0}}));
  auto apart = build_neighbor_graph(atoms_of({{0, 0, 0}, {2.001f, 0, 0}}), zeros(2), 2.0f);
  EXPECT_TRUE(apart->senders.empty());
  const std::array<float, 9> cube = {2, 0, 0, 0, 2, 0, 0, 0, 2};
  auto self = build_neighbor_graph(atoms_of({{0.5f, 0.5f, 0.5f}}, cube, {true, true, true}), zeros(1), 2.5f);
  EXPECT_EQ(edges_of(*self), (std::vector<Edge>{{0, 0, -1, 0, 0}, {0, 0, 0, -1, 0}, {0, 0, 0, 0, -1}, {0, 0, 0, 0, 1},
                                                {0, 0, 0, 1, 0}, {0, 0, 1, 0, 0}}));
  ASSERT_TRUE(self->cells);
}

TEST(NeighborGraph, RoutesAgreeWithEveryPairAndImage) {
  const auto positions = random_positions(12, -1.0f, 5.0f, 3);
  // Diagonal, the same cell just off diagonal (general route), a triclinic cell, one periodic
  // axis, a left-handed diagonal cell, and atoms far outside the box.
  const std::array<float, 9> diag = {4, 0, 0, 0, 4.5f, 0, 0, 0, 5};
  const std::array<float, 9> tilted = {4, 0, 0, 1e-4f, 4.5f, 0, 0, 0, 5};
  const std::array<float, 9> triclinic = {4, 0, 0, 1.2f, 4.2f, 0, -0.7f, 0.9f, 4.8f};
  const std::array<float, 9> left = {-4, 0, 0, 0, 4.5f, 0, 0, 0, 5};
  expect_matches_brute_force(atoms_of(positions), 2.5f, 0);
  expect_matches_brute_force(atoms_of(positions, diag, {true, true, true}), 3.2f, 2);
  expect_matches_brute_force(atoms_of(positions, tilted, {true, true, true}), 3.2f, 2);
  expect_matches_brute_force(atoms_of(positions, triclinic, {true, true, true}), 3.2f, 2);
  expect_matches_brute_force(atoms_of(positions, diag, {false, true, false}), 3.2f, 2);
  expect_matches_brute_force(atoms_of(positions, left, {true, true, true}), 3.2f, 2);
  expect_matches_brute_force(atoms_of(random_positions(8, -30.0f, 30.0f, 4), diag, {true, true, true}), 3.0f, 17);
  expect_matches_brute_force(atoms_of(random_positions(8, -30.0f, 30.0f, 5), triclinic, {true, true, false}), 3.0f, 17);
  // A huge box with a short cut-off leaves the dense grid for hashed bins.
  const std::array<float, 9> huge = {1e5f, 0, 0, 0, 1e5f, 0, 0, 0, 1e5f};
  expect_matches_brute_force(atoms_of(random_positions(10, 0.0f, 3.0f, 6), huge, {true, true, true}), 1.5f, 1);
}

TEST(NeighborGraph, ShiftsCarryImagesOnPeriodicAxesOnly) {
  const std::array<float, 9> diag = {4, 0, 0, 0, 4, 0, 0, 0, 4};
  auto g = build_neighbor_graph(atoms_of({{0.2f, 0.2f, 0.2f}, {3.9f, 0.3f, 0.2f}, {0.2f, 3.8f, 0.2f}}, diag, {false, true, false}),
                                zeros(3), 1.0f);
  ASSERT_TRUE(g);
  for (const auto& s : g->shifts) {
    EXPECT_EQ(s[0], 0.0f);
    EXPECT_EQ(s[2], 0.0f);
  }
  EXPECT_EQ(edges_of(*g), (std::vector<Edge>{{0, 2, 0, -1, 0}, {2, 0, 0, 1, 0}}));
}

TEST(NeighborGraph, Refusals) {
  struct Case {
    AtomsInput atoms;
    std::size_t species;
    float cutoff;
    std::string message;
  };
  const std::array<float, 9> flat = {1, 0, 0, 2, 0, 0, 0, 0, 1};
  const std::array<float, 9> zero_axis = {1, 0, 0, 0, 0, 0, 0, 0, 1};
  const std::array<float, 9> tiny = {0.01f, 0, 0, 0.001f, 0.01f, 0, 0, 0.001f, 0.01f};
  AtomsInput mismatch = atoms_of({{0, 0, 0}, {1, 1, 1}});
  mismatch.numbers.pop_back();
  const std::vector<Case> cases = {
      {AtomsInput{}, 0, 1.0f, "atoms input is empty"},
      {mismatch, 1, 1.0f, "atoms count mismatch: expected 2, found 1"},
      {atoms_of({{0, 0, 0}}, std::nullopt, {true, false, false}), 1, 1.0f, "periodic boundary conditions require a cell matrix"},
      {atoms_of({{0, 0, 0}}, flat, {true, true, false}), 1, 1.0f, "periodic cell vectors are linearly dependent"},
      {atoms_of({{0, 0, 0}}, zero_axis, {true, true, true}), 1, 1.0f, "periodic cell vectors are linearly dependent"},
      {atoms_of({{0, 0, 0}, {1, 0, 0}}), 1, 1.0f, "species count mismatch: expected 2, found 1"},
      {atoms_of({{0, 0, 0}}, tiny, {true, true, true}), 1, 5.0f,
       "periodic image candidate set is too large to enumerate safely: "},
      {atoms_of({{0, 0, 0}}), 1, 0.0f, "neighbour-graph cut-off must be positive and finite, got 0"},
      {atoms_of({{0, 0, 0}}), 1, std::nanf(""), "neighbour-graph cut-off must be positive and finite, got NaN"},
  };
  for (const Case& c : cases) {
    auto g = build_neighbor_graph(c.atoms, zeros(c.species), c.cutoff);
    ASSERT_FALSE(g) << c.message;
    const std::string text = g.error().display();
    EXPECT_EQ(text.substr(0, c.message.size()), c.message) << text;
    if (c.message.ends_with(": ")) EXPECT_TRUE(text.ends_with(" exceeds 1000000")) << text;
  }
  auto dual = periodic_dual_vectors({2, 0, 0, 1, 2, 0, 0, 0, 4}, {true, true, false});
  ASSERT_TRUE(dual);
  // d_k . a_m = delta_km on the periodic axes; the third row stays zero.
  EXPECT_NEAR((*dual)[0][0] * 2, 1.0, 1e-12);
  EXPECT_NEAR((*dual)[0][0] * 1 + (*dual)[0][1] * 2, 0.0, 1e-12);
  EXPECT_NEAR((*dual)[1][0] * 1 + (*dual)[1][1] * 2, 1.0, 1e-12);
  EXPECT_EQ((*dual)[2], (std::array<double, 3>{0, 0, 0}));
}

}  // namespace
}  // namespace zephra::mlip
