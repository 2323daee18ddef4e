// The single error value of the tight-binding engine. Every fallible operation of the GFN2-xTB
// and g-xTB code returns a value or a TbError; errors travel up unchanged, and the calculator
// layer shows exactly the TbError text.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "zephra/dispersion/d3_tb.hpp"
#include "zephra/linalg/linalg_error.hpp"
#include "zephra/support/errors.hpp"
#include "zephra/support/result.hpp"

namespace zephra::tb {

// The array layer's shape-error kinds, numbered from 1; displayed "ShapeError/{name}: {text}".
enum class ShapeErrorKind : std::uint8_t {
  IncompatibleShape = 1,
  IncompatibleLayout = 2,
  RangeLimited = 3,
  OutOfBounds = 4,
  Unsupported = 5,
  Overflow = 6,
};
const char* shape_error_name(ShapeErrorKind kind);
const char* shape_error_description(ShapeErrorKind kind);

// An operating-system I/O error: its text (and code when there is one).
struct TbIoError {
  std::string message;
  int os_code = 0;
};

class TbError {
 public:
  // Tag values are the declaration order.
  enum class Kind : std::uint8_t {
    InvalidInput,         // "Invalid input: {}"
    Convergence,          // "SCF did not converge: {}"
    Numerical,            // "Numerical error: {}"
    Basis,                // "Basis set error: {}"
    Integral,             // "Integral error: {}"
    ScfSolver,            // "SCF solver error: {}"
    Linalg,               // "Linalg error: {}"
    Shape,                // "Shape error: {}"
    Parameter,            // "Parameter not found: {}"
    Io,                   // "I/O error: {}"
    External,             // "External library error: {}"
    UnsupportedProperty,  // "Unsupported property: {}"
    Mctc,                 // "MCTC error: {}" (the structure error's own text)
    D3,                   // the D3 error's own text
    Message,              // the text alone
  };

  static TbError invalid_input(std::string m) { return TbError(Kind::InvalidInput, std::move(m)); }
  static TbError convergence(std::string m) { return TbError(Kind::Convergence, std::move(m)); }
  static TbError numerical(std::string m) { return TbError(Kind::Numerical, std::move(m)); }
  static TbError basis(std::string m) { return TbError(Kind::Basis, std::move(m)); }
  static TbError integral(std::string m) { return TbError(Kind::Integral, std::move(m)); }
  static TbError scf_solver(std::string m) { return TbError(Kind::ScfSolver, std::move(m)); }
  static TbError linalg(std::string m) { return TbError(Kind::Linalg, std::move(m)); }
  static TbError shape(ShapeErrorKind k) { return TbError(Kind::Shape, k); }
  static TbError parameter(std::string m) { return TbError(Kind::Parameter, std::move(m)); }
  static TbError io(TbIoError e) { return TbError(Kind::Io, std::move(e)); }
  static TbError external(std::string m) { return TbError(Kind::External, std::move(m)); }
  static TbError unsupported_property(std::string m) { return TbError(Kind::UnsupportedProperty, std::move(m)); }
  static TbError mctc(StructureError e) { return TbError(Kind::Mctc, std::move(e)); }
  static TbError d3(dispersion::D3Error e) { return TbError(Kind::D3, std::move(e)); }
  static TbError message(std::string m) { return TbError(Kind::Message, std::move(m)); }
  // A dense-algebra failure is a numerical failure of the engine whose text is the algebra
  // layer's display, so the prefixes nest: "Numerical error: Invalid input: ...".
  static TbError from_linalg(const linalg::LinalgError& e) { return numerical(e.display()); }
  // A broken internal invariant: refused by name instead of stopping the process.
  static TbError internal(std::string invariant) { return invalid_input("internal invariant violated: " + std::move(invariant)); }

  Kind kind() const { return kind_; }
  // The payload text of the text kinds (empty for the others).
  const std::string& text() const;
  const StructureError* structure_error() const { return std::get_if<StructureError>(&payload_); }
  const dispersion::D3Error* d3_error() const { return std::get_if<dispersion::D3Error>(&payload_); }

  std::string display() const;
  // Variant name and payload in tuple form: InvalidInput("..."), Shape(Overflow), Mctc(...).
  std::string debug() const;

 private:
  using Payload = std::variant<std::string, ShapeErrorKind, TbIoError, StructureError, dispersion::D3Error>;
  TbError(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}
  Kind kind_;
  Payload payload_;
};

template <class T>
using TbResult = Result<T, TbError>;
using TbStatus = Result<void, TbError>;

inline Err<TbError> tb_invalid(std::string m) { return Err<TbError>{TbError::invalid_input(std::move(m))}; }
inline Err<TbError> tb_numerical(std::string m) { return Err<TbError>{TbError::numerical(std::move(m))}; }

}  // namespace zephra::tb
