/* Reference table of the native XC terms from libxc (black-box use of the public xc.h API).
 *
 * Writes, for each of the fifteen native terms (in the order of NativeXcFunctional) and each
 * spin, a fixed set of random points and libxc's energy per particle with first and second
 * derivatives of the energy density, in the pair order rho-rho, rho-sigma, sigma-sigma,
 * rho-tau, sigma-tau, tau-tau (libxc's own block order). Points stay inside libxc's domain:
 * densities above 1e-8, |zeta| <= 0.99, tau >= tau_W per spin (so sigma <= 8 rho tau) and the
 * r2SCAN interpolation variables away from their seam at 2.5.
 *
 * One line per point: term spin rho.. sigma.. tau.. | exc vxc.. fxc.. (inputs per the term's
 * family: rho only for LDA, rho and sigma for GGA, all three for r2SCAN). Build and run
 * through tools/xc/gen_libxc_reference.sh. */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <xc.h>

static const int kLibxcIds[15] = {1, 7, 30, 8, 101, 130, 116, 133, 102, 117, 106, 131, 132, 497, 498};
static const int kPoints = 100;

static uint64_t state = 0x9E3779B97F4A7C15ull;
static double uniform(void) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return (double)(state >> 11) / 9007199254740992.0;
}

/* sigma of one density with reduced gradient s = |grad rho| / (2 (3 pi^2)^(1/3) rho^(4/3)). */
static double sigma_of(double rho, double s) {
  const double k = 2.0 * cbrt(3.0 * M_PI * M_PI) * pow(rho, 4.0 / 3.0) * s;
  return k * k;
}

/* The r2SCAN alpha of one spin channel and alpha-bar of the total, as the kernels form them. */
static double alpha_x(double rho, double sigma, double tau) {
  const double q = sigma / pow(rho, 8.0 / 3.0);
  return (tau / pow(rho, 5.0 / 3.0) - q / 8.0) / (4.557799872345596 + 0.000125 * q);
}
static double alpha_c(double rho, double zeta, double sigma, double tau) {
  const double ds = (pow(1 + zeta, 5.0 / 3.0) + pow(1 - zeta, 5.0 / 3.0)) / 2.0;
  const double q = sigma / pow(rho, 8.0 / 3.0);
  return (tau / pow(rho, 5.0 / 3.0) - q / 8.0) / (2.871234000188191 * ds + 0.000125 * q);
}

static void print_values(const double* v, int n) {
  for (int i = 0; i < n; ++i) printf(" %.17g", v[i]);
}

int main(void) {
  printf("# libxc %s reference of the native XC terms (libxc is MPL-2.0; figures only)\n", xc_version_string());
  for (int term = 0; term < 15; ++term) {
    const int family = term < 4 ? 0 : (term < 13 ? 1 : 2);
    for (int spin = 0; spin < 2; ++spin) {
      xc_func_type f;
      if (xc_func_init(&f, kLibxcIds[term], spin ? XC_POLARIZED : XC_UNPOLARIZED) != 0) return 1;
      int written = 0;
      while (written < kPoints) {
        double rho[2], sigma[3] = {0, 0, 0}, tau[2] = {0, 0}, lapl[2] = {0, 0};
        const double n = pow(10.0, -8.0 + 11.0 * uniform());
        const double zeta = spin ? -0.99 + 1.98 * uniform() : 0.0;
        if (spin) {
          rho[0] = n * (1 + zeta) / 2;
          rho[1] = n * (1 - zeta) / 2;
          if (rho[0] < 1e-8 || rho[1] < 1e-8) continue;
          sigma[0] = sigma_of(rho[0], 10.0 * uniform());
          sigma[2] = sigma_of(rho[1], 10.0 * uniform());
          sigma[1] = (-1.0 + 2.0 * uniform()) * sqrt(sigma[0] * sigma[2]);
          tau[0] = (1.0 + 4.0 * uniform()) * sigma[0] / (8.0 * rho[0]);
          tau[1] = (1.0 + 4.0 * uniform()) * sigma[2] / (8.0 * rho[1]);
        } else {
          rho[0] = n;
          sigma[0] = sigma_of(n, 10.0 * uniform());
          tau[0] = (1.0 + 4.0 * uniform()) * sigma[0] / (8.0 * n);
        }
        if (family == 2) {
          const double st = spin ? sigma[0] + 2 * sigma[1] + sigma[2] : sigma[0];
          const double tt = spin ? tau[0] + tau[1] : tau[0];
          double ax = spin ? alpha_x(rho[0], sigma[0], tau[0]) : alpha_x(n / 2, sigma[0] / 4, tau[0] / 2);
          double ax2 = spin ? alpha_x(rho[1], sigma[2], tau[1]) : ax;
          double ac = alpha_c(n, zeta, st, tt);
          if (fabs(ax - 2.5) < 1e-2 || fabs(ax2 - 2.5) < 1e-2 || fabs(ac - 2.5) < 1e-2) continue;
        }
        double zk[1], vrho[2], vsigma[3], vlapl[2], vtau[2];
        double v2rho2[3], v2rhosigma[6], v2sigma2[6], v2rholapl[4], v2rhotau[4], v2sigmalapl[6], v2sigmatau[6],
            v2lapl2[3], v2lapltau[4], v2tau2[3];
        const int nr = spin ? 2 : 1, ns = spin ? 3 : 1;
        printf("%d %d", term, spin);
        print_values(rho, nr);
        if (family >= 1) print_values(sigma, ns);
        if (family == 2) print_values(tau, nr);
        printf(" |");
        if (family == 0) {
          xc_lda_exc_vxc_fxc(&f, 1, rho, zk, vrho, v2rho2);
          print_values(zk, 1);
          print_values(vrho, nr);
          print_values(v2rho2, spin ? 3 : 1);
        } else if (family == 1) {
          xc_gga_exc_vxc_fxc(&f, 1, rho, sigma, zk, vrho, vsigma, v2rho2, v2rhosigma, v2sigma2);
          print_values(zk, 1);
          print_values(vrho, nr);
          print_values(vsigma, ns);
          print_values(v2rho2, spin ? 3 : 1);
          print_values(v2rhosigma, spin ? 6 : 1);
          print_values(v2sigma2, spin ? 6 : 1);
        } else {
          xc_mgga_exc_vxc_fxc(&f, 1, rho, sigma, lapl, tau, zk, vrho, vsigma, vlapl, vtau, v2rho2, v2rhosigma, v2rholapl,
                              v2rhotau, v2sigma2, v2sigmalapl, v2sigmatau, v2lapl2, v2lapltau, v2tau2);
          print_values(zk, 1);
          print_values(vrho, nr);
          print_values(vsigma, ns);
          print_values(vtau, nr);
          print_values(v2rho2, spin ? 3 : 1);
          print_values(v2rhosigma, spin ? 6 : 1);
          print_values(v2sigma2, spin ? 6 : 1);
          print_values(v2rhotau, spin ? 4 : 1);
          print_values(v2sigmatau, spin ? 6 : 1);
          print_values(v2tau2, spin ? 3 : 1);
        }
        printf("\n");
        ++written;
      }
      xc_func_end(&f);
    }
  }
  return 0;
}
