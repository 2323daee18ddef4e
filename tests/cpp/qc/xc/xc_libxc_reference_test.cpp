// Every native term against the committed libxc table of random points (data/, made by
// tools/xc/gen_libxc_reference.sh): exc to 1e-12 relative, first derivatives to 5e-12 relative
// (at a few large-gradient points the r2SCAN exchange's sigma and rho derivatives cancel
// between its alpha, p and g_x pieces, and our operation order keeps a digit less than
// libxc's), second derivatives to 1e-9
// relative, each with 1e-14 absolute; orders 1 and 2, both spins.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zephra/qc/xc/functional.hpp"

namespace xc = zephra::qc::xc;

namespace {

struct Line {
  int term = 0;
  unsigned spin = 0;
  std::vector<double> inputs, values;
};

std::vector<Line> read_table() {
  std::ifstream in(ZEPHRA_XC_LIBXC_REFERENCE);
  std::vector<Line> lines;
  std::string text;
  while (std::getline(in, text)) {
    if (text.empty() || text[0] == '#') continue;
    std::istringstream s(text);
    Line l;
    s >> l.term >> l.spin;
    std::string tok;
    bool after = false;
    while (s >> tok) {
      if (tok == "|") {
        after = true;
        continue;
      }
      (after ? l.values : l.inputs).push_back(std::stod(tok));
    }
    lines.push_back(std::move(l));
  }
  return lines;
}

TEST(XcLibxcReference, AllTermsBothSpinsBothOrders) {
  const auto lines = read_table();
  ASSERT_EQ(lines.size(), 3000u);
  int failures = 0;
  for (const Line& l : lines) {
    const int family = l.term < 4 ? 0 : (l.term < 13 ? 1 : 2);
    const std::size_t nr = l.spin ? 2 : 1, ns = l.spin ? 3 : 1;
    std::vector<double> rho(l.inputs.begin(), l.inputs.begin() + nr), sigma, tau;
    if (family >= 1) sigma.assign(l.inputs.begin() + nr, l.inputs.begin() + nr + ns);
    if (family == 2) tau.assign(l.inputs.begin() + nr + ns, l.inputs.end());
    xc::NativeXcInput in{rho, 1, std::nullopt, std::nullopt};
    if (family >= 1) in.sigma = std::span<const double>(sigma);
    if (family == 2) in.tau = std::span<const double>(tau);
    for (unsigned order : {1u, 2u}) {
      auto r = xc::eval_native_xc(static_cast<xc::NativeXcFunctional>(l.term), l.spin, order, in);
      ASSERT_TRUE(r.has_value());
      std::vector<double> ours{r->exc[0]};
      ours.insert(ours.end(), r->vxc.begin(), r->vxc.end());
      const std::size_t first = ours.size();
      ours.insert(ours.end(), r->fxc.begin(), r->fxc.end());
      // Entries that vanish analytically (the exchange's mixed-spin second derivatives) are
      // rounding noise in both codes: they get an allowance of a few ulps of the largest entry
      // of the same order at that point.
      double scale1 = 0.0, scale2 = 0.0;
      for (std::size_t k = 0; k < ours.size(); ++k) (k < first ? scale1 : scale2) = std::max(k < first ? scale1 : scale2, std::abs(l.values[k]));
      for (std::size_t k = 0; k < ours.size(); ++k) {
        const double want = l.values[k], rel = k == 0 ? 1e-12 : (k < first ? 5e-12 : 1e-9);
        const double tol = rel * std::abs(want) + 1e-14 + 1e-14 * (k < first ? scale1 : scale2);
        if (std::abs(ours[k] - want) > tol && ++failures <= 40) {
          ADD_FAILURE() << xc::native_xc_name(static_cast<xc::NativeXcFunctional>(l.term)) << " spin " << l.spin
                        << " order " << order << " value " << k << ": " << ours[k] << " vs libxc " << want
                        << " at input " << ::testing::PrintToString(l.inputs);
        }
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
