#include "zephra/linalg/linalg_error.hpp"

#include "zephra/support/format.hpp"

namespace zephra::linalg {

std::string LinalgError::display() const {
  return (kind == Kind::InvalidInput ? "Invalid input: " : "Numerical error: ") + message;
}

std::string LinalgError::debug() const {
  return std::string(kind == Kind::InvalidInput ? "InvalidInput" : "Numerical") + "(" + quote(message) + ")";
}

LinalgError xerbla(std::string_view routine, int parameter) {
  std::size_t b = 0, e = routine.size();
  while (b < e && (routine[b] == ' ' || routine[b] == '\t')) ++b;
  while (e > b && (routine[e - 1] == ' ' || routine[e - 1] == '\t')) --e;
  std::string num = std::to_string(parameter);
  if (num.size() < 2) num.insert(0, 2 - num.size(), ' ');
  return LinalgError::invalid(" ** On entry to " + std::string(routine.substr(b, e - b)) + " parameter number " + num +
                              " had an illegal value");
}

}  // namespace zephra::linalg
