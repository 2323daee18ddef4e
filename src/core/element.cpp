#include "zephra/core/element.hpp"

#include <array>
#include <string>

#include "zephra/support/format.hpp"
#include "zephra/support/parse.hpp"

namespace zephra {
namespace {

constexpr std::array<std::string_view, kElementCount> kSymbols = {
    "H",  "He", "Li", "Be", "B",  "C",  "N",  "O",  "F",  "Ne", "Na", "Mg", "Al", "Si", "P",  "S",  "Cl", "Ar",
    "K",  "Ca", "Sc", "Ti", "V",  "Cr", "Mn", "Fe", "Co", "Ni", "Cu", "Zn", "Ga", "Ge", "As", "Se", "Br", "Kr",
    "Rb", "Sr", "Y",  "Zr", "Nb", "Mo", "Tc", "Ru", "Rh", "Pd", "Ag", "Cd", "In", "Sn", "Sb", "Te", "I",  "Xe",
    "Cs", "Ba", "La", "Ce", "Pr", "Nd", "Pm", "Sm", "Eu", "Gd", "Tb", "Dy", "Ho", "Er", "Tm", "Yb", "Lu", "Hf",
    "Ta", "W",  "Re", "Os", "Ir", "Pt", "Au", "Hg", "Tl", "Pb", "Bi", "Po", "At", "Rn", "Fr", "Ra", "Ac", "Th",
    "Pa", "U",  "Np", "Pu", "Am", "Cm", "Bk", "Cf", "Es", "Fm", "Md", "No", "Lr", "Rf", "Db", "Sg", "Bh", "Hs",
    "Mt", "Ds", "Rg", "Cn", "Nh", "Fl", "Mc", "Lv", "Ts", "Og"};

// Standard atomic masses (amu), the data of the system; not monotonic in Z.
constexpr std::array<double, kElementCount> kMasses = {
    1.008,  4.0026, 6.94,   9.0122, 10.81,  12.011, 14.007, 15.999, 18.998, 20.18,  22.99,  24.305,
    26.982, 28.085, 30.974, 32.06,  35.45,  39.948, 39.098, 40.078, 44.956, 47.867, 50.942, 51.996,
    54.938, 55.845, 58.933, 58.693, 63.546, 65.38,  69.723, 72.63,  74.922, 78.971, 79.904, 83.798,
    85.468, 87.62,  88.906, 91.224, 92.906, 95.95,  98.0,   101.07, 102.91, 106.42, 107.87, 112.41,
    114.82, 118.71, 121.76, 127.6,  126.9,  131.29, 132.91, 137.33, 138.91, 140.12, 140.91, 144.24,
    145.0,  150.36, 151.96, 157.25, 158.93, 162.5,  164.93, 167.26, 168.93, 173.05, 174.97, 178.49,
    180.95, 183.84, 186.21, 190.23, 192.22, 195.08, 196.97, 200.59, 204.38, 207.2,  208.98, 209.0,
    210.0,  222.0,  223.0,  226.0,  227.0,  232.04, 231.04, 238.03, 237.05, 244.06, 243.06, 247.07,
    247.07, 251.08, 252.08, 257.1,  258.1,  259.1,  262.11, 267.12, 268.13, 269.13, 270.14, 277.15,
    278.16, 281.17, 282.18, 285.19, 286.19, 289.2,  290.21, 293.22, 294.23, 294.24};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string_view Element::symbol() const { return kSymbols[z_ - 1]; }
double Element::standard_mass() const { return kMasses[z_ - 1]; }

StructureResult<Element> element_from_atomic_number(std::uint8_t z) {
  if (z < 1 || z > kElementCount) return make_err(StructureError::unknown_element(fmt("Z={}", unsigned(z))));
  return Element(z);
}

StructureResult<Element> element_from_symbol(std::string_view symbol) {
  if (symbol.size() == 1 || symbol.size() == 2) {
    for (std::size_t i = 0; i < kSymbols.size(); ++i) {
      const std::string_view s = kSymbols[i];
      if (s.size() != symbol.size()) continue;
      bool equal = true;
      for (std::size_t k = 0; k < s.size(); ++k) equal = equal && ascii_lower(s[k]) == ascii_lower(symbol[k]);
      if (equal) return Element(static_cast<std::uint8_t>(i + 1));
    }
  }
  return make_err(StructureError::unknown_element(std::string(symbol)));
}

StructureResult<Element> element_from_token(std::string_view token) {
  // Only a token made entirely of ASCII digits is an atomic number ("+26" is a symbol attempt).
  // Bytes of a multi-byte UTF-8 character are never ASCII digits, so a byte scan decides the
  // same as a scan over characters.
  for (char c : token) {
    if (c < '0' || c > '9') return element_from_symbol(token);
  }
  auto z = parse_int<std::uint8_t>(token);
  if (!z) {
    return make_err(
        StructureError::invalid_input(fmt("Invalid atomic number '{}': {}", token, z.error().display())));
  }
  return element_from_atomic_number(*z);
}

std::string_view element_symbol(Element e) { return e.symbol(); }
double element_mass(Element e) { return e.standard_mass(); }

std::string_view symbol_of_atomic_number(std::uint8_t z) {
  return (z >= 1 && z <= kElementCount) ? kSymbols[z - 1] : std::string_view("X");
}
double mass_of_atomic_number(std::uint8_t z) { return (z >= 1 && z <= kElementCount) ? kMasses[z - 1] : 0.0; }

}  // namespace zephra
