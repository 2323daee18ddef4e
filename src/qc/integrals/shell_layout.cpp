// AO layout of shell lists and the Cartesian-to-spherical transforms of integral blocks.
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <unordered_map>

#include "tensor_axis.hpp"
#include "zephra/qc/integrals/integrals.hpp"

namespace zephra::qc {

std::vector<std::size_t> shell_ao_offsets(std::span<const PositionedShell> shells) {
  std::vector<std::size_t> offsets;
  offsets.reserve(shells.size());
  std::size_t next = 0;
  for (const PositionedShell& s : shells) {
    offsets.push_back(next);
    next += shell_ao_count(s);
  }
  return offsets;
}

namespace {

struct CenterKey {
  std::array<std::uint64_t, 3> bits;
  friend bool operator==(const CenterKey&, const CenterKey&) = default;
};
struct CenterKeyHash {
  std::size_t operator()(const CenterKey& k) const {
    std::uint64_t h = 0x9e3779b97f4a7c15ull;
    for (std::uint64_t b : k.bits) h = (h ^ b) * 0x100000001b3ull + (h >> 29);
    return static_cast<std::size_t>(h);
  }
};

}  // namespace

std::vector<std::size_t> shell_center_indices(std::span<const PositionedShell> shells) {
  std::vector<std::size_t> indices;
  indices.reserve(shells.size());
  std::unordered_map<CenterKey, std::size_t, CenterKeyHash> seen;
  for (const PositionedShell& s : shells) {
    // Adding +0.0 turns −0.0 into +0.0, so that coordinates that compare equal share one key.
    const CenterKey key{{std::bit_cast<std::uint64_t>(s.center[0] + 0.0),
                         std::bit_cast<std::uint64_t>(s.center[1] + 0.0),
                         std::bit_cast<std::uint64_t>(s.center[2] + 0.0)}};
    const auto [it, inserted] = seen.try_emplace(key, seen.size());
    indices.push_back(it->second);
  }
  return indices;
}

namespace {

constexpr double kSqrtHalfPi = 1.2533141373155001;  // sqrt(π/2)
constexpr double kFourPi = 12.566370614359172;
constexpr double kTwoOverPiPow34 = 0.7127054703549902;  // (2/π)^(3/4)

double factorial(std::size_t n) {
  double f = 1.0;
  for (std::size_t k = 2; k <= n; ++k) f *= static_cast<double>(k);
  return f;
}

double binomial(std::size_t n, std::size_t k) { return factorial(n) / (factorial(k) * factorial(n - k)); }

// (n)!! for odd n ≥ −1, as a double; (−1)!! = 1.
double odd_double_factorial(std::int64_t n) {
  double f = 1.0;
  for (std::int64_t k = n; k >= 3; k -= 2) f *= static_cast<double>(k);
  return f;
}

// ∫ t^k exp(−2t²) dt over the real line: 0 for odd k.
double gauss_moment(std::size_t k) {
  if (k % 2 != 0) return 0.0;
  return odd_double_factorial(static_cast<std::int64_t>(k) - 1) / std::pow(4.0, static_cast<double>(k / 2)) *
         kSqrtHalfPi;
}

// Weight of the factor of sqrt(4π/(2l+1)) the table applies for l ≥ 2.
double table_scale_squared(std::size_t l) { return l < 2 ? 1.0 : kFourPi / static_cast<double>(2 * l + 1); }

// Unnormalised expansion of the real solid harmonic S_lm over the Cartesian monomials of degree l.
std::vector<double> solid_harmonic_row(std::size_t l, int m) {
  const std::size_t n = static_cast<std::size_t>(std::abs(m));
  const bool cosine = m >= 0;
  std::vector<double> row(ncart(l), 0.0);
  for (std::size_t k = 0; 2 * k + n <= l; ++k) {
    const double sign_k = (k % 2 == 0) ? 1.0 : -1.0;
    const double radial =
        sign_k * binomial(l, k) * binomial(2 * l - 2 * k, l) * factorial(l - 2 * k) / factorial(l - 2 * k - n);
    const std::size_t zpow = l - 2 * k - n;
    // r^(2k) = Σ k!/(i! j! (k−i−j)!) x^(2i) y^(2j) z^(2(k−i−j))
    for (std::size_t i = 0; i <= k; ++i) {
      for (std::size_t j = 0; i + j <= k; ++j) {
        const double multinomial = factorial(k) / (factorial(i) * factorial(j) * factorial(k - i - j));
        // (x + iy)^n = Σ C(n, e) x^e (iy)^(n−e): the real part for cosine type, the imaginary for sine.
        for (std::size_t e = 0; e <= n; ++e) {
          const std::size_t t = (n - e) % 4;
          double phase = 0.0;
          if (cosine)
            phase = t == 0 ? 1.0 : (t == 2 ? -1.0 : 0.0);
          else
            phase = t == 1 ? 1.0 : (t == 3 ? -1.0 : 0.0);
          if (phase == 0.0) continue;
          const std::size_t ex = 2 * i + e, ey = 2 * j + (n - e), ez = 2 * (k - i - j) + zpow;
          row[cart_pos(ex, ey, ez)] += phase * radial * multinomial * binomial(n, e);
        }
      }
    }
  }
  double scale = std::pow(2.0, -static_cast<double>(l));
  if (m != 0) scale *= std::sqrt(2.0 * factorial(l - n) / factorial(l + n));
  for (double& c : row) c *= scale;
  return row;
}

}  // namespace

std::vector<double> cart2sph_coefficients(std::size_t l) {
  // s and p: the solid harmonics are the Cartesian components themselves (px, py, pz). The
  // general route below gives these unit rows only up to the rounding of the normalisation.
  if (l == 0) return {1.0};
  if (l == 1) return {1, 0, 0, 0, 1, 0, 0, 0, 1};
  const std::size_t nc = ncart(l);
  const CartPowerTable powers = eri_cart_powers(l);
  // Norm of x^l exp(−r²) and the Gaussian metric of two components, ∫ q q' exp(−2r²).
  const double norm_l = kTwoOverPiPow34 * std::pow(2.0, static_cast<double>(l)) /
                        std::sqrt(odd_double_factorial(2 * static_cast<std::int64_t>(l) - 1));
  const double weight = norm_l * norm_l * table_scale_squared(l);

  std::vector<int> ms;
  for (int m = -static_cast<int>(l); m <= static_cast<int>(l); ++m) ms.push_back(m);

  std::vector<double> matrix;
  matrix.reserve(ms.size() * nc);
  for (int m : ms) {
    std::vector<double> row = solid_harmonic_row(l, m);
    double self = 0.0;
    for (std::size_t q = 0; q < nc; ++q) {
      if (row[q] == 0.0) continue;
      for (std::size_t r = 0; r < nc; ++r) {
        if (row[r] == 0.0) continue;
        const double overlap = gauss_moment(powers[q][0] + powers[r][0]) * gauss_moment(powers[q][1] + powers[r][1]) *
                               gauss_moment(powers[q][2] + powers[r][2]);
        self += row[q] * row[r] * weight * overlap;
      }
    }
    const double inv = 1.0 / std::sqrt(self);
    for (double c : row) matrix.push_back(c * inv);
  }
  return matrix;
}

const std::array<std::vector<double>, 8>& cart2sph_table() {
  static const std::array<std::vector<double>, 8> table = [] {
    std::array<std::vector<double>, 8> t;
    for (std::size_t l = 0; l < t.size(); ++l) {
      t[l] = cart2sph_coefficients(l);
      if (l >= 2) {
        const double f = std::sqrt(table_scale_squared(l));
        for (double& c : t[l]) c *= f;
      }
    }
    return t;
  }();
  return table;
}

namespace {

// The table matrix of degree l; a degree beyond the table is computed into `spare`.
std::span<const double> table_matrix(std::size_t l, std::vector<double>& spare) {
  if (l < cart2sph_table().size()) return cart2sph_table()[l];
  spare = cart2sph_coefficients(l);
  const double f = std::sqrt(table_scale_squared(l));
  for (double& c : spare) c *= f;
  return spare;
}

}  // namespace

std::optional<std::vector<double>> cart2sph_cached(std::size_t l, bool spherical) {
  if (!spherical) return std::nullopt;
  std::vector<double> spare;
  const std::span<const double> m = table_matrix(l, spare);
  return std::vector<double>(m.begin(), m.end());
}

std::size_t detail::transform_axis(std::span<const double> in, std::vector<double>& out, std::size_t pre, std::size_t d,
                                   std::size_t post, std::span<const double> mat) {
  assert(d > 0 && mat.size() % d == 0 && in.size() >= pre * d * post);
  const std::size_t m = d == 0 ? 0 : mat.size() / d;
  out.assign(pre * m * post, 0.0);
  for (std::size_t p = 0; p < pre; ++p) {
    for (std::size_t o = 0; o < m; ++o) {
      double* dst = out.data() + (p * m + o) * post;
      for (std::size_t i = 0; i < d; ++i) {
        const double c = mat[o * d + i];
        if (c == 0.0) continue;
        const double* src = in.data() + (p * d + i) * post;
        for (std::size_t r = 0; r < post; ++r) dst[r] += c * src[r];
      }
    }
  }
  return m;
}

std::vector<double> transform_tensor_axes(std::vector<double> tensor, std::span<const std::size_t> dims_in,
                                          std::span<const std::optional<std::span<const double>>> matrices) {
  std::vector<std::size_t> dims(dims_in.begin(), dims_in.end());
  std::vector<double> next;
  for (std::size_t k = 0; k < dims.size() && k < matrices.size(); ++k) {
    if (!matrices[k]) continue;
    std::size_t pre = 1, post = 1;
    for (std::size_t a = 0; a < k; ++a) pre *= dims[a];
    for (std::size_t a = k + 1; a < dims.size(); ++a) post *= dims[a];
    dims[k] = detail::transform_axis(tensor, next, pre, dims[k], post, *matrices[k]);
    std::swap(tensor, next);
  }
  return tensor;
}

namespace {

template <std::size_t N>
std::vector<double> cart2sph_block(std::vector<double> block, const std::array<std::size_t, N>& ls,
                                   const std::array<bool, N>& spherical) {
  std::array<std::size_t, N> dims{};
  std::array<std::vector<double>, N> spare;
  std::array<std::optional<std::span<const double>>, N> matrices;
  for (std::size_t k = 0; k < N; ++k) {
    dims[k] = ncart(ls[k]);
    if (spherical[k]) matrices[k] = table_matrix(ls[k], spare[k]);
  }
  return transform_tensor_axes(std::move(block), dims, matrices);
}

}  // namespace

std::vector<double> cart2sph_pair_block(std::vector<double> block, std::size_t la, bool spherical_a, std::size_t lb,
                                        bool spherical_b) {
  return cart2sph_block<2>(std::move(block), {la, lb}, {spherical_a, spherical_b});
}

std::vector<double> cart2sph_quartet_block(std::vector<double> block, std::size_t la, bool sa, std::size_t lb, bool sb,
                                           std::size_t lc, bool sc, std::size_t ld, bool sd) {
  return cart2sph_block<4>(std::move(block), {la, lb, lc, ld}, {sa, sb, sc, sd});
}

std::vector<std::vector<double>> shell_coefficient_lists(std::span<const PositionedShell> shells) {
  std::vector<std::vector<double>> lists;
  lists.reserve(shells.size());
  for (const PositionedShell& s : shells) {
    const std::vector<double>& c = *s.normalized_coefficients;
    lists.emplace_back(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(std::min(s.nprim(), c.size())));
  }
  return lists;
}

std::span<const double> axis_pair_block(std::span<const double> store, std::size_t a, std::size_t b) {
  assert(a < 3 && b < 3);
  const std::size_t n = store.size() / 9;
  return store.subspan(n * (3 * a + b), n);
}

}  // namespace zephra::qc
