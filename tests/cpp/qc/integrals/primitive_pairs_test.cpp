#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zephra/qc/integrals/integrals.hpp"

namespace zephra::qc {
namespace {

struct Shell {
  std::vector<double> e, c;
  std::array<double, 3> center;
  EriShellRef ref() const { return {e, c, center, 0}; }
};

std::vector<std::pair<std::uint64_t, std::uint64_t>> indices(const std::vector<PrimitivePair>& pairs) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ij;
  for (const auto& p : pairs) ij.emplace_back(p.i, p.j);
  return ij;
}

TEST(PrimitivePairs, RecordsHoldTheGaussianProduct) {
  const Shell A{{1.5}, {0.3}, {0.0, 1.0, -2.0}}, B{{0.5}, {-2.0}, {1.0, 1.0, 2.0}};
  std::vector<PrimitivePair> pairs;
  EXPECT_EQ(build_primitive_pairs(pairs, A.ref(), B.ref(), 0.0), (std::pair<std::size_t, std::size_t>{0, 1}));
  const PrimitivePair& p = pairs[0];
  EXPECT_EQ(p.a, 1.5);
  EXPECT_EQ(p.b, 0.5);
  EXPECT_EQ(p.p, 2.0);
  EXPECT_EQ(p.P, (std::array<double, 3>{0.25, 1.0, -1.0}));
  EXPECT_EQ(p.PA, (std::array<double, 3>{0.25, 0.0, 1.0}));
  EXPECT_DOUBLE_EQ(p.K, std::exp(-0.375 * 17.0));
  EXPECT_EQ(p.ci, 0.3);
  EXPECT_EQ(p.cj, -2.0);
  EXPECT_EQ(p.inv_2p, 0.25);
}

TEST(PrimitivePairs, OrderScreeningAndUsablePrimitives) {
  // Same centre: K = 1 exactly, P − A vanishes.
  const Shell A{{3.0, 1.0, 0.2}, {0.5, 1.0}, {0.3, -0.2, 0.1}};  // three exponents, two coefficients
  const Shell B{{2.0, 0.7}, {1.0, 0.25}, {0.3, -0.2, 0.1}};
  std::vector<PrimitivePair> pairs;
  build_primitive_pairs(pairs, A.ref(), B.ref(), 0.0);
  EXPECT_EQ(indices(pairs), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}, {0, 1}, {1, 0}, {1, 1}}));
  for (const auto& p : pairs) {
    EXPECT_EQ(p.K, 1.0);
    for (double d : p.PA) EXPECT_NEAR(d, 0.0, 1e-16);
  }
  // A second call appends after the first; the ranges are adjacent.
  const Shell C{{1.0}, {1.0}, {0, 0, 0}};
  EXPECT_EQ(build_primitive_pairs(pairs, C.ref(), C.ref(), 0.0), (std::pair<std::size_t, std::size_t>{4, 5}));
  // A zero coefficient drops its pairs even at threshold 0; so does an underflowing K.
  const Shell Z{{1.0, 2.0}, {0.0, 1.0}, {0, 0, 0}};
  std::vector<PrimitivePair> z;
  build_primitive_pairs(z, Z.ref(), C.ref(), 0.0);
  EXPECT_EQ(indices(z), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 0}}));
  const Shell far{{50.0}, {1.0}, {0, 0, 40.0}};
  std::vector<PrimitivePair> f;
  EXPECT_EQ(build_primitive_pairs(f, far.ref(), Shell{{60.0}, {1.0}, {0, 0, 0}}.ref(), 0.0),
            (std::pair<std::size_t, std::size_t>{0, 0}));
  // Empty shells append nothing.
  EXPECT_EQ(build_primitive_pairs(f, Shell{{}, {}, {0, 0, 0}}.ref(), C.ref(), 0.0),
            (std::pair<std::size_t, std::size_t>{0, 0}));
}

TEST(PrimitivePairs, ThresholdFloorAndNotANumber) {
  const Shell A{{1.0}, {1.0}, {0, 0, 0}};
  const Shell B{{1.0}, {1.0}, {0, 0, 3.0}};  // K = exp(−4.5) ≈ 0.0111
  const double K = std::exp(-4.5);
  struct Case {
    double threshold;
    std::size_t kept;
  };
  const Case cases[] = {{0.0, 1}, {-1.0, 1}, {K * 0.999, 1}, {K * 1.001, 0}, {std::nan(""), 1}};
  for (const auto& c : cases) {
    std::vector<PrimitivePair> pairs;
    build_primitive_pairs(pairs, A.ref(), B.ref(), c.threshold);
    EXPECT_EQ(pairs.size(), c.kept) << c.threshold;
  }
  // The floor 1e-32 applies to the product |c_i c_j| K.
  const Shell tiny{{1.0}, {1e-33}, {0, 0, 0}};
  std::vector<PrimitivePair> pairs;
  build_primitive_pairs(pairs, tiny.ref(), A.ref(), 0.0);
  EXPECT_TRUE(pairs.empty());
  // A coefficient that is not a number is kept (and poisons what it touches).
  const Shell bad{{1.0}, {std::nan("")}, {0, 0, 0}};
  build_primitive_pairs(pairs, bad.ref(), A.ref(), 0.0);
  EXPECT_EQ(pairs.size(), 1u);
}

TEST(QuartetRecord, CoincidentProductCentresGiveZeroArgument) {
  const Shell A{{1.3}, {0.4}, {0.2, -0.1, 0.7}}, B{{0.6}, {-1.5}, {0.2, -0.1, 0.7}};
  std::vector<PrimitivePair> bra, ket;
  build_primitive_pairs(bra, A.ref(), B.ref(), 0.0);
  build_primitive_pairs(ket, B.ref(), A.ref(), 0.0);
  const QuartetRecord r = make_quartet_record(bra[0], ket[0]);
  EXPECT_EQ(r.T, 0.0);
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(r.WP[k], 0.0, 1e-15);
    EXPECT_NEAR(r.WQ[k], 0.0, 1e-15);
  }
  const double p = 1.9, q = 1.9, s = 3.8;
  EXPECT_EQ(r.prefactor, (1.0 * (34.98683665524972 / ((p * q) * std::sqrt(s)))) * 1.0);
  EXPECT_EQ(r.inv_2s, 0.5 / s);
  EXPECT_EQ(r.q_over_s, 0.5);
  EXPECT_EQ(r.p_over_s, 0.5);
  EXPECT_EQ(r.coef, ((0.4 * -1.5) * -1.5) * 0.4);
  // The constant is what 2·π·π·√π gives left to right.
  EXPECT_EQ(kTwoPiToFiveHalves, 2.0 * M_PI * M_PI * std::sqrt(M_PI));
}

TEST(QuartetRecord, SeparatedPairs) {
  const Shell A{{1.0}, {1.0}, {0, 0, 0}}, B{{3.0}, {1.0}, {0, 0, 0}};
  const Shell C{{2.0}, {1.0}, {0, 0, 2.0}}, D{{2.0}, {1.0}, {0, 0, 2.0}};
  std::vector<PrimitivePair> bra, ket;
  build_primitive_pairs(bra, A.ref(), B.ref(), 0.0);
  build_primitive_pairs(ket, C.ref(), D.ref(), 0.0);
  const QuartetRecord r = make_quartet_record(bra[0], ket[0]);
  // p = q = 4, W midway at z = 1.
  EXPECT_EQ(r.T, 2.0 * 4.0);
  EXPECT_EQ(r.WP, (std::array<double, 3>{0, 0, 1.0}));
  EXPECT_EQ(r.WQ, (std::array<double, 3>{0, 0, -1.0}));
}

}  // namespace
}  // namespace zephra::qc
