// Nanoseconds per grid point, one thread, for PBE and r2SCAN exchange plus correlation at
// derivative orders 1 and 2, spin-restricted and unrestricted; libxc timed on the same points
// when it was found at configure time. Usage: xc_bench [points] [repeats].
#include <tbb/global_control.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "zephra/qc/xc/functional.hpp"

#ifdef ZEPHRA_BENCH_HAVE_LIBXC
#include <xc.h>
#endif

namespace xc = zephra::qc::xc;

namespace {

struct Points {
  std::vector<double> rho, sigma, tau;
};

// Densities log-uniform over 1e-6..1e2, reduced gradients up to 3, tau from tau_W to 5 tau_W.
Points make_points(std::size_t n, bool polarized) {
  Points p;
  unsigned long long s = 12345;
  auto u = [&] {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(s >> 11) / 9007199254740992.0;
  };
  for (std::size_t g = 0; g < n; ++g) {
    const int ns = polarized ? 2 : 1;
    double r[2], sg[2];
    for (int k = 0; k < ns; ++k) {
      r[k] = std::pow(10.0, -6.0 + 8.0 * u());
      const double grad = 3.0 * u() * 2.0 * std::cbrt(3.0 * M_PI * M_PI) * std::pow(r[k], 4.0 / 3.0);
      sg[k] = grad * grad;
      p.rho.push_back(r[k]);
    }
    if (polarized) {
      p.sigma.insert(p.sigma.end(), {sg[0], 0.3 * std::sqrt(sg[0] * sg[1]), sg[1]});
    } else {
      p.sigma.push_back(sg[0]);
    }
    for (int k = 0; k < ns; ++k) p.tau.push_back((1.0 + 4.0 * u()) * sg[k] / (8.0 * r[k]) + 1e-12);
  }
  return p;
}

double time_ns_per_point(std::size_t n, int repeats, const std::function<void()>& run) {
  run();  // warm-up
  double best = 1e300;
  for (int r = 0; r < repeats; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    const auto t1 = std::chrono::steady_clock::now();
    best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / static_cast<double>(n));
  }
  return best;
}

#ifdef ZEPHRA_BENCH_HAVE_LIBXC
double libxc_ns(int x_id, int c_id, bool mgga, bool polarized, unsigned order, const Points& p, std::size_t n,
                int repeats) {
  xc_func_type fx, fc;
  xc_func_init(&fx, x_id, polarized ? XC_POLARIZED : XC_UNPOLARIZED);
  xc_func_init(&fc, c_id, polarized ? XC_POLARIZED : XC_UNPOLARIZED);
  const std::size_t nr = polarized ? 2 : 1, ns = polarized ? 3 : 1;
  std::vector<double> zk(n), vrho(nr * n), vsigma(ns * n), vtau(nr * n), vlapl(nr * n), lapl(nr * n, 0.0);
  std::vector<double> buf(40 * n);
  double* b = buf.data();
  auto one = [&](xc_func_type* f) {
    if (!mgga) {
      if (order == 1) {
        xc_gga_exc_vxc(f, n, p.rho.data(), p.sigma.data(), zk.data(), vrho.data(), vsigma.data());
      } else {
        xc_gga_exc_vxc_fxc(f, n, p.rho.data(), p.sigma.data(), zk.data(), vrho.data(), vsigma.data(), b, b + 3 * n,
                           b + 9 * n);
      }
    } else if (order == 1) {
      xc_mgga_exc_vxc(f, n, p.rho.data(), p.sigma.data(), lapl.data(), p.tau.data(), zk.data(), vrho.data(),
                      vsigma.data(), vlapl.data(), vtau.data());
    } else {
      xc_mgga_exc_vxc_fxc(f, n, p.rho.data(), p.sigma.data(), lapl.data(), p.tau.data(), zk.data(), vrho.data(),
                          vsigma.data(), vlapl.data(), vtau.data(), b, b + 3 * n, b + 9 * n, b + 13 * n, b + 17 * n,
                          b + 23 * n, b + 29 * n, b + 33 * n, b + 35 * n, b + 37 * n);
    }
  };
  const double t = time_ns_per_point(n, repeats, [&] {
    one(&fx);
    one(&fc);
  });
  xc_func_end(&fx);
  xc_func_end(&fc);
  return t;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
  tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
  std::printf("%-8s %-5s %-4s %12s %12s\n", "terms", "order", "spin", "ns/point", "libxc");
  for (bool mgga : {false, true}) {
    for (unsigned spin : {0u, 1u}) {
      const Points p = make_points(n, spin == 1);
      const xc::NativeXcInput in{p.rho, n, std::span<const double>(p.sigma), std::span<const double>(p.tau)};
      for (unsigned order : {1u, 2u}) {
        const auto x = mgga ? xc::NativeXcFunctional::MggaXR2scan : xc::NativeXcFunctional::GgaXPbe;
        const auto c = mgga ? xc::NativeXcFunctional::MggaCR2scan : xc::NativeXcFunctional::GgaCPbe;
        const double ours = time_ns_per_point(n, repeats, [&] {
          auto a = xc::eval_native_xc(x, spin, order, in);
          auto b = xc::eval_native_xc(c, spin, order, in);
          if (!a || !b) std::abort();
        });
        double theirs = NAN;
#ifdef ZEPHRA_BENCH_HAVE_LIBXC
        theirs = mgga ? libxc_ns(497, 498, true, spin == 1, order, p, n, repeats)
                      : libxc_ns(101, 130, false, spin == 1, order, p, n, repeats);
#endif
        std::printf("%-8s %-5u %-4u %12.1f %12.1f\n", mgga ? "r2SCAN" : "PBE", order, spin, ours, theirs);
      }
    }
  }
  return 0;
}
