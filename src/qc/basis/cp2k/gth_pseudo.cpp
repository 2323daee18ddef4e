// GTH pseudopotential files: CP2K potential libraries and marker-separated collections, the
// lookup of one element's entry and the entry format.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "cp2k_text.hpp"
#include "zephra/qc/basis/cp2k.hpp"
#include "zephra/support/format.hpp"
#include "zephra/support/parse.hpp"
#include "zephra/support/text_scan.hpp"

namespace zephra::qc {

namespace {

Err<EngineError> invalid(std::string message) { return make_err(EngineError::invalid_input(std::move(message))); }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

constexpr std::string_view kMarker = "#PSEUDOPOTENTIAL";

struct FamilyFile {
  std::string_view key;
  std::string_view file;
};

constexpr FamilyFile kPseudoFamilies[] = {
    {"gthblyp", "gth-blyp.dat"},     {"gthbp", "gth-bp.dat"},           {"gthhcth120", "gth-hcth120.dat"},
    {"gthhcth407", "gth-hcth407.dat"}, {"gtholyp", "gth-olyp.dat"},     {"gthlda", "gth-pade.dat"},
    {"gthpade", "gth-pade.dat"},     {"gthpbe", "gth-pbe.dat"},         {"gthpbesol", "gth-pbesol.dat"},
    {"gthhf", "gth-hf.dat"},         {"gthhfrev", "gth-hf-rev.dat"},
};

constexpr std::string_view kCp2kPotentialFiles[] = {"GTH_POTENTIALS",   "POTENTIAL_UZH",    "LnPP1_POTENTIALS",
                                                    "LnPP2_POTENTIALS", "AcPP1_POTENTIALS", "AcPP2_POTENTIALS"};

bool is_symbol_shaped(std::string_view token) {
  if (token.empty() || !(token[0] >= 'A' && token[0] <= 'Z')) return false;
  return std::all_of(token.begin() + 1, token.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// The part of a token after its last "-" (the whole token without one).
std::string_view last_dash_part(std::string_view token) {
  const std::size_t dash = token.rfind('-');
  return dash == std::string_view::npos ? token : token.substr(dash + 1);
}

bool is_valence_tag(std::string_view part) {
  return !part.empty() && part[0] == 'q' &&
         std::all_of(part.begin() + 1, part.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

EngineResult<std::uint64_t> parse_unsigned(std::string_view token) {
  auto v = parse_int<std::uint64_t>(token);
  if (!v) return invalid(fmt("Failed to parse unsigned integer {}", quote(token)));
  return *v;
}

EngineResult<double> parse_float(std::string_view token) {
  auto v = parse_f64(token);
  if (!v) return invalid(fmt("Failed to parse float {}", quote(token)));
  return *v;
}

// The CP2K potential-name shape: "GTH-" then capitals and digits, "-q", then digits.
bool is_cp2k_potential_name(std::string_view request) {
  if (request.size() <= 3 || request.substr(0, 4) != "GTH-") return false;
  const std::string_view rest = request.substr(4);
  const std::size_t q = rest.rfind("-q");
  if (q == std::string_view::npos || q == 0) return false;
  const std::string_view middle = rest.substr(0, q);
  const bool middle_ok = std::all_of(middle.begin(), middle.end(),
                                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
  return middle_ok && all_digits(rest.substr(q + 2));
}

// One entry of a CP2K potential file: the header line that starts with the symbol and a space
// and carries the exact name, then the trimmed lines up to the next header.
std::optional<std::vector<std::string>> scan_cp2k_potential_file(std::string_view text, std::string_view name,
                                                                 std::string_view element) {
  std::vector<std::string> entry;
  bool inside = false;
  for (std::string_view line : cp2k::raw_lines(text)) {
    if (line.empty() || line.front() == '#') continue;
    if (!inside) {
      if (line.size() > element.size() && line.substr(0, element.size()) == element && line[element.size()] == ' ') {
        const auto tokens = text::split_whitespace(line);
        if (std::find(tokens.begin(), tokens.end(), name) != tokens.end()) {
          entry.emplace_back(line);
          inside = true;
        }
      }
      continue;
    }
    const std::string_view trimmed = text::trim(line);
    if (is_pseudo_header_line(trimmed)) break;
    entry.emplace_back(trimmed);
  }
  if (!inside) return std::nullopt;
  return entry;
}

bool is_regular_file(std::string_view path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(std::filesystem::path(std::string(path)), ec);
}

EngineResult<GthPseudopotential> load_from_collection(std::string_view path, std::string_view root,
                                                      std::string_view element, std::optional<std::string_view> suffix,
                                                      std::string_view shown_path) {
  const std::string text = ZTRY(read_cp2k_data_file(path, root, "pseudo", "pseudo"));
  const auto block = find_pseudo_block(split_pseudo_blocks(text), element, suffix);
  if (!block) return invalid(fmt("Pseudopotential for {} in {}", element, shown_path));
  return parse_gth_pseudo_lines(*block);
}

}  // namespace

std::vector<std::string> split_pseudo_blocks(std::string_view text) {
  std::vector<std::string> blocks;
  std::size_t i = 0;
  for (;;) {
    const std::size_t j = text.find(kMarker, i);
    const std::string_view piece = text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (!text::is_blank(piece)) blocks.emplace_back(piece);
    if (j == std::string_view::npos) break;
    i = j + kMarker.size();
  }
  return blocks;
}

std::optional<std::vector<std::string>> find_pseudo_block(const std::vector<std::string>& blocks,
                                                          std::string_view element,
                                                          std::optional<std::string_view> suffix) {
  for (const std::string& block : blocks) {
    if (text::first_token(block) != element) continue;
    std::vector<std::string> lines;
    for (std::string_view line : cp2k::raw_lines(block)) {
      const std::string_view t = text::trim(line);
      if (t.empty() || contains(t, "END")) continue;
      lines.emplace_back(t);
    }
    if (lines.empty()) continue;
    const auto tokens = text::split_whitespace(lines[0]);
    bool chosen;
    if (suffix) {
      chosen = std::any_of(tokens.begin(), tokens.end(), [&](std::string_view t) { return last_dash_part(t) == *suffix; });
    } else {
      chosen = !is_valence_tag(last_dash_part(tokens.back()));
    }
    if (chosen) return lines;
  }
  return std::nullopt;
}

bool is_pseudo_header_line(std::string_view line) {
  const auto tokens = text::split_whitespace(line);
  if (tokens.size() < 2 || !is_symbol_shaped(tokens[0])) return false;
  return contains(tokens[1], "GTH") || contains(tokens[1], "ALL") || contains(tokens[1], "ECP");
}

EngineResult<GthPseudopotential> parse_inline_pseudo(std::string_view text, std::optional<std::string_view> element) {
  if (element) {
    const auto block = find_pseudo_block(split_pseudo_blocks(text), *element, std::nullopt);
    if (!block) return invalid(fmt("Pseudopotential not found for {}.", *element));
    return parse_gth_pseudo_lines(*block);
  }
  std::vector<std::string> lines;
  for (std::string_view line : cp2k::raw_lines(text)) {
    const std::string_view t = text::trim(line);
    if (t.empty() || contains(t, "END") || contains(t, kMarker)) continue;
    lines.emplace_back(t);
  }
  return parse_gth_pseudo_lines(lines);
}

EngineResult<GthPseudopotential> parse_gth_pseudo_lines(const std::vector<std::string>& lines) {
  if (lines.size() < 2) return invalid("Not pseudo potential data");
  std::vector<std::int32_t> nelecs;
  for (std::string_view t : text::split_whitespace(lines[1])) nelecs.push_back(ZTRY(parse_cp2k_int(t)));
  if (lines.size() == 2) return invalid("Not pseudo potential data");
  const auto local = text::split_whitespace(lines[2]);
  if (local.size() < 2) return invalid("Not pseudo potential data");
  const double rloc = ZTRY(parse_float(local[0]));
  const std::uint64_t nexp = ZTRY(parse_unsigned(local[1]));
  std::vector<double> cexp;
  for (std::size_t k = 2; k < local.size(); ++k) cexp.push_back(ZTRY(parse_float(local[k])));
  if (lines.size() == 3) return invalid("Not pseudo potential data");
  const std::uint64_t nproj_types = ZTRY(parse_unsigned(lines[3]));
  // Channels are read line by line as long as lines remain; the declared counts only decide
  // how many are expected, never how much is allocated.
  std::vector<GthProjector> projectors;
  std::size_t next = 4;
  for (std::uint64_t channel = 0; channel < nproj_types; ++channel) {
    if (next >= lines.size()) return invalid("Pseudo potential data incomplete");
    const auto head = text::split_whitespace(lines[next++]);
    if (head.size() < 2) return invalid("Pseudo potential data incomplete");
    const double rl = ZTRY(parse_float(head[0]));
    const std::uint64_t nl = ZTRY(parse_unsigned(head[1]));
    std::vector<double> h;
    for (std::size_t k = 2; k < head.size(); ++k) h.push_back(ZTRY(parse_float(head[k])));
    for (std::uint64_t row = 1; row < nl; ++row) {
      if (next >= lines.size()) return invalid("Pseudo potential data incomplete");
      for (std::string_view t : text::split_whitespace(lines[next++])) h.push_back(ZTRY(parse_float(t)));
    }
    // Reaching here means nl − 1 continuation lines existed, so nl is bounded by the text.
    const std::uint64_t expected = nl * (nl + 1) / 2;
    if (h.size() != expected)
      return invalid(fmt("Pseudo potential data incomplete: got {} upper-triangular h values for nl {}, expected {}",
                         h.size(), nl, expected));
    std::vector<std::vector<double>> hl(nl, std::vector<double>(nl, 0.0));
    std::size_t v = 0;
    for (std::size_t i = 0; i < nl; ++i)
      for (std::size_t j = i; j < nl; ++j) hl[i][j] = hl[j][i] = h[v++];
    projectors.push_back(ZTRY(GthProjector::create(std::move(hl), rl)));
  }
  return GthPseudopotential::create(std::move(nelecs), nexp, std::move(cexp), nproj_types, std::move(projectors), rloc);
}

EngineResult<GthPseudopotential> load_gth_pseudopotential(std::string_view request, std::string_view element_text) {
  std::string element;
  for (char c : element_text)
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) element += c;

  // A request that spells a path is a file; a bare name reaches the disk only after the
  // embedded names have nothing for it, so that a file in the working directory never shadows
  // an embedded set of the same name.
  const bool spells_path = contains(request, "/") && !contains(request, "\n");
  if (spells_path && is_regular_file(request)) return load_from_collection(request, kGthPseudoRoot, element, std::nullopt, request);

  if (!contains(request, "\n")) ZTRY_VOID(check_experimental_gth_family(request, "pseudopotential"));

  if (is_cp2k_potential_name(request)) {
    for (std::string_view file : kCp2kPotentialFiles) {
      auto text = read_cp2k_data_file(std::string(kGthPseudoRoot) + "/" + std::string(file), kGthPseudoRoot, "pseudo",
                                      "pseudo");
      if (!text) continue;
      if (auto entry = scan_cp2k_potential_file(*text, request, element)) return parse_gth_pseudo_lines(*entry);
    }
    if (is_regular_file(request)) return load_from_collection(request, kGthPseudoRoot, element, std::nullopt, request);
    std::string list;
    for (std::size_t k = 0; k < std::size(kCp2kPotentialFiles); ++k) {
      if (k > 0) list += ",";
      list += kCp2kPotentialFiles[k];
    }
    return invalid(fmt("{} for {} not found in files {}.", request, element, list));
  }

  std::string key;
  for (char c : request) {
    if (c == ' ' || c == '-' || c == '_') continue;
    key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
  }
  std::string family = key;
  std::optional<std::string> suffix;
  for (std::size_t t = 0; t < key.size(); ++t) {
    if (key[t] == 'q' && t + 1 < key.size() && all_digits(std::string_view(key).substr(t + 1))) {
      family = key.substr(0, t);
      suffix = key.substr(t);
      break;
    }
  }
  for (const FamilyFile& f : kPseudoFamilies) {
    if (f.key != family) continue;
    const std::string path = std::string(kGthPseudoRoot) + "/" + std::string(f.file);
    return load_from_collection(path, kGthPseudoRoot, element,
                                suffix ? std::optional<std::string_view>(*suffix) : std::nullopt, path);
  }

  if (!contains(request, "\n") && is_regular_file(request))
    return load_from_collection(request, kGthPseudoRoot, element, std::nullopt, request);

  if (auto parsed = parse_inline_pseudo(request, std::string_view(element))) return parsed;
  if (auto parsed = parse_inline_pseudo(request, std::nullopt)) return parsed;
  return invalid("Unknown pseudo format or pseudo name");
}

}  // namespace zephra::qc
