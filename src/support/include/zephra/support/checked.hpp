// Checked and saturating arithmetic. Sizes computed from user input or file contents go through
// these, so that overflow is reported by name ("... overflows usize") instead of wrapping, and
// float-to-integer conversion is never undefined behaviour.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace zephra {

template <class T>
  requires std::is_integral_v<T>
constexpr std::optional<T> checked_add(T a, T b) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <class T>
  requires std::is_integral_v<T>
constexpr std::optional<T> checked_sub(T a, T b) {
  T r;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <class T>
  requires std::is_integral_v<T>
constexpr std::optional<T> checked_mul(T a, T b) {
  T r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Product of all factors, or nothing on overflow.
template <class T, class Range>
constexpr std::optional<T> checked_product(const Range& factors) {
  T acc = 1;
  for (auto f : factors) {
    auto next = checked_mul<T>(acc, static_cast<T>(f));
    if (!next) return std::nullopt;
    acc = *next;
  }
  return acc;
}

template <class T>
  requires std::is_integral_v<T>
constexpr T saturating_add(T a, T b) {
  T r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
  return r;
}

template <class T>
  requires std::is_integral_v<T>
constexpr T saturating_mul(T a, T b) {
  T r;
  if (__builtin_mul_overflow(a, b, &r))
    return ((a < 0) != (b < 0)) ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
  return r;
}

// Float to integer the safe way: truncation toward zero, NaN gives 0, values beyond the range
// saturate at its ends.
template <class I>
  requires std::is_integral_v<I>
constexpr I saturating_cast(double x) {
  if (std::isnan(x)) return 0;
  if (x <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  // 2^bits is exactly representable; anything at or above it saturates.
  constexpr double upper = static_cast<double>(std::numeric_limits<I>::max()) + 1.0;
  if (x >= upper) return std::numeric_limits<I>::max();
  return static_cast<I>(x);
}

// Exact conversion of an integral-valued double to an integer, or nothing when the value is not
// finite, has a fractional part or lies outside the range.
template <class I>
  requires std::is_integral_v<I>
constexpr std::optional<I> exact_integer(double x) {
  if (!std::isfinite(x) || std::trunc(x) != x) return std::nullopt;
  if (x < static_cast<double>(std::numeric_limits<I>::min())) return std::nullopt;
  constexpr double upper = static_cast<double>(std::numeric_limits<I>::max()) + 1.0;
  if (x >= upper) return std::nullopt;
  return static_cast<I>(x);
}

// "{what} overflows usize": the text every size overflow is reported with.
inline std::string overflows_usize(std::string_view what) {
  return std::string(what) + " overflows usize";
}

}  // namespace zephra
