#include "zephra/support/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace zephra {
namespace {

// Shortest round-trip digits of |v| (finite, non-zero) and the decimal exponent of the first
// digit: v = 0.d1d2... × 10^(exp10 + 1).
template <class F>
void shortest_digits(F v, std::string& digits, int& exp10) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto epos = s.find('e');
  digits.clear();
  for (char c : s.substr(0, epos))
    if (c != '.') digits.push_back(c);
  int e = 0;
  std::from_chars(s.data() + epos + (s[epos + 1] == '+' ? 2 : 1), s.data() + s.size(), e);
  exp10 = e;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

std::string positional(const std::string& digits, int exp10) {
  std::string out;
  const int n = static_cast<int>(digits.size());
  if (exp10 < 0) {
    out = "0.";
    out.append(static_cast<std::size_t>(-exp10 - 1), '0');
    out += digits;
  } else if (exp10 + 1 >= n) {
    out = digits;
    out.append(static_cast<std::size_t>(exp10 + 1 - n), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(exp10 + 1));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(exp10 + 1));
  }
  return out;
}

template <class F>
std::string shortest_positional(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string digits;
  int e;
  shortest_digits(v, digits, e);
  std::string s = positional(digits, e);
  return std::signbit(v) ? "-" + s : s;
}

std::string scientific(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0e0" : "0e0";
  std::string digits;
  int e;
  shortest_digits(v, digits, e);
  std::string s(1, digits[0]);
  if (digits.size() > 1) {
    s += '.';
    s += digits.substr(1);
  }
  s += 'e';
  s += std::to_string(e);
  return std::signbit(v) ? "-" + s : s;
}

}  // namespace

std::string format_f64(double value) { return shortest_positional(value); }
std::string format_f32(float value) { return shortest_positional(value); }

std::string format_f64_debug(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const double a = std::fabs(value);
  if (a != 0.0 && (a < 1e-4 || a >= 1e16)) return scientific(value);
  std::string s = shortest_positional(value);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string format_fixed(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (decimals < 0) decimals = 0;
  const int n = std::snprintf(nullptr, 0, "%.*f", decimals, value);
  std::string out(static_cast<std::size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, "%.*f", decimals, value);
  return out;
}

std::string format_exp(double value) { return scientific(value); }

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string format_f64_list_debug(const std::vector<double>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += format_f64_debug(values[i]);
  }
  out += ']';
  return out;
}

namespace detail {

std::string pad(std::string body, const FormatSpec& spec, bool numeric) {
  const std::size_t width = spec.width > 0 ? static_cast<std::size_t>(spec.width) : 0;
  if (body.size() >= width) return body;
  const std::size_t missing = width - body.size();
  if (spec.zero && numeric && spec.align == 0) {
    std::size_t at = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    body.insert(at, missing, '0');
    return body;
  }
  char align = spec.align ? spec.align : (numeric ? '>' : '<');
  if (align == '<') return body + std::string(missing, spec.fill);
  if (align == '>') return std::string(missing, spec.fill) + body;
  const std::size_t left = missing / 2;
  return std::string(left, spec.fill) + body + std::string(missing - left, spec.fill);
}

namespace {
std::string with_plus(std::string s, const FormatSpec& spec, bool negative) {
  if (spec.plus && !negative) s.insert(0, "+");
  return s;
}
}  // namespace

std::string render_double(double v, const FormatSpec& spec) {
  std::string body;
  if (spec.type == 'e') body = format_exp(v);
  else if (spec.precision >= 0) body = format_fixed(v, spec.precision);
  else if (spec.type == '?') body = format_f64_debug(v);
  else body = format_f64(v);
  return pad(with_plus(std::move(body), spec, std::signbit(v) && !std::isnan(v)), spec, true);
}

std::string render_float(float v, const FormatSpec& spec) {
  if (spec.type == 0 && spec.precision < 0)
    return pad(with_plus(format_f32(v), spec, std::signbit(v) && !std::isnan(v)), spec, true);
  return render_double(static_cast<double>(v), spec);
}

std::string render_text(std::string_view v, const FormatSpec& spec) {
  if (spec.type == '?') return pad(quote(v), spec, false);
  if (spec.precision >= 0 && static_cast<std::size_t>(spec.precision) < v.size()) v = v.substr(0, static_cast<std::size_t>(spec.precision));
  return pad(std::string(v), spec, false);
}

std::string render_int(long long v, const FormatSpec& spec) {
  return pad(with_plus(std::to_string(v), spec, v < 0), spec, true);
}

std::string render_uint(unsigned long long v, const FormatSpec& spec) {
  return pad(with_plus(std::to_string(v), spec, false), spec, true);
}

namespace {
// Parses the text between '{' and '}' (without braces). Returns false for an unknown form.
bool parse_spec(std::string_view s, FormatSpec& spec) {
  if (s.empty()) return true;
  if (s.front() != ':') return false;
  s.remove_prefix(1);
  auto is_align = [](char c) { return c == '<' || c == '>' || c == '^'; };
  if (s.size() >= 2 && is_align(s[1])) {
    spec.fill = s[0];
    spec.align = s[1];
    s.remove_prefix(2);
  } else if (!s.empty() && is_align(s[0])) {
    spec.align = s[0];
    s.remove_prefix(1);
  }
  if (!s.empty() && s[0] == '+') {
    spec.plus = true;
    s.remove_prefix(1);
  }
  if (!s.empty() && s[0] == '0') {
    spec.zero = true;
    s.remove_prefix(1);
  }
  while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
    spec.width = spec.width * 10 + (s[0] - '0');
    s.remove_prefix(1);
  }
  if (!s.empty() && s[0] == '.') {
    s.remove_prefix(1);
    if (s.empty() || s[0] < '0' || s[0] > '9') return false;
    spec.precision = 0;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
      spec.precision = spec.precision * 10 + (s[0] - '0');
      s.remove_prefix(1);
    }
  }
  if (s == "?" || s == "e") {
    spec.type = s[0];
    return true;
  }
  return s.empty();
}
}  // namespace

std::string vformat(std::string_view pattern, const ErasedArg* args, std::size_t count) {
  std::string out;
  out.reserve(pattern.size() + 16 * count);
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '{' && i + 1 < pattern.size() && pattern[i + 1] == '{') {
      out += '{';
      ++i;
      continue;
    }
    if (c == '}' && i + 1 < pattern.size() && pattern[i + 1] == '}') {
      out += '}';
      ++i;
      continue;
    }
    if (c == '{') {
      const auto close = pattern.find('}', i);
      FormatSpec spec;
      if (close != std::string_view::npos && next < count && parse_spec(pattern.substr(i + 1, close - i - 1), spec)) {
        out += args[next].fn(args[next].ptr, spec);
        ++next;
        i = close;
        continue;
      }
    }
    out += c;
  }
  return out;
}

}  // namespace detail
}  // namespace zephra
