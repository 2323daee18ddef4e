#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "zephra/settings/electronic_spectrum.hpp"
#include "zephra/settings/xc_family.hpp"

namespace zephra {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

SpectrumArray arr(std::uint64_t ns, std::uint64_t nk, std::uint64_t nb, std::vector<double> v) { return {{ns, nk, nb}, std::move(v)}; }

std::string failure(const CalcResult<EigenSpectrum>& r) { return r ? std::string("ok") : r.error().display(); }

TEST(ElectronicSpectrum, RefusesBadArraysInOrder) {
  struct Case {
    const char* what;
    SpectrumArray eig;
    std::optional<SpectrumArray> occ;
    std::vector<double> weights;
    const char* message;
  };
  const Case cases[] = {
      {"no spin", arr(0, 1, 1, {}), std::nullopt, {}, "invalid input: eigenvalue spectrum requires at least one spin channel"},
      {"no kpoint", arr(1, 0, 1, {}), std::nullopt, {}, "invalid input: eigenvalue spectrum requires at least one k-point"},
      {"no band", arr(1, 1, 0, {}), std::nullopt, {1.0}, "invalid input: eigenvalue spectrum requires at least one band"},
      {"weights", arr(1, 2, 1, {0, 0}), std::nullopt, {1.0}, "invalid input: k-point weight count 1 does not match k-point count 2"},
      {"negative weight", arr(1, 1, 1, {0}), std::nullopt, {-1e-300}, "invalid input: k-point weights must be finite and non-negative"},
      {"nan weight", arr(1, 1, 1, {0}), std::nullopt, {kNan}, "invalid input: k-point weights must be finite and non-negative"},
      {"inf weight before bad level", arr(1, 1, 1, {kNan}), std::nullopt, {kInf},
       "invalid input: k-point weights must be finite and non-negative"},
      {"nan level", arr(1, 1, 2, {0, kNan}), std::nullopt, {1.0}, "invalid input: eigenvalue spectrum contains non-finite eigenvalues"},
      {"inf level", arr(1, 1, 1, {-kInf}), std::nullopt, {1.0}, "invalid input: eigenvalue spectrum contains non-finite eigenvalues"},
      {"occupation shape", arr(1, 1, 5, {0, 1, 2, 3, 4}), arr(1, 1, 4, {2, 2, 0, 0}), {1.0},
       "invalid occupation"},
      {"occupation nan", arr(1, 1, 2, {0, 1}), arr(1, 1, 2, {2, kNan}), {1.0}, "invalid input: occupation array contains non-finite values"},
      {"short buffer", arr(1, 1, 3, {0, 1}), std::nullopt, {1.0}, "invalid input: eigenvalue buffer of 2 values does not match shape [1, 1, 3]"},
  };
  for (const Case& c : cases) {
    std::string want = c.message;
    if (want == "invalid occupation") want = "invalid input: occupation shape [1, 1, 4] does not match eigenvalue shape [1, 1, 5]";
    EXPECT_EQ(failure(build_eigen_spectrum(c.eig, c.occ, c.weights)), want) << c.what;
  }
}

TEST(ElectronicSpectrum, FermiLevelFromTheFrontierStates) {
  struct Case {
    const char* what;
    SpectrumArray eig;
    std::optional<SpectrumArray> occ;
    double fermi;
  };
  const Case cases[] = {
      {"restricted gap: midway", arr(1, 1, 4, {-7.0, -3.0, 1.0, 4.0}), arr(1, 1, 4, {2, 2, 0, 0}), -1.0},
      {"all occupied: highest level", arr(1, 1, 3, {-7.0, -3.0, -2.5}), arr(1, 1, 3, {2, 2, 2}), -2.5},
      {"none occupied: lowest level", arr(1, 1, 3, {-1.0, 3.0, -2.0}), arr(1, 1, 3, {0, 0, 0}), -2.0},
      {"occupation at the threshold is empty", arr(1, 1, 2, {-1.0, 0.5}), arr(1, 1, 2, {2, 1e-12}), -0.25},
      {"tiny occupation above threshold counts", arr(1, 1, 2, {-1.0, 0.5}), arr(1, 1, 2, {2, 2e-12}), 0.5},
      {"no occupations: sign of energy", arr(1, 1, 3, {-4.0, -0.5, 2.5}), std::nullopt, 1.0},
      {"no occupations: 1e-12 eV is occupied", arr(1, 1, 2, {1e-12, 3.0}), std::nullopt, (1e-12 + 3.0) / 2.0},
      {"no occupations: 2e-12 eV is empty", arr(1, 1, 2, {-2.0, 2e-12}), std::nullopt, (-2.0 + 2e-12) / 2.0},
      {"unrestricted, two kpoints", arr(2, 2, 2, {-5, -1, -4, 0.5, -6, -2, -3, 2}), arr(2, 2, 2, {1, 0, 1, 0, 1, 1, 1, 0}), -1.5},
  };
  for (const Case& c : cases) {
    auto s = build_eigen_spectrum(c.eig, c.occ, std::vector<double>(c.eig.shape[1], 1.0 / static_cast<double>(c.eig.shape[1])));
    ASSERT_TRUE(s) << c.what << ": " << s.error().display();
    EXPECT_DOUBLE_EQ(s->fermi_level_ev, c.fermi) << c.what;
  }
}

TEST(ElectronicSpectrum, DegenerateFrontierTakesTheFirstState) {
  // Two degenerate highest occupied levels in different spin channels; two degenerate empty levels.
  const SpectrumArray eig = arr(2, 1, 2, {-1.0, 2.0, -1.0, 2.0});
  const SpectrumArray occ = arr(2, 1, 2, {1, 0, 1, 0});
  FrontierOrbitals f = find_frontier_orbitals(eig, occ);
  ASSERT_TRUE(f.highest_occupied && f.lowest_empty);
  EXPECT_EQ(f.highest_occupied->spin, 0u);
  EXPECT_EQ(f.highest_occupied->band, 0u);
  EXPECT_TRUE(f.highest_occupied->by_occupation);
  EXPECT_EQ(f.highest_occupied->occupation, std::optional<double>(1.0));
  EXPECT_EQ(f.lowest_empty->spin, 0u);
  EXPECT_EQ(f.lowest_empty->band, 1u);
  FrontierOrbitals g = find_frontier_orbitals(eig, std::nullopt);
  EXPECT_FALSE(g.highest_occupied->by_occupation);
  EXPECT_FALSE(g.highest_occupied->occupation);
}

TEST(ElectronicSpectrum, NegativeZeroWeightIsAZeroWeight) {
  auto s = build_eigen_spectrum(arr(1, 2, 1, {-1.0, -2.0}), arr(1, 2, 1, {2, 2}), {-0.0, 1.0});
  ASSERT_TRUE(s);
  EXPECT_DOUBLE_EQ(spectrum_electron_count(*s).value(), 2.0);
}

TEST(ElectronicSpectrum, ElectronCountAndOccupationRows) {
  // Two k-points weighted 1/4 and 3/4, two spin channels.
  auto s = build_eigen_spectrum(arr(2, 2, 3, {-5, -1, 2, -4, -0.5, 3, -5, -1, 2, -4, -0.5, 3}),
                                arr(2, 2, 3, {1, 1, 0, 1, 0.5, 0, 1, 0.25, 0, 1, 0, 0}), {0.25, 0.75});
  ASSERT_TRUE(s);
  // spin 0: 0.25*2 + 0.75*1.5; spin 1: 0.25*1.25 + 0.75*1
  EXPECT_DOUBLE_EQ(spectrum_electron_count(*s).value(), 0.5 + 1.125 + 0.3125 + 0.75);
  EXPECT_DOUBLE_EQ(*s->electron_count, 0.5 + 1.125 + 0.3125 + 0.75);
  EXPECT_EQ(occupation_numbers_row(*s, 1, 0).value(), (std::vector<double>{1, 0.5, 0}));
  EXPECT_EQ(occupation_numbers_row(*s, 0, 1).value(), (std::vector<double>{1, 0.25, 0}));
  EXPECT_EQ(occupation_numbers_row(*s, 2, 0).error().display(), "invalid input: occupation indices out of bounds: spin=0, kpoint=2");
  EXPECT_EQ(occupation_numbers_row(*s, 0, 2).error().display(), "invalid input: occupation indices out of bounds: spin=2, kpoint=0");

  auto bare = build_eigen_spectrum(arr(1, 1, 2, {-1, 1}), std::nullopt, {1.0});
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->electron_count);
  EXPECT_EQ(spectrum_electron_count(*bare).error().display(), "calculator did not return requested property: occupation numbers");
  EXPECT_EQ(occupation_numbers_row(*bare, 0, 0).error().display(), "calculator did not return requested property: occupation numbers");
}

TEST(XcFamily, NamesAndRefusals) {
  struct Case {
    const char* name;
    std::optional<XcFamily> family;
  };
  const Case cases[] = {
      {"LDA", XcFamily::Lda},         {"lda,vwn", XcFamily::Lda},    {"LDA_VWN", XcFamily::Lda},    {" l-d a\t", XcFamily::Lda},
      {"PBE", XcFamily::Pbe},         {"pbe, pbe", XcFamily::Pbe},   {"r2SCAN", XcFamily::R2scan},  {"r2-scan\n", XcFamily::R2scan},
      {"Skala-1.1", XcFamily::Skala}, {"skala11", XcFamily::Skala},  {"b3lyp", std::nullopt},       {"pbe0", std::nullopt},
      {"", std::nullopt},             {"lda vwn5", std::nullopt},    {"pbe\v", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = qc_xc_family(c.name);
    if (c.family) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(*r, *c.family) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
    }
  }
  EXPECT_EQ(qc_xc_family("B3LYP").error().display(), "unsupported: XC functional \"B3LYP\" is not in the ASE qc method matrix");
  EXPECT_EQ(qc_xc_family("a\"b").error().display(), "unsupported: XC functional \"a\\\"b\" is not in the ASE qc method matrix");
}

}  // namespace
}  // namespace zephra
