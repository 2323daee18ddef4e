#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "zephra/core/chemical_formula.hpp"

namespace zephra {
namespace {

std::string runs_text(const ChemicalFormula& f) {
  if (!f.runs) return "<none>";
  std::string out;
  for (const auto& r : *f.runs) out += r.symbol + std::to_string(r.count) + " ";
  return out;
}

std::string totals_text(const ChemicalFormula& f) {
  std::string out;
  for (const auto& [s, v] : f.totals) out += s + "=" + std::to_string(v) + " ";
  return out;
}

TEST(ChemicalFormula, ParsesTotalsAndRuns) {
  struct Case {
    std::string text;
    std::string totals;
    std::string runs;
  };
  const Case cases[] = {
      {"", "", ""},
      {"+", "", ""},
      {"H2O", "H=2.000000 O=1.000000 ", "H2 O1 "},
      {"HH", "H=2.000000 ", "H2 "},
      {"HHe", "H=1.000000 He=1.000000 ", "H1 He1 "},
      {"2H2O", "H=4.000000 O=2.000000 ", "H2 O1 H2 O1 "},
      {"Ca(OH)2", "Ca=1.000000 H=2.000000 O=2.000000 ", "Ca1 O1 H1 O1 H1 "},
      {"((H)2)3", "H=6.000000 ", "H6 "},
      {"(HOH)2", "H=4.000000 O=2.000000 ", "H1 O1 H2 O1 H1 "},
      {"H2+H2", "H=4.000000 ", "H4 "},
      {"NaCl+2", "Cl=1.000000 Na=1.000000 ", "Na1 Cl1 "},
      {"H0", "H=0.000000 ", ""},
      {"0H2O", "H=0.000000 O=0.000000 ", ""},
      {"H007", "H=7.000000 ", "H7 "},
      {"Xx", "Xx=1.000000 ", "Xx1 "},
      {"H18446744073709551616", "H=18446744073709551616.000000 ", "<none>"},
      {"H18446744073709551615", "H=18446744073709551616.000000 ", "H18446744073709551615 "},
  };
  for (const auto& c : cases) {
    auto f = parse_formula(c.text);
    ASSERT_TRUE(f) << c.text << ": " << f.error().display();
    EXPECT_EQ(totals_text(*f), c.totals) << c.text;
    EXPECT_EQ(runs_text(*f), c.runs) << c.text;
  }
}

TEST(ChemicalFormula, RefusesWithTheSegmentInTheMessage) {
  const std::pair<std::string, std::string> cases[] = {
      {"(H2O", "invalid input: formula '(H2O' has an unclosed group"},
      {"H2O)", "invalid input: formula 'H2O)' has invalid character ')' at position 3"},
      {"h2o", "invalid input: formula 'h2o' has invalid character 'h' at position 0"},
      {"H 2", "invalid input: formula 'H 2' has invalid character ' ' at position 1"},
      {"Uue", "invalid input: formula 'Uue' has invalid character 'e' at position 2"},
      {"(2H)", "invalid input: formula '(2H)' has invalid character '2' at position 1"},
      {"H\xc3\xa9O", "invalid input: formula 'H\xc3\xa9O' has invalid character '\xc3\xa9' at position 1"},
      {"\xc3\xa9H)", "invalid input: formula '\xc3\xa9H)' has invalid character '\xc3\xa9' at position 0"},
      {"NaCl+H2(O", "invalid input: formula 'H2(O' has an unclosed group"},
      {"(H18446744073709551615)2", "invalid input: formula '(H18446744073709551615)2' is too large"},
      {"H18446744073709551615H", "invalid input: formula 'H18446744073709551615H' is too large"},
      {"H" + std::string(400, '9'), "invalid input: formula 'H" + std::string(400, '9') +
                                        "' contains a negative or non-finite amount"},
      {std::string(300, '(') + "H" + std::string(300, ')'),
       "invalid input: formula '" + std::string(300, '(') + "H" + std::string(300, ')') +
           "' nests groups deeper than 256"},
      {"(HO)18446744073709551615", "invalid input: formula '(HO)18446744073709551615' is too large"},
  };
  for (const auto& [text, message] : cases) {
    auto f = parse_formula(text);
    ASSERT_FALSE(f) << text;
    EXPECT_EQ(f.error().display(), message);
  }
}

TEST(ChemicalFormula, CompositionCheck) {
  EXPECT_TRUE(check_composition({{"H", 2.0}, {"O", -0.0}}));
  const std::pair<std::map<std::string, double>, std::string> cases[] = {
      {{{"Xyz", 1.0}}, "invalid input: formula contains an invalid symbol \"Xyz\""},
      {{{"h", 1.0}}, "invalid input: formula contains an invalid symbol \"h\""},
      {{{"H", -1.0}}, "invalid input: formula contains a negative or non-finite amount for H"},
      {{{"O", 1.0}, {"H", NAN}}, "invalid input: formula contains a negative or non-finite amount for H"},
      // Entries are examined in byte order: "Ab" is checked (and fails) before "H".
      {{{"H", -1.0}, {"Abc", 1.0}}, "invalid input: formula contains an invalid symbol \"Abc\""},
  };
  for (const auto& [totals, message] : cases) {
    auto r = check_composition(totals);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), message);
  }
}

TEST(ChemicalFormula, ElementRuns) {
  auto runs = formula_element_runs("CH3COOH");
  ASSERT_TRUE(runs);
  std::vector<std::pair<int, std::uint64_t>> got;
  for (const auto& [e, n] : *runs) got.emplace_back(e.atomic_number(), n);
  EXPECT_EQ(got, (std::vector<std::pair<int, std::uint64_t>>{{6, 1}, {1, 3}, {6, 1}, {8, 2}, {1, 1}}));

  EXPECT_EQ(formula_element_runs("Xx").error().display(), "Unknown element: Xx");
  EXPECT_TRUE(formula_element_runs("Xx").error().is<CalcError::Structure>());
  EXPECT_EQ(formula_element_runs("H18446744073709551616").error().display(),
            "invalid input: formula 'H18446744073709551616' cannot be expanded into integer species");
  EXPECT_EQ(formula_element_runs("h").error().display(),
            "invalid input: formula 'h' has invalid character 'h' at position 0");
}

}  // namespace
}  // namespace zephra
