#!/usr/bin/python3
"""Times psi4's BasisSet.build for an n x n x n lattice of waters (3.1 Angstrom spacing).

Usage: PYTHONPATH=/usr/lib/x86_64-linux-gnu psi4_basis_build.py N BASIS
Prints "seconds nbf" of the second (warm) build.
"""

import sys
import time

import psi4

O = (0.0, 0.0, 0.225373)
H1 = (0.0, 1.442312, -0.901495)
H2 = (0.0, -1.442312, -0.901495)
SPACING_BOHR = 3.1 * 1.8897261246257702


def main(argv):
    n, basis = int(argv[1]), argv[2]
    lines = ["units bohr", "symmetry c1", "no_reorient", "no_com"]
    for i in range(n):
        for j in range(n):
            for k in range(n):
                shift = (i * SPACING_BOHR, j * SPACING_BOHR, k * SPACING_BOHR)
                for sym, pos in (("O", O), ("H", H1), ("H", H2)):
                    lines.append(f"{sym} {pos[0] + shift[0]} {pos[1] + shift[1]} {pos[2] + shift[2]}")
    psi4.core.be_quiet()
    mol = psi4.geometry("\n".join(lines))
    psi4.core.BasisSet.build(mol, "ORBITAL", basis)
    t0 = time.perf_counter()
    b = psi4.core.BasisSet.build(mol, "ORBITAL", basis)
    print(time.perf_counter() - t0, b.nbf())


if __name__ == "__main__":
    main(sys.argv)
