#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "bse_test_files.hpp"
#include "zephra/qc/basis/cp2k.hpp"

using namespace zephra::qc;

namespace {
std::string error_of(const auto& r) { return r ? std::string("ok") : r.error().message; }

void expect_oxygen_pbe(const GthPseudopotential& p) {
  EXPECT_EQ(p.nelecs, (std::vector<std::int32_t>{2, 4}));
  EXPECT_EQ(p.rloc, 0.24455430);
  EXPECT_EQ(p.nexp, 2u);
  EXPECT_EQ(p.cexp, (std::vector<double>{-16.66721480, 2.48731132}));
  ASSERT_EQ(p.projectors.size(), 2u);
  EXPECT_EQ(p.projectors[0].rl, 0.22095592);
  EXPECT_EQ(p.projectors[0].hl, (std::vector<std::vector<double>>{{18.33745811}}));
  EXPECT_EQ(p.projectors[1].rl, 0.21133247);
  EXPECT_TRUE(p.projectors[1].hl.empty());
}

const char* kCarbon =
    "#PSEUDOPOTENTIAL\nC GTH-PBE-q4 GTH-PBE\n2 2\n0.33847124 2 -8.80367398 1.33921085\n2\n0.30257575 1 9.62248665\n"
    "0.29150694 0\n";

}  // namespace

TEST(GthPseudo, OxygenPbeByEveryRoad) {
  for (const char* request : {"gth-pbe", "GTH-PBE", "gth_pbe", "GTH PBE", "gth-pbe-q6", "GTH-PBE-q6"}) {
    auto p = load_gth_pseudopotential(request, "O");
    ASSERT_TRUE(p) << request << ": " << p.error().message;
    expect_oxygen_pbe(*p);
  }
  auto lda = load_gth_pseudopotential("gth-lda", "O");
  auto pade = load_gth_pseudopotential("gth-pade", "O");
  ASSERT_TRUE(lda && pade);
  EXPECT_EQ(*lda, *pade);
  // The symbol's non-letters are dropped; "H" never selects a "He" block.
  EXPECT_EQ(load_gth_pseudopotential("gth-pbe", " O1").value(), load_gth_pseudopotential("gth-pbe", "O").value());
  EXPECT_EQ(load_gth_pseudopotential("gth-pbe", "H")->nelecs, (std::vector<std::int32_t>{1}));
  EXPECT_EQ(load_gth_pseudopotential("GTH-PBE-q1", "H")->nelecs, (std::vector<std::int32_t>{1}));
}

TEST(GthPseudo, Failures) {
  EXPECT_EQ(error_of(load_gth_pseudopotential("GTH-PBE-q99", "O")),
            "GTH-PBE-q99 for O not found in files "
            "GTH_POTENTIALS,POTENTIAL_UZH,LnPP1_POTENTIALS,LnPP2_POTENTIALS,AcPP1_POTENTIALS,AcPP2_POTENTIALS.");
  EXPECT_EQ(error_of(load_gth_pseudopotential("gth-pbe-q99", "O")), "Pseudopotential for O in /__qc_gth__/pseudo/gth-pbe.dat");
  EXPECT_EQ(error_of(load_gth_pseudopotential("gth-hf-rev", "O")), "Pseudopotential for O in /__qc_gth__/pseudo/gth-hf-rev.dat");
  EXPECT_EQ(error_of(load_gth_pseudopotential("gth-foo", "O")), "Unknown pseudo format or pseudo name");
  EXPECT_EQ(error_of(load_gth_pseudopotential("", "O")), "Unknown pseudo format or pseudo name");
  auto scan = load_gth_pseudopotential("GTH-SCAN-q4", "C");
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().message.substr(0, 26), "qc pseudopotential \"GTH-SC");
  // "GTH-PBESol-q3" has small letters between "GTH-" and "-q": the family road.
  EXPECT_EQ(error_of(load_gth_pseudopotential("GTH-PBESol-q3", "Xx")), "Pseudopotential for Xx in /__qc_gth__/pseudo/gth-pbesol.dat");
}

TEST(GthPseudo, InlineText) {
  auto c = load_gth_pseudopotential(kCarbon, "C");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->nelecs, (std::vector<std::int32_t>{2, 2}));
  EXPECT_EQ(c->rloc, 0.33847124);
  EXPECT_EQ(c->cexp, (std::vector<double>{-8.80367398, 1.33921085}));
  ASSERT_EQ(c->projectors.size(), 2u);
  EXPECT_EQ(c->projectors[0].hl, (std::vector<std::vector<double>>{{9.62248665}}));
  EXPECT_TRUE(c->projectors[1].hl.empty());
  // No nitrogen block: the whole text is one entry, so the carbon data come back.
  EXPECT_EQ(load_gth_pseudopotential(kCarbon, "N").value(), *c);
}

TEST(GthPseudo, EntryParsing) {
  auto parse = [](std::vector<std::string> lines) { return parse_gth_pseudo_lines(lines); };
  const std::string h = "X GTH-X";
  auto two = parse({h, "2 4", "0.2 0", "1", "0.17605938 2 28.17737082 0.83365601", "-1.07624528"});
  ASSERT_TRUE(two) << two.error().message;
  EXPECT_EQ(two->projectors[0].hl,
            (std::vector<std::vector<double>>{{28.17737082, 0.83365601}, {0.83365601, -1.07624528}}));
  EXPECT_EQ(parse({h, "1", "0.2 0", "0"})->projectors.size(), 0u);
  struct Case {
    std::vector<std::string> lines;
    const char* message;
  };
  const Case cases[] = {
      {{h}, "Not pseudo potential data"},
      {{h, "2 4"}, "Not pseudo potential data"},
      {{h, "2 4", "0.2"}, "Not pseudo potential data"},
      {{h, "2 4", "0.2 0"}, "Not pseudo potential data"},
      {{h, "2 x", "0.2 0", "0"}, "Failed to parse integer \"x\""},
      {{h, "2 4", "0.2 -1", "0"}, "Failed to parse unsigned integer \"-1\""},
      {{h, "2 4", "0.2 0", "1 1"}, "Failed to parse unsigned integer \"1 1\""},
      {{h, "2 4", "0.2 0", "1"}, "Pseudo potential data incomplete"},
      {{h, "2 4", "0.2 0", "1", "0.3"}, "Pseudo potential data incomplete"},
      {{h, "2 4", "0.2 0", "1", "0.3 2 1.0 2.0"}, "Pseudo potential data incomplete"},
      {{h, "2 4", "0.2 0", "1", "0.3 2 1.0", "2.0"}, "Pseudo potential data incomplete: got 2 upper-triangular h values for nl 2, expected 3"},
      {{h, "2 4", "0.2 0", "1", "0.3 18446744073709551615"}, "Pseudo potential data incomplete"},
      {{h, "2 4", "0.2 3 -4.1 0.7", "0"}, "qc GTH pseudo cexp length 2 does not match nexp 3"},
      {{h, "0 0", "0.2 0", "0"}, "qc GTH pseudo ionic electron count must be positive"},
      {{h, "2 -1", "0.2 0", "0"}, "qc GTH pseudo nelecs must contain non-negative channel counts"},
      {{h, "2 4", "0 0", "0"}, "qc GTH pseudo rloc must be positive and finite, got 0"},
      {{h, "2 4", "0.2 1 nan", "0"}, "qc GTH pseudo cexp entries must be finite"},
      {{h, "2 4", "0.2 0", "1", "-0.3 0"}, "qc GTH projector rl must be positive and finite, got -0.3"},
      {{h, "2 4", "0.2 0", "1", "0.3 1 inf"}, "qc GTH projector hl entries must be finite"},
      {{h, "2 4", "0.2 0", "1", "0.3 1 1.0D0"}, "Failed to parse float \"1.0D0\""},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(parse(c.lines)), c.message) << c.lines.back();

  const std::vector<std::string> blocks = split_pseudo_blocks(
      "# comments\n#PSEUDOPOTENTIAL\nLi GTH2-HF-q1\n1\n#PSEUDOPOTENTIAL\nLi GTH2-HF-q3 GTH2-HF\n3\nEND x\n0.4 0\n0\n");
  ASSERT_EQ(blocks.size(), 3u);
  auto li = find_pseudo_block(blocks, "Li", std::nullopt);
  ASSERT_TRUE(li);
  EXPECT_EQ(*li, (std::vector<std::string>{"Li GTH2-HF-q3 GTH2-HF", "3", "0.4 0", "0"}));
  EXPECT_EQ(find_pseudo_block(blocks, "Li", std::string_view("q1"))->front(), "Li GTH2-HF-q1");
  EXPECT_TRUE(is_pseudo_header_line("O  GTH-PBE-q6 GTH-GGA-q6"));
  EXPECT_TRUE(is_pseudo_header_line("H ALLELECTRON ALL"));
  EXPECT_FALSE(is_pseudo_header_line("0.2 GTH"));
  EXPECT_FALSE(is_pseudo_header_line("O"));
}

TEST(GthPseudo, FilesOnDisk) {
  BseTempDir dir;
  const std::string path = dir.write("pots.dat", kCarbon);
  EXPECT_EQ(load_gth_pseudopotential(path, "C")->nelecs, (std::vector<std::int32_t>{2, 2}));
  EXPECT_EQ(error_of(load_gth_pseudopotential(path, "N")), "Pseudopotential for N in " + path);
  // A file named like an embedded family in the working directory does not shadow the family.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.root());
  dir.write("gth-pbe", kCarbon);
  dir.write("my-pots", kCarbon);
  auto o = load_gth_pseudopotential("gth-pbe", "O");
  // A bare name that no embedded set knows is still read as a file.
  auto mine = load_gth_pseudopotential("my-pots", "C");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(mine) << mine.error().message;
  EXPECT_EQ(mine->nelecs, (std::vector<std::int32_t>{2, 2}));
  ASSERT_TRUE(o) << o.error().message;
  expect_oxygen_pbe(*o);
}
