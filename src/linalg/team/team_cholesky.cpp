// Cholesky factor, triangular solve and reduction to standard form of the tight-binding
// instance: the shared kernels run with the team's executor and its own product, so no
// platform BLAS is called, and the parallel steps of the reduction become cohorts.
#include <algorithm>
#include <cmath>

#include "zephra/linalg/team.hpp"
#include "zephra/support/format.hpp"

namespace zephra::linalg::team {

LStatus potrf(MatView a) {
  if (a.rows != a.cols) return invalid_input("potrf: matrix must be square");
  const std::size_t n = a.rows;
  // The unblocked column formula U(i, j) = (S(i, j) - sum_k U(k, i) U(k, j)) / U(i, i), every
  // sum taken in increasing k, evaluated by rows: row i is S(i, i..n) less the finished rows
  // k < i. Rows are taken 32 at a time so that each finished row is read once per group;
  // every entry still receives its terms in increasing k, so the bits are the unblocked ones.
  constexpr std::size_t kRows = 32;
  auto subtract_row = [&](std::size_t k, std::size_t i) {
    const double f = a(k, i);
    if (a.cs == 1) {
      double* ri = a.ptr(i, 0);
      const double* rk = a.ptr(k, 0);
      for (std::size_t j = i; j < n; ++j) ri[j] -= f * rk[j];
    } else {
      for (std::size_t j = i; j < n; ++j) a(i, j) -= f * a(k, j);
    }
  };
  for (std::size_t i0 = 0; i0 < n; i0 += kRows) {
    const std::size_t i1 = std::min(n, i0 + kRows);
    for (std::size_t k = 0; k < i0; ++k)
      for (std::size_t i = i0; i < i1; ++i) subtract_row(k, i);
    for (std::size_t i = i0; i < i1; ++i) {
      for (std::size_t k = i0; k < i; ++k) subtract_row(k, i);
      const double d = a(i, i);
      if (!(d > 0.0 && d < INFINITY)) return numerical_error(fmt("potrf: overlap matrix is not SPD at column {}", i));
      const double s = std::sqrt(d);
      a(i, i) = s;
      for (std::size_t j = i + 1; j < n; ++j) a(i, j) = a(i, j) / s;
      for (std::size_t j = 0; j < i; ++j) a(i, j) = 0.0;
    }
  }
  return {};
}

LStatus trsm(ConstMatView u, MatView x, bool transposed, std::optional<std::span<const double>> dinv,
             TeamTrsmScratch& scratch) {
  return linalg::trsm(u, x, transposed, dinv, scratch, serial_executor(), team_product());
}

LStatus DSYEVR_into(MatView a, EigenRange range, TeamDsyevrWorkspace& ws) {
  if (a.rows != a.cols) return invalid_input("DSYEVR: matrix must be square");
  const std::size_t n = a.rows;
  DstemrOutput& out = ws.result;
  out.clear();
  if (n == 0) return {};
  const double anrm = ZTRY(DLANSY(n, a));
  if (!std::isfinite(anrm)) return numerical_error("DSYEVR: matrix has non-finite entries");
  if (n == 1) {
    const double v = a(0, 0);
    const bool take = range.kind == EigenRange::Kind::All ||
                      (range.kind == EigenRange::Kind::Value && range.vl < v && v <= range.vu) ||
                      (range.kind == EigenRange::Kind::Index && range.il == 1 && range.iu == 1);
    resize_scratch_matrix(out.z, 1, take ? 1 : 0);
    if (take) {
      out.w.push_back(v);
      out.z(0, 0) = 1.0;
      out.m = 1;
    }
    return {};
  }
  constexpr double rmin = 0x1p-485, rmax = 0x1p485;
  double sigma = 1.0;
  if (anrm > 0.0 && anrm < rmin)
    sigma = rmin / anrm;
  else if (anrm > rmax)
    sigma = rmax / anrm;
  if (sigma != 1.0) ZTRY_VOID(dlascl(a, sigma));
  resize_array(ws.d, n);
  resize_array(ws.e, n - 1);
  resize_array(ws.tau, n - 1);
  const std::span<double> d(ws.d), e(ws.e);
  ZTRY_VOID(DSYTRD(a, d, e, ws.tau, ws.reduction));
  if (range.kind == EigenRange::Kind::Value && sigma != 1.0) {
    range.vl *= sigma;
    range.vu *= sigma;
  }
  ZTRY_VOID(DSTEMR_into(d, e, range, ws.dstemr, out));
  resize_array(ws.back_work, std::max<std::size_t>(out.m, 1) * 64 + 4160);
  if (out.m > 0) ZTRY_VOID(DORMTR(n, out.m, a, ws.tau, out.z.view(), ws.back_work, ws.reflectors));
  if (sigma != 1.0) DSCAL(out.m, 1.0 / sigma, out.w.data());
  return {};
}

namespace {
SelectedEigenpairs copy_of_result(const TeamDsyevrWorkspace& ws) {
  SelectedEigenpairs res;
  res.w = ws.result.w;
  res.z = ws.result.z;
  return res;
}
}  // namespace

LResult<SelectedEigenpairs> DSYEVR(MatView a, EigenRange range, TeamDsyevrWorkspace& ws) {
  ZTRY_VOID(DSYEVR_into(a, range, ws));
  return copy_of_result(ws);
}

LStatus dsygst_into(MatView a, ConstMatView b, std::span<const double> dinv, TeamTrsmScratch& scratch,
                    TeamDsyevrWorkspace& ws, EigenRange range) {
  if (a.rows != a.cols || b.rows != b.cols) return invalid_input("dsygst: input matrices must be square");
  if (a.rows != b.rows) return invalid_input("dsygst: matrix dimensions mismatch");
  // Blocks of 32 (one diagonal block below n = 33); the block solves use the serial
  // triangular solve with the workspace's scratch.
  ZTRY_VOID(linalg::dsygst(a, b, ws.standard_form, team_executor(), team_product()));
  ZTRY_VOID(DSYEVR_into(a, range, ws));
  return team::trsm(b, ws.result.z.view(), false, dinv, scratch);
}

LResult<SelectedEigenpairs> dsygst(MatView a, ConstMatView b, std::span<const double> dinv, TeamTrsmScratch& scratch,
                                   TeamDsyevrWorkspace& ws, EigenRange range) {
  ZTRY_VOID(dsygst_into(a, b, dinv, scratch, ws, range));
  return copy_of_result(ws);
}

}  // namespace zephra::linalg::team
