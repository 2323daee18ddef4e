// Loading BSE documents: complete and component data, element manifests that merge components,
// table manifests that route elements to manifests, the metadata beside them, and the
// process-wide component cache.
#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "bse_json.hpp"
#include "bse_paths.hpp"
#include "zephra/support/format.hpp"
#include "zephra/support/text_scan.hpp"

namespace zephra::qc {

namespace {

using bse::data_error;
using bse::Node;
using bse::ObjectView;

// Documents by normalised path. Held only to look up and to insert, never across a load.
struct ComponentCache {
  std::mutex mutex;
  std::unordered_map<std::string, BseBasisData> documents;
};

ComponentCache& component_cache() {
  static ComponentCache cache;
  return cache;
}

// The documents this thread is loading right now, outermost first: a manifest whose component
// path leads back to one of them would otherwise recurse without end.
thread_local std::vector<std::string> documents_in_progress;

struct InProgress {
  explicit InProgress(std::string key) { documents_in_progress.push_back(std::move(key)); }
  ~InProgress() { documents_in_progress.pop_back(); }
  InProgress(const InProgress&) = delete;
  InProgress& operator=(const InProgress&) = delete;
};

struct Element {
  std::int64_t z;
  std::string key;
  const Node* value;
};

// The (atomic number, key, value) triples of an "elements" object, keys in byte order, all keys
// parsed before any element is read, then sorted stably by atomic number.
BseResult<std::vector<Element>> element_entries(const ObjectView& elements, std::string_view file) {
  std::vector<Element> out;
  out.reserve(elements.size());
  for (const auto& [key, value] : elements) {
    auto z = bse::parse_element_key(key);
    if (!z)
      return make_err(data_error(file, "$.elements",
                                 fmt("invalid atomic number key {}: {}", quote(key), z.error().display())));
    if (*z <= 0) return make_err(data_error(file, "$.elements", fmt("atomic number must be positive, got {}", *z)));
    out.push_back(Element{*z, std::string(key), value});
  }
  std::stable_sort(out.begin(), out.end(), [](const Element& a, const Element& b) { return a.z < b.z; });
  return out;
}

struct NameAndFamily {
  std::string name;
  std::string family;
};

BseResult<NameAndFamily> name_and_family(const ObjectView& root, std::string_view path) {
  const auto metadata = ZTRY(load_sibling_metadata(path));
  NameAndFamily out;
  const Node* name = root.find("name");
  const Node* family = root.find("family");
  if (name != nullptr && name->type == Node::Type::String && !text::trim(name->s).empty()) {
    out.name = std::string(text::trim(name->s));
  } else if (metadata && !metadata->names.empty()) {
    out.name = metadata->names.front();
  } else if (auto from_file = basis_name_from_file_name(path)) {
    out.name = *from_file;
  } else {
    out.name = "BSE JSON";
  }
  if (family != nullptr && family->type == Node::Type::String && !text::trim(family->s).empty()) {
    out.family = std::string(text::trim(family->s));
  } else if (metadata && metadata->family) {
    out.family = *metadata->family;
  } else {
    out.family = "external";
  }
  return out;
}

BseResult<std::vector<Element>> required_elements(const ObjectView& root, std::string_view file,
                                                  std::string_view empty_message) {
  const Node* elements = ZTRY(bse::require_field(root, "elements", file, "$"));
  const ObjectView view = ZTRY(bse::expect_object(*elements, file, "$.elements"));
  if (view.empty()) return make_err(data_error(file, "$.elements", empty_message));
  return element_entries(view, file);
}

const BseElementData* find_element(const BseBasisData& data, std::int64_t z) {
  for (const auto& e : data.elements)
    if (e.atomic_number == z) return &e;
  return nullptr;
}

// The shells and ECP an element object holds itself.
BseResult<BseElementData> read_inline_element(const ObjectView& element, std::int64_t z, std::string_view file,
                                              std::string_view at) {
  BseElementData out;
  out.atomic_number = z;
  out.shells = ZTRY(bse::read_electron_shells(element.find("electron_shells"), file, at));
  out.ecp = ZTRY(bse::read_element_ecp(element, file, at));
  return out;
}

BseResult<BseBasisData> load_complete_document(const ObjectView& root, std::string_view path) {
  const std::string file(path);
  auto [name, family] = ZTRY(name_and_family(root, path));
  const auto entries = ZTRY(required_elements(root, file, "BSE JSON basis data contains no elements"));
  BseBasisData data{std::move(name), std::move(family), {}};
  data.elements.reserve(entries.size());
  for (const Element& e : entries) {
    const std::string at = bse::member_location("$.elements", e.key);
    const ObjectView element = ZTRY(bse::expect_object(*e.value, file, at));
    data.elements.push_back(ZTRY(read_inline_element(element, e.z, file, at)));
  }
  return data;
}

BseResult<BseBasisData> load_element_manifest(const ObjectView& root, std::string_view path, std::string_view data_root) {
  const std::string file(path);
  auto [name, family] = ZTRY(name_and_family(root, path));
  const auto entries = ZTRY(required_elements(root, file, "BSE JSON basis data contains no elements"));
  BseBasisData data{std::move(name), std::move(family), {}};
  for (const Element& e : entries) {
    const std::string at = bse::member_location("$.elements", e.key);
    const ObjectView element = ZTRY(bse::expect_object(*e.value, file, at));
    BseElementData out = ZTRY(read_inline_element(element, e.z, file, at));
    if (const Node* components = element.find("components")) {
      const std::string list_at = bse::member_location(at, "components");
      const auto paths = ZTRY(bse::read_string_array(*components, file, list_at));
      if (paths.empty()) return make_err(data_error(file, list_at, "components must not be empty"));
      for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string c_at = bse::index_location(list_at, i);
        const std::string resolved = ZTRY(resolve_component_path(data_root, paths[i], file, c_at));
        const BseBasisData component = ZTRY(load_bse_document(resolved, data_root));
        const BseElementData* match = find_element(component, e.z);
        if (match == nullptr)
          return make_err(data_error(file, c_at, fmt("component {} has no data for element Z={}", resolved, e.z)));
        out.shells.insert(out.shells.end(), match->shells.begin(), match->shells.end());
        if (match->ecp) {
          if (out.ecp) return make_err(data_error(file, c_at, "duplicate ECP data for an element across BSE components"));
          out.ecp = match->ecp;
        }
      }
    }
    order_shells_by_angular_momentum(out.shells);
    if (out.shells.empty() && !out.ecp)
      return make_err(data_error(file, at, "element manifest resolved no electron shells or ECP data"));
    data.elements.push_back(std::move(out));
  }
  return data;
}

BseResult<BseBasisData> load_table_manifest(const ObjectView& root, std::string_view path, std::string_view data_root) {
  const std::string file(path);
  auto [name, family] = ZTRY(name_and_family(root, path));
  const auto entries = ZTRY(required_elements(root, file, "BSE table manifest contains no elements"));
  BseBasisData data{std::move(name), std::move(family), {}};
  std::unordered_map<std::string, BseBasisData> manifests;
  for (const Element& e : entries) {
    const std::string at = bse::member_location("$.elements", e.key);
    if (e.value->type != Node::Type::String) return make_err(data_error(file, at, "expected JSON string"));
    const std::string resolved = ZTRY(resolve_component_path(data_root, e.value->s, file, at));
    const std::string key = bse::path_key(resolved);
    auto it = manifests.find(key);
    if (it == manifests.end()) it = manifests.emplace(key, ZTRY(load_bse_document(resolved, data_root))).first;
    const BseElementData* match = find_element(it->second, e.z);
    if (match == nullptr)
      return make_err(data_error(file, at, fmt("element manifest {} has no data for element Z={}", resolved, e.z)));
    data.elements.push_back(*match);
  }
  return data;
}

bool starts_with_brace(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t w = text::whitespace_length_at(text, i);
    if (w == 0) break;
    i += w;
  }
  return i < text.size() && text[i] == '{';
}

}  // namespace

void order_shells_by_angular_momentum(std::vector<BseShell>& shells) {
  auto key = [](const BseShell& s) { return s.angular_momentum.empty() ? 0 : s.angular_momentum.front(); };
  std::stable_sort(shells.begin(), shells.end(), [&](const BseShell& a, const BseShell& b) { return key(a) < key(b); });
}

BseResult<std::string> resolve_component_path(std::string_view data_root, std::string_view path_text,
                                              std::string_view file, std::string_view location) {
  const std::string_view trimmed = text::trim(path_text);
  if (trimmed.empty()) return make_err(data_error(file, location, "component path is empty"));
  const bse::PathComponents c = bse::split_path(trimmed);
  const bool escapes = std::any_of(c.parts.begin(), c.parts.end(), [](std::string_view p) { return p == ".."; });
  if (c.absolute || escapes)
    return make_err(data_error(file, location, "component path must be relative to the BSE data root"));
  return bse::join_path(data_root, trimmed);
}

BseResult<std::optional<BseMetadata>> load_sibling_metadata(std::string_view path) {
  const auto sibling = sibling_metadata_path(path);
  if (!sibling || !basis_data_file_exists(*sibling)) return std::optional<BseMetadata>{};
  const std::string& file = *sibling;
  const std::string text = ZTRY(read_basis_data_file(file));
  auto doc = jsonr::parse(text);
  if (!doc)
    return make_err(BseError::invalid_data(fmt("{}: invalid BSE metadata JSON syntax: {}", file, doc.error().display())));
  const std::string type = ZTRY(bse::read_schema_type(*doc, file));
  if (type != "metadata")
    return make_err(data_error(file, "$.molssi_bse_schema.schema_type",
                               fmt("expected BSE metadata schema_type, got {}", quote(type))));
  const ObjectView root(*doc);
  BseMetadata metadata;
  if (const Node* names = root.find("names")) metadata.names = ZTRY(bse::read_names(*names, file));
  if (const Node* family = root.find("family"); family != nullptr && family->type == Node::Type::String) {
    const std::string_view t = text::trim(family->s);
    if (!t.empty()) metadata.family = std::string(t);
  }
  return std::optional<BseMetadata>(std::move(metadata));
}

BseResult<BseBasisData> load_bse_document(std::string_view path, std::string_view data_root) {
  const std::string key = bse::path_key(path);
  ComponentCache& cache = component_cache();
  {
    std::lock_guard lock(cache.mutex);
    if (auto it = cache.documents.find(key); it != cache.documents.end()) return it->second;
  }
  const std::string file(path);
  if (std::find(documents_in_progress.begin(), documents_in_progress.end(), key) != documents_in_progress.end())
    return make_err(BseError::invalid_data(
        fmt("{}: manifest reference cycle: the document is already being loaded by a manifest it refers to", file)));
  if (documents_in_progress.size() >= bse::kMaxDocumentNesting)
    return make_err(BseError::invalid_data(
        fmt("{}: manifests nest more than {} documents deep", file, bse::kMaxDocumentNesting)));
  const InProgress guard(key);

  const std::string text = ZTRY(read_basis_data_file(path));
  if (!starts_with_brace(text))
    return make_err(BseError::invalid_data(fmt("{}: expected public BSE JSON basis data", file)));
  auto doc = jsonr::parse(text);
  if (!doc) return make_err(BseError::invalid_data(fmt("{}: invalid BSE JSON syntax: {}", file, doc.error().display())));
  const std::string type = ZTRY(bse::read_schema_type(*doc, file));
  const ObjectView root(*doc);
  BseResult<BseBasisData> loaded = BseBasisData{};
  if (type == "table") {
    loaded = load_table_manifest(root, path, data_root);
  } else if (type == "element") {
    loaded = load_element_manifest(root, path, data_root);
  } else if (type == "complete" || type == "component") {
    loaded = load_complete_document(root, path);
  } else {
    return make_err(data_error(file, "$.molssi_bse_schema.schema_type",
                               fmt("unsupported BSE JSON schema_type {}; load complete/component JSON data or element "
                                   "manifests",
                                   quote(type))));
  }
  if (!loaded) return loaded;
  std::lock_guard lock(cache.mutex);
  cache.documents.insert_or_assign(key, *loaded);
  return loaded;
}

}  // namespace zephra::qc
