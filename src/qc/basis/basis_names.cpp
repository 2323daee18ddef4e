#include "zephra/qc/basis/basis_names.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "zephra/support/format.hpp"
#include "zephra/support/parse.hpp"
#include "zephra/support/text_scan.hpp"
#include "zephra/support/unicode.hpp"

namespace zephra::qc {

namespace {

using Row = std::pair<std::string_view, std::string_view>;

// MOLOPT family keys and their canonical CP2K names.
constexpr std::array<Row, 50> kMoloptNames{{
    {"svpmoloptpbe", "SVP-MOLOPT-PBE-GTH"},       {"gthsvpmoloptpbe", "SVP-MOLOPT-PBE-GTH"},
    {"svpmoloptpbegth", "SVP-MOLOPT-PBE-GTH"},    {"gthsvpmoloptpbegth", "SVP-MOLOPT-PBE-GTH"},
    {"svpmoloptpbeae", "SVP-MOLOPT-PBE-ae"},      {"gthsvpmoloptpbeae", "SVP-MOLOPT-PBE-ae"},
    {"dzvpmoloptpbe", "DZVP-MOLOPT-PBE-GTH"},     {"gthdzvpmoloptpbe", "DZVP-MOLOPT-PBE-GTH"},
    {"dzvpmoloptpbegth", "DZVP-MOLOPT-PBE-GTH"},  {"gthdzvpmoloptpbegth", "DZVP-MOLOPT-PBE-GTH"},
    {"tzvpmoloptpbe", "TZVP-MOLOPT-PBE-GTH"},     {"gthtzvpmoloptpbe", "TZVP-MOLOPT-PBE-GTH"},
    {"tzvpmoloptpbegth", "TZVP-MOLOPT-PBE-GTH"},  {"gthtzvpmoloptpbegth", "TZVP-MOLOPT-PBE-GTH"},
    {"tzv2pmoloptpbe", "TZV2P-MOLOPT-PBE-GTH"},   {"gthtzv2pmoloptpbe", "TZV2P-MOLOPT-PBE-GTH"},
    {"tzv2pmoloptpbegth", "TZV2P-MOLOPT-PBE-GTH"}, {"gthtzv2pmoloptpbegth", "TZV2P-MOLOPT-PBE-GTH"},
    {"tzvppmoloptpbe", "TZVPP-MOLOPT-PBE-GTH"},   {"gthtzvppmoloptpbe", "TZVPP-MOLOPT-PBE-GTH"},
    {"tzvppmoloptpbegth", "TZVPP-MOLOPT-PBE-GTH"}, {"tzvppmoloptpbeae", "TZVPP-MOLOPT-PBE-ae"},
    {"qzvppmoloptpbe", "QZVPP-MOLOPT-PBE-GTH"},   {"gthqzvppmoloptpbe", "QZVPP-MOLOPT-PBE-GTH"},
    {"qzvppmoloptpbegth", "QZVPP-MOLOPT-PBE-GTH"}, {"qzvppmoloptpbeae", "QZVPP-MOLOPT-PBE-ae"},
    {"dzvpmoloptscan", "DZVP-MOLOPT-SCAN-GTH"},   {"gthdzvpmoloptscan", "DZVP-MOLOPT-SCAN-GTH"},
    {"dzvpmoloptscangth", "DZVP-MOLOPT-SCAN-GTH"}, {"tzvpmoloptscan", "TZVP-MOLOPT-SCAN-GTH"},
    {"gthtzvpmoloptscan", "TZVP-MOLOPT-SCAN-GTH"}, {"tzvpmoloptscangth", "TZVP-MOLOPT-SCAN-GTH"},
    {"tzv2pmoloptscan", "TZV2P-MOLOPT-SCAN-GTH"}, {"gthtzv2pmoloptscan", "TZV2P-MOLOPT-SCAN-GTH"},
    {"tzv2pmoloptscangth", "TZV2P-MOLOPT-SCAN-GTH"}, {"dzvpmoloptpbe0", "DZVP-MOLOPT-PBE0-GTH"},
    {"gthdzvpmoloptpbe0", "DZVP-MOLOPT-PBE0-GTH"}, {"dzvpmoloptpbe0gth", "DZVP-MOLOPT-PBE0-GTH"},
    {"tzvpmoloptpbe0", "TZVP-MOLOPT-PBE0-GTH"},   {"gthtzvpmoloptpbe0", "TZVP-MOLOPT-PBE0-GTH"},
    {"tzvpmoloptpbe0gth", "TZVP-MOLOPT-PBE0-GTH"}, {"tzv2pmoloptpbe0", "TZV2P-MOLOPT-PBE0-GTH"},
    {"gthtzv2pmoloptpbe0", "TZV2P-MOLOPT-PBE0-GTH"}, {"tzv2pmoloptpbe0gth", "TZV2P-MOLOPT-PBE0-GTH"},
    {"tzvpmoloptsr", "TZVP-MOLOPT-SR-GTH"},       {"gthtzvpmoloptsr", "TZVP-MOLOPT-SR-GTH"},
    {"tzvpmoloptsrgth", "TZVP-MOLOPT-SR-GTH"},    {"tzv2pmoloptsr", "TZV2P-MOLOPT-SR-GTH"},
    {"gthtzv2pmoloptsr", "TZV2P-MOLOPT-SR-GTH"},  {"tzv2pmoloptsrgth", "TZV2P-MOLOPT-SR-GTH"},
}};

// GTH basis family keys and their CP2K collection files.
constexpr std::array<Row, 22> kGthBasisFiles{{
    {"gthszv", "gth-szv.dat"},
    {"gthdzv", "gth-dzv.dat"},
    {"gthdzvp", "gth-dzvp.dat"},
    {"gthtzvp", "gth-tzvp.dat"},
    {"gthtzv2p", "gth-tzv2p.dat"},
    {"gthqzv2p", "gth-qzv2p.dat"},
    {"gthqzv3p", "gth-qzv3p.dat"},
    {"gthccdzvp", "gth-cc-dzvp.dat"},
    {"gthcctzvp", "gth-cc-tzvp.dat"},
    {"gthccqzvp", "gth-cc-qzvp.dat"},
    {"gthaugdzvp", "gth-aug-dzvp.dat"},
    {"gthaugtzvp", "gth-aug-tzvp.dat"},
    {"gthaugtzv2p", "gth-aug-tzv2p.dat"},
    {"gthaugqzv2p", "gth-aug-qzv2p.dat"},
    {"gthaugqzv3p", "gth-aug-qzv3p.dat"},
    {"gthszvmolopt", "gth-szv-molopt.dat"},
    {"gthdzvpmolopt", "gth-dzvp-molopt.dat"},
    {"gthtzvpmolopt", "gth-tzvp-molopt.dat"},
    {"gthtzv2pmolopt", "gth-tzv2p-molopt.dat"},
    {"gthszvmoloptsr", "gth-szv-molopt-sr.dat"},
    {"gthdzvpmoloptsr", "gth-dzvp-molopt-sr.dat"},
    {"gthtzv2pmoloptmno", "gth-tzv2p-molopt-mn-o.dat"},
}};

template <std::size_t N>
std::optional<std::string_view> lookup(const std::array<Row, N>& table, std::string_view key) {
  for (const auto& [k, v] : table)
    if (k == key) return v;
  return std::nullopt;
}

bool is_ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool all_ascii_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string basis_family_key(std::string_view name) {
  std::string key;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') key += static_cast<char>(c + ('a' - 'A'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) key += c;
  }
  return key;
}

std::string basis_name_key(std::string_view name) {
  // Character by character, so that each one takes its own full lower-case mapping (one
  // character may become several) whatever its neighbours.
  std::string key;
  std::size_t i = 0;
  while (i < name.size()) {
    const std::size_t start = i;
    const char32_t c = text::next_scalar(name, i);
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '-' || c == '_') continue;
    if (c < 0x80) key += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    else key += unicode_lowercase(name.substr(start, i - start));
  }
  return key;
}

std::optional<std::string_view> molopt_canonical_name(std::string_view family_key) {
  return lookup(kMoloptNames, family_key);
}

std::optional<std::string_view> gth_basis_file_name(std::string_view family_key) {
  return lookup(kGthBasisFiles, family_key);
}

bool has_cp2k_name_marker(std::string_view name) {
  return name.find("GTH") != std::string_view::npos || name.find("MOLOPT") != std::string_view::npos ||
         name.find("ccGRB") != std::string_view::npos || (name.size() >= 3 && ends_with(name, "-ae")) ||
         name.find("-ae-") != std::string_view::npos;
}

bool is_cp2k_basis_name(std::string_view name) {
  const std::string key = basis_family_key(name);
  return molopt_canonical_name(key) || gth_basis_file_name(key) || has_cp2k_name_marker(name);
}

bool is_gth_basis_name(std::string_view name) {
  const std::string key = basis_family_key(name);
  if (auto canonical = molopt_canonical_name(key))
    return canonical->find("-GTH") != std::string_view::npos && !ends_with(*canonical, "-ae");
  if (gth_basis_file_name(key)) return true;
  if (!has_cp2k_name_marker(name)) return false;
  std::string upper(name);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  return upper.find("GTH") != std::string::npos && upper.find("-AE") == std::string::npos;
}

std::optional<std::int32_t> valence_suffix(std::string_view name) {
  if (name.size() < 3) return std::nullopt;
  std::size_t digits = name.size();
  while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') --digits;
  if (digits == name.size() || digits < 2) return std::nullopt;
  if ((name[digits - 1] != 'q' && name[digits - 1] != 'Q') || name[digits - 2] != '-') return std::nullopt;
  auto value = parse_int<std::int32_t>(name.substr(digits));
  if (!value) return std::nullopt;
  return *value;
}

bool basis_header_matches(std::string_view header, std::string_view symbol, std::string_view basis_name) {
  const auto tokens = text::split_whitespace(header);
  if (tokens.empty() || tokens[0] != symbol) return false;
  const bool suffixed = valence_suffix(basis_name).has_value();
  for (std::size_t k = 1; k < tokens.size(); ++k) {
    const std::string_view t = tokens[k];
    if (t == basis_name) return true;
    if (!suffixed && t.size() > basis_name.size() + 2 && t.substr(0, basis_name.size()) == basis_name &&
        t.substr(basis_name.size(), 2) == "-q" && all_ascii_digits(t.substr(basis_name.size() + 2)))
      return true;
  }
  return false;
}

EngineResult<PbeFamily> check_pbe_family_xc(std::string_view xc_name) {
  std::string key;
  std::size_t i = 0;
  while (i < xc_name.size()) {
    const char32_t c = text::next_scalar(xc_name, i);
    if (is_ascii_alnum(c)) key += static_cast<char>(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c);
  }
  if (key == "PBE") return PbeFamily::Pbe;
  if (key == "PBESOL") return PbeFamily::PbeSol;
  if (key == "REVPBE" || key == "PBER") return PbeFamily::RevPbe;
  return make_err(
      EngineError::unsupported(fmt("qc molecular PBE-family GGA supports PBE, PBEsol, or revPBE; got {}", xc_name)));
}

}  // namespace zephra::qc
