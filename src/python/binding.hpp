// The binding layer of zephra._core: a small declarative layer over the CPython limited API
// (stable ABI, Python 3.10+). Typed C++ callables become CPython entry points here; binding.cpp
// holds dispatch, keyword handling and every limited-API detail.
//
// ---------------------------------------------------------------------------------------------
// HOW TO ADD THINGS (read this first)
// ---------------------------------------------------------------------------------------------
// Every class has one row in the class table (class_table.cpp): Python name, module path, text
// signature, doc, native type path (thread-bound classes) and a definer. A row whose definer is
// nullptr is registered as a class without constructor ("No constructor defined for X").
//
// Add a class: write src/python/py_<thing>.cpp with a native record and a definer
//
//     struct LennardJonesRecord { double epsilon; ... };             // one record type per class
//     PyResult<LennardJonesRecord> lj_new(std::optional<double> epsilon, ...);
//     PyResult<PyRef> lj_calculate(LennardJonesRecord& self, PyObject* atoms,
//                                  PyObject* properties, PyObject* system_changes);
//     PyResult<std::string> lj_name(const LennardJonesRecord& self);
//
//     ClassDef define_lennard_jones() {
//       ClassBuilder<LennardJonesRecord> c;
//       c.constructor<&lj_new>();              // parameters from the row's text signature
//       c.method<&lj_calculate>("calculate($self, atoms, properties=None, system_changes=None)",
//                               "\\brief Run the calculation.");
//       c.getter<&lj_name>("name");
//       return c.build();
//     }
//
// then change ONE line of class_table.cpp: the row's definer from nullptr to
// &define_lennard_jones (every definer is already declared in classes.hpp).
//
// The first parameter of a method, getter or slot callable says how self is taken:
//   const Record&   thread check, then a shared borrow of the object for the call
//   Record&         thread check, then an exclusive borrow ("Already borrowed" on conflict)
//   Self<Record>    thread check only; the callable borrows itself (self.borrow(),
//                   self.borrow_mut()) around the part that needs it, e.g. to call back into
//                   Python without holding the object.
// The other parameters are converted from Python, in the order of the text signature (the
// "$self" entry is skipped). Supported parameter types (FromPy below):
//   PyObject*                    any object, borrowed; nullptr when an optional one is absent
//   double, bool (flag rule), std::int64_t, std::uint64_t, std::string (str only)
//   std::vector<T> of those (the list rule: a str is refused, sequence protocol, iteration)
//   std::optional<T>             None or absent gives std::nullopt
//   AtomsRead / AtomsWrite       an Atoms argument taken for reading or writing (py_atoms.hpp)
// A TypeError raised while converting a named argument becomes "argument 'x': <message>".
// Return PyResult<T> where T is PyRef, Unit (None), bool, double, std::int64_t, std::uint64_t,
// std::string, or std::optional of these. Fail with make_err(PyError::value_error("...")), or
// simply ZTRY(...) a CalcResult/StructureResult: CalcError and StructureError convert to
// ValueError with their display text.
//
// Add a method:        c.method<&fn>("name($self, a, b=None)", "doc");
// Add a static method: c.static_method<&fn>("name(a, b=None)", "doc");  (no self parameter)
// Add a getter:        c.getter<&fn>("name", "doc");           read-only property (doc optional)
// Add a property:      c.property<&get, &set>("name");         set(Self, PyObject* value);
//                      deleting it raises AttributeError "can't delete attribute"
// Protocol slots:      c.repr<&fn>(), c.length<&fn>(), c.subscript<&fn>(),
//                      c.ass_subscript<&fn>(), c.contains<&fn>(), c.richcompare<&fn>(),
//                      c.getattr_fallback<&fn>(), or c.slot(Py_nb_multiply, (void*)raw) for
//                      anything else (use instance_of<Record>() inside a raw slot).
// Class attributes:    c.class_attr("_kind", &make_value);   PyResult<PyRef> make_value()
// Cyclic GC:           give the record `int traverse(visitproc, void*) const` and `void clear()`.
//
// Add a module function: write the callable (no self parameter) in your file, declare it in
// classes.hpp's function section if it is not there yet, and change ONE line of the function
// table in function_table.cpp to bind_function<&your_fn>. Its text signature and doc live in
// that table row.
//
// Create an instance of a class from native code: new_instance<Record>(std::move(record)).
// ---------------------------------------------------------------------------------------------
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "zephra/support/errors.hpp"
#include "zephra/support/result.hpp"

namespace zephra::py {

// ---- owned references -----------------------------------------------------------------------

// An owned (strong) reference; released when the holder goes away.
class PyRef {
 public:
  PyRef() = default;
  static PyRef steal(PyObject* p) { return PyRef(p); }
  static PyRef borrow(PyObject* p) {
    Py_XINCREF(p);
    return PyRef(p);
  }
  static PyRef none() { return borrow(Py_None); }
  PyRef(const PyRef& o) : p_(o.p_) { Py_XINCREF(p_); }
  PyRef(PyRef&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  PyRef& operator=(PyRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~PyRef() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() { PyRef().swap(*this); }
  void swap(PyRef& o) noexcept { std::swap(p_, o.p_); }

 private:
  explicit PyRef(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

// ---- pending exceptions -----------------------------------------------------------------------

// A Python exception waiting to be raised: either a built-in class with a message (made lazily)
// or an exception object fetched from the interpreter (a user's __index__, a NumPy call, ...).
class PyError {
 public:
  // Takes the interpreter's pending exception; SystemError "attempted to fetch exception but
  // none was set" when there is none.
  static PyError fetch();
  // An exception instance (already normalised).
  static PyError from_object(PyRef exc) {
    PyError e;
    e.value_ = std::move(exc);
    return e;
  }
  static PyError make(PyObject* type, std::string message) {
    PyError e;
    e.type_ = type;
    e.message_ = std::move(message);
    return e;
  }
  static PyError type_error(std::string m) { return make(PyExc_TypeError, std::move(m)); }
  static PyError value_error(std::string m) { return make(PyExc_ValueError, std::move(m)); }
  static PyError runtime_error(std::string m) { return make(PyExc_RuntimeError, std::move(m)); }
  static PyError index_error(std::string m) { return make(PyExc_IndexError, std::move(m)); }
  static PyError key_error(std::string m) { return make(PyExc_KeyError, std::move(m)); }
  static PyError attribute_error(std::string m) { return make(PyExc_AttributeError, std::move(m)); }
  static PyError not_implemented(std::string m) { return make(PyExc_NotImplementedError, std::move(m)); }
  static PyError system_error(std::string m) { return make(PyExc_SystemError, std::move(m)); }
  // OverflowError with an empty argument tuple (lengths beyond Py_ssize_t).
  static PyError overflow_without_message() {
    PyError e;
    e.type_ = PyExc_OverflowError;
    e.no_args_ = true;
    return e;
  }
  // "'{}' object cannot be converted to '{}'" with the type name of `obj`.
  static PyError cannot_convert(PyObject* obj, std::string_view target);

  // Every calculator-layer error becomes ValueError with its display text (the one converter).
  PyError(const CalcError& e) : PyError(make(PyExc_ValueError, e.display())) {}
  PyError(const StructureError& e) : PyError(make(PyExc_ValueError, e.display())) {}

  // The exception class (for a fetched one, its type).
  PyObject* type() const;
  bool is_exactly(PyObject* exc_type) const { return type() == exc_type; }
  // str() of the exception.
  std::string message() const;
  // Raises it into the interpreter (sets the error indicator).
  void restore() const;
  // The raised-and-fetched exception object (materialises a lazy one).
  PyRef object() const;

 private:
  PyError() = default;
  PyObject* type_ = nullptr;  // borrowed built-in class (lazy form)
  std::string message_;
  bool no_args_ = false;
  PyRef value_;  // fetched exception instance
};

template <class T>
using PyResult = zephra::Result<T, PyError>;

inline PyError calc_error_to_value_error(const CalcError& e) { return PyError(e); }

// A new reference from a C API call, or the pending exception when it returned NULL.
inline PyResult<PyRef> owned(PyObject* p) {
  if (!p) return make_err(PyError::fetch());
  return PyRef::steal(p);
}
// A C API status (0 success, -1 failure).
inline PyResult<Unit> status(int rc) {
  if (rc < 0) return make_err(PyError::fetch());
  return unit;
}

// Small Python helpers shared by every binding file.
std::string type_name(PyObject* obj);                 // type(obj).__name__
PyResult<std::string> str_of(PyObject* obj);           // str(obj)
PyResult<PyRef> import_module(const char* name);       // through the interpreter's import
PyResult<PyRef> get_attr(PyObject* obj, const char* name);
PyResult<PyRef> call_method(PyObject* obj, const char* name, std::initializer_list<PyObject*> args);
PyResult<PyRef> make_str(std::string_view text);
PyResult<PyRef> make_float(double v);
PyResult<PyRef> make_int(std::int64_t v);
PyResult<PyRef> make_uint(std::uint64_t v);
inline PyRef make_bool(bool v) { return PyRef::borrow(v ? Py_True : Py_False); }

// ---- argument conversion ----------------------------------------------------------------------

// The flag rule: a Python bool, or a NumPy boolean scalar whose __bool__ returns a bool.
PyResult<bool> flag_from(PyObject* obj);
PyResult<double> double_from(PyObject* obj);
PyResult<std::int64_t> int64_from(PyObject* obj);
PyResult<std::uint64_t> uint64_from(PyObject* obj);
PyResult<std::string> text_from(PyObject* obj);

template <class T>
struct FromPy;  // specialise: static PyResult<T> from(PyObject* obj)

template <>
struct FromPy<PyObject*> {
  static PyResult<PyObject*> from(PyObject* o) { return o; }
};
template <>
struct FromPy<double> {
  static PyResult<double> from(PyObject* o) { return double_from(o); }
};
template <>
struct FromPy<bool> {
  static PyResult<bool> from(PyObject* o) { return flag_from(o); }
};
template <>
struct FromPy<std::int64_t> {
  static PyResult<std::int64_t> from(PyObject* o) { return int64_from(o); }
};
template <>
struct FromPy<std::uint64_t> {
  static PyResult<std::uint64_t> from(PyObject* o) { return uint64_from(o); }
};
template <>
struct FromPy<std::string> {
  static PyResult<std::string> from(PyObject* o) { return text_from(o); }
};
template <>
struct FromPy<PyRef> {
  static PyResult<PyRef> from(PyObject* o) { return PyRef::borrow(o); }
};

// The list rule: a str is refused, the object must fill the sequence protocol, len() only sizes
// the result, items come by iteration. Works for lists of lists too.
PyResult<Unit> check_list_source(PyObject* obj);
// Calls fn(item) for every item of a list source (the list rule), in iteration order.
template <class F>
PyResult<Unit> for_each_item(PyObject* o, F&& fn) {
  ZTRY(check_list_source(o));
  PyRef it = ZTRY(owned(PyObject_GetIter(o)));
  for (;;) {
    PyObject* item = PyIter_Next(it.get());
    if (!item) {
      if (PyErr_Occurred()) return make_err(PyError::fetch());
      return unit;
    }
    PyRef hold = PyRef::steal(item);
    ZTRY(fn(item));
  }
}
template <class T>
struct FromPy<std::vector<T>> {
  static PyResult<std::vector<T>> from(PyObject* o) {
    std::vector<T> out;
    Py_ssize_t n = PyObject_Size(o);
    if (n < 0) PyErr_Clear();
    else out.reserve(static_cast<std::size_t>(n));
    ZTRY(for_each_item(o, [&](PyObject* item) -> PyResult<Unit> {
      out.push_back(ZTRY(FromPy<T>::from(item)));
      return unit;
    }));
    return out;
  }
};
// A one-dimensional contiguous float64 NumPy array is copied as one block; everything else is
// read item by item as above (convert.cpp).
template <>
struct FromPy<std::vector<double>> {
  static PyResult<std::vector<double>> from(PyObject* o);
};
template <class T>
struct FromPy<std::optional<T>> {
  static PyResult<std::optional<T>> from(PyObject* o) {
    if (o == Py_None) return std::optional<T>();
    return std::optional<T>(ZTRY(FromPy<T>::from(o)));
  }
};
template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

// ---- results to Python --------------------------------------------------------------------------

inline PyResult<PyRef> to_py(PyRef v) { return v; }
inline PyResult<PyRef> to_py(Unit) { return PyRef::none(); }
inline PyResult<PyRef> to_py(bool v) { return make_bool(v); }
inline PyResult<PyRef> to_py(double v) { return make_float(v); }
inline PyResult<PyRef> to_py(std::int64_t v) { return make_int(v); }
inline PyResult<PyRef> to_py(std::uint64_t v) { return make_uint(v); }
inline PyResult<PyRef> to_py(const std::string& v) { return make_str(v); }
template <class T>
PyResult<PyRef> to_py(std::optional<T> v) {
  if (!v) return PyRef::none();
  return to_py(std::move(*v));
}

// ---- text signatures ----------------------------------------------------------------------------

struct Param {
  std::string name;
  bool has_default = false;
  bool keyword_only = false;
  bool var_keyword = false;  // **kwargs: the callable receives a dict (or nullptr)
};

// A parsed text signature such as "(atoms, temperature_K=300.0, *, rng=None)".
struct Signature {
  std::string function_name;  // for messages
  std::string text;           // the parenthesised list exactly as stored
  bool has_self = false;
  std::vector<Param> params;  // without $self
  std::size_t positional = 0; // params before "*" or "**kwargs"
};
PyResult<Signature> parse_signature(std::string_view function_name, std::string_view text);
// "name(sig)\n--\n\n" followed by the doc.
std::string compose_doc(std::string_view name, std::string_view signature, std::string_view doc);
// Docstrings of members shared by many classes and of classes without their own (member_docs.cpp);
// empty when there is none.
std::string_view shared_member_doc(std::string_view class_name, std::string_view member);
std::string_view fallback_class_doc(std::string_view class_name);

// Binds fast-call arguments (or a tuple and a dict when `args_tuple` is set) to one slot per
// parameter: borrowed objects, nullptr when absent. A **kwargs parameter receives a new dict.
struct BoundArgs {
  std::vector<PyObject*> slots;
  PyRef extra_kwargs;
};
PyResult<BoundArgs> bind_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames);
PyResult<BoundArgs> bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs);
// Re-raise a TypeError from converting argument `name` as "argument 'name': <message>".
PyError argument_error(const std::string& name, PyError e);

// ---- borrow state and thread binding ------------------------------------------------------------

// Any number of readers or one writer; a conflicting borrow fails at once.
class BorrowFlag {
 public:
  bool try_shared() {
    std::int64_t s = state_.load();
    while (s >= 0) {
      if (state_.compare_exchange_weak(s, s + 1)) return true;
    }
    return false;
  }
  void release_shared() { state_.fetch_sub(1); }
  bool try_exclusive() {
    std::int64_t expected = 0;
    return state_.compare_exchange_strong(expected, -1);
  }
  void release_exclusive() { state_.store(0); }

 private:
  std::atomic<std::int64_t> state_{0};
};

class SharedGuard {
 public:
  SharedGuard() = default;
  explicit SharedGuard(BorrowFlag* f) : f_(f) {}
  SharedGuard(SharedGuard&& o) noexcept : f_(o.f_) { o.f_ = nullptr; }
  SharedGuard& operator=(SharedGuard&& o) noexcept {
    std::swap(f_, o.f_);
    return *this;
  }
  ~SharedGuard() {
    if (f_) f_->release_shared();
  }

 private:
  BorrowFlag* f_ = nullptr;
};
class ExclusiveGuard {
 public:
  ExclusiveGuard() = default;
  explicit ExclusiveGuard(BorrowFlag* f) : f_(f) {}
  ExclusiveGuard(ExclusiveGuard&& o) noexcept : f_(o.f_) { o.f_ = nullptr; }
  ExclusiveGuard& operator=(ExclusiveGuard&& o) noexcept {
    std::swap(f_, o.f_);
    return *this;
  }
  ~ExclusiveGuard() {
    if (f_) f_->release_exclusive();
  }

 private:
  BorrowFlag* f_ = nullptr;
};

// "Already mutably borrowed" / "Already borrowed".
PyResult<SharedGuard> borrow_shared(BorrowFlag& f);
PyResult<ExclusiveGuard> borrow_exclusive(BorrowFlag& f);

unsigned long current_thread_id();

// One row of the class table.
struct ClassDef;
struct ClassSpec {
  const char* name;            // Python name
  const char* module;          // module path, e.g. "zephra.md.nptberendsen"
  const char* text_signature;  // constructor parameters "(...)", or nullptr
  const char* doc;
  const char* native_path;     // thread-bound classes: "zephra_core::py_atoms::Atoms"; else nullptr.
                               // Messages name the class by its Python path (module.name).
  bool subclassable;
  ClassDef (*define)();        // nullptr: registered without constructor until its subsystem lands
};

// "{} is unsendable, but sent to another thread".
PyError unsendable_error(const ClassSpec& spec);

// Instance layout: object header, native record, borrow flag, creating thread.
template <class R>
struct Instance {
  PyObject_HEAD
  R record;
  BorrowFlag borrow;
  unsigned long owner_thread;
};

template <class R>
struct RecordClass {
  static inline const ClassSpec* spec = nullptr;
  static inline PyTypeObject* type = nullptr;
};

// Python type object of a record's class (created on first need through the class table).
PyResult<PyTypeObject*> class_type(const ClassSpec& spec);
template <class R>
PyResult<PyTypeObject*> type_of() {
  if (!RecordClass<R>::type) return make_err(PyError::system_error("class not registered"));
  return RecordClass<R>::type;
}

// Self typed and thread-checked, not borrowed.
template <class R>
class Self {
 public:
  Self(PyObject* obj, Instance<R>* inst) : obj_(obj), inst_(inst) {}
  PyObject* object() const { return obj_; }
  Instance<R>* instance() const { return inst_; }
  // Direct access without a borrow: only for code that holds a borrow or only reads fields that
  // no borrow protects.
  R& record() const { return inst_->record; }
  PyResult<SharedGuard> borrow() const { return borrow_shared(inst_->borrow); }
  PyResult<ExclusiveGuard> borrow_mut() const { return borrow_exclusive(inst_->borrow); }

 private:
  PyObject* obj_;
  Instance<R>* inst_;
};

// Checks the class of `obj` ("'{}' object cannot be converted to '{}'") and the thread.
template <class R>
PyResult<Instance<R>*> instance_of(PyObject* obj) {
  PyTypeObject* t = RecordClass<R>::type;
  if (!t || !PyObject_TypeCheck(obj, t))
    return make_err(PyError::cannot_convert(obj, RecordClass<R>::spec ? RecordClass<R>::spec->name : "?"));
  auto* inst = reinterpret_cast<Instance<R>*>(obj);
  const ClassSpec* spec = RecordClass<R>::spec;
  if (spec->native_path && inst->owner_thread != current_thread_id()) return make_err(unsendable_error(*spec));
  return inst;
}

// A new instance of R's class (not of a subclass) holding `record`.
template <class R>
PyResult<PyRef> new_instance(R record);

// ---- entry-point plumbing -----------------------------------------------------------------------

// Runs `body` (returning PyResult<PyRef>) and hands the result to the interpreter: a new
// reference, or NULL with the exception set. C++ exceptions never cross: bad_alloc becomes
// MemoryError, anything else SystemError.
template <class F>
PyObject* guard_entry(F&& body) noexcept {
  try {
    PyResult<PyRef> r = body();
    if (!r) {
      r.error().restore();
      return nullptr;
    }
    return std::move(r).value().release();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "internal error in zephra._core");
    return nullptr;
  }
}
template <class F>
int guard_status(F&& body) noexcept {
  try {
    PyResult<Unit> r = body();
    if (!r) {
      r.error().restore();
      return -1;
    }
    return 0;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return -1;
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "internal error in zephra._core");
    return -1;
  }
}

template <class F>
struct FnTraits;
template <class Ret, class... A>
struct FnTraits<Ret (*)(A...)> {
  using result = Ret;
  using args = std::tuple<A...>;
  static constexpr std::size_t arity = sizeof...(A);
};

template <class T>
using Plain = std::remove_cvref_t<T>;

// Converts one bound slot into a typed argument.
template <class T>
PyResult<T> extract_arg(PyObject* slot, const Param& p) {
  using P = Plain<T>;
  if (!slot) {
    if constexpr (is_optional_v<P>) return P();
    else if constexpr (std::is_same_v<P, PyObject*>) return static_cast<PyObject*>(nullptr);
    else return make_err(PyError::system_error("argument '" + p.name + "' has no default"));
  } else {
    auto r = FromPy<P>::from(slot);
    if (!r) return make_err(argument_error(p.name, std::move(r).error()));
    return std::move(r).value();
  }
}

template <class... A, std::size_t... I>
PyResult<std::tuple<Plain<A>...>> extract_args(const Signature& sig, const BoundArgs& b,
                                               std::index_sequence<I...>) {
  std::optional<PyError> err;
  std::tuple<std::optional<Plain<A>>...> vals;
  auto one = [&](auto idx) {
    constexpr std::size_t k = decltype(idx)::value;
    if (err) return;
    using T = std::tuple_element_t<k, std::tuple<Plain<A>...>>;
    PyObject* slot = sig.params[k].var_keyword ? b.extra_kwargs.get() : b.slots[k];
    auto r = extract_arg<T>(slot, sig.params[k]);
    if (!r) err.emplace(std::move(r).error());
    else std::get<k>(vals).emplace(std::move(r).value());
  };
  (one(std::integral_constant<std::size_t, I>{}), ...);
  (void)one;
  (void)sig;
  (void)b;
  if (err) return make_err(std::move(*err));
  return std::tuple<Plain<A>...>(std::move(*std::get<I>(vals))...);
}

template <class R>
PyResult<PyRef> result_to_py(R&& r) {
  if (!r) return make_err(std::move(r).error());
  if constexpr (std::is_void_v<typename Plain<R>::value_type>) return PyRef::none();
  else return to_py(std::move(r).value());
}

// How the first parameter of a bound callable takes self.
template <class S>
struct SelfKind;
template <class R>
struct SelfKind<const R&> {
  using record = R;
  template <class Call>
  static PyResult<PyRef> with(PyObject* self, Call&& call) {
    Instance<R>* inst = ZTRY(instance_of<R>(self));
    SharedGuard g = ZTRY(borrow_shared(inst->borrow));
    return call(static_cast<const R&>(inst->record));
  }
};
template <class R>
struct SelfKind<R&> {
  using record = R;
  template <class Call>
  static PyResult<PyRef> with(PyObject* self, Call&& call) {
    Instance<R>* inst = ZTRY(instance_of<R>(self));
    ExclusiveGuard g = ZTRY(borrow_exclusive(inst->borrow));
    return call(inst->record);
  }
};
template <class R>
struct SelfKind<Self<R>> {
  using record = R;
  template <class Call>
  static PyResult<PyRef> with(PyObject* self, Call&& call) {
    Instance<R>* inst = ZTRY(instance_of<R>(self));
    return call(Self<R>(self, inst));
  }
};

// Calls F with the converted arguments; `self_call` supplies self (or nothing).
template <auto F, bool HasSelf>
struct Invoker {
  using Tr = FnTraits<decltype(F)>;
  template <std::size_t... I>
  static PyResult<PyRef> run(PyObject* self, const Signature& sig, const BoundArgs& b,
                             std::index_sequence<I...>) {
    if constexpr (HasSelf) {
      using S = std::tuple_element_t<0, typename Tr::args>;
      return SelfKind<S>::with(self, [&](auto&& s) -> PyResult<PyRef> {
        auto args = ZTRY((extract_args<std::tuple_element_t<I + 1, typename Tr::args>...>(
            sig, b, std::index_sequence<I...>{})));
        (void)args;
        return result_to_py(F(std::forward<decltype(s)>(s), std::move(std::get<I>(args))...));
      });
    } else {
      (void)self;
      auto args = ZTRY((extract_args<std::tuple_element_t<I, typename Tr::args>...>(
          sig, b, std::index_sequence<I...>{})));
      (void)args;
      return result_to_py(F(std::move(std::get<I>(args))...));
    }
  }
  static constexpr std::size_t n_params = Tr::arity - (HasSelf ? 1 : 0);
  static PyResult<PyRef> call(PyObject* self, const Signature& sig, const BoundArgs& b) {
    return run(self, sig, b, std::make_index_sequence<n_params>{});
  }
};

// One entry point per bound callable; its signature is stored when it is registered.
template <auto F, bool HasSelf>
struct CallableEntry {
  static inline Signature sig;
  static PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard_entry([&]() -> PyResult<PyRef> {
      BoundArgs b = ZTRY(bind_fastcall(sig, args, nargs, kwnames));
      return Invoker<F, HasSelf>::call(self, sig, b);
    });
  }
  static PyObject* noargs(PyObject* self, PyObject*) {
    return guard_entry([&]() -> PyResult<PyRef> {
      BoundArgs b;
      return Invoker<F, HasSelf>::call(self, sig, b);
    });
  }
};

// ---- class definitions --------------------------------------------------------------------------

struct MethodRecord {
  std::string name;
  std::string doc;
  PyCFunction fn;
  int flags;
};
struct GetSetRecord {
  std::string name;
  getter get;
  setter set;
  std::string doc;  // empty: no docstring
};
struct ClassAttr {
  std::string name;
  PyResult<PyRef> (*make)();
};

// What a definer hands to type creation.
struct ClassDef {
  Py_ssize_t basicsize = 0;
  bool gc = false;
  bool has_constructor = false;
  std::vector<PyType_Slot> slots;
  std::vector<MethodRecord> methods;
  std::vector<GetSetRecord> getsets;
  std::vector<ClassAttr> class_attrs;
  // Stores the row and the type object where the record's binders find them.
  void (*attach)(const ClassSpec*, PyTypeObject*) = nullptr;
  // Called at type creation with the table row (the constructor's signature lives there).
  void (*finish)(const ClassSpec*, ClassDef&) = nullptr;
  // Mistakes found while defining (a signature that does not fit its callable); type creation
  // fails with them.
  std::vector<std::string> problems;
};

template <class R>
constexpr bool has_gc_v = requires(const R& r, R& m, visitproc v, void* a) {
  { r.traverse(v, a) } -> std::same_as<int>;
  m.clear();
};

template <class R>
struct RecordSlots {
  static void dealloc(PyObject* self) {
    auto* inst = reinterpret_cast<Instance<R>*>(self);
    PyTypeObject* tp = Py_TYPE(self);
    if constexpr (has_gc_v<R>) PyObject_GC_UnTrack(self);
    const ClassSpec* spec = RecordClass<R>::spec;
    bool leak = spec && spec->native_path && inst->owner_thread != current_thread_id();
    if (leak) {
      PyObject *t, *v, *tb;
      PyErr_Fetch(&t, &v, &tb);
      PyErr_SetString(PyExc_RuntimeError,
                      (std::string(spec->module) + "." + spec->name + " is unsendable, but is being dropped on another thread").c_str());
      // The dying object cannot be handed to the hook (it would be revived and freed twice).
      PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(tp));
      PyErr_Restore(t, v, tb);
    } else {
      inst->record.~R();
      inst->borrow.~BorrowFlag();
    }
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
    free_fn(self);
    Py_DECREF(tp);
  }
  static int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if constexpr (has_gc_v<R>) return reinterpret_cast<Instance<R>*>(self)->record.traverse(visit, arg);
    return 0;
  }
  static int clear(PyObject* self) {
    if constexpr (has_gc_v<R>) reinterpret_cast<Instance<R>*>(self)->record.clear();
    return 0;
  }
};

// Allocates an instance of `type` (R's class or a Python subclass) and moves `record` in.
template <class R>
PyResult<PyRef> alloc_instance(PyTypeObject* type, R&& record) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* obj = alloc(type, 0);
  if (!obj) return make_err(PyError::fetch());
  auto* inst = reinterpret_cast<Instance<R>*>(obj);
  new (&inst->record) R(std::move(record));
  new (&inst->borrow) BorrowFlag();
  inst->owner_thread = current_thread_id();
  return PyRef::steal(obj);
}

template <class R>
PyResult<PyRef> new_instance(R record) {
  PyTypeObject* t = ZTRY(type_of<R>());
  return alloc_instance<R>(t, std::move(record));
}

void note_problem(ClassDef& def, std::string what);

template <class R>
class ClassBuilder {
 public:
  ClassBuilder() {
    def_.basicsize = static_cast<Py_ssize_t>(sizeof(Instance<R>));
    def_.gc = has_gc_v<R>;
    def_.attach = [](const ClassSpec* spec, PyTypeObject* type) {
      RecordClass<R>::spec = spec;
      RecordClass<R>::type = type;
    };
    def_.slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&RecordSlots<R>::dealloc)});
    if constexpr (has_gc_v<R>) {
      def_.slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(&RecordSlots<R>::traverse)});
      def_.slots.push_back({Py_tp_clear, reinterpret_cast<void*>(&RecordSlots<R>::clear)});
    }
  }

  // F: PyResult<R> (Args...), parameters from the class row's text signature.
  template <auto F>
  ClassBuilder& constructor() {
    def_.has_constructor = true;
    def_.slots.push_back({Py_tp_new, reinterpret_cast<void*>(&Constructor<F>::tp_new)});
    pending_ctor_ = [](const ClassSpec* spec, ClassDef& def) {
      auto s = parse_signature(spec->name, spec->text_signature ? spec->text_signature : "()");
      if (!s) return note_problem(def, "constructor signature of " + std::string(spec->name));
      Constructor<F>::sig = std::move(s).value();
      if (Constructor<F>::sig.params.size() != FnTraits<decltype(F)>::arity)
        note_problem(def, "constructor of " + std::string(spec->name) + " takes a different number of parameters than its signature");
    };
    return *this;
  }

  // F: PyResult<T> (Self-kind, Args...), `text_signature` like "name($self, a, b=None)".
  template <auto F>
  ClassBuilder& method(std::string_view text_signature, std::string_view doc = {}) {
    return add_callable<F, true>(text_signature, doc, 0);
  }
  template <auto F>
  ClassBuilder& static_method(std::string_view text_signature, std::string_view doc = {}) {
    return add_callable<F, false>(text_signature, doc, METH_STATIC);
  }

  // F: PyResult<T> (Self-kind)
  template <auto F>
  ClassBuilder& getter(std::string name, std::string_view doc = {}) {
    def_.getsets.push_back({std::move(name), &Getter<F>::get, nullptr, std::string(doc)});
    return *this;
  }
  // G as getter; S: PyResult<Unit> (Self-kind, PyObject* value).
  template <auto G, auto S>
  ClassBuilder& property(std::string name, std::string_view doc = {}) {
    def_.getsets.push_back({std::move(name), &Getter<G>::get, &Setter<S>::set, std::string(doc)});
    return *this;
  }

  // F: PyResult<std::string or PyRef> (Self-kind)
  template <auto F>
  ClassBuilder& repr() {
    return slot(Py_tp_repr, reinterpret_cast<void*>(&Unary<F>::call));
  }
  // F: PyResult<std::size_t> (Self-kind)
  template <auto F>
  ClassBuilder& length() {
    return slot(Py_mp_length, reinterpret_cast<void*>(&Length<F>::call));
  }
  // F: PyResult<PyRef> (Self-kind, PyObject* key). Also fills the sequence item slot, which
  // passes the integer position as a Python int.
  template <auto F>
  ClassBuilder& subscript() {
    slot(Py_mp_subscript, reinterpret_cast<void*>(&Binary<F>::call));
    return slot(Py_sq_item, reinterpret_cast<void*>(&SeqItem<F>::call));
  }
  // F: PyResult<Unit> (Self-kind, PyObject* key, PyObject* value_or_nullptr_for_delete)
  template <auto F>
  ClassBuilder& ass_subscript() {
    slot(Py_mp_ass_subscript, reinterpret_cast<void*>(&AssSub<F>::call));
    return slot(Py_sq_ass_item, reinterpret_cast<void*>(&AssSub<F>::seq));
  }
  // F: PyResult<bool> (Self-kind, PyObject* item)
  template <auto F>
  ClassBuilder& contains() {
    return slot(Py_sq_contains, reinterpret_cast<void*>(&Contains<F>::call));
  }
  // F: PyResult<PyRef> (Self-kind, PyObject* other, int op)
  template <auto F>
  ClassBuilder& richcompare() {
    return slot(Py_tp_richcompare, reinterpret_cast<void*>(&RichCompare<F>::call));
  }
  // Attribute fallback (__getattr__): F: PyResult<PyRef> (Self-kind, PyObject* name), asked only
  // when the ordinary lookup raises AttributeError.
  template <auto F>
  ClassBuilder& getattr_fallback() {
    return slot(Py_tp_getattro, reinterpret_cast<void*>(&GetAttr<F>::call));
  }
  ClassBuilder& slot(int id, void* fn) {
    def_.slots.push_back({id, fn});
    return *this;
  }
  ClassBuilder& class_attr(std::string name, PyResult<PyRef> (*make)()) {
    def_.class_attrs.push_back({std::move(name), make});
    return *this;
  }

  ClassDef build() {
    ClassDef d = std::move(def_);
    d.finish = pending_ctor_;
    return d;
  }

 private:
  template <auto F, bool HasSelf>
  ClassBuilder& add_callable(std::string_view text_signature, std::string_view doc, int extra_flags) {
    auto open = text_signature.find('(');
    std::string name(text_signature.substr(0, open == std::string_view::npos ? 0 : open));
    std::string_view params = open == std::string_view::npos ? text_signature : text_signature.substr(open);
    auto s = parse_signature(name, params);
    if (!s || name.empty()) {
      note_problem(def_, "bad text signature '" + std::string(text_signature) + "'");
      return *this;
    }
    using E = CallableEntry<F, HasSelf>;
    E::sig = std::move(s).value();
    if (E::sig.params.size() != Invoker<F, HasSelf>::n_params)
      note_problem(def_, "'" + name + "' takes a different number of parameters than its text signature");
    MethodRecord m;
    m.name = name;
    m.doc = compose_doc(name, params, doc);
    if (E::sig.params.empty()) {
      m.fn = reinterpret_cast<PyCFunction>(&E::noargs);
      m.flags = METH_NOARGS | extra_flags;
    } else {
      m.fn = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&E::fastcall));
      m.flags = METH_FASTCALL | METH_KEYWORDS | extra_flags;
    }
    def_.methods.push_back(std::move(m));
    return *this;
  }

  template <auto F>
  struct Constructor {
    static inline Signature sig;
    static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
      return guard_entry([&]() -> PyResult<PyRef> {
        BoundArgs b = ZTRY(bind_tuple(sig, args, kwargs));
        using Tr = FnTraits<decltype(F)>;
        return run(type, b, std::make_index_sequence<Tr::arity>{});
      });
    }
    template <std::size_t... I>
    static PyResult<PyRef> run(PyTypeObject* type, const BoundArgs& b, std::index_sequence<I...>) {
      using Tr = FnTraits<decltype(F)>;
      auto args = ZTRY((extract_args<std::tuple_element_t<I, typename Tr::args>...>(sig, b, std::index_sequence<I...>{})));
      (void)args;
      R rec = ZTRY(F(std::move(std::get<I>(args))...));
      return alloc_instance<R>(type, std::move(rec));
    }
  };
  template <auto F>
  struct Getter {
    static PyObject* get(PyObject* self, void*) {
      using S = std::tuple_element_t<0, typename FnTraits<decltype(F)>::args>;
      return guard_entry([&]() -> PyResult<PyRef> {
        return SelfKind<S>::with(self, [&](auto&& s) { return result_to_py(F(std::forward<decltype(s)>(s))); });
      });
    }
  };
  template <auto F>
  struct Setter {
    static int set(PyObject* self, PyObject* value, void*) {
      using S = std::tuple_element_t<0, typename FnTraits<decltype(F)>::args>;
      return guard_status([&]() -> PyResult<Unit> {
        if (!value) return make_err(PyError::attribute_error("can't delete attribute"));
        ZTRY(SelfKind<S>::with(self, [&](auto&& s) { return result_to_py(F(std::forward<decltype(s)>(s), value)); }));
        return unit;
      });
    }
  };
  template <auto F>
  struct Unary {
    static PyObject* call(PyObject* self) {
      using S = std::tuple_element_t<0, typename FnTraits<decltype(F)>::args>;
      return guard_entry([&]() -> PyResult<PyRef> {
        return SelfKind<S>::with(self, [&](auto&& s) { return result_to_py(F(std::forward<decltype(s)>(s))); });
      });
    }
  };
  template <auto F>
  struct Length {
    static Py_ssize_t call(PyObject* self) {
      using S = std::tuple_element_t<0, typename FnTraits<decltype(F)>::args>;
      Py_ssize_t out = -1;
      int rc = guard_status([&]() -> PyResult<Unit> {
        ZTRY(SelfKind<S>::with(self, [&](auto&& s) -> PyResult<PyRef> {
          std::size_t n = ZTRY(F(std::forward<decltype(s)>(s)));
          if (n > static_cast<std::size_t>(PY_SSIZE_T_MAX)) return make_err(PyError::overflow_without_message());
          out = static_cast<Py_ssize_t>(n);
          return PyRef::none();
        }));
        return unit;
      });
      return rc < 0 ? -1 : out;
    }
  };
  template <auto F>
  struct Binary {
    static PyObject* call(PyObject* self, PyObject* key) {
      using S = std::tuple_element_t<0, typename FnTraits<decltype(F)>::args>;
      return guard_entry([&]() -> PyResult<PyRef> {
        return SelfKind<S>::with(self, [&](auto&& s) { return result_to_py(F(std::forward<decltype(s)>(s), key)); });
      });
    }
  };
  template <auto F>
  struct SeqItem {
    static PyObject* call(PyObject* self, Py_ssize_t i) {
      PyObject* key = PyLong_FromSsize_t(i);
      if (!key) return nullptr;
      PyObject* r = Binary<F>::call(self, key);
      Py_DECREF(key);
      return r;
    }
  };
  template <auto F>
  struct AssSub {
    static int call(PyObject* self, PyObject* key, PyObject* value) {
      using S = std::tuple_element_t<0, typename FnTraits<decltype(F)>::args>;
      return guard_status([&]() -> PyResult<Unit> {
        ZTRY(SelfKind<S>::with(self, [&](auto&& s) { return result_to_py(F(std::forward<decltype(s)>(s), key, value)); }));
        return unit;
      });
    }
    static int seq(PyObject* self, Py_ssize_t i, PyObject* value) {
      PyObject* key = PyLong_FromSsize_t(i);
      if (!key) return -1;
      int r = call(self, key, value);
      Py_DECREF(key);
      return r;
    }
  };
  template <auto F>
  struct Contains {
    static int call(PyObject* self, PyObject* item) {
      using S = std::tuple_element_t<0, typename FnTraits<decltype(F)>::args>;
      int out = -1;
      int rc = guard_status([&]() -> PyResult<Unit> {
        ZTRY(SelfKind<S>::with(self, [&](auto&& s) -> PyResult<PyRef> {
          out = ZTRY(F(std::forward<decltype(s)>(s), item)) ? 1 : 0;
          return PyRef::none();
        }));
        return unit;
      });
      return rc < 0 ? -1 : out;
    }
  };
  template <auto F>
  struct RichCompare {
    static PyObject* call(PyObject* self, PyObject* other, int op) {
      using S = std::tuple_element_t<0, typename FnTraits<decltype(F)>::args>;
      return guard_entry([&]() -> PyResult<PyRef> {
        return SelfKind<S>::with(self, [&](auto&& s) { return result_to_py(F(std::forward<decltype(s)>(s), other, op)); });
      });
    }
  };
  template <auto F>
  struct GetAttr {
    static PyObject* call(PyObject* self, PyObject* name) {
      PyObject* r = PyObject_GenericGetAttr(self, name);
      if (r || !PyErr_ExceptionMatches(PyExc_AttributeError)) return r;
      PyErr_Clear();
      using S = std::tuple_element_t<0, typename FnTraits<decltype(F)>::args>;
      return guard_entry([&]() -> PyResult<PyRef> {
        return SelfKind<S>::with(self, [&](auto&& s) { return result_to_py(F(std::forward<decltype(s)>(s), name)); });
      });
    }
  };

  ClassDef def_;
  void (*pending_ctor_)(const ClassSpec*, ClassDef&) = nullptr;
};

// ---- module functions ---------------------------------------------------------------------------

// One row of the module-function table.
struct FunctionSpec;
struct FunctionEntry {
  PyCFunction fn = nullptr;
  int flags = 0;
  // Parses the row's signature into the entry's storage; false when it does not fit.
  bool (*prepare)(const FunctionSpec&) = nullptr;
};
struct FunctionSpec {
  const char* name;
  const char* text_signature;  // "(atoms, temperature_K=300.0, rng=None)"
  const char* doc;
  FunctionEntry entry;
};

template <auto F>
FunctionEntry bind_function() {
  using E = CallableEntry<F, false>;
  FunctionEntry fe;
  if constexpr (Invoker<F, false>::n_params == 0) {
    fe.fn = reinterpret_cast<PyCFunction>(&E::noargs);
    fe.flags = METH_NOARGS;
  } else {
    fe.fn = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&E::fastcall));
    fe.flags = METH_FASTCALL | METH_KEYWORDS;
  }
  fe.prepare = [](const FunctionSpec& spec) {
    auto s = parse_signature(spec.name, spec.text_signature);
    if (!s) return false;
    E::sig = std::move(s).value();
    return E::sig.params.size() == Invoker<F, false>::n_params;
  };
  return fe;
}

}  // namespace zephra::py
