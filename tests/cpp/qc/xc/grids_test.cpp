// The molecular grid record: build, rebuild identity, padding, grouping and selection.
#include <gtest/gtest.h>

#include <tbb/task_arena.h>

#include <cmath>

#include "grid_test_support.hpp"
#include "zephra/qc/xc/grid_screening.hpp"
#include "zephra/qc/xc/grids.hpp"

namespace zephra::qc {
namespace {

using test::error_text;

// A grid record holding n given points (no build), owners 0, raw weights 1.
Grids grid_with_points(const std::vector<std::array<double, 3>>& pts) {
  Grids g;
  g.coords = GridArray(pts.size(), 3);
  for (std::size_t i = 0; i < pts.size(); ++i)
    for (std::size_t c = 0; c < 3; ++c) (*g.coords)(i, c) = pts[i][c];
  g.weights = std::vector<double>(pts.size(), 0.5);
  g.atm_idx = std::vector<std::uint32_t>(pts.size(), 0);
  g.quadrature_weights = std::vector<double>(pts.size(), 1.0);
  return g;
}

TEST(Grids, WaterBuildSizesOwnersAndPadding) {
  const auto w = test::water();
  const auto basis = test::water_basis();
  Grids g;
  ASSERT_TRUE(g.build(w, basis, false));
  EXPECT_EQ(g.size(), 33704u);  // 33698 points padded to a multiple of 8
  EXPECT_TRUE(g.built);
  EXPECT_EQ(g.generation, 1u);
  const auto table = *gen_atomic_grids(w, {}, RadialScheme::TreutlerAhlrichs, 3, true);
  std::vector<double> concat;
  for (const auto& a : w) {
    const auto& aw = table.at(a.atomic_number == 8 ? "O" : "H").weights;
    concat.insert(concat.end(), aw.begin(), aw.end());
  }
  ASSERT_EQ(concat.size(), 33698u);
  for (std::size_t k = 0; k < concat.size(); ++k) {
    ASSERT_EQ((*g.quadrature_weights)[k], concat[k]) << k;
    if (k) {
      ASSERT_LE((*g.atm_idx)[k - 1], (*g.atm_idx)[k]);
    }
  }
  for (std::size_t k = 33698; k < 33704; ++k) {
    EXPECT_EQ((*g.coords)(k, 0), 1e-4);
    EXPECT_EQ((*g.coords)(k, 2), 1e-4);
    EXPECT_EQ((*g.weights)[k], 0.0);
    EXPECT_EQ((*g.atm_idx)[k], kPaddingAtom);
    EXPECT_EQ((*g.quadrature_weights)[k], 0.0);
  }
  ASSERT_TRUE(g.screen_index);
  EXPECT_EQ(g.screen_index->rows, (33704u + 55) / 56);
  EXPECT_EQ(g.screen_index->cols, basis.shells.size());
  EXPECT_EQ(g.screen_index->data, g.non0tab->data);

  Grids unpruned;
  unpruned.prune = false;
  ASSERT_TRUE(unpruned.build(w, basis, true));
  EXPECT_EQ(unpruned.size(), 52850u + 6u);
}

TEST(Grids, SortedBuildHoldsTheSamePointsGroupedInBoxes) {
  const auto w = test::water();
  const auto basis = test::water_basis();
  Grids plain, sorted;
  ASSERT_TRUE(plain.build(w, basis, false));
  ASSERT_TRUE(sorted.build(w, basis, true));
  ASSERT_EQ(plain.size(), sorted.size());
  // Same multiset of (point, weight): compare the sums and the sorted weight lists.
  auto ws = *plain.weights, ss = *sorted.weights;
  std::sort(ws.begin(), ws.end());
  std::sort(ss.begin(), ss.end());
  EXPECT_EQ(ws, ss);
  // Unpadded points of the sorted grid are in non-decreasing box order.
  GridArray unpadded = *sorted.coords;
  unpadded.rows -= 6;
  unpadded.data.resize(3 * unpadded.rows);
  const std::vector<std::size_t> idx = *arg_group_grids(w, unpadded);
  for (std::size_t k = 0; k < idx.size(); ++k) ASSERT_EQ(idx[k], k);
}

TEST(Grids, RebuildOnlyWhenPointsAreMissing) {
  const auto w = test::water();
  const auto basis = test::water_basis();
  Grids g;
  g.level = 0;
  ASSERT_TRUE(g.build(w, basis, true));
  const auto token = g.build_token;
  const auto coords = *g.coords;
  g.screen_index->data[0] ^= 0xff;
  ASSERT_TRUE(g.build(w, basis, true));
  EXPECT_EQ(g.generation, 1u);
  EXPECT_EQ(g.build_token, token);
  EXPECT_EQ(g.coords->data, coords.data);
  EXPECT_EQ(g.screen_index->data, g.non0tab->data) << "the mask is recomputed on every call";
  Grids copy = g;
  EXPECT_EQ(copy.build_token, g.build_token);
  g.weights.reset();
  ASSERT_TRUE(g.build(w, basis, true));
  EXPECT_EQ(g.generation, 2u);
  EXPECT_NE(g.build_token, token);
  // A lone atom's partitioned weights are its atomic weights.
  Grids h;
  h.level = 0;
  const std::vector<QcAtom> hydrogen = {{{}, 1, {0, 0, 0}}};
  GaussianBasis hs = test::basis_of({basis.shells[4]});
  hs.shells[0].atom = 0;
  ASSERT_TRUE(h.build(hydrogen, hs, false));
  EXPECT_EQ(*h.weights, *h.quadrature_weights);
}

TEST(Grids, FailedStepsLeaveTheGridOrRenewItsIdentity) {
  const auto w = test::water();
  const auto basis = test::water_basis();
  // Refused before any point changes: the grid stays as it was.
  for (auto setup : std::vector<std::function<void(Grids&)>>{
           [](Grids& g) { g.becke_scheme = BeckeScheme::Stratmann; },
           [](Grids& g) { g.level = 12; },
           [](Grids& g) { g.alignment = std::uint64_t{1} << 62; }}) {
    Grids g;
    setup(g);
    const auto token = g.build_token;
    EXPECT_FALSE(g.build(w, basis, true));
    EXPECT_FALSE(g.coords);
    EXPECT_EQ(g.generation, 0u);
    EXPECT_EQ(g.build_token, token);
  }
  // The mask fails after the new points were stored: they carry a new identity at once, so a
  // cache keyed on the generation cannot serve the old plan for them.
  Grids g;
  g.level = 0;
  ASSERT_TRUE(g.build(w, basis, true));
  const auto token = g.build_token;
  g.coords.reset();
  g.cutoff = 0.0;
  EXPECT_EQ(error_text(g.build(w, basis, true)), "qc gen_grid.make_mask cutoff must be positive and finite, got 0");
  EXPECT_TRUE(g.coords);
  EXPECT_EQ(g.generation, 2u);
  EXPECT_NE(g.build_token, token);
}

TEST(Grids, Refusals) {
  const auto w = test::water();
  const auto basis = test::water_basis();
  Grids stratmann;
  stratmann.becke_scheme = BeckeScheme::Stratmann;
  const auto s = stratmann.build(w, basis, true);
  EXPECT_EQ(s.error().kind, EngineError::Kind::Unsupported);
  EXPECT_EQ(s.error().message, "qc dft.gen_grid.get_partition becke_scheme Stratmann is not translated yet");
  Grids lko;
  lko.becke_scheme = BeckeScheme::BeckeLko;
  EXPECT_EQ(error_text(lko.build(w, basis, true)), "qc dft.gen_grid.get_partition becke_scheme BeckeLko is not translated yet");

  Grids nan_grid = grid_with_points({{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}, {5, 5, 5}});
  (*nan_grid.coords)(4, 2) = NAN;
  (*nan_grid.coords)(5, 0) = INFINITY;
  Grids bad_w = grid_with_points({{0, 0, 0}, {1, 1, 1}});
  (*bad_w.weights)[1] = INFINITY;
  Grids short_w = grid_with_points({{0, 0, 0}, {1, 1, 1}});
  short_w.weights->pop_back();
  Grids empty = grid_with_points({});
  empty.weights = std::vector<double>{};
  Grids two_cols = grid_with_points({{0, 0, 0}});
  two_cols.coords = GridArray(10, 2);
  struct Case {
    std::string got, want;
  };
  const std::vector<Case> cases = {
      {error_text(nan_grid.build(w, basis, true)), "qc Grids coords[4,2] must be finite, got NaN"},
      {error_text(bad_w.build(w, basis, true)), "qc Grids weights[1] must be finite, got inf"},
      {error_text(short_w.build(w, basis, true)), "qc Grids weights length 1, expected 2"},
      {error_text(empty.build(w, basis, true)), "qc Grids coords shape (0, 3), expected (ngrids, 3) with positive ngrids"},
      {error_text(two_cols.build(w, basis, true)), "qc Grids coords shape (10, 2), expected (ngrids, 3) with positive ngrids"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Grids, PaddingToTheAlignment) {
  std::vector<std::array<double, 3>> pts(1001, {1.0, 2.0, 3.0});
  Grids g = grid_with_points(pts);
  ASSERT_TRUE(g.add_padding());
  EXPECT_EQ(g.size(), 1008u);
  EXPECT_EQ(g.coords->rows, 1008u);
  EXPECT_EQ((*g.coords)(1007, 1), 1e-4);
  EXPECT_EQ((*g.atm_idx)[1001], kPaddingAtom);
  EXPECT_EQ((*g.quadrature_weights)[1007], 0.0);
  pts.resize(1000);
  Grids exact = grid_with_points(pts);
  ASSERT_TRUE(exact.add_padding());
  EXPECT_EQ(exact.size(), 1000u);
  for (std::uint64_t a : {0, 1}) {
    Grids none = grid_with_points(std::vector<std::array<double, 3>>(1001, {0, 0, 0}));
    none.alignment = a;
    ASSERT_TRUE(none.add_padding());
    EXPECT_EQ(none.size(), 1001u);
  }
  Grids huge = grid_with_points(std::vector<std::array<double, 3>>(5, {0, 0, 0}));
  huge.alignment = std::uint64_t{1} << 63;
  EXPECT_EQ(error_text(huge.add_padding()),
            "qc Grids._add_padding alignment 9223372036854775808 pads 5 points beyond the limit of 2147483648 points");
  EXPECT_EQ(huge.size(), 5u);
  Grids no_coords = grid_with_points(std::vector<std::array<double, 3>>(5, {0, 0, 0}));
  no_coords.coords.reset();
  EXPECT_EQ(error_text(no_coords.add_padding()), "qc Grids._add_padding requires coords to be initialized");
  Grids mismatch = grid_with_points(std::vector<std::array<double, 3>>(5, {0, 0, 0}));
  mismatch.coords = GridArray(4, 3);
  EXPECT_EQ(error_text(mismatch.add_padding()), "qc Grids._add_padding coords shape (4, 3) and weights length 5 are inconsistent");
}

TEST(Grouping, BoxesOverTheMolecule) {
  const std::vector<QcAtom> origin = {{{}, 1, {0, 0, 0}}};
  // Extent 8.4 per axis gives 7 boxes of 1.2 Bohr: lower corner -4.2.
  auto order = [&](const std::vector<std::array<double, 3>>& pts) {
    Grids g = grid_with_points(pts);
    return *arg_group_grids(origin, *g.coords);
  };
  const double lo = -4.2;
  // (1, 0, 0) comes after (0, 5, 5) whatever the input order.
  const std::array<double, 3> b100 = {lo + 1.2 + 0.1, lo + 0.1, lo + 0.1};
  const std::array<double, 3> b055 = {lo + 0.1, lo + 6.1, lo + 6.1};
  EXPECT_EQ(order({b100, b055}), (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(order({b055, b100}), (std::vector<std::size_t>{0, 1}));
  // Far below and far above the padded box: border slices -1 and n.
  EXPECT_EQ(order({{0, 0, 0}, {-1e6, 5, 5}, {1e6, -5, -5}}), (std::vector<std::size_t>{1, 0, 2}));
  // One box keeps the input order.
  EXPECT_EQ(order({{0.1, 0.1, 0.1}, {0.2, 0.2, 0.2}, {0.3, 0.15, 0.25}}), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_TRUE(order({}).empty());
  struct Case {
    std::string got, want;
  };
  const std::vector<QcAtom> nan_atom = {{{}, 1, {NAN, NAN, NAN}}};
  const std::vector<Case> cases = {
      {error_text(arg_group_grids(origin, GridArray(4, 2))), "qc arg_group_grids coords shape (4, 2), expected (ngrids, 3)"},
      {error_text(arg_group_grids({}, GridArray(4, 3))), "qc arg_group_grids requires at least one atom"},
      {error_text(arg_group_grids(nan_atom, GridArray(4, 3))),
       "qc arg_group_grids produced non-positive box count -9223372036854775808 on axis 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Grouping, SelectAndSortSpatially) {
  Grids g = grid_with_points({{0, 0, 0}, {1, 1, 1}, {2, 2, 2}});
  (*g.weights) = {1, 2, 3};
  (*g.atm_idx) = {0, 1, 2};
  ASSERT_TRUE(g.select_grids(std::vector<std::size_t>{0, 0, 2}));
  EXPECT_EQ(*g.weights, (std::vector<double>{1, 1, 3}));
  EXPECT_EQ(*g.atm_idx, (std::vector<std::uint32_t>{0, 0, 2}));
  EXPECT_EQ((*g.coords)(1, 0), 0.0);
  EXPECT_EQ(error_text(g.select_grids(std::vector<std::size_t>{0, 3, 1})), "qc Grids._select_grids index length 3 for 3 grids");
  EXPECT_EQ(error_text(g.select_grids(std::vector<std::size_t>{0, 1})), "qc Grids._select_grids index length 2 for 3 grids");
  EXPECT_EQ(*g.weights, (std::vector<double>{1, 1, 3})) << "a refused selection changes nothing";
  for (int missing = 0; missing < 4; ++missing) {
    Grids h = grid_with_points({{0, 0, 0}});
    const char* names[] = {"coords", "weights", "atm_idx", "quadrature_weights"};
    if (missing == 0) h.coords.reset();
    if (missing == 1) h.weights.reset();
    if (missing == 2) h.atm_idx.reset();
    if (missing == 3) h.quadrature_weights.reset();
    EXPECT_EQ(error_text(h.select_grids(std::vector<std::size_t>{0})),
              std::string("qc Grids._select_grids requires ") + names[missing]);
  }
  const std::vector<QcAtom> origin = {{{}, 1, {0, 0, 0}}};
  Grids s = grid_with_points({{3, 0, 0}, {-3, 0, 0}, {0, 0, 0}});
  s.screen_index = ByteTable(1, 1);
  const auto token = s.build_token;
  const auto perm = s.sort_spatially(origin);
  ASSERT_TRUE(perm);
  EXPECT_EQ(*perm, (std::vector<std::size_t>{1, 2, 0}));
  EXPECT_EQ((*s.coords)(0, 0), -3.0);
  EXPECT_FALSE(s.screen_index);
  EXPECT_EQ(s.generation, 1u);
  EXPECT_NE(s.build_token, token);
  Grids none;
  EXPECT_EQ(error_text(none.sort_spatially(origin)), "qc Grids.sort_spatially requires built coords");
}

TEST(Grids, BuildIsIndependentOfTheThreadCount) {
  const auto w = test::water();
  const auto basis = test::water_basis();
  Grids one, many;
  tbb::task_arena(1).execute([&] { ASSERT_TRUE(one.build(w, basis, true)); });
  tbb::task_arena(16).execute([&] { ASSERT_TRUE(many.build(w, basis, true)); });
  EXPECT_EQ(one.coords->data, many.coords->data);
  EXPECT_EQ(*one.weights, *many.weights);
  EXPECT_EQ(one.screen_index->data, many.screen_index->data);
  std::shared_ptr<RaggedNumIntPlan> p1, p16;
  tbb::task_arena(1).execute([&] { p1 = *build_ragged_numint_plan(w, basis, one); });
  tbb::task_arena(16).execute([&] { p16 = *build_ragged_numint_plan(w, basis, many); });
  EXPECT_EQ(p1->row_shells, p16->row_shells);
  EXPECT_EQ(p1->row_mixed_words, p16->row_mixed_words);
  EXPECT_EQ(p1->row_tau_products, p16->row_tau_products);
}

}  // namespace
}  // namespace zephra::qc
