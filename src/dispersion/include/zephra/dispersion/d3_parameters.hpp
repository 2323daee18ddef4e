// DFT-D3 damping variants, the embedded damping-parameter document and the lookup of a
// functional's parameters.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "zephra/support/errors.hpp"
#include "zephra/support/result.hpp"

namespace zephra::dispersion {

// The embedded TOML document of damping parameters.
extern const std::string_view D3_PARAMETER_TOML;

// One value of a variant table, as the document holds it.
struct D3TableValue {
  enum class Kind : std::uint8_t { Float, Integer, Text, Boolean, Other };
  Kind kind = Kind::Other;
  double number = 0.0;       // Float
  std::int64_t integer = 0;  // Integer
  std::string text;          // Text; for Other a description of the value
  bool boolean = false;      // Boolean
};
using D3Table = std::map<std::string, D3TableValue>;

struct D3DefaultParams {
  D3Table bj, zero, bjm, zerom;
  std::optional<D3Table> op, cso;
};
struct D3MethodParams {
  std::optional<D3Table> bj, zero, bjm, zerom, op, cso;
};
struct D3Variants {
  D3MethodParams d3;
};
struct ParameterDataBase {
  std::vector<std::string> default_d3;  // [default] d3
  D3DefaultParams defaults;              // [default.parameter] d3.*
  std::unordered_map<std::string, D3Variants> parameter;
};

// Reads the embedded document; a failure carries the reader's message.
Result<ParameterDataBase, std::string> load_d3_parameter_database();
// Reads any document of the same shape (the embedded one goes through here too).
Result<ParameterDataBase, std::string> parse_d3_parameter_document(std::string_view text);

enum class D3Variant : std::uint8_t { Bj, Zero, Bjm, Zerom, Op, Cso };
std::string_view d3_variant_name(D3Variant v);
// Lower-cases the text and drops blanks, '-' and '_' ("D3-BJ" -> "d3bj").
std::string fold_variant_text(std::string_view text);
// Canonical variant of a folded text, none when it names no variant.
std::optional<D3Variant> d3_variant_from_folded(std::string_view folded);
// Lower-cases the text and drops blanks, '-', '.' and '_' ("B3-LYP" -> "b3lyp").
std::string normalize_functional_key(std::string_view text);

// The parameters of one variant read from a merged table; fields a variant does not use keep 0.
struct D3VariantParameters {
  D3Variant variant = D3Variant::Bj;
  double s6 = 1.0, s8 = 0.0, s9 = 1.0, a1 = 0.0, a2 = 0.0, a3 = 0.0, a4 = 0.0, alp = 14.0;
  double rs6 = 0.0, rs8 = 0.0, bet = 0.0;
};
// Reads the fields of `variant` from a merged table; errors are "missing field `{}`" or
// "invalid type: {}, expected f64".
Result<D3VariantParameters, std::string> read_variant_parameters(const D3Table& merged, D3Variant variant);

// Damping records. Lengths in Bohr.
struct RationalDamping { double s6, s8, s9, a1, a2, alp; };
struct ZeroDamping { double s6, s8, s9, rs6, rs8, alp; };
struct ModifiedZeroDamping { double s6, s8, s9, rs6, rs8, alp, bet; };
struct OptimizedPowerDamping { double s6, s8, s9, a1, a2, alp, bet; };
struct CsoDamping { double s6, s9, a1, a2, a3, a4, alp; };
using DampingRecord = std::variant<RationalDamping, ZeroDamping, ModifiedZeroDamping, OptimizedPowerDamping, CsoDamping>;

class DampingModel {
 public:
  explicit DampingModel(DampingRecord record) : record_(record) {}
  // The record of a variant from its parameters (s9 taken as given).
  static DampingModel from_parameters(const D3VariantParameters& p);
  const DampingRecord& record() const { return record_; }
  double s9() const;
  double alp() const;

 private:
  DampingRecord record_;
};

// What the calculator factory passes when no version is given: the recommended functional and
// variant, or InvalidInput "no recommended DFT-D3 correction is registered for method '{}'".
struct D3Choice {
  std::string method;
  std::string version;
};
CalcResult<D3Choice> d3_recommended_choice(std::string_view method);

// Looks up the damping model of a functional and variant; s9 is set to 0 (no three-body term).
// Failures: InvalidInput "failed to load DFT-D3 parameters for method '{}' and variant '{}': {}".
CalcResult<DampingModel> d3_damping_for(std::string_view method, std::string_view version);

}  // namespace zephra::dispersion
