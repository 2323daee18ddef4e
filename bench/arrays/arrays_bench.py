#!/usr/bin/python3
"""Arrays across the Python boundary: zephra against ASE 3.22, same calls, one process.

    taskset -c 0 env ZEPHRA_NUM_THREADS=1 PYTHONPATH=build/python \
        /usr/bin/python3 bench/arrays/arrays_bench.py [build/bench/lj/lj_bench]

For fcc argon of 4,000 and 100,000 atoms it prints the best-of-five time per call of
get_positions, set_positions, a cached get_forces and Atoms(symbols, positions, cell, pbc), for
zephra and ASE, and their ratio. With the path of the Lennard-Jones engine benchmark it also
prints the cost of get_forces() after a 0.01 Angstrom move from Python (4,000 atoms, r_c 8.5)
against the engine's own time per call on one thread.
"""
import subprocess
import sys
import time

import numpy as np
from ase import Atoms as AseAtoms
from ase.build import bulk
from ase.calculators.lj import LennardJones as AseLJ

import zephra
from zephra.calculators.lj import LennardJones


def best(f, reps):
    f()
    out = float("inf")
    for _ in range(5):
        t0 = time.perf_counter()
        for _ in range(reps):
            f()
        out = min(out, (time.perf_counter() - t0) / reps)
    return out * 1e3


def crystal(k):
    a = bulk("Ar", "fcc", a=5.26, cubic=True).repeat((k, k, k))
    rng = np.random.default_rng(42)
    a.positions += rng.uniform(-0.05, 0.05, size=a.positions.shape)
    return a


def calls(atoms_cls, calc, a, reps):
    syms, pos, cell = a.get_chemical_symbols(), a.get_positions(), np.array(a.get_cell())
    atoms = atoms_cls(syms, positions=pos, cell=cell, pbc=True)
    moved = pos + 0.001
    atoms.calc = calc
    atoms.get_forces()
    return {
        "get_positions": best(lambda: atoms.get_positions(), reps),
        "set_positions": best(lambda: atoms.set_positions(moved), reps),
        "cached get_forces": best(lambda: atoms.get_forces(), reps),
        "Atoms(...)": best(lambda: atoms_cls(syms, positions=pos, cell=cell, pbc=True), max(1, reps // 5)),
    }


def main():
    print(f"zephra {zephra.__version__}; times in ms per call, best of 5")
    print(f"{'atoms':>8} {'call':>18} {'zephra':>10} {'ASE':>10} {'ratio':>7}")
    for k, reps in ((10, 50), (29, 3)):
        a = crystal(k)
        ours = calls(zephra.Atoms, LennardJones(sigma=3.405, epsilon=0.0103, rc=8.5), a, reps)
        ase = calls(AseAtoms, AseLJ(sigma=3.405, epsilon=0.0103, rc=8.5), a, reps)
        for name in ours:
            print(f"{len(a):>8} {name:>18} {ours[name]:10.3f} {ase[name]:10.3f} {ours[name] / ase[name]:7.2f}")
    if len(sys.argv) > 1:
        a = crystal(10)
        atoms = zephra.Atoms(a.get_chemical_symbols(), positions=a.get_positions(), cell=np.array(a.get_cell()), pbc=True)
        atoms.calc = LennardJones(sigma=3.405, epsilon=0.0103, rc=8.5)
        base = atoms.get_positions()
        step = [0]

        def move_and_force():
            step[0] += 1
            atoms.set_positions(base + (0.01 if step[0] % 2 else 0.0))
            atoms.get_forces()

        python_ms = best(move_and_force, 20)
        out = subprocess.run([sys.argv[1], "11", "1"], capture_output=True, text=True, check=True).stdout
        engine_ms = None
        for line in out.splitlines():
            fields = line.split()
            if fields and fields[0] == "4000":
                engine_ms = float(fields[2])
        print(f"get_forces() after a move, 4000 atoms: {python_ms:.3f} ms from Python, "
              f"engine {engine_ms:.3f} ms on one thread, ratio {python_ms / engine_ms:.2f}")


main()
