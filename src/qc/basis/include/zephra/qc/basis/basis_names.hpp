// The vocabulary of basis names: the two normalised keys names are compared under, the MOLOPT
// name variants with their canonical CP2K names, the GTH basis families with their data files,
// the tests that send a name to the CP2K road or mark it as a GTH (pseudopotential) basis, the
// valence suffix "-qN" of CP2K names, and the check of a PBE-family exchange-correlation name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zephra/qc/basis/gaussian_basis.hpp"

namespace zephra::qc {

// ASCII letters (lower-cased) and digits of the name, in order; everything else dropped.
std::string basis_family_key(std::string_view name);
// The name without tab, line feed, form feed, carriage return, blank, "-" and "_", every other
// character lower-cased by the full Unicode mapping ("def2-SV(P)" gives "def2sv(p)").
std::string basis_name_key(std::string_view name);
// Canonical MOLOPT name of a family key ("gthdzvpmoloptpbe" gives "DZVP-MOLOPT-PBE-GTH").
std::optional<std::string_view> molopt_canonical_name(std::string_view family_key);
// CP2K collection file of a GTH family key ("gthdzvp" gives "gth-dzvp.dat").
std::optional<std::string_view> gth_basis_file_name(std::string_view family_key);
// True when the name holds "GTH", "MOLOPT" or "ccGRB", ends with "-ae" or holds "-ae-" (as
// written, case-sensitive).
bool has_cp2k_name_marker(std::string_view name);
// True for names of the CP2K road: a table entry for the family key, or a CP2K name marker.
bool is_cp2k_basis_name(std::string_view name);
// True for bases that go with GTH pseudopotentials (all-electron "-ae" sets excluded).
bool is_gth_basis_name(std::string_view name);
// The count N of a final "-qN" / "-QN" (decimal, 32-bit), if any.
std::optional<std::int32_t> valence_suffix(std::string_view name);
// True when a CP2K header line introduces `basis_name` for `symbol`: the first token is the
// symbol and a later token is the name, or (for names without a valence suffix) the name
// followed by "-q" and digits.
bool basis_header_matches(std::string_view header, std::string_view symbol, std::string_view basis_name);

enum class PbeFamily { Pbe, PbeSol, RevPbe };
// "PBE", "PBEsol", "revPBE" (also "PBE_R") in any case and punctuation; anything else is
// Unsupported.
EngineResult<PbeFamily> check_pbe_family_xc(std::string_view xc_name);

}  // namespace zephra::qc
