// The LDA and GGA family drivers: admit each point, floor it, seed the dual-number variables,
// evaluate the term and store the energy per particle with the derivatives of the energy
// density n * eps. Points run one after the other on the calling thread.
#include <algorithm>
#include <cmath>

#include "xc_kernels.hpp"
#include "zephra/qc/xc/functional.hpp"

namespace zephra::qc::xc {

namespace {

using namespace kernels;

constexpr double kDensityThreshold = 1e-15;
constexpr double kSigmaFloor = 1.0000000000000052e-40;  // 1e-15^(8/3) in doubles

// fmax: a NaN sigma takes the floor.
// Stores exc and the derivatives of e = n eps; pairs lists the second-derivative index pairs.
template <class T, std::size_t K1, std::size_t K2>
void store_point(const T& e, double n, std::size_t g, NativeXcOutput& out,
                 const std::array<std::array<int, 2>, K2>& pairs) {
  out.exc[g] = e.v / n;
  for (std::size_t i = 0; i < K1; ++i) out.vxc[K1 * g + i] = e.d1(static_cast<int>(i));
  if constexpr (T::kSecond) {
    for (std::size_t k = 0; k < K2; ++k) out.fxc[K2 * g + k] = e.d2(pairs[k][0], pairs[k][1]);
  }
}

constexpr std::array<std::array<int, 2>, 1> kPairs1{{{0, 0}}};
constexpr std::array<std::array<int, 2>, 3> kPairs2{{{0, 0}, {0, 1}, {1, 1}}};
constexpr std::array<std::array<int, 2>, 15> kPairs5{{{0, 0}, {0, 1}, {1, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 2}, {1, 3},
                                                      {1, 4}, {2, 2}, {2, 3}, {2, 4}, {3, 3}, {3, 4}, {4, 4}}};

NativeXcOutput zeroed_output(std::size_t ngrids, std::size_t k1, std::size_t k2, unsigned order) {
  NativeXcOutput out;
  out.exc.assign(ngrids, 0.0);
  out.vxc.assign(ngrids * k1, 0.0);
  if (order != 1) out.fxc.assign(ngrids * k2, 0.0);
  return out;
}

// ---- LDA ------------------------------------------------------------------------------------

template <class T>
T vwn_f_zeta(const T& opz, const T& omz) {
  return (rpow(opz, 4.0 / 3.0) + rpow(omz, 4.0 / 3.0) - 2.0) / kFZetaDenom;
}

// eps of an LDA term for spin densities (already floored), n their sum.
template <class T>
T lda_eps(NativeXcFunctional f, const T& ra, const T& rb, const T& n, bool polarized) {
  const T rs = kRsFactor / cbrt(n);
  if (f == NativeXcFunctional::LdaX) {
    if (!polarized) {
      if (value_of(n) / 2.0 > kDensityThreshold) return -kExchangeFactor * 2.0 / rs;
      return T(0.0);
    }
    T sum(0.0);
    if (value_of(ra) > kDensityThreshold) sum = sum + rpow(2.0 * ra / n, 4.0 / 3.0);
    if (value_of(rb) > kDensityThreshold) sum = sum + rpow(2.0 * rb / n, 4.0 / 3.0);
    return -kExchangeFactor * sum / rs;
  }
  const bool rpa = f == NativeXcFunctional::LdaCVwnRpa;
  const T p = vwn_fit_eps(rpa ? kVwnRpaP : kVwn5P, rs);
  if (!polarized) return p;
  const T zeta = (ra - rb) / n;
  const T fz = vwn_f_zeta(2.0 * ra / n, 2.0 * rb / n);
  const T z2 = zeta * zeta;
  const T z4 = z2 * z2;
  const T one_minus_z4 = (1.0 + z2) * (1.0 - z2);
  if (rpa) return p + (vwn_fit_eps(kVwnRpaF, rs) - p) * fz;
  const T fm = vwn_fit_eps(kVwn5F, rs);
  if (f == NativeXcFunctional::LdaCVwn) {
    const T a = vwn_fit_eps(kVwn5Alpha, rs);
    return p + a * fz * one_minus_z4 / kFppZero + (fm - p) * fz * z4;
  }
  const T pr = vwn_fit_eps(kVwnRpaP, rs);
  const T fr = vwn_fit_eps(kVwnRpaF, rs);
  const T ar = vwn_fit_eps(kVwnRpaAlpha, rs);
  return p + (fm - p) * (fz * z4 + one_minus_z4 * fz * ar / (kFppZero * (fr - pr)));
}

template <class T1, class T2>
NativeXcOutput run_lda(NativeXcFunctional f, unsigned spin, unsigned order, const NativeXcInput& in) {
  const std::size_t ng = in.ngrids;
  NativeXcOutput out = zeroed_output(ng, spin == 1 ? 2 : 1, spin == 1 ? 3 : 1, order);
  for (std::size_t g = 0; g < ng; ++g) {
    if (spin == 0) {
      const double rho = in.rho[g];
      if (!(rho >= kDensityThreshold)) continue;  // below the threshold or NaN
      const T1 n = T1::variable(std::max(rho, kDensityThreshold), 0);
      const T1 half = n / 2.0;
      const T1 e = n * lda_eps(f, half, half, n, false);
      store_point<T1, 1, 1>(e, n.v, g, out, kPairs1);
    } else {
      const double a = in.rho[2 * g], b = in.rho[2 * g + 1];
      if (!(a + b >= kDensityThreshold)) continue;
      const T2 ra = T2::variable(std::max(a, kDensityThreshold), 0);
      const T2 rb = T2::variable(std::max(b, kDensityThreshold), 1);
      const T2 n = ra + rb;
      const T2 e = n * lda_eps(f, ra, rb, n, true);
      store_point<T2, 2, 3>(e, n.v, g, out, kPairs2);
    }
  }
  return out;
}

// ---- GGA ------------------------------------------------------------------------------------

template <class T>
NativeXcOutput run_gga(std::uint8_t id, unsigned order, const NativeXcInput& in) {
  const std::size_t ng = in.ngrids;
  const std::span<const double> sigma = *in.sigma;
  NativeXcOutput out = zeroed_output(ng, T::kVars, T::kVars == 2 ? 3 : 15, order);
  for (std::size_t g = 0; g < ng; ++g) {
    if constexpr (T::kVars == 2) {
      const double rho = in.rho[g];
      if (!(rho >= kDensityThreshold)) continue;
      const T r = T::variable(std::max(rho, kDensityThreshold), 0);
      const T s = T::variable(std::fmax(sigma[g], kSigmaFloor), 1);
      GgaTermInput<T> rec;
      rec.rs = kRsFactor / cbrt(r);
      rec.zeta = T(0.0);
      rec.opz = T(1.0);
      rec.omz = T(1.0);
      rec.rho_a = r / 2.0;
      rec.rho_b = rec.rho_a;
      rec.xs2_a = (s / 4.0) / rpow(r / 2.0, 8.0 / 3.0);
      rec.xs2_b = rec.xs2_a;
      rec.closed_shell = true;
      rec.xt2 = s / rpow(r, 8.0 / 3.0);
      const T e = r * eval_gga_term(id, rec);
      store_point<T, 2, 3>(e, r.v, g, out, kPairs2);
    } else {
      const double a = in.rho[2 * g], b = in.rho[2 * g + 1];
      if (!(a + b >= kDensityThreshold)) continue;
      const double saa = std::fmax(sigma[3 * g], kSigmaFloor);
      const double sbb = std::fmax(sigma[3 * g + 2], kSigmaFloor);
      const double h = (saa + sbb) / 2.0;
      double sab = sigma[3 * g + 1];
      if (sab < -h) sab = -h;
      if (sab > h) sab = h;
      const T ra = T::variable(std::max(a, kDensityThreshold), 0);
      const T rb = T::variable(std::max(b, kDensityThreshold), 1);
      const T vaa = T::variable(saa, 2);
      const T vab = T::variable(sab, 3);
      const T vbb = T::variable(sbb, 4);
      const T n = ra + rb;
      GgaTermInput<T> rec;
      rec.rs = kRsFactor / cbrt(n);
      rec.zeta = (ra - rb) / n;
      rec.opz = 2.0 * ra / n;
      rec.omz = 2.0 * rb / n;
      rec.rho_a = ra;
      rec.rho_b = rb;
      rec.xs2_a = vaa / rpow(ra, 8.0 / 3.0);
      rec.xs2_b = vbb / rpow(rb, 8.0 / 3.0);
      rec.xt2 = (vaa + 2.0 * vab + vbb) / rpow(n, 8.0 / 3.0);
      const T e = n * eval_gga_term(id, rec);
      store_point<T, 5, 15>(e, n.v, g, out, kPairs5);
    }
  }
  return out;
}

}  // namespace

XcResult<NativeXcOutput> eval_lda_family(NativeXcFunctional functional, unsigned spin, unsigned order,
                                         const NativeXcInput& input) {
  // Direct callers get an error value, never a stop, for a term of another family or a short rho.
  if (!is_lda_functional(functional)) return make_err(XcError(XcError::NotTranslated{functional}));
  if (input.rho.size() < (input.ngrids << spin)) {
    return make_err(XcError(XcError::LengthMismatch{"rho", input.rho.size(), input.ngrids << spin}));
  }
  if (order == 1) return run_lda<FirstOrder1, FirstOrder2>(functional, spin, order, input);
  return run_lda<SecondOrder1, SecondOrder2>(functional, spin, order, input);
}

XcResult<NativeXcOutput> eval_gga_family(NativeXcFunctional functional, unsigned spin, unsigned order,
                                         const NativeXcInput& input) {
  if (!is_gga_functional(functional)) return make_err(XcError(XcError::NotTranslated{functional}));
  if (!input.sigma) return make_err(XcError(XcError::MissingField{"sigma"}));
  if (input.rho.size() < (input.ngrids << spin)) {
    return make_err(XcError(XcError::LengthMismatch{"rho", input.rho.size(), input.ngrids << spin}));
  }
  const std::size_t sigma_needed = input.ngrids * (spin == 1 ? 3 : 1);
  if (input.sigma->size() < sigma_needed) {
    return make_err(XcError(XcError::LengthMismatch{"sigma", input.sigma->size(), sigma_needed}));
  }
  const auto id = static_cast<std::uint8_t>(functional);
  if (spin == 0) {
    return order == 1 ? run_gga<FirstOrder2>(id, order, input) : run_gga<SecondOrder2>(id, order, input);
  }
  return order == 1 ? run_gga<FirstOrder5>(id, order, input) : run_gga<SecondOrder5>(id, order, input);
}

}  // namespace zephra::qc::xc
