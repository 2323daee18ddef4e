// CP2K basis and GTH pseudopotential data: the embedded GTH archive (basis files under the
// virtual root "/__qc_gth__/basis", pseudopotential files under "/__qc_gth__/pseudo"), the
// search for one element's basis block, the readers of CP2K numbers and shell blocks, and the
// GTH pseudopotential loader. Nothing is cached; every error is an EngineError of kind
// InvalidInput.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zephra/qc/basis/gaussian_basis.hpp"

namespace zephra::qc {

inline constexpr std::string_view kGthBasisRoot = "/__qc_gth__/basis";
inline constexpr std::string_view kGthPseudoRoot = "/__qc_gth__/pseudo";

// One angular momentum of a CP2K basis set with its primitive rows: an exponent, then one
// coefficient per contraction; all rows of one width.
struct Cp2kShellBlock {
  std::int32_t l = 0;
  std::vector<std::vector<double>> rows;

  // Refuses l < 0, no rows, a first row shorter than two values, rows of differing width and
  // non-finite values.
  static EngineResult<Cp2kShellBlock> create(std::int32_t l, std::vector<std::vector<double>> rows);
};

// The lines of one element's basis block, header first: from the embedded GTH collection or
// CP2K library files for a basis name, or cut out of a CP2K basis text given in place of a name.
EngineResult<std::vector<std::string>> cp2k_basis_lines(std::string_view name_or_text, std::string_view symbol);
// The whole text of a file: an archive entry ("{directory}/...") for a path under `root`, else a
// file on disk. `label` names the kind of file in messages ("basis", "pseudo").
EngineResult<std::string> read_cp2k_data_file(std::string_view path, std::string_view root,
                                              std::string_view directory, std::string_view label);
// Refuses names of the experimental GTH-SCAN and meta-GGA families.
EngineStatus check_experimental_gth_family(std::string_view name, std::string_view kind_word);
// The first block of `basis_name` for `symbol` in the CP2K library files of its family.
EngineResult<std::vector<std::string>> find_family_file_block(std::string_view basis_name, std::string_view symbol,
                                                              std::string_view root);
// Blocks of raw lines separated by "#BASIS SET" lines.
std::vector<std::vector<std::string>> split_basis_blocks(std::string_view text);
// The cleaned lines (comments cut, blank, "END" and "BASIS" lines dropped) of the first block
// whose header names `symbol`.
std::optional<std::vector<std::string>> find_element_block(const std::vector<std::vector<std::string>>& blocks,
                                                           std::string_view symbol);
EngineResult<std::int32_t> parse_cp2k_int(std::string_view token);
EngineResult<double> parse_cp2k_float(std::string_view token);

// The GTH pseudopotential of one element. `request` is a file path, a CP2K potential name
// ("GTH-PBE-q6"), a family name with an optional valence suffix ("gth-pbe", "gth-pbe-q6") or the
// pseudopotential text itself; `element` is the element symbol (only its ASCII letters count).
// A request is read as a file only when it holds a path separator, or when no embedded name or
// family matches it.
EngineResult<GthPseudopotential> load_gth_pseudopotential(std::string_view request, std::string_view element);
// Blocks of a marker-separated collection ("#PSEUDOPOTENTIAL"), blank pieces dropped.
std::vector<std::string> split_pseudo_blocks(std::string_view text);
// The usable lines of the element's block: with a suffix ("q6") the block whose header carries
// it, without one the block of the family alias.
std::optional<std::vector<std::string>> find_pseudo_block(const std::vector<std::string>& blocks,
                                                          std::string_view element,
                                                          std::optional<std::string_view> suffix);
// A CP2K potential header: a symbol-shaped first token and a second token holding "GTH", "ALL"
// or "ECP".
bool is_pseudo_header_line(std::string_view line);
// Pseudopotential text with the element's block, or (no element) the whole text as one entry.
EngineResult<GthPseudopotential> parse_inline_pseudo(std::string_view text, std::optional<std::string_view> element);
// One entry, header first.
EngineResult<GthPseudopotential> parse_gth_pseudo_lines(const std::vector<std::string>& lines);

}  // namespace zephra::qc
