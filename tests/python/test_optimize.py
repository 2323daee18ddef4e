"""Optimisers against ASE's on the same Lennard-Jones forces, and their Python surface."""

import io
import os
import re

import numpy as np
import pytest
from ase import Atoms as AseAtoms
from ase.calculators.lj import LennardJones as AseLJ
import ase.optimize

from zephra import Atoms
from zephra.calculators import LennardJones
from zephra.optimize import ABCFIRE, BFGS, FIRE, FIRE2, LBFGS, LBFGSLineSearch, MDMin, Optimizer

EPS, SIGMA, RC = 0.0103, 3.405, 8.5


def lj13(noise=0.15, seed=3):
    phi = (1 + 5 ** 0.5) / 2
    verts = [[0, 0, 0]]
    for s1 in (-1, 1):
        for s2 in (-1, 1):
            verts += [[0, s1, s2 * phi], [s1, s2 * phi, 0], [s2 * phi, 0, s1]]
    pos = np.array(verts) * 3.82 / np.sqrt(1 + phi * phi)
    return pos + np.random.default_rng(seed).uniform(-noise, noise, pos.shape)


def pair(positions):
    z = Atoms("Ar13", positions=positions)
    z.calc = LennardJones(epsilon=EPS, sigma=SIGMA, rc=RC, shift=True)
    a = AseAtoms("Ar13", positions=positions)
    a.calc = AseLJ(epsilon=EPS, sigma=SIGMA, rc=RC)
    return z, a


def energies_per_step(opt, atoms, steps):
    seen = []
    opt.attach(lambda: seen.append(atoms.get_potential_energy()))
    opt.run(fmax=1e-6, steps=steps)
    return np.array(seen)


@pytest.mark.parametrize("ours, theirs", [(BFGS, ase.optimize.BFGS), (LBFGS, ase.optimize.LBFGS)])
def test_quasi_newton_steps_follow_ase(ours, theirs):
    z, a = pair(lj13())
    ez = energies_per_step(ours(z), z, 20)
    ea = energies_per_step(theirs(a, logfile=None), a, 20)
    # ASE also calls its observers at the starting point; ours start at step 1.
    assert len(ez) == 20 and len(ea) == 21
    np.testing.assert_allclose(ez, ea[1:], rtol=1e-8)


@pytest.mark.parametrize("ours, theirs", [(FIRE, ase.optimize.FIRE), (MDMin, ase.optimize.MDMin)])
def test_velocity_based_steps_take_ases_displacements(ours, theirs):
    z, a = pair(lj13(noise=0.05))
    ours(z).run(fmax=1e-9, steps=3)
    theirs(a, logfile=None).run(fmax=1e-9, steps=3)
    moved = np.abs(a.get_positions() - lj13(noise=0.05)).max()
    assert moved > 1e-3
    np.testing.assert_allclose(z.get_positions(), a.get_positions(), atol=1e-9 * moved + 1e-12)


@pytest.mark.parametrize("cls", [BFGS, LBFGS, LBFGSLineSearch, FIRE, FIRE2, ABCFIRE, MDMin])
def test_every_optimizer_finds_the_lj13_minimum(cls):
    z = Atoms("Ar13", positions=lj13(noise=0.1) / 3.82 * 2 ** (1 / 6))
    z.calc = LennardJones(epsilon=0.1, sigma=1.0, rc=3.0)
    opt = cls(z)
    assert opt.run(fmax=1e-5, steps=3000)
    assert z.get_potential_energy() / 0.1 == pytest.approx(-44.326801, abs=1e-5)


def test_steps_observers_irun_and_kind():
    z, _ = pair(lj13())
    opt = BFGS(z)
    calls = []
    opt.attach(lambda tag, key=None: calls.append((opt.nsteps, tag, key)), 3, "t", key=2)
    opt.attach(lambda: calls.append((opt.nsteps, "every")), interval=0)
    opt.call_observers()
    assert calls == [(0, "t", 2), (0, "every")]
    calls.clear()
    assert len(opt.irun(fmax=1e-9, steps=5)) == 5
    opt.run(fmax=1e-9, steps=7)
    assert opt.nsteps == 12
    assert [c for c in calls if c[1] == "t"] == [(3, "t", 2), (6, "t", 2), (9, "t", 2), (12, "t", 2)]
    assert BFGS._kind == "bfgs" and opt._kind == "bfgs" and LBFGSLineSearch._kind == "lbfgs_linesearch"
    assert opt.atoms is z
    assert not opt.converged()


def test_log_lines_are_asean():
    z, _ = pair(lj13())
    log = io.StringIO()
    opt = BFGS(z, logfile=log)
    opt.run(fmax=1e-9, steps=2)
    opt.run(fmax=1e-9, steps=1)
    lines = log.getvalue().splitlines()
    assert lines[0] == "      Step     Time          Energy          fmax"
    assert len(lines) == 1 + 3 + 2  # header once; each run logs its starting point and steps
    assert re.fullmatch(r"BFGS:    0 \d\d:\d\d:\d\d +-?\d+\.\d{6} +\d+\.\d{6}", lines[1])
    assert lines[4].startswith("BFGS:    2 ")


def test_trajectory_frames_open_in_ase(tmp_path):
    z, _ = pair(lj13())
    path = tmp_path / "opt.traj"
    BFGS(z, trajectory=str(path)).run(fmax=1e-9, steps=4)
    import ase.io

    frames = ase.io.read(str(path), ":")
    assert len(frames) == 5
    np.testing.assert_allclose(frames[-1].get_positions(), z.get_positions(), atol=1e-10)


def test_trajectory_reads_whole_between_frames_and_runs_append(tmp_path):
    import ase.io

    z, _ = pair(lj13())
    path = str(tmp_path / "opt.traj")
    opt = BFGS(z, trajectory=path)
    seen = []
    # Every frame is committed before the observers run: the file reads back whole mid-run.
    opt.attach(lambda: seen.append((len(ase.io.read(path, ":")), z.get_positions().copy())))
    opt.run(fmax=1e-9, steps=3)
    assert [n for n, _ in seen] == [2, 3, 4]
    opt.run(fmax=1e-9, steps=2)  # a second run continues the same file
    frames = ase.io.read(path, ":")
    assert len(frames) == 4 + 3 and [n for n, _ in seen[3:]] == [6, 7]
    # each run writes its starting point, then one frame per step
    for k, (_, positions) in zip([1, 2, 3, 5, 6], seen):
        np.testing.assert_allclose(frames[k].get_positions(), positions, atol=1e-12)
    np.testing.assert_allclose(frames[-1].get_positions(), z.get_positions(), atol=1e-12)
    # A new optimiser on the same path starts the file afresh.
    BFGS(z, trajectory=path).run(fmax=1e-9, steps=1)
    assert len(ase.io.read(path, ":")) == 2


def test_bfgs_restart_file_resumes(tmp_path):
    path = str(tmp_path / "bfgs.restart")
    z, _ = pair(lj13())
    BFGS(z, restart=path).run(fmax=1e-9, steps=3)
    assert open(path).readline() == "orvel-bfgs-restart-v1\n"
    opt = BFGS(z, restart=path)
    assert opt.run(fmax=1e-4, steps=500)


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        (dict(restart="x.restart"), NotImplementedError,
         "zephra only stores restart state for BFGS; FIRE has no restart file yet. Drop restart= or use BFGS."),
        (dict(trajectory="out.pdb"), ValueError,
         'trajectory="out.pdb" has no writable structure format; use a .traj, .xyz or .extxyz path'),
        (dict(master=False), ValueError,
         "master=False asks a non-writing MPI rank to stay quiet, but zephra drivers are single-process and always "
         "write. Drop master= or pass True."),
        (dict(logfile=3), TypeError,
         'logfile must be a path, "-" for stdout, an os.PathLike, or a writable file object'),
        (dict(trajectory=io.StringIO()), NotImplementedError,
         "zephra takes trajectory= as a file path only; an ase.io.Trajectory object has no zephra equivalent yet"),
    ],
)
def test_construction_errors(kwargs, exc, text):
    z, _ = pair(lj13())
    with pytest.raises(exc) as e:
        FIRE(z, **kwargs)
    assert str(e.value) == text


def test_run_errors_and_refusals():
    z, a = pair(lj13())
    with pytest.raises(ValueError, match="^invalid input: BFGS fmax must be positive$"):
        BFGS(z).run(fmax=-1)
    with pytest.raises(ValueError, match="^invalid input: optimizer max_steps must be positive$"):
        FIRE(z).run(steps=0)
    with pytest.raises(TypeError):
        BFGS(a)
    bare = Atoms("Ar2", positions=[[0, 0, 0], [0, 0, 4]])
    with pytest.raises(RuntimeError, match="^Atoms object has no calculator.$"):
        BFGS(bare)
    with pytest.raises(NotImplementedError) as e:
        Optimizer()
    assert str(e.value) == "use BFGS, FIRE, FIRE2, ... \u2014 not Optimizer() directly"

    opt = BFGS(z)

    def boom():
        raise RuntimeError("observer says no")

    opt.attach(boom)
    with pytest.raises(ValueError, match="^invalid input: step callback failed: RuntimeError: observer says no$"):
        opt.run(fmax=1e-9, steps=3)
    assert opt.nsteps == 1


def test_keyboard_interrupt_in_an_observer_propagates():
    z, _ = pair(lj13())
    opt = FIRE(z)

    def stop():
        raise KeyboardInterrupt

    opt.attach(stop)
    with pytest.raises(KeyboardInterrupt):
        opt.run(fmax=1e-9, steps=3)


class Springs:
    """A plain Python calculator: every atom tied to its own anchor by a spring of 2 eV/Å²."""

    def __init__(self, anchors):
        self.anchors = np.array(anchors, dtype=float)
        self.results = {}
        self.calls = 0

    def calculate(self, atoms, properties=None, system_changes=None):
        self.calls += 1
        d = atoms.get_positions() - self.anchors
        self.results = {"energy": float((d * d).sum()), "forces": -2.0 * d}


def test_python_calculators_drive_the_optimizer():
    anchors = [[0, 0, 0], [1.5, 0, 0], [0, 1.5, 0]]
    z = Atoms("H3", positions=np.array(anchors) + 0.3)
    z.calc = Springs(anchors)
    assert FIRE(z).run(fmax=1e-4, steps=1000)
    np.testing.assert_allclose(z.get_positions(), anchors, atol=1e-4)


def test_io_read_rebuilds_fixed_atoms_from_trajectories(tmp_path):
    import zephra.io
    from zephra.constraints import FixAtoms

    z, _ = pair(lj13())
    z.set_constraint(FixAtoms(indices=[0, 4]))
    path = str(tmp_path / "fixed.traj")
    zephra.io.write(path, z)
    back = zephra.io.read(path)
    np.testing.assert_allclose(back.get_positions(), z.get_positions(), atol=1e-12)
    assert [list(c.index) for c in back.constraints] == [[0, 4]]
