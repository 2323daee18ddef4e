#include "zephra/core/site_array.hpp"

#include <array>
#include <bit>
#include <cstring>

#include "zephra/support/format.hpp"

namespace zephra {
namespace {

template <class T>
struct IsRows : std::false_type {};
template <class T>
struct IsRows<std::vector<std::vector<T>>> : std::true_type {};

// A value is finite unless its 11 exponent bits are all ones.
bool finite_bits(double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  return (bits & 0x7FF0000000000000ull) != 0x7FF0000000000000ull;
}

}  // namespace

std::size_t SiteArray::len() const {
  return std::visit([](const auto& v) { return v.size(); }, values_);
}

bool SiteArray::is_vector_kind() const {
  const Kind k = kind();
  return k == Kind::IntegerVector || k == Kind::RealVector || k == Kind::TextVector || k == Kind::BoolVector;
}

std::size_t SiteArray::width() const {
  return std::visit(
      [](const auto& v) -> std::size_t {
        using V = std::decay_t<decltype(v)>;
        if constexpr (IsRows<V>::value) {
          return v.empty() ? 0 : v.front().size();
        } else if constexpr (std::is_same_v<V, std::vector<Vec3>>) {
          return 3;
        } else {
          return 1;
        }
      },
      values_);
}

void SiteArray::extend(const SiteArray& other) {
  if (kind() != other.kind()) return;
  if (is_vector_kind() && other.len() > 0 && len() > 0 && width() != other.width()) return;
  std::visit(
      [&](auto& v) {
        using V = std::decay_t<decltype(v)>;
        const V& o = std::get<V>(other.values_);
        v.insert(v.end(), o.begin(), o.end());
      },
      values_);
}

void SiteArray::pad(std::size_t count, std::size_t row_width) {
  std::visit(
      [&](auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (IsRows<V>::value) {
          v.insert(v.end(), count, typename V::value_type(row_width));
        } else {
          v.insert(v.end(), count, typename V::value_type{});
        }
      },
      values_);
}

SiteArray SiteArray::select(const std::vector<std::uint64_t>& indices) const {
  return std::visit(
      [&](const auto& v) {
        std::decay_t<decltype(v)> out;
        out.reserve(indices.size());
        for (std::uint64_t i : indices) out.push_back(v[i]);
        return SiteArray(Values(std::move(out)));
      },
      values_);
}

SiteArray SiteArray::empty_like() const {
  return std::visit([](const auto& v) { return SiteArray(Values(std::decay_t<decltype(v)>{})); }, values_);
}

std::string_view site_array_kind_name(SiteArray::Kind kind) {
  static constexpr std::array<std::string_view, 9> names = {"Integer", "IntegerVector", "Real",
                                                            "RealVector", "Vector3", "Text",
                                                            "TextVector", "Bool", "BoolVector"};
  return names[static_cast<std::size_t>(kind)];
}

CalcResult<void> validate_site_array_name(std::string_view name) {
  bool valid = !name.empty();
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    valid = valid && ok;
  }
  if (!valid) {
    return make_err(CalcError::invalid_input(
        fmt("site array name '{}' must contain only ASCII letters, digits, '_' or '-'", name)));
  }
  static constexpr std::array<std::string_view, 30> reserved = {
      "Z",       "z",       "pos",          "tag",           "tags",           "label",
      "labels",  "symbol",  "symbols",      "number",        "numbers",        "charge",
      "charges", "magmom",  "magmoms",      "species",       "element",        "elements",
      "position", "positions", "atomic_number", "atomic_numbers", "initial_charge", "initial_charges",
      "initial_magmom", "initial_magmoms", "magnetic_moment", "magnetic_moments", "initial_magnetic_moment",
      "initial_magnetic_moments"};
  for (std::string_view r : reserved) {
    if (r == name)
      return make_err(
          CalcError::invalid_input(fmt("site array name '{}' is reserved for built-in extxyz metadata", name)));
  }
  return {};
}

CalcResult<void> check_site_array_length(std::string_view name, std::uint64_t got, std::uint64_t expected) {
  if (got != expected)
    return make_err(
        CalcError::invalid_input(fmt("site array '{}' length mismatch: got {}, expected {}", name, got, expected)));
  return {};
}

CalcResult<void> check_site_array_rows(std::string_view name, const SiteArray& array) {
  return std::visit(
      [&](const auto& v) -> CalcResult<void> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (IsRows<V>::value) {
          const std::size_t w = v.empty() ? 0 : v.front().size();
          for (const auto& row : v) {
            if (row.size() != w)
              return make_err(CalcError::invalid_input(fmt("site array '{}' rows must all have width {}", name, w)));
          }
          if constexpr (std::is_same_v<V, std::vector<std::vector<double>>>) {
            for (const auto& row : v)
              for (double x : row)
                if (!finite_bits(x))
                  return make_err(CalcError::invalid_input(fmt("site array '{}' vector values must be finite", name)));
          }
        } else if constexpr (std::is_same_v<V, std::vector<Vec3>>) {
          for (const auto& r : v)
            for (double x : r)
              if (!finite_bits(x))
                return make_err(CalcError::invalid_input(fmt("site array '{}' vector values must be finite", name)));
        } else if constexpr (std::is_same_v<V, std::vector<double>>) {
          for (double x : v)
            if (!finite_bits(x)) return make_err(CalcError::invalid_input(fmt("{} must be finite", name)));
        }
        return {};
      },
      array.values());
}

}  // namespace zephra
