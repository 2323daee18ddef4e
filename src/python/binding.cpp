// Dispatch, keyword handling, conversions of single values and type creation: every detail of
// the limited API that the declarative layer in binding.hpp hides.
#include "binding.hpp"

#include <cstring>
#include <map>

#include "classes.hpp"
#include "zephra/support/format.hpp"

namespace zephra::py {

// ---- pending exceptions -------------------------------------------------------------------------

PyError PyError::fetch() {
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  if (!t) return system_error("attempted to fetch exception but none was set");
  PyErr_NormalizeException(&t, &v, &tb);
  if (tb && v) PyException_SetTraceback(v, tb);
  Py_XDECREF(t);
  Py_XDECREF(tb);
  PyError e;
  e.value_ = PyRef::steal(v);
  return e;
}

PyError PyError::cannot_convert(PyObject* obj, std::string_view target) {
  return type_error(fmt("'{}' object cannot be converted to '{}'", type_name(obj), target));
}

PyObject* PyError::type() const {
  if (value_) return reinterpret_cast<PyObject*>(Py_TYPE(value_.get()));
  return type_;
}

std::string PyError::message() const {
  if (!value_) return message_;
  auto s = str_of(value_.get());
  if (!s) return std::string();
  return std::move(s).value();
}

void PyError::restore() const {
  if (value_) {
    PyObject* v = value_.get();
    PyObject* t = reinterpret_cast<PyObject*>(Py_TYPE(v));
    Py_INCREF(t);
    Py_INCREF(v);
    PyErr_Restore(t, v, PyException_GetTraceback(v));
  } else if (no_args_) {
    PyErr_SetNone(type_);
  } else {
    PyErr_SetString(type_, message_.c_str());
  }
}

PyRef PyError::object() const {
  if (value_) return value_;
  restore();
  return fetch().value_;
}

// A new exception of `type` with `message` whose __cause__ is `cause` (may be null).
static PyError error_with_cause(PyObject* type, const std::string& message, PyObject* cause) {
  PyError e = PyError::make(type, message);
  if (!cause) return e;
  PyRef obj = e.object();
  Py_INCREF(cause);
  PyException_SetCause(obj.get(), cause);  // steals the reference
  return PyError::from_object(std::move(obj));
}

PyError argument_error(const std::string& name, PyError e) {
  if (!e.is_exactly(PyExc_TypeError)) return e;
  std::string msg = "argument '" + name + "': " + e.message();
  PyRef obj = e.object();
  PyRef cause = PyRef::steal(PyException_GetCause(obj.get()));
  return error_with_cause(PyExc_TypeError, msg, cause.get());
}

// ---- small helpers ------------------------------------------------------------------------------

std::string type_name(PyObject* obj) {
  PyObject* n = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__");
  if (!n || !PyUnicode_Check(n)) {
    Py_XDECREF(n);
    PyErr_Clear();
    return "<unknown>";
  }
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(n, &len);
  std::string out = s ? std::string(s, static_cast<std::size_t>(len)) : "<unknown>";
  if (!s) PyErr_Clear();
  Py_DECREF(n);
  return out;
}

PyResult<std::string> str_of(PyObject* obj) {
  PyRef s = ZTRY(owned(PyObject_Str(obj)));
  return text_from(s.get());
}

PyResult<PyRef> import_module(const char* name) {
  PyRef n = ZTRY(make_str(name));
  return owned(PyImport_Import(n.get()));
}

PyResult<PyRef> get_attr(PyObject* obj, const char* name) { return owned(PyObject_GetAttrString(obj, name)); }

PyResult<PyRef> call_method(PyObject* obj, const char* name, std::initializer_list<PyObject*> args) {
  PyRef fn = ZTRY(get_attr(obj, name));
  PyRef tuple = ZTRY(owned(PyTuple_New(static_cast<Py_ssize_t>(args.size()))));
  Py_ssize_t i = 0;
  for (PyObject* a : args) {
    Py_INCREF(a);
    PyTuple_SetItem(tuple.get(), i++, a);
  }
  return owned(PyObject_Call(fn.get(), tuple.get(), nullptr));
}

PyResult<PyRef> make_str(std::string_view text) {
  return owned(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}
PyResult<PyRef> make_float(double v) { return owned(PyFloat_FromDouble(v)); }
PyResult<PyRef> make_int(std::int64_t v) { return owned(PyLong_FromLongLong(v)); }
PyResult<PyRef> make_uint(std::uint64_t v) { return owned(PyLong_FromUnsignedLongLong(v)); }

// ---- single values ------------------------------------------------------------------------------

PyResult<bool> flag_from(PyObject* obj) {
  if (PyBool_Check(obj)) return obj == Py_True;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  bool numpy_bool = false;
  {
    PyRef module = PyRef::steal(PyObject_GetAttrString(type, "__module__"));
    PyRef name = PyRef::steal(PyObject_GetAttrString(type, "__name__"));
    PyErr_Clear();
    if (module && name && PyUnicode_Check(module.get()) && PyUnicode_Check(name.get())) {
      const char* m = PyUnicode_AsUTF8AndSize(module.get(), nullptr);
      const char* n = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
      PyErr_Clear();
      numpy_bool = m && n && std::strcmp(m, "numpy") == 0 && (std::strcmp(n, "bool_") == 0 || std::strcmp(n, "bool") == 0);
    }
  }
  if (!numpy_bool) return make_err(PyError::cannot_convert(obj, "PyBool"));
  PyRef method = PyRef::steal(PyObject_GetAttrString(type, "__bool__"));
  if (!method) {
    PyErr_Clear();
    return make_err(PyError::type_error(fmt("object of type '{}' does not define a '__bool__' conversion", type_name(obj))));
  }
  PyRef r = ZTRY(owned(PyObject_CallFunctionObjArgs(method.get(), obj, nullptr)));
  if (!PyBool_Check(r.get())) return make_err(PyError::cannot_convert(r.get(), "PyBool"));
  return r.get() == Py_True;
}

PyResult<double> double_from(PyObject* obj) {
  double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) return make_err(PyError::fetch());
  return v;
}

PyResult<std::int64_t> int64_from(PyObject* obj) {
  long long v = PyLong_AsLongLong(obj);
  if (v == -1 && PyErr_Occurred()) return make_err(PyError::fetch());
  return static_cast<std::int64_t>(v);
}

PyResult<std::uint64_t> uint64_from(PyObject* obj) {
  PyRef index;
  PyObject* src = obj;
  if (!PyLong_Check(obj)) {
    index = ZTRY(owned(PyNumber_Index(obj)));
    src = index.get();
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(src);
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return make_err(PyError::fetch());
  return static_cast<std::uint64_t>(v);
}

PyResult<std::string> text_from(PyObject* obj) {
  if (!PyUnicode_Check(obj)) return make_err(PyError::cannot_convert(obj, "PyString"));
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &len);
  if (!s) return make_err(PyError::fetch());
  return std::string(s, static_cast<std::size_t>(len));
}

PyResult<Unit> check_list_source(PyObject* obj) {
  if (PyUnicode_Check(obj)) return make_err(PyError::type_error("Can't extract `str` to `Vec`"));
  if (!PySequence_Check(obj)) return make_err(PyError::cannot_convert(obj, "Sequence"));
  return unit;
}

// ---- signatures and argument binding ------------------------------------------------------------

PyResult<Signature> parse_signature(std::string_view function_name, std::string_view text) {
  Signature sig;
  sig.function_name = std::string(function_name);
  sig.text = std::string(text);
  if (text.size() < 2 || text.front() != '(' || text.back() != ')')
    return make_err(PyError::system_error(fmt("malformed text signature {}", text)));
  std::string_view body = text.substr(1, text.size() - 2);
  std::vector<std::string> parts;
  std::string cur;
  int depth = 0;
  char quote = 0;
  for (char c : body) {
    if (quote) {
      cur += c;
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') quote = c;
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') --depth;
    if (c == ',' && depth == 0) {
      parts.push_back(cur);
      cur.clear();
      continue;
    }
    cur += c;
  }
  if (!cur.empty() || !parts.empty()) parts.push_back(cur);
  bool kw_only = false;
  for (std::string p : parts) {
    auto b = p.find_first_not_of(' ');
    auto e = p.find_last_not_of(' ');
    if (b == std::string::npos) return make_err(PyError::system_error(fmt("malformed text signature {}", text)));
    p = p.substr(b, e - b + 1);
    if (p == "$self") {
      sig.has_self = true;
      continue;
    }
    if (p == "*") {
      kw_only = true;
      continue;
    }
    Param param;
    if (p.rfind("**", 0) == 0) {
      param.name = p.substr(2);
      param.var_keyword = true;
      param.has_default = true;
      kw_only = true;
    } else {
      auto eq = p.find('=');
      param.name = p.substr(0, eq);
      param.has_default = eq != std::string::npos;
      param.keyword_only = kw_only;
    }
    if (!param.var_keyword && !param.keyword_only) ++sig.positional;
    sig.params.push_back(std::move(param));
  }
  return sig;
}

std::string compose_doc(std::string_view name, std::string_view signature, std::string_view doc) {
  std::string out(name);
  out += signature;
  out += "\n--\n\n";
  out += doc;
  return out;
}

namespace {

std::string utf8_of(PyObject* s) {
  Py_ssize_t len = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &len);
  if (!p) {
    PyErr_Clear();
    return std::string();
  }
  return std::string(p, static_cast<std::size_t>(len));
}

PyResult<Unit> bind_keyword(const Signature& sig, BoundArgs& b, PyObject* key, PyObject* value) {
  std::string name = PyUnicode_Check(key) ? utf8_of(key) : std::string();
  for (std::size_t i = 0; i < sig.params.size(); ++i) {
    const Param& p = sig.params[i];
    if (p.var_keyword || p.name != name) continue;
    if (b.slots[i])
      return make_err(PyError::type_error(fmt("{}() got multiple values for argument '{}'", sig.function_name, name)));
    b.slots[i] = value;
    return unit;
  }
  for (std::size_t i = 0; i < sig.params.size(); ++i) {
    if (!sig.params[i].var_keyword) continue;
    if (!b.extra_kwargs) b.extra_kwargs = ZTRY(owned(PyDict_New()));
    ZTRY(status(PyDict_SetItem(b.extra_kwargs.get(), key, value)));
    b.slots[i] = b.extra_kwargs.get();
    return unit;
  }
  return make_err(PyError::type_error(fmt("{}() got an unexpected keyword argument '{}'", sig.function_name, name)));
}

PyResult<Unit> check_positional(const Signature& sig, Py_ssize_t nargs) {
  if (static_cast<std::size_t>(nargs) > sig.positional)
    return make_err(PyError::type_error(fmt("{}() takes {} positional arguments but {} were given", sig.function_name,
                                            sig.positional, nargs)));
  return unit;
}

PyResult<Unit> check_required(const Signature& sig, const BoundArgs& b) {
  for (std::size_t i = 0; i < sig.params.size(); ++i) {
    const Param& p = sig.params[i];
    if (!p.has_default && !b.slots[i])
      return make_err(PyError::type_error(fmt("{}() missing required argument '{}'", sig.function_name, p.name)));
  }
  return unit;
}

}  // namespace

PyResult<BoundArgs> bind_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  BoundArgs b;
  b.slots.assign(sig.params.size(), nullptr);
  ZTRY(check_positional(sig, nargs));
  for (Py_ssize_t i = 0; i < nargs; ++i) b.slots[static_cast<std::size_t>(i)] = args[i];
  if (kwnames) {
    Py_ssize_t nk = PyTuple_Size(kwnames);
    for (Py_ssize_t j = 0; j < nk; ++j) ZTRY(bind_keyword(sig, b, PyTuple_GetItem(kwnames, j), args[nargs + j]));
  }
  ZTRY(check_required(sig, b));
  return b;
}

PyResult<BoundArgs> bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs) {
  BoundArgs b;
  b.slots.assign(sig.params.size(), nullptr);
  Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
  ZTRY(check_positional(sig, nargs));
  for (Py_ssize_t i = 0; i < nargs; ++i) b.slots[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);
  if (kwargs) {
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) ZTRY(bind_keyword(sig, b, key, value));
  }
  ZTRY(check_required(sig, b));
  return b;
}

// ---- borrows and threads ------------------------------------------------------------------------

PyResult<SharedGuard> borrow_shared(BorrowFlag& f) {
  if (!f.try_shared()) return make_err(PyError::runtime_error("Already mutably borrowed"));
  return SharedGuard(&f);
}

PyResult<ExclusiveGuard> borrow_exclusive(BorrowFlag& f) {
  if (!f.try_exclusive()) return make_err(PyError::runtime_error("Already borrowed"));
  return ExclusiveGuard(&f);
}

unsigned long current_thread_id() { return PyThread_get_thread_ident(); }

PyError unsendable_error(const ClassSpec& spec) {
  return PyError::runtime_error(fmt("{}.{} is unsendable, but sent to another thread", spec.module, spec.name));
}

void note_problem(ClassDef& def, std::string what) { def.problems.push_back(std::move(what)); }

// ---- type creation ------------------------------------------------------------------------------

namespace {

// Classes whose subsystem has not registered a constructor (or any member) yet.
struct Unbuilt {};

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  std::string name = type_name(reinterpret_cast<PyObject*>(type));
  // type_name() gives the metaclass name for a type object; ask the type itself.
  PyObject* n = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__");
  if (n && PyUnicode_Check(n)) name = utf8_of(n);
  else name = "<unknown>";
  Py_XDECREF(n);
  PyErr_Clear();
  PyErr_SetString(PyExc_TypeError, ("No constructor defined for " + name).c_str());
  return nullptr;
}

void unbuilt_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

ClassDef unbuilt_definition() {
  ClassDef d;
  d.basicsize = static_cast<Py_ssize_t>(sizeof(Instance<Unbuilt>));
  d.slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&unbuilt_dealloc)});
  return d;
}

// Everything a created type points into; never freed (types live until the process ends).
struct TypeStorage {
  std::string qualified_name;
  std::string doc;
  ClassDef def;
  std::vector<PyMethodDef> methods;
  std::vector<PyGetSetDef> getsets;
  std::vector<PyType_Slot> slots;
};

std::map<const ClassSpec*, PyTypeObject*>& type_cache() {
  static std::map<const ClassSpec*, PyTypeObject*> cache;
  return cache;
}

PyResult<std::string> class_doc(const ClassSpec& spec) {
  const std::string_view doc = spec.doc && *spec.doc ? std::string_view(spec.doc) : fallback_class_doc(spec.name);
  if (!spec.text_signature) return std::string(doc);
  std::string composed = fmt("{}{}\n--\n\n{}", spec.name, spec.text_signature, doc);
  if (composed.find('\0') != std::string::npos) return make_err(PyError::value_error("class doc cannot contain nul bytes"));
  return composed;
}

PyResult<PyTypeObject*> create_type(const ClassSpec& spec) {
  auto* st = new TypeStorage();  // lives as long as the type: for the rest of the process
  st->doc = ZTRY(class_doc(spec));
  st->def = spec.define ? spec.define() : unbuilt_definition();
  if (st->def.finish) st->def.finish(&spec, st->def);
  if (!st->def.problems.empty()) {
    std::string all;
    for (auto& p : st->def.problems) all += (all.empty() ? "" : "; ") + p;
    return make_err(PyError::system_error(fmt("class {} is defined wrongly: {}", spec.name, all)));
  }
  st->qualified_name = fmt("{}.{}", spec.module, spec.name);
  // Members defined without a docstring take the shared one of their name.
  for (auto& m : st->def.methods)
    if (m.doc.empty() || m.doc.ends_with("\n--\n\n")) m.doc += shared_member_doc(spec.name, m.name);
  for (auto& g : st->def.getsets)
    if (g.doc.empty()) g.doc = shared_member_doc(spec.name, g.name);
  for (auto& m : st->def.methods) st->methods.push_back({m.name.c_str(), m.fn, m.flags, m.doc.c_str()});
  st->methods.push_back({nullptr, nullptr, 0, nullptr});
  for (auto& g : st->def.getsets)
    st->getsets.push_back({g.name.c_str(), g.get, g.set, g.doc.empty() ? nullptr : g.doc.c_str(), nullptr});
  st->getsets.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
  st->slots = st->def.slots;
  if (!st->doc.empty()) st->slots.push_back({Py_tp_doc, const_cast<char*>(st->doc.c_str())});
  if (st->methods.size() > 1) st->slots.push_back({Py_tp_methods, st->methods.data()});
  if (st->getsets.size() > 1) st->slots.push_back({Py_tp_getset, st->getsets.data()});
  if (!st->def.has_constructor) st->slots.push_back({Py_tp_new, reinterpret_cast<void*>(&no_constructor)});
  st->slots.push_back({0, nullptr});

  unsigned flags = Py_TPFLAGS_DEFAULT;
  if (spec.subclassable) flags |= Py_TPFLAGS_BASETYPE;
  if (st->def.gc) flags |= Py_TPFLAGS_HAVE_GC;
  PyType_Spec ts{st->qualified_name.c_str(), static_cast<int>(st->def.basicsize), 0, flags, st->slots.data()};
  PyObject* type = PyType_FromSpec(&ts);
  if (!type) return make_err(PyError::fetch());
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  if (st->def.attach) st->def.attach(&spec, tp);
  // Cached before the class attributes run, so an attribute that asks for its own class gets
  // this type instead of starting a second creation.
  type_cache().emplace(&spec, tp);
  for (auto& attr : st->def.class_attrs) {
    auto v = attr.make();
    PyResult<Unit> stored = v ? status(PyObject_SetAttrString(type, attr.name.c_str(), v->get())) : PyResult<Unit>(make_err(v.error()));
    if (!stored) {
      type_cache().erase(&spec);
      PyRef cause = stored.error().object();
      return make_err(error_with_cause(PyExc_RuntimeError,
                                       fmt("An error occurred while initializing `{}.{}`", spec.name, attr.name), cause.get()));
    }
  }
  return tp;
}

}  // namespace

PyResult<PyTypeObject*> class_type(const ClassSpec& spec) {
  auto& cache = type_cache();
  auto it = cache.find(&spec);
  if (it != cache.end()) return it->second;
  auto created = create_type(spec);
  if (!created) {
    PyRef cause = created.error().object();
    return make_err(error_with_cause(PyExc_RuntimeError, fmt("An error occurred while initializing class {}", spec.name),
                                     cause.get()));
  }
  return created.value();
}

}  // namespace zephra::py
