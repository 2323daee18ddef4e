// XC codes, the evaluation front and the derivative transform.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "zephra/qc/xc/xc_code.hpp"
#include "zephra/qc/xc/xc_front.hpp"

namespace xc = zephra::qc::xc;
using Kind = zephra::EngineError::Kind;
using xc::XcTerm;

namespace {

TEST(XcCode, NormalForm) {
  EXPECT_EQ(xc::normalize_xc_code(" pbe , "), "PBE");
  EXPECT_EQ(xc::normalize_xc_code(",,,"), "");
  EXPECT_EQ(xc::normalize_xc_code("b88, lyp"), "B88,LYP");
  EXPECT_EQ(xc::normalize_xc_code("\xC2\xA0stra\xC3\x9F" "e\xE2\x80\x83x"), "STRASSEX");  // NBSP, sharp s, em space
  EXPECT_EQ(xc::normalize_xc_code("b88, ,"), "B88,");  // a comma followed by white space stays
}

TEST(XcCode, ParseTable) {
  struct Case {
    const char* code;
    std::vector<XcTerm> terms;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {",", {}},
      {"   ", {}},
      {" pbe , ", {{"PBE", 1, 101}, {"PBE", 1, 130}}},
      {"PBE,", {{"PBE", 1, 101}, {"PBE", 1, 130}}},
      {"B88,", {{"B88", 1, 106}}},
      {",LYP", {{"LYP", 1, 131}}},
      {"0.8*B88+0.2*LDA,LYP", {{"B88", 0.8, 106}, {"LDA", 0.2, 1}, {"LYP", 1, 131}}},
      {"B88*0.8+LDA*0.2,LYP", {{"B88", 0.8, 106}, {"LDA", 0.2, 1}, {"LYP", 1, 131}}},
      {"-PBE", {{"PBE", -1, 101}, {"PBE", -1, 130}}},
      {"B88-LDA,LYP", {{"B88", 1, 106}, {"LDA", -1, 1}, {"LYP", 1, 131}}},
      {"1E_1*B88,LYP", {{"B88", 0.1, 106}, {"LYP", 1, 131}}},
      {"0*B88,LYP", {{"LYP", 1, 131}}},
      {"BLYP", {{"B88", 1, 106}, {"LYP", 1, 131}}},
      {"0.5*BLYP", {{"B88", 0.5, 106}, {"LYP", 0.5, 131}}},
      {",GGA_X_B88", {{"B88", 1, 106}}},
      {"VWN3", {{"VWN3", 1, 8}}},
      {"LDA,VWNRPA", {{"LDA", 1, 1}, {"VWN3", 1, 8}}},
      {"SVWN", {{"LDA", 1, 1}, {"VWN5", 1, 7}}},
      {"PBESOL", {{"PBE_SOL", 1, 116}, {"PBE_SOL", 1, 133}}},
      {"REVPBE", {{"PBE_R", 1, 102}, {"PBE", 1, 130}}},
      {"MPW91", {{"MPW91", 1, 119}, {"PW91", 1, 134}}},
      {"BP86", {{"B88", 1, 106}, {"P86", 1, 132}}},
      {"LYP,B88", {{"LYP", 1, 131}, {"B88", 1, 106}}},
  };
  for (const Case& c : cases) {
    auto r = xc::parse_xc(c.code);
    ASSERT_TRUE(r.has_value()) << c.code << ": " << r.error().message;
    EXPECT_EQ(*r, c.terms) << c.code;
  }
}

TEST(XcCode, RefusalsAndFamilies) {
  struct Case {
    const char* code;
    const char* message;
    Kind kind;
  };
  const std::string suffix = " in the native C++ XC library";
  const std::vector<Case> refusals = {
      {"1E-1*B88,LYP", "qc dft.xc.parse_xc semilocal component 1E is not translated", Kind::Unsupported},
      {"0*B88", "qc dft.xc.parse_xc found no semilocal components for 0*B88", Kind::Unsupported},
      {"*B88", "qc dft.xc.parse_xc could not parse factor : cannot parse float from empty string", Kind::InvalidInput},
      {"X*B88", "qc dft.xc.parse_xc could not parse factor B88: invalid float literal", Kind::InvalidInput},
      {"B88,LYP,VWN", "qc dft.xc.parse_xc semilocal component LYP,VWN is not translated", Kind::Unsupported},
      {"B3LYP", "qc dft.xc.parse_xc semilocal component B3LYP is not translated", Kind::Unsupported},
      {"pbe0+hf", "qc dft.xc.parse_xc semilocal GGA parser does not own pbe0+hf", Kind::Unsupported},
      {"VV10", "qc dft.xc.parse_xc semilocal GGA parser does not own VV10", Kind::Unsupported},
      {"r2scan", "qc dft.xc.parse_xc semilocal GGA parser does not own MGGA r2scan", Kind::Unsupported},
      {"MGGA_X_SCAN,MGGA_C_SCAN", "qc dft.xc.parse_xc semilocal GGA parser does not own MGGA_X_SCAN,MGGA_C_SCAN",
       Kind::Unsupported},
      {"PBESOL,LYP", "qc dft.xc.parse_xc semilocal component PBESOL is not translated", Kind::Unsupported},
  };
  for (const Case& c : refusals) {
    auto r = xc::parse_xc(c.code);
    ASSERT_FALSE(r.has_value()) << c.code;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().kind, c.kind) << c.code;
  }
  auto prefixed = xc::parse_xc("PBE,GGA_X_PBE");
  EXPECT_EQ(prefixed.error().message, "qc dft.xc.parse_xc semilocal component GGA_X_PBE is not translated" + suffix);
  EXPECT_EQ(xc::parse_xc("GGA_X_FOO").error().message,
            "qc dft.xc.parse_xc semilocal component GGA_X_FOO is not translated" + suffix);
  EXPECT_EQ(xc::parse_xc("SR_HF").error().message, "qc dft.xc.parse_xc semilocal GGA parser does not own SR_HF");

  struct Family {
    const char* code;
    const char* family;  // nullptr: refused
    double omega, alpha, beta;
    int exact;  // 1 true, 0 false, -1 error
  };
  const std::vector<Family> families = {
      {"", "HF", 0, 0, 0, 0},
      {"hf", "HF", 0, 1, 0, 1},
      {"LDA,VWN", "LDA", 0, 0, 0, 0},
      {"SVWN", "LDA", 0, 0, 0, 0},
      {"PBE", "GGA", 0, 0, 0, 0},
      {"B88,VWN", "GGA", 0, 0, 0, 0},
      {"HSE06", "GGA", 0.11, 0, 0.25, 1},
      {"WB97", "GGA", 0.4, 1.0, -1.0, 1},
      {"CAM_B3LYP", "GGA", 0.33, 0.65, -0.46, 1},
      {"M06", "MGGA", 0, 0, 0, 1},
      {"R2SCAN", "MGGA", 0, 0, 0, 0},
      {"MGGA_X_SCAN,MGGA_C_SCAN", "MGGA", -1, 0, 0, -1},
      {"B3LYP", nullptr, 0, 0.2, 0, 1},
      {"PBE0", nullptr, 0, 0.25, 0, 1},
      {"SCAN", nullptr, -1, 0, 0, -1},
      {"VV10", nullptr, 0, 0, 0, 0},
      {"0.25*HF+0.75*PBE", nullptr, 0, 0.25, 0, 1},
      {"0.5*HSE06+0.5*HSE06", nullptr, 0.11, 0, 0.25, 1},
  };
  for (const Family& f : families) {
    auto t = xc::xc_type(f.code);
    if (f.family) {
      ASSERT_TRUE(t.has_value()) << f.code;
      EXPECT_EQ(*t, f.family) << f.code;
    } else if (std::string(f.code) != "VV10" && std::string(f.code) != "0.25*HF+0.75*PBE" &&
               std::string(f.code) != "0.5*HSE06+0.5*HSE06") {
      ASSERT_FALSE(t.has_value()) << f.code;
      EXPECT_EQ(t.error().message, std::string("qc dft.xc.xc_type unsupported xc_code ") + f.code);
      EXPECT_EQ(t.error().kind, Kind::Unsupported);
    }
    auto c = xc::rsh_coeff(f.code);
    if (f.omega < 0) {
      ASSERT_FALSE(c.has_value()) << f.code;
      EXPECT_EQ(c.error().message, std::string("qc dft.xc.rsh_coeff unsupported xc_code ") + f.code);
      EXPECT_EQ(c.error().kind, Kind::InvalidInput);
    } else {
      ASSERT_TRUE(c.has_value()) << f.code;
      EXPECT_EQ(*c, (xc::RshCoeff{f.omega, f.alpha, f.beta})) << f.code;
    }
    auto e = xc::has_exact_exchange(f.code);
    if (f.exact < 0) {
      EXPECT_FALSE(e.has_value()) << f.code;
    } else {
      ASSERT_TRUE(e.has_value()) << f.code;
      EXPECT_EQ(*e, f.exact == 1) << f.code;
    }
  }
  EXPECT_EQ(xc::rsh_coeff("0.5*HSE06+0.5*CAMB3LYP").error().message,
            "Different values of omega found for RSH functionals");
  EXPECT_EQ(xc::rsh_coeff("x*HF+PBE").error().message, "qc dft.xc.rsh_coeff could not parse factor X: invalid float literal");
  EXPECT_TRUE(*xc::has_exact_exchange("402"));
  EXPECT_FALSE(xc::rsh_coeff("402").has_value());
}

// ---- evaluation front -----------------------------------------------------------------------

std::vector<double> grid_rows(std::size_t rows, std::size_t ng) {
  std::vector<double> d(rows * ng);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t g = 0; g < ng; ++g) {
      const double t = static_cast<double>(g + 1);
      d[r * ng + g] = r == 0 ? 0.1 * t : (r == 4 || r == 5 ? 0.3 * t : 0.02 * t * (r % 2 ? 1.0 : -1.0));
    }
  }
  return d;
}

TEST(XcFront, LdaAndGgaTables) {
  const std::size_t ng = 5;
  const auto d4 = grid_rows(4, ng);
  const auto v4 = xc::XcArrayView::contiguous(d4.data(), {4, ng});
  const auto v1 = xc::XcArrayView::contiguous(d4.data(), {1, ng});
  // Empty code: zeros in the layout's shape.
  auto empty = xc::eval_xc_gga("", v4, false, 2);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->rows, 6u);
  for (double v : empty->data) EXPECT_EQ(v, 0.0);
  auto lda = xc::eval_xc_lda("LDA,VWN", v1, false, 1);
  ASSERT_TRUE(lda.has_value());
  EXPECT_EQ(lda->rows, 2u);
  auto lda3 = xc::eval_xc_lda("LDA,VWN", xc::XcArrayView::contiguous(d4.data(), {3, ng}), false, 1);
  EXPECT_EQ(lda3->data, lda->data);
  // SVWN through the GGA front: vsigma 0, exc and vrho as through the LDA front.
  auto svwn = xc::eval_xc_gga("SVWN", v4, false, 1);
  ASSERT_TRUE(svwn.has_value());
  for (std::size_t g = 0; g < ng; ++g) {
    EXPECT_DOUBLE_EQ(svwn->at(0, g), lda->at(0, g));
    EXPECT_DOUBLE_EQ(svwn->at(1, g), lda->at(1, g));
    EXPECT_EQ(svwn->at(2, g), 0.0);
  }
  // "0.5*B88,LYP" open shell order 2: 21 rows, row 0 the weighted sum.
  std::vector<double> d24(2 * 4 * ng);
  for (std::size_t i = 0; i < d24.size(); ++i) d24[i] = d4[i % (4 * ng)] * (i < 4 * ng ? 1.0 : 0.6);
  const auto v24 = xc::XcArrayView::contiguous(d24.data(), {2, 4, ng});
  auto mix = xc::eval_xc_gga("0.5*B88,LYP", v24, true, 2);
  auto b88 = xc::eval_xc_gga("B88,", v24, true, 2);
  auto lyp = xc::eval_xc_gga(",LYP", v24, true, 2);
  ASSERT_TRUE(mix.has_value() && b88.has_value() && lyp.has_value());
  EXPECT_EQ(mix->rows, 21u);
  for (std::size_t g = 0; g < ng; ++g) EXPECT_DOUBLE_EQ(mix->at(0, g), 0.5 * b88->at(0, g) + lyp->at(0, g));

  struct Bad {
    int front;  // 0 LDA, 1 GGA, 2 MGGA
    const char* code;
    std::vector<std::size_t> shape;
    bool spin;
    const char* message;
    Kind kind;
  };
  const std::string suffix = " in the native C++ XC library";
  const std::vector<Bad> bad = {
      {0, "PBE", {1, ng}, false, "qc dft.xc.eval_xc LDA path received non-LDA functional PBE", Kind::InvalidInput},
      {0, "LDA", {2, 1, 1, ng}, true, "qc dft.xc.eval_xc LDA spin=1 expects rho shape (2, 1, ngrids), got [2, 1, 1, 5]",
       Kind::InvalidInput},
      {1, "PBE", {5, ng}, false, "qc dft.xc.eval_xc GGA spin=0 expects rho shape (4, ngrids), got [5, 5]", Kind::InvalidInput},
      {1, "PBE", {4, ng}, true, "qc dft.xc.eval_xc GGA spin=1 expects rho shape (2, 4, ngrids), got [4, 5]", Kind::InvalidInput},
      {1, "hse06", {4, ng}, false, "qc dft.xc.eval_xc hybrid/RSH functional hse06 (HYB_GGA_XC_HSE06) is not translated",
       Kind::Unsupported},
      {1, "B3LYP", {4, ng}, false, "qc dft.xc.parse_xc semilocal component B3LYP is not translated", Kind::Unsupported},
      {1, "PW91", {4, ng}, false, "qc dft.xc.eval_xc GGA term 'PW91' id=109 is not translated", Kind::Unsupported},
      {2, "M06", {5, ng}, false, "qc dft.xc._eval_xc MGGA functional M06 requires a translated backend", Kind::Unsupported},
      {2, "SCAN", {5, ng}, false, "qc dft.xc.xc_type unsupported xc_code SCAN", Kind::Unsupported},
      {2, "PBE", {5, ng}, false, "qc dft.xc._eval_xc raw path currently translated for MGGA, got PBE", Kind::Unsupported},
      {2, "r2scan", {2, 6, 1}, false, "qc xc r2SCAN RKS MGGA expects rho shape (5, ngrids), got [2, 5, 1]", Kind::InvalidInput},
      {2, "r2scan", {4, ng}, true, "qc xc r2SCAN UKS MGGA expects rho shape (2, 5, ngrids), got [4, 5]", Kind::InvalidInput},
  };
  const auto big = grid_rows(12, ng);
  for (const Bad& b : bad) {
    const auto v = xc::XcArrayView::contiguous(big.data(), b.shape);
    auto r = b.front == 0 ? xc::eval_xc_lda(b.code, v, b.spin, 1)
                          : (b.front == 1 ? xc::eval_xc_gga(b.code, v, b.spin, 1) : xc::eval_xc_mgga(b.code, v, b.spin, 1));
    ASSERT_FALSE(r.has_value()) << b.message;
    const std::string want = std::string(b.message) + (std::string(b.message).find("is not translated") != std::string::npos &&
                                                               std::string(b.message).find("qc dft.xc.eval_xc") == 0
                                                           ? suffix
                                                           : "");
    EXPECT_EQ(r.error().message, want);
    EXPECT_EQ(r.error().kind, b.kind) << b.message;
  }
}

TEST(XcFront, R2scanLaplacianRowIsDropped) {
  const std::size_t ng = 4;
  const auto d6 = grid_rows(6, ng);  // rows: rho, dx, dy, dz, laplacian, tau
  std::vector<double> d5(d6.begin(), d6.begin() + 4 * ng);
  d5.insert(d5.end(), d6.begin() + 5 * ng, d6.end());
  auto a = xc::eval_xc_mgga("r2scan", xc::XcArrayView::contiguous(d6.data(), {6, ng}), false, 2);
  auto b = xc::eval_xc_mgga("R2SCAN", xc::XcArrayView::contiguous(d5.data(), {5, ng}), false, 2);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->rows, 10u);
  EXPECT_EQ(a->data, b->data);
  std::vector<double> scratch{1.0};
  auto s = xc::grow_zeroed_scratch(scratch, 3);
  EXPECT_EQ(s.size(), 3u);
  EXPECT_EQ(scratch, (std::vector<double>{1.0, 0.0, 0.0}));
  EXPECT_EQ(xc::grow_zeroed_scratch(scratch, 1).size(), 1u);
  EXPECT_EQ(scratch.size(), 3u);
}

// ---- transform ------------------------------------------------------------------------------

TEST(XcTransform, GgaClosedShellElements) {
  const std::size_t ng = 3;
  const auto d = grid_rows(4, ng);
  const auto v = xc::XcArrayView::contiguous(d.data(), {4, ng});
  auto val = xc::eval_xc_val("PBE", v, false);
  ASSERT_TRUE(val.has_value());
  auto t1 = xc::transform_xc(v, *val, " gga ", 0, 1);
  auto t2 = xc::transform_xc(v, *val, "GGA", 0, 2);
  ASSERT_TRUE(t1.has_value() && t2.has_value());
  EXPECT_EQ(t2->shape, (std::vector<std::size_t>{4, 4, ng}));
  for (std::size_t g = 0; g < ng; ++g) {
    const double vsigma = val->at(2, g), v2rs = val->at(4, g), v2ss = val->at(5, g);
    const double gx = d[1 * ng + g], gy = d[2 * ng + g];
    auto el = [&](std::size_t a, std::size_t b) { return t2->data[(a * 4 + b) * ng + g]; };
    EXPECT_DOUBLE_EQ(t1->data[0 * ng + g], val->at(1, g));
    EXPECT_DOUBLE_EQ(t1->data[1 * ng + g], 2.0 * vsigma * gx);
    EXPECT_DOUBLE_EQ(el(1, 1), 4.0 * v2ss * gx * gx + 2.0 * vsigma);
    EXPECT_DOUBLE_EQ(el(0, 2), 2.0 * v2rs * gy);
    EXPECT_DOUBLE_EQ(el(1, 2), 4.0 * v2ss * gx * gy);
  }
}

// The order-2 tensor is the derivative of the order-1 tensor (finite differences of the
// density array), for every family and both spins.
TEST(XcTransform, OrderTwoIsDerivativeOfOrderOne) {
  struct Case {
    const char* code;
    const char* type;
    std::size_t nc;
  };
  const Case cases[] = {{"LDA,VWN", "LDA", 1}, {"PBE", "GGA", 4}, {"B88,LYP", "GGA", 4}, {"R2SCAN", "MGGA", 5}};
  const std::size_t ng = 2;
  for (const Case& c : cases) {
    for (unsigned spin : {0u, 1u}) {
      const std::size_t ns = spin ? 2 : 1, ncomp = ns * c.nc;
      std::vector<double> d(ns * c.nc * ng);
      const auto base = grid_rows(c.nc, ng);
      for (std::size_t i = 0; i < d.size(); ++i) d[i] = base[i % base.size()] * (i < base.size() ? 1.0 : 0.7);
      std::vector<std::size_t> shape = spin ? std::vector<std::size_t>{2, c.nc, ng} : std::vector<std::size_t>{c.nc, ng};
      auto order1 = [&](const std::vector<double>& dd) {
        const auto v = xc::XcArrayView::contiguous(dd.data(), shape);
        auto val = xc::eval_xc_val(c.code, v, spin == 1);
        EXPECT_TRUE(val.has_value()) << c.code << ": " << (val ? "" : val.error().message);
        return *xc::transform_xc(v, *val, c.type, spin, 1);
      };
      const auto v0 = xc::XcArrayView::contiguous(d.data(), shape);
      auto val = xc::eval_xc_val(c.code, v0, spin == 1);
      ASSERT_TRUE(val.has_value());
      auto t2 = xc::transform_xc(v0, *val, c.type, spin, 2);
      ASSERT_TRUE(t2.has_value());
      for (std::size_t q = 0; q < ncomp; ++q) {
        for (std::size_t g = 0; g < ng; ++g) {
          std::vector<double> up = d, dn = d;
          const std::size_t idx = q * ng + g;
          const double h = 1e-5 * std::max(std::abs(d[idx]), 1e-2);
          up[idx] += h;
          dn[idx] -= h;
          const auto a = order1(up), b = order1(dn);
          for (std::size_t p = 0; p < ncomp; ++p) {
            const double fd = (a.data[p * ng + g] - b.data[p * ng + g]) / (2 * h);
            EXPECT_NEAR(t2->data[(p * ncomp + q) * ng + g], fd, 1e-6 * std::abs(fd) + 1e-7)
                << c.code << " spin " << spin << " p " << p << " q " << q;
          }
        }
      }
    }
  }
}

TEST(XcTransform, RowOrderAndChecks) {
  const std::size_t ng = 3;
  const auto d = grid_rows(5, ng);
  const auto v5 = xc::XcArrayView::contiguous(d.data(), {5, ng});
  auto table = xc::eval_xc_mgga("R2SCAN", v5, false, 2);
  auto val = xc::eval_xc_val("R2SCAN", v5, false);
  ASSERT_TRUE(table.has_value() && val.has_value());
  for (std::size_t g = 0; g < ng; ++g) {
    EXPECT_EQ(val->at(6, g), table->at(7, g));  // rho-tau
    EXPECT_EQ(val->at(7, g), table->at(6, g));  // sigma-sigma
  }
  auto lda_val = xc::eval_xc_val("LDA,VWN", xc::XcArrayView::contiguous(d.data(), {1, ng}), false);
  auto t = xc::transform_xc(xc::XcArrayView::contiguous(d.data(), {ng}), *lda_val, "lda", 0, 2);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->shape, (std::vector<std::size_t>{1, 1, ng}));
  for (std::size_t g = 0; g < ng; ++g) EXPECT_EQ(t->data[g], lda_val->at(2, g));

  EXPECT_EQ(xc::transform_xc(v5, *val, "GGA2", 0, 1).error().message, "qc xc_deriv unsupported xctype=GGA2, spin=0");
  const auto v3 = xc::XcArrayView::contiguous(d.data(), {3, ng});
  EXPECT_EQ(xc::transform_xc(v3, *val, "GGA", 0, 1).error().message,
            "xc_deriv.transform_xc got rho shape [3, 3], expected qc shape for spin=0, nvar=4");
  xc::XcTable five{5, ng, std::vector<double>(5 * ng)};
  EXPECT_EQ(xc::transform_xc(v5, five, "GGA", 0, 2).error().message,
            "xc_deriv.transform_xc order 2 requires at least 6 rows, got 5");
  EXPECT_TRUE(xc::transform_xc(v5, five, "GGA", 0, 1).has_value());
  xc::XcTable wide{6, ng + 1, std::vector<double>(6 * (ng + 1))};
  EXPECT_EQ(xc::transform_xc(v5, wide, "GGA", 0, 1).error().message,
            "xc_deriv.transform_xc expects xc_val shape (n, 3), got [6, 4]");
}

}  // namespace
