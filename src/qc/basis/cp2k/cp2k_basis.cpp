// CP2K basis files: the embedded GTH archive, the family files of each basis name and the
// cutting of one element's block out of them.
#include <algorithm>
#include <cmath>

#include "../embedded_data.hpp"
#include "../bse/bse_paths.hpp"
#include "cp2k_text.hpp"
#include "zephra/qc/basis/basis_names.hpp"
#include "zephra/qc/basis/cp2k.hpp"
#include "zephra/support/format.hpp"
#include "zephra/support/parse.hpp"
#include "zephra/support/text_scan.hpp"

namespace zephra::qc {

namespace {

using cp2k::raw_lines;
using cp2k::trim_start;

Err<EngineError> invalid(std::string message) { return make_err(EngineError::invalid_input(std::move(message))); }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// A header line of a CP2K basis family file: a capitalised symbol, whitespace, and a name
// holding a letter ("Fe DZVP-MOLOPT-SR-GTH"; "2 0 2 7 2 2 1" and "H" are not headers).
bool is_basis_header(std::string_view trimmed) {
  if (trimmed.empty() || !(trimmed[0] >= 'A' && trimmed[0] <= 'Z')) return false;
  std::size_t k = 1;
  while (k < trimmed.size() && trimmed[k] >= 'a' && trimmed[k] <= 'z') ++k;
  if (k >= trimmed.size() || text::whitespace_length_at(trimmed, k) == 0) return false;
  const auto tokens = text::split_whitespace(trimmed.substr(k));
  if (tokens.empty()) return false;
  return std::any_of(tokens[0].begin(), tokens[0].end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

std::optional<std::vector<std::string_view>> family_files(std::string_view name) {
  for (std::string_view marker : {"MOLOPT-PBE-GTH", "MOLOPT-GGA-GTH", "MOLOPT-SCAN-GTH", "MOLOPT-MGGA-GTH",
                                  "MOLOPT-PBE0-GTH", "MOLOPT-HYB-GTH", "MOLOPT-PBE-ae", "MOLOPT-GGA-ae"})
    if (contains(name, marker)) return std::vector<std::string_view>{"BASIS_MOLOPT_UZH"};
  if (contains(name, "MOLOPT") && ends_with(name, "-ae")) return std::vector<std::string_view>{"BASIS_MOLOPT_UZH"};
  if (contains(name, "MOLOPT-SR-GTH"))
    return std::vector<std::string_view>{"BASIS_MOLOPT", "BASIS_MOLOPT_UCL", "BASIS_MOLOPT_LnPP1", "BASIS_MOLOPT_LnPP2"};
  if (contains(name, "MOLOPT-GTH"))
    return std::vector<std::string_view>{"BASIS_MOLOPT",       "BASIS_MOLOPT_UCL",   "BASIS_MOLOPT_LnPP2",
                                         "BASIS_MOLOPT_AcPP1", "BASIS_MOLOPT_AcPP2", "BASIS_AUG_MOLOPT"};
  if (contains(name, "ccGRB") || contains(name, "cc-"))
    return std::vector<std::string_view>{"BASIS_ccGRB_UZH", "HFX_BASIS"};
  if (contains(name, "-GTH")) return std::vector<std::string_view>{"GTH_BASIS_SETS", "BASIS_KALVORN"};
  return std::nullopt;
}

std::string join_root(std::string_view root, std::string_view file) { return std::string(root) + "/" + std::string(file); }

}  // namespace

EngineResult<Cp2kShellBlock> Cp2kShellBlock::create(std::int32_t l, std::vector<std::vector<double>> rows) {
  if (l < 0) return invalid(fmt("qc CP2K basis angular momentum must be non-negative, got {}", l));
  if (rows.empty()) return invalid("qc CP2K basis shell requires at least one primitive row");
  if (rows[0].size() < 2) return invalid("qc CP2K basis primitive row must contain exponent and coefficient");
  for (const auto& row : rows) {
    if (row.size() != rows[0].size()) return invalid("qc CP2K basis rows must have consistent contraction width");
    for (double v : row)
      if (!std::isfinite(v)) return invalid("qc CP2K basis rows must be finite");
  }
  return Cp2kShellBlock{l, std::move(rows)};
}

EngineResult<std::int32_t> parse_cp2k_int(std::string_view token) {
  auto v = parse_int<std::int32_t>(token);
  if (!v) return invalid(fmt("Failed to parse integer {}", quote(token)));
  return *v;
}

EngineResult<double> parse_cp2k_float(std::string_view token) {
  auto v = parse_f64(token);
  if (!v) return invalid(fmt("Failed to parse float {}", quote(token)));
  return *v;
}

EngineResult<std::string> read_cp2k_data_file(std::string_view path, std::string_view root, std::string_view directory,
                                              std::string_view label) {
  // Compared component by component: "//" and "/./" change nothing, ".." is looked up as written.
  const bse::PathComponents p = bse::split_path(path);
  const bse::PathComponents r = bse::split_path(root);
  const auto& pieces = p.parts;
  const auto& root_pieces = r.parts;
  const bool under_root = p.absolute == r.absolute && pieces.size() > root_pieces.size() &&
                          std::equal(root_pieces.begin(), root_pieces.end(), pieces.begin());
  if (under_root) {
    std::string entry(directory);
    for (std::size_t k = root_pieces.size(); k < pieces.size(); ++k) {
      entry += '/';
      entry += pieces[k];
    }
    const auto& archive = embedded_gth_archive();
    if (!archive) return invalid(fmt("qc embedded GTH data archive is invalid: {}", archive.error().message));
    const auto index = archive->find(entry);
    if (!index)
      return invalid(fmt("qc embedded CP2K {} file {} could not be read: {}", label, entry,
                         archive->read(entry).error().message));
    auto bytes = archive->read(*index);
    if (!bytes)
      return invalid(fmt("qc embedded CP2K {} file {} is not valid UTF-8: {}", label, entry, bytes.error().message));
    std::string text(bytes->begin(), bytes->end());
    if (!text::is_valid_utf8(text))
      return invalid(fmt("qc embedded CP2K {} file {} is not valid UTF-8: {}", label, entry,
                         "stream did not contain valid UTF-8"));
    return text;
  }
  auto text = read_disk_file(std::string(path));
  if (!text) return invalid(fmt("qc CP2K {} file {} could not be read: {}", label, path, text.error()));
  if (!text::is_valid_utf8(*text))
    return invalid(fmt("qc CP2K {} file {} could not be read: {}", label, path, "stream did not contain valid UTF-8"));
  return std::move(*text);
}

EngineStatus check_experimental_gth_family(std::string_view name, std::string_view kind_word) {
  const std::string key = basis_family_key(name);
  for (std::string_view family : {"gthscan", "gthmgga", "moloptscan", "moloptmgga"})
    if (contains(key, family))
      return invalid(fmt("qc {} {} belongs to an experimental GTH family that is unavailable in stable builds; the "
                         "experimental GTH-SCAN families need a build with the experimental-gth-scan option",
                         kind_word, quote(name)));
  return {};
}

std::vector<std::vector<std::string>> split_basis_blocks(std::string_view text) {
  std::vector<std::vector<std::string>> blocks;
  std::vector<std::string> current;
  for (std::string_view line : raw_lines(text)) {
    if (text::starts_with(trim_start(line), "#BASIS SET")) {
      if (!current.empty()) blocks.push_back(std::move(current));
      current.clear();
      continue;
    }
    current.emplace_back(line);
  }
  if (!current.empty()) blocks.push_back(std::move(current));
  return blocks;
}

std::optional<std::vector<std::string>> find_element_block(const std::vector<std::vector<std::string>>& blocks,
                                                           std::string_view symbol) {
  for (const auto& block : blocks) {
    std::vector<std::string> cleaned;
    for (const std::string& raw : block) {
      std::string_view line = raw;
      if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
      line = text::trim(line);
      if (line.empty() || text::starts_with(line, "END") || text::starts_with(line, "BASIS")) continue;
      cleaned.emplace_back(line);
    }
    if (cleaned.empty()) continue;
    if (text::first_token(cleaned[0]) == symbol) return cleaned;
  }
  return std::nullopt;
}

EngineResult<std::vector<std::string>> find_family_file_block(std::string_view basis_name, std::string_view symbol,
                                                              std::string_view root) {
  ZTRY_VOID(check_experimental_gth_family(basis_name, "basis"));
  const auto files = family_files(basis_name);
  if (!files) return invalid(fmt("MOLOPT basis set {} is not available in the built-in database.", basis_name));
  for (std::string_view file : *files) {
    const std::string text = ZTRY(read_cp2k_data_file(join_root(root, file), root, "basis", "basis"));
    std::vector<std::string> block;
    bool open = false;
    for (std::string_view line : raw_lines(text)) {
      if (line.empty() || line.front() == '#') continue;
      if (!open) {
        const std::string_view stripped = trim_start(line);
        if (basis_header_matches(stripped, symbol, basis_name)) {
          block.emplace_back(stripped);
          open = true;
        }
        continue;
      }
      const std::string_view trimmed = text::trim(line);
      if (is_basis_header(trimmed) || contains(trimmed, "END")) break;
      block.emplace_back(trimmed);
    }
    if (open) return block;
  }
  std::string list;
  for (std::size_t k = 0; k < files->size(); ++k) {
    if (k > 0) list += ", ";
    list += (*files)[k];
  }
  return invalid(fmt("{} for {} not found in files {}.", basis_name, symbol, list));
}

EngineResult<std::vector<std::string>> cp2k_basis_lines(std::string_view name_or_text, std::string_view symbol) {
  const bool is_text = contains(name_or_text, "\n");
  if (!is_text) ZTRY_VOID(check_experimental_gth_family(name_or_text, "basis"));
  const std::string key = basis_family_key(name_or_text);
  if (auto canonical = molopt_canonical_name(key)) return find_family_file_block(*canonical, symbol, kGthBasisRoot);
  if (auto file = gth_basis_file_name(key)) {
    const std::string path = join_root(kGthBasisRoot, *file);
    const std::string text = ZTRY(read_cp2k_data_file(path, kGthBasisRoot, "basis", "basis"));
    const auto lines = find_element_block(split_basis_blocks(text), symbol);
    if (!lines) return invalid(fmt("Basis for {} not found in {}", symbol, path));
    std::vector<std::string> kept;
    for (const std::string& line : *lines)
      if (!text::trim(line).empty() && !contains(line, "END")) kept.push_back(line);
    return kept;
  }
  if (!has_cp2k_name_marker(name_or_text)) return invalid(fmt("Unknown qc GTH basis format or basis name {}", name_or_text));
  if (!is_text) return find_family_file_block(name_or_text, symbol, kGthBasisRoot);
  const auto lines = find_element_block(split_basis_blocks(name_or_text), symbol);
  if (!lines) return invalid(fmt("Basis not found for {}", symbol));
  return *lines;
}

}  // namespace zephra::qc
