#include "zephra/mlip/equivariant/einsum.hpp"

#include <algorithm>
#include <cctype>
#include <tuple>
#include <numeric>

#include "zephra/support/format.hpp"

namespace zephra::mlip {
namespace {

EinsumError of_kind(EinsumError::Kind kind, std::string text = {}) {
  EinsumError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

EinsumError invalid(std::string text) { return of_kind(EinsumError::Kind::InvalidSpec, std::move(text)); }

EinsumError dimension(char label, std::size_t lhs, std::size_t rhs) {
  EinsumError e = of_kind(EinsumError::Kind::DimensionMismatch);
  e.label = label;
  e.lhs = lhs;
  e.rhs = rhs;
  return e;
}

std::string shape_text(const std::vector<std::size_t>& s) {
  std::string t = "[";
  for (std::size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
  return t + "]";
}

// beta applied to every element of a view: 0 writes zeros without reading, 1 leaves it alone.
void apply_beta(MutView& v, float beta) {
  if (beta == 1.0f) return;
  std::size_t total = 1;
  for (std::size_t e : v.extents) total *= e;
  if (total == 0) return;
  std::vector<std::size_t> index(v.rank(), 0);
  for (std::size_t count = 0; count < total; ++count) {
    std::ptrdiff_t offset = 0;
    for (std::size_t k = 0; k < v.rank(); ++k) offset += static_cast<std::ptrdiff_t>(index[k]) * v.strides[k];
    float& x = v.data[offset];
    x = beta == 0.0f ? 0.0f : x * beta;
    for (std::size_t k = v.rank(); k-- > 0;) {
      if (++index[k] < v.extents[k]) break;
      index[k] = 0;
    }
  }
}

template <class T>
StridedView<T> slice_last(const StridedView<T>& v, std::size_t i) {
  return {v.data + static_cast<std::ptrdiff_t>(i) * v.strides[2], {v.extents[0], v.extents[1]}, {v.strides[0], v.strides[1]}};
}

}  // namespace

std::string EinsumError::debug() const {
  switch (kind) {
    case Kind::InvalidSpec:
      return fmt("InvalidSpec(\"{}\")", text);
    case Kind::UnsupportedSpec:
      return fmt("UnsupportedSpec(\"{}\")", text);
    case Kind::RankMismatch:
      return fmt("RankMismatch {{ operand: \"{}\", expected: {}, found: {} }}", operand, expected, found);
    case Kind::DimensionMismatch:
      return fmt("DimensionMismatch {{ label: '{}', lhs: {}, rhs: {} }}", std::string(1, label), lhs, rhs);
    case Kind::OutputShapeMismatch:
      return fmt("OutputShapeMismatch {{ expected: {}, found: {} }}", shape_text(expected_shape), shape_text(found_shape));
  }
  return {};
}

Result<std::vector<char>, std::string> parse_einsum_labels(std::string_view group) {
  if (group.empty()) return make_err(std::string("empty einsum label group"));
  std::vector<char> labels;
  for (std::size_t i = 0; i < group.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(group[i]);
    if (c >= 0x80) {
      // One whole UTF-8 character, named as written.
      std::size_t len = 1;
      while (i + len < group.size() && (static_cast<unsigned char>(group[i + len]) & 0xC0) == 0x80) ++len;
      return make_err(fmt("unsupported einsum label `{}`", std::string(group.substr(i, len))));
    }
    if (!std::isalpha(c)) return make_err(fmt("unsupported einsum label `{}`", std::string(1, static_cast<char>(c))));
    if (std::find(labels.begin(), labels.end(), static_cast<char>(c)) != labels.end())
      return make_err(fmt("repeated label `{}` within one operand is not supported", std::string(1, static_cast<char>(c))));
    labels.push_back(static_cast<char>(c));
  }
  return labels;
}

Result<Unit, std::string> strided_sgemm(const ConstView& a, const ConstView& b, MutView& c, float alpha, float beta) {
  if (a.rank() != 2 || b.rank() != 2 || c.rank() != 2) return make_err(std::string("strided product needs matrices"));
  const std::size_t m = a.extents[0], k = a.extents[1], n = b.extents[1];
  if (b.extents[0] != k) return make_err(fmt("strided product: inner extents {} and {} differ", k, b.extents[0]));
  if (c.extents[0] != m) return make_err(fmt("strided product: rows {} and {} differ", m, c.extents[0]));
  if (c.extents[1] != n) return make_err(fmt("strided product: columns {} and {} differ", n, c.extents[1]));
  if (m == 0 || n == 0) return unit;
  if (alpha == 0.0f || k == 0) {
    apply_beta(c, beta);
    return unit;
  }
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      float s = 0.0f;
      for (std::size_t p = 0; p < k; ++p)
        s += a.data[static_cast<std::ptrdiff_t>(i) * a.strides[0] + static_cast<std::ptrdiff_t>(p) * a.strides[1]] *
             b.data[static_cast<std::ptrdiff_t>(p) * b.strides[0] + static_cast<std::ptrdiff_t>(j) * b.strides[1]];
      float& out = c.data[static_cast<std::ptrdiff_t>(i) * c.strides[0] + static_cast<std::ptrdiff_t>(j) * c.strides[1]];
      out = beta == 0.0f ? alpha * s : alpha * s + beta * out;
    }
  }
  return unit;
}

Result<Unit, EinsumError> einsum_f32(std::string_view spec, const ConstView& lhs, const ConstView& rhs, MutView& out,
                                     float alpha, float beta) {
  const std::size_t arrow = spec.find("->");
  const std::size_t comma = arrow == std::string_view::npos ? std::string_view::npos : spec.substr(0, arrow).find(',');
  if (arrow == std::string_view::npos || comma == std::string_view::npos) return make_err(invalid(std::string(spec)));
  std::vector<std::vector<char>> groups;
  for (std::string_view g : {spec.substr(0, comma), spec.substr(comma + 1, arrow - comma - 1), spec.substr(arrow + 2)}) {
    auto parsed = parse_einsum_labels(g);
    if (!parsed) return make_err(invalid(parsed.error()));
    groups.push_back(std::move(parsed).value());
  }
  const auto& [l, r, o] = std::tie(groups[0], groups[1], groups[2]);
  const std::pair<const char*, std::size_t> ranks[] = {{"lhs", lhs.rank()}, {"rhs", rhs.rank()}, {"out", out.rank()}};
  for (std::size_t g = 0; g < 3; ++g) {
    if (groups[g].size() != ranks[g].second) {
      EinsumError e = of_kind(EinsumError::Kind::RankMismatch);
      e.operand = ranks[g].first;
      e.expected = groups[g].size();
      e.found = ranks[g].second;
      return make_err(e);
    }
  }
  std::vector<std::size_t> expected;
  for (char label : o) {
    const auto li = std::find(l.begin(), l.end(), label), ri = std::find(r.begin(), r.end(), label);
    const bool in_l = li != l.end(), in_r = ri != r.end();
    const std::size_t le = in_l ? lhs.extents[static_cast<std::size_t>(li - l.begin())] : 0;
    const std::size_t re = in_r ? rhs.extents[static_cast<std::size_t>(ri - r.begin())] : 0;
    if (in_l && in_r && le != re) return make_err(dimension(label, le, re));
    if (!in_l && !in_r) return make_err(invalid(fmt("output label `{}` is absent from inputs", std::string(1, label))));
    expected.push_back(in_l ? le : re);
  }
  if (expected != out.extents) {
    EinsumError e = of_kind(EinsumError::Kind::OutputShapeMismatch);
    e.expected_shape = expected;
    e.found_shape = out.extents;
    return make_err(e);
  }
  const std::string ls(l.begin(), l.end()), rs(r.begin(), r.end()), os(o.begin(), o.end());
  auto run = [](Result<Unit, std::string> r) -> Result<Unit, EinsumError> {
    if (!r) return make_err(invalid(r.error()));
    return unit;
  };
  if (ls == "nui" && rs == "uv" && os == "nvi") {
    if (lhs.extents[1] != rhs.extents[0]) return make_err(dimension('u', lhs.extents[1], rhs.extents[0]));
    apply_beta(out, beta);
    for (std::size_t i = 0; i < lhs.extents[2]; ++i) {
      MutView c = slice_last(out, i);
      (void)ZTRY(run(strided_sgemm(slice_last(lhs, i), rhs, c, alpha, 1.0f)));
    }
    return unit;
  }
  if (ls == "nvi" && rs == "uv" && os == "nui") {
    if (lhs.extents[1] != rhs.extents[1]) return make_err(dimension('v', lhs.extents[1], rhs.extents[1]));
    apply_beta(out, beta);
    const ConstView rt{rhs.data, {rhs.extents[1], rhs.extents[0]}, {rhs.strides[1], rhs.strides[0]}};
    for (std::size_t i = 0; i < lhs.extents[2]; ++i) {
      MutView c = slice_last(out, i);
      (void)ZTRY(run(strided_sgemm(slice_last(lhs, i), rt, c, alpha, 1.0f)));
    }
    return unit;
  }
  if (ls == "ab" && rs == "bc" && os == "ac") {
    if (lhs.extents[1] != rhs.extents[0]) return make_err(dimension('b', lhs.extents[1], rhs.extents[0]));
    return run(strided_sgemm(lhs, rhs, out, alpha, beta));
  }
  return make_err(of_kind(EinsumError::Kind::UnsupportedSpec, std::string(spec)));
}

}  // namespace zephra::mlip
