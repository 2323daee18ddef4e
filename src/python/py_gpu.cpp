// GPU inventory: this build has no GPU runtime, so the adapter list is empty and the probe
// reports why the quantum-chemistry GPU runtime cannot open. The selector text is still read
// exactly, so that a malformed selector is refused as it would be with a GPU present.
#include "classes.hpp"
#include "zephra/settings/gpu_adapter.hpp"
#include "zephra/support/format.hpp"

namespace zephra::py {

PyResult<PyRef> py_gpu_adapters() { return owned(PyList_New(0)); }

PyResult<PyRef> py_qc_gpu_probe(PyObject* adapter) {
  std::string reason = "no hardware GPU adapter is available (this build has no GPU runtime)";
  if (adapter && adapter != Py_None) {
    std::string text = ZTRY(str_of(adapter));
    AdapterSelector selector = ZTRY(parse_adapter_selector(text));
    reason = fmt("GPU adapter selector {} matched no adapter; available: []", selector.describe());
  }
  CalcError e = CalcError::invalid_input(fmt("QC GPU runtime is unavailable: {}", reason));
  PyRef message = ZTRY(make_str(e.display()));
  return owned(PyTuple_Pack(2, Py_False, message.get()));
}

}  // namespace zephra::py
