// Reading BSE JSON documents: the access operations every reader shares, with errors that name
// the file and a JSON-path location ("$.elements.8.electron_shells[0].exponents[2]"), and the
// readers of an element's shells and ECP.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zephra/qc/basis/bse.hpp"
#include "zephra/support/json_reader.hpp"
#include "zephra/support/parse.hpp"

namespace zephra::qc::bse {

using jsonr::Node;
using jsonr::ObjectView;

// "{file}:{location}: {message}" as an InvalidData error.
BseError data_error(std::string_view file, std::string_view location, std::string_view message);
inline std::string member_location(std::string_view parent, std::string_view key) {
  return std::string(parent) + "." + std::string(key);
}
std::string index_location(std::string_view parent, std::size_t index);

// The member `key` of an object view; missing gives "missing required BSE JSON field {}".
BseResult<const Node*> require_field(const ObjectView& object, std::string_view key, std::string_view file,
                                     std::string_view location);
// The value as an object; anything else gives "expected JSON object".
BseResult<ObjectView> expect_object(const Node& value, std::string_view file, std::string_view location);
// The value as an array; anything else gives "expected JSON array".
BseResult<const std::vector<Node>*> expect_array(const Node& value, std::string_view file, std::string_view location);
// The text of "schema_type"; anything else gives "expected JSON string" at
// "$.molssi_bse_schema.schema_type".
BseResult<std::string> expect_schema_type_string(const Node& value, std::string_view file);
// The strings of an array, unchanged.
BseResult<std::vector<std::string>> read_string_array(const Node& value, std::string_view file,
                                                      std::string_view location);
// The strings of "$.names", trimmed, blank ones dropped.
BseResult<std::vector<std::string>> read_names(const Node& value, std::string_view file);
// The root of a document must be an object holding the "molssi_bse_schema" object with a
// "schema_type" string; returns that string.
BseResult<std::string> read_schema_type(const Node& root, std::string_view file);

// Number rules of BSE documents: JSON numbers or numeric strings (Fortran "D" exponents read).
BseResult<std::int64_t> read_integer(const Node& value, std::string_view file, std::string_view location);
BseResult<std::vector<std::int32_t>> read_int32_list(const Node& value, std::string_view file,
                                                     std::string_view location);
BseResult<std::vector<double>> read_number_list(const Node& value, std::string_view file, std::string_view location);

// The "electron_shells" value of an element (null for none).
BseResult<std::vector<BseShell>> read_electron_shells(const Node* value, std::string_view file,
                                                      std::string_view element_location);
// The ECP of an element object, if it has one.
BseResult<std::optional<BseEcp>> read_element_ecp(const ObjectView& element, std::string_view file,
                                                  std::string_view element_location);

// A decimal key of an "elements" object (sign allowed, no blanks), as an atomic number.
Result<std::int64_t, ParseIntError> parse_element_key(std::string_view key);

}  // namespace zephra::qc::bse
