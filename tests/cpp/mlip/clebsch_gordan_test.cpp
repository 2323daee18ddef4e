#include "zephra/mlip/equivariant/clebsch_gordan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <thread>

namespace zephra::mlip {
namespace {

float at(std::span<const float> t, std::uint32_t l2, std::uint32_t l3, std::size_t a, std::size_t b, std::size_t c) {
  return t[(a * (2 * l2 + 1) + b) * (2 * l3 + 1) + c];
}

TEST(ClebschGordan, TellingValues) {
  const auto c110 = *real_clebsch_gordan(1, 1, 0);
  for (std::size_t a = 0; a < 3; ++a)
    for (std::size_t b = 0; b < 3; ++b) EXPECT_NEAR(at(c110, 1, 0, a, b, 0), a == b ? 1.0 / std::sqrt(3.0) : 0.0, 1e-7);
  const auto c111 = *real_clebsch_gordan(1, 1, 1);
  auto eps = [](int a, int b, int c) { return (a - b) * (b - c) * (c - a) / 2; };
  for (int a = 0; a < 3; ++a)
    for (int b = 0; b < 3; ++b)
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(at(c111, 1, 1, a, b, c), eps(a, b, c) / std::sqrt(6.0), 1e-7) << a << b << c;
  const auto c112 = *real_clebsch_gordan(1, 1, 2);
  struct Value {
    int a, b, c;
    double v;
  };
  const double r30 = std::sqrt(30.0), r10 = std::sqrt(10.0);
  const std::vector<Value> nonzero = {{0, 0, 2, -1 / r30}, {2, 2, 2, -1 / r30}, {1, 1, 2, 2 / r30}, {0, 0, 4, -1 / r10},
                                      {2, 2, 4, 1 / r10},  {0, 1, 1, 1 / r10},  {1, 0, 1, 1 / r10}, {0, 2, 0, 1 / r10},
                                      {2, 0, 0, 1 / r10},  {1, 2, 3, 1 / r10},  {2, 1, 3, 1 / r10}};
  double norm = 0.0;
  for (const Value& v : nonzero) EXPECT_NEAR(at(c112, 1, 2, v.a, v.b, v.c), v.v, 1e-7) << v.a << v.b << v.c;
  for (float x : c112) norm += double(x) * x;
  EXPECT_NEAR(norm, 1.0, 1e-6);
  EXPECT_EQ(std::count_if(c112.begin(), c112.end(), [](float x) { return x != 0.0f; }), 11);
}

TEST(ClebschGordan, SparseFormsAndCaches) {
  EXPECT_FALSE(real_clebsch_gordan(1, 2, 4));
  EXPECT_FALSE(real_clebsch_gordan(2, 2, 5));
  EXPECT_FALSE(sparse_clebsch_gordan(2, 2, 5));
  EXPECT_EQ(real_clebsch_gordan(3, 3, 6)->size(), 7u * 7u * 13u);
  const float s = static_cast<float>(1 / std::sqrt(6.0));
  const std::vector<CgEntry> expected = {{s, 0, 1, 2}, {-s, 0, 2, 1}, {-s, 1, 0, 2}, {s, 1, 2, 0}, {s, 2, 0, 1}, {-s, 2, 1, 0}};
  const auto sparse = *sparse_clebsch_gordan(1, 1, 1);
  ASSERT_EQ(sparse.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(sparse[i].mi, expected[i].mi);
    EXPECT_EQ(sparse[i].ms, expected[i].ms);
    EXPECT_EQ(sparse[i].mo, expected[i].mo);
    EXPECT_NEAR(sparse[i].value, expected[i].value, 1e-7);
  }
  // Two threads racing for an uncached tensor get equal arrays; later calls return the cached one.
  std::optional<std::span<const float>> first, second;
  std::thread t1([&] { first = real_clebsch_gordan(4, 4, 4); });
  std::thread t2([&] { second = real_clebsch_gordan(4, 4, 4); });
  t1.join();
  t2.join();
  EXPECT_TRUE(std::equal(first->begin(), first->end(), second->begin(), second->end()));
  EXPECT_EQ(real_clebsch_gordan(4, 4, 4)->data(), real_clebsch_gordan(4, 4, 4)->data());
}

TEST(SphericalHarmonics, NormsAxisAndClosedForms) {
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  std::vector<float> v;
  for (int i = 0; i < 60; ++i) v.push_back(normal(rng));
  std::vector<float> y;
  const std::uint32_t lmax = 6;
  const std::size_t w = (lmax + 1) * (lmax + 1);
  eval_spherical_harmonics(lmax, v, y);
  ASSERT_EQ(y.size(), 20 * w);
  for (std::size_t k = 0; k < 20; ++k) {
    for (std::uint32_t l = 0; l <= lmax; ++l) {
      double norm = 0.0;
      for (std::uint32_t m = 0; m < 2 * l + 1; ++m) norm += double(y[k * w + l * l + m]) * y[k * w + l * l + m];
      EXPECT_NEAR(norm, 2.0 * l + 1, 2e-4 * (2 * l + 1)) << k << " " << l;
    }
    // Y2 of the unit vector in closed form.
    const double r = std::sqrt(double(v[3 * k]) * v[3 * k] + double(v[3 * k + 1]) * v[3 * k + 1] + double(v[3 * k + 2]) * v[3 * k + 2]);
    const double x = v[3 * k] / r, yy = v[3 * k + 1] / r, z = v[3 * k + 2] / r;
    const double r15 = std::sqrt(15.0), r5 = std::sqrt(5.0);
    const double y2[5] = {r15 * x * z, r15 * x * yy, r5 * (yy * yy - (x * x + z * z) / 2), r15 * yy * z, r15 / 2 * (z * z - x * x)};
    for (int m = 0; m < 5; ++m) EXPECT_NEAR(y[k * w + 4 + m], y2[m], 1e-5) << k << " " << m;
  }
  const std::vector<float> polar = {0.0f, 2.5f, 0.0f, 0.0f, 0.0f, 0.0f};
  eval_spherical_harmonics(lmax, polar, y);
  for (std::uint32_t l = 0; l <= lmax; ++l) {
    for (std::uint32_t m = 0; m < 2 * l + 1; ++m) {
      EXPECT_NEAR(y[l * l + m], m == l ? std::sqrt(2.0 * l + 1) : 0.0, 1e-5) << l << " " << m;
      EXPECT_EQ(y[w + l * l + m], l == 0 ? 1.0f : 0.0f);  // the zero vector
    }
  }
  eval_spherical_harmonics(0, polar, y);
  EXPECT_EQ(y, (std::vector<float>{1.0f, 1.0f}));
  eval_spherical_harmonics(1, std::vector<float>{3.0f, 0.0f, 4.0f}, y);
  EXPECT_EQ(y.size(), 4u);
  EXPECT_NEAR(y[1], 0.6f * 1.7320508f, 1e-6);
}

TEST(SphericalHarmonics, CompactTables) {
  const auto one = *pack_sh_recursion_tables(1);
  EXPECT_TRUE(one.steps.empty());
  EXPECT_TRUE(one.entries.empty());
  EXPECT_EQ(one.coefficient_count, 4u);
  const auto two = *pack_sh_recursion_tables(2);
  ASSERT_EQ(two.steps.size(), 6u);
  EXPECT_EQ(two.steps[0], 2u);
  EXPECT_EQ(two.steps[1], 1u);
  EXPECT_EQ(two.steps[2], 1u);
  EXPECT_EQ(two.steps[4], 0u);
  EXPECT_EQ(two.steps[5], 11u);
  EXPECT_EQ(two.entries.size(), 44u);
  const auto plan = build_sh_recursion_plan(9);
  ASSERT_EQ(plan.size(), 8u);
  const std::uint32_t inputs[8][2] = {{1, 1}, {1, 2}, {2, 2}, {1, 4}, {2, 4}, {3, 4}, {4, 4}, {1, 8}};
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(plan[i].l1, inputs[i][0]);
    EXPECT_EQ(plan[i].l2, inputs[i][1]);
  }
  const SphericalHarmonicsAbiError too_many{"entry count", 4294967296ull};
  EXPECT_EQ(too_many.display(),
            "spherical-harmonics entry count value 4294967296 exceeds the u32 device ABI");
}

}  // namespace
}  // namespace zephra::mlip
