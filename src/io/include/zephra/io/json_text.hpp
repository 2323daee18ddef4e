// One JSON text writer for every JSON the file layer produces (ULM items, JSON atoms): keys in
// the container's own order, integers in decimal, floats as the shortest text that reads back
// to the same double with a point or an exponent, strings with the standard escapes.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "zephra/support/result.hpp"

namespace zephra::io {

// JSON values with keys kept in ascending byte order (ULM items, trajectory info).
using Json = nlohmann::json;
// JSON values with keys kept in insertion order (records whose key order is fixed by the format).
using OrderedJson = nlohmann::ordered_json;

// Appends the text of `value` to `out`. indent < 0 gives the compact form without any white
// space; indent >= 0 puts every member and element on its own line, indented by `indent`
// spaces per level, starting at `level`. Fails with a description when a float is not finite
// or a string is not valid UTF-8 (JSON has no text for either); `out` is then incomplete.
Result<void, std::string> write_json(std::string& out, const Json& value, int indent = -1, int level = 0);
Result<void, std::string> write_json(std::string& out, const OrderedJson& value, int indent = -1, int level = 0);

// The compact text of a value whose floats are known to be finite (used for messages and for
// rendering JSON values as info texts); non-finite floats come out as null.
std::string compact_json_text(const Json& value);

}  // namespace zephra::io
