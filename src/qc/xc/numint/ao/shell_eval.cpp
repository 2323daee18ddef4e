// Packing of Gaussian shells and the evaluation of one packed shell on one block of points.
//
// A Cartesian function is P(x, y, z) R(r^2) with P = x^lx y^ly z^lz and R = sum_p c'_p exp(-a_p r^2).
// Every derivative of R brings down -2a x_i, so with the radial sums
// S_k = sum_p c'_p (2 a_p)^k exp(-a_p r^2) the derivatives of the function up to third order are
// polynomials in the displacement times S_0 .. S_3.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "zephra/qc/xc/ao_values.hpp"
#include "zephra/support/format.hpp"

namespace zephra::qc {
namespace {

EngineError invalid(std::string m) { return EngineError::invalid_input(std::move(m)); }

constexpr double kFourPi = 12.566370614359172;
constexpr std::size_t kMaxPower = 4;

// Derivative d of x^n at one point from its power table: n!/(n-d)! x^(n-d), zero for d > n.
inline double power_derivative(const double* pw, std::uint32_t n, std::uint32_t d) {
  if (d > n) return 0.0;
  double f = 1.0;
  for (std::uint32_t k = 0; k < d; ++k) f *= static_cast<double>(n - k);
  return f * pw[n - d];
}

// Component order of the second and third derivatives, as axis tuples.
constexpr std::array<std::array<int, 2>, 6> kPairs{{{0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}, {2, 2}}};
constexpr std::array<std::array<int, 3>, 10> kTriples{
    {{0, 0, 0}, {0, 0, 1}, {0, 0, 2}, {0, 1, 1}, {0, 1, 2}, {0, 2, 2}, {1, 1, 1}, {1, 1, 2}, {1, 2, 2}, {2, 2, 2}}};

// Values and derivatives of the Cartesian functions of one shell: component c of function k at
// point i goes to target[o + k e + c f + i].
void cartesian_values(std::span<const std::array<std::uint32_t, 3>> powers, const AtomPlanes& planes,
                      std::size_t npts, std::size_t ncomp, const double* const* S, std::size_t o, std::size_t e,
                      std::size_t f, double* target) {
  const double* xs[3] = {planes.x.data(), planes.y.data(), planes.z.data()};
  for (std::size_t i = 0; i < npts; ++i) {
    const double r[3] = {xs[0][i], xs[1][i], xs[2][i]};
    double pw[3][kMaxPower + 1];
    for (int a = 0; a < 3; ++a) {
      pw[a][0] = 1.0;
      for (std::size_t n = 1; n <= kMaxPower; ++n) pw[a][n] = pw[a][n - 1] * r[a];
    }
    const double s0 = S[0][i], s1 = S[1][i];
    const double s2 = ncomp >= 10 ? S[2][i] : 0.0;
    const double s3 = ncomp >= 20 ? S[3][i] : 0.0;
    for (std::size_t k = 0; k < powers.size(); ++k) {
      const auto& p = powers[k];
      // Polynomial derivative with per-axis counts d.
      auto P = [&](std::uint32_t dx, std::uint32_t dy, std::uint32_t dz) {
        return power_derivative(pw[0], p[0], dx) * power_derivative(pw[1], p[1], dy) *
               power_derivative(pw[2], p[2], dz);
      };
      auto Pd = [&](std::initializer_list<int> axes) {
        std::uint32_t d[3] = {0, 0, 0};
        for (int a : axes) ++d[a];
        return P(d[0], d[1], d[2]);
      };
      double* out = target + o + k * e + i;
      const double p0 = P(0, 0, 0);
      out[0] = p0 * s0;
      double p1[3];
      for (int a = 0; a < 3; ++a) {
        p1[a] = Pd({a});
        out[(1 + a) * f] = p1[a] * s0 - r[a] * p0 * s1;
      }
      if (ncomp < 10) continue;
      for (std::size_t q = 0; q < 6; ++q) {
        const int a = kPairs[q][0], b = kPairs[q][1];
        const double dab = a == b ? 1.0 : 0.0;
        out[(4 + q) * f] = Pd({a, b}) * s0 - (dab * p0 + r[b] * p1[a] + r[a] * p1[b]) * s1 + r[a] * r[b] * p0 * s2;
      }
      if (ncomp < 20) continue;
      for (std::size_t q = 0; q < 10; ++q) {
        const int a = kTriples[q][0], b = kTriples[q][1], c = kTriples[q][2];
        const double dab = a == b, dac = a == c, dbc = b == c;
        const double t1 = r[c] * Pd({a, b}) + r[b] * Pd({a, c}) + r[a] * Pd({b, c}) + dbc * p1[a] + dac * p1[b] +
                          dab * p1[c];
        const double t2 = r[b] * r[c] * p1[a] + r[a] * r[c] * p1[b] + r[a] * r[b] * p1[c] +
                          (dab * r[c] + dac * r[b] + dbc * r[a]) * p0;
        out[(10 + q) * f] = Pd({a, b, c}) * s0 - t1 * s1 + t2 * s2 - r[a] * r[b] * r[c] * p0 * s3;
      }
    }
  }
}

std::size_t destination_row(const AoRowDestination& d, std::size_t c, std::size_t mu, std::size_t N) {
  switch (d.kind) {
    case AoRowDestination::Kind::Ragged:
      return 4 * mu + c;
    case AoRowDestination::Kind::GroupedHessian:
      return c < 4 ? c * N + mu : 4 * N + 6 * mu + (c - 4);
    default:
      return c * N + mu;
  }
}

GridResult<Unit> write_ao_row_segment(const AoRowDestination& d, std::size_t c, std::size_t mu, std::size_t g0,
                                      std::size_t L, std::size_t N, const double* src, std::size_t npts) {
  const std::size_t start = destination_row(d, c, mu, N) * L + g0;
  if (start > d.buffer.size() || d.buffer.size() - start < npts)
    return make_err(invalid(fmt("qc eval_gto AO row segment {}..{} outside a destination of {} values", start,
                                start + npts, d.buffer.size())));
  std::copy(src, src + npts, d.buffer.data() + start);
  return unit;
}

std::span<double> tail(std::span<double> b, std::size_t start) {
  return start <= b.size() ? b.subspan(start) : std::span<double>{};
}

}  // namespace

// exp(x) = 2^k exp(r), k = round(x / ln 2), r = x - k ln 2 with ln 2 split in a high part of 32
// significant bits (k ln2_hi is exact) and a low part, |r| <= ln 2 / 2; exp(r) from its Taylor
// series to r^13 (truncation below 2e-17 relative) in Horner form; 2^k assembled in the exponent
// field in two factors so that results down to the subnormal range stay accurate. Branch-free so
// that the loop vectorises; arguments below -745.2 give 0, above 709.7 infinity, NaN stays NaN.
// Accuracy: within 2 ulp of the correctly rounded value.
inline double exp_lane(double x) {
  constexpr double kLog2e = 1.4426950408889634;
  constexpr double kLn2Hi = 0.693147180369123816490;  // 32 significant bits
  constexpr double kLn2Lo = 1.90821492927058770002e-10;
  const double xc = x < -745.2 ? -745.2 : (x > 709.8 ? 709.8 : x);
  // Round to nearest by the 1.5 * 2^52 shift: k sits in the low bits of t.
  constexpr double kShift = 6755399441055744.0;
  const double t = xc * kLog2e + kShift;
  const double kd = t - kShift;
  const double r = (xc - kd * kLn2Hi) - kd * kLn2Lo;
  double p = 1.0 / 6227020800.0;
  p = p * r + 1.0 / 479001600.0;
  p = p * r + 1.0 / 39916800.0;
  p = p * r + 1.0 / 3628800.0;
  p = p * r + 1.0 / 362880.0;
  p = p * r + 1.0 / 40320.0;
  p = p * r + 1.0 / 5040.0;
  p = p * r + 1.0 / 720.0;
  p = p * r + 1.0 / 120.0;
  p = p * r + 1.0 / 24.0;
  p = p * r + 1.0 / 6.0;
  p = p * r + 0.5;
  p = p * r + 1.0;
  p = p * r + 1.0;
  // 2^k = 2^k1 * 2^k2 with both halves representable (k in [-1075, 1024]).
  const std::uint64_t kb = std::bit_cast<std::uint64_t>(t) - std::bit_cast<std::uint64_t>(kShift) + 1075;  // k + 1075
  const std::uint64_t k1 = (kb >> 1) + (1023 - 537), k2 = kb - (kb >> 1) + (1023 - 538);
  const double s1 = std::bit_cast<double>(k1 << 52);
  const double s2 = std::bit_cast<double>(k2 << 52);
  const double v = p * s1 * s2;
  return x < -745.2 ? 0.0 : (x > 709.8 ? HUGE_VAL : (x != x ? x : v));
}

GridResult<Unit> vector_exp(std::span<const double> arguments, std::span<double> values) {
  const std::size_t n = std::min(arguments.size(), values.size());
  if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    return make_err(invalid(fmt("vForce exp length {} exceeds CBLAS i32 range", n)));
  const double* a = arguments.data();
  double* v = values.data();
  for (std::size_t i = 0; i < n; ++i) v[i] = exp_lane(a[i]);
  return unit;
}

GridResult<PackedShell> eval_gto(const GaussianShell& shell, std::size_t ao_offset) {
  if (shell.l < 0)
    return make_err(invalid(fmt("qc eval_gto shell angular momentum {} cannot convert to usize", shell.l)));
  if (shell.l > 4)
    return make_err(invalid(fmt(
        "qc packed molecular AO evaluation currently supports angular momentum through g (l=4), received l={}",
        shell.l)));
  const auto l = static_cast<std::uint32_t>(shell.l);
  double dfact = 1.0;  // (2l-1)!!
  for (std::uint32_t k = 3; k + 1 <= 2 * l; k += 2) dfact *= static_cast<double>(k);
  const double f = (shell.spherical && l >= 2) ? std::sqrt(kFourPi / static_cast<double>(2 * l + 1)) : 1.0;
  PackedShell p;
  p.powers = cart_component_powers(l);
  p.exponents = shell.exponents;
  const std::size_t m = std::min(shell.exponents.size(), shell.coefficients.size());
  p.coefficients.resize(m);
  for (std::size_t k = 0; k < m; ++k) {
    const double a = shell.exponents[k];
    double four_a_l = 1.0;
    for (std::uint32_t q = 0; q < l; ++q) four_a_l *= 4.0 * a;
    p.coefficients[k] = shell.coefficients[k] * std::pow(2.0 * a / M_PI, 0.75) * std::sqrt(four_a_l / dfact) * f;
  }
  p.atom = static_cast<std::uint32_t>(shell.atom);
  p.ao_offset = ao_offset;
  p.l = l;
  p.ncart = p.powers.size();
  p.nao = shell.spherical ? 2 * l + 1 : p.ncart;
  p.spherical = shell.spherical;
  return p;
}

GridResult<PackedMolecularBasis> pack_molecular_basis(std::span<const QcAtom> atoms, const GaussianBasis& basis) {
  ZTRY_VOID(validate_mol_basis(basis, atoms));
  PackedMolecularBasis out;
  out.shells.reserve(basis.shells.size());
  std::size_t offset = 0;
  for (const auto& s : basis.shells) {
    out.shells.push_back(ZTRY(eval_gto(s, offset)));
    offset += out.shells.back().nao;
  }
  out.atom_positions.reserve(atoms.size());
  for (const auto& a : atoms) out.atom_positions.push_back(a.position);
  out.nao = offset;
  return out;
}

void block_distance_squared(const AtomPlanes& planes, std::size_t npts, std::span<double> r2) {
  for (std::size_t i = 0; i < npts; ++i)
    r2[i] = planes.x[i] * planes.x[i] + planes.y[i] * planes.y[i] + planes.z[i] * planes.z[i];
}

void AoBlockWorkspace::load_block(linalg::ConstMatView coords, std::size_t start, std::size_t npts,
                                  std::span<const std::array<double, 3>> atoms) {
  cache.valid = false;
  for (std::size_t a = 0; a < atoms.size(); ++a) {
    auto& pl = planes[a];
    for (std::size_t i = 0; i < npts; ++i) {
      pl.x[i] = coords(start + i, 0) - atoms[a][0];
      pl.y[i] = coords(start + i, 1) - atoms[a][1];
      pl.z[i] = coords(start + i, 2) - atoms[a][2];
    }
    block_distance_squared(pl, npts, r2[a]);
  }
}

GridResult<Unit> eval_gto_shell_primitives(const PackedShell& shell, const AtomPlanes& planes,
                                           std::span<const double> r2, const ShellEvalTarget& t,
                                           const AoRowDestination& dest, AoBlockWorkspace& ws) {
  const std::size_t npts = t.npts, ncomp = t.ncomp;
  const std::size_t nprim = shell.coefficients.size();
  auto& cache = ws.cache;
  // 1. exp(-a r^2) for every primitive, shared by consecutive shells with the same exponents.
  const bool reuse = cache.valid && cache.atom == shell.atom && cache.npts == npts &&
                     cache.exponents.size() == shell.exponents.size() &&
                     std::equal(cache.exponents.begin(), cache.exponents.end(), shell.exponents.begin());
  if (!reuse) {
    const std::size_t ne = shell.exponents.size();
    const std::size_t count = ne * npts;
    cache.arguments.resize(count);
    cache.values.resize(count);
    for (std::size_t p = 0; p < ne; ++p)
      for (std::size_t i = 0; i < npts; ++i) cache.arguments[p * npts + i] = -shell.exponents[p] * r2[i];
    auto st = vector_exp(cache.arguments, cache.values);
    if (!st) return make_err(invalid(fmt("qc eval_gto shell primitive exp failed: {}", st.error().message)));
    cache.exponents.assign(shell.exponents.begin(), shell.exponents.end());
    cache.atom = shell.atom;
    cache.npts = npts;
    cache.valid = true;
  }
  // 2. Radial sums S_k = sum_p c'_p (2a_p)^k exp(-a_p r^2).
  std::array<std::array<double, kAoBlockSize>, 4> S{};
  const std::size_t nsum = ncomp >= 20 ? 4 : (ncomp >= 10 ? 3 : 2);
  for (std::size_t p = 0; p < nprim; ++p) {
    const double two_a = 2.0 * shell.exponents[p];
    double fac = shell.coefficients[p];
    const double* ev = cache.values.data() + p * npts;
    for (std::size_t k = 0; k < nsum; ++k) {
      for (std::size_t i = 0; i < npts; ++i) S[k][i] += fac * ev[i];
      fac *= two_a;
    }
  }
  const double* Sp[4] = {S[0].data(), S[1].data(), S[2].data(), S[3].data()};
  const bool ragged_direct = dest.kind == AoRowDestination::Kind::Ragged && ncomp == 4 && t.L == npts && t.g0 == 0 &&
                             t.N >= t.mu0 + shell.nao;
  const bool transform = shell.spherical && shell.l >= 2;
  // 3. Value and gradient rows of a Cartesian or s/p shell straight into a ragged segment.
  if (ragged_direct && !transform) {
    const std::size_t start = 4 * npts * t.mu0;
    const std::size_t need = start + 4 * npts * shell.nao;
    if (dest.buffer.size() < need)
      return make_err(invalid(fmt("qc eval_gto AO row segment {}..{} outside a destination of {} values", start, need,
                                  dest.buffer.size())));
    cartesian_values(shell.powers, planes, npts, 4, Sp, start, 4 * npts, npts, dest.buffer.data());
    return unit;
  }
  // 4. Cartesian functions into the scratch, element (c, k, i) at (c ncart + k) npts + i.
  const std::size_t ncart = shell.ncart;
  ws.cart_scratch.assign(ncomp * ncart * npts, 0.0);
  cartesian_values(shell.powers, planes, npts, ncomp, Sp, 0, npts, ncart * npts, ws.cart_scratch.data());
  auto cart_rows = [&](std::size_t c) {
    return std::span<const double>(ws.cart_scratch.data() + c * ncart * npts, ncart * npts);
  };
  if (!transform) {
    for (std::size_t c = 0; c < ncomp; ++c)
      for (std::size_t k = 0; k < ncart; ++k)
        ZTRY_VOID(write_ao_row_segment(dest, c, t.mu0 + k, t.g0, t.L, t.N,
                                       ws.cart_scratch.data() + (c * ncart + k) * npts, npts));
    return unit;
  }
  // 5. Spherical rows, straight into the destination where its rows are evenly spaced.
  using K = AoRowDestination::Kind;
  const bool direct = dest.kind == K::Dense || dest.kind == K::GroupedHessian || (dest.kind == K::Ragged && ragged_direct);
  for (std::size_t c = 0; c < ncomp; ++c) {
    if (direct) {
      std::size_t first_row = c * t.N + t.mu0, lds = t.L;
      if (dest.kind == K::GroupedHessian && c >= 4) {
        first_row = 4 * t.N + 6 * t.mu0 + (c - 4);
        lds = 6 * t.L;
      } else if (dest.kind == K::Ragged) {
        first_row = 4 * t.mu0 + c;
        lds = 4 * t.L;
      }
      ZTRY_VOID(CINTc2s_ket_sph1(tail(dest.buffer, first_row * t.L + t.g0), cart_rows(c), lds, npts, shell.l));
    } else {
      ws.sph_scratch.resize(shell.nao * npts);
      ZTRY_VOID(CINTc2s_ket_sph1(ws.sph_scratch, cart_rows(c), npts, npts, shell.l));
      for (std::size_t m = 0; m < shell.nao; ++m)
        ZTRY_VOID(write_ao_row_segment(dest, c, t.mu0 + m, t.g0, t.L, t.N, ws.sph_scratch.data() + m * npts, npts));
    }
  }
  return unit;
}

GridResult<std::vector<std::int64_t>> effective_atom_charges(const GaussianBasis& basis, std::span<const QcAtom> atoms) {
  ZTRY_VOID(validate_mol_basis(basis, atoms));
  std::vector<std::int64_t> out;
  out.reserve(atoms.size());
  for (std::size_t i = 0; i < atoms.size(); ++i) out.push_back(ZTRY(effective_atom_charge(basis, atoms, i)));
  return out;
}

}  // namespace zephra::qc
