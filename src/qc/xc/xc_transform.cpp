// From derivatives with respect to the semilocal variables (rho, sigma, tau) to derivatives
// with respect to the components of the density array, by the chain rule: each variable is at
// most quadratic in the components (sigma = grad rho . grad rho).
#include <algorithm>
#include <cctype>
#include <string>

#include "zephra/qc/xc/xc_front.hpp"
#include "zephra/support/format.hpp"

namespace zephra::qc::xc {

namespace {

// Row lists turning the front's grouped second-derivative order into lexicographic pairs.
const std::vector<std::size_t>& xc_val_rows(const std::string& family, bool spin) {
  static const std::vector<std::size_t> lda0{0, 1, 2}, lda1{0, 1, 2, 3, 4, 5}, gga0{0, 1, 2, 3, 4, 5};
  static const std::vector<std::size_t> gga1{0, 1, 2, 3, 4, 5, 6, 7, 9, 10, 11, 8, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  static const std::vector<std::size_t> mgga0{0, 1, 2, 3, 4, 5, 7, 6, 8, 9};
  static const std::vector<std::size_t> mgga1{0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  11, 12, 13, 23, 24, 10, 14, 15,
                                              16, 25, 26, 17, 18, 19, 27, 28, 20, 21, 29, 30, 22, 31, 32, 33, 34, 35};
  if (family == "LDA") return spin ? lda1 : lda0;
  if (family == "GGA") return spin ? gga1 : gga0;
  return spin ? mgga1 : mgga0;
}

}  // namespace

XcCodeResult<XcTable> eval_xc_val(std::string_view code, const XcArrayView& rho, bool spin) {
  auto family = xc_type(code);
  if (!family) return make_err(std::move(family).error());
  auto table = *family == "LDA"   ? eval_xc_lda(code, rho, spin, 2)
               : *family == "GGA" ? eval_xc_gga(code, rho, spin, 2)
                                  : eval_xc_mgga(code, rho, spin, 2);
  if (!table) return table;
  const auto& rows = xc_val_rows(*family, spin);
  XcTable out{rows.size(), table->ngrids, std::vector<double>(rows.size() * table->ngrids)};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::copy_n(table->data.begin() + static_cast<std::ptrdiff_t>(rows[i] * table->ngrids), table->ngrids,
                out.data.begin() + static_cast<std::ptrdiff_t>(i * table->ngrids));
  }
  return out;
}

XcCodeResult<XcArray> transform_xc(const XcArrayView& rho, const XcTable& xc_val, std::string_view xctype,
                                   unsigned spin, unsigned order) {
  std::string t;
  {
    std::size_t b = 0, e = xctype.size();
    while (b < e && std::isspace(static_cast<unsigned char>(xctype[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(xctype[e - 1]))) --e;
    for (std::size_t i = b; i < e; ++i) t += static_cast<char>(std::toupper(static_cast<unsigned char>(xctype[i])));
  }
  std::size_t nc = 0, nv = 0;  // density components per spin, semilocal variables
  if (t == "HF" || t == "LDA") {
    nc = 1;
    nv = spin ? 2 : 1;
  } else if (t == "GGA") {
    nc = 4;
    nv = spin ? 5 : 2;
  } else if (t == "MGGA") {
    nc = 5;
    nv = spin ? 7 : 3;
  } else {
    return make_err(EngineError::unsupported(fmt("qc xc_deriv unsupported xctype={}, spin={}", xctype, spin)));
  }
  if (order != 1 && order != 2) {
    return make_err(EngineError::unsupported(fmt("qc xc_deriv unsupported order {}", order)));
  }

  // Density shape and the accessor x(s, c, g).
  const auto& sh = rho.shape;
  bool ok = false;
  std::size_t ngrids = 0;
  if (spin == 0) {
    if (nc == 1 && sh.size() == 1) {
      ok = true;
      ngrids = sh[0];
    } else if (sh.size() == 2 && sh[0] >= nc && sh[1] > 0) {
      ok = true;
      ngrids = sh[1];
    }
  } else if (nc == 1 && sh.size() == 2) {
    ok = sh[0] == 2 && sh[1] > 0;
    ngrids = sh[1];
  } else if (sh.size() == 3 && sh[0] == 2 && sh[1] >= nc && sh[2] > 0) {
    ok = true;
    ngrids = sh[2];
  }
  if (!ok) {
    return make_err(EngineError::invalid_input(fmt("{} got rho shape {}, expected qc shape for spin={}, nvar={}",
                                                   "xc_deriv.transform_xc", format_shape(sh), spin, nc)));
  }
  auto x = [&](std::size_t s, std::size_t c, std::size_t g) -> double {
    if (sh.size() == 1) return rho.data[static_cast<std::ptrdiff_t>(g) * rho.strides[0]];
    if (sh.size() == 2) return spin ? rho.at(s, g) : rho.at(c, g);
    return rho.at(s, c, g);
  };

  if (xc_val.ngrids != ngrids) {
    return make_err(EngineError::invalid_input(fmt("xc_deriv.transform_xc expects xc_val shape (n, {}), got {}", ngrids,
                                                   format_shape({xc_val.rows, xc_val.ngrids}))));
  }
  const std::size_t needed = order == 1 ? nv + 1 : (nv + 1) * (nv + 2) / 2;
  if (xc_val.rows < needed) {
    return make_err(EngineError::invalid_input(
        fmt("xc_deriv.transform_xc order {} requires at least {} rows, got {}", order, needed, xc_val.rows)));
  }

  // Derivative stack: e1[i], e2[i][j] (symmetric, filled from the sorted pairs).
  const std::size_t ncomp = spin ? 2 * nc : nc;
  XcArray out;
  if (spin) {
    out.shape = order == 1 ? std::vector<std::size_t>{2, nc, ngrids} : std::vector<std::size_t>{2, nc, 2, nc, ngrids};
  } else {
    out.shape = order == 1 ? std::vector<std::size_t>{nc, ngrids} : std::vector<std::size_t>{nc, nc, ngrids};
  }
  out.data.assign((order == 1 ? ncomp : ncomp * ncomp) * ngrids, 0.0);

  std::vector<double> jac(nv * ncomp), e1(nv), e2(nv * nv);
  for (std::size_t g = 0; g < ngrids; ++g) {
    for (std::size_t i = 0; i < nv; ++i) e1[i] = xc_val.at(1 + i, g);
    if (order == 2) {
      std::size_t row = 1 + nv;
      for (std::size_t i = 0; i < nv; ++i) {
        for (std::size_t j = i; j < nv; ++j, ++row) e2[i * nv + j] = e2[j * nv + i] = xc_val.at(row, g);
      }
    }
    // J_i(p), p = s * nc + c. Variables: rho (per spin), then sigma (1 or 3), then tau.
    std::fill(jac.begin(), jac.end(), 0.0);
    const std::size_t ns = spin ? 2 : 1;
    for (std::size_t s = 0; s < ns; ++s) jac[s * ncomp + s * nc] = 1.0;
    if (nc >= 4) {
      for (std::size_t c = 1; c <= 3; ++c) {
        if (!spin) {
          jac[1 * ncomp + c] = 2.0 * x(0, c, g);
        } else {
          jac[2 * ncomp + c] = 2.0 * x(0, c, g);             // sigma_aa by spin a
          jac[3 * ncomp + c] = x(1, c, g);                   // sigma_ab by spin a
          jac[3 * ncomp + nc + c] = x(0, c, g);              // sigma_ab by spin b
          jac[4 * ncomp + nc + c] = 2.0 * x(1, c, g);        // sigma_bb by spin b
        }
      }
    }
    if (nc == 5) {
      const std::size_t tau0 = spin ? 5 : 2;
      for (std::size_t s = 0; s < ns; ++s) jac[(tau0 + s) * ncomp + s * nc + 4] = 1.0;
    }
    // Second derivatives of the sigma variables: nonzero only for the same Cartesian direction.
    auto hess = [&](std::size_t i, std::size_t p, std::size_t q) -> double {
      const std::size_t sp = p / nc, cp = p % nc, sq = q / nc, cq = q % nc;
      if (nc < 4 || cp != cq || cp == 0 || cp > 3) return 0.0;
      if (!spin) return i == 1 ? 2.0 : 0.0;
      if (i == 2) return sp == 0 && sq == 0 ? 2.0 : 0.0;
      if (i == 4) return sp == 1 && sq == 1 ? 2.0 : 0.0;
      if (i == 3) return sp != sq ? 1.0 : 0.0;
      return 0.0;
    };
    if (order == 1) {
      for (std::size_t p = 0; p < ncomp; ++p) {
        double v = 0.0;
        for (std::size_t i = 0; i < nv; ++i) v += e1[i] * jac[i * ncomp + p];
        out.data[p * ngrids + g] = v;
      }
      continue;
    }
    for (std::size_t p = 0; p < ncomp; ++p) {
      for (std::size_t q = 0; q < ncomp; ++q) {
        double v = 0.0;
        for (std::size_t i = 0; i < nv; ++i) {
          const double jp = jac[i * ncomp + p];
          if (jp != 0.0) {
            for (std::size_t j = 0; j < nv; ++j) v += e2[i * nv + j] * jp * jac[j * ncomp + q];
          }
          v += e1[i] * hess(i, p, q);
        }
        out.data[(p * ncomp + q) * ngrids + g] = v;
      }
    }
  }
  return out;
}

}  // namespace zephra::qc::xc
