#include <gtest/gtest.h>

#include "zephra/qc/basis/basis_names.hpp"

using namespace zephra::qc;

TEST(BasisNames, Keys) {
  EXPECT_EQ(basis_name_key("def2-SV(P)"), "def2sv(p)");
  EXPECT_EQ(basis_name_key("Cc-pVTZ"), "ccpvtz");
  EXPECT_EQ(basis_name_key("STO_3G"), "sto3g");
  EXPECT_EQ(basis_name_key("def2 svp\t\n"), "def2svp");
  // Vertical tab stays; full Unicode lower-case mapping (dotted capital I becomes two scalars).
  EXPECT_EQ(basis_name_key("A\vB"), "a\vb");
  EXPECT_EQ(basis_name_key("\xC4\xB0" "X"), "i\xCC\x87x");
  EXPECT_EQ(basis_name_key("\xCE\xA3"), "\xCF\x83");
  EXPECT_EQ(basis_family_key("GTH_DZVP"), "gthdzvp");
  EXPECT_EQ(basis_family_key("gth dzvp"), "gthdzvp");
  EXPECT_EQ(basis_family_key("def2-SV(P)+*\xC3\xA9"), "def2svp");
}

TEST(BasisNames, RoadAndGthTests) {
  struct Case {
    const char* name;
    bool cp2k;
    bool gth;
  };
  const Case cases[] = {
      {"DZVP-MOLOPT-PBE-GTH-q1", true, true}, {"SVP-MOLOPT-PBE-ae", true, false},
      {"TZV2P-MOLOPT-SCAN-GTH", true, true},  {"ccGRB-D-q4", true, false},
      {"def2-SVP", false, false},             {"gth-dzvp", true, true},
      {"GTH_DZVP", true, true},               {"DZVP-MOLOPT-SR-GTH", true, true},
      {"x-ae", true, false},                  {"ae", false, false},
      {"a-ae-b", true, false},                {"minao", false, false},
      {"dzvp-molopt-gth", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_cp2k_basis_name(c.name), c.cp2k) << c.name;
    EXPECT_EQ(is_gth_basis_name(c.name), c.gth) << c.name;
  }
  EXPECT_EQ(molopt_canonical_name("gthtzv2pmoloptpbe0"), "TZV2P-MOLOPT-PBE0-GTH");
  EXPECT_EQ(molopt_canonical_name("dzvpmoloptsrgth"), std::nullopt);
  EXPECT_EQ(gth_basis_file_name("gthtzv2pmoloptmno"), "gth-tzv2p-molopt-mn-o.dat");
  EXPECT_EQ(molopt_canonical_name(""), std::nullopt);
}

TEST(BasisNames, ValenceSuffix) {
  EXPECT_EQ(valence_suffix("DZVP-MOLOPT-SR-GTH-q6"), 6);
  EXPECT_EQ(valence_suffix("BASIS-Q12"), 12);
  EXPECT_EQ(valence_suffix("X-q6-Y"), std::nullopt);
  EXPECT_EQ(valence_suffix("q5"), std::nullopt);
  EXPECT_EQ(valence_suffix("-q"), std::nullopt);
  EXPECT_EQ(valence_suffix("A-q"), std::nullopt);
  EXPECT_EQ(valence_suffix("A-q99999999999"), std::nullopt);
}

TEST(BasisNames, HeaderMatches) {
  const char* header = "Fe DZVP-MOLOPT-SR-GTH DZVP-MOLOPT-SR-GTH-q16";
  EXPECT_TRUE(basis_header_matches(header, "Fe", "DZVP-MOLOPT-SR-GTH"));
  EXPECT_TRUE(basis_header_matches(header, "Fe", "DZVP-MOLOPT-SR-GTH-q16"));
  EXPECT_FALSE(basis_header_matches(header, "F", "DZVP-MOLOPT-SR-GTH"));
  EXPECT_TRUE(basis_header_matches("H DZVP-MOLOPT-GTH-q1", "H", "DZVP-MOLOPT-GTH"));
  EXPECT_FALSE(basis_header_matches("H DZVP-MOLOPT-GTH-q1", "H", "DZVP-MOLOPT-GTH-q6"));
  EXPECT_FALSE(basis_header_matches("H DZVP-MOLOPT-GTH-Q1", "H", "DZVP-MOLOPT-GTH"));
  EXPECT_FALSE(basis_header_matches("H DZVP-MOLOPT-GTH-q", "H", "DZVP-MOLOPT-GTH"));
}

TEST(BasisNames, PbeFamilyCheck) {
  const std::pair<const char*, PbeFamily> ok[] = {{"pbe", PbeFamily::Pbe},       {"PBE", PbeFamily::Pbe},
                                                  {"pbe-sol", PbeFamily::PbeSol}, {"PBEsol", PbeFamily::PbeSol},
                                                  {"revPBE", PbeFamily::RevPbe},  {"rev_pbe", PbeFamily::RevPbe},
                                                  {"PBE_R", PbeFamily::RevPbe}};
  for (const auto& [name, family] : ok) EXPECT_EQ(check_pbe_family_xc(name).value(), family) << name;
  auto e = check_pbe_family_xc("pbe0");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, zephra::EngineError::Kind::Unsupported);
  EXPECT_EQ(e.error().message, "qc molecular PBE-family GGA supports PBE, PBEsol, or revPBE; got pbe0");
}
