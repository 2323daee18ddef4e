#include "zephra/mlip/equivariant/radial_table.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <system_error>
#include <thread>

#include "zephra/support/format.hpp"
#include "zephra/support/parse.hpp"

namespace zephra::mlip {
namespace {

thread_local std::optional<std::size_t> t_thread_cap;

std::size_t available_parallelism() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

std::optional<std::string_view> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

struct Layer {
  const std::vector<float>* weights;
  std::size_t in, out;
  bool silu;
};

std::vector<Layer> network_of(const RadialTableSpec& s) {
  if (s.kind == RadialKind::Nequip)
    return {{&s.first, s.n_basis, s.hidden, true}, {&s.second, s.hidden, s.out, false}};
  return {{&s.first, s.n_basis, s.hidden, true}, {&s.second, s.hidden, s.hidden, true}, {&s.third, s.hidden, s.out, false}};
}

// Evaluation scratch, reused over the points of one range.
struct PointWork {
  std::vector<double> a, da, z, dz;
};

// f(r_k) and f'(r_k) in double precision, the derivative carried forward beside every value.
void evaluate_point(const RadialTableSpec& s, const std::vector<Layer>& net, double h, std::size_t k, PointWork& w,
                    std::vector<double>& f, std::vector<double>& df) {
  const double rc = s.cutoff;
  const double r = static_cast<double>(static_cast<float>(h * static_cast<double>(k)));
  const double x = r / rc;
  const double p = s.polynomial_p;
  double u = 0.0, du = 0.0;
  if (x < 1.0) {
    const double xp = std::pow(x, p), xp1 = std::pow(x, p + 1.0), xp2 = std::pow(x, p + 2.0);
    const double xpm1 = x == 0.0 ? 0.0 : std::pow(x, p - 1.0);
    u = 1.0 - (p + 1.0) * (p + 2.0) / 2.0 * xp + p * (p + 2.0) * xp1 - p * (p + 1.0) / 2.0 * xp2;
    du = p * (p + 1.0) * (p + 2.0) * (xp - xpm1 / 2.0 - xp1 / 2.0);
  }
  w.a.assign(s.n_basis, 0.0);
  w.da.assign(s.n_basis, 0.0);
  if (s.kind == RadialKind::Nequip) {
    const double scale = static_cast<double>(s.basis_scale) / std::sqrt(static_cast<double>(s.n_basis));
    const double pi = std::numbers::pi;
    for (std::size_t j = 0; j < s.n_basis; ++j) {
      const double c = s.frequencies[j];
      const double y = x * c;
      double sinc, dsinc;
      if (std::abs(y) < 1e-7) {
        sinc = 1.0 - (pi * y) * (pi * y) / 6.0;
        dsinc = -pi * pi * y / 3.0;
      } else {
        const double g = pi * y;
        sinc = std::sin(g) / g;
        dsinc = (g * std::cos(g) - std::sin(g)) / (y * g);
      }
      w.a[j] = u * sinc * c * scale;
      w.da[j] = (u * dsinc * c * c + du * sinc * c) / rc * scale;
    }
  } else {
    const double q = 2.0 / rc;
    for (std::size_t n = 1; n <= s.n_basis; ++n) {
      const double omega = static_cast<double>(n) * std::numbers::pi / rc;
      if (r != 0.0) {
        const double sn = std::sin(omega * r), cs = std::cos(omega * r);
        w.a[n - 1] = u * q * sn / r;
        w.da[n - 1] = du / rc * q * sn / r + u * q * (omega * r * cs - sn) / (r * r);
      } else {
        // The r -> 0 limit of sin(omega r) / r.
        w.a[n - 1] = u * q * omega;
        w.da[n - 1] = du / rc * q * omega;
      }
    }
  }
  for (const Layer& layer : net) {
    w.z.assign(layer.out, 0.0);
    w.dz.assign(layer.out, 0.0);
    for (std::size_t i = 0; i < layer.in; ++i) {
      const float* row = layer.weights->data() + i * layer.out;
      for (std::size_t j = 0; j < layer.out; ++j) {
        w.z[j] += w.a[i] * static_cast<double>(row[j]);
        w.dz[j] += w.da[i] * static_cast<double>(row[j]);
      }
    }
    if (layer.silu) {
      for (std::size_t j = 0; j < layer.out; ++j) {
        const double sig = 1.0 / (1.0 + std::exp(-w.z[j]));
        w.dz[j] *= sig + w.z[j] * sig * (1.0 - sig);
        w.z[j] *= sig;
      }
    }
    std::swap(w.a, w.z);
    std::swap(w.da, w.dz);
  }
  const double out_scale = s.kind == RadialKind::Nequip ? std::sqrt(2.0 / static_cast<double>(s.hidden)) : 1.0;
  f.resize(s.out);
  df.resize(s.out);
  for (std::size_t j = 0; j < s.out; ++j) {
    f[j] = out_scale * w.a[j];
    df[j] = out_scale * w.da[j];
  }
}

// Rows [a, b) of the table; point b is evaluated here as well as by the next range.
void fill_range(const RadialTableSpec& s, double h, std::size_t points, std::size_t a, std::size_t b, float* values) {
  const std::vector<Layer> net = network_of(s);
  PointWork work;
  std::vector<double> f0, d0, f1, d1;
  evaluate_point(s, net, h, a, work, f0, d0);
  const std::size_t out = s.out;
  for (std::size_t k = a; k < b; ++k) {
    const bool has_next = k + 1 < points;
    if (has_next) evaluate_point(s, net, h, k + 1, work, f1, d1);
    float* row = values + 3 * out * k;
    for (std::size_t j = 0; j < out; ++j) {
      row[j] = static_cast<float>(f0[j]);
      row[out + j] = has_next ? static_cast<float>(f1[j] - f0[j]) : 0.0f;
      row[2 * out + j] = static_cast<float>(d0[j]);
    }
    std::swap(f0, f1);
    std::swap(d0, d1);
  }
}

Result<Unit, RadialTableError> check_length(const char* name, const std::vector<float>& list, std::size_t expected) {
  if (list.size() != expected) return make_err(RadialTableError{RadialTableError::Kind::Length, name, expected, list.size()});
  return unit;
}

struct Cubic {
  std::size_t k;
  float t;
};

Cubic locate(const RadialTable& table, float r) {
  const float top = static_cast<float>(table.intervals);
  const float s = std::clamp(r * table.inverse_spacing, 0.0f, top);
  std::size_t k = static_cast<std::size_t>(s);
  if (k > table.intervals - 1) k = table.intervals - 1;
  return {k, s - static_cast<float>(k)};
}

}  // namespace

std::string RadialTableError::display() const {
  if (kind == Kind::InvalidTableDomain) return "radial table requires a positive finite cutoff and at least eight intervals";
  return fmt("radial {} length mismatch: expected {}, found {}", name, expected, found);
}

std::string RadialTableError::debug() const {
  if (kind == Kind::InvalidTableDomain) return "InvalidTableDomain";
  return fmt("Length {{ name: \"{}\", expected: {}, found: {} }}", name, expected, found);
}

Result<RadialTable, RadialTableError> build_radial_table(const RadialTableSpec& s) {
  if (s.kind == RadialKind::Nequip) {
    (void)ZTRY(check_length("NequIP radial first", s.first, s.n_basis * s.hidden));
    (void)ZTRY(check_length("NequIP radial second", s.second, s.hidden * s.out));
  } else {
    (void)ZTRY(check_length("first", s.first, s.n_basis * s.hidden));
    (void)ZTRY(check_length("second", s.second, s.hidden * s.hidden));
    (void)ZTRY(check_length("third", s.third, s.hidden * s.out));
  }
  if (s.intervals < 8 || !std::isfinite(s.cutoff) || !(s.cutoff > 0.0f))
    return make_err(RadialTableError{RadialTableError::Kind::InvalidTableDomain, {}, 0, 0});
  if (s.kind == RadialKind::Nequip && s.frequencies.size() != s.n_basis)
    return make_err(RadialTableError{RadialTableError::Kind::Length, "NequIP radial frequencies", s.n_basis, s.frequencies.size()});

  const double h = static_cast<double>(s.cutoff) / static_cast<double>(s.intervals);
  const std::size_t points = static_cast<std::size_t>(s.intervals) + 1;
  RadialTable table;
  table.values.assign(points * 3 * s.out, 0.0f);
  table.out = s.out;
  table.intervals = s.intervals;
  table.spacing = static_cast<float>(h);
  table.inverse_spacing = static_cast<float>(1.0 / h);

  // At least 64 intervals per thread; every range writes only its own rows.
  const std::size_t threads = std::max<std::size_t>(equivariant_thread_count(), 1);
  const std::size_t chunks = std::min(threads, (static_cast<std::size_t>(s.intervals) + 64) / 64);
  if (chunks <= 1) {
    fill_range(s, h, points, 0, points, table.values.data());
    return table;
  }
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  std::size_t start = 0;
  for (std::size_t i = 0; i < chunks; ++i) {
    const std::size_t len = points / chunks + (i < points % chunks ? 1 : 0);
    ranges.emplace_back(start, start + len);
    start += len;
  }
  std::vector<std::jthread> workers;
  workers.reserve(chunks);
  for (const auto& [a, b] : ranges) {
    try {
      workers.emplace_back([&s, h, points, a, b, &table] { fill_range(s, h, points, a, b, table.values.data()); });
    } catch (const std::system_error&) {
      // No thread to spare: the caller fills this range itself, with the same rows.
      fill_range(s, h, points, a, b, table.values.data());
    }
  }
  workers.clear();  // joins every range
  return table;
}

Result<RadialTableCell, RadialTableError> make_radial_table_cell(RadialTableSpec spec) {
  (void)ZTRY(build_radial_table(spec));  // validation; the table is built again on first use
  RadialTableCell cell;
  cell.spec_ = std::move(spec);
  return cell;
}

Result<RadialTableCell, RadialTableError> new_nequip_radial_table(std::vector<float> frequencies, std::vector<float> first,
                                                                  std::vector<float> second, std::size_t hidden,
                                                                  std::size_t out, float cutoff, float basis_scale,
                                                                  std::uint32_t intervals) {
  RadialTableSpec s;
  s.kind = RadialKind::Nequip;
  s.n_basis = frequencies.size();
  s.frequencies = std::move(frequencies);
  s.first = std::move(first);
  s.second = std::move(second);
  s.hidden = hidden;
  s.out = out;
  s.cutoff = cutoff;
  s.polynomial_p = 5.0f;
  s.basis_scale = basis_scale;
  s.intervals = intervals;
  return make_radial_table_cell(std::move(s));
}

Result<RadialTableCell, RadialTableError> new_nequix_radial_table(std::size_t n_basis, std::size_t hidden, std::size_t out,
                                                                  std::vector<float> first, std::vector<float> second,
                                                                  float cutoff, float polynomial_p,
                                                                  std::vector<float> third, std::uint32_t intervals) {
  RadialTableSpec s;
  s.kind = RadialKind::Nequix;
  s.n_basis = n_basis;
  s.hidden = hidden;
  s.out = out;
  s.first = std::move(first);
  s.second = std::move(second);
  s.third = std::move(third);
  s.cutoff = cutoff;
  s.polynomial_p = polynomial_p;
  s.intervals = intervals;
  return make_radial_table_cell(std::move(s));
}

std::shared_ptr<const RadialTable> radial_table_get(const RadialTableCell& cell) {
  RadialTableCell::Slot& slot = *cell.slot_;
  std::call_once(slot.once, [&] {
    // The table description was validated when the cell was made, so the build succeeds.
    auto built = build_radial_table(cell.spec_);
    slot.table = std::make_shared<const RadialTable>(built ? std::move(built).value() : RadialTable{});
  });
  return slot.table;
}

Result<Unit, std::string> radial_lookup_edges(const RadialTable& table, std::span<const float> edge_vectors,
                                              std::span<const std::size_t> indices, std::vector<float>& output) {
  const std::size_t n_edges = edge_vectors.size() / 3;
  for (std::size_t i = 0; i < indices.size(); ++i) {
    if (indices[i] >= n_edges) return make_err(fmt("edge index {} at position {} is beyond the {} edge vectors", indices[i], i, n_edges));
  }
  const std::size_t out = table.out;
  output.resize(indices.size() * out);
  const float h = table.spacing;
  for (std::size_t i = 0; i < indices.size(); ++i) {
    const float* v = edge_vectors.data() + 3 * indices[i];
    const float r = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    const auto [k, t] = locate(table, r);
    const float* row = table.values.data() + 3 * out * k;
    const float* next = row + 3 * out;
    const float t2 = t * t, t3 = t2 * t;
    const float c_delta = 3.0f * t2 - 2.0f * t3;
    const float c_d0 = h * (t - 2.0f * t2 + t3);
    const float c_d1 = h * (t3 - t2);
    float* dst = output.data() + i * out;
    for (std::size_t j = 0; j < out; ++j)
      dst[j] = row[j] + c_delta * row[out + j] + c_d0 * row[2 * out + j] + c_d1 * next[2 * out + j];
  }
  return unit;
}

Result<Unit, std::string> radial_lookup(const RadialTable& table, float r, std::span<float> values,
                                        std::span<float> derivatives) {
  const std::size_t out = table.out;
  if (values.size() < out || derivatives.size() < out)
    return make_err(fmt("radial lookup outputs hold {} and {} values, fewer than the table's {}", values.size(),
                        derivatives.size(), out));
  const float h = table.spacing;
  const auto [k, t] = locate(table, r);
  const float* row = table.values.data() + 3 * out * k;
  const float* next = row + 3 * out;
  const float t2 = t * t, t3 = t2 * t;
  for (std::size_t j = 0; j < out; ++j) {
    const float f = row[j], delta = row[out + j], d0 = row[2 * out + j], d1 = next[2 * out + j];
    values[j] = f + (3.0f * t2 - 2.0f * t3) * delta + h * (t - 2.0f * t2 + t3) * d0 + h * (t3 - t2) * d1;
    derivatives[j] = table.inverse_spacing * (6.0f * t - 6.0f * t2) * delta + (3.0f * t2 - 4.0f * t + 1.0f) * d0 +
                     (3.0f * t2 - 2.0f * t) * d1;
  }
  return unit;
}

std::vector<float> pack_radial_table_for_device(const RadialTable& table) {
  const std::size_t out = table.out;
  std::vector<float> packed = {static_cast<float>(table.intervals), table.inverse_spacing, table.spacing, 0.0f};
  packed.reserve(4 + (2 * static_cast<std::size_t>(table.intervals) + 2) * out);
  for (std::size_t k = 0; k <= table.intervals; ++k) {
    const float* row = table.values.data() + 3 * out * k;
    packed.insert(packed.end(), row, row + out);
    packed.insert(packed.end(), row + 2 * out, row + 3 * out);
  }
  return packed;
}

std::uint32_t parse_radial_table_intervals(std::optional<std::string_view> text, std::uint32_t default_intervals) {
  if (!text) return default_intervals;
  std::string_view t = *text;
  while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
  const auto value = parse_int<std::uint32_t>(t);
  if (!value || *value < 8) return default_intervals;
  return *value;
}

std::uint32_t radial_table_intervals(std::uint32_t default_intervals) {
  return parse_radial_table_intervals(env_text("MLIP_RADIAL_TABLE_INTERVALS"), default_intervals);
}

std::optional<std::uint64_t> parse_thread_setting(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const auto value = parse_int<std::uint64_t>(*text);
  if (!value || *value == 0) return std::nullopt;
  return *value;
}

std::size_t thread_count_for(std::size_t available, std::optional<std::uint64_t> setting) {
  available = std::max<std::size_t>(available, 1);
  if (!setting) return available;
  return static_cast<std::size_t>(std::min<std::uint64_t>(available, *setting));
}

std::size_t equivariant_thread_count() {
  const std::size_t available = available_parallelism();
  if (t_thread_cap) return std::max<std::size_t>(std::min(available, *t_thread_cap), 1);
  static const std::optional<std::uint64_t> setting = parse_thread_setting(env_text("NEVRIN_THREADS"));
  return thread_count_for(available, setting);
}

EquivariantThreadCap::EquivariantThreadCap(std::size_t cap) : previous_(t_thread_cap) { t_thread_cap = cap; }

EquivariantThreadCap::~EquivariantThreadCap() { t_thread_cap = previous_; }

}  // namespace zephra::mlip
