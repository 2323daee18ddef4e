// Python ↔ native conversions shared by the binding files.
#include "convert.hpp"

#include <cstring>

#include "zephra/core/chemical_formula.hpp"
#include "zephra/core/element.hpp"
#include "zephra/support/checked.hpp"
#include "zephra/support/format.hpp"

namespace zephra::py {

namespace {

// Deep or self-containing inputs end in an exception rather than exhausting the stack.
constexpr int kMaxNesting = 64;

PyResult<PyRef> abc_class(const char* name) {
  PyRef module = ZTRY(import_module("collections.abc"));
  return get_attr(module.get(), name);
}

bool isinstance_of_abc(PyObject* obj, const char* name, PyObject*& cache) {
  if (!cache) {
    auto cls = abc_class(name);
    if (!cls) {
      cls.error().restore();
      PyErr_WriteUnraisable(obj);
      return false;
    }
    cache = std::move(cls).value().release();  // kept for the rest of the process
  }
  int r = PyObject_IsInstance(obj, cache);
  if (r < 0) {
    PyErr_WriteUnraisable(obj);
    return false;
  }
  return r == 1;
}

// Errors that only say "this is not that kind of value": discarded where a converter tries the
// next form. Anything else (MemoryError, KeyboardInterrupt, a user's exception) travels on.
bool is_conversion_error() {
  return PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError) ||
         PyErr_ExceptionMatches(PyExc_OverflowError);
}

PyError nesting_error() { return PyError::value_error(fmt("array-like nested deeper than {} levels", kMaxNesting)); }

// Shape of one node; `ragged` when siblings disagree.
PyResult<Unit> flatten_shaped_recursive(PyObject* obj, std::vector<double>& out, std::vector<std::size_t>& shape,
                                        bool& ragged, int depth) {
  if (depth > kMaxNesting) return make_err(nesting_error());
  double v = PyFloat_AsDouble(obj);
  if (!(v == -1.0 && PyErr_Occurred())) {
    out.push_back(v);
    shape.clear();
    return unit;
  }
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return make_err(PyError::fetch());
  PyErr_Clear();
  if (PyUnicode_Check(obj) || !is_sequence(obj)) return make_err(PyError::type_error("expected a float array-like"));
  Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) return make_err(PyError::fetch());
  std::vector<std::size_t> child_shape;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = ZTRY(owned(PySequence_GetItem(obj, i)));
    std::vector<std::size_t> s;
    ZTRY(flatten_shaped_recursive(item.get(), out, s, ragged, depth + 1));
    if (i == 0) child_shape = s;
    else if (s != child_shape) ragged = true;
  }
  shape.assign(1, static_cast<std::size_t>(n));
  shape.insert(shape.end(), child_shape.begin(), child_shape.end());
  return unit;
}

PyResult<Unit> flatten_recursive(PyObject* obj, std::vector<double>& out, int depth) {
  std::vector<std::size_t> shape;
  bool ragged = false;
  return flatten_shaped_recursive(obj, out, shape, ragged, depth);
}

std::string shape_text(const ShapedValues& s) {
  if (s.ragged) return "a ragged array";
  std::string t = "shape (";
  for (std::size_t i = 0; i < s.shape.size(); ++i) t += (i ? ", " : "") + std::to_string(s.shape[i]);
  if (s.shape.size() == 1) t += ",";
  return t + ")";
}

}  // namespace

bool is_sequence(PyObject* obj) {
  if (PyList_Check(obj) || PyTuple_Check(obj)) return true;
  static PyObject* cls = nullptr;
  return isinstance_of_abc(obj, "Sequence", cls);
}

bool is_mapping(PyObject* obj) {
  if (PyDict_Check(obj)) return true;
  static PyObject* cls = nullptr;
  return isinstance_of_abc(obj, "Mapping", cls);
}

PyResult<std::array<std::uint64_t, 3>> extract_count_triple(PyObject* obj) {
  if (!PySequence_Check(obj)) return make_err(PyError::cannot_convert(obj, "Sequence"));
  Py_ssize_t n = PyObject_Size(obj);
  if (n < 0) return make_err(PyError::fetch());
  if (n != 3) return make_err(PyError::value_error(fmt("expected a sequence of length {} (got {})", 3, n)));
  std::array<std::uint64_t, 3> out{};
  for (Py_ssize_t i = 0; i < 3; ++i) {
    PyRef item = ZTRY(owned(PySequence_GetItem(obj, i)));
    out[static_cast<std::size_t>(i)] = ZTRY(uint64_from(item.get()));
  }
  return out;
}

PyResult<std::vector<double>> extract_double_tuple(PyObject* obj, std::size_t want) {
  if (!PySequence_Check(obj)) return make_err(PyError::cannot_convert(obj, "Sequence"));
  Py_ssize_t n = PyObject_Size(obj);
  if (n < 0) return make_err(PyError::fetch());
  if (static_cast<std::size_t>(n) != want)
    return make_err(PyError::value_error(fmt("expected a sequence of length {} (got {})", want, n)));
  std::vector<double> out;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = ZTRY(owned(PySequence_GetItem(obj, i)));
    out.push_back(ZTRY(double_from(item.get())));
  }
  return out;
}

namespace {

std::vector<double> block_values(const ArrayBlock& b) {
  const double* v = static_cast<const double*>(b.data);
  return std::vector<double>(v, v + b.count);
}

}  // namespace

PyResult<std::vector<double>> flatten_floats(PyObject* obj) {
  if (std::optional<ArrayBlock> b = ZTRY(numpy_block(obj, "<f8"))) return block_values(*b);
  std::vector<double> out;
  PyObject* ravel = PyObject_GetAttrString(obj, "ravel");
  if (ravel) {
    PyRef ravel_ref = PyRef::steal(ravel);
    PyObject* flat = PyObject_CallNoArgs(ravel);
    if (flat) {
      PyRef flat_ref = PyRef::steal(flat);
      PyObject* list = PyObject_CallMethod(flat, "tolist", nullptr);
      if (list) {
        PyRef list_ref = PyRef::steal(list);
        ZTRY(flatten_recursive(list, out, 0));
        return out;
      }
    }
  }
  // Not an array: only "no such method" and "cannot do that" are expected here.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError) && !PyErr_ExceptionMatches(PyExc_TypeError))
    return make_err(PyError::fetch());
  PyErr_Clear();
  ZTRY(flatten_recursive(obj, out, 0));
  return out;
}

PyResult<ShapedValues> flatten_shaped(PyObject* obj) {
  ShapedValues s;
  if (std::optional<ArrayBlock> b = ZTRY(numpy_block(obj, "<f8"))) {
    s.values = block_values(*b);
    s.shape = b->shape;
    return s;
  }
  PyRef source = PyRef::borrow(obj);
  // NumPy arrays (and anything with both shape and tolist) come in as nested lists.
  if (PyObject_HasAttrString(obj, "shape") && PyObject_HasAttrString(obj, "tolist")) {
    PyObject* list = PyObject_CallMethod(obj, "tolist", nullptr);
    if (list) {
      source = PyRef::steal(list);
    } else {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError) && !PyErr_ExceptionMatches(PyExc_TypeError))
        return make_err(PyError::fetch());
      PyErr_Clear();
    }
  }
  ZTRY(flatten_shaped_recursive(source.get(), s.values, s.shape, s.ragged, 0));
  return s;
}

PyResult<std::vector<Vec3>> flat_to_vec3(const std::vector<double>& flat) {
  if (flat.size() % 3 != 0)
    return make_err(PyError::value_error(fmt("flat vector length {} is not a multiple of 3", flat.size())));
  std::vector<Vec3> out(flat.size() / 3);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = {flat[3 * i], flat[3 * i + 1], flat[3 * i + 2]};
  return out;
}

// ---- NumPy ----

PyResult<PyRef> numpy() { return import_module("numpy"); }

PyResult<std::optional<ArrayBlock>> numpy_block(PyObject* obj, std::string_view typestr) {
  // Lists and tuples, the common generic inputs, never import anything.
  if (PyList_Check(obj) || PyTuple_Check(obj) || PyFloat_Check(obj) || PyLong_Check(obj)) return std::nullopt;
  PyRef np = ZTRY(numpy());
  PyRef ndarray = ZTRY(get_attr(np.get(), "ndarray"));
  if (reinterpret_cast<PyObject*>(Py_TYPE(obj)) != ndarray.get()) return std::nullopt;
  PyRef iface = ZTRY(get_attr(obj, "__array_interface__"));
  if (!PyDict_Check(iface.get())) return std::nullopt;
  PyObject* type = PyDict_GetItemString(iface.get(), "typestr");      // borrowed
  PyObject* strides = PyDict_GetItemString(iface.get(), "strides");   // None: C-contiguous
  PyObject* shape = PyDict_GetItemString(iface.get(), "shape");
  PyObject* data = PyDict_GetItemString(iface.get(), "data");
  if (!type || !strides || !shape || !data || strides != Py_None || !PyTuple_Check(shape) || !PyTuple_Check(data) ||
      PyTuple_Size(data) < 1)
    return std::nullopt;
  auto text = text_from(type);
  if (!text) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (*text != typestr) return std::nullopt;
  ArrayBlock b;
  b.count = 1;
  const Py_ssize_t ndim = PyTuple_Size(shape);
  if (ndim < 1) return std::nullopt;
  for (Py_ssize_t k = 0; k < ndim; ++k) {
    const Py_ssize_t d = PyLong_AsSsize_t(PyTuple_GetItem(shape, k));
    if (d < 0) {
      PyErr_Clear();
      return std::nullopt;
    }
    if (d == 0) return std::nullopt;  // empty arrays keep the generic route's shapes
    b.shape.push_back(static_cast<std::size_t>(d));
    b.count *= static_cast<std::size_t>(d);
  }
  b.data = PyLong_AsVoidPtr(PyTuple_GetItem(data, 0));
  if (!b.data) {
    PyErr_Clear();
    return std::nullopt;
  }
  b.owner = PyRef::borrow(obj);
  return std::optional<ArrayBlock>(std::move(b));
}

PyResult<std::vector<double>> FromPy<std::vector<double>>::from(PyObject* o) {
  if (std::optional<ArrayBlock> b = ZTRY(numpy_block(o, "<f8")); b && b->shape.size() == 1) {
    const double* v = static_cast<const double*>(b->data);
    return std::vector<double>(v, v + b->count);
  }
  std::vector<double> out;
  Py_ssize_t n = PyObject_Size(o);
  if (n < 0) PyErr_Clear();
  else out.reserve(static_cast<std::size_t>(n));
  ZTRY(for_each_item(o, [&](PyObject* item) -> PyResult<Unit> {
    out.push_back(ZTRY(double_from(item)));
    return unit;
  }));
  return out;
}

namespace {

PyResult<PyRef> shape_tuple(const std::vector<std::size_t>& shape) {
  PyRef t = ZTRY(owned(PyTuple_New(static_cast<Py_ssize_t>(shape.size()))));
  for (std::size_t i = 0; i < shape.size(); ++i) {
    PyRef d = ZTRY(make_uint(shape[i]));
    PyTuple_SetItem(t.get(), static_cast<Py_ssize_t>(i), d.release());
  }
  return t;
}

}  // namespace

PyResult<NumpyOut> numpy_empty(const std::vector<std::size_t>& shape, const char* dtype) {
  PyRef np = ZTRY(numpy());
  PyRef s = ZTRY(shape_tuple(shape));
  PyRef dt = ZTRY(make_str(dtype));
  NumpyOut out{ZTRY(call_method(np.get(), "empty", {s.get(), dt.get()})), nullptr};
  PyRef iface = ZTRY(get_attr(out.array.get(), "__array_interface__"));
  PyObject* d = PyDict_Check(iface.get()) ? PyDict_GetItemString(iface.get(), "data") : nullptr;
  out.data = (d && PyTuple_Check(d) && PyTuple_Size(d) >= 1) ? PyLong_AsVoidPtr(PyTuple_GetItem(d, 0)) : nullptr;
  if (!out.data) {
    if (PyErr_Occurred()) return make_err(PyError::fetch());
    // NumPy may hand out a null pointer for an array without elements.
    std::size_t count = 1;
    for (std::size_t k : shape) count *= k;
    if (count != 0) return make_err(PyError::type_error("numpy.empty returned an array without a data pointer"));
  }
  return out;
}

PyResult<PyRef> numpy_from_bytes(const void* data, std::size_t bytes, const std::vector<std::size_t>& shape,
                                 const char* dtype) {
  NumpyOut out = ZTRY(numpy_empty(shape, dtype));
  if (bytes != 0) std::memcpy(out.data, data, bytes);
  return std::move(out.array);
}

PyResult<PyRef> f64_vec_to_array1d(const std::vector<double>& v) {
  return numpy_from_bytes(v.data(), v.size() * sizeof(double), {v.size()}, "float64");
}

PyResult<PyRef> vec3_list_to_array(const std::vector<Vec3>& v) {
  return numpy_from_bytes(v.empty() ? nullptr : v[0].data(), v.size() * sizeof(Vec3), {v.size(), 3}, "float64");
}

PyResult<PyRef> cell_to_array(const std::optional<Mat3>& cell) {
  Mat3 m{};
  if (cell) m = *cell;
  return numpy_from_bytes(m[0].data(), 9 * sizeof(double), {3, 3}, "float64");
}

PyResult<PyRef> pbc_to_array(const Pbc& pbc) {
  const std::uint8_t flags[3] = {std::uint8_t(pbc[0]), std::uint8_t(pbc[1]), std::uint8_t(pbc[2])};
  return numpy_from_bytes(flags, 3, {3}, "bool");
}

PyResult<PyRef> i64_vec_to_array(const std::vector<std::int64_t>& v) {
  return numpy_from_bytes(v.data(), v.size() * sizeof(std::int64_t), {v.size()}, "int64");
}

PyResult<PyRef> f64_vec_to_array(const std::vector<double>& v, const std::vector<std::size_t>& shape) {
  std::size_t count = 1;
  for (std::size_t d : shape) count *= d;
  if (count != v.size())
    return make_err(PyError::value_error(fmt("cannot reshape array of size {} into an array of {} elements", v.size(), count)));
  return numpy_from_bytes(v.data(), v.size() * sizeof(double), shape, "float64");
}

PyResult<PyRef> complex_vec_to_array(const std::vector<std::array<double, 2>>& v, const std::vector<std::size_t>& shape) {
  std::size_t count = 1;
  for (std::size_t d : shape) count *= d;
  if (count != v.size())
    return make_err(PyError::value_error(fmt("cannot reshape array of size {} into an array of {} elements", v.size(), count)));
  return numpy_from_bytes(v.data(), v.size() * sizeof(v[0]), shape, "complex128");
}

PyResult<PyRef> as_array_with_dtype(PyObject* obj, const char* dtype) {
  PyRef np = ZTRY(numpy());
  PyRef dt = ZTRY(make_str(dtype));
  return call_method(np.get(), "asarray", {obj, dt.get()});
}

PyResult<PyRef> float64_matrix(const std::vector<double>& values, std::size_t rows, std::size_t cols) {
  auto want = checked_mul(rows, cols);
  if (!want || *want != values.size())
    return make_err(PyError::value_error(fmt("expected {} values for a ({}, {}) array, got {}",
                                             want ? *want : std::size_t(0), rows, cols, values.size())));
  return numpy_from_bytes(values.data(), values.size() * sizeof(double), {rows, cols}, "float64");
}

PyResult<PyRef> list_of_str(const std::vector<std::string>& v) {
  PyRef list = ZTRY(owned(PyList_New(static_cast<Py_ssize_t>(v.size()))));
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyRef s = ZTRY(make_str(v[i]));
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), s.release());
  }
  return list;
}

// ---- Atoms inputs ----

PyResult<std::uint8_t> strict_symbol(const std::string& text) {
  auto e = element_from_symbol(text);
  if (!e || element_symbol(*e) != text) return make_err(PyError::value_error(fmt("unknown chemical symbol {}", text)));
  return e->atomic_number();
}

namespace {

PyResult<std::string> symbol_of_number(std::uint64_t z) {
  if (z == 0) return std::string("X");
  if (z > kElementCount) return make_err(PyError::value_error(fmt("unknown atomic number {}", z)));
  return std::string(symbol_of_atomic_number(static_cast<std::uint8_t>(z)));
}

// Formula text expanded into one symbol per atom, or the calculator error that explains why not.
CalcResult<std::vector<std::string>> expand_formula(const std::string& text) {
  ChemicalFormula f = ZTRY(parse_formula(text));
  if (!f.runs) return make_err(CalcError::invalid_input(fmt("formula '{}' cannot be expanded into an integer atom sequence", text)));
  std::uint64_t total = 0;
  for (const FormulaRun& run : *f.runs) {
    auto sum = checked_add(total, run.count);
    if (!sum) return make_err(CalcError::invalid_input(fmt("formula '{}' is too large", text)));
    total = *sum;
  }
  // A list of that many texts must be possible to allocate at all.
  if (total > std::vector<std::string>().max_size() || total > (std::uint64_t{1} << 40))
    return make_err(CalcError::invalid_input(fmt("formula '{}' is too large", text)));
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(total));
  for (const FormulaRun& run : *f.runs) {
    if (run.symbol != "X") {
      auto e = element_from_symbol(run.symbol);
      if (!e) return make_err(CalcError(e.error()));
    }
    for (std::uint64_t k = 0; k < run.count; ++k) out.push_back(run.symbol);
  }
  return out;
}

// uint64 conversion where failing means "not an integer": the error is dropped then.
PyResult<std::optional<std::uint64_t>> try_uint64(PyObject* obj) {
  auto r = uint64_from(obj);
  if (r) return std::optional<std::uint64_t>(*r);
  r.error().restore();
  if (!is_conversion_error()) return make_err(PyError::fetch());
  PyErr_Clear();
  return std::optional<std::uint64_t>();
}

}  // namespace

PyResult<std::vector<std::string>> convert_symbols(PyObject* obj) {
  if (!obj || obj == Py_None) return std::vector<std::string>();
  if (PyUnicode_Check(obj)) {
    std::string text = ZTRY(text_from(obj));
    if (text == "X") return std::vector<std::string>{"X"};
    if (strict_symbol(text)) return std::vector<std::string>{text};
    auto expanded = expand_formula(text);
    if (!expanded) return make_err(PyError::value_error(fmt("cannot parse formula {}: {}", text, expanded.error().display())));
    return std::move(expanded).value();
  }
  auto z = ZTRY(try_uint64(obj));
  if (z) return std::vector<std::string>{ZTRY(symbol_of_number(*z))};
  if (!is_sequence(obj)) return make_err(PyError::type_error("symbols must be a formula string, number, or sequence"));
  Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) return make_err(PyError::fetch());
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = ZTRY(owned(PySequence_GetItem(obj, i)));
    if (PyUnicode_Check(item.get())) {
      std::string text = ZTRY(text_from(item.get()));
      if (text != "X") ZTRY(strict_symbol(text));
      out.push_back(std::move(text));
      continue;
    }
    auto iz = ZTRY(try_uint64(item.get()));
    if (iz) {
      out.push_back(ZTRY(symbol_of_number(*iz)));
      continue;
    }
    auto shown = str_of(item.get());
    std::string text;
    if (shown) {
      text = std::move(shown).value();
    } else {
      shown.error().restore();
      PyErr_WriteUnraisable(item.get());
      text = fmt("<unprintable {} object>", type_name(item.get()));
    }
    return make_err(PyError::value_error(fmt("cannot interpret symbol {}", text)));
  }
  return out;
}

PyResult<std::vector<double>> convert_positions(PyObject* obj, std::size_t n) {
  ShapedValues s = ZTRY(flatten_shaped(obj));
  if (s.values.size() != 3 * n)
    return make_err(PyError::value_error(fmt("positions must have shape ({}, 3), got {} values", n, s.values.size())));
  bool rows = s.shape.size() == 2 && s.shape[0] == n && s.shape[1] == 3;
  bool flat = s.shape.size() == 1 && s.shape[0] == 3 * n;
  if (s.ragged || !(rows || flat || n == 0))
    return make_err(PyError::value_error(fmt("positions must have shape ({}, 3), got {}", n, shape_text(s))));
  return std::move(s.values);
}

PyResult<std::optional<ArrayBlock>> positions_block(PyObject* obj, std::size_t n) {
  std::optional<ArrayBlock> b = ZTRY(numpy_block(obj, "<f8"));
  const bool rows = b && b->shape.size() == 2 && b->shape[0] == n && b->shape[1] == 3;
  const bool flat = b && b->shape.size() == 1 && b->shape[0] == 3 * n;
  if (!rows && !flat) return std::optional<ArrayBlock>();
  return b;
}

PyResult<std::vector<Vec3>> convert_positions_scaled(PyObject* obj, std::size_t n, double factor) {
  std::vector<Vec3> out(n);
  if (std::optional<ArrayBlock> b = ZTRY(positions_block(obj, n))) {
    const double* v = static_cast<const double*>(b->data);
    for (std::size_t i = 0; i < n; ++i)
      for (int k = 0; k < 3; ++k) out[i][k] = v[3 * i + k] * factor;
    return out;
  }
  std::vector<double> values = ZTRY(convert_positions(obj, n));
  for (std::size_t i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k) out[i][k] = values[3 * i + k] * factor;
  return out;
}

PyResult<std::array<double, 9>> convert_cell(PyObject* obj) {
  ShapedValues s = ZTRY(flatten_shaped(obj));
  std::size_t m = s.values.size();
  std::array<double, 9> out{};
  if (!s.ragged && s.shape.size() == 1 && m == 3) {
    out[0] = s.values[0];
    out[4] = s.values[1];
    out[8] = s.values[2];
    return out;
  }
  if (!s.ragged && ((s.shape.size() == 1 && m == 9) || (s.shape.size() == 2 && s.shape[0] == 3 && s.shape[1] == 3))) {
    std::copy(s.values.begin(), s.values.end(), out.begin());
    return out;
  }
  // Three rows, one of which is not three values long.
  if (!s.shape.empty() && s.shape[0] == 3 && is_sequence(obj)) {
    for (Py_ssize_t i = 0; i < 3; ++i) {
      PyRef row = ZTRY(owned(PySequence_GetItem(obj, i)));
      ShapedValues r = ZTRY(flatten_shaped(row.get()));
      if (r.values.size() != 3 || r.ragged || r.shape.size() != 1)
        return make_err(PyError::value_error(fmt("cell must be 3 lengths or a 3x3 matrix, got bad row length {}", r.values.size())));
    }
  }
  return make_err(PyError::value_error(fmt("cell must be 3 lengths or a 3x3 matrix, got {} values", m)));
}

namespace {

// A flag by the flag rule, or nothing when the object is not one.
PyResult<std::optional<bool>> try_flag(PyObject* obj) {
  auto f = flag_from(obj);
  if (f) return std::optional<bool>(*f);
  f.error().restore();
  if (!is_conversion_error()) return make_err(PyError::fetch());
  PyErr_Clear();
  return std::optional<bool>();
}

}  // namespace

PyResult<Pbc> convert_pbc(PyObject* obj) {
  auto single = ZTRY(try_flag(obj));
  if (single) return Pbc{*single, *single, *single};
  PyRef value = PyRef::borrow(obj);
  PyObject* listed = PyObject_CallMethod(obj, "tolist", nullptr);
  if (listed) {
    value = PyRef::steal(listed);
  } else {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError) && !PyErr_ExceptionMatches(PyExc_TypeError))
      return make_err(PyError::fetch());
    PyErr_Clear();
  }
  if (!is_sequence(value.get())) return make_err(PyError::type_error("pbc must be a bool or a sequence of 3 bools"));
  Py_ssize_t n = PySequence_Size(value.get());
  if (n < 0) return make_err(PyError::fetch());
  if (n != 3) return make_err(PyError::value_error(fmt("pbc must be a single bool or 3 bools, got {}", n)));
  Pbc out{};
  for (Py_ssize_t i = 0; i < 3; ++i) {
    PyRef item = ZTRY(owned(PySequence_GetItem(value.get(), i)));
    auto f = ZTRY(try_flag(item.get()));
    if (f) {
      out[static_cast<std::size_t>(i)] = *f;
      continue;
    }
    int t = PyObject_IsTrue(item.get());
    if (t < 0) return make_err(PyError::fetch());
    out[static_cast<std::size_t>(i)] = t == 1;
  }
  return out;
}

}  // namespace zephra::py
