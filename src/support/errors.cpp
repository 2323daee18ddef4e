#include "zephra/support/errors.hpp"

#include <cstring>

#include "zephra/support/format.hpp"

namespace zephra {

std::string StructureError::display() const {
  switch (kind) {
    case Kind::Io: return "I/O error: " + message;
    case Kind::InvalidInput: return "Invalid input: " + message;
    case Kind::UnknownElement: return "Unknown element: " + message;
    case Kind::FileFormat: return "File format error: " + message;
    case Kind::Numerical: return "Numerical error: " + message;
    case Kind::Geometry: return "Geometry error: " + message;
  }
  return message;
}

std::string StructureError::debug() const {
  static const char* names[] = {"Io", "InvalidInput", "UnknownElement", "FileFormat", "Numerical", "Geometry"};
  return std::string(names[static_cast<int>(kind)]) + "(" + quote(message) + ")";
}

std::string EngineError::display() const {
  switch (kind) {
    case Kind::Unsupported: return "unsupported: " + message;
    case Kind::InvalidInput: return "invalid input: " + message;
    case Kind::BackendUnavailable: return "backend unavailable: " + message;
  }
  return message;
}

CalcError CalcError::from_errno(int code) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  const char* text = strerror_r(code, buf, sizeof buf);
  return io(text, code);
}

std::string CalcError::display() const {
  struct Visitor {
    std::string operator()(const InvalidInput& e) const { return "invalid input: " + e.message; }
    std::string operator()(const PropertyUnavailable& e) const {
      return "calculator did not return requested property: " + e.property;
    }
    std::string operator()(const ScfNotConverged& e) const {
      return fmt("SCF did not converge after {} iterations; last energy {:.12} Ha", e.iterations, e.last_energy_hartree);
    }
    std::string operator()(const Message& e) const { return e.message; }
    std::string operator()(const Structure& e) const { return e.error.display(); }
    std::string operator()(const TightBinding& e) const { return e.message; }
    std::string operator()(const Io& e) const {
      return e.os_code ? fmt("{} (os error {})", e.message, *e.os_code) : e.message;
    }
  };
  return std::visit(Visitor{}, payload_);
}

}  // namespace zephra
