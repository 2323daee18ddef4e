#!/usr/bin/python3
"""Regenerate the STO-nG least-squares fits of Slater shells and write them as C++ tables.

For each Slater shell (n, l) with exponent 1 (1s ... 5s, 2p ... 5p, 3d ... 5d, 4f, 5f, 5g) and
each primitive count g = 1 ... 6, the Gaussian exponents a_1 ... a_g maximise the overlap of the
normalised Slater radial function r^(n-1) exp(-r) with the best normalised combination of the
Gaussian radial functions r^l exp(-a r^2), which is the least-squares criterion of Stewart's
fits (J. Chem. Phys. 52, 431 (1970)): minimising the integrated squared difference over the
coefficients leaves 1 - b^T S^-1 b, with b the Slater-Gaussian and S the Gaussian-Gaussian
overlaps. The coefficients are that best combination, normalised, and refer to normalised
primitives (the engine multiplies them by the primitive normalisation).

All integrals are closed forms evaluated in 40-digit arithmetic (mpmath): the Slater-Gaussian
radial overlap through the parabolic-cylinder function,
    int_0^inf r^(nu-1) exp(-a r^2 - r) dr = (2a)^(-nu/2) Gamma(nu) exp(1/(8a)) D_(-nu)(1/sqrt(2a)).
The exponents are first located by scipy's BFGS on log-exponents and then refined by Newton
steps on the exact gradient in high precision, so the printed digits are those of the optimum and
the contractions are normalised to rounding.

Usage: /usr/bin/python3 tools/gen_sto_ng.py > src/tb/sto_ng_tables.cpp
"""

import sys
from multiprocessing import Pool

import mpmath as mp
import numpy as np
from scipy.optimize import minimize

mp.mp.dps = 40

SHELLS = [(1, 0), (2, 0), (3, 0), (4, 0), (5, 0), (2, 1), (3, 1), (4, 1), (5, 1), (3, 2), (4, 2), (5, 2), (4, 3),
          (5, 3), (5, 4)]
NAMES = ["1s", "2s", "3s", "4s", "5s", "2p", "3p", "4p", "5p", "3d", "4d", "5d", "4f", "5f", "5g"]


def slater_gaussian(n, l, a):
    """Overlap of the normalised radial Slater r^(n-1) e^-r and the normalised Gaussian r^l e^(-a r^2)."""
    nu = n + l + 2  # integrand r^(n-1) r^l r^2
    integral = (2 * a) ** (-mp.mpf(nu) / 2) * mp.gamma(nu) * mp.exp(1 / (8 * a)) * mp.pcfd(-nu, 1 / mp.sqrt(2 * a))
    ns = mp.sqrt(mp.mpf(2) ** (2 * n + 1) / mp.gamma(2 * n + 1))
    ng = mp.sqrt(2 * (2 * a) ** (l + mp.mpf(3) / 2) / mp.gamma(l + mp.mpf(3) / 2))
    return ns * ng * integral


def gauss_gauss(l, a, b):
    return (2 * mp.sqrt(a * b) / (a + b)) ** (l + mp.mpf(3) / 2)


def captured(n, l, logs):
    """b^T S^-1 b: the squared overlap of the Slater function with the Gaussians' span."""
    a = [mp.exp(x) for x in logs]
    g = len(a)
    b = mp.matrix([slater_gaussian(n, l, x) for x in a])
    s = mp.matrix(g, g)
    for i in range(g):
        for j in range(g):
            s[i, j] = gauss_gauss(l, a[i], a[j])
    c = mp.lu_solve(s, b)
    return (b.T * c)[0], a, c


def objective(n, l, x):
    # Exponents far outside any fit's range only waste the search's time (and overflow the
    # closed forms); they count as capturing nothing.
    if any(not np.isfinite(v) or v < -14.0 or v > 9.0 for v in x):
        return 1.0
    value = float(1 - captured(n, l, [mp.mpf(v) for v in x])[0])
    return value if np.isfinite(value) else 1.0


def refine(n, l, x):
    """Newton steps on the gradient of b^T S^-1 b, with central differences in high precision."""
    x = [mp.mpf(v) for v in x]
    g = len(x)
    h = mp.mpf("1e-12")
    f = lambda y: captured(n, l, y)[0]
    for _ in range(8):
        grad = mp.matrix(g, 1)
        hess = mp.matrix(g, g)
        f0 = f(x)
        for i in range(g):
            xp = list(x); xp[i] += h
            xm = list(x); xm[i] -= h
            fp, fm = f(xp), f(xm)
            grad[i] = (fp - fm) / (2 * h)
            hess[i, i] = (fp - 2 * f0 + fm) / h**2
            for j in range(i):
                xpp = list(x); xpp[i] += h; xpp[j] += h
                xpm = list(x); xpm[i] += h; xpm[j] -= h
                xmp = list(x); xmp[i] -= h; xmp[j] += h
                xmm = list(x); xmm[i] -= h; xmm[j] -= h
                hess[i, j] = hess[j, i] = (f(xpp) - f(xpm) - f(xmp) + f(xmm)) / (4 * h * h)
        step = mp.lu_solve(hess, grad)
        x = [x[i] - step[i] for i in range(g)]
        if max(abs(v) for v in step) < mp.mpf("1e-16"):
            break
    return x


def fit(n, l, previous):
    """Best fit with len(previous) + 1 primitives, started from the fit with one fewer."""
    g = len(previous) + 1
    starts = []
    if g == 1:
        starts = [[v] for v in np.linspace(-4.0, 2.0, 13)]
    else:
        p = sorted(previous, reverse=True)
        gaps = [p[i] - p[i + 1] for i in range(len(p) - 1)] or [1.5]
        spread = max(gaps)
        # A new diffuse or tight primitive (the tight ones model the radial nodes of ns and np
        # shells, whose best exponents can lie far above the previous fit's), or one in a gap.
        for m in (1, 2):
            starts.append(p + [p[-1] - m * spread])
        for m in (1, 2, 3):
            starts.append([p[0] + m * spread] + p)
        for i in range(len(p) - 1):
            starts.append(p[: i + 1] + [(p[i] + p[i + 1]) / 2] + p[i + 1 :])
    best = None
    for s in starts:
        r = minimize(lambda x: objective(n, l, x), np.array(s, dtype=float), method="BFGS",
                     options={"gtol": 1e-12, "maxiter": 400})
        if best is None or r.fun < best.fun:
            best = r
    x = refine(n, l, sorted(best.x, reverse=True))
    value, a, c = captured(n, l, x)
    norm = mp.sqrt(value)
    order = sorted(range(g), key=lambda i: -a[i])
    return [float(mp.log(a[i])) for i in order], [a[i] for i in order], [c[i] / norm for i in order], 1 - value


def fit_shell(shell):
    """The fits with 1 .. 6 primitives of one shell, each started from the previous one."""
    (n, l), name = shell
    logs, rows = [], []
    for g in range(1, 7):
        logs, a, c, err = fit(n, l, logs)
        rows.append((a, c))
        print(f"{name} {g}: residual {mp.nstr(err, 6)}", file=sys.stderr, flush=True)
    return rows


def main():
    # Shells are independent: four worker processes.
    with Pool(4) as pool:
        results = pool.map(fit_shell, list(zip(SHELLS, NAMES)))
    tables = {}
    for name, rows in zip(NAMES, results):
        for g, row in enumerate(rows, start=1):
            tables[(name, g)] = row
    out = sys.stdout
    out.write("// Generated by tools/gen_sto_ng.py; do not edit.\n")
    out.write("// STO-nG least-squares fits of Slater shells with exponent 1 (criterion of R. F. Stewart,\n")
    out.write("// J. Chem. Phys. 52, 431 (1970)), recomputed in 40-digit arithmetic; coefficients refer to\n")
    out.write("// normalised primitives. Rows in the order 1s 2s 3s 4s 5s 2p 3p 4p 5p 3d 4d 5d 4f 5f 5g,\n")
    out.write("// primitives tightest first. Seventeen digits keep every contraction normalised to\n")
    out.write("// rounding; rounded to ten digits, the 1s fits with one to three primitives and the 2p\n")
    out.write("// fit with one reproduce the published values.\n")
    out.write('#include "sto_ng_tables.hpp"\n\nnamespace zephra::tb::detail {\n\n')
    for g in range(1, 7):
        out.write(f"const std::array<StoNgRow<{g}>, 15> kStoNg{g} = {{{{\n")
        for name in NAMES:
            a, c = tables[(name, g)]
            ea = ", ".join(mp.nstr(v, 17, strip_zeros=False) for v in a)
            ec = ", ".join(mp.nstr(v, 17, strip_zeros=False) for v in c)
            out.write(f"    {{{{{{{ea}}}}}, {{{{{ec}}}}}}},  // {name}\n")
        out.write("}};\n\n")
    out.write("}  // namespace zephra::tb::detail\n")


if __name__ == "__main__":
    main()
