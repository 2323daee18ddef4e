"""vibrations_run against ASE's Vibrations and the analytic Lennard-Jones dimer."""

import numpy as np
import pytest
from ase import Atoms as AseAtoms
from ase.calculators.lj import LennardJones as AseLJ
from ase.vibrations import Vibrations

from zephra import Atoms
from zephra.calculators import LennardJones
from zephra.constraints import FixAtoms
from zephra.vibrations import vibrations_run

EPS, SIGMA, RC = 0.0103, 3.405, 8.5


def trimer():
    pos = np.array([[0.0, 0.0, 0.0], [3.8, 0.1, 0.0], [1.9, 3.3, 0.2]])
    z = Atoms("Ar3", positions=pos)
    z.calc = LennardJones(epsilon=EPS, sigma=SIGMA, rc=RC, shift=True)
    a = AseAtoms("Ar3", positions=pos)
    a.calc = AseLJ(epsilon=EPS, sigma=SIGMA, rc=RC)
    return z, a


@pytest.mark.parametrize("nfree", [2, 4])
def test_hessian_and_energies_match_ase(nfree, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    z, a = trimer()
    energies, hessian, active, method = vibrations_run(z.calc, z, delta=0.01, nfree=nfree)
    assert method == "finite_difference"
    assert list(active) == [0, 1, 2] and active.dtype == np.int64
    vib = Vibrations(a, delta=0.01, nfree=nfree)
    vib.run()
    theirs = vib.get_vibrations()
    np.testing.assert_allclose(hessian, theirs.get_hessian_2d(), rtol=1e-6, atol=1e-9)
    ref = np.sort([e.real if abs(e.imag) < 1e-12 else -e.imag for e in theirs.get_energies()])
    big = np.abs(ref) > 1e-4  # the six zero modes are numerical noise in both
    np.testing.assert_allclose(energies[big], ref[big], rtol=1e-6)


def test_dimer_frequency_is_analytic():
    r0 = 2 ** (1 / 6) * SIGMA
    z = Atoms("Ar2", positions=[[0, 0, 0], [r0, 0, 0]])
    z.calc = LennardJones(epsilon=EPS, sigma=SIGMA, rc=RC, shift=True)
    energies, _, _, _ = vibrations_run(z.calc, z, delta=0.001, nfree=4)
    import ase.units as u

    k = 72 * EPS / (2 ** (1 / 3) * SIGMA ** 2)  # eV/Å²
    mu = z.get_masses()[0] / 2
    want = u._hbar * np.sqrt(k * u._e / (mu * u._amu)) * 1e10 / u._e  # ħω in eV
    assert energies[-1] == pytest.approx(want, rel=1e-6)


def test_constraints_pick_the_active_atoms_and_errors():
    z, _ = trimer()
    z.set_constraint(FixAtoms(indices=[0]))
    energies, hessian, active, _ = vibrations_run(z.calc, z)
    assert list(active) == [1, 2] and hessian.shape == (6, 6) and energies.shape == (6,)
    np.testing.assert_array_equal(hessian, hessian.T)
    cases = [
        (dict(delta=0), "vibrations delta must be a positive displacement in angstrom, got 0"),
        (dict(delta=float("nan")), "vibrations delta must be a positive displacement in angstrom, got NaN"),
        (dict(method="Auto"), "unknown vibrations method \"Auto\"; expected 'auto', 'analytical', or 'finite_difference'"),
        (dict(method="analytical"),
         "LennardJones has no analytical Hessian for this system; pass method='finite_difference' or method='auto'"),
        (dict(method="analytical", indices=[0]),
         "method='analytical' computes the Hessian for every atom at once; pass method='finite_difference' to restrict "
         "it with indices="),
        (dict(nfree=3), "invalid input: vibrational nfree must be 2 or 4"),
        (dict(indices=[1, 1]), "invalid input: vibrational indices must be unique"),
        (dict(indices=[3]), "invalid input: vibrational atom index 3 out of bounds for 3 atoms"),
    ]
    for kwargs, text in cases:
        with pytest.raises(ValueError) as e:
            vibrations_run(z.calc, z, **kwargs)
        assert str(e.value) == text
    with pytest.raises(ValueError, match="drives a calculator"):
        vibrations_run(object(), z)
