// A JSON reader that keeps what a record reader needs for precise messages: the line and column
// of every value, object members in file order with duplicates preserved, and the three kinds
// of numbers (non-negative integer, negative integer, float).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zephra/support/result.hpp"

namespace zephra::io::jsonr {

struct Position {
  std::size_t line = 1;
  std::size_t column = 1;
};

struct Node {
  enum class Type : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };
  Type type = Type::Null;
  Position pos;      // where the value starts
  Position end;      // just past the value
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
  std::string s;
  std::vector<Node> items;                            // Array
  std::vector<std::pair<std::string, Node>> members;  // Object, in file order
  std::vector<Position> key_positions;                // Object

  bool is_number() const { return type == Type::UInt || type == Type::Int || type == Type::Float; }
  double as_double() const { return type == Type::UInt ? static_cast<double>(u) : type == Type::Int ? static_cast<double>(i) : f; }
  // "string \"x\"", "integer `3`", "floating point `2.5`", "sequence", "map", "boolean `true`", "null".
  std::string describe() const;
};

struct ParseError {
  std::string message;
  Position pos;
  // "{message} at line {} column {}".
  std::string display() const;
};

// The whole text must be one value with only JSON white space around it; lists and objects
// nest at most 127 levels.
Result<Node, ParseError> parse(std::string_view text);

}  // namespace zephra::io::jsonr
