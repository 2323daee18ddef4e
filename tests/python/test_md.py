"""Velocity distributions of zephra.md: Maxwell-Boltzmann draws, Stationary and ZeroRotation,
checked against the physics and against ASE's functions of the same names."""

import math

import ase
import numpy as np
import pytest
from ase.md import velocitydistribution as ase_vd

from zephra import _core
from zephra.md import MaxwellBoltzmannDistribution, Stationary, ZeroRotation


class FixFirst:
    def to_spec(self, atoms):
        return {"kind": "fix_atoms", "indices": [0]}


def argon(n=3000):
    rng = np.random.default_rng(3)
    return _core.Atoms(["Ar"] * n, positions=rng.uniform(0, 30, size=(n, 3)))


def molecule():
    pos = [[0.0, 0.0, 0.0], [1.1, 0.2, -0.3], [-0.4, 1.0, 0.5], [0.3, -0.8, 1.2]]
    vel = [[0.01, -0.02, 0.03], [0.02, 0.01, -0.01], [-0.03, 0.02, 0.0], [0.005, 0.0, -0.02]]
    z = _core.Atoms(["C", "H", "O", "N"], positions=pos)
    e = ase.Atoms("CHON", positions=pos)
    z.set_masses(e.get_masses())
    z.set_velocities(vel)
    e.set_velocities(vel)
    return z, e


def angular_momentum(a):
    m = a.get_masses()
    r = a.get_positions() - a.get_center_of_mass()
    return (m[:, None] * np.cross(r, a.get_velocities())).sum(0)


def test_maxwell_boltzmann_gives_the_temperature_on_average():
    a = argon()
    MaxwellBoltzmannDistribution(a, temperature_K=300)
    assert a.get_temperature() == pytest.approx(300, rel=0.05)
    v = a.get_velocities()
    assert abs(v.mean()) < 0.1 * v.std()


def test_maxwell_boltzmann_is_reproducible_and_honours_a_generator():
    a, b = argon(50), argon(50)
    MaxwellBoltzmannDistribution(a, temperature_K=300)
    MaxwellBoltzmannDistribution(b, 300, None)
    np.testing.assert_array_equal(a.get_velocities(), b.get_velocities())
    MaxwellBoltzmannDistribution(a, temperature_K=300, rng=np.random.default_rng(11))
    MaxwellBoltzmannDistribution(b, temperature_K=300, rng=np.random.default_rng(11))
    np.testing.assert_array_equal(a.get_velocities(), b.get_velocities())
    c = argon(50)
    MaxwellBoltzmannDistribution(c, temperature_K=300)
    assert not np.array_equal(a.get_velocities(), c.get_velocities())


def test_maxwell_boltzmann_matches_ase_spread_with_the_same_normals():
    e = ase.Atoms("Ar" * 400, positions=np.zeros((400, 3)))
    z = _core.Atoms(["Ar"] * 400)
    z.set_masses(e.get_masses())
    ase_vd.MaxwellBoltzmannDistribution(e, temperature_K=500, rng=np.random.default_rng(5))
    MaxwellBoltzmannDistribution(z, temperature_K=500, rng=np.random.default_rng(5))
    np.testing.assert_allclose(z.get_momenta(), e.get_momenta(), rtol=1e-8)


@pytest.mark.parametrize("t", [0, -0.0])
def test_zero_temperature_gives_rest(t):
    a = argon(5)
    MaxwellBoltzmannDistribution(a, temperature_K=t)
    assert a.get_velocities().tolist() == [[0.0] * 3] * 5


@pytest.mark.parametrize("t", [-1, math.nan, math.inf])
def test_bad_temperature_changes_nothing(t):
    a = argon(5)
    a.set_velocities(np.ones((5, 3)))
    with pytest.raises(ValueError, match="^invalid input: thermalization, temperature must be finite and non-negative$"):
        MaxwellBoltzmannDistribution(a, temperature_K=t)
    assert a.get_velocities().tolist() == [[1.0] * 3] * 5


def test_fixed_atoms_stay_at_rest():
    a = argon(10)
    a.set_constraint(FixFirst())
    MaxwellBoltzmannDistribution(a, temperature_K=300)
    assert a.get_velocities()[0].tolist() == [0.0, 0.0, 0.0]
    assert a.get_velocities()[1].any()


@pytest.mark.parametrize("call,exc,text", [
    (lambda: MaxwellBoltzmannDistribution(ase.Atoms("H")), TypeError,
     "argument 'atoms': 'Atoms' object cannot be converted to 'Atoms'"),
    (lambda: Stationary(5), TypeError, "argument 'atoms': 'int' object cannot be converted to 'Atoms'"),
    (lambda: MaxwellBoltzmannDistribution(argon(2), temperature_K="hot"), TypeError, "argument 'temperature_K': "),
])
def test_argument_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value).startswith(text)


def test_stationary_matches_ase_and_keeps_the_temperature():
    z, e = molecule()
    t0 = z.get_temperature()
    Stationary(z)
    ase_vd.Stationary(e)
    np.testing.assert_allclose(z.get_momenta().sum(0), 0, atol=1e-15)
    assert z.get_temperature() == pytest.approx(t0, rel=1e-12)
    np.testing.assert_allclose(z.get_velocities(), e.get_velocities(), rtol=1e-8, atol=1e-12)


def test_stationary_special_cases():
    pair = _core.Atoms(["H", "H"])
    pair.set_velocities([[0.1, 0, 0], [-0.1, 0, 0]])
    Stationary(pair)
    np.testing.assert_allclose(pair.get_velocities(), [[0.1, 0, 0], [-0.1, 0, 0]], rtol=1e-12)
    # A lone atom only translates: removing that leaves it at rest, with nothing to rescale.
    lone = _core.Atoms(["H"])
    lone.set_velocities([[0.1, 0.2, 0.3]])
    Stationary(lone)
    assert lone.get_velocities().tolist() == [[0.0, 0.0, 0.0]]
    rest = _core.Atoms(["H", "O"])
    Stationary(rest)
    ZeroRotation(rest)
    assert rest.get_velocities().tolist() == [[0.0] * 3] * 2


def test_zero_rotation_matches_ase_and_keeps_the_temperature():
    z, e = molecule()
    t0 = z.get_temperature()
    ZeroRotation(z)
    ase_vd.ZeroRotation(e)
    np.testing.assert_allclose(angular_momentum(z), 0, atol=1e-12)
    assert z.get_temperature() == pytest.approx(t0, rel=1e-12)
    np.testing.assert_allclose(z.get_velocities(), e.get_velocities(), rtol=1e-7, atol=1e-12)


def test_zero_rotation_of_a_diatomic():
    a = _core.Atoms(["O", "O"], positions=[[0, 0, 0], [0, 0, 1.2]])
    a.set_velocities([[0.1, 0.0, 0.05], [-0.1, 0.0, -0.05]])  # rotation about y plus stretching
    t0 = a.get_temperature()
    ZeroRotation(a)
    np.testing.assert_allclose(a.get_velocities()[:, :2], 0, atol=1e-15)
    assert a.get_temperature() == pytest.approx(t0)
    # A pure rotation is removed completely and the molecule is left at rest.
    spinning = _core.Atoms(["O", "O"], positions=[[0, 0, 0], [0, 0, 1.2]])
    spinning.set_velocities([[0.1, 0, 0], [-0.1, 0, 0]])
    ZeroRotation(spinning)
    np.testing.assert_allclose(spinning.get_velocities(), 0, atol=1e-15)
    empty = _core.Atoms()
    ZeroRotation(empty)
    assert empty.get_velocities().shape == (0, 3)


def test_temperature_and_the_logger_count_the_degrees_of_freedom_constraints_leave():
    import io

    from ase.constraints import FixAtoms as AseFixAtoms

    from zephra.constraints import FixAtoms
    from zephra.md import MDLogger, VelocityVerlet

    rng = np.random.default_rng(2)
    pos = rng.uniform(0, 10, (8, 3))
    v = rng.normal(scale=0.01, size=(8, 3))
    v[:3] = 0.0
    z = _core.Atoms(["Ar"] * 8, positions=pos)
    z.set_velocities(v)
    z.set_constraint(FixAtoms(indices=[0, 1, 2]))
    a = ase.Atoms("Ar8", positions=pos)
    a.set_velocities(v)
    a.set_constraint(AseFixAtoms(indices=[0, 1, 2]))
    assert z.get_temperature() == pytest.approx(a.get_temperature(), rel=1e-7)
    # 15 of 24 degrees of freedom are left: 3N would read 15/24 of the temperature
    assert z.get_temperature() == pytest.approx(z.get_kinetic_energy() / (7.5 * ase.units.kB), rel=1e-7)

    from zephra.calculators import LennardJones

    z.calc = LennardJones(epsilon=0.0103, sigma=3.405, rc=8.5)
    out = io.StringIO()
    dyn = VelocityVerlet(z, 1.0)
    dyn.attach(MDLogger(dyn, z, out, header=False), interval=1)
    dyn.run(1)
    logged = float(out.getvalue().split()[-1])
    assert logged == pytest.approx(z.get_temperature(), abs=0.05)
