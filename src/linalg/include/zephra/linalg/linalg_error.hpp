// The error value of the dense linear-algebra layer. Every refusal of an argument is
// InvalidInput; a computation that ran and failed (no convergence, a singular factor, a
// non-finite result) is Numerical. Messages begin with the routine's name and a colon.
#pragma once

#include <string>
#include <string_view>

#include "zephra/support/result.hpp"

namespace zephra::linalg {

struct LinalgError {
  enum class Kind { InvalidInput, Numerical };
  Kind kind = Kind::InvalidInput;
  std::string message;

  static LinalgError invalid(std::string m) { return {Kind::InvalidInput, std::move(m)}; }
  static LinalgError numerical(std::string m) { return {Kind::Numerical, std::move(m)}; }

  // "Invalid input: {}" / "Numerical error: {}".
  std::string display() const;
  // InvalidInput("...") / Numerical("...").
  std::string debug() const;
  bool is_invalid_input() const { return kind == Kind::InvalidInput; }
  bool is_numerical() const { return kind == Kind::Numerical; }
  friend bool operator==(const LinalgError&, const LinalgError&) = default;
};

template <class T>
using LResult = Result<T, LinalgError>;
using LStatus = Result<void, LinalgError>;

inline Err<LinalgError> invalid_input(std::string m) { return Err<LinalgError>{LinalgError::invalid(std::move(m))}; }
inline Err<LinalgError> numerical_error(std::string m) { return Err<LinalgError>{LinalgError::numerical(std::move(m))}; }

// The parameter-error message of the layer, the counterpart of the reference error handler:
// " ** On entry to NAME parameter number  k had an illegal value" (k right-aligned in 2).
LinalgError xerbla(std::string_view routine, int parameter);
inline Err<LinalgError> xerbla_err(std::string_view routine, int parameter) {
  return Err<LinalgError>{xerbla(routine, parameter)};
}

}  // namespace zephra::linalg
