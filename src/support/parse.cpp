#include "zephra/support/parse.hpp"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <locale.h>

namespace zephra {

std::string ParseIntError::display() const {
  switch (kind) {
    case Kind::Empty: return "cannot parse integer from empty string";
    case Kind::InvalidDigit: return "invalid digit found in string";
    case Kind::PosOverflow: return "number too large to fit in target type";
    case Kind::NegOverflow: return "number too small to fit in target type";
  }
  return "invalid digit found in string";
}

std::string ParseFloatError::display() const {
  return kind == Kind::Empty ? "cannot parse float from empty string" : "invalid float literal";
}

namespace detail {
Result<unsigned long long, ParseIntError> parse_unsigned_digits(std::string_view digits,
                                                                 unsigned long long max) {
  using E = ParseIntError;
  unsigned long long acc = 0;
  // Digits are consumed left to right; the first failure (bad digit or overflow) wins.
  for (char c : digits) {
    if (c < '0' || c > '9') return make_err(E{E::Kind::InvalidDigit});
    const unsigned d = static_cast<unsigned>(c - '0');
    if (acc > (max - d) / 10) return make_err(E{E::Kind::PosOverflow});
    acc = acc * 10 + d;
  }
  return acc;
}
}  // namespace detail

namespace {
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}
}  // namespace

Result<double, ParseFloatError> parse_f64(std::string_view text) {
  using E = ParseFloatError;
  if (text.empty()) return make_err(E{E::Kind::Empty});
  std::string_view s = text;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (iequals(s, "inf") || iequals(s, "infinity")) {
    const double inf = __builtin_inf();
    return negative ? -inf : inf;
  }
  if (iequals(s, "nan")) return negative ? -__builtin_nan("") : __builtin_nan("");
  // Number ::= (digits | digits '.' digits? | '.' digits) (('e'|'E') sign? digits)?
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return make_err(E{E::Kind::Invalid});
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return make_err(E{E::Kind::Invalid});
  }
  if (i != s.size()) return make_err(E{E::Kind::Invalid});
  // The grammar is checked; strtod in the C locale rounds correctly and saturates to ±inf.
  std::string buf(s);
  double v = strtod_l(buf.c_str(), nullptr, c_locale());
  return negative ? -v : v;
}

}  // namespace zephra
