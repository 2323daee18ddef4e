#include "cp2k_text.hpp"

#include "zephra/support/text_scan.hpp"

namespace zephra::qc::cp2k {

std::vector<std::string_view> raw_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  for (;;) {
    const std::size_t j = text.find('\n', i);
    std::string_view line = text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

std::string_view trim_start(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t w = text::whitespace_length_at(line, i);
    if (w == 0) break;
    i += w;
  }
  return line.substr(i);
}

}  // namespace zephra::qc::cp2k
