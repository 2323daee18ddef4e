// The three-centre context: per-shell data of an (orbital, auxiliary) basis pair gathered once,
// the identity hash that ties derived records to it, and the unit partners of the auxiliary shells.
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>

#include "zephra/qc/integrals/rij.hpp"
#include "zephra/support/checked.hpp"

namespace zephra::qc {

struct Ri3cContext::UnitPairSlot {
  std::once_flag once;
  std::vector<std::vector<PrimitivePair>> lists;
  std::atomic<bool> built{false};
};

Ri3cContext::~Ri3cContext() = default;
Ri3cContext::Ri3cContext(Ri3cContext&&) noexcept = default;
Ri3cContext& Ri3cContext::operator=(Ri3cContext&&) noexcept = default;

PositionedShell unit_s_dummy_shell(std::array<double, 3> center) {
  PositionedShell s;
  s.exponents = std::make_shared<const std::vector<double>>(std::vector<double>{0.0});
  s.coefficients = std::make_shared<const std::vector<double>>(std::vector<double>{1.0});
  s.normalized_coefficients = s.coefficients;
  s.l = 0;
  s.center = center;
  s.spherical = false;
  return s;
}

std::vector<std::array<std::uint64_t, 2>> build_shell_pairs(std::size_t nshell) {
  std::vector<std::array<std::uint64_t, 2>> pairs;
  pairs.reserve(nshell * (nshell + 1) / 2);
  for (std::uint64_t i = 0; i < nshell; ++i)
    for (std::uint64_t j = 0; j <= i; ++j) pairs.push_back({i, j});
  return pairs;
}

namespace {

constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
// The FNV-1a offset basis 0xcbf29ce484222325 after the words 0 and 0x4D.
constexpr std::uint64_t kIdentitySeed = 0x08323b07b4eaed16ULL;

void mix(std::uint64_t& h, std::uint64_t w) { h = (h ^ w) * kFnvPrime; }
void mix(std::uint64_t& h, double x) { mix(h, std::bit_cast<std::uint64_t>(x)); }

void mix_shells(std::uint64_t& h, std::span<const PositionedShell> shells) {
  mix(h, static_cast<std::uint64_t>(shells.size()));
  for (const PositionedShell& s : shells) {
    mix(h, static_cast<std::uint64_t>(s.l));
    mix(h, static_cast<std::uint64_t>(s.spherical ? 1 : 0));
    for (double x : s.center) mix(h, x);
    mix(h, static_cast<std::uint64_t>(s.nprim()));
    if (s.exponents)
      for (double e : *s.exponents) mix(h, e);
    if (s.coefficients)
      for (double c : *s.coefficients) mix(h, c);
  }
}

std::vector<double> coefficient_copy(const PositionedShell& s) {
  if (!s.normalized_coefficients) return {};
  return *s.normalized_coefficients;
}

std::optional<std::span<const double>> matrix_view(const std::optional<std::vector<double>>& m) {
  if (!m) return std::nullopt;
  return std::span<const double>(*m);
}

}  // namespace

namespace {

std::optional<IntegralEngineError> invalid_shell(std::string_view list, std::span<const PositionedShell> shells) {
  for (std::size_t k = 0; k < shells.size(); ++k) {
    const PositionedShell& s = shells[k];
    auto bad = [&](std::string_view quantity, double value) {
      return IntegralEngineError::InvalidShellInput{list, k, quantity, value};
    };
    for (double x : s.center)
      if (!std::isfinite(x)) return bad("centre coordinate", x);
    if (s.exponents)
      for (double e : *s.exponents)
        if (!(e > 0.0 && std::isfinite(e))) return bad("exponent", e);
    for (const auto& list_ptr : {s.coefficients, s.normalized_coefficients})
      if (list_ptr)
        for (double c : *list_ptr)
          if (!std::isfinite(c)) return bad("coefficient", c);
  }
  return std::nullopt;
}

}  // namespace

IntegralResult<Ri3cContext> Ri3cContext::create(std::span<const PositionedShell> orbital,
                                                std::span<const PositionedShell> auxiliary) {
  if (auto e = invalid_shell("orbital", orbital)) return make_err(*e);
  if (auto e = invalid_shell("auxiliary", auxiliary)) return make_err(*e);
  return build(orbital, auxiliary);
}

Ri3cContext Ri3cContext::build(std::span<const PositionedShell> orbital,
                               std::span<const PositionedShell> auxiliary) {
  Ri3cContext ctx;
  ctx.orbital_.assign(orbital.begin(), orbital.end());
  ctx.auxiliary_.assign(auxiliary.begin(), auxiliary.end());

  std::uint64_t h = kIdentitySeed;
  mix_shells(h, orbital);
  mix(h, std::uint64_t{0x41});
  mix_shells(h, auxiliary);
  ctx.identity_ = h;

  std::uint64_t cart = 0;
  ctx.aux_cart_offsets_.reserve(auxiliary.size());
  for (const PositionedShell& s : auxiliary) {
    ctx.aux_cart_offsets_.push_back(cart);
    cart = saturating_add<std::uint64_t>(cart, ncart(s.l));
  }
  ctx.aux_cart_total_ = cart;
  for (const PositionedShell& s : auxiliary) {
    ctx.aux_coefs_.push_back(coefficient_copy(s));
    ctx.unit_partners_.push_back(unit_s_dummy_shell(s.center));
    ctx.aux_matrices_.push_back(cart2sph_cached(s.l, s.spherical));
  }

  ctx.ao_offsets_ = shell_ao_offsets(orbital);
  for (const PositionedShell& s : orbital) {
    ctx.ao_counts_.push_back(shell_ao_count(s));
    ctx.nao_ += ctx.ao_counts_.back();
    ctx.orbital_coefs_.push_back(coefficient_copy(s));
    ctx.orbital_matrices_.push_back(cart2sph_cached(s.l, s.spherical));
  }
  ctx.aux_offsets_ = shell_ao_offsets(auxiliary);
  for (const PositionedShell& s : auxiliary) ctx.naux_ += shell_ao_count(s);

  ctx.shell_pairs_ = build_shell_pairs(orbital.size());
  ctx.unit_pairs_ = std::make_unique<UnitPairSlot>();
  return ctx;
}

std::optional<std::span<const double>> Ri3cContext::orbital_matrix(std::size_t i) const {
  return matrix_view(orbital_matrices_[i]);
}
std::optional<std::span<const double>> Ri3cContext::auxiliary_matrix(std::size_t P) const {
  return matrix_view(aux_matrices_[P]);
}

const std::vector<std::vector<PrimitivePair>>& Ri3cContext::aux_unit_pairs() const {
  UnitPairSlot& slot = *unit_pairs_;
  std::call_once(slot.once, [&] {
    slot.lists = build_aux_unit_pairs(*this);
    slot.built.store(true, std::memory_order_release);
  });
  return slot.lists;
}

bool Ri3cContext::aux_unit_pairs_built() const { return unit_pairs_->built.load(std::memory_order_acquire); }

}  // namespace zephra::qc
