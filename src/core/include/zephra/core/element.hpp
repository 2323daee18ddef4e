// Element identity: atomic numbers 1..118 in one byte, their symbols and standard masses.
#pragma once

#include <cstdint>
#include <string_view>

#include "zephra/support/errors.hpp"
#include "zephra/support/result.hpp"

namespace zephra {

inline constexpr std::uint8_t kElementCount = 118;

// An atomic number known to lie in 1..118. Only the checked constructors below make one, so any
// holder may index the element tables without further checks.
class Element {
 public:
  std::uint8_t atomic_number() const { return z_; }
  // Chemical symbol ("Fe"): a static text.
  std::string_view symbol() const;
  // Standard atomic mass in unified atomic mass units.
  double standard_mass() const;
  friend bool operator==(Element, Element) = default;

 private:
  friend StructureResult<Element> element_from_atomic_number(std::uint8_t);
  friend StructureResult<Element> element_from_symbol(std::string_view);
  explicit constexpr Element(std::uint8_t z) : z_(z) {}
  std::uint8_t z_;
};

// Chemical symbol in any letter case ("fe", "FE"); nothing is trimmed. Failure: UnknownElement
// carrying the text unchanged ("Unknown element: Xx").
StructureResult<Element> element_from_symbol(std::string_view symbol);
// 1..118; otherwise UnknownElement "Z={}".
StructureResult<Element> element_from_atomic_number(std::uint8_t z);
// Element column of a structure file: decimal digits are an atomic number, anything else a symbol.
StructureResult<Element> element_from_token(std::string_view token);
std::string_view element_symbol(Element e);
// Standard atomic mass (amu).
double element_mass(Element e);
// Symbol and mass of a raw atomic-number byte taken from a structure record (1..118 by the
// record's invariant; anything else gives "X" and 0.0 rather than reading out of bounds).
std::string_view symbol_of_atomic_number(std::uint8_t z);
double mass_of_atomic_number(std::uint8_t z);

}  // namespace zephra
