#!/usr/bin/python3
"""Writes outside reference AO values for the AO evaluation tests with Debian's python3-gau2grid.

gau2grid (2.0.7, BSD-3-Clause) serves only as a black box: its NumPy collocation routine
(gau2grid.ref.collocation; the Debian package ships no compiled backend) is run on a few Gaussian
shells at 100 points each and its values and derivatives to third order are written to
tests/cpp/qc/xc/data/gau2grid_ao_reference.txt. The tests read only that committed file.

Each shell's contraction coefficient passed to gau2grid is c (2a/pi)^(3/4) sqrt((4a)^l/(2l-1)!!),
the norm of the axis-aligned Cartesian function x^l exp(-a r^2); gau2grid multiplies it by the
plain monomials for Cartesian shells and by its own solid harmonics for spherical ones (whose
normalisation differs row by row from ours, so the test maps each spherical row by one ratio).

Run: /usr/bin/python3 tools/xc/gen_gau2grid_ao_reference.py (installs python3-gau2grid if missing).
"""
import math
import pathlib
import subprocess

try:
    import gau2grid
except ImportError:
    subprocess.run(["apt-get", "install", "-y", "-q", "python3-gau2grid"], check=True)
    import gau2grid
import numpy as np

COMPONENTS = ["PHI", "PHI_X", "PHI_Y", "PHI_Z", "PHI_XX", "PHI_XY", "PHI_XZ", "PHI_YY", "PHI_YZ", "PHI_ZZ",
              "PHI_XXX", "PHI_XXY", "PHI_XXZ", "PHI_XYY", "PHI_XYZ", "PHI_XZZ", "PHI_YYY", "PHI_YYZ", "PHI_YZZ",
              "PHI_ZZZ"]

# (l, spherical, exponents, contraction coefficients)
SHELLS = [
    (0, False, [3.42525091, 0.62391373, 0.16885540], [0.15432897, 0.53532814, 0.44463454]),
    (1, False, [5.0331513, 1.1695961, 0.380389], [0.15591627, 0.60768372, 0.39195739]),
    (2, False, [2.1, 0.6], [0.4, 0.7]),
    (2, True, [2.1, 0.6], [0.4, 0.7]),
    (3, False, [1.4, 0.45], [0.55, 0.6]),
    (3, True, [1.4, 0.45], [0.55, 0.6]),
    (4, False, [1.1], [1.0]),
    (4, True, [1.1, 0.35], [0.3, 0.8]),
]
NPOINTS = 100


def double_factorial_odd(l):
    r = 1.0
    for k in range(3, 2 * l, 2):
        r *= k
    return r


def main():
    rng = np.random.default_rng(20261218)
    out = pathlib.Path(__file__).resolve().parents[2] / "tests/cpp/qc/xc/data/gau2grid_ao_reference.txt"
    lines = ["# AO values and derivatives (value; x y z; xx xy xz yy yz zz; xxx xxy xxz xyy xyz xzz yyy yyz yzz zzz)",
             "# from Debian python3-gau2grid 2.0.7 (BSD-3-Clause), gau2grid.ref.collocation, cartesian_order row,",
             "# spherical_order cca; written by tools/xc/gen_gau2grid_ao_reference.py.",
             "# shell l spherical nprim npoints / centre / exponents / coefficients / then per point:",
             "# x y z, followed by 20 lines of the component's values of every function"]
    for l, spherical, exps, coefs in SHELLS:
        centre = rng.uniform(-1.0, 1.0, 3)
        pts = centre[:, None] + rng.normal(0.0, 1.2, (3, NPOINTS))
        norm = [c * (2 * a / math.pi) ** 0.75 * math.sqrt((4 * a) ** l / double_factorial_odd(l))
                for a, c in zip(exps, coefs)]
        r = gau2grid.ref.collocation(pts, l, norm, exps, centre, grad=3, spherical=spherical,
                                     cartesian_order="row", spherical_order="cca")
        lines.append(f"shell {l} {int(spherical)} {len(exps)} {NPOINTS}")
        lines.append(" ".join(f"{v:.17g}" for v in centre))
        lines.append(" ".join(f"{v:.17g}" for v in exps))
        lines.append(" ".join(f"{v:.17g}" for v in coefs))
        for i in range(NPOINTS):
            lines.append(" ".join(f"{v:.17g}" for v in pts[:, i]))
            for name in COMPONENTS:
                lines.append(" ".join(f"{v:.17g}" for v in r[name][:, i]))
    out.write_text("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
