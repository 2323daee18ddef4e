"""Wall time per velocity-Verlet step on fcc argon against the bare force evaluation.

    PYTHONPATH=build/python /usr/bin/python3 bench/md/md_step.py [--ase]

Prints, for 4,000 and 32,000 atoms: seconds per force call through the Python calculator protocol
(positions set from Python, NumPy forces back) and seconds per native MD step (one force
evaluation inside the loop, warm neighbour list). The engine's own per-call time is what
bench/lj prints; the driver's overhead is the MD step minus that. With --ase, also ASE's
VelocityVerlet with ASE's LennardJones on the 4,000-atom box (slow).
"""

import sys
import time

import numpy as np

from zephra import build_bulk
from zephra.calculators import LennardJones
from zephra.md import MaxwellBoltzmannDistribution, VelocityVerlet
import zephra.units as units

EPS, SIGMA, RC, A = 0.0103, 3.405, 8.5, 5.26


def box(reps):
    atoms = build_bulk("Ar", "fcc", a=A, cell="cubic").repeat((reps, reps, reps))
    atoms.calc = LennardJones(epsilon=EPS, sigma=SIGMA, rc=RC)
    MaxwellBoltzmannDistribution(atoms, temperature_K=40, rng=np.random.default_rng(0))
    return atoms


def bare_forces(atoms, n):
    calc = atoms.calc
    pos = atoms.get_positions()
    rng = np.random.default_rng(1)
    t = time.perf_counter()
    for _ in range(n):
        atoms.set_positions(pos + rng.normal(scale=1e-4, size=pos.shape))
        calc.get_forces(atoms)
    return (time.perf_counter() - t) / n


def md_steps(atoms, n):
    dyn = VelocityVerlet(atoms, 5 * units.fs)
    dyn.run(2)
    t = time.perf_counter()
    dyn.run(n)
    return (time.perf_counter() - t) / n


def ase_steps(n_reps, n):
    import ase.build
    from ase.calculators.lj import LennardJones as AseLJ
    from ase.md.verlet import VelocityVerlet as AseVV
    import ase.units

    atoms = ase.build.bulk("Ar", "fcc", a=A, cubic=True).repeat((n_reps,) * 3)
    atoms.calc = AseLJ(epsilon=EPS, sigma=SIGMA, rc=RC)
    dyn = AseVV(atoms, 5 * ase.units.fs)
    t = time.perf_counter()
    dyn.run(n)
    return (time.perf_counter() - t) / n


for reps, n in ((10, 20), (20, 5)):
    atoms = box(reps)
    f = bare_forces(atoms, n)
    s = md_steps(atoms, n)
    print(f"{len(atoms):6d} atoms: force call from Python {f:.4f} s, native MD step {s:.4f} s")
if "--ase" in sys.argv:
    print(f"  4000 atoms, ASE VelocityVerlet + LennardJones: {ase_steps(10, 2):.3f} s per step")
