// The one number and text formatting module of zephra. Every message, log line and text file
// writer formats numbers through it, so that the whole system speaks one dialect:
//   {}      shortest round-trip decimal without exponent ("0.1", "1", "-0", "NaN", "inf")
//   {:?}    debug form: decimals keep ".0", very large/small values use an exponent ("1e-7"),
//           texts are double-quoted with escapes ("\"Fe\"")
//   {:.N}   fixed with N decimals ("{:.12}" → "-1.000000000000")
//   {:e}    shortest scientific form ("1.5e-7")
// plus fill, alignment (<, ^, >), sign (+), zero padding and width, as in "{:>10.4}".
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zephra {

// Shortest decimal that reads back to the same double, never in exponent form.
std::string format_f64(double value);
// Shortest decimal that reads back to the same float, never in exponent form.
std::string format_f32(float value);
// Debug form of a double: "1.0", "0.1", "1e16", "1e-5", "NaN", "inf".
std::string format_f64_debug(double value);
// Fixed-point with exactly `decimals` digits after the point (round half to even on exact ties).
std::string format_fixed(double value, int decimals);
// Shortest scientific form: "1e0", "1.2345e3", "-2.5e-7".
std::string format_exp(double value);
// Double-quoted string literal with backslash escapes for quotes, backslashes and control
// characters; other characters are kept as they are.
std::string quote(std::string_view text);

namespace detail {

struct FormatSpec {
  char fill = ' ';
  char align = 0;  // 0 (type default), '<', '^', '>'
  bool plus = false;
  bool zero = false;
  int width = 0;
  int precision = -1;
  char type = 0;  // 0, '?', 'e'
};

template <class T>
concept HasDisplay = requires(const T& t) {
  { t.display() } -> std::convertible_to<std::string>;
};

// Renders a value under a spec; numbers are right-aligned and texts left-aligned by default.
std::string pad(std::string body, const FormatSpec& spec, bool numeric);
std::string render_double(double v, const FormatSpec& spec);
std::string render_float(float v, const FormatSpec& spec);
std::string render_text(std::string_view v, const FormatSpec& spec);
std::string render_int(long long v, const FormatSpec& spec);
std::string render_uint(unsigned long long v, const FormatSpec& spec);

template <class T>
std::string render(const T& v, const FormatSpec& spec) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return render_text(v ? "true" : "false", spec);
  } else if constexpr (std::is_same_v<D, char>) {
    if (spec.type == '?') {
      std::string q = quote(std::string_view(&v, 1));
      q.front() = '\'';
      q.back() = '\'';
      return pad(std::move(q), spec, false);
    }
    return render_text(std::string_view(&v, 1), spec);
  } else if constexpr (std::is_same_v<D, float>) {
    return render_float(v, spec);
  } else if constexpr (std::is_floating_point_v<D>) {
    return render_double(static_cast<double>(v), spec);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return render_int(static_cast<long long>(v), spec);
  } else if constexpr (std::is_integral_v<D>) {
    return render_uint(static_cast<unsigned long long>(v), spec);
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return render_text(std::string_view(v), spec);
  } else if constexpr (HasDisplay<D>) {
    return render_text(v.display(), spec);
  } else {
    static_assert(sizeof(D) == 0, "zephra::fmt: type has no text form");
  }
}

using Renderer = std::string (*)(const void*, const FormatSpec&);

template <class T>
std::string render_erased(const void* p, const FormatSpec& spec) {
  return render(*static_cast<const T*>(p), spec);
}

struct ErasedArg {
  const void* ptr;
  Renderer fn;
};

std::string vformat(std::string_view pattern, const ErasedArg* args, std::size_t count);

}  // namespace detail

// fmt("atom index {} out of bounds for {} atoms", i, n). A malformed pattern or too few
// arguments never fails: the offending placeholder is copied through unchanged.
template <class... Args>
std::string fmt(std::string_view pattern, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return detail::vformat(pattern, nullptr, 0);
  } else {
    const detail::ErasedArg erased[] = {
        detail::ErasedArg{static_cast<const void*>(&args), &detail::render_erased<Args>}...};
    return detail::vformat(pattern, erased, sizeof...(Args));
  }
}

// "[1.0, 2.5]": a list in debug form, as messages print vectors.
std::string format_f64_list_debug(const std::vector<double>& values);

}  // namespace zephra
