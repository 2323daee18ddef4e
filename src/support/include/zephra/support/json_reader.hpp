// A JSON reader that keeps what a record reader needs for precise messages: the line and column
// of every value, object members in file order with duplicates preserved, and the three kinds
// of numbers (non-negative integer, negative integer, float). Readers that treat an object as a
// map (one value per key, keys visited in byte order) look at it through `ObjectView`.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zephra/support/result.hpp"

namespace zephra::jsonr {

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

// An object seen as a map: keys in ascending byte order, a key written twice keeping the value
// written last. The view points into the node, which must outlive it.
class ObjectView {
 public:
  using Member = std::pair<std::string_view, const Node*>;
  // An empty view for anything that is not an object.
  explicit ObjectView(const Node& object);
  const Node* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  std::vector<Member>::const_iterator begin() const { return members_.begin(); }
  std::vector<Member>::const_iterator end() const { return members_.end(); }

 private:
  std::vector<Member> members_;
};

// The whole text must be one value with only JSON white space around it; lists and objects
// nest at most 127 levels.
Result<Node, ParseError> parse(std::string_view text);

}  // namespace zephra::jsonr
