// The front door of the embedded BSE data: name lookup, the basis cache, basis requests,
// coverage reports with the basis catalogue, and the bibliography of a basis.
#include <algorithm>
#include <array>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "../embedded_data.hpp"
#include "bse_json.hpp"
#include "bse_paths.hpp"
#include "zephra/qc/basis/basis_names.hpp"
#include "zephra/support/format.hpp"
#include "zephra/support/text_scan.hpp"

namespace zephra::qc {

namespace {

using bse::data_error;
using bse::Node;
using bse::ObjectView;

struct NamedFile {
  std::string_view key;
  std::string_view file;
};

// Keys compared with the name key with parentheses removed (the def2-SV(P) row aside, which
// keeps them so that "def2-SVP" and "def2-SV(P)" stay apart).
constexpr std::array<NamedFile, 13> kNamedFiles{{
    {"ano", "ANO.1.json"},
    {"minao", "MINAO.1.json"},
    {"sto3g", "STO-3G.1.table.json"},
    {"ccpvtz", "cc-pVTZ.1.json"},
    {"def2svp", "def2-SVP.1.table.json"},
    {"def2tzvp", "quorvane/def2-TZVP.1.element.json"},
    {"def2tzvpp", "def2-TZVPP.1.table.json"},
    {"def2qzvp", "def2-QZVP.1.table.json"},
    {"def2svpjfit", "def2-universal-JFIT.1.table.json"},
    {"def2universaljfit", "def2-universal-JFIT.1.table.json"},
    {"def2svpfit", "def2-universal-JKFIT.1.table.json"},
    {"def2svpjkfit", "def2-universal-JKFIT.1.table.json"},
    {"def2universaljkfit", "def2-universal-JKFIT.1.table.json"},
}};
constexpr std::string_view kSvParenFile = "quorvane/def2-SV(P).1.element.json";

// The order in which all embedded bases are visited.
constexpr std::array<std::string_view, 11> kCatalogueOrder{
    "ANO.1.json",
    "MINAO.1.json",
    "STO-3G.1.table.json",
    "cc-pVTZ.1.json",
    "quorvane/def2-SV(P).1.element.json",
    "def2-SVP.1.table.json",
    "quorvane/def2-TZVP.1.element.json",
    "def2-TZVPP.1.table.json",
    "def2-QZVP.1.table.json",
    "def2-universal-JKFIT.1.table.json",
    "def2-universal-JFIT.1.table.json",
};

std::string embedded_path(std::string_view file) { return bse::join_path(kEmbeddedBseRoot, file); }

// Loaded embedded documents by file name. The lock is held across a whole first load, so a
// second thread asking for the same basis waits and then finds it.
struct BasisCache {
  std::mutex mutex;
  std::unordered_map<std::string, BseBasisData> documents;
};

BasisCache& basis_cache() {
  static BasisCache cache;
  return cache;
}

struct Catalogue {
  std::mutex mutex;
  std::optional<std::vector<BasisSummary>> summaries;
};

Catalogue& catalogue() {
  static Catalogue c;
  return c;
}

BseResult<std::vector<BasisSummary>> basis_catalogue() {
  Catalogue& c = catalogue();
  {
    std::lock_guard lock(c.mutex);
    if (c.summaries) return *c.summaries;
  }
  std::vector<BasisSummary> built;
  for (std::string_view file : kCatalogueOrder) built.push_back(summarize_basis(ZTRY(cached_basis_data(file))));
  std::lock_guard lock(c.mutex);
  if (!c.summaries) c.summaries = std::move(built);
  return *c.summaries;
}

std::vector<std::int64_t> sorted_unique(std::vector<std::int64_t> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// Positive decimal keys of an "elements" object; other keys are skipped.
std::vector<std::pair<std::int64_t, const Node*>> positive_keys(const ObjectView& elements) {
  std::vector<std::pair<std::int64_t, const Node*>> out;
  for (const auto& [key, value] : elements)
    if (auto z = bse::parse_element_key(key); z && *z > 0) out.emplace_back(*z, value);
  return out;
}

struct DocumentFacts {
  std::string name;
  std::string family;
  std::vector<std::int64_t> elements;
  std::vector<std::int64_t> ecp_elements;
};

// Coverage facts of an embedded document read from its top document alone where its kind
// allows.
BseResult<DocumentFacts> embedded_document_facts(std::string_view embedded_file) {
  const std::string path = embedded_path(embedded_file);
  const std::string text = ZTRY(read_basis_data_file(path));
  auto doc = jsonr::parse(text);
  if (!doc) return make_err(BseError::invalid_data(fmt("{}: invalid BSE JSON syntax: {}", path, doc.error().display())));
  const std::string type = ZTRY(bse::read_schema_type(*doc, path));
  const auto metadata = ZTRY(load_sibling_metadata(path));
  DocumentFacts facts;
  if (type == "element") {
    BasisSummary s = summarize_basis(ZTRY(cached_basis_data(embedded_file)));
    return DocumentFacts{std::move(s.name), std::move(s.family), std::move(s.elements), std::move(s.ecp_elements)};
  }
  if (type != "table" && type != "complete" && type != "component")
    return make_err(data_error(path, "$.molssi_bse_schema.schema_type",
                               fmt("unsupported BSE JSON schema_type {}; load complete/component JSON data or element "
                                   "manifests",
                                   quote(type))));
  const ObjectView root(*doc);
  const Node* elements = ZTRY(bse::require_field(root, "elements", path, "$"));
  const ObjectView view = ZTRY(bse::expect_object(*elements, path, "$.elements"));
  const auto keys = positive_keys(view);
  for (const auto& [z, value] : keys) facts.elements.push_back(z);
  if (type == "table") {
    std::unordered_map<std::string, BseBasisData> manifests;
    for (const auto& [key, value] : view) {
      auto z = bse::parse_element_key(key);
      if (!z || *z <= 0 || value->type != Node::Type::String) continue;
      const std::string resolved = ZTRY(resolve_component_path(kEmbeddedBseRoot, value->s, path,
                                                               bse::member_location("$.elements", key)));
      const std::string cache_key = bse::path_key(resolved);
      auto it = manifests.find(cache_key);
      if (it == manifests.end()) it = manifests.emplace(cache_key, ZTRY(load_bse_document(resolved, kEmbeddedBseRoot))).first;
      for (const auto& e : it->second.elements)
        if (e.atomic_number == *z) {
          if (e.ecp) facts.ecp_elements.push_back(*z);
          break;
        }
    }
  } else {
    for (const auto& [z, value] : keys) {
      if (value->type != Node::Type::Object) continue;
      const ObjectView element(*value);
      if (element.contains("effective_core_potential") || element.contains("ecp")) facts.ecp_elements.push_back(z);
    }
  }
  facts.elements = sorted_unique(std::move(facts.elements));
  facts.ecp_elements = sorted_unique(std::move(facts.ecp_elements));
  if (metadata && !metadata->names.empty()) facts.name = metadata->names.front();
  else if (auto from_file = basis_name_from_file_name(path)) facts.name = *from_file;
  else facts.name = "BSE JSON";
  facts.family = metadata && metadata->family ? *metadata->family : "external";
  return facts;
}

BseResult<BasisCoverage> coverage_of(std::string_view name, std::span<const QcAtom> atoms) {
  DocumentFacts facts;
  if (auto file = bse_file_for_basis(name)) {
    facts = ZTRY(embedded_document_facts(*file));
  } else {
    const auto summaries = ZTRY(basis_catalogue());
    const std::string key = basis_name_key(name);
    auto it = std::find_if(summaries.begin(), summaries.end(),
                           [&](const BasisSummary& s) { return basis_name_key(s.name) == key; });
    if (it == summaries.end()) return make_err(BseError::basis_not_available(std::string(text::trim(name))));
    facts = DocumentFacts{it->name, it->family, it->elements, it->ecp_elements};
  }
  BasisCoverage coverage;
  coverage.name = std::move(facts.name);
  coverage.family = std::move(facts.family);
  std::vector<std::int64_t> requested;
  for (const QcAtom& a : atoms) requested.push_back(static_cast<std::int64_t>(a.atomic_number));
  coverage.requested = sorted_unique(std::move(requested));
  for (std::int64_t z : coverage.requested) {
    const bool present = std::binary_search(facts.elements.begin(), facts.elements.end(), z);
    (present ? coverage.covered : coverage.missing).push_back(z);
    if (std::binary_search(facts.ecp_elements.begin(), facts.ecp_elements.end(), z)) coverage.ecp_backed.push_back(z);
  }
  return coverage;
}

}  // namespace

std::string BseError::display() const {
  switch (kind) {
    case Kind::BasisNotAvailable: return fmt("basis set '{}' is not available in local BSE data", text);
    case Kind::MissingElement: return fmt("basis set '{}' has no local data for element Z={}", text, atomic_number);
    case Kind::InvalidRequest: return fmt("invalid BSE request: {}", text);
    case Kind::InvalidData: return fmt("invalid BSE data: {}", text);
  }
  return text;
}

std::optional<std::string_view> bse_file_for_basis(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const std::string key1 = basis_name_key(name);
  if (key1 == "def2sv(p)") return kSvParenFile;
  std::string key2;
  for (char c : key1)
    if (c != '(' && c != ')') key2 += c;
  for (const NamedFile& row : kNamedFiles)
    if (row.key.size() == key2.size() && row.key == key2) return row.file;
  return std::nullopt;
}

BseResult<BseBasisData> cached_basis_data(std::string_view embedded_file) {
  BasisCache& cache = basis_cache();
  std::lock_guard lock(cache.mutex);
  const std::string key(embedded_file);
  if (auto it = cache.documents.find(key); it != cache.documents.end()) return it->second;
  BseBasisData loaded = ZTRY(load_bse_document(embedded_path(embedded_file), kEmbeddedBseRoot));
  cache.documents.emplace(key, loaded);
  return loaded;
}

BseResult<BseBasisData> request_basis(std::string_view name, std::span<const std::int64_t> atomic_numbers) {
  const auto file = bse_file_for_basis(name);
  if (!file) return make_err(BseError::basis_not_available(std::string(text::trim(name))));
  const BseBasisData data = ZTRY(cached_basis_data(*file));
  if (atomic_numbers.empty()) return make_err(BseError::invalid_request("basis requests require at least one element"));
  BseBasisData out{data.name, data.family, {}};
  for (std::int64_t z : atomic_numbers) {
    if (z <= 0) return make_err(BseError::invalid_request(fmt("atomic numbers must be positive, got {}", z)));
    if (std::any_of(out.elements.begin(), out.elements.end(), [&](const BseElementData& e) { return e.atomic_number == z; }))
      continue;
    auto it = std::find_if(data.elements.begin(), data.elements.end(),
                           [&](const BseElementData& e) { return e.atomic_number == z; });
    if (it == data.elements.end()) return make_err(BseError::missing_element(data.name, z));
    out.elements.push_back(*it);
  }
  return out;
}

EngineResult<BasisCoverage> basis_coverage(std::string_view name, std::span<const QcAtom> atoms) {
  auto coverage = coverage_of(name, atoms);
  if (!coverage) return make_err(EngineError::invalid_input(fmt("basis set loader error: {}", coverage.error().display())));
  return std::move(*coverage);
}

BasisSummary summarize_basis(const BseBasisData& data) {
  BasisSummary s{data.name, data.family, {}, {}};
  for (const auto& e : data.elements) {
    s.elements.push_back(e.atomic_number);
    if (e.ecp) s.ecp_elements.push_back(e.atomic_number);
  }
  s.elements = sorted_unique(std::move(s.elements));
  s.ecp_elements = sorted_unique(std::move(s.ecp_elements));
  return s;
}

std::string format_element_list(std::span<const std::int64_t> atomic_numbers) {
  std::string out = "[";
  for (std::size_t k = 0; k < atomic_numbers.size(); ++k) {
    if (k > 0) out += ", ";
    out += std::to_string(atomic_numbers[k]);
  }
  return out + "]";
}

// ---- Bibliography ----

namespace {

struct KeyCollector {
  std::vector<std::string> keys;
  std::unordered_set<std::string> seen;
  void add(const std::string& key) {
    if (seen.insert(key).second) keys.push_back(key);
  }
};

BseStatus read_reference_keys(const Node* value, std::string_view file, std::string_view element_location,
                              KeyCollector& out) {
  if (value == nullptr) return {};
  const std::string at = bse::member_location(element_location, "references");
  if (value->type != Node::Type::Array) return make_err(data_error(file, at, "references must be an array"));
  for (std::size_t i = 0; i < value->items.size(); ++i) {
    const Node& entry = value->items[i];
    const std::string entry_at = bse::index_location(at, i);
    if (entry.type == Node::Type::String) {
      out.add(entry.s);
    } else if (entry.type == Node::Type::Object) {
      const ObjectView object(entry);
      const std::string keys_at = bse::member_location(entry_at, "reference_keys");
      const Node* keys = object.find("reference_keys");
      if (keys == nullptr || keys->type != Node::Type::Array)
        return make_err(data_error(file, keys_at, "reference_keys must be an array"));
      for (std::size_t j = 0; j < keys->items.size(); ++j) {
        if (keys->items[j].type != Node::Type::String)
          return make_err(data_error(file, bse::index_location(keys_at, j), "reference key must be a string"));
        out.add(keys->items[j].s);
      }
    } else {
      return make_err(data_error(file, entry_at, "reference entry must be a key or object"));
    }
  }
  return {};
}

// Depth-first walk of one element through a document and the documents it points to. The
// depth is bounded by the documents on the current path: a path that returns to one of them is
// refused rather than walked forever.
BseStatus collect_reference_keys(const std::string& path, std::int64_t z, KeyCollector& out,
                                 std::vector<std::string>& walking) {
  const std::string key = bse::path_key(path);
  if (std::find(walking.begin(), walking.end(), key) != walking.end())
    return make_err(BseError::invalid_data(
        fmt("{}: manifest reference cycle: the document is already being walked for element Z={}", path, z)));
  if (walking.size() >= bse::kMaxDocumentNesting)
    return make_err(
        BseError::invalid_data(fmt("{}: manifests nest more than {} documents deep", path, bse::kMaxDocumentNesting)));
  walking.push_back(key);
  const std::string text = ZTRY(read_basis_data_file(path));
  auto doc = jsonr::parse(text);
  if (!doc) return make_err(BseError::invalid_data(fmt("{}: invalid BSE JSON syntax: {}", path, doc.error().display())));
  const ObjectView root = ZTRY(bse::expect_object(*doc, path, "$"));
  const Node* elements = ZTRY(bse::require_field(root, "elements", path, "$"));
  const ObjectView view = ZTRY(bse::expect_object(*elements, path, "$.elements"));
  const std::string zkey = std::to_string(z);
  const Node* value = view.find(zkey);
  if (value == nullptr)
    return make_err(BseError::missing_element(basis_name_from_file_name(path).value_or("BSE JSON"), z));
  const std::string at = bse::member_location("$.elements", zkey);
  if (value->type == Node::Type::String) {
    const std::string next = ZTRY(resolve_component_path(kEmbeddedBseRoot, value->s, path, at));
    ZTRY_VOID(collect_reference_keys(next, z, out, walking));
  } else {
    const ObjectView element = ZTRY(bse::expect_object(*value, path, at));
    ZTRY_VOID(read_reference_keys(element.find("references"), path, at, out));
    if (const Node* components = element.find("components")) {
      const std::string list_at = bse::member_location(at, "components");
      if (components->type != Node::Type::Array)
        return make_err(data_error(path, list_at, "components must be an array"));
      for (std::size_t i = 0; i < components->items.size(); ++i) {
        const std::string c_at = bse::index_location(list_at, i);
        if (components->items[i].type != Node::Type::String)
          return make_err(data_error(path, c_at, "component reference must be a string"));
        const std::string next = ZTRY(resolve_component_path(kEmbeddedBseRoot, components->items[i].s, path, c_at));
        ZTRY_VOID(collect_reference_keys(next, z, out, walking));
      }
    }
  }
  walking.pop_back();
  return {};
}

BseResult<BasisReference> resolve_reference(const ObjectView& bibliography, const std::string& key) {
  const Node* entry = bibliography.find(key);
  if (entry == nullptr || entry->type != Node::Type::Object)
    return make_err(BseError::invalid_data(
        fmt("selected BSE reference key '{}' is absent from the embedded bibliography", key)));
  const ObjectView object(*entry);
  const Node* title = object.find("title");
  if (title == nullptr || title->type != Node::Type::String)
    return make_err(BseError::invalid_data(fmt("BSE reference '{}' has no title", key)));
  const Node* doi = object.find("doi");
  if (doi == nullptr || doi->type != Node::Type::String)
    return make_err(BseError::invalid_data(fmt("BSE reference '{}' has no DOI", key)));
  return BasisReference{key, title->s, doi->s};
}

}  // namespace

BseResult<std::vector<BasisReference>> basis_references(std::string_view name,
                                                        std::span<const std::int64_t> atomic_numbers) {
  const auto file = bse_file_for_basis(name);
  if (!file) return make_err(BseError::basis_not_available(std::string(text::trim(name))));
  const std::string path = embedded_path(*file);
  std::vector<std::int64_t> distinct;
  for (std::int64_t z : atomic_numbers) {
    if (z <= 0) return make_err(BseError::invalid_request(fmt("atomic numbers must be positive, got {}", z)));
    if (std::find(distinct.begin(), distinct.end(), z) == distinct.end()) distinct.push_back(z);
  }
  KeyCollector keys;
  for (std::int64_t z : distinct) {
    std::vector<std::string> walking;
    ZTRY_VOID(collect_reference_keys(path, z, keys, walking));
  }
  std::vector<BasisReference> references;
  if (distinct.empty()) return references;
  auto bibliography = jsonr::parse(embedded_bse_bibliography());
  if (!bibliography)
    return make_err(BseError::invalid_data(fmt("invalid embedded bibliography: {}", bibliography.error().display())));
  if (bibliography->type != Node::Type::Object)
    return make_err(BseError::invalid_data("embedded bibliography root must be an object"));
  const ObjectView view(*bibliography);
  for (const std::string& key : keys.keys) references.push_back(ZTRY(resolve_reference(view, key)));
  return references;
}

}  // namespace zephra::qc
