#include "zephra/mlip/equivariant/radial_table.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <numbers>

namespace zephra::mlip {
namespace {

std::vector<float> ramp(std::size_t n, float start, float step) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + step * static_cast<float>(i % 7) - 0.1f * static_cast<float>(i % 3);
  return v;
}

RadialTableSpec nequix_spec(std::uint32_t intervals) {
  RadialTableSpec s;
  s.kind = RadialKind::Nequix;
  s.n_basis = 4;
  s.hidden = 5;
  s.out = 3;
  s.first = ramp(20, -0.4f, 0.15f);
  s.second = ramp(25, -0.3f, 0.1f);
  s.third = ramp(15, -0.5f, 0.2f);
  s.cutoff = 5.0f;
  s.polynomial_p = 6.0f;
  s.intervals = intervals;
  return s;
}

RadialTableSpec nequip_spec(std::uint32_t intervals) {
  RadialTableSpec s;
  s.kind = RadialKind::Nequip;
  s.n_basis = 3;
  s.hidden = 4;
  s.out = 2;
  s.frequencies = {1.0f, 2.0f, 3.0f};
  s.first = ramp(12, -0.5f, 0.2f);
  s.second = ramp(8, -0.3f, 0.15f);
  s.cutoff = 4.0f;
  s.polynomial_p = 5.0f;
  s.basis_scale = 1.5f;
  s.intervals = intervals;
  return s;
}

TEST(RadialTable, IntervalSetting) {
  struct Case {
    std::optional<std::string_view> text;
    std::uint32_t expected;
  };
  const std::vector<Case> cases = {
      {" 4096 ", 4096}, {"+16", 16}, {"8", 8},   {"7", 2048},          {"0", 2048},  {"-8", 2048},
      {"abc", 2048},    {"", 2048},  {"+", 2048}, {"4294967296", 2048}, {"\t512\n", 512}, {std::nullopt, 2048},
      {"12 3", 2048},   {"4294967295", 4294967295u},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_radial_table_intervals(c.text, 2048), c.expected) << (c.text ? *c.text : "unset");
  ::setenv("MLIP_RADIAL_TABLE_INTERVALS", " 64", 1);
  EXPECT_EQ(radial_table_intervals(512), 64u);
  ::setenv("MLIP_RADIAL_TABLE_INTERVALS", "5", 1);
  EXPECT_EQ(radial_table_intervals(512), 512u);
  ::unsetenv("MLIP_RADIAL_TABLE_INTERVALS");
  EXPECT_EQ(radial_table_intervals(512), 512u);
}

TEST(RadialTable, ThreadSetting) {
  struct Case {
    std::optional<std::string_view> text;
    std::size_t on_eight;
  };
  const std::vector<Case> cases = {
      {"3", 3}, {"32", 8}, {"+2", 2}, {"0", 8}, {"x", 8}, {" 3", 8}, {"+", 8}, {"-", 8}, {"-3", 8},
      {"18446744073709551616", 8}, {std::nullopt, 8},
  };
  for (const Case& c : cases) EXPECT_EQ(thread_count_for(8, parse_thread_setting(c.text)), c.on_eight) << (c.text ? *c.text : "unset");
  EXPECT_EQ(thread_count_for(0, std::nullopt), 1u);
  {
    EquivariantThreadCap cap(1);
    EXPECT_EQ(equivariant_thread_count(), 1u);
    {
      EquivariantThreadCap none(0);
      EXPECT_EQ(equivariant_thread_count(), 1u);  // never below one
    }
    EXPECT_EQ(equivariant_thread_count(), 1u);
  }
  EXPECT_GE(equivariant_thread_count(), 1u);
}

TEST(RadialTable, ValidationOrderAndTexts) {
  struct Case {
    RadialTableSpec spec;
    std::string display;
  };
  std::vector<Case> cases;
  {
    auto s = nequix_spec(16);
    s.second.pop_back();
    s.intervals = 7;
    s.cutoff = -1.0f;
    cases.push_back({s, "radial second length mismatch: expected 25, found 24"});
  }
  {
    auto s = nequix_spec(16);
    s.first.push_back(1.0f);
    cases.push_back({s, "radial first length mismatch: expected 20, found 21"});
  }
  {
    auto s = nequix_spec(16);
    s.third.clear();
    cases.push_back({s, "radial third length mismatch: expected 15, found 0"});
  }
  {
    auto s = nequip_spec(16);
    s.second.pop_back();
    cases.push_back({s, "radial NequIP radial second length mismatch: expected 8, found 7"});
  }
  {
    auto s = nequip_spec(16);
    s.first.pop_back();
    cases.push_back({s, "radial NequIP radial first length mismatch: expected 12, found 11"});
  }
  const std::string domain = "radial table requires a positive finite cutoff and at least eight intervals";
  for (float cutoff : {0.0f, -0.0f, -1.0f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()}) {
    auto s = nequix_spec(16);
    s.cutoff = cutoff;
    cases.push_back({s, domain});
  }
  cases.push_back({nequix_spec(7), domain});
  for (const Case& c : cases) {
    const auto r = build_radial_table(c.spec);
    ASSERT_FALSE(r.has_value()) << c.display;
    EXPECT_EQ(r.error().display(), c.display);
  }
  auto s = nequix_spec(16);
  s.cutoff = std::numeric_limits<float>::denorm_min();
  EXPECT_TRUE(build_radial_table(s).has_value());
  s = nequix_spec(16);
  s.third.pop_back();
  EXPECT_EQ(build_radial_table(s).error().debug(), "Length { name: \"third\", expected: 15, found: 14 }");
  EXPECT_EQ(build_radial_table(nequix_spec(3)).error().debug(), "InvalidTableDomain");
}

TEST(RadialTable, OneUnitNequixNetworkMatchesItsClosedForm) {
  // n_basis = hidden = out = 1 with unit weights: f(r) = silu(silu(u(r/rc) 2/rc sin(pi r/rc)/r)).
  RadialTableSpec s;
  s.kind = RadialKind::Nequix;
  s.n_basis = s.hidden = s.out = 1;
  s.first = s.second = s.third = {1.0f};
  s.cutoff = 3.0f;
  s.polynomial_p = 5.0f;
  s.intervals = 30;
  const auto table = build_radial_table(s).value();
  auto silu = [](double z) { return z / (1.0 + std::exp(-z)); };
  auto f = [&](double r) {
    const double x = r / 3.0, p = 5.0;
    const double u = 1.0 - (p + 1) * (p + 2) / 2 * std::pow(x, p) + p * (p + 2) * std::pow(x, p + 1) -
                     p * (p + 1) / 2 * std::pow(x, p + 2);
    const double b = r == 0.0 ? u * 2.0 / 3.0 * std::numbers::pi / 3.0 : u * 2.0 / 3.0 * std::sin(std::numbers::pi * r / 3.0) / r;
    return silu(silu(b));
  };
  EXPECT_FLOAT_EQ(table.spacing, 0.1f);
  for (std::size_t k = 0; k <= 30; ++k) {
    const double r = static_cast<float>(0.1 * static_cast<double>(k));
    EXPECT_NEAR(table.values[3 * k], f(r), 1e-6) << k;
    const double fd = (f(r + 1e-6) - f(r - 1e-6)) / 2e-6;
    if (k > 0 && k < 30) {
      EXPECT_NEAR(table.values[3 * k + 2], fd, 1e-5) << k;
    }
    if (k < 30) {
      EXPECT_NEAR(table.values[3 * k + 1], f(static_cast<float>(0.1 * (k + 1.0))) - f(r), 1e-6);
    }
  }
  EXPECT_EQ(table.values[3 * 30], 0.0f);  // zero envelope at the cut-off, no biases
  EXPECT_EQ(table.values[3 * 30 + 1], 0.0f);
}

TEST(RadialTable, LookupsInterpolateValuesAndDerivatives) {
  for (const RadialTableSpec& spec : {nequix_spec(256), nequip_spec(256)}) {
    const auto table = build_radial_table(spec).value();
    const std::size_t out = spec.out;
    // Interpolation between grid points agrees with a much finer table.
    const auto fine = build_radial_table([&] { auto s = spec; s.intervals = 8192; return s; }()).value();
    std::vector<float> v(out), d(out), vf(out), df(out), vp(out), vm(out);
    for (float r : {0.0f, 0.013f, 0.77f, 1.3333f, 2.5f, 3.9f, spec.cutoff * 0.999f}) {
      ASSERT_TRUE(radial_lookup(table, r, v, d));
      ASSERT_TRUE(radial_lookup(fine, r, vf, df));
      const float h = 1e-3f;
      ASSERT_TRUE(radial_lookup(table, r + h, vp, df));
      ASSERT_TRUE(radial_lookup(table, std::max(r - h, 0.0f), vm, df));
      for (std::size_t j = 0; j < out; ++j) {
        EXPECT_NEAR(v[j], vf[j], 1e-5) << "r " << r;
        if (r > h) {
          EXPECT_NEAR(d[j], (vp[j] - vm[j]) / (2 * h), 2e-3) << "r " << r;
        }
      }
    }
    // A grid point returns its row; at and beyond the cut-off the value is f(r_c) = 0.
    const std::vector<float> vectors = {0, 0, 0, 0, 5 * table.spacing, 0, 0, 0, spec.cutoff, 10, 0, 0};
    std::vector<float> looked;
    const std::vector<std::size_t> indices = {1, 0, 2, 3};
    ASSERT_TRUE(radial_lookup_edges(table, vectors, indices, looked));
    ASSERT_EQ(looked.size(), 4 * out);
    for (std::size_t j = 0; j < out; ++j) {
      EXPECT_NEAR(looked[j], table.values[3 * out * 5 + j], 1e-6);
      EXPECT_EQ(looked[out + j], table.values[j]);  // length 0: f(0)
      EXPECT_NEAR(looked[2 * out + j], 0.0f, 1e-7);
      EXPECT_NEAR(looked[3 * out + j], 0.0f, 1e-7);
    }
    const std::vector<std::size_t> bad = {0, 4};
    EXPECT_EQ(radial_lookup_edges(table, vectors, bad, looked).error(), "edge index 4 at position 1 is beyond the 4 edge vectors");
  }
}

TEST(RadialTable, ThreadedTabulationEqualsOneThread) {
  const RadialTableSpec spec = nequix_spec(2048);
  RadialTable serial;
  {
    EquivariantThreadCap cap(1);
    serial = build_radial_table(spec).value();
  }
  const RadialTable parallel = build_radial_table(spec).value();
  EXPECT_EQ(serial.values, parallel.values);
  EXPECT_EQ(serial.values.size(), 2049u * 3u * 3u);
}

TEST(RadialTable, DevicePackingAndCells) {
  const auto table = build_radial_table(nequix_spec(8)).value();
  const std::vector<float> packed = pack_radial_table_for_device(table);
  ASSERT_EQ(packed.size(), 58u);
  EXPECT_EQ(packed[0], 8.0f);
  EXPECT_EQ(packed[1], table.inverse_spacing);
  EXPECT_EQ(packed[2], table.spacing);
  EXPECT_EQ(packed[3], 0.0f);
  for (std::size_t k = 0; k <= 8; ++k)
    for (std::size_t j = 0; j < 3; ++j) {
      EXPECT_EQ(packed[4 + 6 * k + j], table.values[9 * k + j]);
      EXPECT_EQ(packed[4 + 6 * k + 3 + j], table.values[9 * k + 6 + j]);
    }

  const auto bad = new_nequix_radial_table(4, 5, 3, ramp(20, 0, 0.1f), ramp(24, 0, 0.1f), 5.0f, 6.0f, ramp(15, 0, 0.1f), 16);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "radial second length mismatch: expected 25, found 24");
  const auto s = nequix_spec(64);
  const auto cell = new_nequix_radial_table(4, 5, 3, s.first, s.second, 5.0f, 6.0f, s.third, 64).value();
  const auto first = radial_table_get(cell);
  EXPECT_EQ(first.get(), radial_table_get(cell).get());
  EXPECT_EQ(first->values, build_radial_table(s).value().values);
  const auto nq = new_nequip_radial_table({1, 2, 3}, ramp(12, -0.5f, 0.2f), ramp(8, -0.3f, 0.15f), 4, 2, 4.0f, 1.5f, 32).value();
  EXPECT_EQ(nq.spec().polynomial_p, 5.0f);
  EXPECT_EQ(radial_table_get(nq)->values, build_radial_table(nequip_spec(32)).value().values);
}

}  // namespace
}  // namespace zephra::mlip
