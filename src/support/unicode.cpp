#include "zephra/support/unicode.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "unicode_lower_table.hpp"

namespace zephra {
namespace {

constexpr std::uint32_t kInvalid = 0xFFFFFFFFu;

struct Decoded {
  std::uint32_t code;  // kInvalid for a byte that starts no valid sequence
  std::size_t length;
};

// One UTF-8 sequence at text[i]; overlong forms, surrogates and values above U+10FFFF are invalid.
Decoded decode(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n;
  std::uint32_t code, min;
  if ((b0 & 0xE0) == 0xC0) n = 2, code = b0 & 0x1F, min = 0x80;
  else if ((b0 & 0xF0) == 0xE0) n = 3, code = b0 & 0x0F, min = 0x800;
  else if ((b0 & 0xF8) == 0xF0) n = 4, code = b0 & 0x07, min = 0x10000;
  else return {kInvalid, 1};
  if (i + n > text.size()) return {kInvalid, 1};
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {kInvalid, 1};
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return {kInvalid, 1};
  return {code, n};
}

void encode(std::uint32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool in_ranges(const detail::CodeRange* ranges, std::size_t count, std::uint32_t c) {
  const detail::CodeRange* end = ranges + count;
  const detail::CodeRange* it =
      std::upper_bound(ranges, end, c, [](std::uint32_t v, const detail::CodeRange& r) { return v < r.first; });
  return it != ranges && c <= (it - 1)->last;
}

bool cased(std::uint32_t c) { return in_ranges(detail::kCasedRanges, detail::kCasedRangeCount, c); }
bool case_ignorable(std::uint32_t c) {
  return in_ranges(detail::kCaseIgnorableRanges, detail::kCaseIgnorableRangeCount, c);
}

std::uint32_t lower_single(std::uint32_t c) {
  const detail::LowerPair* end = detail::kLowerSingle + detail::kLowerSingleCount;
  const detail::LowerPair* it = std::lower_bound(detail::kLowerSingle, end, c,
                                                 [](const detail::LowerPair& p, std::uint32_t v) { return p.from < v; });
  return (it != end && it->from == c) ? it->to : c;
}

}  // namespace

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode(text, i);
    encode(d.code == kInvalid ? 0xFFFDu : d.code, out);
    i += d.length;
  }
  return out;
}

std::string unicode_lowercase(std::string_view text) {
  std::vector<Decoded> cps;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode(text, i);
    cps.push_back(d);
    i += d.length;
  }
  std::string out;
  out.reserve(text.size());
  std::size_t offset = 0;
  for (std::size_t k = 0; k < cps.size(); ++k) {
    const std::uint32_t c = cps[k].code;
    if (c == kInvalid) {
      out.push_back(text[offset]);
    } else if (c == 0x130) {
      encode(0x69, out);
      encode(0x307, out);
    } else if (c == 0x3A3) {
      // Final sigma: a cased letter before (skipping case-ignorable code points) and none after.
      auto cased_at = [&](std::size_t j) { return cps[j].code != kInvalid && cased(cps[j].code); };
      auto skippable = [&](std::size_t j) { return cps[j].code != kInvalid && case_ignorable(cps[j].code); };
      bool before = false, after = false;
      for (std::size_t j = k; j-- > 0;) {
        if (skippable(j)) continue;
        before = cased_at(j);
        break;
      }
      for (std::size_t j = k + 1; j < cps.size(); ++j) {
        if (skippable(j)) continue;
        after = cased_at(j);
        break;
      }
      encode(before && !after ? 0x3C2 : 0x3C3, out);
    } else {
      encode(lower_single(c), out);
    }
    offset += cps[k].length;
  }
  return out;
}

}  // namespace zephra
