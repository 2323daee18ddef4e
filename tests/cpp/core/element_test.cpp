#include <gtest/gtest.h>

#include <string>

#include "zephra/core/element.hpp"

namespace zephra {
namespace {

struct SymbolCase {
  std::string text;
  int z;  // 0: expected failure
};

TEST(Element, SymbolLookupIgnoresCaseButNothingElse) {
  const SymbolCase cases[] = {
      {"he", 2}, {"HE", 2}, {"He", 2}, {"H", 1}, {"h", 1}, {"FE", 26}, {"fE", 26}, {"Og", 118},
      {"b", 5},  {"w", 74}, {"y", 39}, {"u", 92}, {"", 0}, {" Fe", 0}, {"Iron", 0}, {"Uue", 0}, {"Xx", 0},
      {"j", 0},  {"\xc3\xa9", 0},
  };
  for (const auto& c : cases) {
    auto e = element_from_symbol(c.text);
    if (c.z == 0) {
      ASSERT_FALSE(e) << c.text;
      EXPECT_EQ(e.error(), StructureError::unknown_element(c.text));
      EXPECT_EQ(e.error().display(), "Unknown element: " + c.text);
    } else {
      ASSERT_TRUE(e) << c.text;
      EXPECT_EQ(e->atomic_number(), c.z) << c.text;
    }
  }
}

TEST(Element, TokensAreNumbersOrSymbols) {
  struct Case {
    std::string token;
    int z;
    StructureError error;
  };
  const Case cases[] = {
      {"26", 26, {}},
      {"Fe", 26, {}},
      {"118", 118, {}},
      {"007", 7, {}},
      {"0", 0, StructureError::unknown_element("Z=0")},
      {"119", 0, StructureError::unknown_element("Z=119")},
      {"255", 0, StructureError::unknown_element("Z=255")},
      {"256", 0, StructureError::invalid_input("Invalid atomic number '256': number too large to fit in target type")},
      {"300", 0, StructureError::invalid_input("Invalid atomic number '300': number too large to fit in target type")},
      {"", 0, StructureError::invalid_input("Invalid atomic number '': cannot parse integer from empty string")},
      {"+26", 0, StructureError::unknown_element("+26")},
      {"Uue", 0, StructureError::unknown_element("Uue")},
  };
  for (const auto& c : cases) {
    auto e = element_from_token(c.token);
    if (c.z) {
      ASSERT_TRUE(e) << c.token;
      EXPECT_EQ(e->atomic_number(), c.z);
    } else {
      ASSERT_FALSE(e) << c.token;
      EXPECT_EQ(e.error().debug(), c.error.debug()) << c.token;
    }
  }
}

TEST(Element, NumberRangeAndTables) {
  EXPECT_EQ(element_from_atomic_number(0).error().display(), "Unknown element: Z=0");
  EXPECT_EQ(element_from_atomic_number(119).error().display(), "Unknown element: Z=119");
  struct Case {
    int z;
    const char* symbol;
    double mass;
  };
  const Case cases[] = {{1, "H", 1.008},     {6, "C", 12.011},   {8, "O", 15.999},   {26, "Fe", 55.845},
                        {18, "Ar", 39.948},  {19, "K", 39.098},  {96, "Cm", 247.07}, {97, "Bk", 247.07},
                        {118, "Og", 294.24}, {43, "Tc", 98.0},   {53, "I", 126.9},   {94, "Pu", 244.06}};
  for (const auto& c : cases) {
    auto e = element_from_atomic_number(static_cast<std::uint8_t>(c.z));
    ASSERT_TRUE(e);
    EXPECT_EQ(element_symbol(*e), c.symbol);
    EXPECT_EQ(element_mass(*e), c.mass);
  }
  // Every symbol reads back to its own number.
  for (int z = 1; z <= 118; ++z) {
    auto e = element_from_atomic_number(static_cast<std::uint8_t>(z));
    ASSERT_TRUE(e);
    auto back = element_from_symbol(element_symbol(*e));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->atomic_number(), z);
  }
}

}  // namespace
}  // namespace zephra
