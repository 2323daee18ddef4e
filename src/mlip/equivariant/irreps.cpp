#include "zephra/mlip/equivariant/irreps.hpp"

#include <algorithm>

#include "zephra/support/format.hpp"
#include "zephra/support/parse.hpp"
#include "zephra/support/text_scan.hpp"

namespace zephra::mlip {

std::string_view debug(Parity parity) { return parity == Parity::Even ? "Even" : "Odd"; }

std::string TermSpec::debug() const {
  return fmt("TermSpec { mul: {}, l: {}, parity: {} }", mul, l, mlip::debug(parity));
}

std::string IrrepsParseError::display() const {
  switch (kind) {
    case Kind::Empty: return "irreps string is empty";
    case Kind::InvalidTerm: return fmt("invalid irrep term '{}'", text);
    case Kind::InvalidMultiplicity: return fmt("invalid multiplicity '{}'", text);
    case Kind::InvalidDegree: return fmt("invalid degree '{}'", text);
    case Kind::InvalidParity: return fmt("invalid parity '{}', expected 'e' or 'o'", text);
  }
  return {};
}

Result<std::vector<TermSpec>, IrrepsParseError> parse_irreps(std::string_view text) {
  using K = IrrepsParseError::Kind;
  auto fail = [](K kind, std::string_view t) { return make_err(IrrepsParseError{kind, std::string(t)}); };
  std::vector<TermSpec> terms;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t plus = text.find('+', start);
    if (plus == std::string_view::npos) plus = text.size();
    const std::string_view piece = text::trim(text.substr(start, plus - start));
    start = plus + 1;
    if (piece.empty()) continue;
    const std::size_t x = piece.find('x');
    if (x == std::string_view::npos) return fail(K::InvalidTerm, piece);
    const std::string_view mul_text = text::trim(piece.substr(0, x));
    auto mul = parse_int<std::size_t>(mul_text);
    if (!mul) return fail(K::InvalidMultiplicity, mul_text);
    const std::string_view right = text::trim(piece.substr(x + 1));
    if (right.empty()) return fail(K::InvalidTerm, piece);
    // The parity letter is the last character, a whole UTF-8 sequence if it is not ASCII.
    std::size_t last = right.size() - 1;
    while (last > 0 && (static_cast<unsigned char>(right[last]) & 0xC0) == 0x80) --last;
    const std::string_view letter = right.substr(last);
    Parity parity;
    if (letter == "e") {
      parity = Parity::Even;
    } else if (letter == "o") {
      parity = Parity::Odd;
    } else {
      return fail(K::InvalidParity, letter);
    }
    const std::string_view degree_text = right.substr(0, last);
    auto degree = parse_int<std::size_t>(degree_text);
    if (!degree) return fail(K::InvalidDegree, degree_text);
    terms.push_back(TermSpec{*mul, *degree, parity});
  }
  if (terms.empty()) return fail(K::Empty, "");
  return terms;
}

std::vector<TermSpec> simplify_irreps(const std::vector<TermSpec>& terms) {
  std::vector<TermSpec> out;
  for (const TermSpec& t : terms) {
    auto same = std::find_if(out.begin(), out.end(), [&](const TermSpec& o) { return o.l == t.l && o.parity == t.parity; });
    if (same != out.end()) {
      same->mul += t.mul;
    } else {
      out.push_back(t);
    }
  }
  std::sort(out.begin(), out.end(), [](const TermSpec& a, const TermSpec& b) {
    return a.l != b.l ? a.l < b.l : a.parity == Parity::Even && b.parity == Parity::Odd;
  });
  return out;
}

std::vector<TermSpec> spherical_harmonic_terms(std::size_t lmax) {
  std::vector<TermSpec> out;
  for (std::size_t l = 0; l <= lmax; ++l) out.push_back(TermSpec{1, l, natural_parity(l)});
  return out;
}

EquivariantLayout::EquivariantLayout(std::vector<TermSpec> terms_in) : terms(std::move(terms_in)) {
  channel_offsets.reserve(terms.size() + 1);
  channel_offsets.push_back(0);
  for (const TermSpec& t : terms) channel_offsets.push_back(channel_offsets.back() + t.channel_width());
  channel_count = channel_offsets.back();
}

std::string EquivariantLayout::debug() const {
  std::string out = "EquivariantLayout { terms: [";
  for (std::size_t i = 0; i < terms.size(); ++i) out += (i ? ", " : "") + terms[i].debug();
  out += "], channel_offsets: [";
  for (std::size_t i = 0; i < channel_offsets.size(); ++i) out += fmt(i ? ", {}" : "{}", channel_offsets[i]);
  out += fmt("], channel_count: {} }", channel_count);
  return out;
}

}  // namespace zephra::mlip
