// Evaluation of whole XC codes on density arrays: parse, build rho/sigma/tau, evaluate each
// native term and add it with its weight into one derivative table.
#include <algorithm>
#include <array>
#include <optional>

#include "zephra/qc/xc/xc_front.hpp"
#include "zephra/support/format.hpp"

namespace zephra::qc::xc {

namespace {

constexpr const char* kNativeSuffix = " in the native C++ XC library";

std::optional<NativeXcFunctional> native_term(std::uint32_t id) {
  using F = NativeXcFunctional;
  switch (id) {
    case 1: return F::LdaX;
    case 7: return F::LdaCVwn;
    case 30: return F::LdaCVwn3;
    case 8: return F::LdaCVwnRpa;
    case 101: return F::GgaXPbe;
    case 102: return F::GgaXRevPbe;
    case 106: return F::GgaXB88;
    case 116: return F::GgaXPbeSol;
    case 117: return F::GgaXRpbe;
    case 130: return F::GgaCPbe;
    case 131: return F::GgaCLyp;
    case 132: return F::GgaCP86;
    case 133: return F::GgaCPbeSol;
    default: return std::nullopt;
  }
}

XcTable zero_table(std::size_t rows, std::size_t ngrids) { return XcTable{rows, ngrids, std::vector<double>(rows * ngrids, 0.0)}; }

// rho, sigma (and tau) of a density array, contiguous: per point (a, b) and (aa, ab, bb) for
// an open shell. rows: the view's per-spin row index of rho (0); tau_row < 0 for none.
struct Variables {
  std::vector<double> rho, sigma, tau;
};

Variables build_variables(const XcArrayView& d, bool spin, std::size_t ngrids, bool gradient, int tau_row) {
  Variables v;
  auto x = [&](std::size_t s, std::size_t c, std::size_t g) { return spin ? d.at(s, c, g) : d.at(c, g); };
  const std::size_t ns = spin ? 2 : 1;
  v.rho.resize(ngrids * ns);
  if (gradient) v.sigma.resize(ngrids * (spin ? 3 : 1));
  if (tau_row >= 0) v.tau.resize(ngrids * ns);
  for (std::size_t g = 0; g < ngrids; ++g) {
    for (std::size_t s = 0; s < ns; ++s) {
      v.rho[ns * g + s] = x(s, 0, g);
      if (tau_row >= 0) v.tau[ns * g + s] = x(s, static_cast<std::size_t>(tau_row), g);
    }
    if (!gradient) continue;
    if (!spin) {
      v.sigma[g] = x(0, 1, g) * x(0, 1, g) + x(0, 2, g) * x(0, 2, g) + x(0, 3, g) * x(0, 3, g);
    } else {
      double aa = 0, ab = 0, bb = 0;
      for (std::size_t c = 1; c <= 3; ++c) {
        aa += x(0, c, g) * x(0, c, g);
        ab += x(0, c, g) * x(1, c, g);
        bb += x(1, c, g) * x(1, c, g);
      }
      v.sigma[3 * g] = aa;
      v.sigma[3 * g + 1] = ab;
      v.sigma[3 * g + 2] = bb;
    }
  }
  return v;
}

XcCodeResult<NativeXcOutput> eval_lda_xc_term(const XcTerm& t, std::size_t nspin, unsigned order, std::size_t ngrids,
                                              const std::vector<double>& rho) {
  const auto f = native_term(t.id);
  if (!f) {
    return make_err(EngineError::unsupported(
        fmt("qc dft.xc.eval_xc LDA term '{}' id={} needs a C++ implementation or LDA bridge", t.name, t.id)));
  }
  auto r = eval_native_xc(*f, nspin == 1 ? 0 : 1, order, NativeXcInput{rho, ngrids, std::nullopt, std::nullopt});
  if (!r) return make_err(xc_error_to_message(r.error()));
  const std::size_t nf = order < 2 ? 0 : ngrids * (nspin == 2 ? 3 : 1);
  if (r->exc.size() != ngrids || r->vxc.size() != ngrids * nspin || r->fxc.size() != nf) {
    return make_err(EngineError::invalid_input(
        fmt("qc C++ LDA functional '{}' id={} returned exc/vrho/fxc lengths {}/{}/{} for ngrids={}, spin={}, deriv={}",
            t.name, t.id, r->exc.size(), r->vxc.size(), r->fxc.size(), ngrids, nspin, order)));
  }
  return std::move(r).value();
}

// One term of a GGA code, in the GGA layout: vxc 2 or 5 per point, fxc 3 or 15 per point (or
// none at order 1); an LDA term fills the rho slots and leaves the sigma slots zero.
XcCodeResult<NativeXcOutput> eval_gga_xc_term(const XcTerm& t, bool spin, unsigned order, std::size_t ngrids,
                                              const Variables& v) {
  const std::size_t nspin = spin ? 2 : 1;
  const auto f = native_term(t.id);
  if (f && is_lda_functional(*f)) {
    auto r = eval_lda_xc_term(t, nspin, order, ngrids, v.rho);
    if (!r) return r;
    const std::size_t k1 = spin ? 5 : 2, k2 = spin ? 15 : 3, l2 = spin ? 3 : 1;
    NativeXcOutput out;
    out.exc = std::move(r->exc);
    out.vxc.assign(ngrids * k1, 0.0);
    if (order == 2) out.fxc.assign(ngrids * k2, 0.0);
    for (std::size_t g = 0; g < ngrids; ++g) {
      for (std::size_t s = 0; s < nspin; ++s) out.vxc[k1 * g + s] = r->vxc[nspin * g + s];
      if (order == 2) {
        for (std::size_t k = 0; k < l2; ++k) out.fxc[k2 * g + k] = r->fxc[l2 * g + k];
      }
    }
    return out;
  }
  if (!f) {
    return make_err(EngineError::unsupported(
        fmt("qc dft.xc.eval_xc GGA term '{}' id={} is not translated{}", t.name, t.id, kNativeSuffix)));
  }
  auto r = eval_native_xc(*f, spin ? 1 : 0, order, NativeXcInput{v.rho, ngrids, std::span<const double>(v.sigma), std::nullopt});
  if (!r) return make_err(xc_error_to_message(r.error()));
  if (r->exc.size() != ngrids || r->vxc.size() != v.rho.size() + v.sigma.size()) {
    return make_err(EngineError::invalid_input(
        fmt("qc C++ GGA functional '{}' id={} returned exc/vxc lengths {}/{}/{} for ngrids={}, spin={}", t.name, t.id,
            r->exc.size(), r->vxc.size(), r->vxc.size(), ngrids, nspin)));
  }
  return std::move(r).value();
}

// Adds weight x (exc, vxc, fxc) of one term into a table whose rows after exc hold the k1
// first and k2 second derivatives of each point.
void add_term(XcTable& table, double w, const NativeXcOutput& o, std::size_t k1, std::size_t k2) {
  for (std::size_t g = 0; g < table.ngrids; ++g) {
    table.at(0, g) += w * o.exc[g];
    for (std::size_t k = 0; k < k1; ++k) table.at(1 + k, g) += w * o.vxc[k1 * g + k];
    if (table.rows > 1 + k1) {
      for (std::size_t k = 0; k < k2; ++k) table.at(1 + k1 + k, g) += w * o.fxc[k2 * g + k];
    }
  }
}

}  // namespace

XcArrayView XcArrayView::contiguous(const double* data, std::vector<std::size_t> shape) {
  XcArrayView v{data, std::move(shape), {}};
  v.strides.assign(v.shape.size(), 1);
  for (std::size_t i = v.shape.size(); i-- > 1;) {
    v.strides[i - 1] = v.strides[i] * static_cast<std::ptrdiff_t>(v.shape[i]);
  }
  return v;
}

std::string format_shape(const std::vector<std::size_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

XcArray drop_laplacian_row(const XcArrayView& rho) {
  const auto& sh = rho.shape;
  XcArray out;
  const bool two = sh.size() == 2 && sh[0] == 6;
  const bool three = sh.size() == 3 && sh[1] == 6;
  out.shape = sh;
  if (two) out.shape[0] = 5;
  if (three) out.shape[1] = 5;
  std::size_t total = 1;
  for (std::size_t d : out.shape) total *= d;
  out.data.reserve(total);
  // Copy element by element in row-major order of the result, skipping row 4 of the source.
  std::vector<std::size_t> idx(out.shape.size(), 0);
  for (std::size_t e = 0; e < total; ++e) {
    std::ptrdiff_t off = 0;
    for (std::size_t a = 0; a < idx.size(); ++a) {
      std::size_t i = idx[a];
      if (((two && a == 0) || (three && a == 1)) && i >= 4) ++i;
      off += static_cast<std::ptrdiff_t>(i) * rho.strides[a];
    }
    out.data.push_back(rho.data[off]);
    for (std::size_t a = idx.size(); a-- > 0;) {
      if (++idx[a] < out.shape[a]) break;
      idx[a] = 0;
    }
  }
  return out;
}

XcCodeResult<XcTable> eval_xc_lda(std::string_view code, const XcArrayView& rho, bool spin, unsigned order) {
  auto parsed = parse_xc(code);
  if (!parsed) return make_err(std::move(parsed).error());
  for (const XcTerm& t : *parsed) {
    if (!is_lda_term_id(t.id)) {
      return make_err(EngineError::invalid_input(fmt("qc dft.xc.eval_xc LDA path received non-LDA functional {}", code)));
    }
  }
  const auto& sh = rho.shape;
  const bool ok = spin ? (sh.size() == 3 && sh[0] == 2 && sh[1] >= 1) : (sh.size() == 2 && sh[0] >= 1);
  if (!ok) {
    return make_err(EngineError::invalid_input(
        spin ? fmt("qc dft.xc.eval_xc LDA spin=1 expects rho shape (2, 1, ngrids), got {}", format_shape(sh))
             : fmt("qc dft.xc.eval_xc LDA spin=0 expects rho shape (1, ngrids), got {}", format_shape(sh))));
  }
  const std::size_t ngrids = sh.back();
  const std::size_t nspin = spin ? 2 : 1;
  const Variables v = build_variables(rho, spin, ngrids, false, -1);
  const std::size_t k2 = spin ? 3 : 1;
  XcTable table = zero_table(order == 1 ? 1 + nspin : 1 + nspin + k2, ngrids);
  for (const XcTerm& t : *parsed) {
    auto r = eval_lda_xc_term(t, nspin, order, ngrids, v.rho);
    if (!r) return make_err(std::move(r).error());
    add_term(table, t.weight, *r, nspin, k2);
  }
  return table;
}

XcCodeResult<XcTable> eval_xc_gga(std::string_view code, const XcArrayView& rho, bool spin, unsigned order) {
  auto parsed = parse_xc(code);
  if (!parsed) {
    const std::string n = normalize_xc_code(code);
    const char* full = n == "WB97" ? "HYB_GGA_XC_WB97"
                       : n == "HSE06" ? "HYB_GGA_XC_HSE06"
                       : (n == "CAMB3LYP" || n == "CAM_B3LYP") ? "HYB_GGA_XC_CAM_B3LYP"
                                                                : nullptr;
    if (full) {
      return make_err(EngineError::unsupported(
          fmt("qc dft.xc.eval_xc hybrid/RSH functional {} ({}) is not translated{}", code, full, kNativeSuffix)));
    }
    return make_err(std::move(parsed).error());
  }
  const auto& sh = rho.shape;
  const bool ok = spin ? (sh.size() == 3 && sh[0] == 2 && sh[1] == 4) : (sh.size() == 2 && sh[0] == 4);
  if (!ok) {
    return make_err(EngineError::invalid_input(
        spin ? fmt("qc dft.xc.eval_xc GGA spin=1 expects rho shape (2, 4, ngrids), got {}", format_shape(sh))
             : fmt("qc dft.xc.eval_xc GGA spin=0 expects rho shape (4, ngrids), got {}", format_shape(sh))));
  }
  const std::size_t ngrids = sh.back();
  const unsigned o = order == 1 ? 1 : 2;  // every other order is served as order 2
  const Variables v = build_variables(rho, spin, ngrids, true, -1);
  const std::size_t k1 = spin ? 5 : 2, k2 = spin ? 15 : 3;
  XcTable table = zero_table(o == 1 ? 1 + k1 : 1 + k1 + k2, ngrids);
  for (const XcTerm& t : *parsed) {
    auto r = eval_gga_xc_term(t, spin, o, ngrids, v);
    if (!r) return make_err(std::move(r).error());
    add_term(table, t.weight, *r, k1, k2);
  }
  return table;
}

XcCodeResult<XcTable> eval_r2scan_raw_rks(const XcArrayView& rho, unsigned order) {
  const XcArray d = drop_laplacian_row(rho);
  if (d.shape.size() != 2 || d.shape[0] < 5) {
    return make_err(EngineError::invalid_input(
        fmt("qc xc r2SCAN RKS MGGA expects rho shape (5, ngrids), got {}", format_shape(d.shape))));
  }
  const std::size_t ngrids = d.shape[1];
  const Variables v = build_variables(d.view(), false, ngrids, true, 4);
  auto t = eval_r2scan_xc_table_unpolarized(v.rho, v.sigma, v.tau, ngrids, order);
  if (!t) return make_err(xc_error_to_message(t.error()));
  return std::move(t).value();
}

XcCodeResult<XcTable> eval_r2scan_raw_uks(const XcArrayView& rho, unsigned order) {
  const XcArray d = drop_laplacian_row(rho);
  if (d.shape.size() != 3 || d.shape[0] != 2 || d.shape[1] < 5) {
    return make_err(EngineError::invalid_input(
        fmt("qc xc r2SCAN UKS MGGA expects rho shape (2, 5, ngrids), got {}", format_shape(d.shape))));
  }
  const std::size_t ngrids = d.shape[2];
  const Variables v = build_variables(d.view(), true, ngrids, true, 4);
  auto t = eval_r2scan_xc_table_polarized(v.rho, v.sigma, v.tau, ngrids, order);
  if (!t) return make_err(xc_error_to_message(t.error()));
  return std::move(t).value();
}

XcCodeResult<XcTable> eval_xc_mgga(std::string_view code, const XcArrayView& rho, bool spin, unsigned order) {
  auto family = xc_type(code);
  if (!family) return make_err(std::move(family).error());
  if (*family != "MGGA") {
    return make_err(EngineError::unsupported(fmt("qc dft.xc._eval_xc raw path currently translated for MGGA, got {}", code)));
  }
  const std::string n = normalize_xc_code(code);
  if (n == "R2SCAN" || n == "MGGA_X_R2SCAN,MGGA_C_R2SCAN") {
    return spin ? eval_r2scan_raw_uks(rho, order) : eval_r2scan_raw_rks(rho, order);
  }
  return make_err(EngineError::unsupported(fmt("qc dft.xc._eval_xc MGGA functional {} requires a translated backend", code)));
}

std::span<double> grow_zeroed_scratch(std::vector<double>& scratch, std::size_t n) {
  if (scratch.size() < n) scratch.resize(n, 0.0);
  return std::span<double>(scratch.data(), n);
}

}  // namespace zephra::qc::xc
