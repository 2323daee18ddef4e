// Real Clebsch-Gordan tensors from the Racah formula and a complex-to-real change of basis, and
// real spherical harmonics by a recursion that couples lower degrees through them.
#include "zephra/mlip/equivariant/clebsch_gordan.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "zephra/support/format.hpp"

namespace zephra::mlip {

namespace {

using Key = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>;
using cplx = std::complex<double>;

bool triangle(std::uint32_t l1, std::uint32_t l2, std::uint32_t l3) {
  const std::uint32_t lo = l1 > l2 ? l1 - l2 : l2 - l1;
  return lo <= l3 && l3 <= l1 + l2;
}

// ln n! as a running sum of logarithms, grown on demand.
double ln_factorial(int n) {
  static std::vector<double> table{0.0, 0.0};
  static std::mutex guard;
  std::lock_guard lock(guard);
  while (static_cast<int>(table.size()) <= n) table.push_back(table.back() + std::log(static_cast<double>(table.size())));
  return table[static_cast<std::size_t>(n)];
}

// <l1 m1 l2 m2 | l3 m3> with the Condon-Shortley phase, by the Racah formula.
double complex_cg(int l1, int m1, int l2, int m2, int l3, int m3) {
  const double log_pre = std::log(2.0 * l3 + 1.0) + ln_factorial(l3 + l1 - l2) + ln_factorial(l3 - l1 + l2) +
                         ln_factorial(l1 + l2 - l3) + ln_factorial(l3 + m3) + ln_factorial(l3 - m3) -
                         ln_factorial(l1 + l2 + l3 + 1) - ln_factorial(l1 - m1) - ln_factorial(l1 + m1) -
                         ln_factorial(l2 - m2) - ln_factorial(l2 + m2);
  const int k_lo = std::max({0, l2 - l1 + m3, m1 - l1});
  const int k_hi = std::min({l2 + l3 + m1, l3 - l1 + l2, l3 + m3});
  double sum = 0.0;
  for (int k = k_lo; k <= k_hi; ++k) {
    const double log_term = ln_factorial(l2 + l3 + m1 - k) + ln_factorial(l1 - m1 + k) - ln_factorial(k) -
                            ln_factorial(l3 - l1 + l2 - k) - ln_factorial(l3 + m3 - k) - ln_factorial(k + l1 - l2 - m3);
    const double sign = ((k + l2 + m2) % 2 == 0) ? 1.0 : -1.0;
    sum += sign * std::exp(log_term);
  }
  return std::exp(0.5 * log_pre) * sum;
}

std::vector<double> build_dense_f64(std::uint32_t l1u, std::uint32_t l2u, std::uint32_t l3u) {
  const int l1 = static_cast<int>(l1u), l2 = static_cast<int>(l2u), l3 = static_cast<int>(l3u);
  const int d1 = 2 * l1 + 1, d2 = 2 * l2 + 1, d3 = 2 * l3 + 1;
  const auto q1 = complex_to_real_basis(l1u), q2 = complex_to_real_basis(l2u), q3 = complex_to_real_basis(l3u);
  std::vector<double> real(static_cast<std::size_t>(d1) * d2 * d3, 0.0);
  const double norm = std::sqrt(2.0 * l3 + 1.0);
  for (int m1 = -l1; m1 <= l1; ++m1) {
    for (int m2 = -l2; m2 <= l2; ++m2) {
      const int m3 = m1 + m2;
      if (std::abs(m3) > l3) continue;
      const double c = complex_cg(l1, m1, l2, m2, l3, m3) / norm;
      if (c == 0.0) continue;
      const int r1 = l1 + m1, r2 = l2 + m2, r3 = l3 + m3;
      for (int a = 0; a < d1; ++a) {
        const cplx x = q1[static_cast<std::size_t>(r1 * d1 + a)];
        if (x == 0.0) continue;
        for (int b = 0; b < d2; ++b) {
          const cplx y = q2[static_cast<std::size_t>(r2 * d2 + b)];
          if (y == 0.0) continue;
          for (int e = 0; e < d3; ++e) {
            const cplx z = q3[static_cast<std::size_t>(r3 * d3 + e)];
            if (z == 0.0) continue;
            real[(static_cast<std::size_t>(a) * d2 + b) * d3 + e] += (x * y * std::conj(z) * c).real();
          }
        }
      }
    }
  }
  return real;
}

std::vector<float> build_dense(std::uint32_t l1, std::uint32_t l2, std::uint32_t l3) {
  const std::vector<double> real = build_dense_f64(l1, l2, l3);
  return std::vector<float>(real.begin(), real.end());
}

struct Caches {
  std::mutex dense_lock, sparse_lock;
  std::map<Key, std::unique_ptr<const std::vector<float>>> dense;
  std::map<Key, std::unique_ptr<const std::vector<CgEntry>>> sparse;
};

Caches& caches() {
  static Caches* c = new Caches();  // lives until the process ends, as the handed-out spans do
  return *c;
}

// The tables of every triple with degrees up to 3, built once and read without a lock.
constexpr std::uint32_t kSmall = 3;
struct SmallTables {
  std::array<std::vector<float>, 64> dense;  // index (l1 * 4 + l2) * 4 + l3
  std::array<bool, 64> valid{};
};

const SmallTables& small_tables() {
  static const SmallTables tables = [] {
    SmallTables t;
    for (std::uint32_t a = 0; a <= kSmall; ++a)
      for (std::uint32_t b = 0; b <= kSmall; ++b)
        for (std::uint32_t c = 0; c <= kSmall; ++c) {
          const std::size_t i = (a * 4 + b) * 4 + c;
          t.valid[i] = triangle(a, b, c);
          if (t.valid[i]) t.dense[i] = build_dense(a, b, c);
        }
    return t;
  }();
  return tables;
}

}  // namespace

std::vector<double> real_clebsch_gordan_f64(std::uint32_t l1, std::uint32_t l2, std::uint32_t l3) {
  if (!triangle(l1, l2, l3)) return {};
  return build_dense_f64(l1, l2, l3);
}

std::vector<cplx> complex_to_real_basis(std::uint32_t lu) {
  const int l = static_cast<int>(lu), d = 2 * l + 1;
  std::vector<cplx> q(static_cast<std::size_t>(d) * d, 0.0);
  const double h = 0.7071067811865475;
  const cplx i(0.0, 1.0);
  auto at = [&](int row, int col) -> cplx& { return q[static_cast<std::size_t>(row) * d + col]; };
  for (int mu = -l; mu <= -1; ++mu) {
    at(l + mu, l - mu) = h;        // l + |mu|
    at(l + mu, l + mu) = -i * h;   // l - |mu|
  }
  at(l, l) = 1.0;
  for (int mu = 1; mu <= l; ++mu) {
    const double sign = mu % 2 == 0 ? 1.0 : -1.0;
    at(l + mu, l + mu) = sign * h;
    at(l + mu, l - mu) = i * sign * h;
  }
  static const cplx phase[4] = {1.0, cplx(0.0, -1.0), -1.0, cplx(0.0, 1.0)};
  for (cplx& v : q) v *= phase[l % 4];
  return q;
}

std::optional<std::span<const float>> real_clebsch_gordan(std::uint32_t l1, std::uint32_t l2, std::uint32_t l3) {
  if (l1 <= kSmall && l2 <= kSmall && l3 <= kSmall) {
    const SmallTables& t = small_tables();
    const std::size_t i = (l1 * 4 + l2) * 4 + l3;
    if (!t.valid[i]) return std::nullopt;
    return std::span<const float>(t.dense[i]);
  }
  Caches& c = caches();
  const Key key{l1, l2, l3};
  {
    std::lock_guard lock(c.dense_lock);
    if (auto it = c.dense.find(key); it != c.dense.end()) return std::span<const float>(*it->second);
  }
  if (!triangle(l1, l2, l3)) return std::nullopt;
  auto built = std::make_unique<const std::vector<float>>(build_dense(l1, l2, l3));
  std::lock_guard lock(c.dense_lock);
  auto& slot = c.dense[key];
  if (!slot) slot = std::move(built);  // a table another thread stored meanwhile is equal
  return std::span<const float>(*slot);
}

std::optional<std::span<const CgEntry>> sparse_clebsch_gordan(std::uint32_t l1, std::uint32_t l2, std::uint32_t l3) {
  Caches& c = caches();
  const Key key{l1, l2, l3};
  {
    std::lock_guard lock(c.sparse_lock);
    if (auto it = c.sparse.find(key); it != c.sparse.end()) return std::span<const CgEntry>(*it->second);
  }
  const auto dense = real_clebsch_gordan(l1, l2, l3);
  if (!dense) return std::nullopt;
  // The indices of a non-zero value fit 16 bits for every degree below 32768; higher degrees
  // are far beyond any model and are not tabulated.
  const std::size_t d1 = 2 * l1 + 1, d2 = 2 * l2 + 1, d3 = 2 * l3 + 1;
  if (d1 > 65536 || d2 > 65536 || d3 > 65536) return std::nullopt;
  auto entries = std::make_unique<std::vector<CgEntry>>();
  for (std::size_t a = 0; a < d1; ++a)
    for (std::size_t b = 0; b < d2; ++b)
      for (std::size_t e = 0; e < d3; ++e) {
        const float v = (*dense)[(a * d2 + b) * d3 + e];
        if (v != 0.0f) {
          entries->push_back(CgEntry{v, static_cast<std::uint16_t>(a), static_cast<std::uint16_t>(b), static_cast<std::uint16_t>(e)});
        }
      }
  std::lock_guard lock(c.sparse_lock);
  auto& slot = c.sparse[key];
  if (!slot) slot = std::move(entries);
  return std::span<const CgEntry>(*slot);
}

ShRecursionPlan build_sh_recursion_plan(std::uint32_t lmax) {
  ShRecursionPlan plan;
  for (std::uint32_t l = 2; l <= lmax; ++l) {
    const std::uint32_t l2 = std::bit_floor(l - 1);
    const std::uint32_t l1 = l - l2;
    const auto dense = real_clebsch_gordan(l1, l2, l);
    const auto sparse = sparse_clebsch_gordan(l1, l2, l);
    if (!dense || !sparse) break;  // cannot happen: l1 + l2 = l is always a valid triple
    const std::size_t d2 = 2 * l2 + 1, d = 2 * l + 1;
    double u = 0.0;
    for (std::size_t k = 0; k < d; ++k) {
      const double v = (*dense)[(l1 * d2 + l2) * d + k];
      u += v * v;
    }
    const double scale = std::sqrt((2.0 * l + 1.0) / ((2.0 * l1 + 1.0) * (2.0 * l2 + 1.0))) / std::sqrt(u);
    plan.push_back(ShRecursionStep{*sparse, l, l1, l2, 2 * l1 + 1, 2 * l2 + 1, 2 * l + 1, static_cast<float>(scale)});
  }
  return plan;
}

void eval_spherical_harmonics(std::uint32_t lmax, std::span<const float> vectors, std::vector<float>& out) {
  const std::size_t n = vectors.size() / 3;
  const std::size_t width = static_cast<std::size_t>(lmax + 1) * (lmax + 1);
  out.assign(n * width, 0.0f);
  const ShRecursionPlan plan = lmax >= 2 ? build_sh_recursion_plan(lmax) : ShRecursionPlan{};
  for (std::size_t k = 0; k < n; ++k) {
    float* y = out.data() + k * width;
    y[0] = 1.0f;
    if (lmax == 0) continue;
    const float x = vectors[3 * k], yy = vectors[3 * k + 1], z = vectors[3 * k + 2];
    const float r2 = x * x + yy * yy + z * z;
    if (r2 != 0.0f) {
      const float inv = 1.0f / std::sqrt(r2);
      const float root3 = 1.7320508f;
      y[1] = x * inv * root3;
      y[2] = yy * inv * root3;
      y[3] = z * inv * root3;
    }
    for (const ShRecursionStep& s : plan) {
      float* out_l = y + s.l * s.l;
      const float* in1 = y + s.l1 * s.l1;
      const float* in2 = y + s.l2 * s.l2;
      for (std::uint32_t m = 0; m < s.dim; ++m) out_l[m] = 0.0f;
      for (const CgEntry& e : s.entries) out_l[e.mo] += in1[e.mi] * in2[e.ms] * e.value;
      for (std::uint32_t m = 0; m < s.dim; ++m) out_l[m] *= s.scale;
    }
  }
}

std::string SphericalHarmonicsAbiError::display() const {
  return fmt("spherical-harmonics {} value {} exceeds the u32 device ABI", field, value);
}

Result<CompactShTable, SphericalHarmonicsAbiError> pack_sh_recursion_tables(std::uint32_t lmax) {
  constexpr std::uint64_t kMax = 0xFFFFFFFFull;
  CompactShTable t;
  std::uint64_t total = 0;
  for (const ShRecursionStep& s : build_sh_recursion_plan(lmax)) {
    if (total > kMax) return make_err(SphericalHarmonicsAbiError{"entry start", total});
    for (const CgEntry& e : s.entries) {
      t.entries.insert(t.entries.end(), {e.mi, e.ms, e.mo, std::bit_cast<std::uint32_t>(e.value)});
    }
    if (s.entries.size() > kMax) return make_err(SphericalHarmonicsAbiError{"entry count", s.entries.size()});
    t.steps.insert(t.steps.end(), {s.l, s.l1, s.l2, std::bit_cast<std::uint32_t>(s.scale), static_cast<std::uint32_t>(total),
                                   static_cast<std::uint32_t>(s.entries.size())});
    total += s.entries.size();
  }
  t.lmax = lmax;
  t.coefficient_count = (lmax + 1) * (lmax + 1);
  return t;
}

}  // namespace zephra::mlip
