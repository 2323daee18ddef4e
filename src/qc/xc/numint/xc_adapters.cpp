// Adapters between density rows on grid points and the native XC library: the PBE-family
// exchange and correlation terms summed point by point, and the effective potential rows that
// the Vxc products consume (grid weights not yet applied).
#include "zephra/qc/xc/numint.hpp"
#include "zephra/support/format.hpp"

namespace zephra::qc {
namespace {

EngineError invalid(std::string m) { return EngineError::invalid_input(std::move(m)); }

xc::NativeXcFunctional exchange_term(PbeFamilyXc v) {
  return static_cast<xc::NativeXcFunctional>(4 + 2 * static_cast<int>(v));
}
xc::NativeXcFunctional correlation_term(PbeFamilyXc v) {
  static constexpr std::uint8_t kIds[3] = {5, 7, 5};
  return static_cast<xc::NativeXcFunctional>(kIds[static_cast<int>(v)]);
}

struct TwoTerms {
  xc::NativeXcOutput x, c;
};

GridResult<TwoTerms> eval_terms(PbeFamilyXc v, unsigned spin, const PbeXcContext& ctx, std::size_t n) {
  const xc::NativeXcInput in{ctx.rho, n, std::span<const double>(ctx.sigma), std::nullopt};
  auto x = xc::eval_native_xc(exchange_term(v), spin, 1, in);
  if (!x) return make_err(xc::xc_error_to_message(x.error()));
  auto c = xc::eval_native_xc(correlation_term(v), spin, 1, in);
  if (!c) return make_err(xc::xc_error_to_message(c.error()));
  return TwoTerms{std::move(*x), std::move(*c)};
}

}  // namespace

const char* pbe_family_xc_name(PbeFamilyXc v) {
  switch (v) {
    case PbeFamilyXc::PbeSol:
      return "PBESOL";
    case PbeFamilyXc::RevPbe:
      return "REVPBE";
    default:
      return "PBE";
  }
}

std::string SemilocalFunctional::debug() const {
  if (is_mgga()) return "R2scanMgga";
  static constexpr const char* kNames[3] = {"Pbe", "PbeSol", "RevPbe"};
  return fmt("PbeGga({})", kNames[code < 3 ? code : 0]);
}

GridResult<XcRowsResult> eval_pbe_rks(PbeXcContext& ctx, const xc::DensityRows& rho) {
  if (rho.nvar != 4)
    return make_err(invalid(fmt("qc PBE RKS GGA expects rho shape (4, ngrids), got ({}, {})", rho.nvar, rho.ngrids)));
  const std::size_t n = rho.ngrids;
  ctx.rho.clear();
  ctx.sigma.clear();
  ctx.rho.reserve(n);
  ctx.sigma.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    ctx.rho.push_back(rho(0, i));
    ctx.sigma.push_back(rho(1, i) * rho(1, i) + rho(2, i) * rho(2, i) + rho(3, i) * rho(3, i));
  }
  const TwoTerms t = ZTRY(eval_terms(ctx.variant, 0, ctx, n));
  if (t.x.exc.size() != n || t.c.exc.size() != n || t.x.vxc.size() != 2 * n || t.c.vxc.size() != 2 * n)
    return make_err(invalid(fmt(
        "qc XC PBE/RKS returned lengths exc_x/exc_c/vrho_x/vrho_c/vsigma_x/vsigma_c = {}/{}/{}/{}/{}/{}, expected {}",
        t.x.exc.size(), t.c.exc.size(), t.x.vxc.size(), t.c.vxc.size(), t.x.vxc.size(), t.c.vxc.size(), n)));
  XcRowsResult r;
  r.exc.resize(n);
  r.vxc = xc::XcTable{2, n, std::vector<double>(2 * n)};
  for (std::size_t i = 0; i < n; ++i) {
    r.exc[i] = t.x.exc[i] + t.c.exc[i];
    r.vxc.at(0, i) = t.x.vxc[2 * i] + t.c.vxc[2 * i];
    r.vxc.at(1, i) = t.x.vxc[2 * i + 1] + t.c.vxc[2 * i + 1];
  }
  return r;
}

GridResult<XcRowsResult> eval_pbe_uks(PbeXcContext& ctx, const xc::DensityRows& a, const xc::DensityRows& b) {
  if (a.nvar != 4 || b.nvar != 4 || a.ngrids != b.ngrids)
    return make_err(invalid(fmt("qc PBE UKS GGA expects alpha/beta rho shapes (4, ngrids), got ({}, {})/({}, {})",
                                a.nvar, a.ngrids, b.nvar, b.ngrids)));
  const std::size_t n = a.ngrids;
  ctx.rho.clear();
  ctx.sigma.clear();
  ctx.rho.reserve(2 * n);
  ctx.sigma.reserve(3 * n);
  for (std::size_t i = 0; i < n; ++i) {
    ctx.rho.push_back(a(0, i));
    ctx.rho.push_back(b(0, i));
    double aa = 0.0, ab = 0.0, bb = 0.0;
    for (std::size_t c = 1; c < 4; ++c) {
      aa += a(c, i) * a(c, i);
      ab += a(c, i) * b(c, i);
      bb += b(c, i) * b(c, i);
    }
    ctx.sigma.push_back(aa);
    ctx.sigma.push_back(ab);
    ctx.sigma.push_back(bb);
  }
  const TwoTerms t = ZTRY(eval_terms(ctx.variant, 1, ctx, n));
  if (t.x.exc.size() != n || t.c.exc.size() != n || t.x.vxc.size() != 5 * n || t.c.vxc.size() != 5 * n)
    return make_err(invalid(fmt("qc XC PBE/UKS returned lengths exc_x/exc_c/vrho_x/vrho_c/vsigma_x/vsigma_c = "
                                "{}/{}/{}/{}/{}/{}, expected {}/{}/{}/{}/{}/{}",
                                t.x.exc.size(), t.c.exc.size(), t.x.vxc.size(), t.c.vxc.size(), t.x.vxc.size(),
                                t.c.vxc.size(), n, n, 2 * n, 2 * n, 3 * n, 3 * n)));
  XcRowsResult r;
  r.exc.resize(n);
  r.vxc = xc::XcTable{5, n, std::vector<double>(5 * n)};
  for (std::size_t i = 0; i < n; ++i) {
    r.exc[i] = t.x.exc[i] + t.c.exc[i];
    for (std::size_t k = 0; k < 5; ++k) r.vxc.at(k, i) = t.x.vxc[5 * i + k] + t.c.vxc[5 * i + k];
  }
  return r;
}

GridResult<std::size_t> eval_xc_eff_rks_gga(std::size_t rho_rows, std::size_t n, std::size_t exc_len,
                                            std::size_t vxc_rows, std::size_t vxc_cols) {
  if (n == 0 || rho_rows < 4)
    return make_err(invalid(fmt(
        "qc eval_xc_eff RKS GGA rho shape ({}, {}) requires at least 4 components and positive grid count", rho_rows, n)));
  if (exc_len != n) return make_err(invalid(fmt("qc eval_xc_eff RKS GGA exc length {}, expected {}", exc_len, n)));
  if (vxc_rows != 2 || vxc_cols != n)
    return make_err(
        invalid(fmt("qc eval_xc_eff RKS GGA raw Vxc shape ({}, {}), expected (2, {})", vxc_rows, vxc_cols, n)));
  return n;
}

GridResult<XcRowsResult> transform_vxc_gga_uks(const xc::DensityRows& a, const xc::DensityRows& b,
                                               std::span<const double> exc, const xc::XcTable& vxc) {
  const std::size_t n = a.ngrids;
  if (n == 0 || a.nvar < 4)
    return make_err(invalid(fmt(
        "qc eval_xc_eff UKS GGA alpha rho shape ({}, {}) requires at least 4 components and positive grid count",
        a.nvar, n)));
  if (b.nvar != a.nvar || b.ngrids != n)
    return make_err(
        invalid(fmt("qc eval_xc_eff UKS GGA beta rho shape ({}, {}), expected ({}, {})", b.nvar, b.ngrids, a.nvar, n)));
  if (exc.size() != n) return make_err(invalid(fmt("qc eval_xc_eff UKS GGA exc length {}, expected {}", exc.size(), n)));
  if (vxc.rows != 5 || vxc.ngrids != n)
    return make_err(
        invalid(fmt("qc eval_xc_eff UKS GGA raw Vxc shape ({}, {}), expected (5, {})", vxc.rows, vxc.ngrids, n)));
  XcRowsResult r;
  r.exc.assign(exc.begin(), exc.end());
  r.vxc = xc::XcTable{8, n, std::vector<double>(8 * n, 0.0)};
  for (std::size_t i = 0; i < n; ++i) {
    const double aa2 = 2.0 * vxc.at(2, i), ab = vxc.at(3, i), bb2 = 2.0 * vxc.at(4, i);
    r.vxc.at(0, i) = vxc.at(0, i);
    r.vxc.at(4, i) = vxc.at(1, i);
    for (std::size_t c = 1; c < 4; ++c) {
      r.vxc.at(c, i) = aa2 * a(c, i) + ab * b(c, i);
      r.vxc.at(4 + c, i) = ab * a(c, i) + bb2 * b(c, i);
    }
  }
  return r;
}

}  // namespace zephra::qc
