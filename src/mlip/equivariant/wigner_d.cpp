#include "zephra/mlip/equivariant/wigner_d.hpp"

#include <array>
#include <cmath>
#include <complex>
#include <map>
#include <mutex>

#include "zephra/mlip/equivariant/clebsch_gordan.hpp"

namespace zephra::mlip {

namespace {

constexpr std::uint32_t kMaxTableDegree = 11;

std::vector<float> z_matrix(std::uint32_t l, float phi) {
  const std::size_t d = 2 * l + 1;
  std::vector<float> z(d * d, 0.0f);
  for (std::size_t i = 0; i < d; ++i) {
    const float angle = (static_cast<float>(l) - static_cast<float>(i)) * phi;
    z[i * d + (2 * l - i)] = std::sin(angle);
    z[i * d + i] = std::cos(angle);  // written last, so the centre entry is 1
  }
  return z;
}

// J_l = (-1)^l D_l(R_J), R_J the half turn about (1, 1, 0)/sqrt(2): (x, y, z) -> (y, x, -z).
const std::vector<float>& j_matrix(std::uint32_t l) {
  static const std::array<std::vector<float>, kMaxTableDegree + 1> tables = [] {
    std::array<std::vector<float>, kMaxTableDegree + 1> t;
    const std::array<double, 9> rj = {0, 1, 0, 1, 0, 0, 0, 0, -1};
    for (std::uint32_t k = 1; k <= kMaxTableDegree; ++k) {
      const std::vector<double> d = rotation_representation(k, rj);
      const double sign = k % 2 == 0 ? 1.0 : -1.0;
      t[k].reserve(d.size());
      for (double v : d) t[k].push_back(static_cast<float>(sign * v));
    }
    return t;
  }();
  return tables[l];
}

using cf = std::complex<float>;

std::vector<cf> complex_square_matmul(const std::vector<cf>& a, const std::vector<cf>& b, std::size_t n) {
  std::vector<cf> c(n * n, cf(0.0f, 0.0f));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      cf sum(0.0f, 0.0f);
      for (std::size_t k = 0; k < n; ++k) sum += a[i * n + k] * b[k * n + j];
      c[i * n + j] = sum;
    }
  return c;
}

std::vector<float> build_generator(std::uint32_t l) {
  const std::size_t d = 2 * l + 1;
  const double ll = static_cast<double>(l) * (l + 1);
  std::vector<cf> x(d * d, cf(0.0f, 0.0f));
  for (std::size_t j = 0; j + 1 < d; ++j) {
    const double m = static_cast<double>(j) - l;
    x[(j + 1) * d + j] += cf(static_cast<float>(-0.5 * std::sqrt(ll - m * (m + 1))), 0.0f);  // J+
  }
  for (std::size_t k = 0; k + 1 < d; ++k) {
    const double m = static_cast<double>(k) + 1 - l;
    x[k * d + k + 1] += cf(static_cast<float>(0.5 * std::sqrt(ll - m * (m - 1))), 0.0f);  // J-
  }
  // The change of basis in single-precision complex arithmetic.
  std::vector<cf> q(d * d, cf(0.0f, 0.0f));
  const float h = 0.70710677f;
  const int li = static_cast<int>(l);
  for (int mu = -li; mu <= -1; ++mu) {
    q[static_cast<std::size_t>(li + mu) * d + static_cast<std::size_t>(li - mu)] = cf(h, 0.0f);
    q[static_cast<std::size_t>(li + mu) * d + static_cast<std::size_t>(li + mu)] = cf(0.0f, -h);
  }
  q[static_cast<std::size_t>(li) * d + static_cast<std::size_t>(li)] = cf(1.0f, 0.0f);
  for (int mu = 1; mu <= li; ++mu) {
    const float sign = mu % 2 == 0 ? 1.0f : -1.0f;
    q[static_cast<std::size_t>(li + mu) * d + static_cast<std::size_t>(li + mu)] = cf(sign * h, 0.0f);
    q[static_cast<std::size_t>(li + mu) * d + static_cast<std::size_t>(li - mu)] = cf(0.0f, sign * h);
  }
  static const cf phase[4] = {cf(1, 0), cf(0, -1), cf(-1, 0), cf(0, 1)};
  for (cf& v : q) v *= phase[l % 4];
  std::vector<cf> qh(d * d);
  for (std::size_t r = 0; r < d; ++r)
    for (std::size_t s = 0; s < d; ++s) qh[s * d + r] = std::conj(q[r * d + s]);
  const std::vector<cf> g = complex_square_matmul(complex_square_matmul(qh, x, d), q, d);
  std::vector<float> out(d * d);
  for (std::size_t i = 0; i < d * d; ++i) out[i] = g[i].real();
  return out;
}

}  // namespace

std::vector<double> rotation_representation(std::uint32_t l, const std::array<double, 9>& r) {
  if (l == 0) return {1.0};
  std::vector<double> d(r.begin(), r.end());
  for (std::uint32_t k = 2; k <= l; ++k) {
    const std::vector<double> c = real_clebsch_gordan_f64(1, k - 1, k);
    const std::size_t dp = 2 * k - 1, dk = 2 * k + 1;
    // T[a'][b'][c] = sum_ab C[a][b][c] D1[a][a'] Dp[b][b'], then D_k = (2k+1) T^T C.
    std::vector<double> t(3 * dp * dk, 0.0);
    for (std::size_t a = 0; a < 3; ++a)
      for (std::size_t b = 0; b < dp; ++b)
        for (std::size_t e = 0; e < dk; ++e) {
          const double cv = c[(a * dp + b) * dk + e];
          if (cv == 0.0) continue;
          for (std::size_t a2 = 0; a2 < 3; ++a2)
            for (std::size_t b2 = 0; b2 < dp; ++b2) t[(a2 * dp + b2) * dk + e] += cv * r[a * 3 + a2] * d[b * dp + b2];
        }
    std::vector<double> next(dk * dk, 0.0);
    for (std::size_t ab = 0; ab < 3 * dp; ++ab)
      for (std::size_t e = 0; e < dk; ++e) {
        const double tv = t[ab * dk + e];
        if (tv == 0.0) continue;
        for (std::size_t e2 = 0; e2 < dk; ++e2) next[e * dk + e2] += (2.0 * k + 1.0) * tv * c[ab * dk + e2];
      }
    d = std::move(next);
  }
  return d;
}

std::vector<float> square_matmul(const std::vector<float>& a, const std::vector<float>& b, std::size_t n) {
  std::vector<float> c(n * n, 0.0f);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      float sum = 0.0f;
      for (std::size_t k = 0; k < n; ++k) sum += a[i * n + k] * b[k * n + j];
      c[i * n + j] = sum;
    }
  return c;
}

std::vector<float> matrix_exponential(const std::vector<float>& a, std::size_t n) {
  float norm = 0.0f;
  for (std::size_t j = 0; j < n; ++j) {
    float col = 0.0f;
    for (std::size_t i = 0; i < n; ++i) col += std::fabs(a[i * n + j]);
    norm = std::max(norm, col);
  }
  int s = 0;
  if (norm > 0.5f) s = std::max(static_cast<int>(std::ceil(std::log2(norm))), 0);
  const float factor = std::ldexp(1.0f, -s);
  std::vector<float> scaled(a);
  for (float& v : scaled) v *= factor;
  std::vector<float> e(n * n, 0.0f), t(n * n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) e[i * n + i] = t[i * n + i] = 1.0f;
  for (int k = 1; k <= 48; ++k) {
    t = square_matmul(t, scaled, n);
    float largest = 0.0f;
    for (float& v : t) {
      v *= 1.0f / static_cast<float>(k);
      largest = std::max(largest, std::fabs(v));
    }
    for (std::size_t i = 0; i < n * n; ++i) e[i] += t[i];
    if (largest < 1e-7f) break;
  }
  for (int i = 0; i < s; ++i) e = square_matmul(e, e, n);
  return e;
}

std::vector<float> so3_generator(std::uint32_t l) {
  static std::mutex lock;
  static auto* cache = new std::map<std::uint32_t, std::vector<float>>();  // lives until the process ends
  {
    std::lock_guard guard(lock);
    if (auto it = cache->find(l); it != cache->end()) return it->second;
  }
  std::vector<float> g = build_generator(l);
  std::lock_guard guard(lock);
  (*cache)[l] = g;
  return g;
}

std::vector<float> wigner_d(std::uint32_t l, float alpha, float beta) {
  if (l == 0) return {1.0f};
  const std::size_t d = 2 * l + 1;
  const std::vector<float> za = z_matrix(l, alpha);
  if (l <= kMaxTableDegree) {
    const std::vector<float>& j = j_matrix(l);
    return square_matmul(za, square_matmul(square_matmul(j, z_matrix(l, beta), d), j, d), d);
  }
  std::vector<float> g = so3_generator(l);
  for (float& v : g) v *= beta;
  return square_matmul(za, matrix_exponential(g, d), d);
}

}  // namespace zephra::mlip
