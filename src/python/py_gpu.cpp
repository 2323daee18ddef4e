// GPU inventory: this build has no GPU runtime, so the adapter list is empty and the probe
// reports why the quantum-chemistry GPU runtime cannot open. The selector text is still read
// exactly, so that a malformed selector is refused as it would be with a GPU present.
#include <cctype>

#include "classes.hpp"
#include "zephra/support/format.hpp"
#include "zephra/support/parse.hpp"

namespace zephra::py {

namespace {

std::string trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string ascii_lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Index, "pci:<bus-id>" or a name substring; the text shown in the runtime's messages.
CalcResult<std::string> describe_selector(std::string_view text) {
  std::string t = trim(text);
  if (t.empty())
    return make_err(CalcError::invalid_input(
        "GPU adapter selector is empty; use an enumeration index, pci:<bus-id>, or a name substring"));
  std::string digits = t[0] == '+' ? t.substr(1) : t;
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos && parse_int<std::uint64_t>(digits))
    return fmt("index {}", digits);
  if (ascii_lower(t.substr(0, 4)) == "pci:") {
    std::string bus = ascii_lower(trim(std::string_view(t).substr(4)));
    if (bus.empty()) return make_err(CalcError::invalid_input("PCI GPU adapter selector is empty; expected pci:<bus-id>"));
    return fmt("pci:{}", bus);
  }
  return fmt("name {}", quote(t));
}

}  // namespace

PyResult<PyRef> py_gpu_adapters() { return owned(PyList_New(0)); }

PyResult<PyRef> py_qc_gpu_probe(PyObject* adapter) {
  std::string reason = "no hardware GPU adapter is available (this build has no GPU runtime)";
  if (adapter && adapter != Py_None) {
    std::string text = ZTRY(str_of(adapter));
    std::string selector = ZTRY(describe_selector(text));
    reason = fmt("GPU adapter selector {} matched no adapter; available: []", selector);
  }
  CalcError e = CalcError::invalid_input(fmt("QC GPU runtime is unavailable: {}", reason));
  PyRef message = ZTRY(make_str(e.display()));
  return owned(PyTuple_Pack(2, Py_False, message.get()));
}

}  // namespace zephra::py
