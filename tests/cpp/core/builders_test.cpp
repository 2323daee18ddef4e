#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "zephra/core/builders.hpp"
#include "zephra/core/molecules.hpp"
#include "zephra/core/units.hpp"

namespace zephra {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct BulkReference {
  const char* symbol;
  std::optional<std::string_view> crystal;
  std::optional<double> a, covera, u;
  const char* cell;
  Mat3 lattice;
  std::vector<std::string> symbols;
  std::vector<Vec3> positions;
  std::vector<double> magmoms;
};
struct SlabReference {
  const char* symbol;
  double a;
  std::array<std::uint64_t, 3> size;
  double vacuum;
  Mat3 lattice;
  std::vector<Vec3> positions;
};
#include "builder_reference.inc"

Vec3 in_angstrom(const Vec3& v) { return units::kBohrToAngstrom * v; }

void expect_near(const Vec3& got, const Vec3& want, const std::string& what) {
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], 1e-10) << what << " component " << k;
}

TEST(Builders, BulkMatchesAse) {
  for (const auto& ref : kBulkReferences) {
    const std::string what = std::string(ref.symbol) + " " + std::string(ref.crystal.value_or("-")) + " " + ref.cell;
    auto built = build_bulk_crystal(ref.symbol, ref.crystal, ref.a, ref.covera, ref.u, ref.cell);
    ASSERT_TRUE(built) << what << ": " << built.error().display();
    const NativeAtoms& atoms = built->atoms;
    EXPECT_EQ(atoms.pbc, (Pbc{true, true, true}));
    EXPECT_EQ(atoms.structure.periodic_dimensions, 3);
    EXPECT_EQ(built->symbols, ref.symbols) << what;
    for (int r = 0; r < 3; ++r) expect_near(in_angstrom(atoms.structure.lattice->matrix[r]), ref.lattice[r], what);
    ASSERT_EQ(atoms.atom_count(), ref.positions.size()) << what;
    for (std::size_t i = 0; i < ref.positions.size(); ++i)
      expect_near(in_angstrom(atoms.structure.positions[i]), ref.positions[i], what + " atom " + std::to_string(i));
    // ASE leaves moments unset; the reference moments here come from the element table.
    const double moment = std::string_view(ref.symbol) == "Fe" && !ref.crystal ? 2.3 : 0.0;
    EXPECT_EQ(atoms.initial_magnetic_moments, std::vector<double>(ref.positions.size(), moment)) << what;
  }
}

TEST(Builders, SlabsMatchAse) {
  for (const auto& ref : kSlabReferences) {
    auto built = build_fcc111_slab(ref.symbol, ref.a, ref.size[0], ref.size[1], ref.size[2], ref.vacuum);
    ASSERT_TRUE(built) << built.error().display();
    const NativeAtoms& atoms = built->atoms;
    EXPECT_EQ(atoms.pbc, (Pbc{true, true, false}));
    EXPECT_EQ(atoms.structure.periodic_dimensions, 2);
    for (int r = 0; r < 3; ++r)
      expect_near(in_angstrom(atoms.structure.lattice->matrix[r]), ref.lattice[r], ref.symbol);
    ASSERT_EQ(atoms.atom_count(), ref.positions.size());
    // ASE stacks from the top layer down and lists atoms in another order: the same slab up to
    // one in-plane translation. Align the first bottom-layer atoms, then match every atom to
    // an ASE atom modulo the in-plane lattice vectors.
    std::size_t ase_bottom = 0;
    for (std::size_t i = 0; i < ref.positions.size(); ++i)
      if (ref.positions[i][2] < ref.positions[ase_bottom][2]) ase_bottom = i;
    const Vec3 shift = ref.positions[ase_bottom] - in_angstrom(atoms.structure.positions[0]);
    Mat3 in_plane = ref.lattice;
    in_plane[2] = Vec3{0, 0, 1};  // a one-layer slab without vacuum has no height
    Mat3 inverse = in_plane;
    ASSERT_TRUE(invert_3x3_in_place(inverse));
    for (std::size_t i = 0; i < ref.positions.size(); ++i) {
      const Vec3 ours = in_angstrom(atoms.structure.positions[i]) + shift;
      double best = 1e9;
      for (const Vec3& theirs : ref.positions) {
        Vec3 f = row_times(ours - theirs, inverse);
        f[0] -= std::round(f[0]);
        f[1] -= std::round(f[1]);
        best = std::min(best, norm(row_times(f, in_plane)));
      }
      EXPECT_LT(best, 1e-10) << ref.symbol << " atom " << i;
    }
    // Layers: the bottom at z = vacuum, spaced a/√3.
    EXPECT_NEAR(atoms.structure.positions[0][2] * units::kBohrToAngstrom, ref.positions[ase_bottom][2], 1e-10);
  }
}

TEST(Builders, BulkDetails) {
  // Cubic fluorite cycles the three species over twelve sites.
  auto fluorite = build_bulk_crystal("CaF2", "fluorite", 5.46, std::nullopt, std::nullopt, "cubic");
  ASSERT_TRUE(fluorite);
  EXPECT_EQ(fluorite->symbols,
            (std::vector<std::string>{"Ca", "F", "F", "Ca", "F", "F", "Ca", "F", "F", "Ca", "F", "F"}));
  expect_near(in_angstrom(fluorite->atoms.structure.positions[2]), Vec3{0.75 * 5.46, 0.75 * 5.46, 0.75 * 5.46}, "F");
  auto fe_fcc = build_bulk_crystal("Fe", "fcc", 3.6, std::nullopt, std::nullopt, "primitive");
  ASSERT_TRUE(fe_fcc);
  EXPECT_EQ(fe_fcc->atoms.initial_magnetic_moments, std::vector<double>{0.0});
  auto cu_hcp = build_bulk_crystal("Cu", "hcp", 2.5, std::nullopt, std::nullopt, "primitive");
  ASSERT_TRUE(cu_hcp);
  EXPECT_NEAR(cu_hcp->atoms.structure.lattice->matrix[2][2] * units::kBohrToAngstrom, 2.5 * 1.632993161855452, 1e-12);
  // Rutile ignores c/a; the runs are merged first, so TiOO passes.
  for (const char* formula : {"TiO2", "TiOO"}) {
    auto rutile = build_bulk_crystal(formula, "RUTILE", 4.0, 9.0, std::nullopt, "orthorhombic");
    ASSERT_TRUE(rutile) << formula;
    EXPECT_EQ(rutile->symbols, (std::vector<std::string>{"Ti", "Ti", "O", "O", "O", "O"}));
    EXPECT_NEAR(rutile->atoms.structure.lattice->matrix[2][2] * units::kBohrToAngstrom, 0.644 * 4.0, 1e-12);
    EXPECT_NEAR(rutile->atoms.structure.positions[3][0] * units::kBohrToAngstrom, 0.6950000000000001 * 4.0, 1e-12);
  }
  auto perovskite = build_bulk_crystal("CaTiO3", "perovskite", 3.84, std::nullopt, std::nullopt, "orthorhombic");
  ASSERT_TRUE(perovskite);
  EXPECT_EQ(perovskite->symbols, (std::vector<std::string>{"Ca", "Ti", "O", "O", "O"}));
  expect_near(in_angstrom(perovskite->atoms.structure.positions[3]), Vec3{1.92, 0, 1.92}, "O");
  auto caesium = build_bulk_crystal("CsCl", "caesiumchloride", 4.12, std::nullopt, std::nullopt, "Cubic");
  ASSERT_TRUE(caesium);
  EXPECT_EQ(caesium->symbols, (std::vector<std::string>{"Cs", "Cl"}));
}

TEST(Builders, BulkRefusals) {
  struct Case {
    const char* symbol;
    std::optional<std::string_view> crystal;
    std::optional<double> a;
    const char* cell;
    const char* message;
  };
  const std::nullopt_t none = std::nullopt;
  const Case cases[] = {
      {"Cu", "fcc112", none, "primitive", "unknown crystal structure \"fcc112\""},
      {"Cu", none, none, "Triclinic", "unknown bulk cell \"triclinic\"; expected primitive, cubic or orthorhombic"},
      {"H", none, none, "primitive", "no reference bulk structure for 'H'; pass crystalstructure explicitly"},
      {"NaCl", "rocksalt", none, "primitive", "no reference lattice constant for 'NaCl' as rocksalt; pass a explicitly"},
      {"cu", none, 3.6, "primitive", "no reference bulk structure for 'cu'; pass crystalstructure explicitly"},
      {"H", "sc", none, "primitive", "no reference lattice constant for 'H' as sc; pass a explicitly"},
      {"In", "fcc", none, "primitive", "no reference lattice constant for 'In' as fcc; pass a explicitly"},
      {"Cu", "FCC111", none, "primitive", "Fcc111 is not a bulk prototype"},
      {"Cu", "hcp", 2.5, "cubic", "cannot create cubic cell for hcp structure"},
      {"CaF2", "fluorite", 5.0, "orthorhombic", "cannot create orthorhombic cell for fluorite structure"},
      {"ZnO", "wurtzite", 3.0, "cubic", "cannot create cubic cell for wurtzite structure"},
      {"TiO2", "rutile", 4.0, "cubic", "cannot create cubic cell for rutile structure"},
      {"Cu", none, -1.0, "primitive", "lattice constant must be positive and finite, got -1"},
      {"Cu", none, 0.0, "primitive", "lattice constant must be positive and finite, got 0"},
      {"Cu", none, kNaN, "primitive", "lattice constant must be positive and finite, got NaN"},
      {"Cu", none, kInf, "primitive", "lattice constant must be positive and finite, got inf"},
      {"Cu0", "fcc", 3.6, "primitive", "formula 'Cu0' has no atoms"},
      {"Cu2", "fcc", 3.6, "primitive", "please specify 1 atom(s) for fcc and not 2"},
      {"OTiO", "rutile", 4.0, "primitive", "rutile expects formula like TiO2, got 'OTiO'"},
      {"CaTi2O2", "perovskite", 4.0, "primitive", "perovskite expects formula like CaTiO3, got 'CaTi2O2'"},
      {"Cu", "fcc", 3.6, "primitive", nullptr},
  };
  for (const auto& c : cases) {
    auto r = build_bulk_crystal(c.symbol, c.crystal, c.a, std::nullopt, std::nullopt, c.cell);
    if (!c.message) {
      EXPECT_TRUE(r) << c.symbol;
      continue;
    }
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().display(), std::string("invalid input: ") + c.message);
  }
  EXPECT_EQ(build_bulk_crystal("Xx", "fcc", 3.0, std::nullopt, std::nullopt, "primitive").error().display(),
            "Unknown element: Xx");
}

TEST(Builders, SlabChecks) {
  const std::tuple<double, std::uint64_t, double, const char*> cases[] = {
      {3.6, 0, 10.0, "surface size entries must be positive"},
      {-3.6, 2, 10.0, "lattice constant must be positive and finite, got -3.6"},
      {kNaN, 2, 10.0, "lattice constant must be positive and finite, got NaN"},
      {3.6, 2, -1.0, "vacuum must be non-negative and finite, got -1"},
      {3.6, 2, kInf, "vacuum must be non-negative and finite, got inf"},
      {3.6, std::uint64_t{1} << 40, 10.0, "surface size 1099511627776x2x3 exceeds 16777216 atoms"},
  };
  for (const auto& [a, nx, vacuum, message] : cases) {
    auto r = build_fcc111_slab("Cu", a, nx, 2, 3, vacuum);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().display(), std::string("invalid input: ") + message);
  }
  auto cu = build_fcc111_slab("cu", 3.61, 2, 2, 3, 10.0);
  ASSERT_TRUE(cu);
  EXPECT_EQ(cu->symbols.front(), "Cu");
  const double d = 3.61 / std::sqrt(2.0);
  expect_near(in_angstrom(cu->atoms.structure.positions[4]), Vec3{d / 2, d * std::sqrt(3.0) / 6, 10 + 3.61 / std::sqrt(3.0)},
              "layer B");
  EXPECT_NEAR(cu->atoms.structure.lattice->matrix[2][2] * units::kBohrToAngstrom, 20 + 2 * 3.61 / std::sqrt(3.0), 1e-12);
}

TEST(Builders, Adsorbate) {
  auto slab = build_fcc111_slab("Cu", 3.61, 2, 2, 3, 10.0);
  ASSERT_TRUE(slab);
  NativeAtoms& atoms = slab->atoms;
  const double top = 10 + 2 * 3.61 / std::sqrt(3.0);
  const NativeAtoms co = *molecule_from_template(*find_molecule("CO"));  // O first, then C
  ASSERT_TRUE(attach_adsorbate(atoms, co, 2.0, 1.0, 1.0));
  ASSERT_EQ(atoms.atom_count(), 14u);
  EXPECT_EQ(atoms.structure.atomic_numbers[12], 8);
  EXPECT_NEAR(atoms.structure.positions[12][0] * units::kBohrToAngstrom, 1.0, 1e-12);
  EXPECT_NEAR(atoms.structure.positions[12][1] * units::kBohrToAngstrom, 1.0, 1e-12);
  const double lowest = std::min(atoms.structure.positions[12][2], atoms.structure.positions[13][2]);
  EXPECT_NEAR(lowest * units::kBohrToAngstrom, top + 2.0, 1e-12);
  EXPECT_EQ(atoms.pbc, (Pbc{true, true, false}));
  EXPECT_EQ(co.structure.positions[0][0], 0.0);  // the adsorbate's own record is untouched

  NativeAtoms empty = *NativeAtoms::from_symbols_and_positions({}, {});
  const NativeAtoms before = atoms.clone();
  EXPECT_EQ(attach_adsorbate(atoms, empty, 2, 0, 0).error().display(),
            "invalid input: add_adsorbate requires non-empty slab and adsorbate");
  NativeAtoms other = co.clone();
  ASSERT_TRUE(atoms.insert_site_array("q", SiteArray::integer(std::vector<std::int64_t>(14, 1))));
  ASSERT_TRUE(other.insert_site_array("q", SiteArray::real({1.0, 2.0})));
  EXPECT_EQ(attach_adsorbate(atoms, other, 2, 0, 0).error().display(),
            "invalid input: site array 'q' has incompatible types or row widths");
  EXPECT_EQ(atoms.structure, before.structure);
}

}  // namespace
}  // namespace zephra
