#include <algorithm>
#include <limits>
#include <unordered_set>

#include "zephra/io/extxyz.hpp"
#include "zephra/io/text_scan.hpp"
#include "zephra/core/units.hpp"
#include "zephra/support/format.hpp"
#include "zephra/support/parse.hpp"

namespace zephra::io {
namespace {

CalcError invalid(std::string m) { return CalcError::invalid_input(std::move(m)); }

struct CommentEntry {
  std::string key;
  std::string value;
  bool quoted;
};

// At most the first 160 bytes of a line for a message (cut at a character boundary), so that a
// hostile line of megabytes does not come back as a message of megabytes.
std::string excerpt(std::string_view line) {
  constexpr std::size_t kMax = 160;
  if (line.size() <= kMax) return std::string(line);
  std::size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  return fmt("{}... ({} bytes)", line.substr(0, cut), line.size());
}

CalcResult<std::vector<CommentEntry>> comment_entries(std::string_view line) {
  std::vector<CommentEntry> entries;
  if (line.find('=') == std::string_view::npos) return entries;  // free text
  // Keys seen so far, so that a hostile line of many keys costs linear time.
  std::unordered_set<std::string_view> seen;
  const std::size_t n = line.size();
  std::size_t i = 0;
  auto skip_ws = [&] {
    std::size_t w;
    while (i < n && (w = whitespace_length_at(line, i)) != 0) i += w;
  };
  for (;;) {
    skip_ws();
    if (i >= n) break;
    const std::size_t key_start = i;
    while (i < n && line[i] != '=' && whitespace_length_at(line, i) == 0) next_scalar(line, i);
    std::string key(line.substr(key_start, i - key_start));
    skip_ws();
    if (i >= n || line[i] != '=' || key.empty())
      return make_err(invalid(fmt("malformed extxyz comment line: expected key=value near '{}' in '{}'",
                                  excerpt(line.substr(key_start)), excerpt(line))));
    ++i;
    skip_ws();
    CommentEntry e{std::move(key), {}, false};
    if (i < n && (line[i] == '"' || line[i] == '\'')) {
      const char q = line[i++];
      bool closed = false;
      while (i < n) {
        const char c = line[i];
        if (c == '\\' && i + 1 < n) {
          e.value += line[i + 1];
          i += 2;
          continue;
        }
        if (c == '\\') {  // backslash at the very end: nothing to escape, the quote never closes
          ++i;
          continue;
        }
        ++i;
        if (c == q) {
          closed = true;
          break;
        }
        e.value += c;
      }
      if (!closed)
        return make_err(invalid(fmt("malformed extxyz comment line: unterminated quoted value for key '{}' in '{}'", excerpt(e.key), excerpt(line))));
      e.quoted = true;
    } else {
      const std::size_t start = i;
      while (i < n && whitespace_length_at(line, i) == 0) next_scalar(line, i);
      e.value = std::string(line.substr(start, i - start));
    }
    if (!seen.insert(line.substr(key_start, e.key.size())).second)
      return make_err(invalid(fmt("malformed extxyz comment line: duplicate key '{}' in '{}'", excerpt(e.key), excerpt(line))));
    entries.push_back(std::move(e));
  }
  return entries;
}

CalcResult<std::vector<PropertyColumn>> parse_properties(std::string_view value) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = value.find(':', start);
    if (colon == std::string_view::npos) {
      pieces.push_back(value.substr(start));
      break;
    }
    pieces.push_back(value.substr(start, colon - start));
    start = colon + 1;
  }
  if (pieces.size() % 3 != 0)
    return make_err(invalid(fmt("extxyz Properties must contain name:type:columns triples, got '{}'", value)));
  std::vector<PropertyColumn> cols;
  // The frame reader sums the counts to know how many fields an atom line needs; counts that parse
  // but overflow that sum are refused here, before any line is split.
  std::uint64_t total = 0;
  for (std::size_t k = 0; k < pieces.size(); k += 3) {
    const std::string_view name = pieces[k], type = pieces[k + 1], count_text = pieces[k + 2];
    auto count = parse_int<std::uint64_t>(count_text);
    if (!count)
      return make_err(invalid(fmt("invalid extxyz column count for property '{}': {}", name, count.error().display())));
    if (*count == 0) return make_err(invalid(fmt("extxyz property '{}' must have at least one column", name)));
    if (*count > std::numeric_limits<std::size_t>::max() - total)
      return make_err(invalid(fmt("extxyz column counts overflow at property '{}': {} more after {}", name, *count, total)));
    total += *count;
    ColumnType t;
    if (type.size() != 1) return make_err(invalid(fmt("unsupported extxyz property type '{}'", type)));
    switch (type[0]) {
      case 'S': case 's': t = ColumnType::S; break;
      case 'I': case 'i': t = ColumnType::I; break;
      case 'R': case 'r': t = ColumnType::R; break;
      case 'L': case 'l': t = ColumnType::L; break;
      default: return make_err(invalid(fmt("unsupported extxyz property type '{}'", type)));
    }
    cols.push_back({std::string(name), static_cast<std::size_t>(*count), t});
  }
  return cols;
}

bool is_integer_text(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_structural_extxyz_key(std::string_view key) {
  return ascii_iequals(key, "pbc") || ascii_iequals(key, "Lattice") || ascii_iequals(key, "Properties");
}

InfoValue parse_extxyz_info_value(std::string_view text) {
  if (text == "T" || text == "True" || text == "true") return true;
  if (text == "F" || text == "False" || text == "false") return false;
  if (is_integer_text(text)) {
    if (auto v = parse_int<std::int64_t>(text)) return *v;
  }
  if (auto d = parse_f64(text)) return *d;
  return std::string(text);
}

CalcResult<bool> parse_extxyz_bool(std::string_view token, std::string_view context) {
  if (token == "True" || token == "true" || token == "T" || token == "1") return true;
  if (token == "False" || token == "false" || token == "F" || token == "0") return false;
  return make_err(invalid(fmt("{}: invalid boolean token '{}'", context, token)));
}

CalcResult<ExtxyzHeader> parse_extxyz_header(std::string_view comment_line) {
  const auto entries = ZTRY(comment_entries(comment_line));
  ExtxyzHeader h;
  const CommentEntry* properties = nullptr;
  const CommentEntry* lattice = nullptr;
  const CommentEntry* pbc = nullptr;
  for (const auto& e : entries) {
    if (!is_structural_extxyz_key(e.key)) {
      h.info[e.key] = e.quoted ? InfoValue(e.value) : parse_extxyz_info_value(e.value);
    } else if (e.key == "Properties") {
      properties = &e;
    } else if (e.key == "Lattice") {
      lattice = &e;
    } else if (e.key == "pbc") {
      pbc = &e;
    }
  }
  h.properties = ZTRY(parse_properties(properties ? std::string_view(properties->value) : "species:S:1:pos:R:3"));
  if (lattice) {
    std::vector<double> values;
    for (auto tok : split_whitespace(lattice->value)) {
      auto v = parse_f64(tok);
      if (!v) return make_err(invalid(fmt("{}: {}", "Lattice", v.error().display())));
      values.push_back(*v);
    }
    if (values.size() != 9) return make_err(invalid(fmt("extxyz Lattice requires 9 values, got {}", values.size())));
    std::array<double, 9> m;
    for (int k = 0; k < 9; ++k) m[k] = values[k] * units::kAngstromToBohr;
    h.lattice_bohr = m;
  }
  if (pbc) {
    std::vector<bool> flags;
    for (auto tok : split_whitespace(pbc->value)) flags.push_back(ZTRY(parse_extxyz_bool(tok, "extxyz pbc")));
    if (flags.size() != 3) return make_err(invalid(fmt("extxyz pbc requires 3 flags, got {}", flags.size())));
    h.pbc = std::array<bool, 3>{flags[0], flags[1], flags[2]};
  }
  return h;
}

CalcResult<void> split_atom_line_fields(std::string_view line, std::vector<std::string_view>& out, std::string& scratch) {
  out.clear();
  scratch.clear();
  scratch.reserve(line.size());
  const std::size_t n = line.size();
  std::size_t i = 0;
  while (i < n) {
    std::size_t w;
    while (i < n && (w = whitespace_length_at(line, i)) != 0) i += w;
    if (i >= n) break;
    // Fast path: a field without quotes is a view into the line.
    const std::size_t start = i;
    bool plain = true;
    while (i < n) {
      const char c = line[i];
      if (c == '"' || c == '\'') {
        plain = false;
        break;
      }
      if (static_cast<unsigned char>(c) < 0x80) {
        if (c == ' ' || (c >= 0x09 && c <= 0x0d)) break;
        ++i;
      } else {
        if (whitespace_length_at(line, i)) break;
        next_scalar(line, i);
      }
    }
    if (plain) {
      out.push_back(line.substr(start, i - start));
      continue;
    }
    // Slow path: copy the field into scratch, dropping quotes and resolving escapes.
    const std::size_t field_start = scratch.size();
    scratch.append(line.substr(start, i - start));
    char quote_char = 0;
    while (i < n) {
      const char c = line[i];
      if (quote_char) {
        if (c == '\\') {
          if (i + 1 >= n) {
            ++i;
            break;
          }
          // The escaped character is taken whole, even when it is a multi-byte scalar.
          std::size_t j = i + 1;
          next_scalar(line, j);
          scratch.append(line.substr(i + 1, j - i - 1));
          i = j;
          continue;
        }
        if (c == quote_char) {
          quote_char = 0;
          ++i;
          continue;
        }
        scratch += c;
        ++i;
        continue;
      }
      if (c == '"' || c == '\'') {
        quote_char = c;
        ++i;
        continue;
      }
      if (whitespace_length_at(line, i)) break;
      const std::size_t s0 = i;
      next_scalar(line, i);
      scratch.append(line.substr(s0, i - s0));
    }
    if (quote_char) return make_err(invalid(fmt("unterminated quoted field in extxyz atom line '{}'", excerpt(line))));
    if (scratch.size() > field_start)
      out.push_back(std::string_view(scratch).substr(field_start));
  }
  return {};
}

}  // namespace zephra::io
