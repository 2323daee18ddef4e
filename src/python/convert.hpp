// Conversions between Python values and native values shared by every binding file: sequence
// and mapping tests, array-likes flattened to doubles, NumPy arrays built from native lists, and
// the Atoms inputs (symbols, positions, cell, pbc). NumPy is reached only through its Python-level
// functions; every array handed out owns new memory.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <cstdint>
#include <string>
#include <vector>

#include "binding.hpp"
#include "zephra/core/vec3.hpp"

namespace zephra::py {

// list/tuple (or subclass), else isinstance of collections.abc.Sequence. A raising isinstance
// is reported through the unraisable hook and answers false.
bool is_sequence(PyObject* obj);
// dict (or subclass), else isinstance of collections.abc.Mapping; same error handling.
bool is_mapping(PyObject* obj);

// Three unsigned counts from a sequence of length 3 ("expected a sequence of length 3 (got {})").
PyResult<std::array<std::uint64_t, 3>> extract_count_triple(PyObject* obj);
// A sequence of exactly `n` doubles ("expected a sequence of length {} (got {})").
PyResult<std::vector<double>> extract_double_tuple(PyObject* obj, std::size_t n);

// ---- array-likes to doubles ----
// ravel().tolist() when the object offers them, then every number in row-major order; any
// nesting is accepted. TypeError "expected a float array-like" for anything else.
PyResult<std::vector<double>> flatten_floats(PyObject* obj);

// Values with the shape they came in; `ragged` when the nesting is irregular.
struct ShapedValues {
  std::vector<double> values;
  std::vector<std::size_t> shape;
  bool ragged = false;
};
PyResult<ShapedValues> flatten_shaped(PyObject* obj);

// "flat vector length {} is not a multiple of 3".
PyResult<std::vector<Vec3>> flat_to_vec3(const std::vector<double>& flat);

// ---- NumPy arrays read and written as one block ----
// A C-contiguous NumPy array in native byte order whose element type is `typestr` ("<f8",
// "<i8", "|b1"), with at least one dimension and no empty one: its data pointer (valid while
// `owner` is held) and shape. Anything else (lists, other dtypes, strided, Fortran-ordered or
// empty arrays, subclasses) gives nullopt and goes through the generic route, whose results
// the block route reproduces exactly.
struct ArrayBlock {
  PyRef owner;
  const void* data = nullptr;
  std::vector<std::size_t> shape;
  std::size_t count = 0;  // number of elements
};
PyResult<std::optional<ArrayBlock>> numpy_block(PyObject* obj, std::string_view typestr);
// A new, uninitialised NumPy array of the given shape and dtype and its data pointer (valid while
// `array` is held), for conversions that write their results straight into it.
struct NumpyOut {
  PyRef array;
  void* data = nullptr;
};
PyResult<NumpyOut> numpy_empty(const std::vector<std::size_t>& shape, const char* dtype);
// A new NumPy array of the given shape and dtype ("float64", "int64", "bool", "complex128")
// filled with one copy of `bytes` bytes from `data`.
PyResult<PyRef> numpy_from_bytes(const void* data, std::size_t bytes, const std::vector<std::size_t>& shape,
                                 const char* dtype);

// ---- native lists to NumPy ----
PyResult<PyRef> numpy();
PyResult<PyRef> f64_vec_to_array1d(const std::vector<double>& v);
PyResult<PyRef> vec3_list_to_array(const std::vector<Vec3>& v);
PyResult<PyRef> cell_to_array(const std::optional<Mat3>& cell);
PyResult<PyRef> pbc_to_array(const Pbc& pbc);
PyResult<PyRef> i64_vec_to_array(const std::vector<std::int64_t>& v);
PyResult<PyRef> f64_vec_to_array(const std::vector<double>& v, const std::vector<std::size_t>& shape);
// Complex values as (real, imaginary) pairs.
PyResult<PyRef> complex_vec_to_array(const std::vector<std::array<double, 2>>& v, const std::vector<std::size_t>& shape);
// numpy.asarray(obj, dtype): may return obj itself.
PyResult<PyRef> as_array_with_dtype(PyObject* obj, const char* dtype);
// "expected {} values for a ({}, {}) array, got {}" before NumPy is touched.
PyResult<PyRef> float64_matrix(const std::vector<double>& values, std::size_t rows, std::size_t cols);
PyResult<PyRef> list_of_str(const std::vector<std::string>& v);

// ---- Atoms inputs ----
// Formula text, atomic number, or sequence of symbols and numbers; "X" is the dummy atom.
PyResult<std::vector<std::string>> convert_symbols(PyObject* obj);
// Atomic number when `text` is an element symbol spelled exactly as the table spells it;
// ValueError "unknown chemical symbol {}" otherwise.
PyResult<std::uint8_t> strict_symbol(const std::string& text);
// 3n values as (n, 3) rows or a flat list; ragged or wrongly shaped input is refused.
PyResult<std::vector<double>> convert_positions(PyObject* obj, std::size_t n);
// The block of a contiguous float64 array of shape (n, 3) or (3n,), else nullopt.
PyResult<std::optional<ArrayBlock>> positions_block(PyObject* obj, std::size_t n);
// convert_positions with every value multiplied by `factor`, as rows; a contiguous float64 array
// is read and scaled in one pass.
PyResult<std::vector<Vec3>> convert_positions_scaled(PyObject* obj, std::size_t n, double factor);
// 3 lengths (diagonal), 9 values or a 3 × 3 matrix, row-major (rows are cell vectors).
PyResult<std::array<double, 9>> convert_cell(PyObject* obj);
// One flag or three.
PyResult<Pbc> convert_pbc(PyObject* obj);

}  // namespace zephra::py
