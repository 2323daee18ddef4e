// Named per-atom arrays chosen by the user (extended XYZ columns, atoms.arrays[name]).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zephra/core/vec3.hpp"
#include "zephra/support/errors.hpp"

namespace zephra {

class SiteArray {
 public:
  // Kinds in their fixed order; the names are the tags serialised forms use.
  enum class Kind : std::uint8_t {
    Integer = 0,
    IntegerVector = 1,
    Real = 2,
    RealVector = 3,
    Vector3 = 4,
    Text = 5,
    TextVector = 6,
    Bool = 7,
    BoolVector = 8,
  };
  using Values = std::variant<std::vector<std::int64_t>, std::vector<std::vector<std::int64_t>>, std::vector<double>,
                              std::vector<std::vector<double>>, std::vector<Vec3>, std::vector<std::string>,
                              std::vector<std::vector<std::string>>, std::vector<std::uint8_t>,
                              std::vector<std::vector<std::uint8_t>>>;

  SiteArray() = default;
  explicit SiteArray(Values values) : values_(std::move(values)) {}
  static SiteArray integer(std::vector<std::int64_t> v) { return SiteArray(Values(std::in_place_index<0>, std::move(v))); }
  static SiteArray integer_vector(std::vector<std::vector<std::int64_t>> v) { return SiteArray(Values(std::in_place_index<1>, std::move(v))); }
  static SiteArray real(std::vector<double> v) { return SiteArray(Values(std::in_place_index<2>, std::move(v))); }
  static SiteArray real_vector(std::vector<std::vector<double>> v) { return SiteArray(Values(std::in_place_index<3>, std::move(v))); }
  static SiteArray vector3(std::vector<Vec3> v) { return SiteArray(Values(std::in_place_index<4>, std::move(v))); }
  static SiteArray text(std::vector<std::string> v) { return SiteArray(Values(std::in_place_index<5>, std::move(v))); }
  static SiteArray text_vector(std::vector<std::vector<std::string>> v) { return SiteArray(Values(std::in_place_index<6>, std::move(v))); }
  // Flags are one byte each, 0 or 1.
  static SiteArray boolean(std::vector<std::uint8_t> v) { return SiteArray(Values(std::in_place_index<7>, std::move(v))); }
  static SiteArray bool_vector(std::vector<std::vector<std::uint8_t>> v) { return SiteArray(Values(std::in_place_index<8>, std::move(v))); }

  Kind kind() const { return static_cast<Kind>(values_.index()); }
  const Values& values() const { return values_; }
  Values& values() { return values_; }
  // Values (scalar kinds and Vector3) or rows (vector kinds).
  std::size_t len() const;
  // True for IntegerVector, RealVector, TextVector and BoolVector.
  bool is_vector_kind() const;
  // Length of the first row for vector kinds (0 without rows); 3 for Vector3; 1 otherwise.
  std::size_t width() const;

  // Appends other's entries when the kinds match and, for vector kinds, other has no rows or the
  // widths match (an array without rows takes over other's rows); otherwise nothing happens.
  void extend(const SiteArray& other);
  // Appends `count` default entries (0, 0.0, (0,0,0), "", false; rows of `row_width` defaults).
  void pad(std::size_t count, std::size_t row_width);
  // The rows of the given indices, in order (repeats allowed); indices must be in range.
  SiteArray select(const std::vector<std::uint64_t>& indices) const;
  // An empty array of the same kind.
  SiteArray empty_like() const;

  friend bool operator==(const SiteArray&, const SiteArray&) = default;

 private:
  Values values_;
};

// Kind name as serialised forms write it: "Integer", ..., "BoolVector".
std::string_view site_array_kind_name(SiteArray::Kind kind);

// Names in ascending byte order (std::string compares its bytes as unsigned values), which is the
// order every listing uses.
using SiteArrayMap = std::map<std::string, SiteArray>;

// "site array name '{}' must contain only ASCII letters, digits, '_' or '-'", then
// "site array name '{}' is reserved for built-in extxyz metadata".
CalcResult<void> validate_site_array_name(std::string_view name);
// "site array '{}' length mismatch: got {}, expected {}".
CalcResult<void> check_site_array_length(std::string_view name, std::uint64_t got, std::uint64_t expected);
// Row widths of the vector kinds, finiteness of Real, RealVector and Vector3 values.
CalcResult<void> check_site_array_rows(std::string_view name, const SiteArray& array);

}  // namespace zephra
