#include "zephra/constraints/constraint_spec.hpp"

#include <gtest/gtest.h>

#include <string>

namespace zephra {
namespace {

const std::string kAllKinds =
    "`fix_atoms`, `fix_bond_length`, `fix_bond_lengths`, `fix_linear_triatomic`, `hookean`, `fix_com`, "
    "`fix_subset_com`, `fix_cartesian`, `fix_scaled`, `fixed_plane`, `fixed_line`, `fixed_mode`, "
    "`external_force`";

struct Accepted {
  const char* text;
  ConstraintSpec expected;
};

TEST(ConstraintSpecTest, ReadsEveryVariantInBothForms) {
  const Accepted cases[] = {
      {R"({"kind": "fix_atoms", "indices": [3, 1, 3]})", spec::FixAtoms{{3, 1, 3}}},
      {R"({"indices": [0, 1], "kind": "fix_atoms"})", spec::FixAtoms{{0, 1}}},
      {R"({"kind": "fix_atoms", "indices": []})", spec::FixAtoms{}},
      {R"(["fix_atoms", [2]])", spec::FixAtoms{{2}}},
      {R"({"kind": "fix_bond_length", "a": 0, "b": 1, "length_angstrom": null})", spec::FixBondLength{0, 1, std::nullopt}},
      {R"({"kind": "fix_bond_length", "a": 0, "b": 1})", spec::FixBondLength{0, 1, std::nullopt}},
      {R"({"kind": "fix_bond_length", "a": 0, "b": 1, "length_angstrom": 1.5})", spec::FixBondLength{0, 1, 1.5}},
      {R"(["fix_bond_length", 0, 1, null])", spec::FixBondLength{0, 1, std::nullopt}},
      {R"({"kind": "fix_bond_lengths", "pairs": [[0, 1], [1, 2]]})", spec::FixBondLengths{{{0, 1}, {1, 2}}}},
      {R"({"kind": "fix_linear_triatomic", "triples": [[0, 1, 2]]})", spec::FixLinearTriatomic{{{0, 1, 2}}}},
      {R"({"kind": "hookean", "a": 0, "b": 1, "threshold_angstrom": 2, "spring_ev_per_angstrom2": 5})",
       spec::Hookean{0, 1, 2.0, 5.0}},
      {R"({"kind": "fix_com"})", spec::FixCom{}},
      {R"({"kind": "fix_com", "anything": [1, 2]})", spec::FixCom{}},
      {R"(["fix_com"])", spec::FixCom{}},
      {R"({"kind": "fix_subset_com", "indices": [4]})", spec::FixSubsetCom{{4}}},
      {R"({"kind": "fix_cartesian", "indices": [0], "mask": [true, false, true]})",
       spec::FixCartesian{{0}, {true, false, true}}},
      {R"({"kind": "fix_scaled", "indices": [1], "mask": [false, false, true], "ignored": {"x": [{}]}})",
       spec::FixScaled{{1}, {false, false, true}}},
      {R"({"kind": "fixed_plane", "indices": [2], "normal": [0, 0, 2]})", spec::FixedPlane{{2}, {0.0, 0.0, 2.0}}},
      {R"({"kind": "fixed_line", "indices": [2], "direction": [1.5, -1, 0]})", spec::FixedLine{{2}, {1.5, -1.0, 0.0}}},
      {R"({"kind": "fixed_mode", "mode": []})", spec::FixedMode{}},
      {R"({"kind": "fixed_mode", "mode": [[1, 0, 0], [0, 0.5, 0]]})", spec::FixedMode{{{1, 0, 0}, {0, 0.5, 0}}}},
      {R"({"kind": "external_force", "a": 0, "b": 1, "force_ev_per_angstrom": -0.25})", spec::ExternalForce{0, 1, -0.25}},
      {" \t\r\n{\"kind\": \"fix_com\"} \n\t", spec::FixCom{}},
      {R"({"kind": "fix_atoms", "indices": [18446744073709551615]})", spec::FixAtoms{{18446744073709551615ull}}},
  };
  for (const auto& c : cases) {
    auto got = parse_constraint_spec(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << " -> " << got.error();
    EXPECT_EQ(got.value(), c.expected) << c.text;
  }
}

struct Refused {
  const char* text;
  std::string message;
};

TEST(ConstraintSpecTest, RefusalsCarryTheReadersMessages) {
  const Refused cases[] = {
      // tag stage: with the position where reading stopped
      {R"("fix_atoms")", "invalid type: string \"fix_atoms\", expected internally tagged enum ConstraintSpec at line 1 column 11"},
      {"5", "invalid type: integer `5`, expected internally tagged enum ConstraintSpec at line 1 column 1"},
      {"null", "invalid type: unit value, expected internally tagged enum ConstraintSpec at line 1 column 4"},
      {R"({"kind": "fix_bond"})", "unknown variant `fix_bond`, expected one of " + kAllKinds + " at line 1 column 19"},
      {R"({"kind": "Fix_Atoms", "indices": [0]})", "unknown variant `Fix_Atoms`, expected one of " + kAllKinds + " at line 1 column 20"},
      {R"({"kind": 3})", "invalid type: integer `3`, expected variant identifier at line 1 column 10"},
      {R"({"kind": [1]})", "invalid type: sequence, expected variant identifier at line 1 column 10"},
      {R"({"kind": "fix_atoms", "kind": "fix_com"})", "duplicate field `kind` at line 1 column 28"},
      {"{}", "missing field `kind` at line 1 column 2"},
      {"[]", "missing field `kind` at line 1 column 2"},
      {"{\n  \"indices\": [0]\n}", "missing field `kind` at line 3 column 1"},
      // syntax
      {R"({"kind": "fix_com"} x)", "trailing characters at line 1 column 21"},
      {R"({"kind": "fix_com")", "EOF while parsing an object at line 1 column 18"},
      {R"(["fix_com")", "EOF while parsing a list at line 1 column 10"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"kind": "fix_com", "x": "ab)", "EOF while parsing a string at line 1 column 28"},
      {R"({"kind": x)", "syntax error while parsing value - invalid literal; last read: '\"kind\": x' at line 1 column 10"},
      // field stage: no position
      {R"({"kind": "fix_atoms"})", "missing field `indices`"},
      {R"({"kind": "fix_cartesian"})", "missing field `indices`"},
      {R"({"kind": "fix_cartesian", "indices": [0]})", "missing field `mask`"},
      {R"({"kind": "fix_bond_length", "a1": 0, "b": 1})", "missing field `a`"},
      {R"({"kind": "fixed_plane", "indices": [0], "indices": [1], "normal": [0, 0, 1]})", "duplicate field `indices`"},
      {R"({"kind": "fix_atoms", "indices": [0, -1]})", "invalid value: integer `-1`, expected usize"},
      {R"({"kind": "fix_atoms", "indices": [0, 1.0]})", "invalid type: floating point `1.0`, expected usize"},
      {R"({"kind": "fix_atoms", "indices": [0, 1.5]})", "invalid type: floating point `1.5`, expected usize"},
      {R"({"kind": "fix_atoms", "indices": [18446744073709551616]})",
       "invalid type: floating point `18446744073709552000.0`, expected usize"},
      {R"({"kind": "fix_atoms", "indices": 0})", "invalid type: integer `0`, expected a sequence"},
      {R"({"kind": "fix_atoms", "indices": {"a": 1}})", "invalid type: map, expected a sequence"},
      {R"({"kind": "fix_cartesian", "indices": [0], "mask": [true, false]})", "invalid length 2, expected an array of length 3"},
      {R"({"kind": "fix_cartesian", "indices": [0], "mask": [true, false, true, true]})",
       "invalid length 4, expected 3 elements in sequence"},
      {R"({"kind": "fix_cartesian", "indices": [0], "mask": [1, 0, 1]})", "invalid type: integer `1`, expected a boolean"},
      {R"({"kind": "fix_cartesian", "indices": [0], "mask": "xyz"})", "invalid type: string \"xyz\", expected an array of length 3"},
      {R"({"kind": "fix_bond_lengths", "pairs": [[0, 1, 2]]})", "invalid length 3, expected 2 elements in sequence"},
      {R"({"kind": "fix_bond_lengths", "pairs": [[0]]})", "invalid length 1, expected a tuple of size 2"},
      {R"({"kind": "fix_bond_lengths", "pairs": [5]})", "invalid type: integer `5`, expected a tuple of size 2"},
      {R"({"kind": "fixed_line", "indices": [0], "direction": [0, "1", 0]})", "invalid type: string \"1\", expected f64"},
      {R"({"kind": "hookean", "a": 0, "b": 1, "threshold_angstrom": true, "spring_ev_per_angstrom2": 1})",
       "invalid type: boolean `true`, expected f64"},
      {R"({"kind": "fix_bond_length", "a": 0, "b": 1, "length_angstrom": "1"})", "invalid type: string \"1\", expected f64"},
      // array form lengths
      {R"(["fix_bond_length", 0, 1])", "invalid length 2, expected struct variant ConstraintSpec::FixBondLength with 3 elements"},
      {R"(["fix_atoms"])", "invalid length 0, expected struct variant ConstraintSpec::FixAtoms with 1 element"},
      {R"(["fix_atoms", [0], 1])", "invalid length 2, expected 1 element in sequence"},
      {R"(["hookean", 0, 1, 2, 3, 4])", "invalid length 5, expected 4 elements in sequence"},
      {R"(["fix_com", 1])", "invalid length 1, expected 0 elements in sequence"},
      {R"([3])", "invalid type: integer `3`, expected variant identifier at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto got = parse_constraint_spec(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error(), c.message) << c.text;
  }
}

TEST(ConstraintSpecTest, NestingIsLimitedTo128Levels) {
  auto nested = [](int depth) {
    return R"({"kind": "fix_com", "deep": )" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(parse_constraint_spec(nested(128)).has_value());
  auto refused = parse_constraint_spec(nested(129));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "recursion limit exceeded at line 1 column 156");
  // A pathological depth fails the same way instead of exhausting the stack.
  auto very_deep = parse_constraint_spec(R"(["fix_com", )" + std::string(100000, '['));
  ASSERT_FALSE(very_deep.has_value());
  EXPECT_EQ(very_deep.error(), "recursion limit exceeded at line 1 column 140");
}

TEST(ConstraintSpecTest, KindNamesFollowTheVariant) {
  EXPECT_EQ(constraint_spec_kind(spec::FixAtoms{}), "fix_atoms");
  EXPECT_EQ(constraint_spec_kind(spec::FixedMode{}), "fixed_mode");
  EXPECT_EQ(constraint_spec_kind(spec::ExternalForce{}), "external_force");
}

}  // namespace
}  // namespace zephra
