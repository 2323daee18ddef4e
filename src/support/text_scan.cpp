#include "zephra/support/text_scan.hpp"

namespace zephra::text {

bool is_unicode_whitespace(char32_t c) {
  if (c <= 0x7f) return c == ' ' || (c >= 0x09 && c <= 0x0d);
  switch (c) {
    case 0x85: case 0xa0: case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200a;
  }
}

namespace {
// Decodes one scalar; returns its length or 0 when the bytes at i are not well-formed UTF-8.
std::size_t decode(std::string_view s, std::size_t i, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xe0) == 0xc0) len = 2, cp = b0 & 0x1f, min = 0x80;
  else if ((b0 & 0xf0) == 0xe0) len = 3, cp = b0 & 0x0f, min = 0x800;
  else if ((b0 & 0xf8) == 0xf0) len = 4, cp = b0 & 0x07, min = 0x10000;
  else return 0;
  if (s.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  out = cp;
  return len;
}
}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t c;
    const std::size_t n = decode(bytes, i, c);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

char32_t next_scalar(std::string_view text, std::size_t& i) {
  char32_t c;
  const std::size_t n = decode(text, i, c);
  if (n == 0) {
    ++i;
    return 0xfffd;
  }
  i += n;
  return c;
}

std::size_t whitespace_length_at(std::string_view text, std::size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  if (b < 0x80) return (b == ' ' || (b >= 0x09 && b <= 0x0d)) ? 1 : 0;
  char32_t c;
  const std::size_t n = decode(text, i, c);
  return (n != 0 && is_unicode_whitespace(c)) ? n : 0;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = nl;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

std::string_view trim_end(std::string_view text) {
  // Walk forward remembering where the last non-white scalar ended: white space is
  // recognised on scalar boundaries only.
  std::size_t i = 0, keep = 0;
  while (i < text.size()) {
    const std::size_t w = whitespace_length_at(text, i);
    if (w) {
      i += w;
    } else {
      next_scalar(text, i);
      keep = i;
    }
  }
  return text.substr(0, keep);
}

std::string_view trim(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t w = whitespace_length_at(text, i);
    if (!w) break;
    i += w;
  }
  return trim_end(text.substr(i));
}

bool is_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t w = whitespace_length_at(text, i);
    if (!w) return false;
    i += w;
  }
  return true;
}

void split_whitespace_into(std::string_view text, std::vector<std::string_view>& out) {
  out.clear();
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    std::size_t w;
    while (i < n && (w = whitespace_length_at(text, i)) != 0) i += w;
    if (i >= n) break;
    const std::size_t start = i;
    while (i < n && whitespace_length_at(text, i) == 0) {
      if (static_cast<unsigned char>(text[i]) < 0x80) ++i;
      else next_scalar(text, i);
    }
    out.push_back(text.substr(start, i - start));
  }
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> out;
  split_whitespace_into(text, out);
  return out;
}

std::string_view first_token(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  std::size_t w;
  while (i < n && (w = whitespace_length_at(text, i)) != 0) i += w;
  const std::size_t start = i;
  while (i < n && whitespace_length_at(text, i) == 0) next_scalar(text, i);
  return text.substr(start, i - start);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace zephra::text
