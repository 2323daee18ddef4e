#include "zephra/mlip/nequip_irreps.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include "zephra/support/checked.hpp"
#include "zephra/support/format.hpp"

namespace zephra::mlip {

namespace {

Err<std::string> fail(std::string message) { return make_err(std::move(message)); }

bool matches(const TermSpec& a, const TermSpec& b) { return a.l == b.l && a.parity == b.parity; }

const TermSpec* first_match(const std::vector<TermSpec>& list, const TermSpec& t) {
  for (const TermSpec& x : list)
    if (matches(x, t)) return &x;
  return nullptr;
}

Parity product_parity(Parity a, Parity b) { return (a == Parity::Odd) != (b == Parity::Odd) ? Parity::Odd : Parity::Even; }

}  // namespace

std::string parity_name(Parity p) { return std::string(debug(p)); }

bool path_reaches(const TermSpec& a, const TermSpec& b, std::size_t l, Parity p) {
  const std::size_t lo = a.l > b.l ? a.l - b.l : b.l - a.l;
  return product_parity(a.parity, b.parity) == p && lo <= l && l <= a.l + b.l;
}

TermResult<std::vector<TermSpec>> gated_terms(const std::vector<TermSpec>& terms) {
  if (terms.empty()) return fail("NequIP output terms must not be empty");
  if (terms[0].l != 0 || terms[0].parity != Parity::Even) return fail("NequIP output terms must start with even scalars");
  std::vector<TermSpec> out = terms;
  for (std::size_t i = 1; i < terms.size(); ++i) out[0].mul += terms[i].mul;
  return out;
}

TermResult<std::vector<TermSpec>> tensor_product_terms(const std::vector<TermSpec>& input,
                                                       const std::vector<TermSpec>& harmonics,
                                                       const std::vector<TermSpec>& targets) {
  std::vector<TermSpec> out;
  for (const TermSpec& t : targets) {
    std::size_t m = 0;
    for (const TermSpec& a : input)
      for (const TermSpec& b : harmonics)
        if (path_reaches(a, b, t.l, t.parity)) m += a.mul;
    if (m == 0) return fail(fmt("no tensor-product paths produce output term l={} {}", t.l, parity_name(t.parity)));
    out.push_back(TermSpec{m, t.l, t.parity});
  }
  return out;
}

std::uint64_t linear_weight_count(const std::vector<TermSpec>& input, const std::vector<TermSpec>& output) {
  std::uint64_t n = 0;
  for (const TermSpec& o : output)
    if (const TermSpec* i = first_match(input, o)) n += o.mul * i->mul;
  return n;
}

TermResult<std::vector<Matrix>> split_linear_weights(const std::vector<float>& values, const std::vector<TermSpec>& input,
                                                     const std::vector<TermSpec>& output) {
  std::vector<Matrix> out;
  std::uint64_t f = 0;
  for (const TermSpec& o : output) {
    const TermSpec* i = first_match(input, o);
    if (!i) return fail("linear output term has no matching input term");
    const auto n = checked_mul<std::uint64_t>(i->mul, o.mul);
    const auto end = n ? checked_add(f, *n) : std::nullopt;
    if (!end || *end > values.size()) {
      return fail(fmt("linear weight slice {}..{} is out of bounds", f, end ? fmt("{}", *end) : std::string("overflow")));
    }
    auto m = Matrix::create(i->mul, o.mul, std::vector<float>(values.begin() + f, values.begin() + *end));
    if (!m) return fail(m.error().message);
    out.push_back(std::move(m).value());
    f = *end;
  }
  if (f != values.size()) return fail(fmt("linear weights left {} unused values", values.size() - f));
  return out;
}

std::uint64_t self_connection_weight_count(const std::vector<TermSpec>& input, std::uint64_t attr_mul,
                                           const std::vector<TermSpec>& output) {
  std::uint64_t n = 0;
  for (const TermSpec& i : input)
    if (const TermSpec* o = first_match(output, i)) n += attr_mul * i.mul * o->mul;
  return n;
}

TermResult<std::vector<SelfConnectionBlock>> split_self_connection_weights(const std::vector<float>& values,
                                                                           const std::vector<TermSpec>& input,
                                                                           std::uint64_t attr_mul,
                                                                           const std::vector<TermSpec>& output) {
  std::vector<SelfConnectionBlock> out;
  std::uint64_t f = 0;
  for (const TermSpec& i : input) {
    const TermSpec* o = first_match(output, i);
    if (!o) continue;
    const auto am = checked_mul<std::uint64_t>(attr_mul, o->mul);
    const auto n = am ? checked_mul<std::uint64_t>(*am, i.mul) : std::nullopt;
    const auto end = n ? checked_add(f, *n) : std::nullopt;
    if (!end || *end > values.size()) {
      return fail(fmt("self-connection weight slice {}..{} is out of bounds", f, end ? fmt("{}", *end) : std::string("overflow")));
    }
    out.push_back(SelfConnectionBlock{*o, std::vector<float>(values.begin() + f, values.begin() + *end)});
    f = *end;
  }
  if (f != values.size()) return fail(fmt("self-connection weights left {} unused values", values.size() - f));
  return out;
}

TermResult<Matrix> reorder_edge_weights(const std::vector<TermSpec>& input, const std::vector<TermSpec>& harmonics,
                                        const std::vector<TermSpec>& tp_terms, const Matrix& raw) {
  using Path = std::tuple<std::size_t, std::size_t, std::size_t>;
  std::map<Path, std::uint64_t> output_major;
  std::uint64_t offset = 0;
  for (std::size_t o = 0; o < tp_terms.size(); ++o) {
    std::uint64_t widths = 0;
    for (std::size_t a = 0; a < input.size(); ++a)
      for (std::size_t b = 0; b < harmonics.size(); ++b)
        if (path_reaches(input[a], harmonics[b], tp_terms[o].l, tp_terms[o].parity)) {
          output_major[{a, b, o}] = offset;
          offset += input[a].mul;
          widths += input[a].mul;
        }
    if (widths != tp_terms[o].mul) {
      return fail(fmt("output-major TP term l={} {} has multiplicity {}, expected {}", tp_terms[o].l,
                      parity_name(tp_terms[o].parity), widths, tp_terms[o].mul));
    }
  }
  std::uint64_t total = 0;
  for (const TermSpec& t : tp_terms) total += t.mul;

  struct Move {
    std::uint64_t from, to, width;
  };
  std::vector<Move> moves;
  std::uint64_t package = 0;
  for (std::size_t a = 0; a < input.size(); ++a) {
    for (std::size_t b = 0; b < harmonics.size(); ++b) {
      const std::size_t la = input[a].l, lb = harmonics[b].l;
      const Parity p = product_parity(input[a].parity, harmonics[b].parity);
      for (std::size_t l = la > lb ? la - lb : lb - la; l <= la + lb; ++l) {
        std::size_t o = 0;
        while (o < tp_terms.size() && !(tp_terms[o].l == l && tp_terms[o].parity == p)) ++o;
        if (o == tp_terms.size()) continue;
        auto it = output_major.find({a, b, o});
        if (it == output_major.end()) return fail("torch-e3nn TP path is missing from output-major TP plan");
        moves.push_back(Move{package, it->second, input[a].mul});
        package += input[a].mul;
      }
    }
  }
  if (package != total) return fail(fmt("NequIP edge weight order covers {} paths, expected {}", package, total));
  if (raw.cols() != total) return fail(fmt("NequIP edge weights have {} columns, expected {}", raw.cols(), total));
  std::vector<float> out(raw.rows() * total, 0.0f);
  const auto in = raw.as_slice();
  for (std::size_t r = 0; r < raw.rows(); ++r)
    for (const Move& m : moves)
      std::copy_n(in.begin() + r * total + m.from, m.width, out.begin() + r * total + m.to);
  auto result = Matrix::create(raw.rows(), total, std::move(out));
  if (!result) return fail(result.error().message);
  return std::move(result).value();
}

namespace {

constexpr std::size_t kMaxCandidates = 100000;
// Hidden irreps of real models stop at a handful of degrees; the search recurses once per
// degree, so absurd degrees from a file are answered with no candidate instead of a deep stack.
constexpr std::uint64_t kMaxSearchDegree = 1024;

using u128 = unsigned __int128;

struct Search {
  std::uint64_t lmax;
  std::vector<std::vector<TermSpec>> found;

  void step(std::uint64_t l, std::vector<TermSpec>& partial, std::uint64_t a, std::uint64_t b) {
    if (found.size() >= kMaxCandidates) return;
    if (l > lmax) {
      if (a == 0 && b == 0) found.push_back(partial);
      return;
    }
    const u128 total = u128(lmax + 1) * (lmax + 1) - u128(l) * l;  // sum of 2j+1 over j = l..lmax
    const u128 g = l == lmax ? 2 * l + 1 : 1;  // consecutive odd numbers are coprime
    // sum of (2j+1)^2 over j = l..lmax, as the difference of the closed forms n(2n-1)(2n+1)/3.
    auto squares = [](u128 n) { return n * (2 * n - 1) * (2 * n + 1) / 3; };
    const u128 q = squares(u128(lmax) + 1) - squares(l);
    const u128 r = lmax - l + 1;
    if (a < total || (u128(a) - total) % g != 0) return;
    const u128 m_max = (u128(a) - total) / (2 * l + 1) + 1;
    const u128 cs = (u128(a) * a + q - 1) / q;
    if (u128(b) < std::max(r, cs) || u128(b) > (r - 1) + m_max * m_max) return;
    const std::uint64_t width = 2 * l + 1;
    if (l == lmax) {
      if (a % width == 0) {
        const std::uint64_t m = a / width;
        if (u128(m) * m == b && a > 2 * l) {
          partial.push_back(TermSpec{m, l, natural_parity(l)});
          found.push_back(partial);
          partial.pop_back();
        }
      }
      return;
    }
    if (l + 1 == lmax) {
      const std::uint64_t h = 2 * lmax + 1;
      const std::uint64_t t = a >= h ? a - h : 0;
      if (t <= 2 * l) return;
      for (std::uint64_t k = 1; k <= t / width && found.size() < kMaxCandidates; ++k) {
        const std::uint64_t u = a - width * k;
        if (u > 2 * lmax && u % h == 0 && u128(k) * k + u128(u / h) * (u / h) == b) {
          partial.push_back(TermSpec{k, l, natural_parity(l)});
          partial.push_back(TermSpec{u / h, lmax, natural_parity(lmax)});
          found.push_back(partial);
          partial.resize(partial.size() - 2);
        }
      }
      return;
    }
    const u128 h = u128(lmax + 1) * (lmax + 1) - u128(l + 1) * (l + 1);
    const std::uint64_t kmax = u128(a) > h ? static_cast<std::uint64_t>((u128(a) - h) / width) : 0;
    for (std::uint64_t k = 1; k <= kmax && u128(k) * width <= a && u128(k) * k <= b && found.size() < kMaxCandidates; ++k) {
      partial.push_back(TermSpec{k, l, natural_parity(l)});
      step(l + 1, partial, a - width * k, b - k * k);
      partial.pop_back();
    }
  }
};

}  // namespace

std::vector<std::vector<TermSpec>> enumerate_hidden_terms(std::uint64_t lmax, std::uint64_t channels,
                                                          std::uint64_t linear_1_len) {
  if (lmax > kMaxSearchDegree) return {};
  Search search{lmax, {}};
  std::vector<TermSpec> partial;
  search.step(0, partial, channels, linear_1_len);
  return std::move(search.found);
}

TermResult<std::vector<TermSpec>> infer_hidden_terms(const HiddenIrrepsSizes& s) {
  std::vector<std::vector<TermSpec>> candidates = enumerate_hidden_terms(s.lmax, s.channels, s.linear_1_len);
  if (candidates.size() == 1) return std::move(candidates[0]);
  const std::vector<TermSpec> harmonics = spherical_harmonic_terms(static_cast<std::size_t>(s.lmax));
  std::vector<TermSpec> chosen;
  std::size_t passing = 0;
  for (const std::vector<TermSpec>& h : candidates) {
    // Layer 1 maps the hidden irreps onto themselves, or onto the final terms when it is the
    // last interaction layer.
    const std::vector<TermSpec>& target = s.last_layer_output ? *s.last_layer_output : h;
    auto gated = gated_terms(target);
    auto tp = tensor_product_terms(h, harmonics, target);
    if (!gated || !tp) continue;
    std::uint64_t width = 0;
    for (const TermSpec& t : *tp) width += t.mul;
    if (width == s.edge_width && linear_weight_count(*tp, *gated) == s.linear_2_len &&
        self_connection_weight_count(h, s.attr_mul, *gated) == s.self_connection_len) {
      if (++passing == 1) chosen = h;
      if (passing == 2) break;
    }
  }
  if (passing == 1) return chosen;
  if (passing == 0) {
    return fail(fmt("could not infer NequIP hidden irreps matching layer1 tensor shapes from lmax={}, channels={}, "
                    "linear_1_weight_len={}",
                    s.lmax, s.channels, s.linear_1_len));
  }
  return fail(fmt("ambiguous NequIP hidden irreps matching layer1 tensor shapes from lmax={}, channels={}, "
                  "linear_1_weight_len={}: {} candidates",
                  s.lmax, s.channels, s.linear_1_len, passing));
}

}  // namespace zephra::mlip
