// The error values shared across layers. Each displays its exact text; the Python binding turns
// them into exceptions (ValueError with the display text), nothing else does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "zephra/support/result.hpp"

namespace zephra {

// Failures of the structure layer: element lookup, records, geometry and text parsing.
struct StructureError {
  enum class Kind : std::uint8_t { Io = 0, InvalidInput = 1, UnknownElement = 2, FileFormat = 3, Numerical = 4, Geometry = 5 };
  Kind kind;
  std::string message;

  static StructureError io(std::string m) { return {Kind::Io, std::move(m)}; }
  static StructureError invalid_input(std::string m) { return {Kind::InvalidInput, std::move(m)}; }
  static StructureError unknown_element(std::string m) { return {Kind::UnknownElement, std::move(m)}; }
  static StructureError file_format(std::string m) { return {Kind::FileFormat, std::move(m)}; }
  static StructureError numerical(std::string m) { return {Kind::Numerical, std::move(m)}; }
  static StructureError geometry(std::string m) { return {Kind::Geometry, std::move(m)}; }

  // "I/O error: {}", "Invalid input: {}", "Unknown element: {}", "File format error: {}",
  // "Numerical error: {}", "Geometry error: {}".
  std::string display() const;
  // Variant name and text, e.g. `InvalidInput("...")`.
  std::string debug() const;
  friend bool operator==(const StructureError&, const StructureError&) = default;
};

// The engines' shared error: "unsupported: {}", "invalid input: {}", "backend unavailable: {}".
struct EngineError {
  enum class Kind : std::uint8_t { Unsupported, InvalidInput, BackendUnavailable };
  Kind kind;
  std::string message;

  static EngineError unsupported(std::string m) { return {Kind::Unsupported, std::move(m)}; }
  static EngineError invalid_input(std::string m) { return {Kind::InvalidInput, std::move(m)}; }
  static EngineError backend_unavailable(std::string m) { return {Kind::BackendUnavailable, std::move(m)}; }
  std::string display() const;
  friend bool operator==(const EngineError&, const EngineError&) = default;
};

// The calculator layer's error. Seven variants; displaying never fails.
class CalcError {
 public:
  struct InvalidInput { std::string message; };
  struct PropertyUnavailable { std::string property; };
  struct ScfNotConverged { std::uint64_t iterations; double last_energy_hartree; };
  struct Message { std::string message; };
  struct Structure { StructureError error; };
  // The tight-binding engine's error, carried by its display text.
  struct TightBinding { std::string message; };
  struct Io { std::string message; std::optional<int> os_code; };
  using Payload = std::variant<InvalidInput, PropertyUnavailable, ScfNotConverged, Message, Structure, TightBinding, Io>;

  CalcError(Payload p) : payload_(std::move(p)) {}
  // A structure error travels inside the calculator error unchanged.
  CalcError(StructureError e) : payload_(Structure{std::move(e)}) {}

  static CalcError invalid_input(std::string m) { return CalcError(InvalidInput{std::move(m)}); }
  static CalcError property_unavailable(std::string p) { return CalcError(PropertyUnavailable{std::move(p)}); }
  static CalcError scf_not_converged(std::uint64_t it, double e) { return CalcError(ScfNotConverged{it, e}); }
  static CalcError message(std::string m) { return CalcError(Message{std::move(m)}); }
  static CalcError tight_binding(std::string m) { return CalcError(TightBinding{std::move(m)}); }
  static CalcError io(std::string m, std::optional<int> code = std::nullopt) { return CalcError(Io{std::move(m), code}); }
  // From errno: the platform's text with its code, "{} (os error {})".
  static CalcError from_errno(int code);

  const Payload& payload() const { return payload_; }
  template <class V>
  bool is() const { return std::holds_alternative<V>(payload_); }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&payload_); }

  // "invalid input: {}", "calculator did not return requested property: {}",
  // "SCF did not converge after {} iterations; last energy {:.12} Ha", the message alone,
  // the structure error's display, the tight-binding error's display, "{} (os error {})".
  std::string display() const;

 private:
  Payload payload_;
};

template <class T>
using CalcResult = Result<T, CalcError>;
template <class T>
using StructureResult = Result<T, StructureError>;

}  // namespace zephra
