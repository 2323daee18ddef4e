// Module start-up of zephra._core.
#include <Python.h>

namespace {

PyModuleDef core_module = {
    PyModuleDef_HEAD_INIT,
    "_core",
    "Internal zephra extension. Import from zephra.*, not zephra._core.",
    -1,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__core(void) {
  PyObject* m = PyModule_Create(&core_module);
  if (!m) return nullptr;
  if (PyModule_AddStringConstant(m, "__version__", "0.1.3") < 0 ||
      PyModule_AddIntConstant(m, "__core_api_version__", 8) < 0) {
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}
