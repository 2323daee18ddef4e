#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "zephra/core/molecules.hpp"
#include "zephra/core/units.hpp"

namespace zephra {
namespace {

// Every library entry with its atoms in stored order, a repeat count where several atoms of one
// element follow each other.
constexpr const char* kLibraryListing =
    "PH3 (P H3); P2 (P2); CH3CHO (O C H C H3); H2COH (C O H3); CS (C S); OCHCHO (C2 O H O H); C3H9C (C4 H9); CH3COF (C O F C H3); CH3CH2OCH3 (O C3 H8); HCOOH (O C O H2); HCCl3 (C H Cl3); HOCl (O H Cl); H2 (H2); SH2 (S H2); C2H2 (C2 H2); C4H4NH (H N C4 H4); CH3SCH3 (C S C H6); SiH2_s3B1d (Si H2); CH3SH (C S H4); CH3CO (C2 H3 O); CO (O C); ClF3 (Cl F3); SiH4 (Si H4); C2H6CHOH (O C H2 C2 H6); CH2NHCH2 (C N C H5); isobutene (C2 H2 C H3 C H3); HCO (C O H); bicyclobutane (C4 H6); LiF (Li F); Si (Si); C2H6 (C2 H6); CN (C N); ClNO (Cl N O); S (S); SiF4 (Si F4); H3CNH2 (C N H5); methylenecyclopropane (C4 H6); CH3CH2OH (C2 O H6); F (F); NaCl (Na Cl); CH3Cl (C Cl H3); CH3SiH3 (C Si H6); AlF3 (Al F3); C2H3 (C2 H3); ClF (F Cl); PF3 (P F3); PH2 (P H2); CH3CN (C2 N H3); cyclobutene (C4 H6); CH3ONO (C O H3 N O); SiH3 (Si H3); C3H6_D3h (C3 H6); CO2 (C O2); NO (N O); trans-butane (C4 H10); H2CCHCl (C2 Cl H3); LiH (Li H); NH2 (N H2); CH (C H); CH2OCH2 (C O C H4); C6H6 (C6 H6); CH3CONH2 (O C N C H5); cyclobutane (C4 H8); H2CCHCN (C3 H3 N); butadiene (C4 H6); C (C); H2CO (O C H2); CH3COOH (C O2 H C H3); HCF3 (C H F3); CH3S (C S H3); CS2 (S C S); SiH2_s1A1d (Si H2); C4H4S (S C4 H4); N2H4 (N2 H4); OH (O H); CH3OCH3 (C O C H6); C5H5N (N C5 H5); H2O (O H2); HCl (Cl H); CH2_s1A1d (C H2); CH3CH2SH (C2 S H6); CH3NO2 (C N H3 O2); Cl (Cl); Be (Be); BCl3 (B Cl3); C4H4O (O C4 H4); Al (Al); CH3O (C O H3); CH3OH (C O H4); C3H7Cl (C3 H3 Cl H4); isobutane (C H C H3 C H3 C H3); Na (Na); CCl4 (C Cl4); CH3CH2O (C2 O H5); H2CCHF (C2 F H3); C3H7 (C3 H7); CH3 (C H3); O3 (O3); P (P); C2H4 (C2 H4); NCCN (N C2 N); S2 (S2); AlCl3 (Al Cl3); SiCl4 (Si Cl4); SiO (Si O); C3H4_D2d (C3 H4); H (H); COF2 (O C F2); 2-butyne (C4 H6); C2H5 (C2 H5); BF3 (B F3); N2O (N2 O); F2O (F O F); SO2 (S O2); H2CCl2 (C Cl2 H2); CF3CN (C2 F3 N); HCN (C N H); C2H6NH (C N C H7); OCS (O C S); B (B); ClO (Cl O); C3H8 (C3 H8); HF (F H); O2 (O2); SO (O S); NH (N H); C2F4 (C2 F4); NF3 (N F3); CH2_s3B1d (C H2); CH3CH2Cl (C2 Cl H5); CH3COCl (C2 Cl O H3); NH3 (N H3); C3H9N (N C3 H9); CF4 (C F4); C3H6_Cs (C2 H3 C H3); Si2H6 (Si2 H6); HCOOCH3 (C O2 H C H3); O (O); CCH (C2 H); N (N); Si2 (Si2); C2H6SO (S O C2 H6); C5H8 (C5 H8); H2CF2 (C F2 H2); Li2 (Li2); CH2SCH2 (C S C H4); C2Cl4 (C2 Cl4); C3H4_C3v (C3 H4); CH3COCH3 (O C3 H6); F2 (F2); CH4 (C H4); SH (S H); H2CCO (C2 H2 O); CH3CH2NH2 (C2 N H7); Li (Li); N2 (N2); Cl2 (Cl2); H2O2 (O2 H2); Na2 (Na2); BeH (Be H); C3H4_C2v (C3 H4); NO2 (N O2); Be2 (Be2); C7NH5 (C7 N H5); BDA (C6 H4 N2 H4); biphenyl (C6 H5 C6 H5); C60 (C60)";

std::string composition_of(const MoleculeTemplate& m) {
  std::string out;
  std::size_t i = 0;
  while (i < m.atoms.size()) {
    std::size_t j = i;
    while (j < m.atoms.size() && m.atoms[j].symbol == m.atoms[i].symbol) ++j;
    if (!out.empty()) out += " ";
    out += std::string(m.atoms[i].symbol);
    if (j - i > 1) out += std::to_string(j - i);
    i = j;
  }
  return out;
}

TEST(MoleculeLibrary, NamesOrderAndCompositions) {
  std::vector<std::pair<std::string, std::string>> expected;
  std::string listing = kLibraryListing;
  std::size_t pos = 0;
  while (pos < listing.size()) {
    const std::size_t open = listing.find(" (", pos), close = listing.find(')', open);
    expected.emplace_back(listing.substr(pos, open - pos), listing.substr(open + 2, close - open - 2));
    pos = close + 1;
    if (listing.compare(pos, 2, "; ") == 0) pos += 2;
  }
  const auto library = molecule_library();
  ASSERT_EQ(expected.size(), 167u);
  ASSERT_EQ(library.size(), expected.size());
  std::size_t atoms = 0;
  for (std::size_t i = 0; i < library.size(); ++i) {
    EXPECT_EQ(library[i].name, expected[i].first);
    EXPECT_EQ(composition_of(library[i]), expected[i].second) << expected[i].first;
    atoms += library[i].atoms.size();
  }
  EXPECT_EQ(atoms, 973u);

  const auto names = list_molecule_names();
  ASSERT_EQ(names.size(), 174u);
  EXPECT_EQ(names[0], "PH3");
  EXPECT_EQ(std::vector<std::string>(names.end() - 8, names.end()),
            (std::vector<std::string>{"C60", "C7H8", "C6H6O", "C6H7N", "C10H8", "C8H10N4O2", "C9H8O4", "C8H9NO2"}));
  EXPECT_EQ(list_molecule_names(), names);
}

TEST(MoleculeLibrary, GivenGeometriesAreStoredExactly) {
  struct Atom {
    const char* symbol;
    double x, y, z;
  };
  const std::pair<const char*, std::vector<Atom>> cases[] = {
      {"H", {{"H", 0.0, 0.0, 0.0}}},
      {"H2O", {{"O", 0.0, 0.0, 0.119262}, {"H", 0.0, 0.763239, -0.477047}, {"H", 0.0, -0.763239, -0.477047}}},
      {"CO2", {{"C", 0.0, 0.0, 0.0}, {"O", 0.0, 0.0, 1.178658}, {"O", 0.0, 0.0, -1.178658}}},
      {"CH4",
       {{"C", 0.0, 0.0, 0.0},
        {"H", 0.629118, 0.629118, 0.629118},
        {"H", -0.629118, -0.629118, 0.629118},
        {"H", 0.629118, -0.629118, -0.629118},
        {"H", -0.629118, 0.629118, -0.629118}}},
  };
  for (const auto& [name, atoms] : cases) {
    auto m = find_molecule(name);
    ASSERT_TRUE(m) << name;
    ASSERT_EQ(m->atoms.size(), atoms.size());
    for (std::size_t i = 0; i < atoms.size(); ++i) {
      EXPECT_EQ(m->atoms[i].symbol, atoms[i].symbol);
      EXPECT_EQ(m->atoms[i].x, atoms[i].x);
      EXPECT_EQ(m->atoms[i].y, atoms[i].y);
      EXPECT_EQ(m->atoms[i].z, atoms[i].z);
    }
  }
}

TEST(MoleculeLibrary, LookupByExactNameAliasAndExtraName) {
  const std::pair<const char*, const char*> found[] = {
      {"H2O", "H2O"},       {"Water", "H2O"},       {"WATER", "H2O"},          {"water", "H2O"},
      {"c2h6o", "CH3CH2OH"}, {"C2H6O", "CH3CH2OH"}, {"Methyl-Benzene", "C7H8"}, {"toluene", "C7H8"},
      {"c7h8", "C7H8"},     {"Buckminster fullerene", "C60"}, {"1,3,7-Trimethylxanthine", "C8H10N4O2"},
      {"137trimethylxanthine", "C8H10N4O2"}, {"Acetylsalicylic acid", "C9H8O4"}, {"paracetamol", "C8H9NO2"},
      {"hydrogen atom", "H"}, {"hydrogen", "H2"},
  };
  for (const auto& [query, name] : found) {
    auto m = find_molecule(query);
    ASSERT_TRUE(m) << query;
    EXPECT_EQ(m->name, name) << query;
  }
  auto missing = find_molecule("h2o");
  ASSERT_FALSE(missing);
  const std::string message = missing.error().display();
  EXPECT_EQ(message.rfind("invalid input: unknown molecule 'h2o'. Supported names: PH3, P2, CH3CHO, ", 0), 0u);
  EXPECT_EQ(message.substr(message.size() - 17), ", C9H8O4, C8H9NO2");
  EXPECT_EQ(normalize_molecule_name(" 1,3,7-Tri_methyl\xc3\xa9X"), "137trimethylx");
}

TEST(MoleculeLibrary, BuiltRecordsAndExtraGeometries) {
  auto water = molecule_from_template(*find_molecule("H2O"));
  ASSERT_TRUE(water);
  EXPECT_FALSE(water->structure.lattice);
  EXPECT_EQ(water->structure.periodic_dimensions, 0);
  EXPECT_EQ(water->structure.atomic_numbers, (std::vector<std::uint8_t>{8, 1, 1}));
  EXPECT_EQ(water->structure.positions[1][1], 0.763239 * units::kAngstromToBohr);
  EXPECT_NEAR(water->structure.positions[1][1] * units::kBohrToAngstrom, 0.763239, 1e-15);

  // The generated extra molecules: listed composition, and chemically sound distances (no two
  // atoms closer than 0.9 Å, every hydrogen bonded to exactly one heavy atom within 1.15 Å).
  const std::pair<const char*, const char*> extras[] = {
      {"C7H8", "C7 H8"},        {"C6H6O", "O C6 H6"},         {"C6H7N", "N C6 H7"},
      {"C10H8", "C10 H8"},      {"C8H10N4O2", "O2 N4 C8 H10"}, {"C9H8O4", "O4 C9 H8"},
      {"C8H9NO2", "O2 N C8 H9"},
  };
  for (const auto& [name, composition] : extras) {
    auto m = find_molecule(name);
    ASSERT_TRUE(m);
    EXPECT_EQ(composition_of(*m), composition);
    auto built = molecule_from_template(*m);
    ASSERT_TRUE(built);
    const auto& r = built->structure.positions;
    for (std::size_t i = 0; i < r.size(); ++i) {
      int heavy_neighbours = 0;
      for (std::size_t j = 0; j < r.size(); ++j) {
        if (i == j) continue;
        const double d = norm(r[i] - r[j]) * units::kBohrToAngstrom;
        EXPECT_GT(d, 0.9) << name;
        if (m->atoms[i].symbol == "H" && m->atoms[j].symbol != "H" && d < 1.15) ++heavy_neighbours;
      }
      if (m->atoms[i].symbol == "H") {
        EXPECT_EQ(heavy_neighbours, 1) << name << " atom " << i;
      }
    }
  }
}

}  // namespace
}  // namespace zephra
