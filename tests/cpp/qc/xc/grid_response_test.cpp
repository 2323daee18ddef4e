// Grid response against finite differences, its invariances and refusals; sorted segments.
#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>

#include "grid_test_support.hpp"
#include "zephra/qc/xc/grid_response.hpp"
#include "zephra/qc/xc/grid_screening.hpp"

namespace zephra::qc {
namespace {

using test::error_text;

// Water with a fourth, heavier atom, so that the size adjustment differs between all pairs.
std::vector<QcAtom> molecule() {
  auto w = test::water();
  w.push_back({{}, 16, {2.6, 0.4, -1.9}});
  return w;
}

std::vector<std::array<double, 3>> centres_of(const std::vector<QcAtom>& atoms) {
  std::vector<std::array<double, 3>> c;
  for (const auto& a : atoms) c.push_back(a.position);
  return c;
}

TEST(GridResponse, MatchesCentralDifferencesOfThePartition) {
  auto atoms = molecule();
  Grids settings;
  settings.level = 0;
  for (bool adjust : {false, true}) {
    settings.radii_adjust = adjust;
    const auto records = becke_grid_response(atoms, settings);
    ASSERT_TRUE(records) << error_text(records);
    ASSERT_EQ(records->size(), atoms.size());
    std::vector<std::uint64_t> z;
    for (const auto& a : atoms) z.push_back(a.atomic_number);
    const std::vector<double> a = adjust ? *treutler_radii_adjustment(z) : std::vector<double>{};
    const auto table = *gen_atomic_grids(atoms, {}, RadialScheme::TreutlerAhlrichs, 0, true);
    const double h = 1e-4;
    for (const AtomGridResponse& rec : *records) {
      const std::size_t ng = rec.weights.size();
      const auto& qw = table.at(rec.atom == 3 ? "S" : rec.atom == 0 ? "O" : "H").weights;
      // Relative in the norm over all points and coordinates (it falls as h^2): at single points
      // where a derivative almost vanishes next to its weight, the round-off of the difference
      // quotient dominates any pointwise ratio.
      double num = 0.0, den = 0.0;
      for (std::size_t x = 0; x < atoms.size(); ++x)
        for (std::size_t c = 0; c < 3; ++c) {
          std::vector<double> wp, wm;
          for (double sign : {1.0, -1.0}) {
            auto centres = centres_of(atoms);
            centres[x][c] += sign * h;
            GridArray pts = rec.coords;
            if (x == rec.atom)
              for (std::size_t g = 0; g < ng; ++g) pts(g, c) += sign * h;
            auto w = *becke_weight_derivatives(centres, pts, qw, rec.atom, a);
            (sign > 0 ? wp : wm) = std::move(w.weights);
          }
          for (std::size_t g = 0; g < ng; ++g) {
            const double fd = (wp[g] - wm[g]) / (2 * h);
            const double an = rec.weight1[(x * 3 + c) * ng + g];
            num += (fd - an) * (fd - an);
            den += an * an;
          }
        }
      EXPECT_LT(std::sqrt(num / den), 1e-7) << "atom " << rec.atom << " adjust " << adjust;
    }
  }
}

TEST(GridResponse, TranslationLeavesEveryWeightUnchanged) {
  const auto atoms = molecule();
  Grids settings;
  settings.level = 1;
  std::size_t visited = 0;
  const auto r = for_each_becke_grid_response(atoms, settings, [&](AtomGridResponse&& rec) -> GridResult<Unit> {
    EXPECT_EQ(rec.atom, visited++);
    const std::size_t ng = rec.weights.size();
    for (std::size_t c = 0; c < 3; ++c)
      for (std::size_t g = 0; g < ng; ++g) {
        double s = 0.0;
        for (std::size_t x = 0; x < atoms.size(); ++x) s += rec.weight1[(x * 3 + c) * ng + g];
        EXPECT_NEAR(s, 0.0, 1e-12);
      }
    return unit;
  });
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_EQ(visited, atoms.size());
  // The partitioned weights are those of the molecular grid, atom after atom.
  const auto part = *get_partition(atoms, *gen_atomic_grids(atoms, {}, RadialScheme::TreutlerAhlrichs, 1, true), true);
  const auto records = *becke_grid_response(atoms, settings);
  std::vector<double> concat;
  for (const auto& rec : records) concat.insert(concat.end(), rec.weights.begin(), rec.weights.end());
  ASSERT_EQ(concat.size(), part.weights.size());
  const double wmax = *std::max_element(part.weights.begin(), part.weights.end());
  for (std::size_t k = 0; k < concat.size(); ++k) ASSERT_NEAR(concat[k], part.weights[k], 1e-14 * wmax) << k;
}

TEST(GridResponse, EdgeCasesAndRefusals) {
  // A lone atom: weights are the quadrature weights, no derivative.
  const std::vector<QcAtom> lone = {{{}, 7, {0.3, 0, 0}}};
  Grids settings;
  settings.level = 0;
  const auto one = *becke_grid_response(lone, settings);
  const auto table = *gen_atomic_grids(lone, {}, RadialScheme::TreutlerAhlrichs, 0, true);
  EXPECT_EQ(one[0].weights, table.at("N").weights);
  for (double d : one[0].weight1) ASSERT_EQ(d, 0.0);
  // No points: empty weights and a natm x 3 x 0 derivative, after the coincidence test.
  const std::vector<std::array<double, 3>> two = {{0, 0, 0}, {0, 0, 1}};
  const auto none = *becke_weight_derivatives(two, GridArray(0, 3), {}, 0, {});
  EXPECT_TRUE(none.weights.empty());
  EXPECT_TRUE(none.weight1.empty());
  // A non-finite point poisons the normalisation with two atoms, not with one.
  GridArray bad(1, 3);
  bad(0, 0) = INFINITY;
  const std::vector<double> qw = {1.0};
  EXPECT_EQ(error_text(becke_weight_derivatives(two, bad, qw, 0, {})), "qc grid response partition normalization is zero or non-finite");
  EXPECT_TRUE(becke_weight_derivatives({two.data(), 1}, bad, qw, 0, {}));

  const std::vector<double> adjust3 = {0, 0, 0};
  EXPECT_EQ(error_text(becke_weight_derivatives(two, GridArray(1, 3), qw, 2, {})), "qc grid response owner atom 2 is out of range for 2 atom(s)");
  EXPECT_EQ(error_text(becke_weight_derivatives(two, GridArray(1, 2), qw, 0, {})), "qc grid response coords have 2 columns, expected at least 3");
  EXPECT_EQ(error_text(becke_weight_derivatives(two, GridArray(2, 3), qw, 0, {})), "qc grid response needs 2 quadrature weights, got 1");
  EXPECT_EQ(error_text(becke_weight_derivatives(two, GridArray(1, 3), qw, 0, adjust3)),
            "qc grid response size-adjustment matrix has 3 values, expected 4");
  const std::vector<std::array<double, 3>> same = {{1, 1, 1}, {1, 1, 1}};
  EXPECT_EQ(error_text(becke_weight_derivatives(same, GridArray(0, 3), {}, 0, {})), "qc grid response atom centers 1 and 0 are coincident");
  for (BeckeScheme s : {BeckeScheme::Stratmann, BeckeScheme::BeckeLko}) {
    Grids g;
    g.becke_scheme = s;
    const auto r = becke_grid_response(lone, g);
    EXPECT_EQ(r.error().kind, EngineError::Kind::Unsupported);
    EXPECT_EQ(r.error().message, std::string("qc grid response for Becke scheme ") + becke_scheme_name(s) + " is not translated yet");
  }
  Grids level12;
  level12.level = 12;
  EXPECT_EQ(error_text(becke_grid_response(lone, level12)), "qc grid level must be 0..=9, got 12");
  const std::vector<QcAtom> coincident = {{{}, 1, {0, 0, 0}}, {{}, 1, {0, 0, 0}}};
  EXPECT_EQ(error_text(becke_grid_response(coincident, settings)), "qc grid response atom centers 1 and 0 are coincident");
  // The visitor's own error ends the walk.
  std::size_t calls = 0;
  const auto stopped = for_each_becke_grid_response(molecule(), settings, [&](AtomGridResponse&&) -> GridResult<Unit> {
    ++calls;
    return make_err(EngineError::invalid_input("enough"));
  });
  EXPECT_EQ(error_text(stopped), "enough");
  EXPECT_EQ(calls, 1u);
}

TEST(GridResponse, IndependentOfTheThreadCount) {
  const auto atoms = molecule();
  Grids settings;
  settings.level = 0;
  std::vector<AtomGridResponse> a, b;
  tbb::task_arena(1).execute([&] { a = *becke_grid_response(atoms, settings); });
  tbb::task_arena(16).execute([&] { b = *becke_grid_response(atoms, settings); });
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].weights, b[i].weights);
    EXPECT_EQ(a[i].weight1, b[i].weight1);
  }
}

TEST(SortedSegments, PlansPermutationsAndCoordinates) {
  const auto w = test::water();
  const auto basis = test::water_basis();
  Grids src;
  src.level = 0;
  ASSERT_TRUE(src.build(w, basis, false));
  std::optional<EngineError> err;
  const auto shells = basis;
  SortedSegmentPlans walk(src, w, shells, {{0, 1000}, {1000, 2326}}, true, err);
  std::vector<SortedSegmentPlan> got;
  while (auto s = walk.next()) got.push_back(std::move(*s));
  ASSERT_FALSE(err) << err->message;
  ASSERT_EQ(got.size(), 2u);
  const std::size_t starts[] = {0, 1000};
  for (std::size_t k = 0; k < 2; ++k) {
    const auto& seg = got[k];
    ASSERT_TRUE(seg.sorted_coords);
    const auto& order = *seg.order;
    ASSERT_EQ(seg.sorted_coords->rows, order.size());
    for (std::size_t i = 0; i < order.size(); ++i)
      for (std::size_t c = 0; c < 3; ++c) ASSERT_EQ((*seg.sorted_coords)(i, c), (*src.coords)(starts[k] + order[i], c));
    EXPECT_EQ(seg.plan->ngrids, order.size());
    // Already grouped points keep their order.
    const auto again = *arg_group_grids(w, *seg.sorted_coords);
    for (std::size_t i = 0; i < again.size(); ++i) ASSERT_EQ(again[i], i);
  }
  std::optional<EngineError> err2;
  SortedSegmentPlans plain(src, w, shells, {{0, 10}}, false, err2);
  const auto first = plain.next();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->sorted_coords);
  EXPECT_FALSE(plain.next());
  EXPECT_FALSE(err2);
}

TEST(SortedSegments, AFailingStepEndsTheWalk) {
  const auto w = test::water();
  const auto basis = test::water_basis();
  Grids src;
  src.level = 0;
  ASSERT_TRUE(src.build(w, basis, false));
  (*src.quadrature_weights)[105] = NAN;
  const auto shells = basis;
  struct Case {
    std::vector<GridSegment> segments;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{{0, 10}, {20, 20}, {30, 40}}, "qc Grids coords shape (0, 3), expected (ngrids, 3) with positive ngrids"},
      {{{100, 110}}, "qc Grids quadrature_weights[5] must be finite, got NaN"},
      {{{0, 99999}}, "qc sorted grid segment [0, 99999) lies outside the 2328 points of the grid"},
  };
  for (const auto& c : cases) {
    std::optional<EngineError> err;
    SortedSegmentPlans walk(src, w, shells, c.segments, false, err);
    std::size_t yielded = 0;
    while (walk.next()) ++yielded;
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, c.want);
    EXPECT_LE(yielded, 1u);
    EXPECT_FALSE(walk.next());
  }
  Grids none;
  EXPECT_EQ(error_text(snapshot_sorted_coords(none)), "SKALA CPU ragged NumInt lost sorted coordinates");
}

}  // namespace
}  // namespace zephra::qc
