#include "zephra/tb/tb_error.hpp"

#include "zephra/support/format.hpp"

namespace zephra::tb {

const char* shape_error_name(ShapeErrorKind kind) {
  switch (kind) {
    case ShapeErrorKind::IncompatibleShape: return "IncompatibleShape";
    case ShapeErrorKind::IncompatibleLayout: return "IncompatibleLayout";
    case ShapeErrorKind::RangeLimited: return "RangeLimited";
    case ShapeErrorKind::OutOfBounds: return "OutOfBounds";
    case ShapeErrorKind::Unsupported: return "Unsupported";
    case ShapeErrorKind::Overflow: return "Overflow";
  }
  return "Unknown";
}

const char* shape_error_description(ShapeErrorKind kind) {
  switch (kind) {
    case ShapeErrorKind::IncompatibleShape: return "incompatible shapes";
    case ShapeErrorKind::IncompatibleLayout: return "incompatible memory layout";
    case ShapeErrorKind::RangeLimited: return "the shape does not fit in type limits";
    case ShapeErrorKind::OutOfBounds: return "out of bounds indexing";
    case ShapeErrorKind::Unsupported: return "unsupported operation";
    case ShapeErrorKind::Overflow: return "arithmetic overflow";
  }
  return "unknown shape error";
}

const std::string& TbError::text() const {
  static const std::string empty;
  const std::string* s = std::get_if<std::string>(&payload_);
  return s ? *s : empty;
}

namespace {

const char* prefix(TbError::Kind k) {
  switch (k) {
    case TbError::Kind::InvalidInput: return "Invalid input: ";
    case TbError::Kind::Convergence: return "SCF did not converge: ";
    case TbError::Kind::Numerical: return "Numerical error: ";
    case TbError::Kind::Basis: return "Basis set error: ";
    case TbError::Kind::Integral: return "Integral error: ";
    case TbError::Kind::ScfSolver: return "SCF solver error: ";
    case TbError::Kind::Linalg: return "Linalg error: ";
    case TbError::Kind::Shape: return "Shape error: ";
    case TbError::Kind::Parameter: return "Parameter not found: ";
    case TbError::Kind::Io: return "I/O error: ";
    case TbError::Kind::External: return "External library error: ";
    case TbError::Kind::UnsupportedProperty: return "Unsupported property: ";
    case TbError::Kind::Mctc: return "MCTC error: ";
    case TbError::Kind::D3: return "";
    case TbError::Kind::Message: return "";
  }
  return "";
}

const char* variant_name(TbError::Kind k) {
  static const char* const names[] = {"InvalidInput", "Convergence", "Numerical", "Basis", "Integral",
                                      "ScfSolver",    "Linalg",      "Shape",     "Parameter", "Io",
                                      "External",     "UnsupportedProperty", "Mctc", "D3", "Message"};
  return names[static_cast<std::size_t>(k)];
}

}  // namespace

std::string TbError::display() const {
  std::string body;
  if (const auto* s = std::get_if<std::string>(&payload_)) body = *s;
  else if (const auto* k = std::get_if<ShapeErrorKind>(&payload_))
    body = fmt("ShapeError/{}: {}", shape_error_name(*k), shape_error_description(*k));
  else if (const auto* io = std::get_if<TbIoError>(&payload_)) body = io->message;
  else if (const auto* se = std::get_if<StructureError>(&payload_)) body = se->display();
  else if (const auto* d3 = std::get_if<dispersion::D3Error>(&payload_)) body = d3->display();
  return prefix(kind_) + body;
}

std::string TbError::debug() const {
  std::string inner;
  if (const auto* s = std::get_if<std::string>(&payload_)) inner = quote(*s);
  else if (const auto* k = std::get_if<ShapeErrorKind>(&payload_)) inner = shape_error_name(*k);
  else if (const auto* io = std::get_if<TbIoError>(&payload_)) inner = quote(io->message);
  else if (const auto* se = std::get_if<StructureError>(&payload_)) inner = se->debug();
  else if (const auto* d3 = std::get_if<dispersion::D3Error>(&payload_)) inner = quote(d3->display());
  return fmt("{}({})", variant_name(kind_), inner);
}

}  // namespace zephra::tb
