// Hot-loop forms of the shared number parser and fixed-point formatter for the bulk columns of
// structure texts (millions of coordinates per file). Both give exactly the results of
// zephra::parse_f64 and zephra::format_fixed (correctly rounded both ways) through the standard
// library's shortest-path conversions, and hand every special case (signs, words such as inf or
// nan, errors, out-of-range values, non-finite output) to those shared functions.
#pragma once

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include "zephra/support/format.hpp"
#include "zephra/support/parse.hpp"

namespace zephra::io {

inline Result<double, ParseFloatError> parse_real(std::string_view text) {
  const char* b = text.data();
  const char* e = b + text.size();
  const char* digits = (b != e && *b == '-') ? b + 1 : b;
  // Plain decimal literals only: a digit or a point first keeps inf and nan forms away.
  if (digits != e && ((*digits >= '0' && *digits <= '9') || *digits == '.')) {
    double v;
    const auto r = std::from_chars(b, e, v, std::chars_format::general);
    if (r.ec == std::errc() && r.ptr == e) return v;
  }
  return parse_f64(text);
}

inline void append_fixed(std::string& out, double value, int decimals) {
  if (!std::isfinite(value)) {
    out += format_fixed(value, decimals);
    return;
  }
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
  if (r.ec != std::errc()) {
    out += format_fixed(value, decimals);
    return;
  }
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

}  // namespace zephra::io
