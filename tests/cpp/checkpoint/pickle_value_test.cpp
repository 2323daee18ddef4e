#include <gtest/gtest.h>

#include "zephra/checkpoint/pickle.hpp"

namespace zephra::checkpoint {
namespace {

using V = PickleValue;

TEST(PickleValue, DebugForms) {
  struct Case {
    PickleValue value;
    std::string mlip;
  };
  std::vector<V> ab;
  ab.push_back(V::integer(1));
  ab.push_back(V::string("a"));
  V dict = V::dict();
  dict.insert("k", V::real(-0.0));
  dict.insert("q\"", V::bytes());
  const std::vector<Case> cases = {
      {V::tuple(ab), "Tuple([Int(1), String(\"a\")])"},
      {V::tuple(), "Tuple([])"},
      {V::object("x", {}), "Object { _class: \"x\", _args: [], state: None }"},
      {V::real(1.0), "Float(1.0)"},
      {V::real(1e-5), "Float(1e-5)"},
      {V::real(1e16), "Float(1e16)"},
      {V::real(0.0001), "Float(0.0001)"},
      {V::real(-2e20), "Float(-2e20)"},
      {V::real(123.25), "Float(123.25)"},
      {V::real(-1.0 / 0.0), "Float(-inf)"},
      {V::string("line\n\"quoted\"\t\\"), "String(\"line\\n\\\"quoted\\\"\\t\\\\\")"},
      {V::string(std::string("nul\0bell\x07", 9)), "String(\"nul\\0bell\\u{7}\")"},
      {V::valueless_bool(), "Bool"},
      {V::boolean(false), "Bool(false)"},
      {V::integer(-9), "Int(-9)"},
      {dict, "Dict([(\"k\", Float(-0.0)), (\"q\\\"\", Bytes)])"},
      {V::global("torch FloatStorage"), "Global(\"torch FloatStorage\")"},
      {V::list({V::none()}), "List([None])"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.debug(), c.mlip);
  EXPECT_EQ(V::object("x", {}).debug(PickleEdition::Skala), "Object { class: \"x\", args: [], state: None }");
}

TEST(PickleValue, CopiesAreDeep) {
  V original = V::dict();
  original.insert("a", V::list({V::integer(1)}));
  V copy = original;
  original.insert("a", V::none());
  original.insert("b", V::none());
  EXPECT_EQ(copy.debug(), "Dict([(\"a\", List([Int(1)]))])");
  EXPECT_NE(copy, original);
  const V valueless = V::valueless_bool();
  const V valueless_copy = valueless;
  EXPECT_EQ(valueless_copy.bool_value(), std::nullopt);
  EXPECT_EQ(valueless_copy, valueless);
  EXPECT_NE(valueless, V::boolean(false));
}

TEST(PickleValue, LargeDictionariesKeepFirstMatchAndOrder) {
  V dict = V::dict();
  for (int i = 0; i < 100; ++i) dict.append_entry("k" + std::to_string(i % 50), V::integer(i));
  // Two entries per key; lookups and replacements hit the first one.
  EXPECT_EQ(dict.find("k7")->int_value(), 7);
  dict.insert("k7", V::integer(-7));
  EXPECT_EQ(dict.items()[7].int_value(), -7);
  EXPECT_EQ(dict.items()[57].int_value(), 57);
  dict.insert("new", V::none());
  EXPECT_EQ(dict.keys().back(), "new");
  EXPECT_EQ(dict.find("absent"), nullptr);
  const V copy = dict;
  EXPECT_EQ(copy.find("k49")->int_value(), 49);
}

TEST(PickleValue, NodeCountsFollowTheTree) {
  V object = V::object("c", {V::integer(1), V::integer(2)});
  EXPECT_EQ(object.node_count(), 3u);
  object.set_state(V::list({V::none(), V::none()}));
  EXPECT_EQ(object.node_count(), 6u);
  EXPECT_EQ(object.depth(), 3u);
  object.set_state(V::none());
  EXPECT_EQ(object.node_count(), 4u);
}

}  // namespace
}  // namespace zephra::checkpoint
