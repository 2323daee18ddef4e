"""Constraint classes of zephra._core: construction, descriptions, attachment to atoms, and the
native constraints they describe, compared with ASE's classes of the same name."""
import json
import math

import numpy as np
import pytest

import ase
import ase.constraints as ac
from zephra import _core as z


class FixedResults:
    """An ASE-protocol calculator that returns given energy and forces."""

    def __init__(self, energy, forces):
        self.energy = energy
        self.forces = np.array(forces, dtype=float)
        self.results = {}

    def calculate(self, atoms=None, properties=None, system_changes=None):
        self.results = {"energy": self.energy, "free_energy": self.energy, "forces": self.forces.copy()}

    def get_potential_energy(self, atoms=None, force_consistent=False):
        return self.energy

    def get_forces(self, atoms=None):
        return self.forces.copy()


ORTHO = np.diag([6.0, 7.0, 8.0])
SKEW = np.array([[6.0, 0.0, 0.0], [1.5, 6.5, 0.0], [-0.7, 1.1, 7.0]])


def random_system(seed, cell):
    """Six atoms: a linear triatomic 0-1-2 (centre 1), and three loose atoms."""
    rng = np.random.default_rng(seed)
    start = rng.uniform(1.0, 3.0, 3)
    axis = rng.normal(size=3)
    axis /= np.linalg.norm(axis)
    positions = np.vstack([start, start + 1.1 * axis, start + 2.3 * axis, rng.uniform(0.5, 5.0, (3, 3))])
    masses = rng.uniform(1.0, 20.0, 6)
    return positions, masses, rng


def ours_and_ase(positions, masses, cell):
    periodic = cell is not None
    kw = dict(cell=cell, pbc=periodic) if periodic else {}
    theirs = ase.Atoms("H6", positions=positions, **kw)
    theirs.set_masses(masses)
    mine = z.Atoms(["H"] * 6, positions=positions, cell=cell, pbc=periodic)
    mine.set_masses(masses)
    return mine, theirs


# (name, our constructor, ASE constructor for the given atoms, which families to compare)
def constraint_cases():
    mode = np.random.default_rng(99).normal(size=(6, 3))
    return [
        ("FixAtoms", lambda a: z.FixAtoms([0, 3]), lambda a: ac.FixAtoms([0, 3]), "pfm"),
        ("FixCartesian", lambda a: z.FixCartesian(4, [True, False, True]),
         lambda a: ac.FixCartesian(4, [True, False, True]), "pfm"),
        ("FixedLine", lambda a: z.FixedLine([3], [1.0, 2.0, -0.5]), lambda a: ac.FixedLine(3, [1.0, 2.0, -0.5]), "pfm"),
        ("FixedPlane", lambda a: z.FixedPlane([5], [0.3, -1.0, 2.0]),
         lambda a: ac.FixedPlane(5, [0.3, -1.0, 2.0]), "pfm"),
        ("FixedMode", lambda a: z.FixedMode(mode), lambda a: ac.FixedMode(mode), "pfm"),
        # ASE 3.22 projects momenta like forces, which leaves a centre-of-mass velocity; ours
        # removes it (checked in test_centres_of_mass_are_kept).
        ("FixCom", lambda a: z.FixCom(), lambda a: ac.FixCom(), "pf"),
        # ASE 3.22 has no FixSubsetCom; over all atoms it is ASE's FixCom.
        ("FixSubsetCom", lambda a: z.FixSubsetCom(range(6)), lambda a: ac.FixCom(), "pf"),
        ("FixBondLengths", lambda a: z.FixBondLengths([(3, 4), (4, 5)]),
         lambda a: ac.FixBondLengths([(3, 4), (4, 5)]), "pfm"),
        ("FixBondLength", lambda a: z.FixBondLength(3, 5), lambda a: ac.FixBondLength(3, 5), "pfm"),
        ("FixLinearTriatomic", lambda a: z.FixLinearTriatomic([(0, 1, 2)]),
         lambda a: ac.FixLinearTriatomic([(0, 1, 2)]), "pfm"),
        ("Hookean", lambda a: z.Hookean(3, 5, 2.5, rt=0.4), lambda a: ac.Hookean(3, 5, 2.5, rt=0.4), "pfme"),
        # ASE adds the external force to momenta as well; the force acts on accelerations only.
        ("ExternalForce", lambda a: z.ExternalForce(3, 5, 0.7), lambda a: ac.ExternalForce(3, 5, 0.7), "pfe"),
        # Needs a cell; in a skewed cell our force projection keeps the masked fractional
        # coordinates and ASE's does not (see below).
        ("FixScaled", lambda a: z.FixScaled([2], [True, False, True]),
         lambda a: ac.FixScaled(a.cell, 2, [True, False, True]), "pfm", "orthorhombic"),
    ]


# RATTLE on forces and momenta stops when the correction falls below a tolerance on a quantity that carries
# units; ASE iterates in eV and Å, we in Hartree and Bohr, so the two stop a few sweeps apart.
ITERATIVE_TOLERANCE = {"FixBondLengths": 1e-9, "FixBondLength": 1e-9}


@pytest.mark.parametrize("cell", [None, ORTHO, SKEW], ids=["molecule", "orthorhombic", "skewed"])
@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("case", constraint_cases(), ids=lambda c: c[0])
def test_native_constraints_match_ase(case, seed, cell):
    name, make_ours, make_theirs, families = case[:4]
    if len(case) > 4 and not (cell is ORTHO):
        pytest.skip(f"{name} is compared in an orthorhombic cell only")
    positions, masses, rng = random_system(seed, cell)
    mine, theirs = ours_and_ase(positions, masses, cell)
    c_ours, c_theirs = make_ours(mine), make_theirs(theirs)
    mine.set_constraint(c_ours)

    if "p" in families:
        proposed = positions + rng.normal(scale=0.02, size=(6, 3))
        expected = proposed.copy()
        c_theirs.adjust_positions(theirs, expected)
        mine.set_positions(proposed)
        np.testing.assert_allclose(mine.get_positions(), expected, rtol=0, atol=1e-12)
        # Back to the common geometry for the force and momentum families.
        theirs.set_positions(mine.get_positions())

    forces = rng.normal(size=(6, 3))
    energy = 1.25
    mine.calc = FixedResults(energy, forces)
    if "f" in families:
        expected = forces.copy()
        c_theirs.adjust_forces(theirs, expected)
        np.testing.assert_allclose(mine.get_forces(), expected, rtol=0, atol=ITERATIVE_TOLERANCE.get(name, 1e-12))
    if "e" in families:
        expected = energy + c_theirs.adjust_potential_energy(theirs)
        assert mine.get_potential_energy() == pytest.approx(expected, abs=1e-12)
    if "m" in families:
        momenta = rng.normal(size=(6, 3))
        expected = momenta.copy()
        c_theirs.adjust_momenta(theirs, expected)
        mine.set_momenta(momenta)
        np.testing.assert_allclose(mine.get_momenta(), expected, rtol=0, atol=ITERATIVE_TOLERANCE.get(name, 1e-12))


def test_fix_scaled_forces_keep_masked_fractions_in_a_skewed_cell():
    # ASE's projection lets a step along the force change a masked fractional coordinate in a
    # skewed cell; ours must not.
    positions, masses, rng = random_system(6, SKEW)
    mine, theirs = ours_and_ase(positions, masses, SKEW)
    mine.set_constraint(z.FixScaled([1], [True, False, False]))
    forces = rng.normal(size=(6, 3))
    mine.calc = FixedResults(0.0, forces)
    projected = mine.get_forces()
    inverse = np.linalg.inv(SKEW)
    assert abs((projected[1] @ inverse)[0]) < 1e-14
    theirs_projected = forces.copy()
    ac.FixScaled(theirs.cell, 1, [True, False, False]).adjust_forces(theirs, theirs_projected)
    assert abs((theirs_projected[1] @ inverse)[0]) > 1e-3


def test_rattle_keeps_bond_lengths_over_random_steps():
    positions, masses, rng = random_system(7, SKEW)
    atoms = z.Atoms(["H"] * 6, positions=positions, cell=SKEW, pbc=True)
    atoms.set_masses(masses)
    pairs = [(3, 4), (4, 5), (5, 3)]
    atoms.set_constraint([z.FixBondLengths(pairs), z.FixLinearTriatomic([(0, 1, 2)])])
    reference = [atoms.get_distance(i, j, mic=True) for i, j in pairs]
    outer = atoms.get_distance(0, 2)
    for _ in range(100):
        atoms.set_positions(atoms.get_positions() + rng.normal(scale=0.03, size=(6, 3)))
        now = [atoms.get_distance(i, j, mic=True) for i, j in pairs]
        np.testing.assert_allclose(now, reference, rtol=0, atol=1e-9)
        r = atoms.get_positions()
        assert atoms.get_distance(0, 2) == pytest.approx(outer, abs=1e-9)
        fraction = 1.1 / 2.3
        np.testing.assert_allclose(r[1], r[0] + fraction * (r[2] - r[0]), rtol=0, atol=1e-9)


def test_centres_of_mass_are_kept():
    positions, masses, rng = random_system(8, None)
    atoms = z.Atoms(["H"] * 6, positions=positions)
    atoms.set_masses(masses)
    atoms.set_constraint(z.FixCom())
    centre = atoms.get_center_of_mass()
    for _ in range(20):
        atoms.set_positions(atoms.get_positions() + rng.normal(scale=0.1, size=(6, 3)))
        np.testing.assert_allclose(atoms.get_center_of_mass(), centre, rtol=0, atol=1e-12)
    atoms.set_momenta(rng.normal(size=(6, 3)))
    np.testing.assert_allclose(atoms.get_momenta().sum(axis=0), 0.0, rtol=0, atol=1e-13)
    subset = [1, 2, 5]
    atoms.set_constraint(z.FixSubsetCom(subset))
    atoms.set_momenta(rng.normal(size=(6, 3)))
    np.testing.assert_allclose(atoms.get_momenta()[subset].sum(axis=0), 0.0, rtol=0, atol=1e-13)
    m = masses[subset]
    before = m @ atoms.get_positions()[subset] / m.sum()
    for _ in range(20):
        atoms.set_positions(atoms.get_positions() + rng.normal(scale=0.1, size=(6, 3)))
        np.testing.assert_allclose(m @ atoms.get_positions()[subset] / m.sum(), before, rtol=0, atol=1e-12)


@pytest.mark.parametrize("make", [lambda: z.Hookean(0, 2, 3.0, rt=0.5), lambda: z.ExternalForce(2, 0, -0.4)],
                         ids=["Hookean", "ExternalForce"])
def test_potential_energy_and_forces_agree_by_finite_differences(make):
    positions, masses, rng = random_system(9, None)
    atoms = z.Atoms(["H"] * 6, positions=positions)
    atoms.set_constraint(make())
    atoms.calc = FixedResults(0.0, np.zeros((6, 3)))
    forces = atoms.get_forces()
    h = 1e-5
    for i in (0, 2):
        for k in range(3):
            energies = []
            for sign in (1, -1):
                shifted = positions.copy()
                shifted[i, k] += sign * h
                probe = z.Atoms(["H"] * 6, positions=shifted)
                probe.set_constraint(make())
                probe.calc = FixedResults(0.0, np.zeros((6, 3)))
                energies.append(probe.get_potential_energy())
            assert forces[i, k] == pytest.approx(-(energies[0] - energies[1]) / (2 * h), abs=1e-8)


# ---- descriptions and texts ------------------------------------------------------------------

DESCRIPTIONS = [
    (z.FixAtoms(), "FixAtoms(indices=[])", {"kind": "fix_atoms", "indices": []}),
    (z.FixAtoms(indices=[3, 1, 3]), "FixAtoms(indices=[3, 1, 3])", {"kind": "fix_atoms", "indices": [3, 1, 3]}),
    (z.FixAtoms(mask=[False, True, True]), "FixAtoms(indices=[1, 2])", {"kind": "fix_atoms", "indices": [1, 2]}),
    (z.FixCom(), "FixCom()", {"kind": "fix_com"}),
    (z.FixSubsetCom([[0, 1], [2, 3]]), "FixSubsetCom(indices=[0, 1, 2, 3])",
     {"kind": "fix_subset_com", "indices": [0, 1, 2, 3]}),
    (z.FixSubsetCom(5), "FixSubsetCom(indices=[5])", {"kind": "fix_subset_com", "indices": [5]}),
    (z.FixCartesian([0, 3], mask=[1, 0, 1]), "FixCartesian(indices=[0, 3], [true, false, true])",
     {"kind": "fix_cartesian", "indices": [0, 3], "mask": [True, False, True]}),
    (z.FixCartesian(0), "FixCartesian(indices=[0], [true, true, true])",
     {"kind": "fix_cartesian", "indices": [0], "mask": [True, True, True]}),
    (z.FixScaled(0, cell="anything"), "FixScaled(indices=[0], [true, true, true])",
     {"kind": "fix_scaled", "indices": [0], "mask": [True, True, True]}),
    (z.FixedPlane([2], [0, 0, 1]), "FixedPlane(indices=[2], [0.0, 0.0, 1.0])",
     {"kind": "fixed_plane", "indices": [2], "normal": [0.0, 0.0, 1.0]}),
    (z.FixedPlane([0], [[0, 0, 2]]), "FixedPlane(indices=[0], [0.0, 0.0, 2.0])",
     {"kind": "fixed_plane", "indices": [0], "normal": [0.0, 0.0, 2.0]}),
    (z.FixedLine([0], [1e-5, 0, 2e16]), "FixedLine(indices=[0], [1e-5, 0.0, 2e16])",
     {"kind": "fixed_line", "indices": [0], "direction": [1e-5, 0.0, 2e16]}),
    (z.FixedMode([1, 0, 0, 0, 0, 0]), "FixedMode(natoms=2)",
     {"kind": "fixed_mode", "mode": [[1.0, 0.0, 0.0], [0.0, 0.0, 0.0]]}),
    (z.FixBondLength(2, 5), "FixBondLength(2, 5)", {"kind": "fix_bond_length", "a": 2, "b": 5, "length_angstrom": None}),
    (z.FixBondLengths([(0, 1), (2, 3)]), "FixBondLengths(pairs=[(0, 1), (2, 3)])",
     {"kind": "fix_bond_lengths", "pairs": [(0, 1), (2, 3)]}),
    (z.FixLinearTriatomic([0, 1, 2, 3, 4, 5]), "FixLinearTriatomic(triples=[[0, 1, 2], [3, 4, 5]])",
     {"kind": "fix_linear_triatomic", "triples": [[0, 1, 2], [3, 4, 5]]}),
    (z.Hookean(0, 1, 5.0, rt=1.2), "Hookean(0, 1)",
     {"kind": "hookean", "a": 0, "b": 1, "threshold_angstrom": 1.2, "spring_ev_per_angstrom2": 5.0}),
    (z.ExternalForce(0, 1, 1.0), "ExternalForce(0, 1, 1)",
     {"kind": "external_force", "a": 0, "b": 1, "force_ev_per_angstrom": 1.0}),
    (z.ExternalForce(0, 1, 1e-7), "ExternalForce(0, 1, 0.0000001)",
     {"kind": "external_force", "a": 0, "b": 1, "force_ev_per_angstrom": 1e-7}),
    (z.ExternalForce(0, 1, float("nan")), "ExternalForce(0, 1, NaN)", None),
    (z.Hookean(0, 1, -5.0), "Hookean(0, 1)", None),
]


@pytest.mark.parametrize("obj, text, spec", DESCRIPTIONS, ids=[d[1] for d in DESCRIPTIONS])
def test_repr_and_description(obj, text, spec):
    assert repr(obj) == text
    if spec is None:
        return
    got = obj.to_spec()
    assert got == spec
    assert list(got) == list(spec)  # "kind" first, then the fields in order
    assert obj.to_spec(object()) == spec
    assert json.loads(json.dumps(got)) == json.loads(json.dumps(spec))


def test_properties_are_fresh_lists():
    c = z.FixCartesian([0, 1], mask=[True, False, False])
    assert c.index == [0, 1] and c.index is not c.index
    assert c.mask == [True, False, False]
    plane = z.FixedPlane([0], [0, 0, 2])
    assert plane.dir == [0.0, 0.0, 2.0]
    b = z.FixBondLength(2, 5)
    assert (b.a1, b.a2) == (2, 5)
    assert (z.Hookean(3, 4, 1.0).a1, z.ExternalForce(3, 4, 1.0).a2) == (3, 4)
    with pytest.raises(AttributeError):
        c.index = [5]


def test_class_documentation():
    assert z.FixAtoms.__text_signature__ == "(indices=None, mask=None)"
    assert z.FixScaled.__text_signature__ == "(a, mask=None, cell=None)"
    assert z.Hookean.__text_signature__ == "(a1, a2, k, rt=None)"
    assert z.FixAtoms.to_spec.__text_signature__ == "($self, atoms=None)"
    assert z.FixAtoms.to_spec.__doc__.startswith("")
    assert z.FixedPlane.__doc__ == "Confine atoms to the plane through their current position."
    for cls in (z.FixAtoms, z.FixedMode, z.ExternalForce):
        assert cls.__module__ == "zephra._core"


def test_hookean_rest_length_from_the_atoms():
    atoms = z.Atoms(["H", "H"], positions=[[0, 0, 0], [0, 0, 1.5]])
    spring = z.Hookean(0, 1, 5.0)
    assert spring.to_spec(atoms)["threshold_angstrom"] == pytest.approx(1.5, abs=1e-15)
    atoms.set_positions([[0, 0, 0], [0, 0, 2.0]])
    assert spring.to_spec(atoms)["threshold_angstrom"] == pytest.approx(2.0, abs=1e-15)
    assert z.Hookean(0, 1, 5.0, rt=1.2).to_spec(object())["threshold_angstrom"] == 1.2
    with pytest.raises(ValueError, match=r"^Hookean with rt=None needs the atoms to compute the current distance$"):
        spring.to_spec()
    with pytest.raises(AttributeError):
        spring.to_spec(object())
    # Across a periodic boundary the rest length is the minimum-image distance.
    periodic = ase.Atoms("H2", positions=[[0, 0, 0.2], [0, 0, 2.8]], cell=[3, 3, 3], pbc=True)
    assert spring.to_spec(periodic)["threshold_angstrom"] == pytest.approx(0.4, abs=1e-12)
    ours = z.Atoms(["H", "H"], positions=[[0, 0, 0.2], [0, 0, 2.8]], cell=np.diag([3.0, 3, 3]), pbc=True)
    assert spring.to_spec(ours)["threshold_angstrom"] == pytest.approx(0.4, abs=1e-12)


ERRORS = [
    (lambda: z.FixAtoms(indices=[0], mask=[True]), ValueError, 'Use only one of "indices" and "mask".'),
    (lambda: z.FixAtoms(indices=5), TypeError, None),
    (lambda: z.FixAtoms(indices="01"), TypeError, None),
    (lambda: z.FixAtoms(indices=[-1]), OverflowError, None),
    (lambda: z.FixSubsetCom([-1]), ValueError, "atom index -1 is negative; constraint indices count from 0"),
    (lambda: z.FixCartesian(-3), ValueError, "atom index -3 is negative; constraint indices count from 0"),
    (lambda: z.FixCartesian(0, mask=[True, True, True, True]), ValueError, "mask must have three components, got 4"),
    (lambda: z.FixedPlane([0], [0, 1]), ValueError, "FixedPlane direction must have three components, got 2"),
    (lambda: z.FixedLine([0], [0, 0, 0]), ValueError, "FixedLine direction must not be zero"),
    (lambda: z.FixedMode([1, 0]), ValueError, "mode must hold three components per atom, got 2 values"),
    (lambda: z.FixedMode([]), ValueError, "mode must not be all zero"),
    (lambda: z.FixedMode([0, 0, 0]), ValueError, "mode must not be all zero"),
    (lambda: z.FixBondLength(-1, 0), OverflowError, None),
    (lambda: z.FixBondLength(0.5, 1), TypeError, None),
    (lambda: z.FixBondLengths([[0, 1]]), TypeError, None),
    (lambda: z.FixBondLengths("01"), TypeError, None),
    (lambda: z.FixBondLengths([(0, 1, 2)]), ValueError, "expected tuple of length 2, but got tuple of length 3"),
    (lambda: z.FixLinearTriatomic([0, 1]), ValueError, None),
    (lambda: z.FixLinearTriatomic([0, -1, 2]), ValueError, "atom index -1 is negative; constraint indices count from 0"),
    (lambda: z.Hookean(0, 1, "stiff"), TypeError, None),
    (lambda: z.FixCom(1), TypeError, None),
]


@pytest.mark.parametrize("make, error, message", ERRORS)
def test_construction_errors(make, error, message):
    with pytest.raises(error) as raised:
        make()
    if message is not None:
        assert str(raised.value) == message


def test_accepted_odd_inputs():
    assert z.FixBondLength(3, 3).to_spec()["b"] == 3
    assert z.FixBondLengths([]).to_spec()["pairs"] == []
    assert z.FixedPlane([0], [float("nan"), 0, 1]).dir[1] == 0.0
    assert z.FixLinearTriatomic([[0, 1, 2], [3, 4, 5]]).to_spec() == z.FixLinearTriatomic([0, 1, 2, 3, 4, 5]).to_spec()


# ---- attaching -------------------------------------------------------------------------------

ATTACH_ERRORS = [
    (z.FixAtoms([7, 5]), "invalid input: fixed atom index 5 out of bounds for 4 atoms"),
    (z.FixBondLength(2, 2), "invalid input: fixed bond requires two distinct atom indices"),
    (z.FixBondLength(0, 9), "invalid input: fixed bond indices (0, 9) out of bounds for 4 atoms"),
    (z.FixedPlane([9], [0, 0, 1]), "invalid input: fixed-plane atom index 9 out of bounds for 4 atoms"),
    (z.FixedMode(np.ones((3, 3))), "invalid input: FixedMode length 3 does not match atom count 4"),
    (z.Hookean(0, 1, -5.0, rt=1.0), "invalid input: Hookean threshold and spring must be non-negative"),
    (z.ExternalForce(0, 5, 1.0), "invalid input: external force indices (0, 5) out of bounds for 4 atoms"),
    (z.FixLinearTriatomic([0, 1, 1]), "invalid input: linear triatomic triples require three distinct atom indices"),
    (z.FixLinearTriatomic([0, 1, 4]), "invalid input: linear triatomic index 4 out of bounds for 4 atoms"),
    (z.FixSubsetCom([4]), "invalid input: FixSubsetCom: index 4 out of bounds for 4 atoms"),
]


def four_atoms():
    return z.Atoms(["H"] * 4, positions=[[0, 0, 0], [1, 0, 0], [2, 0, 0], [3, 0, 0]])


@pytest.mark.parametrize("constraint, message", ATTACH_ERRORS, ids=[e[1] for e in ATTACH_ERRORS])
def test_attaching_is_all_or_nothing(constraint, message):
    atoms = four_atoms()
    first = z.FixAtoms([0])
    atoms.set_constraint(first)
    with pytest.raises(ValueError) as raised:
        atoms.set_constraint([z.FixCom(), constraint])
    assert str(raised.value) == message
    assert atoms.constraints == [first]
    atoms.set_positions(np.ones((4, 3)))
    assert atoms.get_positions()[0].tolist() == [0.0, 0.0, 0.0]


def test_bad_descriptions_are_refused_with_the_readers_message():
    class Raw:
        def __init__(self, spec):
            self.spec = spec

        def to_spec(self, atoms=None):
            return self.spec

    atoms = four_atoms()
    cases = [
        ({"kind": "fix_atoms"}, "bad constraint spec: missing field `indices`"),
        ({"kind": "fix_bond"}, "bad constraint spec: unknown variant `fix_bond`, expected one of `fix_atoms`, "
         "`fix_bond_length`, `fix_bond_lengths`, `fix_linear_triatomic`, `hookean`, `fix_com`, `fix_subset_com`, "
         "`fix_cartesian`, `fix_scaled`, `fixed_plane`, `fixed_line`, `fixed_mode`, `external_force` at line 1 column 19"),
        ({"kind": "fix_cartesian", "indices": [0], "mask": [1, 0, 1]},
         "bad constraint spec: invalid type: integer `1`, expected a boolean"),
        ({"kind": "fix_atoms", "indices": [0, -1]}, "bad constraint spec: invalid value: integer `-1`, expected usize"),
    ]
    for spec, message in cases:
        with pytest.raises(ValueError) as raised:
            atoms.set_constraint(Raw(spec))
        assert str(raised.value) == message
    with pytest.raises(AttributeError):
        atoms.set_constraint("abc")
    assert atoms.constraints == []


# ---- slicing -----------------------------------------------------------------------------------

def sliced(constraints, key, n=6):
    atoms = z.Atoms(["H"] * n, positions=np.arange(3 * n, dtype=float).reshape(n, 3))
    atoms.set_constraint(constraints)
    return atoms[key]


SLICES = [
    ([z.FixAtoms([0, 1])], slice(None, None, -1), ["FixAtoms(indices=[5, 4])"]),
    ([z.FixAtoms([4, 0, 2])], slice(0, 3), ["FixAtoms(indices=[0, 2])"]),
    ([z.FixBondLength(0, 1)], slice(1, None), []),
    ([z.FixBondLength(2, 4)], slice(2, None), ["FixBondLength(0, 2)"]),
    ([z.FixBondLengths([(0, 1), (2, 3), (3, 5)])], slice(2, None), ["FixBondLengths(pairs=[(0, 1), (1, 3)])"]),
    ([z.FixLinearTriatomic([(0, 1, 2), (3, 4, 5)])], slice(1, None), ["FixLinearTriatomic(triples=[[2, 3, 4]])"]),
    ([z.Hookean(1, 3, 2.0, rt=0.5)], slice(1, 4), ["Hookean(0, 2)"]),
    ([z.ExternalForce(5, 4, 0.5)], slice(None, None, -1), ["ExternalForce(0, 1, 0.5)"]),
    ([z.FixCom()], slice(0, 0), ["FixCom()"]),
    ([z.FixSubsetCom([1, 2]), z.FixCartesian([2, 5], [True, False, False])], slice(2, None),
     ["FixSubsetCom(indices=[0])", "FixCartesian(indices=[0, 3], [true, false, false])"]),
    ([z.FixScaled([3], [False, True, False]), z.FixedPlane([0], [0, 0, 1]), z.FixedLine([1, 3], [1, 0, 0])], 3,
     ["FixScaled(indices=[0], [false, true, false])", "FixedLine(indices=[0], [1.0, 0.0, 0.0])"]),
    ([z.FixAtoms([5])], -1, ["FixAtoms(indices=[0])"]),
]


@pytest.mark.parametrize("constraints, key, texts", SLICES, ids=[repr(s[1]) for s in SLICES])
def test_slicing_renumbers_constraints(constraints, key, texts):
    before = [repr(c) for c in constraints]
    subset = sliced(constraints, key)
    assert [repr(c) for c in subset.constraints] == texts
    assert [repr(c) for c in constraints] == before


def test_slicing_refuses_what_cannot_be_sliced():
    with pytest.raises(NotImplementedError, match=r"^cannot slice unsupported constraint FixedMode$"):
        sliced([z.FixedMode(np.ones((6, 3)))], 0)
    with pytest.raises(IndexError, match=r"^index -7 out of range for 6 atoms$"):
        sliced([], -7)
    with pytest.raises(TypeError):
        sliced([], [0, 1])


def test_sliced_constraints_act_on_the_subset():
    atoms = z.Atoms(["H"] * 4, positions=[[0, 0, 0], [1, 0, 0], [2, 0, 0], [3, 0, 0]])
    atoms.set_constraint(z.FixAtoms([3]))
    tail = atoms[2:]
    tail.set_positions(np.zeros((2, 3)))
    assert tail.get_positions()[1].tolist() == [3.0, 0.0, 0.0]
    assert tail.get_positions()[0].tolist() == [0.0, 0.0, 0.0]


@pytest.mark.parametrize("seed", [1, 2])
def test_linear_triatomic_dynamics_forces_match_ase(seed):
    positions, masses, rng = random_system(seed, None)
    mine, theirs = ours_and_ase(positions, masses, None)
    mine.set_constraint(z.FixLinearTriatomic([(0, 1, 2)]))
    c_theirs = ac.FixLinearTriatomic([(0, 1, 2)])
    forces = rng.normal(size=(6, 3))
    mine.calc = FixedResults(0.0, forces)
    expected = forces.copy()
    c_theirs.adjust_positions(theirs, theirs.get_positions())  # fixes ASE's coefficients
    c_theirs.redistribute_forces_md(theirs, expected)
    got = mine.get_forces(md=True)
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-12)
    assert got[1].tolist() == [0.0, 0.0, 0.0]


def test_repeating_atoms_repeats_fixed_atoms_over_the_images():
    atoms = z.Atoms(["H"] * 3, positions=np.arange(9.0).reshape(3, 3), cell=np.eye(3) * 5, pbc=True)
    atoms.set_constraint(z.FixAtoms([0, 2]))
    bigger = atoms.repeat((2, 1, 1))
    assert [repr(c) for c in bigger.constraints] == ["FixAtoms(indices=[0, 2, 3, 5])"]
    before = bigger.get_positions()
    bigger.set_positions(np.zeros((6, 3)))
    np.testing.assert_array_equal(bigger.get_positions()[[0, 2, 3, 5]], before[[0, 2, 3, 5]])
