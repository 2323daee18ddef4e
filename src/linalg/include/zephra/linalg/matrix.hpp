// Strided two-dimensional views and the owned row-major matrix of the dense algebra layer.
// Entry (i, j) of a view lies at data + i*row_stride + j*col_stride (strides in elements).
#pragma once

#include <complex>
#include <cstddef>
#include <vector>

namespace zephra::linalg {

template <class T>
struct View {
  T* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::ptrdiff_t rs = 0;  // row stride
  std::ptrdiff_t cs = 1;  // column stride

  View() = default;
  View(T* d, std::size_t r, std::size_t c, std::ptrdiff_t row_stride, std::ptrdiff_t col_stride)
      : data(d), rows(r), cols(c), rs(row_stride), cs(col_stride) {}
  // Contiguous row-major r x c.
  View(T* d, std::size_t r, std::size_t c) : data(d), rows(r), cols(c), rs(static_cast<std::ptrdiff_t>(c)), cs(1) {}
  template <class U>
    requires std::is_same_v<const U, T>
  View(const View<U>& o) : data(o.data), rows(o.rows), cols(o.cols), rs(o.rs), cs(o.cs) {}

  T& operator()(std::size_t i, std::size_t j) const {
    return data[static_cast<std::ptrdiff_t>(i) * rs + static_cast<std::ptrdiff_t>(j) * cs];
  }
  T* ptr(std::size_t i, std::size_t j) const {
    return data + static_cast<std::ptrdiff_t>(i) * rs + static_cast<std::ptrdiff_t>(j) * cs;
  }
  View transposed() const { return View(data, cols, rows, cs, rs); }
  View block(std::size_t r0, std::size_t c0, std::size_t nr, std::size_t nc) const {
    return View((nr && nc) ? ptr(r0, c0) : data, nr, nc, rs, cs);
  }
  bool is_row_major_contiguous() const { return cs == 1 && rs == static_cast<std::ptrdiff_t>(cols); }
};

using MatView = View<double>;
using ConstMatView = View<const double>;
using cplx = std::complex<double>;
using CMatView = View<cplx>;
using ConstCMatView = View<const cplx>;

// Owned contiguous row-major matrix.
template <class T>
struct BasicMatrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<T> data;

  BasicMatrix() = default;
  BasicMatrix(std::size_t r, std::size_t c) : rows(r), cols(c), data(r * c, T{}) {}
  T& operator()(std::size_t i, std::size_t j) { return data[i * cols + j]; }
  const T& operator()(std::size_t i, std::size_t j) const { return data[i * cols + j]; }
  View<T> view() { return View<T>(data.data(), rows, cols); }
  View<const T> view() const { return View<const T>(data.data(), rows, cols); }
  View<const T> cview() const { return view(); }
  bool has_shape(std::size_t r, std::size_t c) const { return rows == r && cols == c; }
};

using Matrix = BasicMatrix<double>;
using CMatrix = BasicMatrix<cplx>;

// Gives m the shape r x c; when the shape differs its entries are reset to zero (reusing the
// storage when its capacity suffices), otherwise it keeps its contents.
template <class T>
void resize_scratch_matrix(BasicMatrix<T>& m, std::size_t r, std::size_t c) {
  if (m.rows == r && m.cols == c && m.data.size() == r * c) return;
  m.rows = r;
  m.cols = c;
  m.data.assign(r * c, T{});
}

// Resizes a growable array to n entries; entries added by growth are zero.
template <class T>
void resize_array(std::vector<T>& v, std::size_t n) {
  v.resize(n, T{});
}

}  // namespace zephra::linalg
