#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "zephra/core/atomic_structure.hpp"
#include "zephra/core/native_atoms.hpp"
#include "zephra/core/periodic_geometry.hpp"

namespace zephra {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

PeriodicGeometry geometry_of(const Mat3& cell, const Pbc& pbc) {
  auto g = build_periodic_geometry(cell, pbc);
  EXPECT_TRUE(g && g->has_value());
  return **g;
}

// Shortest of d + i a1 + j a2 + k a3 over |i|, |j|, |k| ≤ 3 on the periodic axes.
double brute_force_length(const Mat3& cell, const Pbc& pbc, const Vec3& d) {
  double best = norm(d);
  const int r0 = pbc[0] ? 3 : 0, r1 = pbc[1] ? 3 : 0, r2 = pbc[2] ? 3 : 0;
  for (int i = -r0; i <= r0; ++i)
    for (int j = -r1; j <= r1; ++j)
      for (int k = -r2; k <= r2; ++k) best = std::min(best, norm(d + double(i) * cell[0] + double(j) * cell[1] + double(k) * cell[2]));
  return best;
}

// The result must differ from d by a lattice vector with integer coefficients.
void expect_lattice_equivalent(const Mat3& cell, const Vec3& d, const Vec3& image) {
  Mat3 inv = cell;
  ASSERT_TRUE(invert_3x3_in_place(inv));
  const Vec3 n = row_times(image - d, inv);
  for (double c : n) EXPECT_NEAR(c, std::round(c), 1e-9);
}

TEST(MinimumImage, MatchesBruteForceOnRandomShearedCells) {
  std::mt19937_64 rng(20261217);
  std::uniform_real_distribution<double> diag(1.0, 3.0), shear(-1.0, 1.0), frac(-1.0, 1.0);
  const Pbc patterns[] = {{true, true, true}, {true, true, false}, {true, false, false}};
  for (int trial = 0; trial < 1000; ++trial) {
    Mat3 cell{Vec3{diag(rng), shear(rng), shear(rng)}, Vec3{shear(rng), diag(rng), shear(rng)},
              Vec3{shear(rng), shear(rng), diag(rng)}};
    if (std::fabs(determinant_3x3(cell)) < 0.5) continue;
    const Pbc pbc = patterns[trial % 3];
    const PeriodicGeometry g = geometry_of(cell, pbc);
    const Vec3 d = row_times(Vec3{frac(rng), frac(rng), frac(rng)}, cell);
    auto image = minimum_image_vector(g, d);
    ASSERT_TRUE(image);
    EXPECT_NEAR(norm(*image), brute_force_length(cell, pbc, d), 1e-12) << "trial " << trial;
    expect_lattice_equivalent(cell, d, *image);
    // Components along non-periodic axes are never shifted.
    Mat3 inv = cell;
    invert_3x3_in_place(inv);
    const Vec3 shift = row_times(*image - d, inv);
    for (int k = 0; k < 3; ++k) {
      if (!pbc[k]) {
        EXPECT_NEAR(shift[k], 0.0, 1e-9);
      }
    }
  }
}

TEST(MinimumImage, CubicCellTiesAndReduction) {
  const double a = 4.0;
  const Mat3 cube{Vec3{a, 0, 0}, Vec3{0, a, 0}, Vec3{0, 0, a}};
  const PeriodicGeometry g = geometry_of(cube, {true, true, true});
  ASSERT_TRUE(g.reduced);
  EXPECT_EQ(g.reduced->basis, cube);
  EXPECT_EQ(*minimum_image_vector(g, Vec3{0.6 * a, 0, 0}), (Vec3{-0.4 * a + 0.0, 0, 0}));
  // round(0.5) = 1 and +a/2 is never strictly shorter than −a/2.
  EXPECT_EQ(*minimum_image_vector(g, Vec3{0.5 * a, 0, 0}), (Vec3{-0.5 * a, 0, 0}));
  // The non-reduced search breaks the same tie the same way.
  const PeriodicGeometry slab = geometry_of(cube, {true, true, false});
  EXPECT_FALSE(slab.reduced);
  EXPECT_EQ(*minimum_image_vector(slab, Vec3{0.5 * a, 0, 3.7 * a}), (Vec3{-0.5 * a, 0, 3.7 * a}));
}

TEST(MinimumImage, StronglyShearedCellIsReduced) {
  const Vec3 a1{3.0, 0, 0};
  const Mat3 cell{a1, a1 + Vec3{0.01, 0.4, 0}, Vec3{0.3, 0.2, 5}};
  const PeriodicGeometry g = geometry_of(cell, {true, true, true});
  ASSERT_TRUE(g.reduced);
  EXPECT_NEAR(norm(g.reduced->basis[0]), norm(Vec3{0.01, 0.4, 0}), 1e-12);
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-3, 3);
  for (int t = 0; t < 200; ++t) {
    const Vec3 d{u(rng), u(rng), u(rng)};
    auto image = minimum_image_vector(g, d);
    ASSERT_TRUE(image);
    // ±3 images of the original (unreduced) cell would miss images; search the reduced one wider.
    double best = norm(d);
    for (int i = -12; i <= 12; ++i)
      for (int j = -12; j <= 12; ++j)
        for (int k = -3; k <= 3; ++k) best = std::min(best, norm(d + double(i) * cell[0] + double(j) * cell[1] + double(k) * cell[2]));
    EXPECT_NEAR(norm(*image), best, 1e-12);
  }
}

TEST(MinimumImage, Refusals) {
  const Mat3 singular{Vec3{1, 0, 0}, Vec3{2, 0, 0}, Vec3{0, 0, 1}};
  EXPECT_EQ(build_periodic_geometry(singular, {true, false, false}).error().display(),
            "invalid input: periodic geometry requires a non-singular cell");
  auto none = build_periodic_geometry(singular, {false, false, false});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  const Mat3 cube{Vec3{2, 0, 0}, Vec3{0, 2, 0}, Vec3{0, 0, 2}};
  for (const Pbc& pbc : {Pbc{true, true, true}, Pbc{true, false, false}}) {
    EXPECT_EQ(minimum_image_vector(geometry_of(cube, pbc), Vec3{kNaN, 0, 0}).error().display(),
              "invalid input: minimum-image vector must have finite fractional coordinates");
  }
  // Finite fractional coordinates but a search radius beyond 32 bits.
  EXPECT_EQ(minimum_image_vector(geometry_of(cube, {true, false, false}), Vec3{1, 1e300, 0}).error().display(),
            "invalid input: minimum-image search bound is not finite");
}

TEST(LatticeTranslations, CountsAndOrder) {
  const Mat3 cube{Vec3{10, 0, 0}, Vec3{0, 10, 0}, Vec3{0, 0, 10}};
  EXPECT_EQ(lattice_translation_counts(cube, 25.0), (std::array<std::int64_t, 3>{3, 3, 3}));
  auto all = lattice_translations({true, true, true}, cube, 25.0);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->count, 343u);
  EXPECT_EQ(all->column(0), (Vec3{0, 0, 0}));
  EXPECT_EQ(all->column(1), (Vec3{0, 0, 10}));
  EXPECT_EQ(all->column(2), (Vec3{0, 0, -10}));
  EXPECT_EQ(all->column(3), (Vec3{0, 0, 20}));
  EXPECT_EQ(all->column(4), (Vec3{0, 0, -20}));
  EXPECT_EQ(lattice_translations({true, true, true}, cube, 0.0)->count, 1u);
  EXPECT_EQ(lattice_translations({false, false, false}, cube, 1e9)->count, 1u);

  // Columns are the lattice vectors: a sheared cell with a1 = (2, 0, 0), a2 = (1, 3, 0) as columns.
  const Mat3 columns{Vec3{2, 1, 0}, Vec3{0, 3, 0}, Vec3{0, 0, 4}};
  auto line = lattice_translations({true, false, false}, columns, 3.7);
  ASSERT_TRUE(line);
  const std::vector<Vec3> expected{{0, 0, 0}, {2, 0, 0}, {-2, 0, 0}, {4, 0, 0}, {-4, 0, 0}};
  ASSERT_EQ(line->count, expected.size());
  for (std::size_t j = 0; j < expected.size(); ++j) EXPECT_EQ(line->column(j), expected[j]);
  // Mixed signs: (i, k) = (1, 1) gives +a1+a2, +a1−a2, −a1+a2, −a1−a2 in that order.
  auto plane = lattice_translations({true, true, false}, columns, 2.0);
  ASSERT_TRUE(plane);
  EXPECT_EQ(plane->count, 5u * 3u);  // counts 2 and 1: the sheared a1 planes are closer
  EXPECT_EQ(plane->column(3), (Vec3{2, 0, 0}));
  EXPECT_EQ(plane->column(5), (Vec3{3, 3, 0}));
  EXPECT_EQ(plane->column(6), (Vec3{1, -3, 0}));
  EXPECT_EQ(plane->column(7), (Vec3{-1, 3, 0}));
  EXPECT_EQ(plane->column(8), (Vec3{-3, -3, 0}));

  auto list = periodic_translations(Mat3{Vec3{2, 0, 0}, Vec3{1, 3, 0}, Vec3{0, 0, 4}}, 1, 3.7);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, expected);

  EXPECT_FALSE(lattice_translations({true, true, true}, cube, -1.0));
  EXPECT_FALSE(lattice_translations({true, true, true}, cube, kNaN));
  EXPECT_FALSE(lattice_translations({true, true, true}, cube, 1e12));
}

TEST(AtomDisplacement, IndicesAndMinimumImage) {
  NativeAtoms atoms = *NativeAtoms::from_symbols_and_positions({"H", "H"}, {Vec3{0.5, 0, 0}, Vec3{3.5, 0, 0}});
  EXPECT_EQ(*atom_displacement(atoms, nullptr, 0, 1, true), (Vec3{3, 0, 0}));
  const PeriodicGeometry g = geometry_of(Mat3{Vec3{4, 0, 0}, Vec3{0, 4, 0}, Vec3{0, 0, 4}}, {true, true, true});
  EXPECT_EQ(*atom_displacement(atoms, &g, 0, 1, true), (Vec3{-1, 0, 0}));
  EXPECT_EQ(*atom_displacement(atoms, &g, 0, 1, false), (Vec3{3, 0, 0}));
  EXPECT_EQ(atom_displacement(atoms, &g, 5, 7, false).error().display(),
            "invalid input: atom index 5 out of bounds for 2 atoms");
  EXPECT_EQ(atom_displacement(atoms, &g, 1, 2, false).error().display(),
            "invalid input: atom index 2 out of bounds for 2 atoms");
}

}  // namespace
}  // namespace zephra
