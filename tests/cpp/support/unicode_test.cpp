// Full Unicode lower-casing of names.
#include <gtest/gtest.h>

#include "zephra/support/unicode.hpp"

namespace zephra {
namespace {

TEST(UnicodeLowercase, Cases) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"B3-LYP", "b3-lyp"},
      {"", ""},
      {"\u00C9COLE", "\u00E9cole"},                     // Latin-1
      {"\u212A", "k"},                                  // Kelvin sign to ASCII
      {"\u0130", "i\u0307"},                            // one code point lowers to two
      {"\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C2"},     // final sigma at the end of a word
      {"\u03A3\u0391\u03A3 A", "\u03C3\u03B1\u03C2 a"},
      {"\u03A3", "\u03C3"},                             // a lone sigma is no word ending
      {"A\u03A3'\u0391", "a\u03C3'\u03B1"},             // an apostrophe is skipped: a letter follows
      {"\U00010400", "\U00010428"},                     // Deseret, four UTF-8 bytes
      {"\u0410\u0411\u0412", "\u0430\u0431\u0432"},     // Cyrillic
      {"\xFF" "AB\xC3", "\xFF" "ab\xC3"},               // invalid bytes kept as they are
      {"\xED\xA0\x80Z", "\xED\xA0\x80z"},               // an encoded surrogate is not valid UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(unicode_lowercase(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zephra
