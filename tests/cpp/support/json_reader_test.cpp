#include <gtest/gtest.h>

#include <string>

#include "zephra/support/json_reader.hpp"

using namespace zephra;

TEST(JsonReader, ObjectViewOrdersKeysByBytesAndKeepsTheLastRepeat) {
  auto doc = jsonr::parse(R"({"b": 1, "a": 2, "B": 3, "\u00e9": 4, "a": 5})");
  ASSERT_TRUE(doc);
  jsonr::ObjectView view(*doc);
  std::string order;
  for (const auto& [key, value] : view) order += std::string(key) + "=" + std::to_string(value->u) + " ";
  // "B" (0x42) sorts before "a"; the two-byte UTF-8 key sorts after every ASCII key.
  EXPECT_EQ(order, "B=3 a=5 b=1 \xc3\xa9=4 ");
  ASSERT_NE(view.find("a"), nullptr);
  EXPECT_EQ(view.find("a")->u, 5u);
  EXPECT_EQ(view.find("c"), nullptr);
  // The node itself still holds every member in file order.
  EXPECT_EQ(doc->members.size(), 5u);
  EXPECT_TRUE(jsonr::ObjectView(doc->members[0].second).empty());
}

TEST(JsonReader, NestingAndTrailingTextRules) {
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(jsonr::parse(deep_ok));
  auto e = jsonr::parse(too_deep);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "recursion limit exceeded");
  EXPECT_TRUE(jsonr::parse(" {\"a\": [1, -2, 2.5]} \n"));
  auto trailing = jsonr::parse("{} {}");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().display(), "trailing characters at line 1 column 4");
}

TEST(JsonReader, NumbersKeepTheirKind) {
  auto doc = jsonr::parse("[12, -3, 1e3, 1.0, 18446744073709551616]");
  ASSERT_TRUE(doc);
  using T = jsonr::Node::Type;
  const T kinds[] = {T::UInt, T::Int, T::Float, T::Float, T::Float};
  for (int k = 0; k < 5; ++k) EXPECT_EQ(doc->items[k].type, kinds[k]) << k;
}
