#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "zephra/core/native_atoms.hpp"

namespace zephra {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

NativeAtoms hydrogens(std::size_t n) {
  return *NativeAtoms::from_symbols_and_positions(std::vector<std::string>(n, "H"), std::vector<Vec3>(n));
}

TEST(SiteArrays, NameChecks) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "site array name '' must contain only ASCII letters, digits, '_' or '-'"},
      {"a b", "site array name 'a b' must contain only ASCII letters, digits, '_' or '-'"},
      {"a.b", "site array name 'a.b' must contain only ASCII letters, digits, '_' or '-'"},
      {"a:b", "site array name 'a:b' must contain only ASCII letters, digits, '_' or '-'"},
      {"caf\xc3\xa9", "site array name 'caf\xc3\xa9' must contain only ASCII letters, digits, '_' or '-'"},
      {"Z", "site array name 'Z' is reserved for built-in extxyz metadata"},
      {"z", "site array name 'z' is reserved for built-in extxyz metadata"},
      {"tags", "site array name 'tags' is reserved for built-in extxyz metadata"},
      {"initial_magnetic_moments", "site array name 'initial_magnetic_moments' is reserved for built-in extxyz metadata"},
      {"pos", "site array name 'pos' is reserved for built-in extxyz metadata"},
      {"Zn", nullptr}, {"zz", nullptr}, {"Positions", nullptr}, {"TAGS", nullptr}, {"my-field_2", nullptr},
  };
  for (const auto& [name, message] : cases) {
    auto r = validate_site_array_name(name);
    if (!message) {
      EXPECT_TRUE(r) << name;
    } else {
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error().display(), std::string("invalid input: ") + message);
    }
  }
}

TEST(SiteArrays, RowChecksByKind) {
  const std::pair<SiteArray, const char*> cases[] = {
      {SiteArray::real({1.0, kNaN}), "q must be finite"},
      {SiteArray::real_vector({{1, 2, 3}, {1, 2}}), "site array 'q' rows must all have width 3"},
      {SiteArray::real_vector({{1, 2, 3}, {kNaN, 2}}), "site array 'q' rows must all have width 3"},
      {SiteArray::real_vector({{1, kInf}}), "site array 'q' vector values must be finite"},
      {SiteArray::vector3({Vec3{0, 0, kNaN}}), "site array 'q' vector values must be finite"},
      {SiteArray::integer_vector({{1}, {1, 2}}), "site array 'q' rows must all have width 1"},
      {SiteArray::text_vector({{"a", "b"}, {}}), "site array 'q' rows must all have width 2"},
      {SiteArray::bool_vector({{}, {1}}), "site array 'q' rows must all have width 0"},
      {SiteArray::integer({1, -5}), nullptr},
      {SiteArray::text({"x", ""}), nullptr},
      {SiteArray::bool_vector({}), nullptr},
  };
  for (const auto& [array, message] : cases) {
    auto r = check_site_array_rows("q", array);
    if (!message) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r) << message;
      EXPECT_EQ(r.error().display(), std::string("invalid input: ") + message);
    }
  }
  NativeAtoms a = hydrogens(2);
  EXPECT_EQ(a.insert_site_array("q", SiteArray::real({1.0})).error().display(),
            "invalid input: site array 'q' length mismatch: got 1, expected 2");
  EXPECT_EQ(a.insert_site_array("tags", SiteArray::real({1.0})).error().display(),
            "invalid input: site array name 'tags' is reserved for built-in extxyz metadata");
  EXPECT_TRUE(a.site_arrays.empty());
  ASSERT_TRUE(a.insert_site_array("b", SiteArray::integer({1, 2})));
  ASSERT_TRUE(a.insert_site_array("B", SiteArray::integer({1, 2})));
  ASSERT_TRUE(a.insert_site_array("a", SiteArray::integer({1, 2})));
  ASSERT_TRUE(a.insert_site_array("ab", SiteArray::integer({1, 2})));
  std::vector<std::string> names;
  for (const auto& [name, array] : a.site_arrays) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "ab", "b"}));
}

TEST(SiteArrays, AppendPadsAndCombines) {
  NativeAtoms a = hydrogens(3);
  ASSERT_TRUE(a.insert_site_array("t", SiteArray::text_vector({{"a", "b"}, {"c", "d"}, {"e", "f"}})));
  NativeAtoms b = hydrogens(2);
  ASSERT_TRUE(b.insert_site_array("flags", SiteArray::bool_vector({{1, 1, 1, 1}, {0, 1, 0, 1}})));
  ASSERT_TRUE(b.set_tags({4, 5}));
  ASSERT_TRUE(a.append(b));
  EXPECT_EQ(a.atom_count(), 5u);
  EXPECT_EQ(a.structure.positions.size(), 5u);
  EXPECT_EQ(a.tags, (std::vector<std::int32_t>{0, 0, 0, 4, 5}));
  EXPECT_EQ(a.site_arrays.at("t"),
            SiteArray::text_vector({{"a", "b"}, {"c", "d"}, {"e", "f"}, {"", ""}, {"", ""}}));
  EXPECT_EQ(a.site_arrays.at("flags"), SiteArray::bool_vector({{0, 0, 0, 0},
                                                               {0, 0, 0, 0},
                                                               {0, 0, 0, 0},
                                                               {1, 1, 1, 1},
                                                               {0, 1, 0, 1}}));
  EXPECT_FALSE(a.masses_explicit);
}

TEST(SiteArrays, AppendRefusesIncompatibleArraysAndChangesNothing) {
  struct Case {
    SiteArray mine;
    std::size_t my_atoms;
    SiteArray theirs;
  };
  const Case cases[] = {
      {SiteArray::integer({1, 2}), 2, SiteArray::real({1.0})},
      {SiteArray::real_vector({{1, 2, 3}}), 1, SiteArray::real_vector({{1, 2}})},
      {SiteArray::real_vector({}), 0, SiteArray::real_vector({{1, 2, 3}})},
  };
  for (const auto& c : cases) {
    NativeAtoms a = hydrogens(c.my_atoms);
    a.site_arrays.emplace("q", c.mine);
    NativeAtoms b = hydrogens(1);
    b.site_arrays.emplace("q", c.theirs);
    const NativeAtoms before = a.clone();
    auto r = a.append(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "invalid input: site array 'q' has incompatible types or row widths");
    EXPECT_EQ(a.structure, before.structure);
    EXPECT_EQ(a.site_arrays, before.site_arrays);
  }
  // Vector3 arrays of the same name always combine.
  NativeAtoms a = hydrogens(1);
  a.site_arrays.emplace("v", SiteArray::vector3({Vec3{1, 2, 3}}));
  NativeAtoms b = hydrogens(1);
  b.site_arrays.emplace("v", SiteArray::vector3({Vec3{4, 5, 6}}));
  ASSERT_TRUE(a.append(b));
  EXPECT_EQ(a.site_arrays.at("v"), SiteArray::vector3({Vec3{1, 2, 3}, Vec3{4, 5, 6}}));
}

TEST(SiteArrays, AppendToEmptyTakesArraysAndMergesMasses) {
  NativeAtoms empty = hydrogens(0);
  NativeAtoms b = *NativeAtoms::from_symbols_and_positions({"O", "H"}, {Vec3{}, Vec3{}});
  b.site_arrays.emplace("w", SiteArray::integer_vector({{1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}}));
  b.velocities_set = true;
  ASSERT_TRUE(empty.append(b));
  EXPECT_EQ(empty.site_arrays.at("w"), b.site_arrays.at("w"));
  EXPECT_TRUE(empty.velocities_set);

  NativeAtoms a = hydrogens(1);
  ASSERT_TRUE(a.set_masses({2.0}));
  ASSERT_TRUE(a.append(b));
  EXPECT_EQ(*a.masses_explicit, (std::vector<double>{2.0, 15.999, 1.008}));
  EXPECT_EQ(a.site_arrays.at("w"), SiteArray::integer_vector({{0, 0, 0, 0, 0}, {1, 2, 3, 4, 5}, {6, 7, 8, 9, 10}}));
}

TEST(SiteArrays, ExtendOnlyCompatible) {
  SiteArray a = SiteArray::real_vector({{1, 2}});
  a.extend(SiteArray::real_vector({{1, 2, 3}}));
  EXPECT_EQ(a.len(), 1u);
  a.extend(SiteArray::real({1.0}));
  EXPECT_EQ(a.len(), 1u);
  SiteArray empty = SiteArray::real_vector({});
  empty.extend(SiteArray::real_vector({{1, 2, 3}}));
  EXPECT_EQ(empty.width(), 3u);
  EXPECT_EQ(site_array_kind_name(SiteArray::Kind::BoolVector), "BoolVector");
}

}  // namespace
}  // namespace zephra
