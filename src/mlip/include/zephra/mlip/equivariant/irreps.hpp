// The vocabulary of the equivariant kernels: terms of a list of irreducible representations of
// O(3), their text form in model configurations ("8x0e + 8x1o + 4x2e") and the channel layout of
// a list. A term of multiplicity `mul` and degree `l` spans mul x (2l + 1) channels, the copies
// of the representation one after another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zephra/support/result.hpp"

namespace zephra::mlip {

// Behaviour under inversion: Even components keep their sign, Odd ones flip it.
enum class Parity : std::uint8_t { Even = 0, Odd = 1 };

// "Even", "Odd".
std::string_view debug(Parity parity);

struct TermSpec {
  std::size_t mul = 0;
  std::size_t l = 0;
  Parity parity = Parity::Even;

  std::size_t channel_width() const { return mul * (2 * l + 1); }
  // "TermSpec { mul: 8, l: 1, parity: Odd }".
  std::string debug() const;
  friend bool operator==(const TermSpec&, const TermSpec&) = default;
};

struct IrrepsParseError {
  enum class Kind : std::uint8_t { Empty, InvalidTerm, InvalidMultiplicity, InvalidDegree, InvalidParity };
  Kind kind = Kind::Empty;
  // The offending text: the trimmed term, the multiplicity or degree text, or the parity character.
  std::string text;

  // "irreps string is empty", "invalid irrep term '{}'", "invalid multiplicity '{}'",
  // "invalid degree '{}'", "invalid parity '{}', expected 'e' or 'o'".
  std::string display() const;
  friend bool operator==(const IrrepsParseError&, const IrrepsParseError&) = default;
};

// Parses "MULxLp" terms joined by '+' ("8x0e + 8x1o"): pieces are trimmed of white space and
// empty pieces skipped; the order is kept and equal terms are not merged.
Result<std::vector<TermSpec>, IrrepsParseError> parse_irreps(std::string_view text);

// Terms of equal degree and parity merged (multiplicities added), ordered by degree with even
// before odd: 8x0e + 4x1o + 8x0e becomes 16x0e + 4x1o.
std::vector<TermSpec> simplify_irreps(const std::vector<TermSpec>& terms);

// The spherical harmonics of degrees 0..lmax, one copy each with the natural parity (-1)^l.
std::vector<TermSpec> spherical_harmonic_terms(std::size_t lmax);

// Even for even l, Odd for odd l.
inline Parity natural_parity(std::size_t l) { return l % 2 == 0 ? Parity::Even : Parity::Odd; }

// Channel layout of one irreps list: term i owns channels [channel_offsets[i], channel_offsets[i+1]).
struct EquivariantLayout {
  std::vector<TermSpec> terms;
  std::vector<std::size_t> channel_offsets;
  std::size_t channel_count = 0;

  EquivariantLayout() : channel_offsets{0} {}
  explicit EquivariantLayout(std::vector<TermSpec> terms);

  // "EquivariantLayout { terms: [...], channel_offsets: [0, 2], channel_count: 2 }".
  std::string debug() const;
  friend bool operator==(const EquivariantLayout&, const EquivariantLayout&) = default;
};

}  // namespace zephra::mlip
