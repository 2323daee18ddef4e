// Whole-file reads for the readers that parse a file from memory (archives, model files).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "zephra/support/result.hpp"

namespace zephra {

// The operating system's refusal: its text and code, shown as "{text} (os error {code})".
struct OsError {
  std::string text;
  int code = 0;
  std::string display() const;
};

// The whole content of the file at `path`.
Result<std::vector<std::uint8_t>, OsError> read_file_bytes(const std::filesystem::path& path);

}  // namespace zephra
