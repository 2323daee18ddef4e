"""Molecular dynamics against ASE's integrators, thermostats and their Python surface."""

import numpy as np
import pytest
from ase import Atoms as AseAtoms
from ase.calculators.lj import LennardJones as AseLJ
import ase.md.nptberendsen
import ase.md.nvtberendsen
import ase.md.verlet
import ase.units

import zephra.units as units
from zephra import Atoms
from zephra.calculators import LennardJones
from zephra.md import (
    Andersen,
    Bussi,
    IsotropicMTKNPT,
    Langevin,
    MDLogger,
    NoseHooverChainNVT,
    NPTBerendsen,
    NVTBerendsen,
    VelocityVerlet,
)

EPS, SIGMA, RC = 0.0103, 3.405, 8.5


def argon(a=5.26, k=2, kelvin=40.0, seed=1):
    basis = np.array([[0, 0, 0], [0.5, 0.5, 0], [0.5, 0, 0.5], [0, 0.5, 0.5]])
    pos = np.array([(np.array([i, j, l]) + b) * a for i in range(k) for j in range(k) for l in range(k) for b in basis])
    n = len(pos)
    rng = np.random.default_rng(seed)
    masses = 39.948 + rng.uniform(-1, 1, n)
    v = rng.normal(size=(n, 3)) * np.sqrt(kelvin * ase.units.kB / masses[:, None])
    v -= (masses[:, None] * v).sum(0) / masses.sum()
    cell = np.eye(3) * a * k
    z = Atoms(f"Ar{n}", positions=pos, cell=cell, pbc=True)
    z.set_masses(masses)
    z.set_velocities(v)
    z.calc = LennardJones(epsilon=EPS, sigma=SIGMA, rc=RC, shift=True)
    s = AseAtoms(f"Ar{n}", positions=pos, cell=cell, pbc=True)
    s.set_masses(masses)
    s.set_velocities(v)
    s.calc = AseLJ(epsilon=EPS, sigma=SIGMA, rc=RC)
    return z, s


@pytest.mark.parametrize(
    "ours, theirs",
    [
        (lambda a: VelocityVerlet(a, 4 * units.fs), lambda a: ase.md.verlet.VelocityVerlet(a, 4 * ase.units.fs)),
        (
            lambda a: NVTBerendsen(a, 4 * units.fs, temperature_K=80, taut=100 * units.fs),
            lambda a: ase.md.nvtberendsen.NVTBerendsen(a, 4 * ase.units.fs, temperature_K=80, taut=100 * ase.units.fs),
        ),
        (
            lambda a: NPTBerendsen(a, 4 * units.fs, temperature_K=80, pressure_au=0.001, taut=100 * units.fs,
                                   taup=500 * units.fs, compressibility_au=0.05),
            lambda a: ase.md.nptberendsen.NPTBerendsen(a, 4 * ase.units.fs, temperature_K=80, pressure_au=0.001,
                                                       taut=100 * ase.units.fs, taup=500 * ase.units.fs,
                                                       compressibility_au=0.05),
        ),
    ],
    ids=["verlet", "nvt_berendsen", "npt_berendsen"],
)
def test_trajectories_follow_ase(ours, theirs):
    z, s = argon()
    ours(z).run(100)
    theirs(s).run(100)
    np.testing.assert_allclose(z.get_positions(), s.get_positions(), atol=1e-7)
    np.testing.assert_allclose(z.get_cell()[:], s.get_cell()[:], atol=1e-7)


@pytest.mark.parametrize(
    "make",
    [
        lambda a, **k: Langevin(a, 5 * units.fs, temperature_K=60, friction=0.02, **k),
        lambda a, **k: Andersen(a, 5 * units.fs, 60, 0.05, **k),
        lambda a, **k: Bussi(a, 5 * units.fs, 60, 100 * units.fs, **k),
    ],
    ids=["langevin", "andersen", "bussi"],
)
def test_seeds_reproduce_and_replicas_differ(make):
    def final(**k):
        z, _ = argon()
        make(z, **k).run(30)
        return z.get_positions()

    np.testing.assert_array_equal(final(seed=5), final(seed=5))
    assert not np.array_equal(final(seed=5), final(seed=6))
    np.testing.assert_array_equal(final(), final())
    np.testing.assert_array_equal(final(rng=np.random.default_rng(1)), final(rng=np.random.default_rng(1)))


def test_observers_loggers_and_counters(tmp_path):
    z, _ = argon()
    dyn = NoseHooverChainNVT(z, 2 * units.fs, 50, 100 * units.fs)
    assert dyn.dt_fs == pytest.approx(2.0) and dyn.loginterval == 1 and dyn.atoms is z
    seen = []
    dyn.attach(lambda x, key=None: seen.append((dyn.nsteps, x, key)), 4, "a", key=1)
    dyn.attach(lambda: seen.append((dyn.nsteps, "six")), interval=6)
    log = tmp_path / "md.log"
    dyn.attach(MDLogger(dyn, z, str(log)), interval=12)
    dyn.call_observers()
    assert seen[:2] == [(0, "a", 1), (0, "six")]
    seen.clear()
    assert dyn.run(12) is True
    assert [s[0] for s in seen] == [4, 6, 8, 12, 12]
    assert dyn.nsteps == 12
    lines = log.read_text().splitlines()
    assert lines[0].split() == ["Time[ps]", "Etot[eV]", "Epot[eV]", "Ekin[eV]", "T[K]"]
    assert len(lines) == 3 and lines[2].startswith("0.0240")


def test_observers_fire_on_absolute_counts():
    z, _ = argon()
    dyn = VelocityVerlet(z, 2 * units.fs)
    dyn.run(7)
    seen = []
    dyn.attach(lambda: seen.append(dyn.nsteps), 5)
    dyn.run(10)
    assert seen == [10, 15]


@pytest.mark.parametrize(
    "make, exc, text",
    [
        (lambda a: VelocityVerlet(a, 1.0, trajectory="x.traj", logfile="x.log"), NotImplementedError,
         "zephra MD does not support trajectory yet; attach zephra.md.MDLogger as an observer instead"),
        (lambda a: Langevin(a, 1.0, logfile="x.log"), NotImplementedError,
         "zephra MD does not support logfile yet; attach zephra.md.MDLogger as an observer instead"),
        (lambda a: NVTBerendsen(a, 1.0, 300, -1), ValueError, "taut must be positive"),
        (lambda a: Andersen(a, 1.0, 300, float("nan")), ValueError, "andersen_prob is a probability and must lie in [0, 1]"),
        (lambda a: NoseHooverChainNVT(a, 1.0, 300, 10, tchain=0), ValueError, "tchain and tloop must be >= 1"),
        (lambda a: IsotropicMTKNPT(a, 1.0, 300, 0.0, 10, 0), ValueError, "tdamp and pdamp must be positive"),
        (lambda a: NPTBerendsen(a, 1.0, 300, taut=-1.0), ValueError, "taut and taup must be positive"),
    ],
)
def test_constructor_errors(make, exc, text):
    z, _ = argon()
    with pytest.raises(exc) as e:
        make(z)
    assert str(e.value) == text


def test_run_errors():
    z, s = argon()
    with pytest.raises(ValueError, match="^timestep_fs must be positive$"):
        VelocityVerlet(z, 0.0).run(3)
    with pytest.raises(ValueError, match="^invalid input: MD step count must be positive$"):
        VelocityVerlet(z, 1.0).run(0)
    with pytest.raises(ValueError, match="^invalid input: NPT Berendsen MD requires compressibility$"):
        NPTBerendsen(z, 1.0, 300).run(2)
    with pytest.raises(ValueError, match="^invalid input: Langevin friction must be positive$"):
        Langevin(z, 1.0, friction=0.0).run(2)
    bare = Atoms("Ar2", positions=[[0, 0, 0], [0, 0, 4]])
    with pytest.raises(RuntimeError, match="^Atoms object has no calculator.$"):
        Bussi(bare, 1.0, 300, -1)
    with pytest.raises(TypeError):
        VelocityVerlet(s, 1.0)
    dyn = VelocityVerlet(z, 1.0)

    def boom():
        raise ValueError("stop here")

    dyn.attach(boom, 2)
    with pytest.raises(ValueError, match="^invalid input: frame callback failed: ValueError: stop here$"):
        dyn.run(5)
    assert dyn.nsteps == 2


def test_stationary_stops_rigidly_translating_atoms():
    from zephra.md import Stationary

    z = Atoms("Ar2", positions=[[0, 0, 0], [0, 0, 4]])
    z.set_velocities(np.array([[0.01, 0.0, 0.0], [0.01, 0.0, 0.0]]))
    Stationary(z)
    np.testing.assert_array_equal(z.get_velocities(), np.zeros((2, 3)))
