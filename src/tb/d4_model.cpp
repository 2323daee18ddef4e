#include "zephra/tb/d4_model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "d4_data_tables.hpp"
#include "zephra/core/element.hpp"
#include "zephra/support/format.hpp"
#include "zephra/tb/basis_set.hpp"

namespace zephra::tb {
namespace {

namespace dd = d4data;

// Imaginary frequencies (a.u.) of the reference polarizabilities.
constexpr std::array<double, kD4Frequencies> kFrequencies{1e-6, 0.05, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6,
                                                          0.7,  0.8,  0.9, 1.0, 1.2, 1.4, 1.6, 1.8,
                                                          2.0,  2.5,  3.0, 4.0, 5.0, 7.5, 10.0};
constexpr double kThreeOverPi = 0.954929658551372;
constexpr double kFourThirds = 1.3333333333333333;
constexpr int kCountBins = 20;

// Trapezoidal weights of the Casimir-Polder integral over the frequency grid.
std::array<double, kD4Frequencies> casimir_polder_weights() {
  std::array<double, kD4Frequencies> w{};
  const std::size_t n = kD4Frequencies;
  w[0] = (kFrequencies[1] - kFrequencies[0]) / 2.0;
  for (std::size_t k = 1; k + 1 < n; ++k) w[k] = (kFrequencies[k + 1] - kFrequencies[k - 1]) / 2.0;
  w[n - 1] = (kFrequencies[n - 1] - kFrequencies[n - 2]) / 2.0;
  return w;
}

std::vector<std::uint8_t> distinct_numbers(const std::vector<std::uint8_t>& z) {
  const std::vector<std::uint64_t> wide = distinct_in_order(std::vector<std::uint64_t>(z.begin(), z.end()));
  return std::vector<std::uint8_t>(wide.begin(), wide.end());
}

// The histogram bin of a counting CN: rounded half away from zero, clamped to 0..19.
int count_bin(double cn) {
  if (!(cn >= 0.0)) return 0;
  const double r = std::round(cn);
  return r > kCountBins - 1 ? kCountBins - 1 : static_cast<int>(r);
}

// Gaussian counts of one element: m (m + 1) / 2 for a reference whose bin holds m references
// (the empty bin 0 starts at 1).
std::vector<std::uint64_t> gaussian_counts(const std::vector<int>& bins) {
  std::array<std::uint64_t, kCountBins> c{};
  c[0] = 1;
  for (int b : bins) ++c[static_cast<std::size_t>(b)];
  std::vector<std::uint64_t> out;
  for (int b : bins) {
    const std::uint64_t m = c[static_cast<std::size_t>(b)];
    out.push_back(m * (m + 1) / 2);
  }
  return out;
}

// alpha_a(iw) = max(0, scale (alpha_ref - h zeta s_t alpha_t)) of one reference.
void reference_polarizability(Array3& alpha, std::size_t ref, std::size_t sp, std::size_t zi, double zeta,
                              std::size_t t) {
  for (std::size_t k = 0; k < kD4Frequencies; ++k) {
    const double v = dd::kPolarizabilityScale[zi][ref] *
                     (dd::kReferenceAlpha[zi][ref][k] -
                      dd::kHydrogenCount[zi][ref] * zeta * dd::kSecondaryScale[t - 1] * dd::kSecondaryAlpha[t - 1][k]);
    alpha(k, ref, sp) = v > 0.0 ? v : 0.0;  // NaN -> 0
  }
}

template <class Model>
void allocate_reference_tables(Model& m, std::size_t nsp) {
  std::size_t maxref = 0;
  for (std::uint64_t n : m.reference_count) maxref = std::max<std::size_t>(maxref, n);
  m.reference_cn = linalg::Matrix(maxref, nsp);
  m.reference_charge = linalg::Matrix(maxref, nsp);
  m.reference_alpha = Array3::zeros(kD4Frequencies, maxref, nsp);
}

}  // namespace

const RevD4Tables* builtin_revd4_tables() { return nullptr; }

D4ReferenceC6 d4_reference_c6(const Array3& alpha, const std::vector<std::uint64_t>& counts) {
  static const std::array<double, kD4Frequencies> w = casimir_polder_weights();
  const std::size_t nsp = counts.size();
  D4ReferenceC6 c6(nsp, std::vector<linalg::Matrix>(nsp));
  for (std::size_t i = 0; i < nsp; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      linalg::Matrix m(counts[i], counts[j]), t(counts[j], counts[i]);
      for (std::size_t a = 0; a < counts[i]; ++a)
        for (std::size_t b = 0; b < counts[j] && (i != j || b <= a); ++b) {
          double s = 0.0;
          for (std::size_t k = 0; k < kD4Frequencies; ++k) s += w[k] * alpha(k, a, i) * alpha(k, b, j);
          s *= kThreeOverPi;
          m(a, b) = s;
          t(b, a) = s;
          if (i == j) m(b, a) = s, t(a, b) = s;
        }
      c6[i][j] = std::move(m);
      if (i != j) c6[j][i] = std::move(t);
    }
  return c6;
}

TbResult<std::vector<std::uint64_t>> d4_species_indices(const std::vector<std::uint8_t>& species,
                                                        const std::vector<std::uint8_t>& atomic_numbers) {
  std::vector<std::uint64_t> out;
  out.reserve(atomic_numbers.size());
  for (std::uint8_t z : atomic_numbers) {
    const auto it = std::find(species.begin(), species.end(), z);
    if (it == species.end())
      return make_err(TbError::internal(fmt("D4 model has no species entry for atomic number {}", unsigned{z})));
    out.push_back(static_cast<std::uint64_t>(it - species.begin()));
  }
  return out;
}

TbResult<D4ModelData> new_d4_model(const std::vector<std::uint8_t>& atomic_numbers) {
  D4ModelData m;
  m.species = distinct_numbers(atomic_numbers);
  const std::size_t nsp = m.species.size();
  for (std::uint8_t z : m.species) {
    if (z == 0) return tb_invalid("D4 effective nuclear charge requires a positive atomic number");
    if (z > kD4MaxElement)
      return tb_invalid(fmt("D4 effective nuclear charge has no parameter for atomic number {} (maximum {})",
                            unsigned{z}, unsigned{kD4MaxElement}));
    const std::size_t zi = z - 1u;
    m.covalent_radius.push_back(dd::kCovalentRadius[zi] * kFourThirds);
    m.electronegativity.push_back(dd::kElectronegativity[zi]);
    m.effective_charge.push_back(dd::kEffectiveCharge[zi]);
    m.hardness.push_back(dd::kHardness[zi]);
    m.sqrt_zr4r2.push_back(std::sqrt(std::sqrt(static_cast<double>(z)) * (dd::kR4r2[zi] * 0.5)));
    m.reference_count.push_back(dd::kReferenceCount[zi]);
    std::vector<int> bins;
    for (std::size_t r = 0; r < dd::kReferenceCount[zi]; ++r) bins.push_back(count_bin(dd::kCountingCn[zi][r]));
    m.gaussian_count.push_back(gaussian_counts(bins));
  }
  allocate_reference_tables(m, nsp);
  for (std::size_t s = 0; s < nsp; ++s) {
    const std::size_t zi = m.species[s] - 1u;
    for (std::size_t r = 0; r < m.reference_count[s]; ++r) {
      m.reference_cn(r, s) = dd::kReferenceCn[zi][r];
      m.reference_charge(r, s) = dd::kReferenceCharge[zi][r];
      const std::size_t t = dd::kSecondarySystem[zi][r];
      if (t == 0) continue;
      const double zeff = dd::kEffectiveCharge[t - 1], eta = dd::kHardness[t - 1];
      const double qmod = zeff + dd::kScalingCharge[zi][r];
      const double ga = m.charge_scale_height, gc = m.charge_scale_steepness;
      const double zeta = qmod < 0.0 ? std::exp(ga) : std::exp(ga * (1.0 - std::exp(gc * eta * (1.0 - zeff / qmod))));
      reference_polarizability(m.reference_alpha, r, s, zi, zeta, t);
    }
  }
  m.reference_c6 = d4_reference_c6(m.reference_alpha, m.reference_count);
  return m;
}

TbResult<D4SModelData> new_d4s_model(const std::vector<std::uint8_t>& atomic_numbers) {
  D4SModelData m;
  m.base = ZTRY(new_d4_model(atomic_numbers));
  const std::size_t nsp = m.base.species.size();
  m.pair_weighting = linalg::Matrix(nsp, nsp);
  for (std::size_t i = 0; i < nsp; ++i)
    for (std::size_t j = 0; j < nsp; ++j)
      m.pair_weighting(i, j) = dd::kPairWeighting[m.base.species[i] - 1u][m.base.species[j] - 1u];
  return m;
}

TbResult<RevD4ModelData> gxtb_revd4_element_tables(const AtomicStructure& structure, const RevD4Tables& tables) {
  RevD4ModelData m;
  m.species = distinct_numbers(structure.atomic_numbers);
  const std::size_t nsp = m.species.size();
  for (std::uint8_t z : m.species) {
    if (z == 0 || z > kRevD4MaxElement) {
      const std::string symbol = z == 0 ? std::string("?") : std::string(symbol_of_atomic_number(z));
      return tb_invalid(fmt("g-xTB DFT-revD4 supports elements 1..={}, got '{}' (Z={})", unsigned{kRevD4MaxElement},
                            symbol, unsigned{z}));
    }
  }
  if (tables.charge_scaling.size() < kRevD4MaxElement || tables.reference_cn.size() < kRevD4MaxElement ||
      tables.reference_charge.size() < kRevD4MaxElement || tables.scaling_charge.size() < kRevD4MaxElement ||
      tables.pair_weighting.size() < std::size_t{kRevD4MaxElement} * kRevD4MaxElement)
    return make_err(TbError::internal("DFT-revD4 tables do not cover elements 1 to 103"));
  for (std::uint8_t z : m.species) {
    const std::size_t zi = z - 1u;
    m.covalent_radius.push_back(dd::kCovalentRadius[zi] * kFourThirds);
    m.electronegativity.push_back(dd::kElectronegativity[zi]);
    m.sqrt_zr4r2.push_back(std::sqrt(std::sqrt(static_cast<double>(z)) * (dd::kR4r2[zi] * 0.5)));
    m.charge_scaling.push_back(tables.charge_scaling[zi]);
    m.reference_count.push_back(dd::kReferenceCount[zi]);
    std::vector<int> bins;
    for (std::size_t r = 0; r < dd::kReferenceCount[zi]; ++r) {
      const double b = std::round(tables.reference_cn[zi][r]);
      if (!(b >= 0.0 && b <= kCountBins - 1)) return tb_invalid("g-xTB DFT-revD4 reference CN index is out of range");
      bins.push_back(static_cast<int>(b));
    }
    m.gaussian_count.push_back(gaussian_counts(bins));
  }
  allocate_reference_tables(m, nsp);
  for (std::size_t s = 0; s < nsp; ++s) {
    const std::size_t zi = m.species[s] - 1u;
    for (std::size_t r = 0; r < m.reference_count[s]; ++r) {
      m.reference_cn(r, s) = tables.reference_cn[zi][r];
      m.reference_charge(r, s) = tables.reference_charge[zi][r];
      const std::size_t t = dd::kSecondarySystem[zi][r];
      if (t == 0) continue;
      if (t > 17) return make_err(TbError::internal("DFT-revD4 secondary system outside 1..17"));
      const auto& [a, b, c, d] = tables.charge_scaling[t - 1];
      const double zeta = (a + b * std::tanh(d + c * tables.scaling_charge[zi][r])) / (a + b * std::tanh(d));
      reference_polarizability(m.reference_alpha, r, s, zi, zeta, t);
    }
  }
  m.reference_c6 = d4_reference_c6(m.reference_alpha, m.reference_count);
  m.pair_weighting = linalg::Matrix(nsp, nsp);
  for (std::size_t i = 0; i < nsp; ++i)
    for (std::size_t j = 0; j < nsp; ++j)
      m.pair_weighting(i, j) =
          tables.pair_weighting[(m.species[i] - 1u) * kRevD4MaxElement + (m.species[j] - 1u)];
  m.coupling_count = structure.atomic_numbers.size();
  return m;
}

TbResult<D4Model> create_d4_model(D4Variant variant, const AtomicStructure& structure) {
  switch (variant) {
    case D4Variant::D4:
      return D4Model{ZTRY(new_d4_model(structure.atomic_numbers))};
    case D4Variant::D4S:
      return D4Model{ZTRY(new_d4s_model(structure.atomic_numbers))};
    case D4Variant::RevD4: {
      const RevD4Tables* t = builtin_revd4_tables();
      if (!t)
        return make_err(TbError::message(
            EngineError::backend_unavailable(
                "DFT-revD4 reference charges, reference CNs and charge scaling are not available in this build")
                .display()));
      return D4Model{ZTRY(gxtb_revd4_element_tables(structure, *t))};
    }
  }
  return tb_invalid("unknown D4 variant");
}

// ---- Model accessors ----------------------------------------------------------------------

namespace {
template <class F>
decltype(auto) visit_common(const D4Model& m, F f) {
  return std::visit(
      [&](const auto& d) -> decltype(auto) {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, D4SModelData>)
          return f(d.base);
        else
          return f(d);
      },
      m.data);
}
}  // namespace

const std::vector<std::uint8_t>& D4Model::species() const {
  return visit_common(*this, [](const auto& d) -> const auto& { return d.species; });
}
const linalg::Matrix& D4Model::reference_cn() const {
  return visit_common(*this, [](const auto& d) -> const auto& { return d.reference_cn; });
}
const Array3& D4Model::reference_alpha() const {
  return visit_common(*this, [](const auto& d) -> const auto& { return d.reference_alpha; });
}
const std::vector<std::uint64_t>& D4Model::reference_count() const {
  return visit_common(*this, [](const auto& d) -> const auto& { return d.reference_count; });
}
const std::vector<double>& D4Model::covalent_radius() const {
  return visit_common(*this, [](const auto& d) -> const auto& { return d.covalent_radius; });
}
const std::vector<double>& D4Model::electronegativity() const {
  return visit_common(*this, [](const auto& d) -> const auto& { return d.electronegativity; });
}
const std::vector<double>& D4Model::sqrt_zr4r2() const {
  return visit_common(*this, [](const auto& d) -> const auto& { return d.sqrt_zr4r2; });
}

// ---- Weights and C6 -----------------------------------------------------------------------

namespace {

const char* variant_name(D4Variant v) {
  switch (v) {
    case D4Variant::D4:
      return "D4";
    case D4Variant::D4S:
      return "D4S";
    case D4Variant::RevD4:
      return "DFT-revD4";
  }
  return "D4";
}

// What the variants share: the reference tables, and per variant the Gaussian width of a
// species pair and the charge scaling zeta(q) of a reference with its derivative.
struct WeightRules {
  D4Variant variant;
  const std::vector<std::uint64_t>& reference_count;
  const std::vector<std::vector<std::uint64_t>>& gaussian_count;
  const linalg::Matrix& reference_cn;
  const linalg::Matrix& reference_charge;
  const D4ReferenceC6& reference_c6;
  const D4ModelData* d4 = nullptr;                 // D4, D4S: exponential charge scaling
  const linalg::Matrix* pair_weighting = nullptr;  // D4S, DFT-revD4
  const std::vector<std::array<double, 4>>* tanh_scaling = nullptr;  // DFT-revD4

  double width(std::size_t si, std::size_t sj) const {
    return pair_weighting ? (*pair_weighting)(si, sj) : d4->weighting_factor;
  }
  std::pair<double, double> zeta(std::size_t s, std::size_t a, double q) const {
    if (tanh_scaling) {
      const auto& [A, B, C, D] = (*tanh_scaling)[s];
      const double den = A + B * std::tanh(D + C * reference_charge(a, s));
      const double th = std::tanh(D + C * q);
      return {(A + B * th) / den, B * C * (1.0 - th * th) / den};
    }
    const double zeff = d4->effective_charge[s], eta = d4->hardness[s];
    const double ga = d4->charge_scale_height, gc = d4->charge_scale_steepness;
    const double qmod = q + zeff, qref = zeff + reference_charge(a, s);
    if (qmod < 0.0) return {std::exp(ga), 0.0};
    const double e = std::exp(gc * eta * (1.0 - qref / qmod));
    const double z = std::exp(ga * (1.0 - e));
    return {z, qref * (gc * eta * (-ga) * e * z) / (qmod * qmod)};
  }
};

WeightRules rules_of(const D4Model& model) {
  return std::visit(
      [](const auto& d) -> WeightRules {
        using T = std::decay_t<decltype(d)>;
        if constexpr (std::is_same_v<T, D4ModelData>) {
          return {D4Variant::D4, d.reference_count, d.gaussian_count, d.reference_cn, d.reference_charge,
                  d.reference_c6, &d};
        } else if constexpr (std::is_same_v<T, D4SModelData>) {
          const D4ModelData& b = d.base;
          return {D4Variant::D4S, b.reference_count, b.gaussian_count, b.reference_cn, b.reference_charge,
                  b.reference_c6, &b, &d.pair_weighting};
        } else {
          return {D4Variant::RevD4, d.reference_count, d.gaussian_count, d.reference_cn, d.reference_charge,
                  d.reference_c6, nullptr, &d.pair_weighting, &d.charge_scaling};
        }
      },
      model.data);
}

bool shaped(const Array3& a, std::size_t d0, std::size_t d1, std::size_t d2) {
  return a.d0 == d0 && a.d1 == d1 && a.d2 == d2 && a.data.size() == d0 * d1 * d2;
}

}  // namespace

TbStatus d4_weight_references(const D4Model& model, const AtomicStructure& structure, const std::vector<double>& cn,
                              const std::vector<double>& q, Array3& gw, Array3* dgwdcn, Array3* dgwdq) {
  const WeightRules w = rules_of(model);
  const std::string name = variant_name(w.variant);
  const std::vector<std::uint64_t> sp = ZTRY(d4_species_indices(model.species(), structure.atomic_numbers));
  const std::size_t nat = sp.size();
  const bool coupled = w.variant != D4Variant::D4;
  const std::size_t npartner = coupled ? nat : 1;
  std::size_t maxref = 0;
  for (std::uint64_t n : w.reference_count) maxref = std::max<std::size_t>(maxref, n);
  const auto bad = [&](const char* what) { return make_err(TbError::internal(name + " " + what)); };
  if (cn.size() != nat) return bad("weights need one CN per atom");
  if (q.size() != nat) return bad("weights need one charge per atom");
  if (gw.d1 != nat || gw.d2 != npartner || gw.data.size() != gw.d0 * gw.d1 * gw.d2)
    return bad("weight output has the wrong shape");
  if (gw.d0 < maxref) return bad("weight output has too few reference rows");
  if ((dgwdcn == nullptr) != (dgwdq == nullptr)) return bad("weight derivatives must be requested together");
  if (dgwdcn && !shaped(*dgwdcn, gw.d0, gw.d1, gw.d2)) return bad("CN-weight derivative output has the wrong shape");
  if (dgwdq && !shaped(*dgwdq, gw.d0, gw.d1, gw.d2)) return bad("charge-weight derivative output has the wrong shape");
  std::fill(gw.data.begin(), gw.data.end(), 0.0);
  if (dgwdcn) std::fill(dgwdcn->data.begin(), dgwdcn->data.end(), 0.0);
  if (dgwdq) std::fill(dgwdq->data.begin(), dgwdq->data.end(), 0.0);

  for (std::size_t i = 0; i < nat; ++i) {
    const std::size_t s = sp[i], n = w.reference_count[s];
    if (n == 0) continue;
    double maxcn = 0.0;
    for (std::size_t a = 0; a < n; ++a)
      if (w.reference_cn(a, s) > maxcn) maxcn = w.reference_cn(a, s);
    for (std::size_t j = 0; j < npartner; ++j) {
      const double wf = w.width(s, coupled ? sp[j] : s);
      const bool single = w.variant == D4Variant::RevD4 && n == 1;
      double norm = 0.0, dnorm = 0.0;
      std::array<double, 8> e{}, f{};
      for (std::size_t a = 0; a < n && !single; ++a) {
        const double dc = w.reference_cn(a, s) - cn[i];
        for (std::size_t k = 1; k <= w.gaussian_count[s][a]; ++k) {
          const double x = wf * static_cast<double>(k);
          const double g = std::exp(-x * dc * dc);
          e[a] += g;
          f[a] += 2.0 * x * dc * g;
        }
        norm += e[a];
        dnorm += f[a];
      }
      const double ninv = 1.0 / norm;
      for (std::size_t a = 0; a < n; ++a) {
        double wa = 1.0, dwa = 0.0;
        if (!single) {
          wa = ninv * e[a];
          if (!std::isfinite(wa)) wa = std::fabs(maxcn - w.reference_cn(a, s)) < 1e-12 ? 1.0 : 0.0;
          dwa = ninv * (f[a] - ninv * (dnorm * e[a]));
          if (!std::isfinite(dwa)) dwa = 0.0;
        }
        const auto [z, dz] = w.zeta(s, a, q[i]);
        gw(a, i, j) = wa * z;
        if (dgwdcn) {
          (*dgwdcn)(a, i, j) = dwa * z;
          (*dgwdq)(a, i, j) = wa * dz;
        }
      }
    }
  }
  return {};
}

TbStatus d4_atomic_c6(const D4Model& model, const AtomicStructure& structure, const Array3& gw,
                      const Array3* dgwdcn, const Array3* dgwdq, linalg::Matrix& c6, linalg::Matrix* dc6dcn,
                      linalg::Matrix* dc6dq) {
  const WeightRules w = rules_of(model);
  const std::string name = variant_name(w.variant);
  const std::vector<std::uint64_t> sp = ZTRY(d4_species_indices(model.species(), structure.atomic_numbers));
  const std::size_t nat = sp.size();
  const bool coupled = w.variant != D4Variant::D4;
  const auto bad = [&](const char* what) { return make_err(TbError::internal(name + " " + what)); };
  if (!coupled) {
    if (gw.d1 != nat) return bad("C6 weights have the wrong atom count");
    if (gw.d2 != 1) return bad("C6 weights have the wrong coupling count");
  } else {
    if (gw.d1 != nat) return bad("C6 weights have the wrong center-atom count");
    if (gw.d2 != nat) return bad("C6 weights have the wrong partner-atom count");
  }
  if (!c6.has_shape(nat, nat)) return bad("C6 output has the wrong shape");
  const int given = (dgwdcn != nullptr) + (dgwdq != nullptr) + (dc6dcn != nullptr) + (dc6dq != nullptr);
  if (given != 0 && given != 4) return bad("C6 derivatives must be supplied as a complete set");
  const bool deriv = given == 4;
  if (deriv && (!shaped(*dgwdcn, gw.d0, gw.d1, gw.d2) || !shaped(*dgwdq, gw.d0, gw.d1, gw.d2) ||
                !dc6dcn->has_shape(nat, nat) || !dc6dq->has_shape(nat, nat)))
    return bad("C6 derivative outputs have the wrong shape");
  std::size_t maxref = 0;
  for (std::uint64_t n : w.reference_count) maxref = std::max<std::size_t>(maxref, n);
  if (gw.d0 < maxref) return bad("weight output has too few reference rows");
  std::fill(c6.data.begin(), c6.data.end(), 0.0);
  if (deriv) {
    std::fill(dc6dcn->data.begin(), dc6dcn->data.end(), 0.0);
    std::fill(dc6dq->data.begin(), dc6dq->data.end(), 0.0);
  }
  for (std::size_t i = 0; i < nat; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      const std::size_t si = sp[i], sj = sp[j];
      const std::size_t ni = w.reference_count[si], nj = w.reference_count[sj];
      if (ni == 0 || nj == 0) continue;
      const linalg::Matrix& r = w.reference_c6[si][sj];
      const std::size_t pi = coupled ? j : 0, pj = coupled ? i : 0;
      double c = 0.0, dci = 0.0, dcj = 0.0, dqi = 0.0, dqj = 0.0;
      for (std::size_t a = 0; a < ni; ++a)
        for (std::size_t b = 0; b < nj; ++b) {
          const double rab = r(a, b);
          c += rab * gw(a, i, pi) * gw(b, j, pj);
          if (deriv) {
            dci += rab * (*dgwdcn)(a, i, pi) * gw(b, j, pj);
            dcj += rab * gw(a, i, pi) * (*dgwdcn)(b, j, pj);
            dqi += rab * (*dgwdq)(a, i, pi) * gw(b, j, pj);
            dqj += rab * gw(a, i, pi) * (*dgwdq)(b, j, pj);
          }
        }
      c6(i, j) = c;
      c6(j, i) = c;
      if (deriv) {
        (*dc6dcn)(i, j) = dci;
        (*dc6dcn)(j, i) = dcj;
        (*dc6dq)(i, j) = dqi;
        (*dc6dq)(j, i) = dqj;
      }
    }
  return {};
}

// ---- EEQ ----------------------------------------------------------------------------------

namespace {

// LU with partial pivoting in place (largest magnitude at or below the diagonal, first on ties;
// a zero pivot column is left as it is), then substitution; nothing when the upper factor has an
// exactly zero diagonal entry.
std::optional<std::vector<double>> solve_pivoted(linalg::Matrix a, std::vector<double> b) {
  const std::size_t n = b.size();
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t p = k;
    for (std::size_t r = k + 1; r < n; ++r)
      if (std::fabs(a(r, k)) > std::fabs(a(p, k))) p = r;
    if (a(p, k) == 0.0) continue;
    if (p != k) {
      for (std::size_t c = 0; c < n; ++c) std::swap(a(k, c), a(p, c));
      std::swap(b[k], b[p]);
    }
    for (std::size_t r = k + 1; r < n; ++r) {
      const double f = a(r, k) / a(k, k);
      a(r, k) = f;
      for (std::size_t c = k + 1; c < n; ++c) a(r, c) -= f * a(k, c);
      b[r] -= f * b[k];
    }
  }
  for (std::size_t k = n; k-- > 0;) {
    if (a(k, k) == 0.0) return std::nullopt;
    double s = b[k];
    for (std::size_t c = k + 1; c < n; ++c) s -= a(k, c) * b[c];
    b[k] = s / a(k, k);
  }
  return b;
}

}  // namespace

TbResult<std::optional<EeqCharges>> d4_eeq_charges(const AtomicStructure& structure, double total_charge) {
  const std::size_t n = structure.atomic_numbers.size();
  if (n == 0) return std::optional<EeqCharges>{};
  for (std::uint8_t z : structure.atomic_numbers)
    if (z == 0 || z > kD4EeqMaxElement)
      return tb_invalid(fmt("D4 EEQ has no parameter for atomic number {} (maximum {})", unsigned{z},
                            unsigned{kD4EeqMaxElement}));
  // Images within 25 Bohr along the periodic axes only.
  std::vector<Vec3> trans{Vec3{0.0, 0.0, 0.0}};
  if (structure.lattice) {
    const Mat3& a = structure.lattice->matrix;
    std::array<long long, 3> nmax{};
    for (std::size_t d = 0; d < 3 && d < structure.periodic_dimensions; ++d) {
      const double c = std::ceil(25.0 / norm(a[d]));
      nmax[d] = c > 0.0 && c < 1e6 ? static_cast<long long>(c) : 0;
    }
    for (long long m = -nmax[0]; m <= nmax[0]; ++m)
      for (long long h = -nmax[1]; h <= nmax[1]; ++h)
        for (long long k = -nmax[2]; k <= nmax[2]; ++k) {
          if (m == 0 && h == 0 && k == 0) continue;
          const Vec3 t = double(m) * a[0] + double(h) * a[1] + double(k) * a[2];
          if (norm(t) <= 25.0) trans.push_back(t);
        }
  }
  const auto& z = structure.atomic_numbers;
  const auto& x = structure.positions;
  std::vector<double> cn(n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j <= i; ++j)
      for (const Vec3& t : trans) {
        const Vec3 d = x[i] - (x[j] + t);
        const double r2 = dot(d, d);
        if (r2 > 625.0 || r2 < 1e-12) continue;
        const double r = std::sqrt(r2);
        const double rr = d4data::kCovalentRadius[z[i] - 1u] + d4data::kCovalentRadius[z[j] - 1u];
        const double c = 0.5 * (1.0 + std::erf(-7.5 * (r - rr) / rr));
        cn[i] += c;
        if (j != i) cn[j] += c;
      }
  for (double& c : cn) c = c < 8.0 ? c : 8.0;  // NaN -> 8
  linalg::Matrix a(n + 1, n + 1);
  std::vector<double> b(n + 1, 0.0);
  constexpr double kSqrt2OverPi = 0.7978845608028654;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t zi = z[i] - 1u;
    b[i] = d4data::kEeqKappa[zi] * cn[i] / std::sqrt(cn[i] + 1e-14) - d4data::kEeqChi[zi];
    a(i, i) = d4data::kEeqHardness[zi] + kSqrt2OverPi / d4data::kEeqRadius[zi];
    for (std::size_t j = i + 1; j < n; ++j) {
      const double r = norm(x[i] - x[j]);
      const double ri = d4data::kEeqRadius[zi], rj = d4data::kEeqRadius[z[j] - 1u];
      const double v = r >= 1e-10 ? std::erf(r / std::sqrt(ri * ri + rj * rj)) / r : 0.0;
      a(i, j) = v;
      a(j, i) = v;
    }
    a(i, n) = 1.0;
    a(n, i) = 1.0;
  }
  b[n] = total_charge;
  auto sol = solve_pivoted(std::move(a), std::move(b));
  if (!sol) return std::optional<EeqCharges>{};
  EeqCharges out;
  out.charges.assign(sol->begin(), sol->begin() + static_cast<std::ptrdiff_t>(n));
  out.total_charge = total_charge;
  for (double v : out.charges) out.abs_charge_sum += std::fabs(v);
  return std::optional<EeqCharges>{std::move(out)};
}

// ---- Coordination numbers -----------------------------------------------------------------

namespace {

template <bool Derivatives>
void coordination_numbers(const D4CoordinationInput& in, std::vector<double>& cn, Array3* dcndr, Array3* dcndl) {
  const std::size_t nat = in.positions.size();
  cn.assign(nat, 0.0);
  if constexpr (Derivatives) {
    *dcndr = Array3::zeros(3, nat, nat);
    *dcndl = Array3::zeros(3, 3, nat);
  }
  const double rc2 = in.cutoff * in.cutoff;
  constexpr double kDampDen = 254.55531485519995;  // 2 * 11.28174^2
  constexpr double kSteep = 7.5, kSteepOverSqrtPi = 4.231421876608173;
  for (std::size_t i = 0; i < nat; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      const std::size_t si = in.species_of_atom[i], sj = in.species_of_atom[j];
      double f = 1.0;
      if (in.electronegativity) {
        const double den = std::fabs((*in.electronegativity)[si] - (*in.electronegativity)[sj]) + 19.08857;
        f = 4.10451 * std::exp(-den * den / kDampDen);
      }
      const double rr = in.covalent_radius[si] + in.covalent_radius[sj];
      for (const Vec3& t : in.translations) {
        const Vec3 d = in.positions[i] - (in.positions[j] + t);
        const double r2 = dot(d, d);
        if (r2 > rc2 || r2 < 1e-12) continue;
        const double r = std::sqrt(r2);
        const double c = f * 0.5 * (1.0 + std::erf(-kSteep * (r - rr) / rr));
        cn[i] += c;
        if (j != i) cn[j] += c;
        if constexpr (Derivatives) {
          const double g = -kSteepOverSqrtPi / rr * std::exp(-56.25 * (r - rr) * (r - rr) / (rr * rr)) * f;
          const Vec3 gv = (g / r) * d;
          for (std::size_t c3 = 0; c3 < 3; ++c3) {
            (*dcndr)(c3, i, i) += gv[c3];
            (*dcndr)(c3, j, j) -= gv[c3];
            (*dcndr)(c3, i, j) += gv[c3];
            (*dcndr)(c3, j, i) -= gv[c3];
            for (std::size_t b = 0; b < 3; ++b) {
              (*dcndl)(c3, b, i) += gv[c3] * d[b];
              if (j != i) (*dcndl)(c3, b, j) += gv[c3] * d[b];
            }
          }
        }
      }
    }
}

}  // namespace

void d4_coordination_numbers(const D4CoordinationInput& in, std::vector<double>& cn) {
  coordination_numbers<false>(in, cn, nullptr, nullptr);
}

void d4_coordination_numbers_with_derivatives(const D4CoordinationInput& in, std::vector<double>& cn, Array3& dcndr,
                                              Array3& dcndl) {
  coordination_numbers<true>(in, cn, &dcndr, &dcndl);
}

}  // namespace zephra::tb
