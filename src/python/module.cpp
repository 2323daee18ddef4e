// Module start-up of zephra._core: the single exported entry point, the one-time module object
// and the module body that adds the attributes, the 39 classes and the 17 functions.
#include <atomic>
#include <mutex>

#include "classes.hpp"
#include "zephra/support/format.hpp"

namespace zephra::py {
namespace {

constexpr const char* kModuleDoc = "Internal zephra extension. Import from zephra.*, not zephra._core.";

PyModuleDef core_module = {
    PyModuleDef_HEAD_INIT,
    "_core",
    "Module init (internal).",
    0,
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

std::atomic<std::int64_t> first_interpreter{-1};
PyObject* cached_module = nullptr;  // filled once, under cache_guard, after a complete body
std::mutex cache_guard;

// Appends `name` to the module's __all__ (creating it when missing), then sets the attribute.
PyResult<Unit> add_name(PyObject* module, const char* name, PyObject* value) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  PyRef all_ref;
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return make_err(PyError::fetch());
    PyErr_Clear();
    all_ref = ZTRY(owned(PyList_New(0)));
    ZTRY(status(PyObject_SetAttrString(module, "__all__", all_ref.get())));
  } else {
    all_ref = PyRef::steal(all);
  }
  if (!PyList_Check(all_ref.get())) return make_err(PyError::type_error("__all__ must be a list"));
  PyRef key = ZTRY(make_str(name));
  ZTRY(status(PyList_Append(all_ref.get(), key.get())));
  return status(PyObject_SetAttrString(module, name, value));
}

PyResult<Unit> add_function(PyObject* module, const FunctionSpec& spec) {
  if (!spec.entry.prepare || !spec.entry.prepare(spec))
    return make_err(PyError::system_error(fmt("module function {} does not fit its text signature", spec.name)));
  PyRef module_name = ZTRY(owned(PyModule_GetNameObject(module)));
  // Method-definition records live until the process ends, as the function objects need.
  auto* doc = new std::string(compose_doc(spec.name, spec.text_signature, spec.doc));
  auto* def = new PyMethodDef{spec.name, spec.entry.fn, spec.entry.flags, doc->c_str()};
  PyRef fn = ZTRY(owned(PyCMethod_New(def, module, module_name.get(), nullptr)));
  PyRef fname = ZTRY(get_attr(fn.get(), "__name__"));
  std::string name = ZTRY(text_from(fname.get()));
  return add_name(module, name.c_str(), fn.get());
}

PyResult<Unit> module_body(PyObject* module) {
  PyRef version = ZTRY(make_str("0.1.3"));
  ZTRY(add_name(module, "__version__", version.get()));
  PyRef api = ZTRY(make_int(8));
  ZTRY(add_name(module, "__core_api_version__", api.get()));
  // Dense linear algebra in this build runs on OpenBLAS/LAPACKE.
  PyRef backend = ZTRY(make_str("openblas"));
  ZTRY(add_name(module, "__dense_math_backend__", backend.get()));
  // No GPU route for the machine-learned potentials exists in this build.
  ZTRY(add_name(module, "has_mlip_gpu", Py_False));
  PyRef doc = ZTRY(make_str(kModuleDoc));
  ZTRY(add_name(module, "__doc__", doc.get()));
  for (const ClassSpec& spec : class_table) {
    PyTypeObject* type = ZTRY(class_type(spec));
    ZTRY(add_name(module, spec.name, reinterpret_cast<PyObject*>(type)));
  }
  for (const FunctionSpec& spec : function_table) ZTRY(add_function(module, spec));
  return unit;
}

PyResult<PyRef> initialise() {
  PyInterpreterState* interp = PyInterpreterState_Get();
  std::int64_t id = interp ? PyInterpreterState_GetID(interp) : -1;
  if (id == -1) return make_err(PyError::fetch());
  std::int64_t expected = -1;
  if (!first_interpreter.compare_exchange_strong(expected, id) && expected != id)
    return make_err(PyError::make(PyExc_ImportError,
                                  "zephra._core does not support sub-interpreters; import it in the main interpreter only"));
  {
    std::lock_guard<std::mutex> lock(cache_guard);
    if (cached_module) return PyRef::borrow(cached_module);
  }
  PyRef module = ZTRY(owned(PyModule_Create2(&core_module, 3)));
  ZTRY(module_body(module.get()));
  std::lock_guard<std::mutex> lock(cache_guard);
  if (!cached_module) cached_module = PyRef(module).release();
  return PyRef::borrow(cached_module);
}

}  // namespace
}  // namespace zephra::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__core(void) {
  return zephra::py::guard_entry([] { return zephra::py::initialise(); });
}
