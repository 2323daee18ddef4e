"""A tour of zephra: build structures, relax them, run dynamics, analyse vibrations, write files."""

import os
import tempfile

import numpy as np

import zephra
from zephra import Atoms, build_bulk, build_molecule
from zephra.calculators import LennardJones
from zephra.md import Langevin, MaxwellBoltzmannDistribution, VelocityVerlet
from zephra.optimize import BFGS
from zephra.vibrations import vibrations_run
import zephra.io
import zephra.units as units

print(f"zephra {zephra.__version__} (dense algebra: {zephra._core.__dense_math_backend__})")

# 1. A molecule from the library and a crystal from the builders.
water = build_molecule("H2O")
print(f"H2O from the molecule library: {water.get_chemical_formula()}, "
      f"O-H {water.get_distance(0, 1):.4f} Å")
copper = build_bulk("Cu", "fcc", a=3.61, cell="cubic")
print(f"fcc Cu cube: {len(copper)} atoms, volume {copper.get_volume():.3f} Å³")

# 2. Relax a 13-atom argon cluster with BFGS on a Lennard-Jones potential.
phi = (1 + 5 ** 0.5) / 2
ico = [[0, 0, 0]] + [[0, s1, s2 * phi] for s1 in (-1, 1) for s2 in (-1, 1)] \
    + [[s1, s2 * phi, 0] for s1 in (-1, 1) for s2 in (-1, 1)] + [[s2 * phi, 0, s1] for s1 in (-1, 1) for s2 in (-1, 1)]
cluster = Atoms("Ar13", positions=np.array(ico) * 3.9 / np.sqrt(1 + phi * phi)
                + np.random.default_rng(0).uniform(-0.2, 0.2, (13, 3)))
cluster.calc = LennardJones(epsilon=0.0103, sigma=3.405, rc=10.0)
opt = BFGS(cluster)
opt.run(fmax=1e-4)
print(f"LJ13 relaxed in {opt.nsteps} BFGS steps: E = {cluster.get_potential_energy() / 0.0103:.6f} ε "
      "(global minimum -44.326801 ε)")

# 3. Vibrations of the relaxed cluster by finite differences.
energies, hessian, active, method = vibrations_run(cluster.calc, cluster, delta=0.005, nfree=4)
print(f"vibrations ({method}): highest mode {energies[-1] * 1000:.3f} meV, Hessian {hessian.shape}")

# 4. Thermalise an fcc argon crystal with Langevin dynamics, then continue in NVE.
argon = build_bulk("Ar", "fcc", a=5.26, cell="cubic").repeat((3, 3, 3))
argon.calc = LennardJones(epsilon=0.0103, sigma=3.405, rc=8.5, shift=True)
MaxwellBoltzmannDistribution(argon, temperature_K=40, rng=np.random.default_rng(1))
Langevin(argon, 5 * units.fs, temperature_K=40, friction=0.02, seed=7).run(200)
nve = VelocityVerlet(argon, 5 * units.fs)
energies_nve = []
nve.attach(lambda: energies_nve.append(argon.get_potential_energy() + argon.get_kinetic_energy()), interval=10)
nve.run(200)
print(f"{len(argon)} argon atoms: T = {argon.get_temperature():.1f} K after Langevin; "
      f"NVE total energy drift {max(energies_nve) - min(energies_nve):.2e} eV over 1 ps")

# 5. Files: extended XYZ and an ASE trajectory, read back.
with tempfile.TemporaryDirectory() as tmp:
    for name in ("argon.extxyz", "argon.traj"):
        path = os.path.join(tmp, name)
        zephra.io.write(path, argon)
        back = zephra.io.read(path)
        same = np.allclose(back.get_positions(), argon.get_positions(), atol=1e-8)
        print(f"{name}: {os.path.getsize(path)} bytes, read back identical: {same}")
