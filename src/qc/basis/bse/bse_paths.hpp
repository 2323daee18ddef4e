// Paths of the BSE library compared component by component: repeated separators collapse and
// "." components drop out, ".." stays as written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zephra::qc::bse {

// Documents one load may follow into each other (table, manifest, components, ...): the
// embedded data need three; the bound keeps the recursion of hostile data off the stack limit.
inline constexpr std::size_t kMaxDocumentNesting = 64;

struct PathComponents {
  bool absolute = false;
  std::vector<std::string_view> parts;  // views into the path
};

PathComponents split_path(std::string_view path);
// The normalised text of a path: "a//b" and "a/./b" both give "a/b".
std::string path_key(std::string_view path);
// `root` joined with a relative path text.
std::string join_path(std::string_view root, std::string_view relative);

}  // namespace zephra::qc::bse
