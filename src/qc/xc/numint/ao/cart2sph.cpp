// Cartesian-to-spherical transforms of AO rows: real solid harmonics r^l Y_lm expanded in the
// Cartesian monomials of degree l, Y_lm normalised on the unit sphere without the Condon-Shortley
// sign. With the shell factor sqrt(4 pi / (2l+1)) they give unit-normalised spherical functions.
#include <cmath>
#include <limits>

#include "zephra/qc/integrals/integrals.hpp"
#include "zephra/qc/xc/ao_values.hpp"
#include "zephra/support/format.hpp"

namespace zephra::qc {
namespace {

EngineError invalid(std::string m) { return EngineError::invalid_input(std::move(m)); }

std::size_t ncart_of(std::uint32_t l) { return static_cast<std::size_t>(l + 1) * (l + 2) / 2; }

struct SphTerm {
  std::uint32_t cart;
  double coef;
};

// The nonzero terms of every row of degree 2, 3 and 4, in Cartesian order, taken once from the
// integral library's coefficient matrices (the same rows: xy of d is 1.0925484305920792).
struct SparseRows {
  std::array<std::vector<std::vector<SphTerm>>, 5> rows;
  SparseRows() {
    for (std::uint32_t l = 2; l <= 4; ++l) {
      const auto m = cart2sph_coefficients(l);
      const std::size_t nc = ncart_of(l);
      rows[l].resize(2 * l + 1);
      for (std::size_t r = 0; r < 2 * l + 1; ++r)
        for (std::size_t k = 0; k < nc; ++k)
          if (m[r * nc + k] != 0.0) rows[l][r].push_back({static_cast<std::uint32_t>(k), m[r * nc + k]});
    }
  }
};

const SparseRows& sparse_rows() {
  static const SparseRows rows;
  return rows;
}

std::size_t saturating_mul(std::size_t a, std::size_t b) {
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return std::numeric_limits<std::size_t>::max();
  return a * b;
}

std::size_t saturating_add(std::size_t a, std::size_t b) {
  return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

}  // namespace

std::vector<std::array<std::uint32_t, 3>> cart_component_powers(std::uint32_t l) {
  std::vector<std::array<std::uint32_t, 3>> p;
  p.reserve(ncart_of(l));
  for (std::uint32_t lx = l + 1; lx-- > 0;)
    for (std::uint32_t ly = l - lx + 1; ly-- > 0;) p.push_back({lx, ly, l - lx - ly});
  return p;
}

GridResult<Unit> CINTc2s_ket_sph1(std::span<double> sph, std::span<const double> cart, std::size_t lds,
                                  std::size_t ldc, std::uint32_t l) {
  const std::size_t nc = ncart_of(l);
  const std::size_t need_sph = saturating_add(saturating_mul(2 * static_cast<std::size_t>(l), lds), ldc);
  if (sph.size() < need_sph)
    return make_err(invalid(fmt("qc CINTc2s_ket_sph1 sph length {}, expected at least {}", sph.size(), need_sph)));
  const std::size_t need_cart = saturating_mul(nc, ldc);
  if (cart.size() < need_cart)
    return make_err(invalid(fmt("qc CINTc2s_ket_sph1 cart length {}, expected at least {}", cart.size(), need_cart)));
  if (lds < ldc) return make_err(invalid(fmt("qc CINTc2s_ket_sph1 lds {}, expected >= ldc {}", lds, ldc)));
  if (l <= 1) {
    for (std::size_t r = 0; r < nc; ++r)
      for (std::size_t i = 0; i < ldc; ++i) sph[r * lds + i] = cart[r * ldc + i];
    return unit;
  }
  if (l <= 4) {
    const auto& rows = sparse_rows().rows[l];
    for (std::size_t r = 0; r < rows.size(); ++r) {
      double* out = sph.data() + r * lds;
      for (std::size_t i = 0; i < ldc; ++i) out[i] = 0.0;
      for (const auto& t : rows[r]) {
        const double* in = cart.data() + t.cart * ldc;
        for (std::size_t i = 0; i < ldc; ++i) out[i] += t.coef * in[i];
      }
    }
    return unit;
  }
  const auto m = cart2sph_coefficients(l);
  for (std::size_t r = 0; r < 2 * static_cast<std::size_t>(l) + 1; ++r) {
    double* out = sph.data() + r * lds;
    for (std::size_t i = 0; i < ldc; ++i) out[i] = 0.0;
    for (std::size_t k = 0; k < nc; ++k) {
      const double c = m[r * nc + k];
      if (c == 0.0) continue;
      for (std::size_t i = 0; i < ldc; ++i) out[i] += c * cart[k * ldc + i];
    }
  }
  return unit;
}

GridResult<std::optional<std::vector<double>>> cart2sph_matrix(std::uint32_t l, bool spherical) {
  if (!spherical || l <= 1) return std::optional<std::vector<double>>{};
  if (l >= 5) return make_err(invalid(fmt("qc eval_ao GGA spherical shells above f are pending, got l={}", l)));
  const std::size_t nc = ncart_of(l);
  std::vector<double> out((2 * l + 1) * nc, 0.0);
  for (std::size_t r = 0; r < 2 * l + 1; ++r)
    for (const auto& t : sparse_rows().rows[l][r]) out[r * nc + t.cart] = t.coef;
  return std::optional<std::vector<double>>(std::move(out));
}

}  // namespace zephra::qc
