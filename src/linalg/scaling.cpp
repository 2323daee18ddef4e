// Block sizes, the symmetric max-norm and the overflow-safe scalings shared by every routine.
#include <cmath>
#include <string>

#include "zephra/linalg/lapack.hpp"

namespace zephra::linalg {

int ilaenv(int kind, std::string_view name) {
  std::string n(name);
  for (char& ch : n)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  if (n.empty()) return 1;
  const char c0 = n[0];
  if (c0 != 'C' && c0 != 'D' && c0 != 'S' && c0 != 'Z') return 1;
  const std::string c2 = n.size() >= 3 ? n.substr(1, 2) : std::string();
  const std::string c3 = n.size() >= 6 ? n.substr(3, 3) : (n.size() > 3 ? n.substr(3) : std::string());
  const std::string rest = n.size() > 1 ? n.substr(1) : std::string();
  auto pick = [&](int nb, int nbmin, int nx) { return kind == 2 ? nbmin : kind == 3 ? nx : nb; };
  auto orth_suffix = [&]() {
    const std::string s = c3.size() == 3 ? c3.substr(1, 2) : std::string();
    return s == "QR" || s == "RQ" || s == "LQ" || s == "QL" || s == "HR" || s == "TR" || s == "BR";
  };
  if (c2 == "GE" && c3 == "TRF") return pick(64, 2, 0);
  if ((c0 == 'S' || c0 == 'D') && c2 == "SY" && c3 == "TRD") return pick(32, 2, 16);
  if ((c0 == 'C' || c0 == 'Z') && c2 == "HE" && c3 == "TRD") return pick(32, 2, 32);
  if (c2 == "SY" && c3 == "TRF") return pick(1, 8, 0);
  if ((c0 == 'S' || c0 == 'D') && c2 == "OR" && !c3.empty() && c3[0] == 'G' && orth_suffix()) return pick(8, 2, 128);
  if ((c0 == 'S' || c0 == 'D') && c2 == "OR" && !c3.empty() && c3[0] == 'M' && orth_suffix()) return pick(8, 2, 0);
  if ((c0 == 'C' || c0 == 'Z') && c2 == "UN" && !c3.empty() && c3[0] == 'G' && orth_suffix()) return pick(16, 2, 128);
  if ((c0 == 'C' || c0 == 'Z') && c2 == "UN" && !c3.empty() && c3[0] == 'M' && orth_suffix()) return pick(16, 2, 0);
  if (rest == "LARFT") return pick(1, 2, 64);
  return pick(1, 2, 0);
}

LResult<double> DLANSY(std::size_t n, ConstMatView a) {
  if (n == 0) return 0.0;
  if (a.rows < n || a.cols < n) return xerbla_err("DLANSY", 4);
  double value = 0.0;
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = 0; i <= j; ++i) {
      const double t = std::fabs(a(i, j));
      if (value < t || std::isnan(t)) value = t;
    }
  return value;
}

namespace {

constexpr double kSmlnum = 0x1p-1022;
constexpr double kBignum = 0x1p1022;

// The reference safe-scaling loop; apply(mul) multiplies every selected entry.
template <class Apply>
void safe_scale(double cfrom, double cto, Apply&& apply) {
  double cfromc = cfrom, ctoc = cto;
  bool done = false;
  while (!done) {
    double mul;
    const double cfrom1 = cfromc * kSmlnum;
    if (cfrom1 == cfromc) {
      mul = ctoc / cfromc;
      done = true;
    } else {
      const double cto1 = ctoc * kSmlnum;
      if (cto1 == ctoc) {
        mul = ctoc;
        done = true;
        cfromc = 1.0;
      } else if (std::fabs(cfrom1) > std::fabs(ctoc) && ctoc != 0.0) {
        mul = kSmlnum;
        cfromc = cfrom1;
      } else if (std::fabs(cto1) > std::fabs(cfromc)) {
        mul = kBignum;
        ctoc = cto1;
      } else {
        mul = ctoc / cfromc;
        done = true;
        if (mul == 1.0) return;
      }
    }
    apply(mul);
  }
}

}  // namespace

LStatus dlascl(MatView a, double cto) {
  if (!std::isfinite(cto)) return invalid_input("dlascl: CTO must be finite");
  if (a.rows == 0 || a.cols == 0) return {};
  safe_scale(1.0, cto, [&](double mul) {
    for (std::size_t j = 0; j < a.cols; ++j) {
      const std::size_t last = std::min(j + 1, a.rows);
      for (std::size_t i = 0; i < last; ++i) a(i, j) *= mul;
    }
  });
  return {};
}

LStatus DLASCL(double* x, std::size_t n, double cfrom, double cto) {
  if (cfrom == 0.0 || !std::isfinite(cfrom)) return invalid_input("DLASCL: invalid cfrom value");
  if (!std::isfinite(cto)) return invalid_input("DLASCL: invalid cto value");
  if (n == 0) return {};
  safe_scale(cfrom, cto, [&](double mul) {
    for (std::size_t i = 0; i < n; ++i) x[i] *= mul;
  });
  return {};
}

void DSCAL(std::size_t n, double alpha, double* x) {
  if (n == 0 || alpha == 1.0) return;
  for (std::size_t i = 0; i < n; ++i) x[i] *= alpha;
}

}  // namespace zephra::linalg
