// Reading XC codes: normal form, parse into weighted terms, family, range separation.
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "zephra/qc/xc/xc_code.hpp"
#include "zephra/support/format.hpp"
#include "zephra/support/parse.hpp"

namespace zephra::qc::xc {

namespace {

// ---- UTF-8 helpers --------------------------------------------------------------------------

// Decodes one code point at i (advancing i); an invalid byte is taken as itself.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto bits = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b0 >= 0xF0 && b0 < 0xF8 && cont(1) && cont(2) && cont(3)) {
    const char32_t c = (static_cast<char32_t>(b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
    i += 4;
    return c;
  }
  if (b0 >= 0xE0 && b0 < 0xF0 && cont(1) && cont(2)) {
    const char32_t c = (static_cast<char32_t>(b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2);
    i += 3;
    return c;
  }
  if (b0 >= 0xC0 && b0 < 0xE0 && cont(1)) {
    const char32_t c = (static_cast<char32_t>(b0 & 0x1F) << 6) | bits(1);
    i += 2;
    return c;
  }
  ++i;
  return b0;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The Unicode White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Upper case for ASCII, Latin-1, Greek and Cyrillic letters (sharp s becomes "SS"); other
// characters are kept. XC names are ASCII, so this only decides how foreign text is echoed.
void append_upper(std::string& out, char32_t c) {
  if (c >= 'a' && c <= 'z') c -= 0x20;
  else if (c == 0xDF) { out += "SS"; return; }
  else if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) c -= 0x20;
  else if (c == 0xFF) c = 0x178;
  else if (c == 0xB5) c = 0x39C;
  else if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) c -= 0x20;
  else if (c == 0x3C2) c = 0x3A3;
  else if (c >= 0x430 && c <= 0x44F) c -= 0x20;
  else if (c >= 0x450 && c <= 0x45F) c -= 0x50;
  append_utf8(out, c);
}

std::string_view trim_unicode(std::string_view s) {
  // Leading.
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    if (!is_white_space(next_code_point(s, j))) break;
    i = j;
  }
  s.remove_prefix(i);
  // Trailing: walk code points and remember the end of the last non-space one.
  std::size_t end = 0;
  for (std::size_t k = 0; k < s.size();) {
    const char32_t c = next_code_point(s, k);
    if (!is_white_space(c)) end = k;
  }
  return s.substr(0, end);
}

bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

template <std::size_t K>
bool one_of(std::string_view s, const std::array<std::string_view, K>& list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// ---- the term table -------------------------------------------------------------------------

enum class Slot { Exchange, Correlation, Whole };

struct Entry {
  enum class Kind { Term, Expand, Refuse, Hybrid } kind;
  std::string_view name;  // canonical name, or the compound to expand
  std::uint32_t id = 0;
};

Entry term(std::string_view name, std::uint32_t id) { return {Entry::Kind::Term, name, id}; }
Entry expand(std::string_view code) { return {Entry::Kind::Expand, code, 0}; }
constexpr Entry kRefuse{Entry::Kind::Refuse, {}, 0};

std::optional<Entry> lookup(std::string_view n, Slot slot) {
  const bool c = slot == Slot::Correlation, w = slot == Slot::Whole;
  if (n == "LDA" || n == "LDA_X" || n == "SLATER") return term("LDA", 1);
  if (n == "VWN" || n == "VWN5" || n == "LDA_C_VWN") return term("VWN5", 7);
  if (n == "VWN3" || n == "VWNRPA" || n == "LDA_C_VWN_RPA") return term("VWN3", 8);
  if (n == "B88" || n == "GGA_X_B88") return term("B88", 106);
  if (n == "PBE") return w ? expand("PBE,PBE") : term("PBE", c ? 130 : 101);
  if (n == "GGA_X_PBE") return c ? kRefuse : term("PBE", 101);
  if (n == "GGA_C_PBE") return term("PBE", 130);
  if (n == "PBE_SOL") return term("PBE_SOL", c ? 133 : 116);
  if (n == "GGA_X_PBE_SOL") return c ? kRefuse : term("PBE_SOL", 116);
  if (n == "GGA_C_PBE_SOL") return term("PBE_SOL", 133);
  if (n == "PBESOL") return w ? expand("PBE_SOL,PBE_SOL") : kRefuse;
  if (n == "PBE_R" || n == "GGA_X_PBE_R") return c ? kRefuse : term("PBE_R", 102);
  if (n == "REVPBE") return w ? expand("PBE_R,PBE") : kRefuse;
  if (n == "LYP" || n == "GGA_C_LYP") return term("LYP", 131);
  if (n == "P86" || n == "GGA_C_P86") return term("P86", 132);
  if (n == "PW91") return w ? expand("PW91,PW91") : term("PW91", c ? 134 : 109);
  if (n == "GGA_X_PW91") return c ? kRefuse : term("PW91", 109);
  if (n == "GGA_C_PW91") return term("PW91", 134);
  if (n == "MPW91") return w ? expand("MPW91,PW91") : term("MPW91", 119);
  if (n == "GGA_X_MPW91") return term("MPW91", 119);
  if (n == "BLYP") return expand("B88,LYP");
  if (n == "BP86") return expand("B88,P86");
  if (n == "BPBE") return expand("B88,PBE");
  if (n == "SVWN") return expand("SLATER,VWN");
  if (n == "HF" || n == "RSH" || n == "SR_HF" || n == "LR_HF") return Entry{Entry::Kind::Hybrid, {}, 0};
  return std::nullopt;
}

EngineError not_translated(std::string_view name) {
  std::string m = fmt("qc dft.xc.parse_xc semilocal component {} is not translated", name);
  if (name.size() >= 6 && (name.starts_with("GGA_X_") || name.starts_with("GGA_C_"))) {
    m += " in the native C++ XC library";
  }
  return EngineError::unsupported(std::move(m));
}

Result<Unit, EngineError> append_scaled_terms(std::string_view compound, double factor, ParsedXc& out) {
  auto inner = parse_xc(compound);
  if (!inner) return make_err(std::move(inner).error());
  for (XcTerm t : *inner) {
    t.weight *= factor;
    out.push_back(std::move(t));
  }
  return Unit{};
}

Result<Unit, EngineError> parse_xc_terms(std::string_view s, Slot slot, ParsedXc& out) {
  // Split at "+" (dropped) and "-" (kept as the next term's sign).
  std::vector<std::string> texts;
  std::string current;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    if (ch == '+' || (ch == '-' && i != 0)) {
      if (!current.empty()) texts.push_back(std::move(current));
      current.clear();
      if (ch == '-') current += '-';
    } else {
      current += ch;
    }
  }
  if (!current.empty()) texts.push_back(std::move(current));

  for (const std::string& raw : texts) {
    std::string_view t = trim_unicode(raw);
    if (t.empty()) continue;
    double sign = 1.0;
    if (t.front() == '-') {
      sign = -1.0;
      t.remove_prefix(1);
    }
    double factor = 1.0;
    std::string_view name = t;
    if (const std::size_t star = t.find('*'); star != std::string_view::npos) {
      const std::string_view before = t.substr(0, star), after = t.substr(star + 1);
      const bool name_first = !t.empty() && (std::isalpha(static_cast<unsigned char>(t.front())) || t.front() == '_');
      const std::string_view factor_text = name_first ? after : before;
      name = name_first ? before : after;
      std::string rewritten(factor_text);
      for (std::size_t p = rewritten.find("E_"); p != std::string::npos; p = rewritten.find("E_", p + 2)) rewritten[p + 1] = '-';
      auto v = parse_f64(rewritten);
      if (!v) {
        return make_err(EngineError::invalid_input(
            fmt("qc dft.xc.parse_xc could not parse factor {}: {}", factor_text, v.error().display())));
      }
      factor = *v;
    }
    const double weight = sign * factor;
    if (name.empty() || weight == 0.0) continue;
    const auto entry = lookup(name, slot);
    if (!entry || entry->kind == Entry::Kind::Refuse) return make_err(not_translated(name));
    switch (entry->kind) {
      case Entry::Kind::Term: out.push_back(XcTerm{std::string(entry->name), weight, entry->id}); break;
      case Entry::Kind::Expand:
        if (auto r = append_scaled_terms(entry->name, weight, out); !r) return r;
        break;
      case Entry::Kind::Hybrid:
        return make_err(EngineError::unsupported(fmt("qc dft.xc.parse_xc semilocal parser does not own hybrid token {}", name)));
      case Entry::Kind::Refuse: break;
    }
  }
  return Unit{};
}

}  // namespace

std::string normalize_xc_code(std::string_view code) {
  std::string_view s = trim_unicode(code);
  while (!s.empty() && s.back() == ',') s.remove_suffix(1);
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const char32_t c = next_code_point(s, i);
    if (!is_white_space(c)) append_upper(out, c);
  }
  return out;
}

bool is_lda_term_id(std::uint32_t id) { return id == 1 || id == 7 || id == 8 || id == 30; }

XcCodeResult<ParsedXc> parse_xc(std::string_view code) {
  const std::string n = normalize_xc_code(code);
  ParsedXc out;
  if (n.empty()) return out;
  if (contains(n, "HF") || contains(n, "RSH") || contains(n, "VV10") || n.starts_with("MGGA_") || contains(n, ",MGGA_")) {
    return make_err(EngineError::unsupported(fmt("qc dft.xc.parse_xc semilocal GGA parser does not own {}", code)));
  }
  static constexpr std::array<std::string_view, 6> kMgga{"M06", "M06L", "SCAN", "M06_L", "RSCAN", "R2SCAN"};
  if (one_of(n, kMgga)) {
    return make_err(EngineError::unsupported(fmt("qc dft.xc.parse_xc semilocal GGA parser does not own MGGA {}", code)));
  }
  if (const std::size_t comma = n.find(','); comma != std::string::npos) {
    if (auto r = parse_xc_terms(std::string_view(n).substr(0, comma), Slot::Exchange, out); !r) return make_err(std::move(r).error());
    if (auto r = parse_xc_terms(std::string_view(n).substr(comma + 1), Slot::Correlation, out); !r) {
      return make_err(std::move(r).error());
    }
  } else if (auto r = parse_xc_terms(n, Slot::Whole, out); !r) {
    return make_err(std::move(r).error());
  }
  if (out.empty()) {
    return make_err(EngineError::unsupported(fmt("qc dft.xc.parse_xc found no semilocal components for {}", code)));
  }
  return out;
}

XcCodeResult<std::string> xc_type(std::string_view code) {
  const std::string n = normalize_xc_code(code);
  if (n.empty() || n == "HF") return std::string("HF");
  if (n == "LDA" || n == "LDA,VWN") return std::string("LDA");
  static constexpr std::array<std::string_view, 7> kGga{"PBE",      "WB97",      "HSE06", "PBE,PBE",
                                                        "CAMB3LYP", "CAM_B3LYP", "GGA_X_PBE,GGA_C_PBE"};
  if (one_of(n, kGga)) return std::string("GGA");
  static constexpr std::array<std::string_view, 5> kMgga{"M06", "M06L", "M06_L", "R2SCAN", "MGGA_X_R2SCAN,MGGA_C_R2SCAN"};
  if (one_of(n, kMgga) || n.starts_with("MGGA_") || contains(n, ",MGGA_")) return std::string("MGGA");
  auto parsed = parse_xc(code);
  if (!parsed) return make_err(EngineError::unsupported(fmt("qc dft.xc.xc_type unsupported xc_code {}", code)));
  const bool lda = std::all_of(parsed->begin(), parsed->end(), [](const XcTerm& t) { return is_lda_term_id(t.id); });
  return std::string(lda ? "LDA" : "GGA");
}

XcCodeResult<RshCoeff> rsh_coeff(std::string_view code) {
  const std::string n = normalize_xc_code(code);
  static constexpr std::array<std::string_view, 11> kSemilocal{
      "",        "LDA",     "PBE",     "M05", "M06", "VV10", "R2SCAN", "PBE,PBE", "LDA,VWN", "GGA_X_PBE,GGA_C_PBE",
      "MGGA_X_R2SCAN,MGGA_C_R2SCAN"};
  if (one_of(n, kSemilocal)) return RshCoeff{};
  if (n == "HF") return RshCoeff{0, 1, 0};
  if (n == "PBE0" || n == "PBE1PBE") return RshCoeff{0, 0.25, 0};
  if (n == "B3LYP" || n == "B3LYP5") return RshCoeff{0, 0.2, 0};
  if (n == "HSE06") return RshCoeff{0.11, 0, 0.25};
  if (n == "WB97") return RshCoeff{0.4, 1.0, -1.0};
  if (n == "CAMB3LYP" || n == "CAM_B3LYP") return RshCoeff{0.33, 0.65, -0.46};
  if (parse_xc(code)) return RshCoeff{};
  if (!contains(n, "+")) return make_err(EngineError::invalid_input(fmt("qc dft.xc.rsh_coeff unsupported xc_code {}", code)));
  RshCoeff sum;
  bool have_omega = false;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = n.find('+', start);
    const std::string_view piece = trim_unicode(std::string_view(n).substr(start, plus == std::string::npos ? std::string::npos : plus - start));
    double factor = 1.0;
    std::string_view sub = piece;
    if (const std::size_t star = piece.find('*'); star != std::string_view::npos) {
      const std::string_view ftext = piece.substr(0, star);
      auto v = parse_f64(ftext);
      if (!v) {
        return make_err(EngineError::invalid_input(
            fmt("qc dft.xc.rsh_coeff could not parse factor {}: {}", ftext, v.error().display())));
      }
      factor = *v;
      sub = trim_unicode(piece.substr(star + 1));
    }
    auto c = rsh_coeff(sub);
    if (!c) return c;
    if (c->omega != 0.0) {
      if (!have_omega) {
        sum.omega = c->omega;
        have_omega = true;
      } else if (std::abs(c->omega - sum.omega) > 1e-14) {
        return make_err(EngineError::invalid_input("Different values of omega found for RSH functionals"));
      }
    }
    sum.alpha += factor * c->alpha;
    sum.beta += factor * c->beta;
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  return sum;
}

XcCodeResult<bool> has_exact_exchange(std::string_view code) {
  const std::string n = normalize_xc_code(code);
  if (contains(n, "HF")) return true;
  static constexpr std::array<std::string_view, 10> kHybrid{"M05",    "M06",   "402",    "PBE0",    "WB97",
                                                            "B3LYP",  "HSE06", "B3LYP5", "PBE1PBE", "CAMB3LYP"};
  if (one_of(n, kHybrid)) return true;
  static constexpr std::array<std::string_view, 8> kPlain{"PBE",     "LDA",     "VV10",
                                                          "R2SCAN",  "PBE,PBE", "LDA,VWN",
                                                          "GGA_X_PBE,GGA_C_PBE", "MGGA_X_R2SCAN,MGGA_C_R2SCAN"};
  if (one_of(n, kPlain)) return false;
  if (parse_xc(code)) return false;
  auto c = rsh_coeff(code);
  if (!c) return make_err(std::move(c).error());
  return c->omega != 0.0 || c->alpha != 0.0 || c->beta != 0.0;
}

}  // namespace zephra::qc::xc
