#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zephra/core/atomic_structure.hpp"
#include "zephra/core/units.hpp"

namespace zephra {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

AtomicStructure periodic_cube(double edge, std::vector<Vec3> fractional, std::uint8_t dims) {
  std::vector<std::uint8_t> numbers(fractional.size(), 1);
  for (auto& f : fractional) f = edge * f;
  AtomicStructure s = *AtomicStructure::from_numbers_and_positions(numbers, fractional);
  s.lattice = Lattice::from_matrix(Mat3{Vec3{edge, 0, 0}, Vec3{0, edge, 0}, Vec3{0, 0, edge}});
  s.periodic_dimensions = dims;
  return s;
}

TEST(CellAlgebra, InverseAndDeterminant) {
  const Mat3 m{Vec3{2, 1, 0.5}, Vec3{-1, 3, 0.25}, Vec3{0.3, -0.7, 4}};
  Mat3 inv = m;
  ASSERT_TRUE(invert_3x3_in_place(inv));
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double s = 0;
      for (int k = 0; k < 3; ++k) s += m[i][k] * inv[k][j];
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-15);
    }
  // Exactly singular: refused and untouched. A NaN determinant is not zero.
  Mat3 singular{Vec3{1, 2, 3}, Vec3{2, 4, 6}, Vec3{0, 0, 1}};
  const Mat3 before = singular;
  EXPECT_FALSE(invert_3x3_in_place(singular));
  EXPECT_EQ(singular, before);
  Mat3 with_nan{Vec3{kNaN, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}};
  EXPECT_TRUE(invert_3x3_in_place(with_nan));
  EXPECT_TRUE(std::isnan(with_nan[1][1]));
}

TEST(CellAlgebra, LatticeReciprocalAndVolume) {
  const double L = 7.5;
  const Lattice lat = Lattice::from_matrix(Mat3{Vec3{L, 0, 0}, Vec3{0, L, 0}, Vec3{0, 0, L}});
  EXPECT_DOUBLE_EQ(lat.volume, L * L * L);
  EXPECT_DOUBLE_EQ(norm(lat.reciprocal[0]), units::kTwoPi / L);
  const Mat3 skew{Vec3{3, 0, 0}, Vec3{1, 4, 0}, Vec3{0.5, 0.2, -5}};
  const Lattice s = Lattice::from_matrix(skew);
  EXPECT_DOUBLE_EQ(s.volume, 60.0);  // |det| of a left-handed cell
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(dot(skew[i], s.reciprocal[j]), i == j ? units::kTwoPi : 0.0, 1e-13);
  const Lattice singular = Lattice::from_matrix(Mat3{Vec3{1, 0, 0}, Vec3{1, 0, 0}, Vec3{0, 0, 1}});
  EXPECT_EQ(singular.volume, 0.0);
  EXPECT_FALSE(std::isfinite(singular.reciprocal[0][0]));
}

TEST(CellAlgebra, CellFromLengthsAndAngles) {
  const Mat3 cubic = cell_from_lengths_and_angles(4, 4, 4, 90, 90, 90);
  EXPECT_EQ(cubic[0], (Vec3{4, 0, 0}));
  EXPECT_NEAR(cubic[1][0], 4 * 6.123233995736766e-17, 1e-30);  // cos 90° is not exactly zero
  EXPECT_NE(cubic[1][0], 0.0);
  EXPECT_DOUBLE_EQ(cubic[2][2], 4.0);
  const Mat3 hex = cell_from_lengths_and_angles(2, 2, 5, 90, 90, 120);
  EXPECT_NEAR(hex[1][0], -1.0, 1e-15);
  EXPECT_NEAR(hex[1][1], std::sqrt(3.0), 1e-15);
  EXPECT_FALSE(std::isfinite(cell_from_lengths_and_angles(1, 1, 1, 90, 90, 0)[2][1]));
  EXPECT_TRUE(std::isfinite(cell_from_lengths_and_angles(1, 1, 1, 90, 90, 180)[2][1]));
}

TEST(Wrapping, FractionalCoordinates) {
  struct Case {
    Vec3 in;
    Vec3 out;
    std::uint8_t dims;
  };
  const Case cases[] = {
      {{1.0, 0.5, 0.5}, {0.0, 0.5, 0.5}, 3},  {{-0.25, 0, 0}, {0.75, 0, 0}, 3},
      {{2.5, 0, 0}, {0.5, 0, 0}, 3},          {{1 - 5e-15, 0, 0}, {-5e-15, 0, 0}, 3},
      {{-5e-15, 0, 0}, {-5e-15, 0, 0}, 3},    {{1.5, 1.5, 1.5}, {0.5, 1.5, 1.5}, 1},
      {{1.5, 1.5, 1.5}, {0.5, 0.5, 1.5}, 2},  {{1.5, -1.5, 2.25}, {0.5, 0.5, 0.25}, 3},
  };
  for (const auto& c : cases) {
    auto w = wrap_structure_into_cell(periodic_cube(1.0, {c.in}, c.dims));
    ASSERT_TRUE(w);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(w->positions[0][k], c.out[k], 1e-16) << c.in[0] << " axis " << k;
  }
}

TEST(Wrapping, Refusals) {
  AtomicStructure no_lattice = *AtomicStructure::from_numbers_and_positions({1}, {Vec3{kNaN, 0, 0}});
  // A molecule is cloned unchanged, even without a lattice and with non-finite positions.
  auto same = wrap_structure_into_cell(no_lattice);
  ASSERT_TRUE(same);
  EXPECT_TRUE(std::isnan(same->positions[0][0]));
  no_lattice.periodic_dimensions = 3;
  EXPECT_EQ(wrap_structure_into_cell(no_lattice).error().display(), "Invalid input: periodic structure has no lattice");
  AtomicStructure singular = no_lattice;
  singular.lattice = Lattice::from_matrix(Mat3{Vec3{1, 0, 0}, Vec3{2, 0, 0}, Vec3{0, 0, 1}});
  EXPECT_EQ(wrap_structure_into_cell(singular).error().display(),
            "Invalid input: periodic structure has a singular lattice");
  AtomicStructure nonfinite = periodic_cube(1.0, {Vec3{kNaN, 0, 0}}, 3);
  EXPECT_EQ(wrap_structure_into_cell(nonfinite).error().display(),
            "Invalid input: periodic coordinates and lattice must be finite");
}

TEST(Constructors, NumbersAndPositions) {
  auto bad = AtomicStructure::from_numbers_and_positions({1, 1, 8}, {Vec3{}, Vec3{}});
  EXPECT_EQ(bad.error().display(), "Invalid input: Number of elements must match number of positions");
  auto s = AtomicStructure::from_numbers_and_angstrom_positions({8}, {Vec3{1, 0, 0}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->positions[0][0], 1.8897261246204404);
  EXPECT_EQ(s->atom_count, 1u);
  EXPECT_FALSE(s->lattice);
  EXPECT_EQ(s->periodic_dimensions, 0);
}

TEST(Periodicity, PatternsAndTheEngineCheck) {
  struct Case {
    Pbc pbc;
    int dims;
    bool supported;
  };
  const Case cases[] = {
      {{true, true, true}, 3, true},    {{true, true, false}, 2, true},  {{true, false, false}, 1, true},
      {{false, false, false}, 0, true}, {{false, true, true}, 0, false}, {{true, false, true}, 0, false},
      {{false, false, true}, 0, false}, {{false, true, false}, 0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(periodic_dimensions_from_pbc(c.pbc), c.dims);
    EXPECT_EQ(periodicity_is_supported(c.pbc), c.supported);
    EXPECT_EQ(require_supported_periodicity(c.pbc, "LennardJones").is_ok(), c.supported);
  }
  EXPECT_EQ(require_supported_periodicity({false, true, true}, "DFTD3").error().display(),
            "invalid input: DFTD3 cannot treat periodicity pattern (F, T, T); periodic axes must be leading: none, "
            "a, a and b, or all three");
}

TEST(TextRoutines, CoordinatesTokensQuotes) {
  auto xyz = parse_xyz_coordinates("1.5", "-2", "3e1", 0);
  ASSERT_TRUE(xyz);
  EXPECT_EQ(*xyz, (Vec3{1.5, -2, 30}));
  EXPECT_EQ(parse_xyz_coordinates("1", "abc", "2", 4).error().display(),
            "Invalid input: Invalid y coordinate on atom 4: invalid float literal");
  EXPECT_EQ(parse_xyz_coordinates("1", "2", "", 7).error().display(),
            "Invalid input: Invalid z coordinate on atom 7: cannot parse float from empty string");
  EXPECT_EQ(lowercase_tokens("  Fe\tO\xe2\x80\x83Lattice=\"A\"\r\n\xc3\x89t\xc3\xa9 "),
            (std::vector<std::string>{"fe", "o", "lattice=\"a\"", "\xc3\x89t\xc3\xa9"}));
  EXPECT_TRUE(lowercase_tokens(" \t\n").empty());
  EXPECT_EQ(strip_quotes("\"\"x\"\""), "x");
  EXPECT_EQ(strip_quotes("'\"x\"'"), "\"x\"");
  EXPECT_EQ(strip_quotes("\"'x'\""), "x");
  EXPECT_EQ(strip_quotes("\"\""), "");
}

}  // namespace
}  // namespace zephra
