#include "zephra/settings/gpu_adapter.hpp"

#include <cctype>

#include "zephra/support/format.hpp"
#include "zephra/support/parse.hpp"

namespace zephra {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::string AdapterSelector::describe() const {
  switch (kind) {
    case Kind::Index: return fmt("index {}", index);
    case Kind::Pci: return fmt("pci:{}", text);
    case Kind::Name: break;
  }
  return fmt("name {}", quote(text));
}

CalcResult<AdapterSelector> parse_adapter_selector(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty())
    return make_err(CalcError::invalid_input(
        "GPU adapter selector is empty; use an enumeration index, pci:<bus-id>, or a name substring"));
  std::string_view digits = t.front() == '+' ? t.substr(1) : t;
  if (all_digits(digits)) {
    // An index beyond 64 bits cannot name an adapter; it is read as a name like any other text.
    auto v = parse_int<std::uint64_t>(digits);
    if (v) return AdapterSelector{AdapterSelector::Kind::Index, v.value(), {}};
  }
  if (t.size() >= 4 && ascii_lower(t.substr(0, 4)) == "pci:") {
    std::string bus = ascii_lower(trim(t.substr(4)));
    if (bus.empty()) return make_err(CalcError::invalid_input("PCI GPU adapter selector is empty; expected pci:<bus-id>"));
    return AdapterSelector{AdapterSelector::Kind::Pci, 0, std::move(bus)};
  }
  return AdapterSelector{AdapterSelector::Kind::Name, 0, std::string(t)};
}

CalcResult<std::vector<AdapterInfo>> list_gpu_adapters() { return std::vector<AdapterInfo>{}; }

CalcResult<AdapterInfo> select_gpu_adapter(const AdapterSelector& selector) {
  std::vector<AdapterInfo> all = ZTRY(list_gpu_adapters());
  std::vector<const AdapterInfo*> hits;
  std::string wanted = ascii_lower(selector.text);
  for (const AdapterInfo& a : all) {
    bool hit = false;
    switch (selector.kind) {
      case AdapterSelector::Kind::Index: hit = a.index == selector.index; break;
      case AdapterSelector::Kind::Pci: hit = ascii_lower(a.pci_bus_id) == wanted; break;
      case AdapterSelector::Kind::Name: hit = ascii_lower(a.name).find(wanted) != std::string::npos; break;
    }
    if (hit) hits.push_back(&a);
  }
  if (hits.empty()) return make_err(CalcError::invalid_input(fmt("GPU adapter selector {} matched no adapter", selector.describe())));
  if (hits.size() > 1) {
    std::string indices = "[";
    for (std::size_t i = 0; i < hits.size(); ++i) indices += (i ? ", " : "") + std::to_string(hits[i]->index);
    indices += "]";
    return make_err(CalcError::invalid_input(
        fmt("GPU adapter selector {} is ambiguous and matched indices {}", selector.describe(), indices)));
  }
  return *hits.front();
}

CalcResult<void> require_hardware_adapter(const AdapterSelector* selector) {
  if (selector) {
    AdapterInfo a = ZTRY(select_gpu_adapter(*selector));
    if (a.emulated()) return make_err(CalcError::invalid_input("software/emulated GPU adapters such as llvmpipe are unsupported"));
    return {};
  }
  std::vector<AdapterInfo> all = ZTRY(list_gpu_adapters());
  for (const AdapterInfo& a : all)
    if (!a.emulated()) return {};
  return make_err(CalcError::invalid_input("device='gpu' requires a hardware GPU; no hardware adapter is visible"));
}

}  // namespace zephra
