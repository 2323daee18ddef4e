// The Basis Set Exchange (BSE) library: basis sets in the BSE JSON schema, read from the archive
// compiled into the program (paths under the virtual root "/__qc_embedded_bse__") or from files
// on disk, with the caches, the name lookup, coverage reports and the bibliography.
//
// Documents come in five kinds: complete and component documents hold shells and ECPs per
// element, element manifests build each element from components, table manifests point each
// element to an element manifest, and metadata documents lie beside them. Values are kept as
// published (atomic units, coefficients not normalised).
//
// Shared state: the component cache (documents by path) and the basis cache (embedded bases by
// file) are process-wide and never cleared; the basis cache holds its lock across a whole first
// load, the component cache only to look up and to insert, so the lock order is basis cache,
// then component cache. Failures are never cached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zephra/qc/basis/gaussian_basis.hpp"
#include "zephra/support/result.hpp"

namespace zephra::qc {

// The virtual root of the embedded archive.
inline constexpr std::string_view kEmbeddedBseRoot = "/__qc_embedded_bse__";

// The error of the BSE library.
struct BseError {
  enum class Kind { BasisNotAvailable, MissingElement, InvalidRequest, InvalidData };
  Kind kind;
  // The basis name (BasisNotAvailable, MissingElement) or the message (the other kinds).
  std::string text;
  std::int64_t atomic_number = 0;

  static BseError basis_not_available(std::string name) { return {Kind::BasisNotAvailable, std::move(name), 0}; }
  static BseError missing_element(std::string name, std::int64_t z) { return {Kind::MissingElement, std::move(name), z}; }
  static BseError invalid_request(std::string m) { return {Kind::InvalidRequest, std::move(m), 0}; }
  static BseError invalid_data(std::string m) { return {Kind::InvalidData, std::move(m), 0}; }
  // "basis set '{}' is not available in local BSE data", "basis set '{}' has no local data for
  // element Z={}", "invalid BSE request: {}", "invalid BSE data: {}".
  std::string display() const;
  friend bool operator==(const BseError&, const BseError&) = default;
};

template <class T>
using BseResult = Result<T, BseError>;
using BseStatus = Status<BseError>;

// One shell as written: function type (trimmed, not empty), angular momenta (one, several for a
// combined shell such as sp, or none), exponents and one coefficient row per contraction.
struct BseShell {
  std::string function_type;
  std::vector<std::int32_t> angular_momentum;
  std::vector<double> exponents;
  std::vector<std::vector<double>> coefficients;
  friend bool operator==(const BseShell&, const BseShell&) = default;
};

// One radial ECP term: exponent, coefficient and the published r power n.
struct BseEcpPrimitive {
  double exponent = 0.0;
  double coefficient = 0.0;
  std::int32_t power = 0;
  friend bool operator==(const BseEcpPrimitive&, const BseEcpPrimitive&) = default;
};

// The ECP of one element: the local channel (angular momentum max_l, never empty), the
// semilocal channels l = 0 .. max_l−1, and the number of core electrons replaced.
struct BseEcp {
  std::vector<BseEcpPrimitive> local;
  std::vector<std::vector<BseEcpPrimitive>> semilocal;
  std::uint64_t max_l = 0;
  std::uint32_t core_electrons = 0;
  friend bool operator==(const BseEcp&, const BseEcp&) = default;
};

struct BseElementData {
  std::int64_t atomic_number = 0;
  std::vector<BseShell> shells;
  std::optional<BseEcp> ecp;
  friend bool operator==(const BseElementData&, const BseElementData&) = default;
};

// A loaded document: name, family and the elements in ascending atomic number.
struct BseBasisData {
  std::string name;
  std::string family;
  std::vector<BseElementData> elements;
  friend bool operator==(const BseBasisData&, const BseBasisData&) = default;
};

struct BseMetadata {
  std::vector<std::string> names;
  std::optional<std::string> family;
};

struct BasisSummary {
  std::string name;
  std::string family;
  std::vector<std::int64_t> elements;
  std::vector<std::int64_t> ecp_elements;
};

// Which requested elements a basis covers; `covered` and `missing` partition `requested`.
struct BasisCoverage {
  std::string name;
  std::string family;
  std::vector<std::int64_t> requested;
  std::vector<std::int64_t> covered;
  std::vector<std::int64_t> missing;
  std::vector<std::int64_t> ecp_backed;
};

struct BasisReference {
  std::string key;
  std::string title;
  std::string doi;
  friend bool operator==(const BasisReference&, const BasisReference&) = default;
};

// ---- Files: the archive under the virtual root, or the file system ----

// The archive entry a path under the embedded root names ("/__qc_embedded_bse__//sto/./x.json"
// names "sto/x.json"); none for any other path and for the root itself.
std::optional<std::string> embedded_entry_name(std::string_view path);
// The whole file as UTF-8 text, from the archive or from disk.
BseResult<std::string> read_basis_data_file(std::string_view path);
// Presence of a data file (an archive entry, or a regular file on disk); never fails.
bool basis_data_file_exists(std::string_view path);
// "def2-SVP.1.table.json" gives "def2-SVP"; names not ending in ".json" have none.
std::optional<std::string> document_base_name(std::string_view path);
// The "{base}.metadata.json" path beside a document; none for metadata documents themselves.
std::optional<std::string> sibling_metadata_path(std::string_view path);
// The document base name, else the file stem.
std::optional<std::string> basis_name_from_file_name(std::string_view path);

// ---- Documents ----

// Loads one document of any data kind through the component cache; manifests pull in their
// components, resolved against `data_root`. The result is the caller's own copy.
BseResult<BseBasisData> load_bse_document(std::string_view path, std::string_view data_root);
// The metadata document beside a document, when there is one.
BseResult<std::optional<BseMetadata>> load_sibling_metadata(std::string_view path);
// `data_root` joined with a relative component path; absolute paths and ".." are refused with a
// data error of `file` at `location`.
BseResult<std::string> resolve_component_path(std::string_view data_root, std::string_view path_text,
                                              std::string_view file, std::string_view location);
// Stable sort by the first angular momentum of each shell (an empty list counts as 0).
void order_shells_by_angular_momentum(std::vector<BseShell>& shells);

// ---- The embedded library ----

// The embedded file a basis name selects ("def2-SVP" gives "def2-SVP.1.table.json").
std::optional<std::string_view> bse_file_for_basis(std::string_view name);
// The embedded document, loaded once per process.
BseResult<BseBasisData> cached_basis_data(std::string_view embedded_file);
// The named basis for the requested elements, in request order, each once.
BseResult<BseBasisData> request_basis(std::string_view name, std::span<const std::int64_t> atomic_numbers);
// Which of the atoms' elements the named basis covers and which it backs with an ECP. Errors
// read "basis set loader error: {}" around the BSE error.
EngineResult<BasisCoverage> basis_coverage(std::string_view name, std::span<const QcAtom> atoms);
BasisSummary summarize_basis(const BseBasisData& data);
// "[1, 6, 8]", "[]".
std::string format_element_list(std::span<const std::int64_t> atomic_numbers);

// The publications behind the named basis for the requested elements, in the order their keys
// are first met.
BseResult<std::vector<BasisReference>> basis_references(std::string_view name,
                                                        std::span<const std::int64_t> atomic_numbers);

}  // namespace zephra::qc
