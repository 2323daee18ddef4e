// The evaluation front: whole XC codes on density arrays into derivative tables, and the
// transform of functional derivatives into derivatives with respect to the density array.
//
// Density arrays hold, per spin, rho, its three Cartesian derivatives and (meta-GGA) tau, in
// atomic units; tables are (rows, ngrids) with row 0 the energy per particle (Hartree) and then
// the derivatives of the energy density in the layout of functional.hpp.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zephra/qc/xc/functional.hpp"
#include "zephra/qc/xc/xc_code.hpp"

namespace zephra::qc::xc {

// A read-only n-dimensional view of doubles; strides in elements, any sign.
struct XcArrayView {
  const double* data = nullptr;
  std::vector<std::size_t> shape;
  std::vector<std::ptrdiff_t> strides;

  // Row-major contiguous view of a buffer.
  static XcArrayView contiguous(const double* data, std::vector<std::size_t> shape);
  double at(std::size_t i, std::size_t j) const { return data[i * strides[0] + j * strides[1]]; }
  double at(std::size_t i, std::size_t j, std::size_t k) const {
    return data[i * strides[0] + j * strides[1] + k * strides[2]];
  }
};

// An owned row-major n-dimensional array.
struct XcArray {
  std::vector<std::size_t> shape;
  std::vector<double> data;
  XcArrayView view() const { return XcArrayView::contiguous(data.data(), shape); }
};

// "[2, 5, 100]": shapes as messages print them.
std::string format_shape(const std::vector<std::size_t>& shape);

// A (6, n) array loses its Laplacian row 4 and becomes (5, n); likewise a (d0, 6, n) array.
// Any other array comes back as a copy.
XcArray drop_laplacian_row(const XcArrayView& rho);

// LDA codes: (k, ngrids) closed shell or (2, k, ngrids) open shell, row 0 of each read.
XcCodeResult<XcTable> eval_xc_lda(std::string_view code, const XcArrayView& rho, bool spin, unsigned order);
// GGA codes (LDA terms allowed): exactly (4, ngrids) or (2, 4, ngrids).
XcCodeResult<XcTable> eval_xc_gga(std::string_view code, const XcArrayView& rho, bool spin, unsigned order);
// The raw meta-GGA path; r2SCAN only.
XcCodeResult<XcTable> eval_xc_mgga(std::string_view code, const XcArrayView& rho, bool spin, unsigned order);
XcCodeResult<XcTable> eval_r2scan_raw_rks(const XcArrayView& rho, unsigned order);
XcCodeResult<XcTable> eval_r2scan_raw_uks(const XcArrayView& rho, unsigned order);

// Grows the vector with zeros to at least n values (never shrinks); its first n values.
std::span<double> grow_zeroed_scratch(std::vector<double>& scratch, std::size_t n);

// The code evaluated to second order, rows reordered into lexicographic pair order.
XcCodeResult<XcTable> eval_xc_val(std::string_view code, const XcArrayView& rho, bool spin);

// Chain rule from an xc_val table to derivatives with respect to the density components:
// shape (N, ..., ngrids) closed shell or (2, N, 2, N, ..., ngrids) open shell; order 1 or 2.
XcCodeResult<XcArray> transform_xc(const XcArrayView& rho, const XcTable& xc_val, std::string_view xctype,
                                   unsigned spin, unsigned order);

}  // namespace zephra::qc::xc
