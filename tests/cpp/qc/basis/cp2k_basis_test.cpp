#include <gtest/gtest.h>

#include <cmath>

#include "bse_test_files.hpp"
#include "zephra/qc/basis/cp2k.hpp"

using namespace zephra::qc;

namespace {
std::string error_of(const auto& r) { return r ? std::string("ok") : r.error().message; }
}  // namespace

TEST(Cp2kBasis, EmbeddedLookups) {
  auto h = cp2k_basis_lines("gth-dzvp", "H");
  ASSERT_TRUE(h) << h.error().message;
  EXPECT_EQ(h->front(), "H DZVP-GTH");
  EXPECT_EQ((*h)[1], "2");
  for (const auto& line : *h) EXPECT_EQ(line.find('#'), std::string::npos);

  auto fe = cp2k_basis_lines("DZVP-MOLOPT-SR-GTH", "Fe");
  ASSERT_TRUE(fe) << fe.error().message;
  EXPECT_EQ(fe->front(), "Fe DZVP-MOLOPT-SR-GTH DZVP-MOLOPT-SR-GTH-q16");
  EXPECT_EQ(cp2k_basis_lines("DZVP-MOLOPT-SR-GTH-q16", "Fe").value(), *fe);

  auto q1 = cp2k_basis_lines("TZVP-MOLOPT-GGA-GTH-q1", "H");
  ASSERT_TRUE(q1) << q1.error().message;
  EXPECT_EQ(q1->front(), "H TZVP-MOLOPT-PBE-GTH-q1 TZVP-MOLOPT-GGA-GTH-q1");
  EXPECT_EQ(cp2k_basis_lines("TZVP-MOLOPT-GGA-GTH", "H").value(), *q1);

  EXPECT_EQ(error_of(cp2k_basis_lines("SZV-GTH", "Rn")), "SZV-GTH for Rn not found in files GTH_BASIS_SETS, BASIS_KALVORN.");
  EXPECT_EQ(error_of(cp2k_basis_lines("mybasis", "H")), "Unknown qc GTH basis format or basis name mybasis");
  EXPECT_EQ(error_of(cp2k_basis_lines("gth-dzvp", "Xx")), "Basis for Xx not found in /__qc_gth__/basis/gth-dzvp.dat");
  // A family file that no package ships is an entry with one comment line: "not found", no read error.
  EXPECT_EQ(error_of(cp2k_basis_lines("gth-cc-dzvp", "H")), "Basis for H not found in /__qc_gth__/basis/gth-cc-dzvp.dat");
  EXPECT_EQ(error_of(cp2k_basis_lines("FOO-MOLOPT-X", "H")), "MOLOPT basis set FOO-MOLOPT-X is not available in the built-in database.");
  for (const char* experimental : {"DZVP-MOLOPT-SCAN-GTH", "GTH-SCAN-DZVP"}) {
    auto e = cp2k_basis_lines(experimental, "H");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message.substr(0, 10), "qc basis \"") << e.error().message;
    EXPECT_NE(e.error().message.find("experimental"), std::string::npos);
  }
}

TEST(Cp2kBasis, TextInPlaceOfAName) {
  const std::string two = "#BASIS SET\nH DZVP-GTH  # hydrogen\n 1\n 1 0 0 1 1\n 1.0 1.0\n  #BASIS SET\nO DZVP-GTH\n 1\nEND\n";
  auto o = cp2k_basis_lines(two, "O");
  ASSERT_TRUE(o);
  EXPECT_EQ(*o, (std::vector<std::string>{"O DZVP-GTH", "1"}));
  const std::string one = "H DZVP-GTH\n1\nO DZVP-GTH\n1\n";
  EXPECT_EQ(error_of(cp2k_basis_lines(one, "O")), "Basis not found for O");
  EXPECT_EQ(cp2k_basis_lines(one, "H")->size(), 4u);
  EXPECT_EQ(error_of(cp2k_basis_lines("H plain\n1\n", "H")), "Unknown qc GTH basis format or basis name H plain\n1\n");
}

TEST(Cp2kBasis, NumberAndBlockReaders) {
  EXPECT_EQ(parse_cp2k_int("+12").value(), 12);
  EXPECT_EQ(error_of(parse_cp2k_int("1 2")), "Failed to parse integer \"1 2\"");
  EXPECT_EQ(error_of(parse_cp2k_int("2147483648")), "Failed to parse integer \"2147483648\"");
  EXPECT_EQ(parse_cp2k_float("-1.5e-3").value(), -1.5e-3);
  EXPECT_EQ(error_of(parse_cp2k_float("1.0D+00")), "Failed to parse float \"1.0D+00\"");
  struct Case {
    int l;
    std::vector<std::vector<double>> rows;
    const char* message;
  };
  const Case cases[] = {
      {-1, {}, "qc CP2K basis angular momentum must be non-negative, got -1"},
      {0, {}, "qc CP2K basis shell requires at least one primitive row"},
      {0, {{1.0}}, "qc CP2K basis primitive row must contain exponent and coefficient"},
      {0, {{1.0, 1.0}, {1.0}}, "qc CP2K basis rows must have consistent contraction width"},
      {0, {{1.0, 1.0}, {INFINITY, 1.0}}, "qc CP2K basis rows must be finite"},
      {1, {{1.0, 1.0, 2.0}}, "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(Cp2kShellBlock::create(c.l, c.rows)), c.message);
}

TEST(Cp2kBasis, DataFileReader) {
  EXPECT_EQ(error_of(read_cp2k_data_file("/__qc_gth__/pseudo/NOPE", kGthPseudoRoot, "pseudo", "pseudo")),
            "qc embedded CP2K pseudo file pseudo/NOPE could not be read: no entry named 'pseudo/NOPE' in the ZIP archive");
  EXPECT_EQ(error_of(read_cp2k_data_file("/nonexistent/x", kGthPseudoRoot, "pseudo", "pseudo")),
            "qc CP2K pseudo file /nonexistent/x could not be read: No such file or directory (os error 2)");
  EXPECT_TRUE(read_cp2k_data_file("/__qc_gth__//basis/./BASIS_MOLOPT", kGthBasisRoot, "basis", "basis"));
  EXPECT_EQ(error_of(read_cp2k_data_file("/__qc_gth__/basis/../basis/BASIS_MOLOPT", kGthBasisRoot, "basis", "basis")),
            "qc embedded CP2K basis file basis/../basis/BASIS_MOLOPT could not be read: no entry named "
            "'basis/../basis/BASIS_MOLOPT' in the ZIP archive");
  auto molopt = read_cp2k_data_file("/__qc_gth__/basis/BASIS_MOLOPT_UZH", kGthBasisRoot, "basis", "basis");
  ASSERT_TRUE(molopt);
  EXPECT_EQ(molopt->size(), 1565598u);
}
