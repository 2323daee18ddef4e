// The one number parsing module of zephra: strict integer and float grammars with the fixed
// failure texts that messages quote ("invalid digit found in string", ...). Nothing is trimmed.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "zephra/support/result.hpp"

namespace zephra {

struct ParseIntError {
  enum class Kind { Empty, InvalidDigit, PosOverflow, NegOverflow };
  Kind kind;
  std::string display() const;
};

struct ParseFloatError {
  enum class Kind { Empty, Invalid };
  Kind kind;
  std::string display() const;
};

namespace detail {
Result<unsigned long long, ParseIntError> parse_unsigned_digits(std::string_view digits,
                                                                 unsigned long long max);
}

// Decimal integer: an optional leading '+' (or '-' for signed types), then ASCII digits.
template <class T>
  requires std::is_integral_v<T>
Result<T, ParseIntError> parse_int(std::string_view text) {
  using E = ParseIntError;
  if (text.empty()) return make_err(E{E::Kind::Empty});
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || (std::is_signed_v<T> && digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
    if (digits.empty()) return make_err(E{E::Kind::InvalidDigit});
  }
  if constexpr (std::is_signed_v<T>) {
    using U = std::make_unsigned_t<T>;
    const unsigned long long limit =
        negative ? static_cast<unsigned long long>(std::numeric_limits<T>::max()) + 1ull
                 : static_cast<unsigned long long>(std::numeric_limits<T>::max());
    auto r = detail::parse_unsigned_digits(digits, limit);
    if (!r) {
      if (r.error().kind == E::Kind::PosOverflow && negative) return make_err(E{E::Kind::NegOverflow});
      return make_err(r.error());
    }
    const U magnitude = static_cast<U>(*r);
    return negative ? static_cast<T>(U(0) - magnitude) : static_cast<T>(magnitude);
  } else {
    auto r = detail::parse_unsigned_digits(digits, std::numeric_limits<T>::max());
    if (!r) return make_err(r.error());
    return static_cast<T>(*r);
  }
}

// Decimal float: [+-] (inf | infinity | nan | digits[.digits][(e|E)[+-]digits]), letters of the
// special values in any case; correctly rounded; magnitudes beyond the range become ±inf.
Result<double, ParseFloatError> parse_f64(std::string_view text);

}  // namespace zephra
