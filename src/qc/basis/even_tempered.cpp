#include "zephra/qc/basis/even_tempered.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <numbers>
#include <set>

#include "zephra/core/element.hpp"
#include "zephra/support/checked.hpp"
#include "zephra/support/format.hpp"

namespace zephra::qc {

namespace {

Err<EngineError> invalid(std::string message) { return make_err(EngineError::invalid_input(std::move(message))); }

constexpr double kCoefficientCut = 1e-3;
constexpr double kLadderBeta = 2.0;
constexpr double kInitialMinimum = 1e99;
constexpr std::int32_t kHighLLimit = 6;
constexpr std::uint64_t kMaxPrimitives = std::uint64_t{1} << 31;
// Angular momenta that can enter a ladder: L = min(occupied shells, lmax) ≤ 4.
constexpr std::size_t kMaxLadderL = 4;

// Occupied angular-momentum shells of an atom: s; s, p; s, p, d; s, p, d, f.
std::int32_t occupied_shell_count(std::uint64_t z) {
  if (z <= 4) return 1;
  if (z <= 20) return 2;
  if (z <= 57) return 3;
  return 4;
}

// beta^p by square and multiply over the bits of p, lowest bit first.
double binary_power(double beta, std::uint64_t p) {
  double result = 1.0;
  double base = beta;
  while (p != 0) {
    if (p & 1u) result *= base;
    base *= base;
    p >>= 1;
  }
  return result;
}

constexpr std::string_view kMaterialize = "qc df.addons.materialize_aug_etb_basis";

}  // namespace

EtbDescriptor densify(const EtbDescriptor& d) {
  EtbDescriptor out = d;
  out.primitive_count = 2 * d.primitive_count - 1;
  out.beta = std::sqrt(d.beta);
  return out;
}

std::vector<EtbDescriptor> densified_ladder(std::span<const EtbDescriptor> descriptors, std::string_view symbol,
                                            std::uint32_t k) {
  std::vector<EtbDescriptor> out;
  for (const EtbDescriptor& d : descriptors) {
    if (d.atom != symbol) continue;
    EtbDescriptor x = d;
    for (std::uint32_t round = 1; round < k; ++round) x = densify(x);
    out.push_back(x);
  }
  return out;
}

EngineResult<std::vector<std::string>> atom_element_symbols(std::span<const QcAtom> atoms, SymbolLookupCaller caller) {
  std::vector<std::string> symbols;
  for (const QcAtom& a : atoms) {
    if (a.atomic_number < 1 || a.atomic_number > 118)
      return invalid(fmt(caller == SymbolLookupCaller::MaterializeAugEtb
                             ? "qc df.addons.materialize_aug_etb_basis unknown atomic number {}"
                             : "qc df.addons.make_auxbasis unknown atomic number {}",
                         a.atomic_number));
    symbols.emplace_back(symbol_of_atomic_number(static_cast<std::uint8_t>(a.atomic_number)));
  }
  return symbols;
}

EngineResult<std::vector<EtbDescriptor>> aug_etb_element(std::span<const QcAtom> atoms,
                                                         std::span<const GaussianShell> shells) {
  std::vector<EtbDescriptor> out;
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    const std::uint64_t z = atoms[i].atomic_number;
    if (z < 1 || z > 118) return invalid(fmt("qc df.addons.aug_etb unknown atomic number {}", z));
    std::int32_t lmax = -1;
    for (const GaussianShell& s : shells)
      if (s.atom == i) lmax = std::max(lmax, s.l);
    if (lmax < 0) return invalid(fmt("qc df.addons._aug_etb_element requires basis shells for Z={}", z));
    // Exponent ranges per l; only l ≤ L can reach a ladder, so higher l are not tracked.
    std::array<double, kMaxLadderL + 1> emin, emax;
    emin.fill(kInitialMinimum);
    emax.fill(0.0);
    for (const GaussianShell& s : shells) {
      if (s.atom != i || s.l > static_cast<std::int32_t>(kMaxLadderL)) continue;
      const std::size_t l = static_cast<std::size_t>(s.l);
      const std::size_t n = std::min(s.exponents.size(), s.coefficients.size());
      for (std::size_t k = 0; k < n; ++k) {
        if (!(std::fabs(s.coefficients[k]) > kCoefficientCut)) continue;
        emax[l] = std::fmax(emax[l], s.exponents[k]);
        emin[l] = std::fmin(emin[l], s.exponents[k]);
      }
    }
    const std::size_t L = static_cast<std::size_t>(std::min(occupied_shell_count(z), lmax));
    std::array<double, 2 * kMaxLadderL + 1> Emax, Emin;
    Emax.fill(0.0);
    Emin.fill(kInitialMinimum);
    for (std::size_t a = 0; a <= L; ++a)
      for (std::size_t b = 0; b <= L; ++b) {
        Emax[a + b] = std::fmax(Emax[a + b], 2.0 * std::sqrt(emax[a] * emax[b]));
        Emin[a + b] = std::fmin(Emin[a + b], 2.0 * std::sqrt(emin[a] * emin[b]));
      }
    const std::string symbol(symbol_of_atomic_number(static_cast<std::uint8_t>(z)));
    for (std::size_t s = 0; s <= 2 * L; ++s) {
      if (!(Emin[s] > 0.0) || !std::isfinite(Emin[s]) || !(Emax[s] > 0.0)) continue;
      const double count = std::ceil(std::log((Emin[s] + Emax[s]) / Emin[s]) / std::numbers::ln2);
      const auto n = saturating_cast<std::uint64_t>(count);
      if (n > 0) out.push_back(EtbDescriptor{symbol, static_cast<std::int32_t>(s), n, Emin[s], kLadderBeta});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const EtbDescriptor& a, const EtbDescriptor& b) {
    return a.atom != b.atom ? a.atom < b.atom : a.l < b.l;
  });
  return out;
}

EngineResult<GaussianBasis> materialize_aug_etb_basis(std::span<const QcAtom> atoms,
                                                      std::span<const EtbDescriptor> descriptors, bool drop_high_l) {
  if (descriptors.empty()) return invalid(fmt("{} requires non-empty PySCF aug_etb descriptors", kMaterialize));
  const std::vector<std::string> symbols = ZTRY(atom_element_symbols(atoms, SymbolLookupCaller::MaterializeAugEtb));
  const std::set<std::string> present(symbols.begin(), symbols.end());
  std::map<std::string, std::map<std::int32_t, EtbDescriptor>> by_symbol;
  for (const EtbDescriptor& d : descriptors) {
    if (d.atom.empty()) return invalid(fmt("{} descriptor atom must be non-empty", kMaterialize));
    if (d.l < 0) return invalid(fmt("{} descriptor angular momentum must be non-negative, got {}", kMaterialize, d.l));
    if (d.primitive_count == 0)
      return invalid(fmt("{} descriptor primitive count must be positive for {} l={}", kMaterialize, d.atom, d.l));
    if (!(d.emin > 0.0) || !std::isfinite(d.emin))
      return invalid(fmt("{} descriptor emin must be positive and finite for {} l={}, got {}", kMaterialize, d.atom,
                         d.l, d.emin));
    if (!(d.beta > 1.0) || !std::isfinite(d.beta))
      return invalid(fmt("{} descriptor beta must be finite and > 1 for {} l={}, got {}", kMaterialize, d.atom, d.l,
                         d.beta));
    if (drop_high_l && d.l > kHighLLimit) continue;
    if (!present.contains(d.atom))
      return invalid(fmt("{} descriptor atom {} is absent from the molecular system", kMaterialize, d.atom));
    auto [it, inserted] = by_symbol[d.atom].try_emplace(d.l, d);
    if (!inserted && !(it->second == d))
      return invalid(fmt("{} has conflicting PySCF aug_etb descriptors for {} l={}", kMaterialize, d.atom, d.l));
  }
  std::vector<GaussianShell> shells;
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    const std::string& symbol = symbols[i];
    auto entry = by_symbol.find(symbol);
    if (entry == by_symbol.end())
      return invalid(fmt("{} has no PySCF aug_etb descriptor for atom {} ({})", kMaterialize, i, symbol));
    for (const auto& [l, d] : entry->second) {
      if (d.primitive_count > kMaxPrimitives)
        return invalid(fmt("{} cannot expand {} ETB primitives for {} l={}; PySCF exponent power exceeds i32",
                           kMaterialize, d.primitive_count, symbol, l));
      for (std::uint64_t p = d.primitive_count; p-- > 0;) {
        const double e = d.emin * binary_power(d.beta, p);
        if (!(e > 0.0) || !std::isfinite(e))
          return invalid(fmt("{} generated invalid PySCF ETB exponent {} for {} l={} power={}", kMaterialize, e, symbol,
                             l, p));
        shells.push_back(ZTRY(GaussianShell::create(i, l, true, {e}, {1.0})));
      }
    }
  }
  GaussianBasis basis = ZTRY(GaussianBasis::create(std::move(shells), {}));
  ZTRY_VOID(validate_mol_basis(basis, atoms));
  return basis;
}

EngineResult<std::vector<GaussianShell>> single_atom_shells(std::span<const GaussianShell> shells, std::size_t atom) {
  std::vector<GaussianShell> out;
  for (const GaussianShell& s : shells)
    if (s.atom == atom) out.push_back(ZTRY(GaussianShell::create(0, s.l, s.spherical, s.exponents, s.coefficients)));
  return out;
}

}  // namespace zephra::qc
