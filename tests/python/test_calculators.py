"""The calculator classes: LennardJones against ASE's LennardJones, derivatives against finite
differences, the exact-key result cache and the ASE-style method surface."""

import threading

import numpy as np
import pytest
from ase import Atoms as AseAtoms
from ase.build import bulk
from ase.calculators.calculator import PropertyNotImplementedError
from ase.calculators.lj import LennardJones as AseLennardJones

import zephra
from zephra._core import LennardJones

SIGMA, EPSILON, RC = 3.405, 0.0103, 8.5


def argon_cluster():
    rng = np.random.default_rng(3)
    grid = np.array([[i, j, k] for i in range(3) for j in range(3) for k in range(2)], float) * 3.8
    return AseAtoms("Ar18", positions=grid + rng.uniform(-0.3, 0.3, grid.shape))


def triclinic():
    cell = np.array([[6.0, 0.0, 0.0], [1.9, 5.6, 0.0], [-1.2, 1.4, 5.3]])
    rng = np.random.default_rng(5)
    frac = rng.uniform(0, 1, (4, 3))
    return AseAtoms("Ar4", scaled_positions=frac, cell=cell, pbc=True)


def rattled(atoms, seed=1, amount=0.08):
    atoms = atoms.copy()
    atoms.positions += np.random.default_rng(seed).uniform(-amount, amount, atoms.positions.shape)
    return atoms


STRUCTURES = {
    "cluster": argon_cluster,
    "fcc primitive (one atom, narrower than 2 rc)": lambda: rattled(bulk("Ar", "fcc", a=5.26), amount=0.0),
    "fcc conventional, rattled": lambda: rattled(bulk("Ar", "fcc", a=5.26, cubic=True)),
    "fcc 4x4x4, wider than 2 (rc + skin)": lambda: rattled(bulk("Ar", "fcc", a=5.26, cubic=True).repeat(4)),
    "bcc, rattled": lambda: rattled(bulk("Ar", "bcc", a=4.2).repeat((2, 1, 1))),
    "triclinic, narrower than 2 rc": triclinic,
    "slab periodic in a and b": lambda: rattled(
        AseAtoms(bulk("Ar", "fcc", a=5.26, cubic=True).repeat((2, 2, 1)), pbc=[True, True, False])
    ),
}


def ase_reference(atoms):
    a = atoms.copy()
    a.calc = AseLennardJones(sigma=SIGMA, epsilon=EPSILON, rc=RC, smooth=False)
    stress = a.get_stress() if a.pbc.all() else None
    return a.get_potential_energy(), a.get_forces(), stress


@pytest.mark.parametrize("name", list(STRUCTURES))
def test_agrees_with_ase_lennard_jones(name):
    atoms = STRUCTURES[name]()
    energy, forces, stress = ase_reference(atoms)
    calc = LennardJones(epsilon=EPSILON, sigma=SIGMA, rc=RC, shift=True)
    assert calc.get_potential_energy(atoms) == pytest.approx(energy, rel=1e-10)
    scale = max(np.abs(forces).max(), EPSILON / SIGMA)
    assert np.abs(calc.get_forces(atoms) - forces).max() <= 1e-10 * scale
    if stress is not None:
        assert np.abs(calc.get_stress(atoms) - stress).max() <= 1e-10 * np.abs(stress).max()


def test_zephra_atoms_and_ase_atoms_agree():
    ase_atoms = rattled(bulk("Ar", "fcc", a=5.26, cubic=True))
    own = zephra.Atoms(
        symbols=ase_atoms.get_chemical_symbols(), positions=ase_atoms.positions, cell=ase_atoms.cell[:], pbc=True
    )
    c1 = LennardJones(epsilon=EPSILON, sigma=SIGMA, rc=RC)
    c2 = LennardJones(epsilon=EPSILON, sigma=SIGMA, rc=RC)
    assert c1.get_potential_energy(own) == c2.get_potential_energy(ase_atoms)
    np.testing.assert_array_equal(c1.get_forces(own), c2.get_forces(ase_atoms))


@pytest.mark.parametrize("name", ["cluster", "triclinic, narrower than 2 rc", "bcc, rattled"])
def test_forces_are_central_differences(name):
    atoms = STRUCTURES[name]()
    calc = LennardJones(epsilon=EPSILON, sigma=SIGMA, rc=RC, shift=True)
    forces = calc.get_forces(atoms)
    h = 1e-5
    scale = max(np.abs(forces).max(), EPSILON / SIGMA)
    for i in range(min(len(atoms), 3)):
        for k in range(3):
            plus, minus = atoms.copy(), atoms.copy()
            plus.positions[i, k] += h
            minus.positions[i, k] -= h
            fd = -(calc.get_potential_energy(plus) - calc.get_potential_energy(minus)) / (2 * h)
            assert forces[i, k] == pytest.approx(fd, abs=1e-6 * scale)


def strained(atoms, eps):
    a = atoms.copy()
    a.set_cell(a.cell[:] @ (np.eye(3) + eps), scale_atoms=True)
    return a


@pytest.mark.parametrize("name", ["triclinic, narrower than 2 rc", "fcc conventional, rattled"])
def test_stress_is_the_strain_derivative(name):
    atoms = STRUCTURES[name]()
    calc = LennardJones(epsilon=EPSILON, sigma=SIGMA, rc=RC, shift=True)
    stress = calc.get_stress(atoms, voigt=False)
    volume = atoms.get_volume()
    h = 1e-6
    for a in range(3):
        for b in range(a, 3):
            e = np.zeros((3, 3))
            e[a, b] = e[b, a] = h / 2 if a != b else h
            fd = (calc.get_potential_energy(strained(atoms, e)) - calc.get_potential_energy(strained(atoms, -e))) / (2 * h)
            assert stress[a, b] == pytest.approx(fd / volume, abs=1e-6 * np.abs(stress).max())


def test_primitive_cell_and_supercell_energy_per_atom():
    calc = LennardJones(epsilon=EPSILON, sigma=SIGMA, rc=RC)
    prim = bulk("Ar", "fcc", a=5.26)
    e1 = calc.get_potential_energy(prim)
    e27 = LennardJones(epsilon=EPSILON, sigma=SIGMA, rc=RC).get_potential_energy(prim.repeat(3)) / 27
    assert e1 < 0
    assert e27 == pytest.approx(e1, rel=1e-12)


# ---- the result cache -----------------------------------------------------------------------


def fresh():
    return LennardJones(epsilon=EPSILON, sigma=SIGMA, rc=RC)


CHANGES = {
    "one ulp in a position": lambda a: a.positions.__setitem__((1, 2), np.nextafter(a.positions[1, 2], np.inf)),
    "cell": lambda a: a.set_cell(a.cell[:] * 1.0000001, scale_atoms=False),
    "pbc": lambda a: a.set_pbc([True, True, False]),
    "initial charges": lambda a: a.set_initial_charges([0.5] + [0.0] * (len(a) - 1)),
    "initial magnetic moments": lambda a: a.set_initial_magnetic_moments([1.0] + [0.0] * (len(a) - 1)),
}


@pytest.mark.parametrize("change", list(CHANGES))
def test_any_input_change_recalculates(change):
    atoms = STRUCTURES["fcc conventional, rattled"]()
    calc = fresh()
    calc.calculate(atoms, ["energy"])
    first = calc.results
    calc.calculate(atoms.copy(), ["energy"])
    assert calc.results is first  # same inputs: nothing calculated
    moved = atoms.copy()
    CHANGES[change](moved)
    assert calc.calculation_required(moved, ["energy"])
    calc.calculate(moved, ["energy"])
    assert calc.results is not first


def test_velocities_masses_and_tags_keep_the_cache():
    atoms = argon_cluster()
    calc = fresh()
    calc.calculate(atoms, ["energy"])
    first = calc.results
    atoms.set_velocities(np.ones((len(atoms), 3)))
    atoms.set_masses([2.0] * len(atoms))
    atoms.set_tags(list(range(len(atoms))))
    assert not calc.calculation_required(atoms, ["energy"])
    calc.calculate(atoms, ["energy"])
    assert calc.results is first


def test_adding_a_property_recalculates_everything_present():
    atoms = STRUCTURES["triclinic, narrower than 2 rc"]()
    calc = fresh()
    calc.calculate(atoms, ["forces"])
    assert set(calc.results) == {"energy", "free_energy", "forces", "converged", "scf_iterations"}
    calc.get_stress(atoms)
    assert set(calc.results) == {"energy", "free_energy", "forces", "stress", "converged", "scf_iterations"}
    after = calc.results
    calc.get_potential_energy(atoms)
    calc.get_forces()
    assert calc.results is after


def test_free_energy_alone_and_energy_hold_the_same_value():
    calc = fresh()
    e = calc.get_potential_energy(argon_cluster(), force_consistent=True)
    assert calc.results["energy"] == calc.results["free_energy"] == e
    assert "forces" not in calc.results


def test_retained_atoms_and_reset():
    atoms = argon_cluster()
    calc = fresh()
    calc.calculate(atoms)
    assert set(calc.results) == {"energy", "free_energy", "converged", "scf_iterations"}
    forces = calc.get_forces()  # on the retained atoms
    np.testing.assert_array_equal(forces, fresh().get_forces(atoms))
    forces[0, 0] = 99.0
    assert calc.results["forces"][0, 0] != 99.0
    calc.reset()
    assert calc.results == {} and calc.converged is None and calc.scf_iterations is None
    with pytest.raises(ValueError, match="^calculator has no retained atoms$"):
        calc.get_potential_energy()


def test_get_property_without_calculation():
    calc = fresh()
    atoms = argon_cluster()
    assert calc.get_property("forces", allow_calculation=False) is None
    calc.calculate(atoms)
    other = rattled(atoms)
    assert calc.get_property("forces", other, allow_calculation=False) is None
    assert calc.results == {}
    assert calc.get_property("energy", atoms) == pytest.approx(fresh().get_potential_energy(atoms))
    with pytest.raises(PropertyNotImplementedError, match="^LennardJones does not implement dipole$"):
        calc.get_property("dipole", atoms)


def test_unimplemented_names_and_calculation_required():
    calc = fresh()
    assert calc.calculation_required("not atoms at all", ["dipole"])  # the atoms are not read
    with pytest.raises(PropertyNotImplementedError, match="^LennardJones does not implement dipole$"):
        calc.calculate(argon_cluster(), ["dipole"])


def test_failed_calculation_clears_the_cache():
    calc = fresh()
    atoms = argon_cluster()
    calc.calculate(atoms)
    bad = atoms.copy()
    bad.positions[0, 0] = np.nan
    with pytest.raises(ValueError, match="^invalid input: Lennard-Jones positions must be finite$"):
        calc.calculate(bad)
    assert calc.results == {}
    assert calc.calculation_required(atoms, ["energy"])


# ---- the class surface ------------------------------------------------------------------------


def test_defaults_and_parameters():
    calc = LennardJones()
    assert calc.parameters == {"epsilon": 1.0, "sigma": 1.0, "rc": None, "shift": False}
    assert calc.todict() == calc.parameters and calc.todict() is not calc.parameters
    assert calc.name == "lennardjones"
    assert calc.implemented_properties == ["energy", "free_energy", "forces", "stress"]
    assert LennardJones(rc=3).parameters["rc"] == 3.0
    assert type(LennardJones(rc=3).parameters["rc"]) is float
    with pytest.raises(TypeError):
        LennardJones(shift=1)
    assert type(LennardJones).__module__ == "zephra.calculators.lj" or LennardJones.__module__ == "zephra.calculators.lj"


def test_default_cutoff_is_two_and_a_half_sigma():
    calc = LennardJones()
    inside = AseAtoms("Ar2", positions=[[0, 0, 0], [2.4999, 0, 0]])
    outside = AseAtoms("Ar2", positions=[[0, 0, 0], [2.5001, 0, 0]])
    assert calc.get_potential_energy(inside) != 0.0
    assert LennardJones().get_potential_energy(outside) == 0.0


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"sigma": -1.0}, "invalid input: Lennard-Jones sigma must be positive and finite"),
        ({"epsilon": float("nan")}, "invalid input: Lennard-Jones epsilon must be finite and non-negative"),
        ({"rc": 0.0}, "invalid input: Lennard-Jones cutoff must be positive and finite"),
    ],
)
def test_bad_parameters_fail_at_the_first_calculation(kwargs, message):
    calc = LennardJones(**kwargs)
    with pytest.raises(ValueError) as err:
        calc.get_potential_energy(argon_cluster())
    assert str(err.value) == message


def test_stress_of_a_molecule_and_pbc_without_a_cell():
    with pytest.raises(ValueError) as err:
        fresh().get_stress(argon_cluster())
    assert str(err.value) == "invalid input: Lennard-Jones stress requires a cell; a molecule has no volume to divide by"
    periodic_without_cell = AseAtoms("Ar2", positions=[[0, 0, 0], [3.8, 0, 0]], pbc=True)
    with pytest.raises(ValueError) as err:
        fresh().get_potential_energy(periodic_without_cell)
    assert str(err.value) == "invalid input: periodic Lennard-Jones calculation requires a cell"


def test_argument_types():
    calc = fresh()
    with pytest.raises(TypeError):
        calc.calculate(argon_cluster(), "forces")
    with pytest.raises(TypeError):
        calc.get_potential_energy(argon_cluster(), force_consistent=1)
    with pytest.raises(TypeError):
        calc.get_stress(triclinic(), voigt=1)


def test_voigt_false_gives_a_symmetric_copy():
    calc = fresh()
    atoms = triclinic()
    s = calc.get_stress(atoms, voigt=False)
    np.testing.assert_array_equal(s, s.T)
    s[0, 0] = 1.0
    assert calc.results["stress"][0] != 1.0


def test_dummy_atoms_interact_like_any_other():
    atoms = AseAtoms("XAr", positions=[[0, 0, 0], [3.8, 0, 0]])
    ref = AseAtoms("Ar2", positions=[[0, 0, 0], [3.8, 0, 0]])
    assert fresh().get_potential_energy(atoms) == fresh().get_potential_energy(ref)


def test_electronic_state_methods_refuse():
    calc = fresh()
    with pytest.raises(ValueError, match="^calculator has no retained atoms; supply atoms= or calculate first$"):
        calc.get_eigenvalues()
    with pytest.raises(ValueError, match="^PDOS grouping must be 'atom' or 'shell'$"):
        calc.get_pdos(grouping="orbital")
    with pytest.raises(ValueError, match='^invalid input: unknown wavefunction format "xyz"; supported names are hdf5, molden, wfn$'):
        calc.get_wavefunction(format="xyz")
    atoms = argon_cluster()
    spectrum = "calculator did not return requested property: electronic spectrum"
    for call in (
        lambda: calc.get_eigenvalues(atoms=atoms),
        calc.get_number_of_spins,
        calc.get_number_of_bands,
        calc.get_k_point_weights,
        calc.get_fermi_level,
        calc.get_occupation_numbers,
        calc.get_electronic_state,
        calc.get_dos,
    ):
        with pytest.raises(ValueError) as err:
            call()
        assert str(err.value) == spectrum
    # The energy of the atoms was calculated and retained on the way.
    first = calc.results
    assert calc.get_potential_energy() == fresh().get_potential_energy(atoms)
    assert calc.results is first
    with pytest.raises(ValueError) as err:
        calc.get_pdos()
    assert str(err.value) == "calculator did not return requested property: projected density of states"
    with pytest.raises(ValueError) as err:
        calc.get_wavefunction(format="H5")
    assert str(err.value) == "calculator did not return requested property: wavefunction export"


def test_hessian_is_not_analytical():
    calc = fresh()
    with pytest.raises(PropertyNotImplementedError, match="^LennardJones has no analytical hessian for this system"):
        calc.get_hessian(argon_cluster())


def test_use_from_another_thread_is_refused():
    calc = fresh()
    caught = []

    def worker():
        try:
            calc.get_potential_energy(argon_cluster())
        except BaseException as exc:  # the binding's fatal error derives from BaseException
            caught.append(exc)

    t = threading.Thread(target=worker)
    t.start()
    t.join()
    assert len(caught) == 1
    assert str(caught[0]) == "zephra.calculators.lj.LennardJones is unsendable, but sent to another thread"


def test_ase_atoms_with_the_calculator_attached():
    atoms = rattled(bulk("Ar", "fcc", a=5.26, cubic=True))
    atoms.calc = LennardJones(epsilon=EPSILON, sigma=SIGMA, rc=RC, shift=True)
    energy, forces, stress = ase_reference(atoms)
    assert atoms.get_potential_energy() == pytest.approx(energy, rel=1e-10)
    np.testing.assert_allclose(atoms.get_forces(), forces, rtol=0, atol=1e-10 * np.abs(forces).max())
    np.testing.assert_allclose(atoms.get_stress(), stress, rtol=0, atol=1e-10 * np.abs(stress).max())


# ---- reading ASE-style atoms ------------------------------------------------------------------


def test_ase_reader_ignores_info_for_lennard_jones_and_checks_per_atom_arrays():
    atoms = argon_cluster()
    atoms.info["charge"] = "not a number"
    atoms.info["unpaired"] = -1
    assert fresh().get_potential_energy(atoms) == fresh().get_potential_energy(argon_cluster())
    bad = argon_cluster()
    bad.set_initial_charges([np.nan] + [0.0] * (len(bad) - 1))
    with pytest.raises(ValueError, match="^ASE initial charges and magnetic moments must be finite$"):
        fresh().get_potential_energy(bad)


class DuckAtoms:
    """The accessor methods the reader calls, and nothing else."""

    def __init__(self, atoms, moments=None):
        self.atoms = atoms
        self.moments = moments

    def get_chemical_symbols(self):
        return self.atoms.get_chemical_symbols()

    def get_positions(self):
        return self.atoms.get_positions()

    def get_cell(self):
        return self.atoms.get_cell()

    def get_pbc(self):
        return self.atoms.get_pbc()

    def get_initial_charges(self):
        return self.atoms.get_initial_charges()

    def get_initial_magnetic_moments(self):
        return self.moments if self.moments is not None else self.atoms.get_initial_magnetic_moments()


def test_ase_reader_works_on_any_object_with_the_accessors():
    atoms = STRUCTURES["triclinic, narrower than 2 rc"]()
    assert fresh().get_potential_energy(DuckAtoms(atoms)) == fresh().get_potential_energy(atoms)
    with pytest.raises(ValueError, match="^ASE initial charge and magnetic-moment arrays must match the atom count$"):
        fresh().get_potential_energy(DuckAtoms(atoms, moments=[0.0]))
    with pytest.raises(AttributeError):
        fresh().get_potential_energy(object())


def test_rank_zero_cell_means_no_lattice_whatever_pbc_says():
    molecule = AseAtoms("Ar2", positions=[[0, 0, 0], [3.8, 0, 0]], pbc=False)
    flagged = DuckAtoms(molecule)
    flagged.get_pbc = lambda: np.array([True, False, False])
    with pytest.raises(ValueError) as err:
        fresh().get_potential_energy(flagged)
    assert str(err.value) == "invalid input: periodic Lennard-Jones calculation requires a cell"


def test_zephra_atoms_with_the_calculator_attached():
    ref = rattled(bulk("Ar", "fcc", a=5.26, cubic=True))
    atoms = zephra.Atoms(ref.get_chemical_symbols(), positions=ref.positions, cell=ref.cell[:], pbc=True)
    atoms.calc = LennardJones(epsilon=EPSILON, sigma=SIGMA, rc=RC, shift=True)
    energy, forces, stress = ase_reference(ref)
    assert atoms.get_potential_energy() == pytest.approx(energy, rel=1e-10)
    np.testing.assert_allclose(atoms.get_forces(), forces, rtol=0, atol=1e-10 * np.abs(forces).max())
    np.testing.assert_allclose(atoms.get_stress(), stress, rtol=0, atol=1e-10 * np.abs(stress).max())


@pytest.mark.parametrize(
    "attribute, first_line, last_line",
    [
        ("name", "Lowercase calculator name used by ASE-compatible callers.", None),
        ("implemented_properties", "Property names this configured calculator can produce.", "may advertise different properties."),
        ("parameters", "Constructor parameters normalized to an ASE-style dictionary.", None),
        ("results", "Cached results from the most recent atomic state.", "eV/angstrom**3 in ASE Voigt order."),
        ("converged", "Whether the most recent calculation's SCF converged.", "result against mesh and basis separately."),
        ("scf_iterations", "SCF cycles spent on the most recent calculation.", '`results["scf_iterations"]`.'),
    ],
)
def test_read_only_attributes_carry_their_docstrings(attribute, first_line, last_line):
    for cls in (LennardJones, zephra._core.XTB, zephra._core.QC):
        doc = getattr(cls, attribute).__doc__
        lines = doc.split("\n")
        assert lines[0] == first_line
        if last_line is not None:
            assert lines[1] == "" and lines[-1] == last_line
    with pytest.raises(AttributeError):
        setattr(LennardJones(), attribute, None)


# ---- ASE calculators on zephra Atoms ----------------------------------------------------------

from ase.calculators.emt import EMT  # noqa: E402
import ase.md.verlet  # noqa: E402
import ase.optimize  # noqa: E402
import ase.units  # noqa: E402
from ase.vibrations import Vibrations  # noqa: E402

import zephra.units  # noqa: E402
from zephra.md import Langevin, VelocityVerlet  # noqa: E402
from zephra.optimize import BFGS, FIRE  # noqa: E402
from zephra.vibrations import vibrations_run  # noqa: E402

ASE_CALCULATORS = {
    "EMT": EMT,
    "ASE LennardJones": lambda: AseLennardJones(sigma=SIGMA, epsilon=EPSILON, rc=RC),
}


def copper(seed=1):
    a = bulk("Cu", "fcc", a=3.61, cubic=True).repeat((2, 2, 1))
    a.positions += np.random.default_rng(seed).uniform(-0.1, 0.1, a.positions.shape)
    return a


def argon_for_ase_calc():
    a = rattled(bulk("Ar", "fcc", a=5.26, cubic=True), amount=0.15)
    return a


def twins(name, periodic=True):
    ref = copper() if name == "EMT" else argon_for_ase_calc()
    if not periodic:
        ref = AseAtoms(ref.get_chemical_symbols(), positions=ref.positions)
    z = zephra.Atoms(ref.get_chemical_symbols(), positions=ref.positions, cell=ref.cell[:], pbc=ref.pbc)
    z.calc = ASE_CALCULATORS[name]()
    ref.calc = ASE_CALCULATORS[name]()
    return z, ref


@pytest.mark.parametrize("name", list(ASE_CALCULATORS))
def test_ase_calculators_on_zephra_atoms_give_ases_numbers(name):
    z, ref = twins(name)
    assert z.get_potential_energy() == pytest.approx(ref.get_potential_energy(), rel=0, abs=1e-12)
    np.testing.assert_allclose(z.get_forces(), ref.get_forces(), rtol=0, atol=1e-12)
    np.testing.assert_allclose(z.get_stress(), ref.get_stress(), rtol=0, atol=1e-12)
    # a moved atom is seen by ASE's own change check
    z.set_positions(z.get_positions() + [0.01, 0.0, 0.0])
    ref.positions = ref.positions + [0.01, 0.0, 0.0]
    assert z.get_potential_energy() == pytest.approx(ref.get_potential_energy(), rel=0, abs=1e-12)


def test_ase_calculator_in_the_driver_sees_the_atoms_as_ase_atoms():
    seen = []

    class Recording(EMT):
        def calculate(self, atoms=None, properties=["energy"], system_changes=None):
            seen.append((type(atoms).__module__, list(system_changes)))
            super().calculate(atoms, properties, system_changes)

    z, _ = twins("EMT")
    z.calc = Recording()
    BFGS(z).run(fmax=1e-9, steps=2)
    assert seen and all(module.startswith("ase.") for module, _ in seen)
    assert all("positions" in changes for _, changes in seen[1:])


@pytest.mark.parametrize("name", list(ASE_CALCULATORS))
def test_bfgs_drives_ase_calculators_as_ase_does(name):
    z, ref = twins(name, periodic=False)
    seen_z, seen_a = [], []
    opt = BFGS(z)
    opt.attach(lambda: seen_z.append(z.get_potential_energy()))
    opt.run(fmax=1e-4, steps=15)
    opt_a = ase.optimize.BFGS(ref, logfile=None)
    opt_a.attach(lambda: seen_a.append(ref.get_potential_energy()))
    opt_a.run(fmax=1e-4, steps=15)
    # ASE also calls its observers at the starting point.
    np.testing.assert_allclose(seen_z, seen_a[1:], rtol=0, atol=1e-9)
    np.testing.assert_allclose(z.get_positions(), ref.get_positions(), rtol=0, atol=1e-8)


@pytest.mark.parametrize("name", list(ASE_CALCULATORS))
def test_velocity_verlet_drives_ase_calculators_as_ase_does(name):
    z, ref = twins(name)
    rng = np.random.default_rng(4)
    v = rng.normal(scale=0.01, size=(len(ref), 3))
    ref.set_velocities(v)
    z.set_velocities(v)
    VelocityVerlet(z, 2 * zephra.units.fs).run(100)
    ase.md.verlet.VelocityVerlet(ref, 2 * ase.units.fs).run(100)
    np.testing.assert_allclose(z.get_positions(), ref.get_positions(), rtol=0, atol=1e-8)


def test_fire_and_langevin_drive_an_ase_calculator():
    z, _ = twins("EMT", periodic=False)
    start = z.get_potential_energy()
    assert FIRE(z).run(fmax=0.05, steps=200)
    assert z.get_potential_energy() < start - 0.1
    assert np.abs(z.get_forces()).max() < 0.05
    z, _ = twins("EMT")
    start = z.get_positions()
    Langevin(z, 2 * zephra.units.fs, temperature_K=300, friction=0.02, seed=3).run(20)
    assert np.isfinite(z.get_potential_energy())
    assert np.abs(z.get_positions() - start).max() > 1e-3


@pytest.mark.parametrize("name", list(ASE_CALCULATORS))
def test_vibrations_run_on_an_ase_calculator_matches_ase(name, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    z, ref = twins(name, periodic=False)
    z = zephra.Atoms(z.get_chemical_symbols()[:3], positions=z.get_positions()[:3])
    z.calc = ASE_CALCULATORS[name]()
    ref = AseAtoms(ref.get_chemical_symbols()[:3], positions=ref.positions[:3])
    ref.calc = ASE_CALCULATORS[name]()
    _, hessian, _, _ = vibrations_run(z.calc, z, delta=0.01, nfree=2)
    vib = Vibrations(ref, delta=0.01, nfree=2)
    vib.run()
    np.testing.assert_allclose(hessian, vib.get_vibrations().get_hessian_2d(), rtol=1e-8, atol=1e-10)


def _coincident_in_a_big_box():
    a = bulk("Ar", "fcc", a=5.26, cubic=True).repeat((8, 8, 8))  # 2048 atoms: the threaded loop
    a.positions[1500] = a.positions[700]
    return zephra.Atoms(a.get_chemical_symbols(), positions=a.positions, cell=a.cell[:], pbc=True), (700, 1500)


@pytest.mark.parametrize("make", [
    lambda: (zephra.Atoms("Ar3", positions=[[0, 0, 0], [3.5, 0, 0], [0, 0, 0]]), (0, 2)),
    lambda: (zephra.Atoms("Ar2", positions=[[0, 0, 0], [2.0, 0, 0]], cell=[2.0, 6.0, 6.0], pbc=True), (0, 1)),
    _coincident_in_a_big_box,
], ids=["molecule", "periodic image", "threaded"])
def test_coincident_atoms_are_refused(make):
    atoms, (i, j) = make()
    atoms.calc = LennardJones(epsilon=EPSILON, sigma=SIGMA, rc=RC)
    message = f"invalid input: Lennard-Jones atoms {i} and {j} coincide (distance 0 within the cut-off)"
    with pytest.raises(ValueError) as err:
        atoms.get_potential_energy()
    assert str(err.value) == message
    with pytest.raises(ValueError) as err:
        BFGS(atoms).run(fmax=0.01, steps=5)
    assert message in str(err.value)
