// Geometry, coordination numbers, C6 interpolation and the two- and three-body sums of DFT-D3.
#include "zephra/dispersion/d3_engine.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include <tbb/parallel_for.h>

#include "d3_atm_pool.hpp"
#include "d3_kernels.hpp"
#include "zephra/dispersion/d3_data.hpp"
#include "zephra/support/format.hpp"

namespace zephra::dispersion {
namespace {

Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 row(const Mat3& m, int k) { return {m[3 * k], m[3 * k + 1], m[3 * k + 2]}; }

// Inverse of a row-major 3 x 3 matrix from its cofactors; det must be non-zero.
Mat3 inverse(const Mat3& m, double det) {
  Mat3 inv{};
  inv[0] = (m[4] * m[8] - m[5] * m[7]) / det;
  inv[1] = (m[2] * m[7] - m[1] * m[8]) / det;
  inv[2] = (m[1] * m[5] - m[2] * m[4]) / det;
  inv[3] = (m[5] * m[6] - m[3] * m[8]) / det;
  inv[4] = (m[0] * m[8] - m[2] * m[6]) / det;
  inv[5] = (m[2] * m[3] - m[0] * m[5]) / det;
  inv[6] = (m[3] * m[7] - m[4] * m[6]) / det;
  inv[7] = (m[1] * m[6] - m[0] * m[7]) / det;
  inv[8] = (m[0] * m[4] - m[1] * m[3]) / det;
  return inv;
}

// A fractional coordinate mapped into [0, 1) up to the 1e-14 tolerance bands.
double wrap_fraction(double f) {
  if (std::fabs(f - 1.0) < 1e-14) return f - 1.0;
  if (f > 1.00000000000001) return f - std::floor(f);
  if (f < -1e-14) return f + std::ceil(-f);
  return f;
}

}  // namespace

double lattice_determinant(const Mat3& m) {
  return m[0] * (m[4] * m[8] - m[5] * m[7]) - m[3] * (m[1] * m[8] - m[2] * m[7]) + m[6] * (m[1] * m[5] - m[2] * m[4]);
}

CalcResult<D3Geometry> wrap_to_central_cell(const D3Geometry& geometry) {
  D3Geometry out = geometry;
  if (!geometry.any_periodic()) return out;
  if (!geometry.lattice) return make_err(CalcError::invalid_input("periodic DFT-D3 calculation requires a cell"));
  const Mat3& lat = *geometry.lattice;
  const double det = lattice_determinant(lat);
  if (det == 0.0 || !std::isfinite(det)) {
    return make_err(CalcError::invalid_input(fmt("DFT-D3 cell is singular (determinant {})", format_f64(det))));
  }
  const Mat3 inv = inverse(lat, det);
  for (Vec3& r : out.positions) {
    // f = r . inv(L): the fractional coordinates of r = f1 a1 + f2 a2 + f3 a3.
    Vec3 f{};
    for (int k = 0; k < 3; ++k) f[k] = r[0] * inv[k] + r[1] * inv[3 + k] + r[2] * inv[6 + k];
    // Only periodic axes wrap: a slab or wire keeps its coordinates along the open axes.
    for (int k = 0; k < 3; ++k) {
      if (geometry.periodic[k]) f[k] = wrap_fraction(f[k]);
    }
    for (int c = 0; c < 3; ++c) r[c] = f[0] * lat[c] + f[1] * lat[3 + c] + f[2] * lat[6 + c];
  }
  return out;
}

CalcResult<LatticeTranslations> translations_within_cutoff(const std::array<bool, 3>& periodic,
                                                           const std::optional<Mat3>& lattice, double cutoff) {
  LatticeTranslations out;
  const int nper = int(periodic[0]) + int(periodic[1]) + int(periodic[2]);
  if (nper == 0) {
    out.vectors.push_back({0.0, 0.0, 0.0});
    return out;
  }
  if (!lattice) return make_err(CalcError::invalid_input("periodic DFT-D3 calculation requires a cell"));
  if (!std::isfinite(cutoff) || cutoff < 0.0) {
    return make_err(CalcError::invalid_input(fmt("DFT-D3 cut-off must be finite and non-negative, got {}", format_f64(cutoff))));
  }
  const Mat3& lat = *lattice;
  std::array<double, 3> counts{0.0, 0.0, 0.0};
  if (nper == 1) {
    for (int k = 0; k < 3; ++k) {
      if (periodic[k]) {
        const double len = std::sqrt(dot(row(lat, k), row(lat, k)));
        counts[k] = std::ceil(cutoff / len);
      }
    }
  } else {
    // Plane spacing d_k = V / |a_p x a_q| along each axis; enough images to reach the cut-off
    // from any point of the cell. With two periodic axes the open axis gets no images.
    for (int k = 0; k < 3; ++k) {
      if (!periodic[k]) continue;
      const Vec3 ak = row(lat, k), ap = row(lat, (k + 1) % 3), aq = row(lat, (k + 2) % 3);
      const Vec3 n = cross(ap, aq);
      const double spacing = dot(ak, n) / std::sqrt(dot(n, n));
      counts[k] = std::ceil(std::fabs(cutoff / spacing));
    }
  }
  // Counts and their product in 64-bit arithmetic, refused above the work cap instead of
  // allocating an enormous list for a degenerate cell.
  std::int64_t m = 1;
  for (int k = 0; k < 3; ++k) {
    if (!std::isfinite(counts[k]) || counts[k] > double(kMaxTranslations)) {
      return make_err(CalcError::invalid_input(
          fmt("DFT-D3 cell is too small or degenerate for the cut-off of {} Bohr: lattice vector {} needs {} images",
              format_f64(cutoff), k + 1, format_f64(counts[k]))));
    }
    out.images[k] = static_cast<std::int64_t>(counts[k]);
    m *= 2 * out.images[k] + 1;
    if (m > kMaxTranslations) {
      return make_err(CalcError::invalid_input(
          fmt("DFT-D3 cell is too small for the cut-off of {} Bohr: more than {} lattice translations", format_f64(cutoff),
              static_cast<long long>(kMaxTranslations))));
    }
  }
  const double det = lattice_determinant(lat);
  if (det != 0.0 && std::isfinite(det)) {
    const Mat3 inv = inverse(lat, det);
    out.inverse = inv;
    for (int k = 0; k < 3; ++k) out.column_norms[k] = std::sqrt(inv[k] * inv[k] + inv[3 + k] * inv[3 + k] + inv[6 + k] * inv[6 + k]);
  }
  out.vectors.reserve(static_cast<std::size_t>(m));
  const auto [n1, n2, n3] = out.images;
  for (std::int64_t i = -n1; i <= n1; ++i) {
    for (std::int64_t j = -n2; j <= n2; ++j) {
      for (std::int64_t k = -n3; k <= n3; ++k) {
        Vec3 t{};
        for (int c = 0; c < 3; ++c) t[c] = double(i) * lat[c] + double(j) * lat[3 + c] + double(k) * lat[6 + c];
        out.vectors.push_back(t);
      }
    }
  }
  return out;
}

D3ReferenceTable build_reference_table(const std::vector<std::uint8_t>& numbers) {
  D3ReferenceTable t;
  std::array<int, 256> species_of_z;
  species_of_z.fill(-1);
  t.species_of_atom.resize(numbers.size());
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    const std::uint8_t z = numbers[i];
    if (species_of_z[z] < 0) {
      species_of_z[z] = static_cast<int>(t.species_numbers.size());
      t.species_numbers.push_back(z);
    }
    t.species_of_atom[i] = static_cast<std::size_t>(species_of_z[z]);
  }
  const std::size_t ns = t.species_count();
  t.reference_count.resize(ns);
  std::size_t maxref = 0;
  for (std::size_t s = 0; s < ns; ++s) {
    t.reference_count[s] = static_cast<std::size_t>(d3_reference_count(t.species_numbers[s]));
    maxref = std::max(maxref, t.reference_count[s]);
  }
  t.maxref = std::max<std::size_t>(maxref, 1);
  t.reference_cn.assign(ns * t.maxref, 0.0);
  for (std::size_t s = 0; s < ns; ++s) {
    for (std::size_t r = 0; r < t.reference_count[s]; ++r) {
      t.reference_cn[s * t.maxref + r] = d3_reference_cn(t.species_numbers[s], static_cast<int>(r));
    }
  }
  t.reference_c6.assign(ns * ns * t.maxref * t.maxref, 0.0);
  for (std::size_t a = 0; a < ns; ++a) {
    for (std::size_t b = 0; b < ns; ++b) {
      for (std::size_t ra = 0; ra < t.reference_count[a]; ++ra) {
        for (std::size_t rb = 0; rb < t.reference_count[b]; ++rb) {
          t.reference_c6[((a * ns + b) * t.maxref + ra) * t.maxref + rb] =
              d3_reference_c6(t.species_numbers[a], int(ra), t.species_numbers[b], int(rb));
        }
      }
    }
  }
  return t;
}

void coordination_number_rows(const std::vector<Vec3>& positions, const std::vector<double>& radius,
                              const LatticeTranslations& translations, double cutoff, std::size_t first, std::size_t end,
                              double* cn) {
  const double cut2 = cutoff * cutoff;
  for (std::size_t i = first; i < end; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      const double rsum = radius[i] + radius[j];
      const Vec3 dij{positions[i][0] - positions[j][0], positions[i][1] - positions[j][1],
                     positions[i][2] - positions[j][2]};
      translations.for_each_near(dij, cutoff, [&](const Vec3& t) {
        const Vec3 d{dij[0] - t[0], dij[1] - t[1], dij[2] - t[2]};
        const double r2 = dot(d, d);
        if (r2 > cut2 || r2 < 1e-12) return;
        const double f = kernel::count(std::sqrt(r2), rsum).value;
        cn[i] += f;
        if (i != j) cn[j] += f;
      });
    }
  }
}

std::vector<double> count_coordination_numbers(const D3Geometry& geometry, const LatticeTranslations& translations,
                                               double cutoff) {
  const std::size_t n = geometry.size();
  std::vector<double> radius(n);
  for (std::size_t i = 0; i < n; ++i) radius[i] = d3_cn_radius(geometry.numbers[i]);
  std::vector<double> cn(n, 0.0);
  coordination_number_rows(geometry.positions, radius, translations, cutoff, 0, n, cn.data());
  return cn;
}

ReferenceWeights weight_references(const D3ReferenceTable& table, std::size_t n, const std::vector<double>& cn,
                                   bool want_derivs, double w) {
  ReferenceWeights out;
  const std::size_t maxref = table.maxref;
  out.gwvec.assign(maxref * n, 0.0);
  if (want_derivs) out.gwdcn.emplace(maxref * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t s = table.species_of_atom[i];
    const std::size_t count = table.reference_count[s];
    if (count == 0) continue;
    const double x = cn[i];
    double g[kD3MaxReferences], h[kD3MaxReferences];
    double sum = 0.0, dsum = 0.0, ymax = -std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < count; ++k) {
      const double y = table.reference_cn[s * maxref + k];
      g[k] = std::exp(-w * (x - y) * (x - y));
      h[k] = 2.0 * w * (y - x) * g[k];
      sum += g[k];
      dsum += h[k];
      ymax = std::max(ymax, y);
    }
    const double inv = 1.0 / sum;
    for (std::size_t k = 0; k < count; ++k) {
      const double y = table.reference_cn[s * maxref + k];
      double gw = g[k] * inv;
      // All Gaussians underflowed: the reference with the largest CN takes the whole weight.
      if (!std::isfinite(gw)) gw = std::fabs(y - ymax) < kernel::kEpsilon ? 1.0 : 0.0;
      out.gwvec[k * n + i] = gw;
      if (want_derivs) {
        double dgw = inv * h[k] - inv * inv * dsum * g[k];
        if (!std::isfinite(dgw)) dgw = 0.0;
        (*out.gwdcn)[k * n + i] = dgw;
      }
    }
  }
  return out;
}

PairC6 interpolate_c6(const D3ReferenceTable& table, std::size_t n, const std::vector<double>& gwvec,
                      const std::vector<double>* gwdcn) {
  PairC6 out;
  out.c6.assign(n * n, 0.0);
  if (gwdcn) out.dc6dcn.emplace(n * n, 0.0);
  interpolate_c6_rows(table, n, gwvec, gwdcn, 0, n, out);
  return out;
}

void interpolate_c6_rows(const D3ReferenceTable& table, std::size_t n, const std::vector<double>& gwvec,
                         const std::vector<double>* gwdcn, std::size_t first, std::size_t end, PairC6& out) {
  for (std::size_t i = first; i < end; ++i) {
    const std::size_t si = table.species_of_atom[i], ci = table.reference_count[si];
    for (std::size_t j = 0; j <= i; ++j) {
      const std::size_t sj = table.species_of_atom[j], cj = table.reference_count[sj];
      double c6 = 0.0, di = 0.0, dj = 0.0;
      for (std::size_t a = 0; a < ci; ++a) {
        for (std::size_t b = 0; b < cj; ++b) {
          const double ref = table.c6(si, sj, a, b);
          c6 += gwvec[a * n + i] * gwvec[b * n + j] * ref;
          if (gwdcn) {
            di += (*gwdcn)[a * n + i] * gwvec[b * n + j] * ref;
            dj += gwvec[a * n + i] * (*gwdcn)[b * n + j] * ref;
          }
        }
      }
      out.c6[i * n + j] = c6;
      out.c6[j * n + i] = c6;
      if (gwdcn) {
        (*out.dc6dcn)[i * n + j] = di;
        (*out.dc6dcn)[j * n + i] = dj;
      }
    }
  }
}

void add_cn_derivatives(const std::vector<Vec3>& positions, const std::vector<double>& cn_radius,
                        const LatticeTranslations& translations, double cutoff, const std::vector<double>& dEdcn,
                        std::size_t first, std::size_t end, double* gradient, double* sigma) {
  const double cut2 = cutoff * cutoff;
  for (std::size_t i = first; i < end; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      const double rsum = cn_radius[i] + cn_radius[j];
      const double s = (i != j) ? dEdcn[i] + dEdcn[j] : dEdcn[i];
      if (s == 0.0) continue;
      const Vec3 dij{positions[i][0] - positions[j][0], positions[i][1] - positions[j][1],
                     positions[i][2] - positions[j][2]};
      translations.for_each_near(dij, cutoff, [&](const Vec3& t) {
        const Vec3 d{dij[0] - t[0], dij[1] - t[1], dij[2] - t[2]};
        const double r2 = dot(d, d);
        if (r2 > cut2 || r2 < 1e-12) return;
        const double r = std::sqrt(r2);
        const double fp = kernel::count(r, rsum).derivative;
        const Vec3 v{d[0] * fp / r, d[1] * fp / r, d[2] * fp / r};
        if (i != j) {
          for (int c = 0; c < 3; ++c) {
            gradient[3 * i + c] += s * v[c];
            gradient[3 * j + c] -= s * v[c];
          }
        }
        for (int a = 0; a < 3; ++a) {
          for (int b = 0; b < 3; ++b) sigma[3 * a + b] += s * d[a] * v[b];
        }
      });
    }
  }
}

namespace {

template <class Pair, class Record>
void two_body_rows_for(const Record& rec, const D3Geometry& geometry, const LatticeTranslations& translations,
                       const std::vector<double>& c6, const std::vector<double>* dc6dcn, double cutoff, double width,
                       std::size_t first, std::size_t end, const TwoBodyOutputs& out) {
  const std::size_t n = geometry.size();
  const double cut2 = cutoff * cutoff;
  const bool derivs = out.gradient || out.sigma || out.dEdcn;
  std::array<double, 256> r4r2{};
  for (int z = 0; z < 256; ++z) r4r2[z] = d3_r4r2(z);
  for (std::size_t i = first; i < end; ++i) {
    const double qi = r4r2[geometry.numbers[i]];
    for (std::size_t j = 0; j <= i; ++j) {
      const double q = 3.0 * qi * r4r2[geometry.numbers[j]];
      const Pair pair(rec, q, d3_pair_radius(geometry.numbers[i], geometry.numbers[j]));
      const double c6ij = c6[i * n + j];
      const double dci = (out.dEdcn && dc6dcn) ? (*dc6dcn)[i * n + j] : 0.0;
      const double dcj = (out.dEdcn && dc6dcn) ? (*dc6dcn)[j * n + i] : 0.0;
      const Vec3& pi = geometry.positions[i];
      const Vec3& pj = geometry.positions[j];
      const Vec3 dij{pi[0] - pj[0], pi[1] - pj[1], pi[2] - pj[2]};
      translations.for_each_near(dij, cutoff, [&](const Vec3& t) {
        const Vec3 v{dij[0] - t[0], dij[1] - t[1], dij[2] - t[2]};
        const double r2 = dot(v, v);
        if (r2 > cut2 || r2 < kernel::kEpsilon) return;
        const double r = std::sqrt(r2);
        const kernel::Kernel k = pair(r2, r);
        const kernel::Taper sw = kernel::taper(r, cutoff, width);
        const double de = -0.5 * c6ij * k.f * sw.value;
        if (out.energies) {
          out.energies[i] += de;
          if (i != j) out.energies[j] += de;
        }
        if (out.pair_energies) {
          out.pair_energies[i * n + j] += de;
          if (i != j) out.pair_energies[j * n + i] += de;
        }
        if (!derivs) return;
        if (out.dEdcn) {
          out.dEdcn[i] -= dci * k.f * sw.value;
          if (i != j) out.dEdcn[j] -= dcj * k.f * sw.value;
        }
        const double g = -c6ij * (k.dfr * sw.value + k.f * sw.derivative / r);
        const Vec3 dg{g * v[0], g * v[1], g * v[2]};
        if (out.gradient && i != j) {
          for (int c = 0; c < 3; ++c) {
            out.gradient[3 * i + c] += dg[c];
            out.gradient[3 * j + c] -= dg[c];
          }
        }
        if (out.sigma) {
          const double half = (i != j) ? 1.0 : 0.5;
          for (int a = 0; a < 3; ++a) {
            for (int b = 0; b < 3; ++b) out.sigma[3 * a + b] += half * v[a] * dg[b];
          }
        }
      });
    }
  }
}

}  // namespace

void two_body_rows(const DampingModel& model, const D3Geometry& geometry, const LatticeTranslations& translations,
                   const std::vector<double>& c6, const std::vector<double>* dc6dcn, double cutoff, double width,
                   std::size_t first, std::size_t end, const TwoBodyOutputs& out) {
  if (kernel::two_body_vanishes(model.record())) return;
  std::visit(
      [&](const auto& rec) {
        using R = std::decay_t<decltype(rec)>;
        two_body_rows_for<typename kernel::PairFor<R>::type>(rec, geometry, translations, c6, dc6dcn, cutoff, width,
                                                              first, end, out);
      },
      model.record());
}

AtmImageList atm_image_list(const D3Geometry& geometry, const LatticeTranslations& translations, std::size_t c,
                            double cutoff) {
  AtmImageList list;
  list.offsets.assign(c + 2, 0);
  const double cut2 = cutoff * cutoff;
  const Vec3& pc = geometry.positions[c];
  for (std::size_t i = 0; i <= c; ++i) {
    const Vec3& pi = geometry.positions[i];
    // |r_i + T - r_c| = |(r_c - r_i) - T|.
    const Vec3 dci{pc[0] - pi[0], pc[1] - pi[1], pc[2] - pi[2]};
    translations.for_each_near(dci, cutoff, [&](const Vec3& t) {
      const Vec3 d{pi[0] + t[0] - pc[0], pi[1] + t[1] - pc[1], pi[2] + t[2] - pc[2]};
      const double r2 = dot(d, d);
      if (r2 > cut2 || r2 < kernel::kEpsilon) return;
      list.entries.push_back({i, d, r2});
    });
    list.offsets[i + 1] = list.entries.size();
  }
  return list;
}

namespace {

// The Axilrod-Teller-Muto term of one triple (i, j, k) with v_ij = r_j - r_i, v_ik = r_k - r_i,
// v_jk = v_ik - v_ij and their squared lengths a, b, cc (all inside the cut-off): its energy and,
// with derivatives, dE/dCN, gradient and virial, added to out.
void add_triple(std::size_t n, std::size_t i, std::size_t j, std::size_t k, const Vec3& vij, const Vec3& vik,
                const Vec3& vjk, double a, double b, double cc, const std::vector<double>& r3_radius,
                const std::vector<double>& c6, const std::vector<double>* dc6dcn, double s9, double alpha,
                double cutoff, double width, bool derivs, const ThreeBodyOutputs& out) {
  const double c6ij = c6[i * n + j], c6ik = c6[i * n + k], c6jk = c6[j * n + k];
  const double c9 = -s9 * std::sqrt(std::fabs(c6ij * c6ik * c6jk));
  const double radius = r3_radius[i * n + j] * r3_radius[i * n + k] * r3_radius[j * n + k];
  const kernel::Triple t = kernel::atm_triple(a, b, cc, radius, c9, alpha);
  const double w = (i == j && j == k) ? 1.0 / 6.0 : ((i == j || j == k || i == k) ? 0.5 : 1.0);
  double swp = 1.0;
  kernel::Taper sa{1.0, 0.0}, sb{1.0, 0.0}, sc{1.0, 0.0};
  const bool tapered = width > 0.0 && width < cutoff;
  const double rab = tapered ? std::sqrt(a) : 0.0, rac = tapered ? std::sqrt(b) : 0.0, rbc = tapered ? std::sqrt(cc) : 0.0;
  if (tapered) {
    sa = kernel::taper(rab, cutoff, width);
    sb = kernel::taper(rac, cutoff, width);
    sc = kernel::taper(rbc, cutoff, width);
    swp = sa.value * sb.value * sc.value;
  }
  const double de = w * t.energy_factor * swp;
  if (out.energies) {
    out.energies[i] -= de / 3.0;
    out.energies[j] -= de / 3.0;
    out.energies[k] -= de / 3.0;
  }
  if (out.pair_energies) {
    const double share = de / 6.0;
    out.pair_energies[i * n + j] -= share;
    out.pair_energies[i * n + k] -= share;
    out.pair_energies[j * n + i] -= share;
    out.pair_energies[j * n + k] -= share;
    out.pair_energies[k * n + i] -= share;
    out.pair_energies[k * n + j] -= share;
  }
  if (!derivs) return;
  // A pair with C6 = 0 contributes no energy; its log-derivative term is skipped rather than
  // evaluated as 0 * inf.
  auto ratio = [&](std::size_t p, std::size_t q, double c6pq) { return c6pq != 0.0 ? (*dc6dcn)[p * n + q] / c6pq : 0.0; };
  out.dEdcn[i] -= de * 0.5 * (ratio(i, j, c6ij) + ratio(i, k, c6ik));
  out.dEdcn[j] -= de * 0.5 * (ratio(j, i, c6ij) + ratio(j, k, c6jk));
  out.dEdcn[k] -= de * 0.5 * (ratio(k, i, c6ik) + ratio(k, j, c6jk));
  const double base = c9 * swp;
  double gij = base * (-t.dang_ab * t.fdmp + t.ang * t.dfdmp) / a;
  double gik = base * (-t.dang_ac * t.fdmp + t.ang * t.dfdmp) / b;
  double gjk = base * (-t.dang_bc * t.fdmp + t.ang * t.dfdmp) / cc;
  if (tapered) {
    const double e0 = c9 * t.ang * t.fdmp;
    gij -= e0 * sa.derivative * sb.value * sc.value / rab;
    gik -= e0 * sb.derivative * sa.value * sc.value / rac;
    gjk -= e0 * sc.derivative * sa.value * sb.value / rbc;
  }
  for (int p = 0; p < 3; ++p) {
    const double dij = gij * vij[p], dik = gik * vik[p], djk = gjk * vjk[p];
    out.gradient[3 * i + p] -= w * (dij + dik);
    out.gradient[3 * j + p] += w * (dij - djk);
    out.gradient[3 * k + p] += w * (dik + djk);
  }
  for (int p = 0; p < 3; ++p) {
    for (int q = 0; q < 3; ++q) {
      out.sigma[3 * p + q] += w * (vij[p] * gij * vij[q] + vik[p] * gik * vik[q] + vjk[p] * gjk * vjk[q]);
    }
  }
}

}  // namespace

void three_body_anchor(const D3Geometry& geometry, const AtmImageList& list, std::size_t c, std::size_t first_entry,
                       std::size_t end_entry, const std::vector<double>& r3_radius, const std::vector<double>& c6,
                       const std::vector<double>* dc6dcn, double s9, double alp, double cutoff, double width,
                       const ThreeBodyOutputs& out) {
  const std::size_t n = geometry.size();
  const double cut2 = cutoff * cutoff;
  const bool derivs = dc6dcn && out.dEdcn && out.gradient && out.sigma;
  for (std::size_t e1 = first_entry; e1 < end_entry; ++e1) {
    const AtmImage& ej = list.entries[e1];
    for (std::size_t e2 = 0; e2 < list.offsets[ej.partner + 1]; ++e2) {
      const AtmImage& ek = list.entries[e2];
      const Vec3 vjk{ek.d[0] - ej.d[0], ek.d[1] - ej.d[1], ek.d[2] - ej.d[2]};
      const double cc = dot(vjk, vjk);
      if (cc > cut2 || cc < kernel::kEpsilon) continue;
      add_triple(n, c, ej.partner, ek.partner, ej.d, ek.d, vjk, ej.r2, ek.r2, cc, r3_radius, c6, dc6dcn, s9, alp + 2.0,
                 cutoff, width, derivs, out);
    }
  }
}

namespace {

std::vector<double> three_body_radii(const D3Geometry& geometry) {
  const std::size_t n = geometry.size();
  std::vector<double> r3(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      r3[i * n + j] = 4.0 / 3.0 * d3_pair_radius(geometry.numbers[i], geometry.numbers[j]);
    }
  }
  return r3;
}

// One accumulator of the molecular three-body path: a fresh set of all outputs, added to the
// caller's arrays at the end.
struct AtmAccumulator {
  std::vector<double> energies, dEdcn, gradient, sigma;
  AtmAccumulator(std::size_t n, bool derivs)
      : energies(n, 0.0), dEdcn(derivs ? n : 0, 0.0), gradient(derivs ? 3 * n : 0, 0.0), sigma(derivs ? 9 : 0, 0.0) {}
  ThreeBodyOutputs outputs() {
    ThreeBodyOutputs o;
    o.energies = energies.data();
    if (!dEdcn.empty()) {
      o.dEdcn = dEdcn.data();
      o.gradient = gradient.data();
      o.sigma = sigma.data();
    }
    return o;
  }
  void add_to(const ThreeBodyOutputs& out) const {
    auto add = [](double* to, const std::vector<double>& from) {
      if (to) for (std::size_t k = 0; k < from.size(); ++k) to[k] += from[k];
    };
    add(out.energies, energies);
    add(out.dEdcn, dEdcn);
    add(out.gradient, gradient);
    add(out.sigma, sigma);
  }
};

// Molecules below this size run the three-body term on the calling thread.
constexpr std::size_t kAtmParallelAtoms = 32;

// The molecular three-body path (one zero translation, no taper): squared distances and
// radii cached once per pair instead of once per triple, every triple i >= j >= k of distinct
// atoms visited once. Larger molecules are cut by anchor atom into pieces of about equal work,
// fixed by the molecule alone, each with its own accumulator; the pieces run on the three-body
// pool and are added in piece order, so the result does not depend on the thread count.
CalcResult<void> three_body_molecular(const D3Geometry& geometry, const std::vector<double>& r3,
                                      const std::vector<double>& c6, const std::vector<double>* dc6dcn, double s9,
                                      double alp, double cutoff, bool derivs, const ThreeBodyOutputs& out) {
  const std::size_t n = geometry.size();
  const double cut2 = cutoff * cutoff;
  std::vector<double> r2(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      const Vec3& pi = geometry.positions[i];
      const Vec3& pj = geometry.positions[j];
      const Vec3 d{pj[0] - pi[0], pj[1] - pi[1], pj[2] - pi[2]};
      r2[i * n + j] = r2[j * n + i] = dot(d, d);
    }
  }
  auto in_range = [cut2](double x) { return x >= kernel::kEpsilon && x <= cut2; };
  auto anchors = [&](std::size_t first, std::size_t end, const ThreeBodyOutputs& o) {
    for (std::size_t i = first; i < end; ++i) {
      const Vec3& pi = geometry.positions[i];
      for (std::size_t j = 0; j < i; ++j) {
        const double a = r2[i * n + j];
        if (!in_range(a)) continue;
        const Vec3& pj = geometry.positions[j];
        const Vec3 vij{pj[0] - pi[0], pj[1] - pi[1], pj[2] - pi[2]};
        for (std::size_t k = 0; k < j; ++k) {
          const double b = r2[i * n + k], cc = r2[j * n + k];
          if (!in_range(b) || !in_range(cc)) continue;
          const Vec3& pk = geometry.positions[k];
          const Vec3 vik{pk[0] - pi[0], pk[1] - pi[1], pk[2] - pi[2]};
          const Vec3 vjk{vik[0] - vij[0], vik[1] - vij[1], vik[2] - vij[2]};
          add_triple(n, i, j, k, vij, vik, vjk, a, b, cc, r3, c6, dc6dcn, s9, alp + 2.0, cutoff, 0.0, derivs, o);
        }
      }
    }
  };
  if (n < kAtmParallelAtoms) {
    AtmAccumulator acc(n, derivs);
    anchors(0, n, acc.outputs());
    acc.add_to(out);
    return {};
  }
  // Anchor atom i carries about i^2 / 2 triples; up to 64 pieces of equal share.
  const std::size_t pieces = std::min<std::size_t>(64, n);
  std::vector<std::size_t> bounds{0};
  const double total = double(n) * double(n) * double(n);
  for (std::size_t i = 1; i <= n && bounds.size() < pieces; ++i) {
    if (double(i) * double(i) * double(i) >= total * double(bounds.size()) / double(pieces)) bounds.push_back(i);
  }
  if (bounds.back() != n) bounds.push_back(n);
  std::vector<AtmAccumulator> parts(bounds.size() - 1, AtmAccumulator(n, derivs));
  ZTRY_VOID(run_in_atm_pool([&] {
    tbb::parallel_for(std::size_t(0), parts.size(), [&](std::size_t p) { anchors(bounds[p], bounds[p + 1], parts[p].outputs()); });
  }));
  for (const AtmAccumulator& p : parts) p.add_to(out);
  return {};
}

}  // namespace

CalcResult<void> three_body(const D3Geometry& geometry, const LatticeTranslations& translations,
                            const std::vector<double>& c6, const std::vector<double>* dc6dcn, double s9, double alp,
                            double cutoff, double width, const ThreeBodyOutputs& out) {
  if (std::fabs(s9) < kernel::kEpsilon) return {};
  const std::vector<double> r3 = three_body_radii(geometry);
  const bool derivs = dc6dcn && out.dEdcn && out.gradient && out.sigma;
  const bool molecule = translations.vectors.size() == 1 && std::fabs(translations.vectors[0][0]) < 1e-14 &&
                        std::fabs(translations.vectors[0][1]) < 1e-14 && std::fabs(translations.vectors[0][2]) < 1e-14;
  if (molecule && width <= 0.0 && !out.pair_energies) {
    ThreeBodyOutputs fast = out;
    if (!derivs) fast.dEdcn = fast.gradient = fast.sigma = nullptr;
    return three_body_molecular(geometry, r3, c6, dc6dcn, s9, alp, cutoff, derivs, fast);
  }
  for (std::size_t c = 0; c < geometry.size(); ++c) {
    const AtmImageList list = atm_image_list(geometry, translations, c, cutoff);
    three_body_anchor(geometry, list, c, 0, list.entries.size(), r3, c6, dc6dcn, s9, alp, cutoff, width, out);
  }
  return {};
}

CalcResult<void> d3_check_elements(const std::vector<std::uint8_t>& numbers) {
  // Elements 104..118 have no reference systems (C6 = 0 with every partner, no pair radius) but
  // still count in their neighbours' coordination numbers; only numbers that name no element
  // are refused.
  for (std::uint8_t z : numbers) {
    if (z < 1 || z > kD3MaxRadiusElement) {
      return make_err(CalcError::invalid_input(
          fmt("DFT-D3 needs atomic numbers 1..{}, received Z={}", kD3MaxRadiusElement, int(z))));
    }
  }
  return {};
}

CalcResult<D3Engine> D3Engine::build(const std::string& method, const std::string& version) {
  if (version.empty()) {
    const D3Choice choice = ZTRY(d3_recommended_choice(method));
    DampingModel model = ZTRY(d3_damping_for(choice.method, choice.version));
    return D3Engine(method, version, model);
  }
  DampingModel model = ZTRY(d3_damping_for(method, version));
  return D3Engine(method, version, model);
}

CalcResult<D3Output> D3Engine::compute(const D3System& system, bool want_derivs) const {
  // The pair matrices grow with the square of the atom count: a structure too large for memory
  // is refused with an error instead of ending the process.
  try {
    return compute_unguarded(system, want_derivs);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return make_err(
      CalcError::invalid_input(fmt("DFT-D3 could not allocate its pair matrices for {} atoms", system.numbers.size())));
}

CalcResult<D3Output> D3Engine::compute_unguarded(const D3System& system, bool want_derivs) const {
  const std::size_t n = system.numbers.size();
  if (system.positions.size() != n) {
    return make_err(CalcError::invalid_input(
        fmt("DFT-D3 needs one position per atom: {} atomic numbers, {} positions", n, system.positions.size())));
  }
  for (const Vec3& p : system.positions) {
    if (!std::isfinite(p[0]) || !std::isfinite(p[1]) || !std::isfinite(p[2])) {
      return make_err(CalcError::invalid_input("DFT-D3 coordinates must be finite"));
    }
  }
  const bool any_periodic = system.periodic[0] || system.periodic[1] || system.periodic[2];
  if (any_periodic && !system.cell) return make_err(CalcError::invalid_input("periodic DFT-D3 calculation requires a cell"));
  const double s9 = damping_.s9();
  const bool with_three_body = std::fabs(s9) >= kernel::kEpsilon;
  ZTRY_VOID(d3_check_elements(system.numbers));

  D3Geometry input;
  input.numbers = system.numbers;
  input.positions = system.positions;
  input.periodic = system.periodic;
  if (any_periodic) input.lattice = system.cell;
  const D3Geometry geometry = ZTRY(wrap_to_central_cell(input));

  const LatticeTranslations cn_trans = ZTRY(translations_within_cutoff(geometry.periodic, geometry.lattice, cn_cutoff));
  const LatticeTranslations pair_trans =
      ZTRY(translations_within_cutoff(geometry.periodic, geometry.lattice, two_body_cutoff));
  std::optional<LatticeTranslations> atm_trans;
  if (with_three_body) atm_trans = ZTRY(translations_within_cutoff(geometry.periodic, geometry.lattice, three_body_cutoff));

  const std::vector<double> cn = count_coordination_numbers(geometry, cn_trans, cn_cutoff);
  PairC6 c6;
  {
    const D3ReferenceTable table = build_reference_table(geometry.numbers);
    const ReferenceWeights weights = weight_references(table, n, cn, want_derivs, weighting_factor);
    c6 = interpolate_c6(table, n, weights.gwvec, weights.gwdcn ? &*weights.gwdcn : nullptr);
  }

  D3Output out;
  out.energies.assign(n, 0.0);
  std::vector<double> dEdcn, gradient;
  if (want_derivs) {
    dEdcn.assign(n, 0.0);
    gradient.assign(3 * n, 0.0);
  }
  TwoBodyOutputs two;
  two.energies = out.energies.data();
  if (want_derivs) {
    two.dEdcn = dEdcn.data();
    two.gradient = gradient.data();
    two.sigma = out.sigma.data();
  }
  const std::vector<double>* dc6 = c6.dc6dcn ? &*c6.dc6dcn : nullptr;
  two_body_rows(damping_, geometry, pair_trans, c6.c6, dc6, two_body_cutoff, two_body_taper, 0, n, two);
  if (with_three_body) {
    ThreeBodyOutputs three;
    three.energies = out.energies.data();
    if (want_derivs) {
      three.dEdcn = dEdcn.data();
      three.gradient = gradient.data();
      three.sigma = out.sigma.data();
    }
    ZTRY_VOID(three_body(geometry, *atm_trans, c6.c6, dc6, s9, damping_.alp(), three_body_cutoff, three_body_taper, three));
  }
  if (want_derivs) {
    std::vector<double> radius(n);
    for (std::size_t i = 0; i < n; ++i) radius[i] = d3_cn_radius(geometry.numbers[i]);
    add_cn_derivatives(geometry.positions, radius, cn_trans, cn_cutoff, dEdcn, 0, n, gradient.data(),
                       out.sigma.data());
  }
  for (double e : out.energies) out.energy += e;
  if (want_derivs) {
    std::vector<double> forces(3 * n);
    for (std::size_t k = 0; k < 3 * n; ++k) forces[k] = -gradient[k];
    out.gradient = std::move(gradient);
    out.forces = std::move(forces);
    if (system.cell) {
      const double det = lattice_determinant(*system.cell);
      if (det != 0.0 && std::isfinite(det)) {
        Mat3 stress{};
        const double volume = std::fabs(det);
        for (int a = 0; a < 3; ++a) {
          for (int b = 0; b < 3; ++b) stress[3 * a + b] = out.sigma[3 * b + a] / volume;
        }
        out.stress = stress;
      }
    }
  }
  return out;
}

}  // namespace zephra::dispersion
