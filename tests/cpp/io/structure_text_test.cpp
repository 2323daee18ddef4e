#include <gtest/gtest.h>

#include <cmath>

#include "zephra/core/units.hpp"
#include "zephra/io/structure_io.hpp"
#include "zephra/support/format.hpp"

using namespace zephra;
using namespace zephra::io;

namespace {

// Symbols and atomic numbers of every atom, then cell and pbc flags when present, then the
// names of arrays that hold data.
std::string describe(const StructureFrame& f) {
  const auto& a = f.atoms;
  std::string s = std::to_string(a.atom_count()) + ":";
  for (std::size_t i = 0; i < a.atom_count(); ++i) s += fmt(" {}{}", f.symbols[i], a.structure.atomic_numbers[i]);
  if (a.structure.lattice) s += fmt(" cell pbc={}{}{}", a.pbc[0] ? 'T' : 'F', a.pbc[1] ? 'T' : 'F', a.pbc[2] ? 'T' : 'F');
  for (const auto& [k, v] : f.info) s += " info:" + k;
  for (const auto& [k, v] : a.site_arrays) s += fmt(" site:{}/{}", k, site_array_kind_name(v.kind()));
  return s;
}

std::string read_outcome(std::string_view text, StructureFormat format) {
  auto r = read_frames_from_text(text, format);
  if (!r) return r.error().display();
  std::string s;
  for (const auto& f : *r) s += (s.empty() ? "" : " | ") + describe(f);
  return s;
}

StructureFrame frame_of(std::string_view text, StructureFormat format) {
  auto r = read_frames_from_text(text, format);
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  return std::move(r->front());
}

}  // namespace

TEST(Xyz, Reading) {
  struct Case { std::string text; std::string expected; };
  const Case cases[] = {
      {"", "invalid input: XYZ input contains no frames"},
      {"\n  \n", "invalid input: XYZ input contains no frames"},
      {"2\n\nH 0 0 0\ncl 0 0 1", "2: H1 Cl17"},
      {"1 atoms here\ncomment\nX 0 0 0\n", "1: X1"},
      {"+1\n\nO 0 0 0\n", "1: O8"},
      {"-1\n\n", "invalid input: invalid XYZ atom count: invalid digit found in string"},
      {"99999999999999999999\n\n", "invalid input: invalid XYZ atom count: number too large to fit in target type"},
      {"\n\n1", "invalid input: XYZ input is missing comment line"},
      {"3\n\nH 0 0 0\nH 0 0 1\n", "invalid input: XYZ ended after 2 atoms, expected 3"},
      // A count far beyond the lines present fails without reserving memory for it.
      {"18446744073709551615\n\nH 0 0 0\n", "invalid input: XYZ ended after 1 atoms, expected 18446744073709551615"},
      {"1\n\nH 0 0\n", "invalid input: XYZ atom line 1 requires symbol and 3 coordinates"},
      {"1\n\nH 0 y 0\n", "invalid input: XYZ y coordinate: invalid float literal"},
      {"1\n\nx 0 0 0\n", "Unknown element: x"},
      {"1\n\n'H' 0 0 0 extra\n", "1: H1"},
      {"1\n\nH '0 0' 0\n", "invalid input: XYZ atom line 1 requires symbol and 3 coordinates"},
      {"1\n\n\"H 0 0 0\n", "invalid input: unterminated quoted field in extxyz atom line '\"H 0 0 0'"},
      {"1\r\n\r\nHe 0 0 0\r\n\r\n\r\n0\n\n\n", "1: He2 | 0:"},
      {"1\n\nH 0 0 0\n\n1\nx\n\nH 0 0 0", "invalid input: XYZ atom line 1 requires symbol and 3 coordinates"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome(c.text, StructureFormat::Xyz), c.expected) << c.text;
  auto f = frame_of("1\n\nH 1 -2 0.74\n", StructureFormat::Xyz);
  EXPECT_EQ(f.atoms.structure.positions[0][2], 0.74 * units::kAngstromToBohr);
}

TEST(Xyz, PlainWriterLayoutAndRoundTrip) {
  auto f = frame_of("2\n\nH 0 0 0.74\nO 1 -1 0\n", StructureFormat::Xyz);
  std::string out;
  write_xyz_frame(out, f.atoms.structure);
  EXPECT_EQ(out, "2\nvaltic molecular structure\n"
                 "H            0.00000000000000        0.00000000000000        0.74000000000000\n"
                 "O            1.00000000000000       -1.00000000000000        0.00000000000000\n");
  // The reading and writing factors are exact reciprocals: 1 Å comes back as 1 Å.
  auto g = frame_of("1\n\nH 1 1 1\n", StructureFormat::Xyz);
  out.clear();
  write_xyz_frame(out, g.atoms.structure);
  EXPECT_NE(out.find("1.00000000000000        1.00000000000000        1.00000000000000"), std::string::npos) << out;
  // Scientific notation for the whole frame once one coordinate exceeds 100000 Å.
  auto big = frame_of("2\n\nH 200000 0 0\nH 100000 0 -0.0025\n", StructureFormat::Xyz);
  out.clear();
  write_xyz_frame(out, big.atoms.structure);
  EXPECT_NE(out.find("2.00000000000000e5"), std::string::npos) << out;
  EXPECT_NE(out.find("-2.50000000000000e-3"), std::string::npos) << out;
  auto edge = frame_of("1\n\nH 100000 0 0\n", StructureFormat::Xyz);
  out.clear();
  write_xyz_frame(out, edge.atoms.structure);
  EXPECT_NE(out.find("100000.00000000000000"), std::string::npos) << out;
}

TEST(Extxyz, Reading) {
  struct Case { std::string text; std::string expected; };
  const std::string lat = "Lattice=\"3 0 0 0 3 0 0 0 3\" ";
  const Case cases[] = {
      {"1\nfree text\nFe 0 0 0 9\n", "1: Fe26"},
      {"1\n" + lat + "\nSi 0 0 0\n", "1: Si14 cell pbc=TTT"},
      {"1\n" + lat + "pbc=\"T F T\"\nSi 0 0 0\n", "1: Si14 cell pbc=TFT"},
      {"1\npbc=\"F F F\"\nSi 0 0 0\n", "1: Si14"},
      {"1\npbc=\"T T T\"\nSi 0 0 0\n", "invalid input: extxyz periodic flags require Lattice cell vectors"},
      {"2\npbc=\"T T T\" Properties=species:S:1:pos:R:3\nH 0 0 0\nH 0 0\n", "invalid input: extxyz atom line 2 has 3 fields, expected at least 4"},
      {"2\npbc=\"T T T\" Properties=species:S:1:pos:R:3:Z:I:1\nH 0 0 0 1\nH 0 0 0 x\n", "invalid input: Z on row 2: invalid digit found in string"},
      {"1\nProperties=species:S:1:pos:R:2\nH 0 0\n", "invalid input: extxyz property 'pos' has 2 columns, expected 3"},
      {"1\nProperties=species:S:2:pos:R:3\nH H 0 0 0\n", "invalid input: extxyz property 'species' has 2 columns, expected 1"},
      {"3\nProperties=Z:I:1:pos:R:3\n0 0 0 0\n8 0 0 0\n1 0 0 0\n", "3: X1 O8 H1"},
      {"1\nProperties=Z:I:1:pos:R:3\n300 0 0 0\n", "invalid input: Z on row 1: number too large to fit in target type"},
      {"1\nProperties=Z:I:1:pos:R:3\n119 0 0 0\n", "Unknown element: Z=119"},
      {"1\nProperties=Z:I:1:pos:R:3\n-1 0 0 0\n", "invalid input: Z on row 1: invalid digit found in string"},
      {"1\nProperties=pos:R:3\n0 0 0\n", "invalid input: extxyz atom line 1 is missing a species/Z property"},
      {"1\nProperties=species:S:1\nH\n", "invalid input: extxyz atom line 1 is missing a position property"},
      {"1\nProperties=species:S:1:pos:R:3\nH 0 0 q\n", "invalid input: extxyz z coordinate: invalid float literal"},
      {"1\nProperties=species:S:1:pos:R:3:tags:I:1\nH 0 0 0 3000000000\n", "invalid input: tags on row 1: number too large to fit in target type"},
      {"1\nProperties=species:S:1:pos:R:3:forces:R:3:e:R:1:v:R:2:n:I:2:ok:L:1:s:S:1\nH 0 0 0 1 2 3 4 5 6 7 8 T word\n",
       "1: H1 site:e/Real site:forces/Vector3 site:n/IntegerVector site:ok/Bool site:s/Text site:v/RealVector"},
      {"1\nProperties=species:S:1:pos:R:3:ok:L:1\nH 0 0 0 maybe\n", "invalid input: ok on row 1: invalid boolean token 'maybe'"},
      {"1\nProperties=species:S:1:pos:R:3:n:I:1\nH 0 0 0 1.5\n", "invalid input: n on row 1: invalid digit found in string"},
      {"1\nProperties=species:S:1:pos:R:3:q:R:1:q:R:1\nH 0 0 0 1 2\n", "invalid input: site array 'q' length mismatch: got 2, expected 1"},
      {"1\nProperties=species:S:1:pos:R:3:q:R:1:q:R:2\nH 0 0 0 1 2 3\n", "invalid input: extxyz property 'q' has 2 columns, expected 1"},
      {"1\nProperties=species:S:1:pos:R:3:a.b:R:1\nH 0 0 0 1\n", "invalid input: site array name 'a.b' must contain only ASCII letters, digits, '_' or '-'"},
      {"1\nProperties=species:S:1:pos:R:3:charges:R:1\nH 0 0 0 nan\n", "invalid input: charges must be finite"},
      {"1\nProperties=species:S:1:pos:R:3:q:R:1\nH 0 0 0 nan\n", "invalid input: q must be finite"},
      {"2\npbc=\"T T T\"\nH 0 0 0\nH 0 0\n", "invalid input: XYZ atom line 2 requires symbol and 3 coordinates"},
      {"1\nb=2 a=1\nH 0 0 0\n", "1: H1 info:a info:b"},
  };
  for (const auto& c : cases) {
    // The last-but-one case is for plain XYZ, every other for extended XYZ.
    const bool plain = c.expected.find("XYZ atom line 2 requires") != std::string::npos;
    EXPECT_EQ(read_outcome(c.text, plain ? StructureFormat::Xyz : StructureFormat::Extxyz), c.expected) << c.text;
  }
  EXPECT_EQ(read_outcome("2\npbc=\"T T T\" Properties=species:S:1:pos:R:3\nH 0 0 0\nH 0 0\n", StructureFormat::Extxyz),
            "invalid input: extxyz atom line 2 has 3 fields, expected at least 4");
  auto labels = frame_of("3\nProperties=species:S:1:pos:R:3:label:S:1\nH 0 0 0 _\nH 0 0 0 None\nH 0 0 0 \"a b\"\n",
                         StructureFormat::Extxyz);
  EXPECT_FALSE(labels.atoms.labels[0]);
  EXPECT_FALSE(labels.atoms.labels[1]);
  EXPECT_EQ(*labels.atoms.labels[2], "a b");
}

TEST(Extxyz, WriterLayout) {
  auto f = frame_of("2\nProperties=species:S:1:pos:R:3\nH 0 0 0\nO 0 0 1.5\n", StructureFormat::Extxyz);
  std::string out;
  ASSERT_TRUE(write_extxyz_frame(out, f.atoms, f.symbols, {}));
  EXPECT_EQ(out, "2\nProperties=species:S:1:pos:R:3\nH 0.0000000000000000 0.0000000000000000 0.0000000000000000\n"
                 "O 0.0000000000000000 0.0000000000000000 1.5000000000000000\n");
  struct InfoCase { InfoValue value; std::string text; };
  const InfoCase infos[] = {
      {InfoValue(std::string("T")), "k=\"T\""}, {InfoValue(std::string("abc")), "k=abc"},
      {InfoValue(true), "k=T"},                 {InfoValue(1.0), "k=1.0"},
      {InfoValue(std::int64_t{-3}), "k=-3"},    {InfoValue(std::string("42")), "k=\"42\""},
      {InfoValue(std::string("")), "k=\"\""},   {InfoValue(std::string("a \"b\"")), "k=\"a \\\"b\\\"\""},
      {InfoValue(1.5e-5), "k=1.5e-5"},          {InfoValue(1e16), "k=1e16"},
  };
  for (const auto& c : infos) {
    out.clear();
    ASSERT_TRUE(write_extxyz_frame(out, f.atoms, f.symbols, InfoMap{{"k", c.value}}));
    EXPECT_NE(out.find("pos:R:3 " + c.text + "\n"), std::string::npos) << out;
    auto back = read_frames_from_text(out, StructureFormat::Extxyz);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->front().info.at("k"), c.value) << c.text;
  }
  struct Bad { InfoMap info; std::string error; };
  const Bad bad[] = {
      {{{"PBC", true}}, "invalid input: extxyz info key 'PBC' collides with the structural comment key of the same name"},
      {{{"a b", true}}, "invalid input: extxyz info key 'a b' must be non-empty and free of whitespace, '=' and quotes"},
      {{{"", true}}, "invalid input: extxyz info key '' must be non-empty and free of whitespace, '=' and quotes"},
      {{{"s", std::string("x\ny")}}, "invalid input: extxyz info value for 's' cannot contain newlines"},
  };
  for (const auto& c : bad) {
    out.clear();
    auto r = write_extxyz_frame(out, f.atoms, f.symbols, c.info);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
  }
  ASSERT_TRUE(f.atoms.insert_site_array("t", SiteArray::text({"", "a\rb"})));
  out.clear();
  auto r = write_extxyz_frame(out, f.atoms, f.symbols, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid input: extxyz string field 't' cannot contain newlines");
}

TEST(Extxyz, RoundTripKeepsArraysInfoAndCell) {
  const std::string text =
      "3\nLattice=\"5 0 0 0.5 6 0 0 0 7\" Properties=species:S:1:pos:R:3:tags:I:1:initial_charges:R:1:charges:R:1:"
      "initial_magmoms:R:1:magmoms:R:1:labels:S:1:forces:R:3:n:I:2:ok:L:2:s:S:1:w:R:1 e=-1.25 name=\"a b\" flag=F "
      "pbc=\"T T F\"\n"
      "Fe 0.1 0.2 0.3 1 0.5 -0.5 2 1.5 a 1 2 3 4 5 T F x 0.1\n"
      "X 1 2 3 0 0 0 0 0 \"b c\" 0 0 0 -1 2 F F y 2.5\n"
      "O 4.4 0 1e-3 -7 0 1 0 0 _ 0.25 0 0 0 0 T T \"q\\\"r\" 3\n";
  auto f = frame_of(text, StructureFormat::Extxyz);
  // An empty text element is written "." and comes back as ".".
  auto& s = std::get<std::vector<std::string>>(f.atoms.site_arrays.at("s").values());
  s[1] = "";
  std::string out;
  ASSERT_TRUE(write_extxyz_frame(out, f.atoms, f.symbols, f.info));
  auto g = frame_of(out, StructureFormat::Extxyz);
  EXPECT_EQ(g.symbols, f.symbols);
  EXPECT_EQ(g.info, f.info);
  EXPECT_EQ(g.atoms.pbc, f.atoms.pbc);
  EXPECT_EQ(g.atoms.tags, f.atoms.tags);
  EXPECT_EQ(g.atoms.labels, f.atoms.labels);
  EXPECT_EQ(g.atoms.charges, f.atoms.charges);
  EXPECT_EQ(g.atoms.initial_charges, f.atoms.initial_charges);
  EXPECT_EQ(g.atoms.magnetic_moments, f.atoms.magnetic_moments);
  EXPECT_EQ(g.atoms.initial_magnetic_moments, f.atoms.initial_magnetic_moments);
  s[1] = ".";
  EXPECT_EQ(g.atoms.site_arrays, f.atoms.site_arrays);
  for (std::size_t i = 0; i < 3; ++i)
    for (int d = 0; d < 3; ++d)
      EXPECT_NEAR(g.atoms.structure.positions[i][d], f.atoms.structure.positions[i][d], 1e-15);
  for (int r = 0; r < 3; ++r)
    for (int d = 0; d < 3; ++d)
      EXPECT_NEAR(g.atoms.structure.lattice->matrix[r][d], f.atoms.structure.lattice->matrix[r][d], 1e-14);
  // A second write of what was read back is byte-identical: the factors are exact reciprocals.
  std::string again;
  ASSERT_TRUE(write_extxyz_frame(again, g.atoms, g.symbols, g.info));
  EXPECT_EQ(again, out);
}

TEST(Cif, Reading) {
  const std::string cell = "_cell_length_a 3\n_cell_length_b 3\n_cell_length_c 5\n_cell_angle_gamma 120\n";
  const std::string frac_loop = "loop_\n_atom_site_label\n_atom_site_fract_x\n_atom_site_fract_y\n_atom_site_fract_z\n";
  struct Case { std::string text; std::string expected; };
  const Case cases[] = {
      {"_cell_length_a 5.4307(2x)\n", "Invalid input: Invalid _cell_length_a: invalid float literal"},
      {"_cell_length_a\n_cell_length_b 3\n_cell_length_c 3\n" + frac_loop + "Fe 0 0 0\n",
       "Invalid input: CIF uses fractional coordinates without cell lengths"},
      {cell + frac_loop + "Fe 0 0 0\n'Fe' 0.5 0.5 0.5\n14 0.1 0.1 0.1\n", "3: Fe26 Fe26 Si14 cell pbc=TTT"},
      {cell + frac_loop + "Fe1 0 0 0\n", "Unknown element: fe1"},
      {cell + frac_loop + "Fe.1 0 0 0\n0 0 0 0\n", "Unknown element: Z=0"},
      {cell + frac_loop + "Fe 0 0\nFe 0 0 0\n", "1: Fe26 cell pbc=TTT"},
      {cell + "LOOP_\n_ATOM_SITE_TYPE_SYMBOL\n_atom_site_fract_x\n_atom_site_fract_y\n_atom_site_fract_z\nO 0 0 0\n"
              "DATA_x 1 2 3\n",
       "Unknown element: data_x"},
      {"_cell_length_a 3\n_cell_length_b 3\n" + frac_loop + "Fe 0 0 0\n_cell_length_c 3\n",
       "Invalid input: CIF uses fractional coordinates without cell lengths"},
      {cell + "loop_\n_atom_site_type_symbol\n_atom_site_Cartn_x\n_atom_site_Cartn_y\n_atom_site_Cartn_z\nC 0 0 1\n",
       "1: C6"},
      {"data_x\n_cell_length_a 3\n", "Invalid input: CIF input contains no atom block in a recognized _atom_site loop"},
      {cell + frac_loop + "Fe 0 0 z\n", "Invalid input: Invalid z coordinate on atom 0: invalid float literal"},
      // Only the identity may be listed; the asymmetric unit alone is not the crystal.
      {cell + "loop_\n_space_group_symop_operation_xyz\n'x, y, z'\n" + frac_loop + "Fe 0 0 0\n", "1: Fe26 cell pbc=TTT"},
      {cell + "loop_\n_symmetry_equiv_pos_site_id\n_symmetry_equiv_pos_as_xyz\n1 'x, y, z'\n2 '-x, -y, z'\n" + frac_loop +
           "Fe 0 0 0\n",
       "Invalid input: CIF symmetry operation '2 '-x, -y, z'' is not the identity; only structures listing every atom "
       "(space group P1) can be read"},
      {cell + frac_loop + "Fe 0 0 0\nloop_\n_atom_site_type_symbol\n_atom_site_Cartn_x\n_atom_site_Cartn_y\n_atom_site_Cartn_z\n"
              "C 0 0 1\n",
       "Invalid input: CIF mixes fractional and Cartesian atom-site loops; give every atom in one kind of coordinates"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome(c.text, StructureFormat::Cif), c.expected) << c.text;
  auto hex = frame_of(cell + frac_loop + "Fe 0.3333333333333333 0.6666666666666666 0\n", StructureFormat::Cif);
  const Vec3 p = hex.atoms.structure.positions[0];
  EXPECT_NEAR(p[0] * units::kBohrToAngstrom, 0.0, 1e-12);
  EXPECT_NEAR(p[1] * units::kBohrToAngstrom, std::sqrt(3.0), 1e-12);
}

TEST(Cif, WritingAndRoundTrip) {
  auto f = frame_of("2\nLattice=\"4 0 0 0 4 0 0 0 4\"\nNa -1 0 0\nCl 0 -4 2\n", StructureFormat::Extxyz);
  auto text = write_frame_text(f.atoms, nullptr, {}, StructureFormat::Cif);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("Na1 Na 0.750000000000 0.000000000000 0.000000000000\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("Cl2 Cl 0.000000000000 -0.000000000000 0.500000000000\n"), std::string::npos) << *text;
  auto g = frame_of(*text, StructureFormat::Cif);
  EXPECT_EQ(g.atoms.structure.atomic_numbers, f.atoms.structure.atomic_numbers);
  for (int r = 0; r < 3; ++r)
    for (int d = 0; d < 3; ++d)
      EXPECT_NEAR(g.atoms.structure.lattice->matrix[r][d], f.atoms.structure.lattice->matrix[r][d], 1e-11);
  // Molecules go through Cartesian columns and come back unscaled.
  auto m = frame_of("1\n\nC 1.25 0 -2\n", StructureFormat::Xyz);
  auto mt = write_frame_text(m.atoms, nullptr, {}, StructureFormat::Cif);
  ASSERT_TRUE(mt);
  auto mb = frame_of(*mt, StructureFormat::Cif);
  EXPECT_FALSE(mb.atoms.structure.lattice);
  EXPECT_EQ(mb.atoms.structure.positions, m.atoms.structure.positions);
  // The readers refuse a singular periodic cell; one set in code still meets the writer's check.
  auto zero = frame_of("1\n\nNa 0 0 0\n", StructureFormat::Xyz);
  zero.atoms.set_cell(Mat3{Vec3{0, 0, 0}, Vec3{0, 4, 0}, Vec3{0, 0, 4}}, Pbc{true, true, true});
  auto z = write_frame_text(zero.atoms, nullptr, {}, StructureFormat::Cif);
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().display(), "invalid input: cannot write CIF with a zero-length cell vector");
}

TEST(Poscar, Reading) {
  const std::string head = "comment\n1.0\n4 0 0\n0 4 0\n0 0 4\n";
  struct Case { std::string text; std::string expected; };
  const Case cases[] = {
      {head + "Si O\n1 2\n", "Invalid input: POSCAR input is too short for a valid structure"},
      {head + "Si O\n1 2\nDirect\n0 0 0\n0.5 0 0\n0 0.5 0\n", "3: Si14 O8 O8 cell pbc=TTT"},
      {"c\n\n1.0\n4 0 0\n0 4 0\n0 0 4\n\nsi o\n1 1\n0 0 0\n0.5 0 0\n", "2: Si14 O8 cell pbc=TTT"},
      {head + "14 O\n1 1\nd\n0 0 0\n0.5 0 0\n", "2: Si14 O8 cell pbc=TTT"},
      {head + "2\nDirect\n0 0 0\n0.5 0 0\n", "2: H1 H1 cell pbc=TTT"},
      {"c\n1.0 # scale\n4 0 0\n0 4 0\n0 0 4\n1\n0 0 0\n0 0 0\n", "Invalid input: Invalid scale factor in POSCAR line 3: invalid float literal"},
      {"c\n-1\n4 0 0\n0 4 0\n0 0 4\n1\n0 0 0\n0 0 0\n", "Invalid input: POSCAR scale factor must be positive"},
      {"c\n1\n4 0\n0 4 0\n0 0 4\n1\n0 0 0\n0 0 0\n", "Invalid input: POSCAR lattice line 0 has 2 fields, expected 3"},
      {"c\n1\n4 0 0\n0 4 q\n0 0 4\n1\n0 0 0\n0 0 0\n", "Invalid input: Invalid POSCAR lattice a1 z: invalid float literal"},
      {head + "Si O\n0 0\n0 0 0\n\n", "Invalid input: POSCAR atom count is zero"},
      {head + "Si O\n1 1 1\n0 0 0\n\n", "Invalid input: POSCAR atom symbol count does not match atom count groups"},
      {head + "Si O\n1 -1\n0 0 0\n\n", "Invalid input: POSCAR atom count line is invalid"},
      {head + "Xx\n1\n0 0 0\n\n", "Invalid input: Invalid POSCAR element 'Xx': Unknown element: Xx"},
      {head + "Si\n3\nDirect\n0 0 0\n0 0 0\n", "Invalid input: POSCAR missing atom coordinate for atom 2"},
      // Huge or overflowing counts are refused before anything is allocated for them.
      {head + "Si\n18446744073709551615\n0 0 0\n0 0 0\n", "Invalid input: POSCAR missing atom coordinate for atom 2"},
      {head + "Si O\n18446744073709551615 1\n0 0 0\n0 0 0\n", "Invalid input: POSCAR atom count overflows usize"},
      {"c\n1\n4 0 0\n0 4 0\n8 0 0\nSi\n1\n0 0 0\n", "Invalid input: POSCAR lattice vectors span zero volume"},
      {head + "Si\n1\nSelective dynamics\nDirect\n0.5 0 0 T F T\n", "1: Si14 cell pbc=TTT"},
      {head + "Si\n1\nDirect\n\n0 0 0\n", "Invalid input: POSCAR atom line 0 has 0 fields, expected 3"},
      {"c\n1\n4 0 0\n0 4 0\n0 0 4\n\n\n\n", "Invalid input: POSCAR missing atom count line"},
      {"c\n\n\n\n\n\n\n1", "Invalid input: POSCAR input is missing lattice lines after the scale line"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome(c.text, StructureFormat::Poscar), c.expected) << c.text;
  auto cart = frame_of("c\n2\n4 0 0\n0 4 0\n0 0 4\nSi\n1\nCartesian\n1.5 0 0\n", StructureFormat::Poscar);
  EXPECT_EQ(cart.atoms.structure.positions[0][0], 3.0 * units::kAngstromToBohr);
}

TEST(Poscar, WritingAndRoundTrip) {
  auto f = frame_of("3\nLattice=\"4 0 0 0 4 0 1 0 4\"\nH 0 0 0\nO 1 1 1\nH 2 2 2.5\n", StructureFormat::Extxyz);
  auto text = write_frame_text(f.atoms, nullptr, {}, StructureFormat::Poscar);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->substr(0, 24), "valtic\n1.00000000000000\n");
  EXPECT_NE(text->find("\n H O H\n 1 1 1\nCartesian\n"), std::string::npos) << *text;
  auto g = frame_of(*text, StructureFormat::Poscar);
  EXPECT_EQ(g.atoms.structure.atomic_numbers, f.atoms.structure.atomic_numbers);
  EXPECT_EQ(g.atoms.structure.positions, f.atoms.structure.positions);
  EXPECT_EQ(g.atoms.structure.lattice->matrix, f.atoms.structure.lattice->matrix);
  auto m = frame_of("1\n\nC 0 0 0\n", StructureFormat::Xyz);
  auto r = write_frame_text(m.atoms, nullptr, {}, StructureFormat::Poscar);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Invalid input: Cannot write POSCAR for a structure without a cell");
  auto e = frame_of("0\n\n", StructureFormat::Xyz);
  auto re = write_frame_text(e.atoms, nullptr, {}, StructureFormat::Poscar);
  EXPECT_EQ(re.error().display(), "Invalid input: Cannot write POSCAR for empty structure");
}

TEST(JsonAtoms, Reading) {
  struct Case { std::string text; std::string expected; };
  const std::string hh = R"("symbols": ["h", "HE"], "positions_angstrom": [[0, 0, 0], [0, 0, 0.74]])";
  const Case cases[] = {
      {"{" + hh + "}", "2: H1 He2"},
      {"  [{" + hh + "}, {" + hh + R"(, "pbc": [false, false, false], "info": 3})" + "]", "2: H1 He2 | 2: H1 He2"},
      {"[]", ""},
      {R"({"symbols": ["H", "H", "H"], "positions_angstrom": [[0,0,0],[0,0,1]]})",
       "invalid input: JSON symbols/positions length mismatch: 3 symbols, 2 positions"},
      {"{" + hh + R"(, "pbc": [true, true, true]})", "invalid input: periodic JSON atoms data requires cell vectors"},
      {"{" + hh + R"(, "pbc": [true, true]})", "invalid input: invalid length 2, expected an array of length 3 at line 1 column 94"},
      {"{" + hh + R"(, "unpaired": -1})", "invalid input: invalid value: integer `-1`, expected usize at line 1 column 89"},
      {"{" + hh + R"(, "unpaired": 2.5})", "invalid input: invalid type: floating point `2.5`, expected usize at line 1 column 90"},
      {"{" + hh + R"(, "charge": 1, "charge": 2})", "invalid input: duplicate field `charge` at line 1 column 88"},
      {R"({"symbols": ["H"]})", "invalid input: missing field `positions_angstrom` at line 1 column 19"},
      {"{" + hh + R"(, "tags": [1]})", "invalid input: tags length mismatch: got 1, expected 2"},
      {"{" + hh + R"(, "tags": []})", "2: H1 He2"},
      {"{" + hh + R"(, "tags": [3000000000, 1]})", "invalid input: invalid value: integer `3000000000`, expected i32 at line 1 column 94"},
      {"{" + hh + R"(, "site_arrays": {"q": {"Foo": [1, 2]}}})",
       "invalid input: unknown variant `Foo`, expected one of `Integer`, `IntegerVector`, `Real`, `RealVector`, `Vector3`, "
       "`Text`, `TextVector`, `Bool`, `BoolVector` at line 1 column 97"},
      {"{" + hh + R"(, "site_arrays": {"q": {"Real": [1, 2]}, "q": {"Integer": [1, 2]}}})", "2: H1 He2 site:q/Integer"},
      {"{" + hh + "} x", "invalid input: trailing characters at line 1 column 75"},
      {"{" + hh + R"(, "charge": null})", "invalid input: invalid type: null, expected f64 at line 1 column 89"},
      {R"(["Fe"])", "invalid input: invalid type: string \"Fe\", expected struct JsonAtoms at line 1 column 6"},
      {R"([["Fe"]])", "invalid input: invalid length 1, expected struct JsonAtoms with 14 elements at line 1 column 8"},
      {R"([[["Fe"], [[0, 0, 0]], [[2, 0, 0], [0, 2, 0], [0, 0, 2]], [true, true, true]]])", "1: Fe26 cell pbc=TTT"},
      {R"({"symbols": ["Xx"], "positions_angstrom": [[0,0,0]]})", "Unknown element: Xx"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome(c.text, StructureFormat::Json), c.expected) << c.text;
}

TEST(JsonAtoms, RoundTripAndNonFiniteRefusal) {
  auto f = frame_of("2\nLattice=\"4 0 0 0 4 0 1 0 4\" pbc=\"T T F\" Properties=species:S:1:pos:R:3:tags:I:1:charges:R:1:"
                    "labels:S:1:v:R:3:n:I:2:t:S:2:ok:L:1\nH 0.1 0 0 5 0.5 a 1 2 3 4 5 x y T\nO 1 1 1 0 -0.5 _ 0 0 0 6 7 z w F\n",
                    StructureFormat::Extxyz);
  ASSERT_TRUE(f.atoms.set_velocities({Vec3{0.25, 0, 0}, Vec3{0, -1e-5, 0}}));
  f.atoms.structure.charge = -1;
  f.atoms.structure.unpaired_electrons = 2;
  auto text = write_frame_text(f.atoms, nullptr, {}, StructureFormat::Json);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->substr(0, 33), "{\n  \"symbols\": [\n    \"H\",\n    \"O\"");
  auto back = read_json_atoms(*text);
  ASSERT_TRUE(back) << back.error().display();
  const NativeAtoms& g = back->front();
  EXPECT_EQ(g.pbc, f.atoms.pbc);
  EXPECT_EQ(g.tags, f.atoms.tags);
  EXPECT_EQ(g.labels, f.atoms.labels);
  EXPECT_EQ(g.charges, f.atoms.charges);
  EXPECT_EQ(g.velocities, f.atoms.velocities);
  EXPECT_EQ(g.site_arrays, f.atoms.site_arrays);
  EXPECT_EQ(g.structure.charge, -1);
  EXPECT_EQ(g.structure.unpaired_electrons, 2);
  EXPECT_EQ(g.structure.positions, f.atoms.structure.positions);
  std::vector<StructureFrame> two;
  two.push_back(frame_of("1\n\nH 0 0 0\n", StructureFormat::Xyz));
  two.push_back(frame_of("1\n\nO 0 0 0\n", StructureFormat::Xyz));
  auto arr = write_frames_text(two, StructureFormat::Json);
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->substr(0, 20), "[\n  {\n    \"symbols\":");
  EXPECT_EQ(read_outcome(*arr, StructureFormat::Json), "1: H1 | 1: O8");
  EXPECT_EQ(*write_frames_text({}, StructureFormat::Json), "[]");
  f.atoms.structure.charge = std::nan("");
  auto bad = write_frame_text(f.atoms, nullptr, {}, StructureFormat::Json);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "invalid input: cannot write JSON atoms field charge: non-finite float NaN has no JSON form");
}

TEST(Dispatch, FrameRules) {
  auto h = frame_of("1\n\nH 0 0 0\n", StructureFormat::Xyz);
  auto x = frame_of("2\n\nX 0 0 0\nO 0 0 1\n", StructureFormat::Xyz);
  auto cell = frame_of("1\nLattice=\"3 0 0 0 3 0 0 0 3\"\nNa 0 0 0\n", StructureFormat::Extxyz);
  auto copy = [](const StructureFrame& f) { return StructureFrame{f.atoms.clone(), f.symbols, f.info}; };
  struct Case { std::vector<StructureFrame> frames; StructureFormat format; std::string expected_prefix; };
  std::vector<Case> cases;
  cases.push_back({{}, StructureFormat::Xyz, "="});
  cases.push_back({{copy(cell), copy(cell)}, StructureFormat::Cif, "invalid input: cif supports exactly one frame, got 2"});
  cases.push_back({{}, StructureFormat::Poscar, "invalid input: poscar supports exactly one frame, got 0"});
  cases.push_back({{copy(x)}, StructureFormat::Cif, "dummy atoms (X, atomic number 0) cannot be written as cif"});
  cases.push_back({{copy(h)}, StructureFormat::Traj, "invalid input: traj is a binary format and cannot be written to a string"});
  cases.push_back({{copy(h), copy(x)}, StructureFormat::Xyz, "=1\n\nH 0.0000000000000000 0.0000000000000000 0.0000000000000000\n2\n\nX "});
  cases.push_back({{copy(h)}, StructureFormat::Xyz, "=1\nvaltic molecular structure\nH   "});
  for (const auto& c : cases) {
    auto r = write_frames_text(c.frames, c.format);
    const std::string got = r ? "=" + *r : r.error().display();
    EXPECT_EQ(got.substr(0, c.expected_prefix.size()), c.expected_prefix);
  }
  // A symbol list that does not match the atoms is refused, naming the first differing atom.
  auto wrong = copy(x);
  wrong.symbols[1] = "N";
  auto r = write_frames_text(std::span<const StructureFrame>(&wrong, 1), StructureFormat::Xyz);
  EXPECT_EQ(r.error().display(), "invalid input: symbol override at atom 1 is N, expected O or X for an H placeholder");
  EXPECT_EQ(read_outcome("x", StructureFormat::Traj).substr(0, 60), "invalid input: traj is a binary format and cannot be read fr");
}
