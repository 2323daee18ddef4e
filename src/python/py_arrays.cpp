// ArraysDict: the per-atom arrays of one atoms record as a Python mapping ("tags" and every
// site array). Reads copy into new NumPy arrays; writes replace a whole array after conversion
// and checks, so a failure leaves the record unchanged.
#include <variant>

#include "classes.hpp"
#include "convert.hpp"
#include "py_atoms.hpp"
#include "zephra/support/format.hpp"

namespace zephra::py {

namespace {

PyResult<PyRef> int_list(const std::vector<std::int64_t>& v) {
  PyRef list = ZTRY(owned(PyList_New(static_cast<Py_ssize_t>(v.size()))));
  for (std::size_t i = 0; i < v.size(); ++i) PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), ZTRY(make_int(v[i])).release());
  return list;
}
PyResult<PyRef> float_list(const std::vector<double>& v) {
  PyRef list = ZTRY(owned(PyList_New(static_cast<Py_ssize_t>(v.size()))));
  for (std::size_t i = 0; i < v.size(); ++i) PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), ZTRY(make_float(v[i])).release());
  return list;
}
PyResult<PyRef> flag_list(const std::vector<std::uint8_t>& v) {
  PyRef list = ZTRY(owned(PyList_New(static_cast<Py_ssize_t>(v.size()))));
  for (std::size_t i = 0; i < v.size(); ++i) PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), make_bool(v[i] != 0).release());
  return list;
}
PyResult<PyRef> one(const std::vector<std::int64_t>& v) { return int_list(v); }
PyResult<PyRef> one(const std::vector<double>& v) { return float_list(v); }
PyResult<PyRef> one(const std::vector<std::uint8_t>& v) { return flag_list(v); }
PyResult<PyRef> one(const std::vector<std::string>& v) { return list_of_str(v); }
PyResult<PyRef> one(const Vec3& v) { return float_list({v[0], v[1], v[2]}); }

template <class Row>
PyResult<PyRef> rows(const std::vector<Row>& v) {
  PyRef list = ZTRY(owned(PyList_New(static_cast<Py_ssize_t>(v.size()))));
  for (std::size_t i = 0; i < v.size(); ++i) PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), ZTRY(one(v[i])).release());
  return list;
}

// numpy.array(list) with NumPy choosing the dtype; an array without rows reads back as float64.
// Numbers, flags and 3-vectors (the dtype NumPy would choose is known) are copied as one block.
PyResult<PyRef> site_array_to_numpy(const SiteArray& array) {
  PyResult<PyRef> block = std::visit(
      [](const auto& values) -> PyResult<PyRef> {
        using V = std::decay_t<decltype(values)>;
        const std::size_t n = values.size();
        if (n == 0) return PyRef();
        if constexpr (std::is_same_v<V, std::vector<std::int64_t>>)
          return numpy_from_bytes(values.data(), n * sizeof(std::int64_t), {n}, "int64");
        else if constexpr (std::is_same_v<V, std::vector<double>>)
          return numpy_from_bytes(values.data(), n * sizeof(double), {n}, "float64");
        else if constexpr (std::is_same_v<V, std::vector<std::uint8_t>>)
          return numpy_from_bytes(values.data(), n, {n}, "bool");
        else if constexpr (std::is_same_v<V, std::vector<Vec3>>)
          return numpy_from_bytes(values[0].data(), n * sizeof(Vec3), {n, 3}, "float64");
        else return PyRef();
      },
      array.values());
  if (!block) return block;
  if (*block) return block;
  PyRef list = ZTRY(std::visit(
      [](const auto& values) -> PyResult<PyRef> {
        using V = std::decay_t<decltype(values)>;
        if constexpr (std::is_same_v<V, std::vector<std::int64_t>> || std::is_same_v<V, std::vector<double>> ||
                      std::is_same_v<V, std::vector<std::uint8_t>> || std::is_same_v<V, std::vector<std::string>>)
          return one(values);
        else return rows(values);
      },
      array.values()));
  PyRef np = ZTRY(numpy());
  return call_method(np.get(), "array", {list.get()});
}

PyResult<std::string> name_arg(PyObject* name) {
  auto s = text_from(name);
  if (!s) return make_err(argument_error("name", std::move(s).error()));
  return s;
}

PyResult<PyRef> read_entry(const ArraysDictRecord& self, const std::string& name) {
  std::optional<SiteArray> copy;
  PyRef tags;
  {
    SharedGuard g = ZTRY(borrow_shared(self.native->flag));
    const NativeAtoms& a = self.native->atoms;
    if (name == "tags") {
      std::vector<std::int64_t> t(a.tags.begin(), a.tags.end());
      tags = ZTRY(i64_vec_to_array(t));
    } else {
      auto it = a.site_arrays.find(name);
      if (it == a.site_arrays.end()) return make_err(PyError::key_error(name));
      copy = it->second;
    }
  }
  if (tags) return tags;
  return site_array_to_numpy(*copy);
}

PyResult<PyRef> arrays_getitem(const ArraysDictRecord& self, PyObject* key) {
  std::string name = ZTRY(name_arg(key));
  return read_entry(self, name);
}

PyResult<PyRef> arrays_get(const ArraysDictRecord& self, std::string name, PyObject* fallback) {
  bool present;
  {
    SharedGuard g = ZTRY(borrow_shared(self.native->flag));
    present = name == "tags" || self.native->atoms.site_arrays.count(name) != 0;
  }
  if (!present) return PyRef::borrow(fallback ? fallback : Py_None);
  return read_entry(self, name);
}

PyResult<bool> arrays_contains(const ArraysDictRecord& self, PyObject* key) {
  std::string name = ZTRY(name_arg(key));
  SharedGuard g = ZTRY(borrow_shared(self.native->flag));
  return name == "tags" || self.native->atoms.site_arrays.count(name) != 0;
}

PyResult<std::size_t> arrays_len(const ArraysDictRecord& self) {
  SharedGuard g = ZTRY(borrow_shared(self.native->flag));
  return self.native->atoms.site_arrays.size() + 1;
}

PyResult<PyRef> as_dict(const ArraysDictRecord& self) {
  SiteArrayMap arrays;
  PyRef tags;
  {
    SharedGuard g = ZTRY(borrow_shared(self.native->flag));
    arrays = self.native->atoms.site_arrays;
    std::vector<std::int64_t> t(self.native->atoms.tags.begin(), self.native->atoms.tags.end());
    tags = ZTRY(i64_vec_to_array(t));
  }
  PyRef dict = ZTRY(owned(PyDict_New()));
  ZTRY(status(PyDict_SetItemString(dict.get(), "tags", tags.get())));
  for (const auto& [name, array] : arrays) {
    PyRef v = ZTRY(site_array_to_numpy(array));
    PyRef k = ZTRY(make_str(name));
    ZTRY(status(PyDict_SetItem(dict.get(), k.get(), v.get())));
  }
  return dict;
}

PyResult<PyRef> arrays_keys(const ArraysDictRecord& self) {
  PyRef d = ZTRY(as_dict(self));
  return call_method(d.get(), "keys", {});
}
PyResult<PyRef> arrays_items(const ArraysDictRecord& self) {
  PyRef d = ZTRY(as_dict(self));
  return call_method(d.get(), "items", {});
}
PyResult<PyRef> arrays_values(const ArraysDictRecord& self) {
  PyRef d = ZTRY(as_dict(self));
  return call_method(d.get(), "values", {});
}

// Contiguous float64, int64 and bool arrays of one or two dimensions, copied as one block into the
// site array the item-by-item route below builds from them.
PyResult<std::optional<SiteArray>> site_array_from_block(PyObject* array) {
  auto rows_of = [](const auto* v, const ArrayBlock& b) {
    using T = std::decay_t<decltype(*v)>;
    std::vector<std::vector<T>> out(b.shape[0]);
    for (std::size_t i = 0; i < b.shape[0]; ++i) out[i].assign(v + i * b.shape[1], v + (i + 1) * b.shape[1]);
    return out;
  };
  if (std::optional<ArrayBlock> b = ZTRY(numpy_block(array, "<f8"))) {
    const double* v = static_cast<const double*>(b->data);
    if (b->shape.size() == 1) return std::optional<SiteArray>(SiteArray::real(std::vector<double>(v, v + b->count)));
    return std::optional<SiteArray>(SiteArray::real_vector(rows_of(v, *b)));
  }
  if (std::optional<ArrayBlock> b = ZTRY(numpy_block(array, "<i8"))) {
    const std::int64_t* v = static_cast<const std::int64_t*>(b->data);
    if (b->shape.size() == 1) return std::optional<SiteArray>(SiteArray::integer(std::vector<std::int64_t>(v, v + b->count)));
    return std::optional<SiteArray>(SiteArray::integer_vector(rows_of(v, *b)));
  }
  if (std::optional<ArrayBlock> b = ZTRY(numpy_block(array, "|b1"))) {
    // NumPy stores each bool as one byte holding 0 or 1.
    const std::uint8_t* v = static_cast<const std::uint8_t*>(b->data);
    if (b->shape.size() == 1) return std::optional<SiteArray>(SiteArray::boolean(std::vector<std::uint8_t>(v, v + b->count)));
    return std::optional<SiteArray>(SiteArray::bool_vector(rows_of(v, *b)));
  }
  return std::optional<SiteArray>();
}

// A NumPy array of one or two dimensions turned into a site array by its dtype kind.
PyResult<SiteArray> site_array_from(const std::string& name, PyObject* value) {
  PyRef np = ZTRY(numpy());
  PyRef array = ZTRY(call_method(np.get(), "asarray", {value}));
  PyRef shape = ZTRY(get_attr(array.get(), "shape"));
  Py_ssize_t ndim = PyObject_Size(shape.get());
  if (ndim < 0) return make_err(PyError::fetch());
  if (ndim != 1 && ndim != 2)
    return make_err(PyError::value_error(fmt("array {} must be one- or two-dimensional", quote(name))));
  if (std::optional<SiteArray> fast = ZTRY(site_array_from_block(array.get()))) return std::move(*fast);
  PyRef list = ZTRY(call_method(array.get(), "tolist", {}));
  PyRef dtype = ZTRY(get_attr(array.get(), "dtype"));
  PyRef kind_obj = ZTRY(get_attr(dtype.get(), "kind"));
  std::string kind = ZTRY(text_from(kind_obj.get()));
  bool two = ndim == 2;
  if (kind == "b") {
    if (two) {
      auto v = ZTRY(FromPy<std::vector<std::vector<bool>>>::from(list.get()));
      std::vector<std::vector<std::uint8_t>> out;
      for (auto& row : v) out.emplace_back(row.begin(), row.end());
      return SiteArray::bool_vector(std::move(out));
    }
    auto v = ZTRY(FromPy<std::vector<bool>>::from(list.get()));
    return SiteArray::boolean(std::vector<std::uint8_t>(v.begin(), v.end()));
  }
  if (kind == "S" || kind == "U") {
    if (two) return SiteArray::text_vector(ZTRY(FromPy<std::vector<std::vector<std::string>>>::from(list.get())));
    return SiteArray::text(ZTRY(FromPy<std::vector<std::string>>::from(list.get())));
  }
  if (kind == "f") {
    if (two) return SiteArray::real_vector(ZTRY(FromPy<std::vector<std::vector<double>>>::from(list.get())));
    return SiteArray::real(ZTRY(FromPy<std::vector<double>>::from(list.get())));
  }
  if (kind == "i" || kind == "u") {
    if (two) return SiteArray::integer_vector(ZTRY(FromPy<std::vector<std::vector<std::int64_t>>>::from(list.get())));
    return SiteArray::integer(ZTRY(FromPy<std::vector<std::int64_t>>::from(list.get())));
  }
  return make_err(PyError::type_error(fmt("array {} has unsupported dtype kind {}", quote(name), quote(kind))));
}

// Tags must be Python integers within 32 bits.
PyResult<std::vector<std::int32_t>> tags_from(PyObject* value) {
  PyRef np = ZTRY(numpy());
  PyRef array = ZTRY(call_method(np.get(), "asarray", {value}));
  PyRef list = ZTRY(call_method(array.get(), "tolist", {}));
  ZTRY(check_list_source(list.get()));
  std::vector<std::int32_t> out;
  PyRef it = ZTRY(owned(PyObject_GetIter(list.get())));
  while (PyObject* item = PyIter_Next(it.get())) {
    PyRef hold = PyRef::steal(item);
    if (!PyLong_Check(item)) return make_err(PyError::cannot_convert(item, "PyInt"));
    long long v = PyLong_AsLongLong(item);
    if (v == -1 && PyErr_Occurred()) return make_err(PyError::fetch());
    if (v < INT32_MIN || v > INT32_MAX)
      return make_err(PyError::make(PyExc_OverflowError, "out of range integral type conversion attempted"));
    out.push_back(static_cast<std::int32_t>(v));
  }
  if (PyErr_Occurred()) return make_err(PyError::fetch());
  return out;
}

PyResult<Unit> arrays_setitem(const ArraysDictRecord& self, PyObject* key, PyObject* value) {
  std::string name = ZTRY(name_arg(key));
  if (!value) {
    if (name == "tags") return make_err(PyError::key_error("tags"));
    ExclusiveGuard g = ZTRY(borrow_exclusive(self.native->flag));
    if (self.native->atoms.site_arrays.erase(name) == 0) return make_err(PyError::key_error(name));
    return unit;
  }
  if (name == "tags") {
    std::vector<std::int32_t> tags = ZTRY(tags_from(value));
    ExclusiveGuard g = ZTRY(borrow_exclusive(self.native->flag));
    ZTRY(self.native->atoms.set_tags(std::move(tags)));
    return unit;
  }
  SiteArray array = ZTRY(site_array_from(name, value));
  ExclusiveGuard g = ZTRY(borrow_exclusive(self.native->flag));
  NativeAtoms& a = self.native->atoms;
  ZTRY(validate_site_array_name(name));
  ZTRY(check_site_array_length(name, array.len(), a.atom_count()));
  ZTRY(check_site_array_rows(name, array));
  a.site_arrays.insert_or_assign(name, std::move(array));
  return unit;
}

}  // namespace

ClassDef define_arrays_dict() {
  ClassBuilder<ArraysDictRecord> c;
  c.subscript<&arrays_getitem>();
  c.ass_subscript<&arrays_setitem>();
  c.contains<&arrays_contains>();
  c.length<&arrays_len>();
  c.method<&arrays_keys>("keys($self)");
  c.method<&arrays_items>("items($self)");
  c.method<&arrays_values>("values($self)");
  c.method<&arrays_get>("get($self, name, default=None)");
  return c.build();
}

}  // namespace zephra::py
