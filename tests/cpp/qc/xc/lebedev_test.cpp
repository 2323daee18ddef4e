// Lebedev-Laikov rules: published parameters, emission order, exactness and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "grid_test_support.hpp"
#include "zephra/qc/xc/lebedev.hpp"

namespace zephra::qc {
namespace {

using test::compensated_sum;
using test::error_text;

struct Orbit {
  unsigned kind;
  double a, b, v;
};

// The published parameters of the rules of 6 to 110 points (86 by its composition, below) and
// the first kind-5 orbit, which belongs to the 146-point rule.
const std::vector<std::pair<std::uint64_t, std::vector<Orbit>>> kPublished = {
    {6, {{0, 0, 0, 0.1666666666666667}}},
    {14, {{0, 0, 0, 0.06666666666666667}, {2, 0, 0, 0.075}}},
    {26, {{0, 0, 0, 0.04761904761904762}, {1, 0, 0, 0.0380952380952381}, {2, 0, 0, 0.03214285714285714}}},
    {38, {{0, 0, 0, 0.009523809523809525}, {2, 0, 0, 0.03214285714285714}, {4, 0.4597008433809831, 0, 0.02857142857142857}}},
    {50,
     {{0, 0, 0, 0.0126984126984127},
      {1, 0, 0, 0.02257495590828924},
      {2, 0, 0, 0.02109375},
      {3, 0.3015113445777636, 0, 0.02017333553791887}}},
    {74,
     {{0, 0, 0, 0.0005130671797338464},
      {1, 0, 0, 0.01660406956574204},
      {2, 0, 0, -0.02958603896103896},
      {3, 0.4803844614152614, 0, 0.02657620708215946},
      {4, 0.3207726489807764, 0, 0.01652217099371571}}},
    {110,
     {{0, 0, 0, 0.003828270494937162},
      {2, 0, 0, 0.009793737512487513},
      {3, 0.1851156353447362, 0, 0.008211737283191111},
      {3, 0.6904210483822922, 0, 0.009942814891178103},
      {3, 0.3956894730559419, 0, 0.009595471336070962},
      {4, 0.4783690288121502, 0, 0.009694996361663029}}},
};

AngularGrid grid_of(std::uint64_t n) {
  auto g = make_angular_grid(n);
  EXPECT_TRUE(g) << error_text(g);
  return g ? *g : AngularGrid();
}

TEST(Lebedev, SmallRulesAreThePublishedOrbitsInCallOrder) {
  for (const auto& [n, orbits] : kPublished) {
    std::vector<double> expected;
    for (const auto& o : orbits) {
      const AngularGrid block = octahedral_orbit(o.kind, o.a, o.b, o.v);
      expected.insert(expected.end(), block.data.begin(), block.data.end());
    }
    const AngularGrid g = grid_of(n);
    ASSERT_EQ(g.rows, n);
    EXPECT_EQ(g.data, expected) << n << " points";
  }
}

// Emission order of every orbit kind, written out as the table lists it (a, b, c stand for the
// parameters and the derived coordinate, s and t for 1/sqrt(2) and 1/sqrt(3)).
TEST(Lebedev, OrbitEmissionOrder) {
  const std::vector<std::pair<unsigned, std::string>> table = {
      {0, "1,0,0 -1,0,0 0,1,0 0,-1,0 0,0,1 0,0,-1"},
      {1, "0,s,s 0,-s,s 0,s,-s 0,-s,-s s,0,s -s,0,s s,0,-s -s,0,-s s,s,0 -s,s,0 s,-s,0 -s,-s,0"},
      {2, "t,t,t -t,t,t t,-t,t -t,-t,t t,t,-t -t,t,-t t,-t,-t -t,-t,-t"},
      {3, "a,a,c -a,a,c a,-a,c -a,-a,c a,a,-c -a,a,-c a,-a,-c -a,-a,-c a,c,a -a,c,a a,-c,a -a,-c,a a,c,-a -a,c,-a "
          "a,-c,-a -a,-c,-a c,a,a -c,a,a c,-a,a -c,-a,a c,a,-a -c,a,-a c,-a,-a -c,-a,-a"},
      {4, "a,c,0 -a,c,0 a,-c,0 -a,-c,0 c,a,0 -c,a,0 c,-a,0 -c,-a,0 a,0,c -a,0,c a,0,-c -a,0,-c c,0,a -c,0,a c,0,-a "
          "-c,0,-a 0,a,c 0,-a,c 0,a,-c 0,-a,-c 0,c,a 0,-c,a 0,c,-a 0,-c,-a"},
      {5, "a,b,c -a,b,c a,-b,c -a,-b,c a,b,-c -a,b,-c a,-b,-c -a,-b,-c a,c,b -a,c,b a,-c,b -a,-c,b a,c,-b -a,c,-b "
          "a,-c,-b -a,-c,-b b,a,c -b,a,c b,-a,c -b,-a,c b,a,-c -b,a,-c b,-a,-c -b,-a,-c b,c,a -b,c,a b,-c,a -b,-c,a "
          "b,c,-a -b,c,-a b,-c,-a -b,-c,-a c,a,b -c,a,b c,-a,b -c,-a,b c,a,-b -c,a,-b c,-a,-b -c,-a,-b c,b,a -c,b,a "
          "c,-b,a -c,-b,a c,b,-a -c,b,-a c,-b,-a -c,-b,-a"},
  };
  const double a = 0.1403553811713183, b = 0.4493328323269557, v = 0.25;
  for (const auto& [kind, text] : table) {
    const double c = kind == 3 ? std::sqrt(1.0 - a * (a + a)) : kind == 4 ? std::sqrt(1.0 - a * a) : std::sqrt((1.0 - a * a) - b * b);
    auto value = [&](const std::string& tok) {
      const bool neg = tok[0] == '-';
      const char sym = tok[neg ? 1 : 0];
      double x = 0.0;
      switch (sym) {
        case '1': x = 1.0; break;
        case 's': x = 0.7071067811865476; break;
        case 't': x = 0.5773502691896257; break;
        case 'a': x = a; break;
        case 'b': x = b; break;
        case 'c': x = c; break;
        default: x = 0.0;
      }
      return neg ? -x : x;
    };
    const AngularGrid g = octahedral_orbit(kind, a, b, v);
    std::istringstream in(text);
    std::string point;
    std::size_t row = 0;
    while (in >> point) {
      std::istringstream p(point);
      std::string tok;
      for (std::size_t col = 0; std::getline(p, tok, ','); ++col) {
        ASSERT_LT(row, g.rows) << "kind " << kind;
        EXPECT_EQ(g(row, col), value(tok)) << "kind " << kind << " row " << row << " col " << col;
        if (tok == "0") {
          EXPECT_FALSE(std::signbit(g(row, col))) << "zeros are +0.0";
        }
      }
      EXPECT_EQ(g(row, 3), v);
      ++row;
    }
    EXPECT_EQ(row, g.rows) << "kind " << kind;
  }
  EXPECT_EQ(octahedral_orbit(6, 0, 0, 1).rows, 0u);
}

// Telling rows of the larger rules: (points, row, x, weight).
TEST(Lebedev, TellingRowsOfTheLargerRules) {
  struct Row {
    std::uint64_t n;
    std::size_t row;
    double x, w;
  };
  const double t = 0.5773502691896257;
  const std::vector<Row> rows = {
      {86, 0, 1.0, 0.01154401154401154},
      {146, 0, 1.0, 0.0005996313688621381},
      {146, 98, 0.1403553811713183, 0.006991087353303262},  // the code-5 orbit (a, b, c)
      {590, 0, 1.0, 0.0003095121295306187},
      {590, 6, t, 0.001852379698597489},
      {590, 14, 0.7040954938227469, 0.001871790639277744},   // first kind 3
      {590, 206, 0.06095034115507196, 0.000976433116505105}, // last kind 3
      {590, 230, 0.6116843442009876, 0.001857161196774078},  // first kind 4
      {590, 302, 0.561026380862206, 0.001842866472905286},   // first kind 5
      {5810, 0, 1.0, 9.735347946175486e-06},
      {5810, 6, 0.0, 0.0001907581241803167},
      {5810, 18, t, 0.0001901059546737578},
      {5810, 26, 0.01182361662400277, 3.926424538919212e-05},
  };
  for (const auto& r : rows) {
    const AngularGrid g = grid_of(r.n);
    EXPECT_EQ(g(r.row, 0), r.x) << r.n << " row " << r.row;
    EXPECT_EQ(g(r.row, 3), r.w) << r.n << " row " << r.row;
  }
  const AngularGrid g590 = grid_of(590);
  EXPECT_EQ(g590(302, 1), 0.3518280927733519);
  const AngularGrid g146 = grid_of(146);
  EXPECT_EQ(g146(98, 1), 0.4493328323269557);
  // The composition of the 86-point rule: 6 + 8 + 2 x 24 + 24.
  const AngularGrid g86 = grid_of(86);
  EXPECT_EQ(g86(14, 0), g86(14, 1));  // first kind-3 point (a, a, c)
  EXPECT_EQ(g86(62, 2), 0.0);         // first kind-4 point (a, c, 0)
}

TEST(Lebedev, NegativeWeightsComeThroughUnchanged) {
  struct Span {
    std::uint64_t n;
    std::size_t first, last;
    double w;
  };
  for (const Span& s : {Span{74, 18, 25, -0.02958603896103896}, Span{230, 0, 5, -0.05522639919727325},
                        Span{266, 0, 5, -0.001313769127326952}, Span{266, 6, 17, -0.002522728704859336}}) {
    const AngularGrid g = grid_of(s.n);
    for (std::size_t r = s.first; r <= s.last; ++r) EXPECT_EQ(g(r, 3), s.w) << s.n << " row " << r;
  }
  for (std::uint64_t n : supported_angular_counts()) {
    if (n < 590) continue;
    const AngularGrid g = grid_of(n);
    for (std::size_t r = 0; r < g.rows; ++r) ASSERT_GT(g(r, 3), 0.0) << n;
  }
}

// Sphere average of x^i y^j z^k: (i-1)!!(j-1)!!(k-1)!!/(i+j+k+1)!! for all-even powers, else 0.
double sphere_average(int i, int j, int k) {
  if (i % 2 || j % 2 || k % 2) return 0.0;
  double v = 1.0;
  int den = i + j + k + 1;
  // Interleave the products to stay within range for degrees up to 131.
  std::vector<int> num;
  for (int m : {i - 1, j - 1, k - 1})
    for (; m > 1; m -= 2) num.push_back(m);
  std::size_t p = 0;
  for (; den > 1; den -= 2) {
    v /= den;
    while (p < num.size() && v < 1.0) v *= num[p++];
  }
  for (; p < num.size(); ++p) v *= num[p];
  return v;
}

TEST(Lebedev, EveryRuleIntegratesItsMonomialsExactly) {
  const std::vector<std::pair<std::uint64_t, int>> degree = {
      {6, 3},      {14, 5},     {26, 7},     {38, 9},     {50, 11},    {74, 13},    {86, 15},    {110, 17},
      {146, 19},   {170, 21},   {194, 23},   {230, 25},   {266, 27},   {302, 29},   {350, 31},   {434, 35},
      {590, 41},   {770, 47},   {974, 53},   {1202, 59},  {1454, 65},  {1730, 71},  {2030, 77},  {2354, 83},
      {2702, 89},  {3074, 95},  {3470, 101}, {3890, 107}, {4334, 113}, {4802, 119}, {5294, 125}, {5810, 131}};
  for (const auto& [n, deg] : degree) {
    const AngularGrid g = grid_of(n);
    ASSERT_EQ(g.rows, n);
    std::vector<double> w(n);
    for (std::size_t p = 0; p < n; ++p) {
      w[p] = g(p, 3);
      const double norm = std::sqrt(g(p, 0) * g(p, 0) + g(p, 1) * g(p, 1) + g(p, 2) * g(p, 2));
      ASSERT_NEAR(norm, 1.0, 4e-16) << n << " point " << p;
    }
    EXPECT_NEAR(compensated_sum(w), 1.0, n <= 434 ? 3e-16 : 1e-15) << n;
    // Odd powers vanish by the sign symmetry of every orbit; the rules up to 434 points are
    // checked on all monomials, the larger ones on the even ones, which carry the content.
    const int step = n <= 434 ? 1 : 2;
    std::vector<std::vector<double>> pw(3, std::vector<double>(n * (deg + 1)));
    for (int c = 0; c < 3; ++c)
      for (std::size_t p = 0; p < n; ++p) {
        double x = 1.0;
        for (int e = 0; e <= deg; ++e) {
          pw[c][p * (deg + 1) + e] = x;
          x *= g(p, c);
        }
      }
    double worst = 0.0;
    std::vector<double> wxy(n);
    for (int i = 0; i <= deg; i += step)
      for (int j = 0; i + j <= deg; j += step) {
        for (std::size_t p = 0; p < n; ++p) wxy[p] = w[p] * pw[0][p * (deg + 1) + i] * pw[1][p * (deg + 1) + j];
        for (int k = 0; i + j + k <= deg; k += step) {
          // Extended-precision accumulation, so that the test sees the rule, not the sum.
          long double s = 0.0L;
          for (std::size_t p = 0; p < n; ++p) s += static_cast<long double>(wxy[p] * pw[2][p * (deg + 1) + k]);
          worst = std::max(worst, std::fabs(static_cast<double>(s) - sphere_average(i, j, k)));
        }
      }
    EXPECT_LE(worst, 1e-14) << n << " points, degree " << deg;
  }
}

TEST(Lebedev, PointCountsAndOrders) {
  for (std::uint64_t n : {0, 1}) {
    const AngularGrid g = grid_of(n);
    ASSERT_EQ(g.rows, 1u);
    EXPECT_EQ(g.data, (std::vector<double>{0, 0, 0, 1}));
  }
  for (std::uint64_t n : {2, 100, 600, 5811})
    EXPECT_EQ(error_text(make_angular_grid(n)), "Unsupported angular grids " + std::to_string(n));
  EXPECT_EQ(*lebedev_order_points(41), 590u);
  EXPECT_EQ(*lebedev_order_points(11), 50u);
  EXPECT_EQ(*lebedev_order_points(65), 1454u);
  const auto bad = lebedev_order_points(13);
  EXPECT_EQ(error_text(bad), "unsupported qc Lebedev order 13");
  EXPECT_EQ(bad.error().kind, EngineError::Kind::InvalidInput);
  EXPECT_EQ(supported_angular_counts().size(), 33u);
}

}  // namespace
}  // namespace zephra::qc
