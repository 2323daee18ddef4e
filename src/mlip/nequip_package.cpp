#include "zephra/mlip/nequip_package.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <limits>
#include <set>

#include "zephra/support/format.hpp"
#include "zephra/support/parse.hpp"

namespace zephra::mlip {

using checkpoint::PickleKind;
using checkpoint::PickleValue;

namespace {

// "at line {} column {}" of a node, 1-based as editors count.
std::string where(const YAML::Node& n) {
  const YAML::Mark m = n.Mark();
  if (m.is_null()) return {};
  return fmt(" at line {} column {}", m.line + 1, m.column + 1);
}

Err<std::string> type_error(const YAML::Node& n, std::string_view expected) {
  std::string found = n.IsMap() ? "map" : n.IsSequence() ? "sequence" : n.IsNull() ? "unit value" : fmt("string {}", quote(n.Scalar()));
  return make_err(fmt("invalid type: {}, expected {}{}", found, expected, where(n)));
}

Result<std::string, std::string> text_of(const YAML::Node& n) {
  if (!n.IsScalar()) return type_error(n, "a string");
  return n.Scalar();
}

// A plain scalar in the YAML core schema's integer or float forms.
std::optional<double> number_of(const YAML::Node& n) {
  if (!n.IsScalar()) return std::nullopt;
  // Quoted and !!str scalars are texts; any other tag is looked through to the plain content.
  const std::string tag = n.Tag();
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return std::nullopt;
  const std::string& s = n.Scalar();
  if (auto i = parse_int<std::int64_t>(s)) return static_cast<double>(*i);
  if (auto u = parse_int<std::uint64_t>(s)) return static_cast<double>(*u);
  for (const char* inf : {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"})
    if (s == inf) return std::numeric_limits<double>::infinity();
  for (const char* inf : {"-.inf", "-.Inf", "-.INF"})
    if (s == inf) return -std::numeric_limits<double>::infinity();
  for (const char* nan : {".nan", ".NaN", ".NAN"})
    if (s == nan) return std::numeric_limits<double>::quiet_NaN();
  if (s.find_first_not_of("0123456789+-.eE") != std::string::npos || s.find_first_of("0123456789") == std::string::npos) {
    return std::nullopt;
  }
  auto f = parse_f64(s);
  if (!f) return std::nullopt;
  return *f;
}

// A scalar that reads as text: not a number, boolean or null in the core schema.
bool is_text(const YAML::Node& n) {
  if (!n.IsScalar() || number_of(n)) return false;
  if (n.Tag() != "?") return true;
  static const std::set<std::string> special = {"true", "True", "TRUE", "false", "False", "FALSE", "null", "Null", "NULL", "~", ""};
  return !special.contains(n.Scalar());
}

Result<std::map<std::string, std::string>, std::string> text_map(const YAML::Node& n) {
  if (!n.IsMap()) return type_error(n, "a map");
  std::map<std::string, std::string> out;
  for (const auto& kv : n) out[ZTRY(text_of(kv.first))] = ZTRY(text_of(kv.second));
  return out;
}

// Aliases let a short text name one subtree many times over; the walk visits at most this many
// nodes, so that a document of nested aliases cannot make it run for ever.
constexpr std::size_t kMaxScanVisits = std::size_t{1} << 20;
// yaml-cpp parses flow collections recursively; deeper nesting than this is refused up front.
constexpr std::size_t kMaxFlowNesting = 256;

// Depth-first in document order, with an explicit work list: aliases can make the node graph
// cyclic, so neither recursion depth nor visit count may follow the graph unbounded.
bool scan(const YAML::Node& root, NequipConfigScan& out) {
  struct Work {
    YAML::Node node;  // the node to visit, or the value of an entry whose key is `key`
    YAML::Node key;
    bool entry = false;
  };
  std::vector<Work> work{{root, {}, false}};
  std::size_t budget = kMaxScanVisits;
  while (!work.empty()) {
    Work w = std::move(work.back());
    work.pop_back();
    if (w.entry) {
      if (w.key.IsScalar()) {
        const std::string& key = w.key.Scalar();
        const YAML::Node& v = w.node;
        if (key == "modifier" && is_text(v)) {
          out.modifiers.push_back(v.Scalar());
        } else if (key == "r_max") {
          if (auto x = number_of(v)) out.r_max.push_back(*x);
        } else if (key == "checkpoint_path" && !out.checkpoint_path && is_text(v)) {
          out.checkpoint_path = v.Scalar();
        }
      }
      if (budget-- == 0) return false;
      work.push_back({w.node, {}, false});
      continue;
    }
    const YAML::Node& node = w.node;
    if (node.Tag() != "?") continue;
    std::vector<Work> children;
    if (node.IsSequence()) {
      if (node.size() > budget) return false;
      for (const auto& item : node) children.push_back({item, {}, false});
    } else if (node.IsMap()) {
      if (node.size() > budget) return false;
      for (const auto& kv : node) children.push_back({kv.second, kv.first, true});
    }
    // Every node pushed counts, so the list itself stays within the budget.
    if (children.size() > budget) return false;
    budget -= children.size();
    work.insert(work.end(), std::make_move_iterator(children.rbegin()), std::make_move_iterator(children.rend()));
  }
  return true;
}

// Refuses flow collections nested deeper than the parser can take (brackets inside quoted
// scalars count too, which errs on the safe side).
Result<YAML::Node, std::string> load_yaml(std::string_view yaml) {
  std::size_t depth = 0, deepest = 0;
  for (char c : yaml) {
    if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  if (deepest > kMaxFlowNesting) return make_err(fmt("YAML nesting deeper than {} levels", kMaxFlowNesting));
  // One document: yaml-cpp's reader of every document can loop for ever on malformed text.
  try {
    return YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return make_err(std::string(e.what()));
  }
}

}  // namespace

Result<NequipPackageMetadata, std::string> read_package_metadata(std::string_view yaml) {
  const YAML::Node root = ZTRY(load_yaml(yaml));
  if (!root.IsMap()) return type_error(root, "struct NequipPackageMetadata");
  static constexpr const char* kKeys[] = {"atom_types", "available_models", "external_modules", "package_version_id", "versions"};
  std::map<std::string, YAML::Node> found;
  for (const auto& kv : root) {
    if (!kv.first.IsScalar()) continue;
    const std::string key = kv.first.Scalar();
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) continue;
    if (found.contains(key)) return make_err(fmt("duplicate field `{}`{}", key, where(kv.first)));
    found.emplace(key, kv.second);
  }
  for (const char* key : kKeys)
    if (!found.contains(key)) return make_err(fmt("missing field `{}`", key));
  NequipPackageMetadata m;
  const YAML::Node& types = found["atom_types"];
  if (!types.IsMap()) return type_error(types, "a map");
  for (const auto& kv : types) {
    auto index = kv.first.IsScalar() ? parse_int<std::uint64_t>(kv.first.Scalar()) : decltype(parse_int<std::uint64_t>("")){};
    if (!kv.first.IsScalar() || !index) return type_error(kv.first, "u64");
    m.atom_types[*index] = ZTRY(text_of(kv.second));
  }
  const YAML::Node& models = found["available_models"];
  if (!models.IsSequence()) return type_error(models, "a sequence");
  for (const auto& item : models) m.available_models.push_back(ZTRY(text_of(item)));
  m.external_modules = ZTRY(text_map(found["external_modules"]));
  m.versions = ZTRY(text_map(found["versions"]));
  const YAML::Node& version = found["package_version_id"];
  auto id = version.IsScalar() ? parse_int<std::uint32_t>(version.Scalar()) : decltype(parse_int<std::uint32_t>("")){};
  if (!version.IsScalar() || !id) {
    if (version.IsScalar() && parse_int<std::int64_t>(version.Scalar())) {
      return make_err(fmt("invalid value: integer `{}`, expected u32{}", version.Scalar(), where(version)));
    }
    return type_error(version, "u32");
  }
  m.package_version_id = *id;
  return m;
}

Result<NequipConfigScan, std::string> scan_nequip_config(std::string_view yaml) {
  NequipConfigScan out;
  if (!scan(ZTRY(load_yaml(yaml)), out)) return make_err(fmt("YAML configuration has more than {} nodes to visit", kMaxScanVisits));
  return out;
}

namespace {

// The state dictionary of a module, or nothing for anything else.
const PickleValue* module_state(const PickleValue& v) {
  if (!v.is(PickleKind::Object) || !v.state() || !v.state()->is(PickleKind::Dict)) return nullptr;
  return v.state();
}

std::string dotted(const std::string& prefix, const std::string& key) { return prefix.empty() ? key : prefix + "." + key; }

template <class Visit>
void walk_modules(const std::string& prefix, const PickleValue& value, const Visit& visit) {
  const PickleValue* state = module_state(value);
  if (!state) return;
  visit(prefix, *state);
  const PickleValue* children = state->find("_modules");
  if (!children || !children->is(PickleKind::Dict)) return;
  for (std::size_t i = 0; i < children->keys().size(); ++i) {
    walk_modules(dotted(prefix, children->keys()[i]), children->items()[i], visit);
  }
}

}  // namespace

void collect_module_scalars(const std::string& prefix, const PickleValue& value, std::map<std::string, double>& scalars) {
  walk_modules(prefix, value, [&](const std::string& at, const PickleValue& state) {
    for (std::size_t i = 0; i < state.keys().size(); ++i) {
      const PickleValue& v = state.items()[i];
      if (v.is(PickleKind::Float)) scalars[dotted(at, state.keys()[i])] = v.float_value();
      if (v.is(PickleKind::Int)) scalars[dotted(at, state.keys()[i])] = static_cast<double>(v.int_value());
    }
  });
}

void collect_module_tensors(const std::string& prefix, const PickleValue& value,
                            std::map<std::string, checkpoint::TensorRef>& tensors) {
  walk_modules(prefix, value, [&](const std::string& at, const PickleValue& state) {
    for (const char* group : {"_parameters", "_buffers"}) {
      const PickleValue* entries = state.find(group);
      if (!entries || !entries->is(PickleKind::Dict)) continue;
      for (std::size_t i = 0; i < entries->keys().size(); ++i) {
        const PickleValue& v = entries->items()[i];
        if (v.is(PickleKind::Tensor)) tensors[dotted(at, entries->keys()[i])] = v.tensor_ref();
      }
    }
  });
}

}  // namespace zephra::mlip
