"""The Atoms and ArraysDict classes: construction, conversions, container protocol, accessors,
geometry against ASE, the calculator bridge, constraints, copy and borrow rules."""

import gc
import math
import weakref

import ase
import numpy as np
import pytest

from zephra import _core
from zephra._core import Atoms

TOL = 1e-10


def water(cell=None, pbc=None):
    return Atoms(["O", "H", "H"], positions=[[0.0, 0.0, 0.1], [0.0, 0.76, -0.48], [0.0, -0.76, -0.48]],
                 cell=cell, pbc=pbc)


# ---- construction ---------------------------------------------------------------------------

@pytest.mark.parametrize("symbols,expected", [
    ("H2O", ["H", "H", "O"]),
    ("CO", ["C", "O"]),
    ("Co", ["Co"]),
    ("Ca(OH)2", ["Ca", "O", "H", "O", "H"]),
    ("X", ["X"]),
    ("X2", ["X", "X"]),
    (8, ["O"]),
    (0, ["X"]),
    (True, ["H"]),
    (np.int64(26), ["Fe"]),
    (np.array(6), ["C"]),
    (["H", 8, "X", 0], ["H", "O", "X", "X"]),
    (("Fe", np.int32(1)), ["Fe", "H"]),
    ([], []),
    (None, []),
])
def test_symbols_forms(symbols, expected):
    a = Atoms(symbols)
    assert a.get_chemical_symbols() == expected
    assert len(a) == len(expected)
    assert a.get_positions().shape == (len(expected), 3)
    assert not a.get_positions().any()


@pytest.mark.parametrize("symbols,exc,text", [
    ("fe", ValueError, "cannot parse formula fe: "),
    ("Xx", ValueError, "cannot parse formula Xx: Unknown element: Xx"),
    ("H18446744073709551616", ValueError,
     "cannot parse formula H18446744073709551616: invalid input: formula 'H18446744073709551616' cannot be "
     "expanded into an integer atom sequence"),
    (119, ValueError, "unknown atomic number 119"),
    (300, ValueError, "unknown atomic number 300"),
    (-1, TypeError, "symbols must be a formula string, number, or sequence"),
    (1.5, TypeError, "symbols must be a formula string, number, or sequence"),
    ({"H": 1}, TypeError, "symbols must be a formula string, number, or sequence"),
    (np.array(["H", "O"]), TypeError, "symbols must be a formula string, number, or sequence"),
    (["H2O"], ValueError, "unknown chemical symbol H2O"),
    (["fe"], ValueError, "unknown chemical symbol fe"),
    ([1.0], ValueError, "cannot interpret symbol 1.0"),
    ([119], ValueError, "unknown atomic number 119"),
])
def test_symbols_refused(symbols, exc, text):
    with pytest.raises(exc) as info:
        Atoms(symbols)
    assert str(info.value).startswith(text)


@pytest.mark.parametrize("positions", [
    np.array([[0, 0, 0], [0, 0, 0.74]]),
    [[0, 0, 0], [0, 0, 0.74]],
    [0, 0, 0, 0, 0, 0.74],
    ((0, 0, 0), [0, 0, 0.74]),
    np.asfortranarray(np.array([[0, 0, 0], [0, 0, 0.74]])),
    np.array([[0, 0, 0], [0, 0, 74]], dtype=np.int32) / 100,
])
def test_positions_forms(positions):
    a = Atoms(["H", "H"], positions=positions)
    np.testing.assert_allclose(a.get_positions(), [[0, 0, 0], [0, 0, 0.74]], rtol=0, atol=1e-15)


@pytest.mark.parametrize("positions,exc,text", [
    ([0, 0, 0, 0, 0], ValueError, "positions must have shape (2, 3), got 5 values"),
    ([[0, 0], [0, 0], [0, 0]], ValueError, "positions must have shape (2, 3), got shape (3, 2)"),
    ([[0, 0, 0, 0], [0, 0]], ValueError, "positions must have shape (2, 3), got a ragged array"),
    ([[0, 0, 0, 0, 0, 0]], ValueError, "positions must have shape (2, 3), got shape (1, 6)"),
    ("abcdef", TypeError, "expected a float array-like"),
    ([[0, 0, 0], [0, 0, "x"]], TypeError, "expected a float array-like"),
    ({1: 2}, TypeError, "expected a float array-like"),
    (np.zeros((2, 3), dtype=complex), TypeError, "expected a float array-like"),
])
def test_positions_refused(positions, exc, text):
    with pytest.raises(exc) as info:
        Atoms(["H", "H"], positions=positions)
    assert str(info.value) == text


def test_self_containing_positions_end_in_an_exception():
    nested = []
    nested.append(nested)
    with pytest.raises(ValueError, match="nested deeper"):
        Atoms(["H"], positions=nested)


@pytest.mark.parametrize("cell,expected", [
    ([3, 4, 5], np.diag([3.0, 4.0, 5.0])),
    ([[1, 2, 3], [4, 5, 6], [7, 8, 10]], [[1, 2, 3], [4, 5, 6], [7, 8, 10]]),
    (np.arange(9.0) + 1, np.arange(9.0).reshape(3, 3) + 1),
    (np.eye(3) * 2, np.eye(3) * 2),
])
def test_cell_forms(cell, expected):
    np.testing.assert_allclose(Atoms(["H"], cell=cell).get_cell(), expected, rtol=1e-15)


@pytest.mark.parametrize("cell,text", [
    ([[1, 0, 0], [0, 1], [0, 0, 1]], "cell must be 3 lengths or a 3x3 matrix, got bad row length 2"),
    ([[1, 0, 0, 0], [0, 1], [0, 0, 1]], "cell must be 3 lengths or a 3x3 matrix, got bad row length 4"),
    ([1, 2, 3, 4], "cell must be 3 lengths or a 3x3 matrix, got 4 values"),
    ([[1, 2, 3], [4, 5, 6, 7, 8, 9]], "cell must be 3 lengths or a 3x3 matrix, got 9 values"),
    (np.zeros((9, 1)), "cell must be 3 lengths or a 3x3 matrix, got 9 values"),
])
def test_cell_refused(cell, text):
    with pytest.raises(ValueError) as info:
        Atoms(["H"], cell=cell)
    assert str(info.value) == text


@pytest.mark.parametrize("pbc,expected", [
    (True, [True, True, True]),
    (np.bool_(False), [False, False, False]),
    (np.array([True, False, True]), [True, False, True]),
    ([1, 0, "x"], [True, False, True]),
    ("TTF", [True, True, True]),
])
def test_pbc_forms(pbc, expected):
    assert Atoms(["H"], pbc=pbc).get_pbc().tolist() == expected


@pytest.mark.parametrize("pbc,exc,text", [
    ((True, False), ValueError, "pbc must be a single bool or 3 bools, got 2"),
    (np.array(True), TypeError, "pbc must be a bool or a sequence of 3 bools"),
    (1, TypeError, "pbc must be a bool or a sequence of 3 bools"),
])
def test_pbc_refused(pbc, exc, text):
    with pytest.raises(exc) as info:
        Atoms(["H"], pbc=pbc)
    assert str(info.value) == text


def test_dummy_atoms_and_charges():
    a = Atoms(["X", "H"], charge=-1.5, unpaired=2)
    assert a.get_chemical_symbols() == ["X", "H"]
    assert a.numbers.tolist() == [0, 1]
    assert a.get_masses()[0] == 1.0
    assert abs(a.get_masses()[1] - 1.008) < 1e-3
    empty = Atoms()
    assert len(empty) == 0 and repr(empty) == "Atoms(n=0)" and not empty


# ---- container protocol -----------------------------------------------------------------------

def test_indexing_and_slicing():
    a = Atoms(["H", "He", "Li", "Be"], positions=np.arange(12.0).reshape(4, 3))
    assert a[-1].get_chemical_symbols() == ["Be"]
    assert a[::-1].get_chemical_symbols() == ["Be", "Li", "He", "H"]
    assert len(a[5:2]) == 0
    np.testing.assert_allclose(a[1:3].get_positions(), np.arange(3.0, 9.0).reshape(2, 3))
    assert [x.get_chemical_symbols()[0] for x in a] == ["H", "He", "Li", "Be"]
    assert (a[0] in a) is False


@pytest.mark.parametrize("key,exc,text", [
    (4, IndexError, "index 4 out of range for 4 atoms"),
    (-5, IndexError, "index -5 out of range for 4 atoms"),
    (1.0, TypeError, "indices must be integers or slices, not float"),
    ([0, 1], TypeError, "indices must be integers or slices, not list"),
    (2 ** 70, TypeError, "indices must be integers or slices, not int"),
])
def test_indexing_refused(key, exc, text):
    a = Atoms(["H", "He", "Li", "Be"])
    with pytest.raises(exc) as info:
        a[key]
    assert str(info.value) == text


def test_new_objects_share_nothing():
    class Sub(Atoms):
        pass

    a = Sub(["H", "H"], cell=[5, 5, 5], pbc=True)
    a.info["k"] = 1
    a.calc = object()
    for b in (a[0:2], a.repeat(2), a * 1, a[0]):
        assert type(b) is Atoms
        assert b.info == {} and b.calc is None


def test_iadd():
    a = water()
    b = Atoms(["N"], positions=[[1, 2, 3]])
    b.set_tags([7])
    a.info["x"] = 1
    same = a
    a += b
    assert a is same and len(a) == 4 and len(b) == 1
    assert a.get_chemical_symbols() == ["O", "H", "H", "N"]
    assert a.get_tags().tolist() == [0, 0, 0, 7]
    assert a.info == {"x": 1}
    with pytest.raises(TypeError):
        a += 5


def test_repeat_ordering_matches_ase():
    cell = [[4.0, 0.1, 0.0], [0.2, 5.0, 0.0], [0.0, 0.3, 6.0]]
    pos = [[0.1, 0.2, 0.3], [1.0, 1.5, 2.0]]
    z = Atoms(["H", "O"], positions=pos, cell=cell, pbc=True, charge=1.0, unpaired=1)
    e = ase.Atoms("HO", positions=pos, cell=cell, pbc=True)
    for rep in [2, (2, 1, 3), [1, 2, 1]]:
        zr, er = z.repeat(rep), e.repeat(rep)
        assert zr.get_chemical_symbols() == er.get_chemical_symbols()
        np.testing.assert_allclose(zr.get_positions(), er.get_positions(), rtol=0, atol=TOL)
        np.testing.assert_allclose(zr.get_cell(), er.get_cell()[:], rtol=0, atol=TOL)
    np.testing.assert_allclose((z * (2, 1, 3)).get_positions(), z.repeat((2, 1, 3)).get_positions())


@pytest.mark.parametrize("rep,has_cell,exc,text", [
    (0, True, ValueError, "invalid input: repeat repetitions must be positive"),
    (1, False, ValueError, "invalid input: repeat requires a cell"),
    ([1, 2], True, ValueError, "rep must be an int or a triple, got [1, 2]"),
    (-1, True, TypeError, "'int' object cannot be converted to 'Sequence'"),
    ((2 ** 40, 2 ** 40, 2 ** 40), True, ValueError, "invalid input: repeat atom count overflows usize"),
])
def test_repeat_refused(rep, has_cell, exc, text):
    a = Atoms(["H", "H"], cell=[3, 3, 3] if has_cell else None)
    with pytest.raises(exc) as info:
        a.repeat(rep)
    assert str(info.value) == text


def test_operators_refuse_other_operands():
    a = Atoms(["H"], cell=[1, 1, 1])
    with pytest.raises(TypeError):
        2 * a
    with pytest.raises(TypeError):
        a * "x"


# ---- accessors ---------------------------------------------------------------------------------

def test_fresh_object_defaults():
    a = Atoms("H2")
    assert a.get_velocities() is None and a.get_momenta() is None
    assert a.get_tags().dtype == np.int64 and a.get_tags().tolist() == [0, 0]
    assert a.get_initial_charges().tolist() == [0.0, 0.0]
    assert a.get_cell().tolist() == [[0.0] * 3] * 3
    assert a.get_pbc().dtype == bool and a.get_pbc().tolist() == [False] * 3
    assert a.get_initial_magnetic_moments().tolist() == [0.0, 0.0]


def test_round_trips():
    a = water(cell=[5, 6, 7])
    p = np.random.default_rng(1).normal(size=(3, 3))
    a.set_positions(p)
    np.testing.assert_allclose(a.get_positions(), p, rtol=1e-15, atol=1e-15)
    a.set_velocities(p)
    np.testing.assert_allclose(a.get_velocities(), p, rtol=1e-14)
    m = a.get_masses()
    a.set_momenta(p * m[:, None])
    np.testing.assert_allclose(a.get_momenta(), p * m[:, None], rtol=1e-14)
    a.set_masses([[1.0], [2.0], [3.0]])
    assert a.get_masses().tolist() == [1.0, 2.0, 3.0]
    a.set_initial_magnetic_moments([1, 0, -1])
    assert a.get_initial_magnetic_moments().tolist() == [1.0, 0.0, -1.0]
    a.set_cell([10, 10, 10], pbc=True)
    assert a.get_pbc().all() and a.get_cell()[0, 0] == 10.0
    a.set_pbc([True, False, True])
    assert a.get_pbc().tolist() == [True, False, True]


@pytest.mark.parametrize("method,value,exc,text", [
    ("set_masses", [1.0, -1.0, 1.0], ValueError, "invalid input: masses must be non-negative"),
    ("set_masses", [1.0, float("inf"), 1.0], ValueError, "invalid input: masses must be finite"),
    ("set_masses", [1.0, 2.0], ValueError, "invalid input: masses length mismatch: got 2, expected 3"),
    ("set_masses", "abc", TypeError, "expected a float array-like"),
    ("set_initial_charges", [1, 2], ValueError, "invalid input: initial charges length mismatch: got 2, expected 3"),
    ("set_initial_magnetic_moments", [0, math.nan, 0], ValueError,
     "invalid input: initial magnetic moments must be finite"),
    ("set_positions", np.zeros(8), ValueError, "positions must have shape (3, 3), got 8 values"),
    ("set_velocities", np.zeros(8), ValueError, "positions must have shape (3, 3), got 8 values"),
    ("set_tags", [1.5, 0, 0], ValueError, "tags must be integers in the 32-bit range, got 1.5"),
    ("set_tags", [3e10, 0, 0], ValueError, "tags must be integers in the 32-bit range, got 30000000000"),
    ("set_tags", [math.nan, 0, 0], ValueError, "tags must be integers in the 32-bit range, got NaN"),
    ("set_tags", [1, 2], ValueError, "invalid input: tags length mismatch: got 2, expected 3"),
    ("set_tags", ["a"], TypeError, "expected a float array-like"),
    ("set_cell", [1, 2], ValueError, "cell must be 3 lengths or a 3x3 matrix, got 2 values"),
    ("set_pbc", (True,), ValueError, "pbc must be a single bool or 3 bools, got 1"),
])
def test_setters_refuse_and_change_nothing(method, value, exc, text):
    a = water(cell=[4, 4, 4])
    a.set_velocities(np.ones((3, 3)))
    before = {k: getattr(a, k)() for k in ("get_positions", "get_masses", "get_tags", "get_initial_charges",
                                             "get_initial_magnetic_moments", "get_velocities", "get_cell",
                                             "get_pbc")}
    with pytest.raises(exc) as info:
        getattr(a, method)(value)
    assert str(info.value) == text
    for k, v in before.items():
        np.testing.assert_array_equal(getattr(a, k)(), v)


def test_tags_accept_whole_numbers():
    a = water()
    a.set_tags([1.0, -2, np.int64(2147483647)])
    assert a.get_tags().tolist() == [1, -2, 2147483647]


def test_zero_mass_momenta_refused():
    a = water()
    a.set_velocities(np.ones((3, 3)))
    a.set_masses([1.0, 0.0, 1.0])
    with pytest.raises(ValueError, match="cannot set momenta with zero mass"):
        a.set_momenta(np.ones((3, 3)))
    np.testing.assert_allclose(a.get_velocities(), np.ones((3, 3)), rtol=1e-14)


def test_properties():
    a = water()
    assert a.info is a.info and a.arrays is a.arrays
    a.info["k"] = 1
    assert a.info == {"k": 1}
    s = a.symbols
    s.append("X")
    assert a.symbols == ["O", "H", "H"]
    a.constraints.append(1)
    assert a.constraints == []
    a.calc = 42
    assert a.calc == 42 and a.get_calculator() == 42
    a.set_calculator()
    assert a.calc is None
    with pytest.raises(AttributeError, match="can't delete attribute"):
        del a.calc
    with pytest.raises(AttributeError):
        a.numbers = [1, 2, 3]


# ---- geometry against ASE ---------------------------------------------------------------------

def pair(cell=None, pbc=False, positions=None):
    positions = positions if positions is not None else np.random.default_rng(7).uniform(-1, 6, size=(5, 3))
    symbols = ["C", "H", "O", "N", "H"]
    return (Atoms(symbols, positions=positions, cell=cell, pbc=pbc),
            ase.Atoms(symbols, positions=positions, cell=cell, pbc=pbc))


SKEW = [[5.0, 0.0, 0.0], [1.2, 4.5, 0.0], [0.4, -0.7, 6.1]]


@pytest.mark.parametrize("pbc", [True, [True, False, True], False])
def test_geometry_agrees_with_ase(pbc):
    z, e = pair(SKEW, pbc)
    assert z.get_chemical_formula() == e.get_chemical_formula() == "CH2NO"
    assert abs(z.get_volume() - e.get_volume()) < TOL
    np.testing.assert_allclose(z.get_scaled_positions(), e.get_scaled_positions(), rtol=0, atol=TOL)
    np.testing.assert_allclose(z.get_scaled_positions(wrap=False), e.get_scaled_positions(wrap=False), atol=TOL)
    for a0, a1 in [(0, 1), (2, 4), (3, 3)]:
        for mic in (False, True):
            assert abs(z.get_distance(a0, a1, mic=mic) - e.get_distance(a0, a1, mic=mic)) < TOL
    z.wrap()
    e.wrap()
    np.testing.assert_allclose(z.get_positions(), e.get_positions(), rtol=0, atol=TOL)


def test_slicing_agrees_with_ase():
    z, e = pair(SKEW, True)
    for key in [slice(1, 4), slice(None, None, -2), slice(-3, None), 2, -1]:
        zs = z[key]
        es = e[key] if isinstance(key, slice) else e[[key]]
        assert zs.get_chemical_symbols() == es.get_chemical_symbols()
        np.testing.assert_allclose(zs.get_positions(), es.get_positions(), rtol=0, atol=TOL)
        np.testing.assert_allclose(zs.get_cell(), es.get_cell()[:], rtol=0, atol=TOL)


def test_center_agrees_with_ase():
    for vacuum in (None, 3.0):
        for cell in (np.diag([10.0, 11.0, 12.0]), SKEW):
            z, e = pair(cell, True)
            z.center(vacuum=vacuum)
            e.center(vacuum=vacuum)
            if vacuum is None or cell is not SKEW:
                np.testing.assert_allclose(z.get_positions(), e.get_positions(), rtol=0, atol=TOL)
                np.testing.assert_allclose(z.get_cell(), e.get_cell()[:], rtol=0, atol=TOL)
    z, e = pair()
    z.center(vacuum=5.0)
    e.center(vacuum=5.0)
    np.testing.assert_allclose(z.get_positions(), e.get_positions(), rtol=0, atol=TOL)
    np.testing.assert_allclose(z.get_cell(), e.get_cell()[:], rtol=0, atol=TOL)


def test_center_without_vacuum_keeps_the_cell_of_a_planar_molecule():
    a = Atoms(["H", "H", "O"], positions=[[0, 0, 0], [1, 0, 0], [0, 1, 0]], cell=[8, 8, 8])
    a.center()
    assert a.get_volume() == pytest.approx(512.0)
    np.testing.assert_allclose(a.get_positions().min(0) + a.get_positions().max(0), [8, 8, 8])
    b = Atoms(["H"], positions=[[0.3, 0.2, 0.1]])
    b.center()
    assert b.get_cell().tolist() == [[0.0] * 3] * 3
    np.testing.assert_allclose(b.get_positions(), [[0.3, 0.2, 0.1]])


def test_center_with_vacuum_and_axes():
    a = Atoms(["H", "H"], positions=[[1, 1, 1], [4, 1, 1]])
    a.center(vacuum=5.0)
    assert a.get_cell()[0, 0] == pytest.approx(13.0)
    assert a.get_positions()[:, 0].min() == pytest.approx(5.0)
    b = Atoms(["H", "H"], positions=[[1, 1, 1], [4, 1, 1]])
    b.center(vacuum=1.0, axis=(True, False, False))
    np.testing.assert_allclose(b.get_cell(), np.diag([5.0, 0.52917721092, 0.52917721092]), atol=1e-12)
    with pytest.raises(TypeError, match="argument 'vacuum'"):
        b.center(vacuum="x")


def test_center_of_mass_agrees_with_ase():
    z, e = pair()
    z.set_masses(e.get_masses())
    np.testing.assert_allclose(z.get_center_of_mass(), e.get_center_of_mass(), rtol=0, atol=TOL)
    z.set_masses(np.zeros(5))
    assert z.get_center_of_mass().tolist() == [0.0, 0.0, 0.0]


def test_wrap_never_gives_one():
    a = Atoms(["H"], positions=[[-1e-17, 0.5, 0.5]], cell=[1, 1, 1], pbc=True)
    assert a.get_scaled_positions()[0, 0] == 0.0
    a.wrap()
    assert a.get_scaled_positions(wrap=False)[0, 0] == 0.0


@pytest.mark.parametrize("setup,call,exc,text", [
    (dict(), lambda a: a.get_volume(), ValueError, "You have 0 lattice vectors: volume not defined"),
    (dict(cell=[[1, 0, 0], [0, 0, 0], [0, 0, 1]]), lambda a: a.get_volume(), ValueError,
     "You have 2 lattice vectors: volume not defined"),
    (dict(), lambda a: a.get_scaled_positions(), ValueError, "scaled positions require a unit cell"),
    (dict(cell=[[1, 0, 0], [2, 0, 0], [0, 0, 1]]), lambda a: a.get_scaled_positions(), ValueError,
     "unit cell is singular"),
    (dict(), lambda a: a.set_scaled_positions(np.zeros(2)), ValueError,
     "positions must have shape (2, 3), got 2 values"),
    (dict(), lambda a: a.set_scaled_positions(np.zeros((2, 3))), ValueError, "scaled positions require a unit cell"),
    (dict(), lambda a: a.get_distance(0, 5), ValueError, "invalid input: atom index 5 out of bounds for 2 atoms"),
    (dict(), lambda a: a.get_distance(-1, 0), OverflowError, None),
    (dict(cell=np.zeros((3, 3)), pbc=[True, False, False]), lambda a: a.get_distance(0, 1), ValueError,
     "invalid input: periodic geometry requires a non-singular cell"),
    (dict(), lambda a: a.wrap(), ValueError, "invalid input: wrap requires a cell"),
    (dict(cell=np.zeros((3, 3))), lambda a: a.wrap(), ValueError, "invalid input: wrap requires a non-singular cell"),
    (dict(), lambda a: a.get_kinetic_energy(), RuntimeError, "Atoms object has no velocities."),
    (dict(), lambda a: a.get_temperature(), RuntimeError, "Atoms object has no velocities."),
    (dict(), lambda a: a.get_distance(0, 1, mic=1), TypeError, "argument 'mic': "),
])
def test_geometry_refusals(setup, call, exc, text):
    a = Atoms(["H", "H"], positions=[[0, 0, 0], [0, 0, 1]], **setup)
    with pytest.raises(exc) as info:
        call(a)
    if text:
        assert str(info.value).startswith(text)


def test_scaled_positions_round_trip_and_kinetic_energy():
    a = Atoms(["H", "O"], positions=[[0.5, 0.5, 0.5], [1.0, 2.0, 3.0]], cell=SKEW, pbc=True)
    s = a.get_scaled_positions()
    a.set_scaled_positions(s)
    np.testing.assert_allclose(a.get_scaled_positions(), s, atol=1e-14)
    e = ase.Atoms("HO", positions=a.get_positions(), cell=SKEW, pbc=True)
    v = np.array([[0.01, 0.02, 0.03], [-0.01, 0.0, 0.02]])
    a.set_masses(e.get_masses())
    a.set_velocities(v)
    e.set_velocities(v)
    assert a.get_kinetic_energy() == pytest.approx(e.get_kinetic_energy(), rel=1e-8)
    assert a.get_temperature() == pytest.approx(e.get_temperature(), rel=1e-8)


# ---- calculator bridge ------------------------------------------------------------------------

class Spring:
    """A harmonic well around the origin, following the ASE calculator protocol."""

    def __init__(self, k=0.5, stress=None, as_list=False):
        self.k, self.stress, self.as_list, self.results, self.calls = k, stress, as_list, {}, 0

    def calculate(self, atoms, properties=None, system_changes=None):
        self.calls += 1
        p = atoms.get_positions()  # the calculator reads the atoms while the bridge waits
        f = -self.k * p
        self.results = {"energy": 0.5 * self.k * float((p ** 2).sum()), "free_energy": 1.25,
                        "forces": f.tolist() if self.as_list else f,
                        "stress": np.array(self.stress if self.stress is not None else [1, 2, 3, 4, 5, 6.0])}


class FixFirst:
    def to_spec(self, atoms):
        return {"kind": "fix_atoms", "indices": [0]}


def test_bridge_energy_forces_stress():
    a = water()
    calc = Spring()
    a.calc = calc
    e = a.get_potential_energy()
    assert e == pytest.approx(0.5 * 0.5 * (a.get_positions() ** 2).sum(), rel=1e-15)
    assert a.get_potential_energy(apply_constraint=False) == calc.results["energy"]
    assert a.get_potential_energy(force_consistent=True) == pytest.approx(1.25)
    np.testing.assert_allclose(a.get_forces(), -0.5 * a.get_positions(), rtol=1e-14)
    raw = a.get_forces(apply_constraint=False)
    assert raw is not calc.results["forces"]
    np.testing.assert_array_equal(raw, calc.results["forces"])
    np.testing.assert_allclose(a.get_stress(), [1, 2, 3, 4, 5, 6], rtol=1e-14)
    np.testing.assert_allclose(a.get_stress(voigt=False), [[1, 6, 5], [6, 2, 4], [5, 4, 3]], rtol=1e-14)
    calc.stress = np.arange(9.0).reshape(3, 3)
    np.testing.assert_allclose(a.get_stress(voigt=False), [[0, 1, 2], [1, 4, 5], [2, 5, 8]], rtol=1e-14)
    assert a.get_total_energy() == pytest.approx(e)
    a.set_velocities(np.ones((3, 3)) * 0.01)
    assert a.get_total_energy() == pytest.approx(e + a.get_kinetic_energy())


def test_bridge_with_constraints():
    a = water()
    a.calc = Spring()
    a.set_constraint(FixFirst())
    f = a.get_forces()
    assert f[0].tolist() == [0.0, 0.0, 0.0]
    np.testing.assert_allclose(f[1:], -0.5 * a.get_positions()[1:], rtol=1e-14)
    np.testing.assert_allclose(a.get_forces(md=True), -0.5 * a.get_positions(), rtol=1e-14)
    assert a.get_forces(apply_constraint=False)[0].tolist() != [0.0, 0.0, 0.0]


@pytest.mark.parametrize("calc,call,exc,text", [
    (None, lambda a: a.get_potential_energy(), RuntimeError, "Atoms object has no calculator."),
    (None, lambda a: a.get_forces(), RuntimeError, "Atoms object has no calculator."),
    (None, lambda a: a.get_stress(), RuntimeError, "Atoms object has no calculator."),
    (None, lambda a: a.get_total_energy(), RuntimeError, "Atoms object has no calculator."),
    (42, lambda a: a.get_forces(), AttributeError, None),
    (Spring(as_list=True), lambda a: a.get_forces(), AttributeError, None),
    (Spring(stress=[1, 2, 3]), lambda a: a.get_stress(apply_constraint=False), ValueError,
     "stress must contain 6 or 9 values, got 3"),
    (Spring(), lambda a: a.get_forces(apply_constraint=1), TypeError, "argument 'apply_constraint': "),
    (Spring(), lambda a: a.get_stress(include_ideal_gas=True), ValueError,
     "ideal-gas stress requires a non-singular cell"),
])
def test_bridge_refusals(calc, call, exc, text):
    a = water()
    a.set_velocities(np.ones((3, 3)))
    a.calc = calc
    with pytest.raises(exc) as info:
        call(a)
    if text:
        assert str(info.value).startswith(text)


def test_forces_of_wrong_length():
    a = water()
    calc = Spring()
    a.calc = calc
    calc.calculate = lambda atoms, props, changes: calc.results.update(forces=np.zeros((2, 3)))
    with pytest.raises(ValueError, match=r"forces length mismatch: got 6 values for 3 atoms"):
        a.get_forces()


def test_ase_calculator_protocol_object():
    from ase.calculators.calculator import Calculator, all_changes

    class AseSpring(Calculator):
        implemented_properties = ["energy", "forces"]

        def calculate(self, atoms=None, properties=("energy",), system_changes=all_changes):
            p = atoms.get_positions()
            self.results = {"energy": float((p ** 2).sum()), "forces": -2 * p}

    a = water()
    a.calc = AseSpring()
    np.testing.assert_allclose(a.get_forces(), -2 * a.get_positions(), rtol=1e-14)


# ---- constraints and copy -----------------------------------------------------------------------

class Spec:
    def __init__(self, spec):
        self.spec = spec

    def to_spec(self, atoms):
        return self.spec


def test_set_constraint_forms_and_all_or_nothing():
    a = water()
    c = FixFirst()
    a.set_constraint(c)
    assert a.constraints == [c]
    a.set_constraint([c])
    assert a.constraints == [c]
    a.set_positions(np.ones((3, 3)))
    assert a.get_positions()[0].tolist() != [1.0, 1.0, 1.0]
    bad = Spec({"kind": "fix_atoms", "indices": [5]})
    with pytest.raises(ValueError, match="invalid input: fixed atom index 5 out of bounds for 3 atoms"):
        a.set_constraint([FixFirst(), bad])
    assert a.constraints == [c]
    with pytest.raises(ValueError, match="^bad constraint spec: "):
        a.set_constraint(Spec({"kind": "nonsense"}))
    with pytest.raises(AttributeError):
        a.set_constraint("abc")
    a.set_constraint()
    assert a.constraints == []
    a.set_positions(np.ones((3, 3)))
    assert a.get_positions()[0].tolist() == pytest.approx([1.0, 1.0, 1.0])


def test_copy():
    a = water(cell=[5, 5, 5])
    a.info["k"] = [1]
    a.calc = Spring()
    c = FixFirst()
    a.set_constraint(c)
    a.arrays["w"] = np.arange(3.0)
    b = a.copy()
    assert b.calc is None and b.constraints == [c] and b.constraints[0] is c
    assert b.info == a.info and b.info is not a.info and b.info["k"] is a.info["k"]
    b.info["new"] = 1
    assert "new" not in a.info
    b.set_constraint()
    b.set_positions(np.zeros((3, 3)))
    assert a.get_positions().any()
    assert b.arrays["w"].tolist() == [0.0, 1.0, 2.0]


def test_slicing_and_repeat_with_unsupported_constraints():
    a = water(cell=[5, 5, 5])
    a.set_constraint(Spec({"kind": "fix_atoms", "indices": [0]}))
    with pytest.raises(NotImplementedError, match="Repeat is not compatible"):
        a.repeat(0)
    with pytest.raises(NotImplementedError, match="cannot slice unsupported constraint Spec"):
        a[0]


# ---- ArraysDict ---------------------------------------------------------------------------------

def test_arrays_dict_reads_and_writes():
    a = water()
    arr = a.arrays
    assert len(arr) == 1 and list(arr.keys()) == ["tags"]
    assert arr["tags"].dtype == np.int64 and arr["tags"].tolist() == [0, 0, 0]
    arr["tags"] = [1, 2, 3]
    assert a.get_tags().tolist() == [1, 2, 3]
    arr["zeta"] = np.ones((3, 3))
    arr["alpha"] = np.array([True, False, True])
    arr["name"] = ["a", "bb", "c"]
    arr["Tags"] = np.array([1, 2, 3], dtype=np.uint8)
    assert list(arr.keys()) == ["tags", "Tags", "alpha", "name", "zeta"]
    assert arr["zeta"].shape == (3, 3) and arr["zeta"].dtype == np.float64
    assert arr["alpha"].dtype == bool and arr["name"].dtype.kind == "U"
    assert "zeta" in arr and "nope" not in arr
    assert arr.get("nope", 5) == 5 and arr.get("alpha").tolist() == [True, False, True]
    arr["zeta"] = np.array([1, 2, 3])
    assert arr["zeta"].dtype == np.int64
    del arr["zeta"]
    assert "zeta" not in arr
    assert dict(zip(arr.keys(), arr.values())).keys() == dict(arr.items()).keys()
    b = a[0:2]
    assert b.arrays["name"].tolist() == ["a", "bb"]


@pytest.mark.parametrize("name,value,exc,text", [
    ("tags", [1.0, 2.0, 3.0], TypeError, None),
    ("tags", [2 ** 31, 0, 0], OverflowError, None),
    ("tags", [1, 2], ValueError, "invalid input: tags length mismatch: got 2, expected 3"),
    ("tags", "abc", TypeError, None),
    ("tags", 5, TypeError, None),
    ("x", 1.5, ValueError, 'array "x" must be one- or two-dimensional'),
    ("x", np.zeros((3, 1, 1)), ValueError, 'array "x" must be one- or two-dimensional'),
    ("x", np.zeros(3, dtype=complex), TypeError, 'array "x" has unsupported dtype kind "c"'),
    ("positions", np.zeros((3, 3)), ValueError, "invalid input: "),
    ("a b", np.zeros(3), ValueError, "invalid input: "),
    ("x", np.zeros(2), ValueError, "invalid input: "),
    ("x", np.array([b"a", b"b", b"c"]), TypeError, "'bytes' object cannot be converted to 'PyString'"),
    (1, np.zeros(3), TypeError, "argument 'name': 'int' object cannot be converted to 'PyString'"),
])
def test_arrays_dict_refusals(name, value, exc, text):
    a = water()
    with pytest.raises(exc) as info:
        a.arrays[name] = value
    if text:
        assert str(info.value).startswith(text)
    assert list(a.arrays.keys()) == ["tags"] and a.get_tags().tolist() == [0, 0, 0]


def test_arrays_dict_lookups():
    arr = water().arrays
    with pytest.raises(KeyError):
        arr["missing"]
    with pytest.raises(KeyError):
        del arr["tags"]
    with pytest.raises(TypeError):
        1 in arr
    with pytest.raises(TypeError):
        arr.get(1)
    with pytest.raises(TypeError, match="argument 'name': 'int' object cannot be converted to 'PyString'"):
        list(arr)
    with pytest.raises(TypeError, match="No constructor defined for ArraysDict"):
        type(arr)()


def test_empty_record_site_arrays_read_as_float():
    a = Atoms()
    a.arrays["b"] = np.zeros(0, dtype=bool)
    assert a.arrays["b"].dtype == np.float64 and a.arrays["b"].shape == (0,)


# ---- borrows, re-entry and garbage collection ----------------------------------------------------

def test_reentrant_use_meets_the_borrow_errors():
    a = water()

    class ReadsDuringWrite:
        def tolist(self):
            return a.get_positions().tolist()

        shape = (3, 3)

    class WritesDuringWrite:
        def ravel(self):
            a.set_tags([1, 1, 1])

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        a.set_positions(ReadsDuringWrite())
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        a.set_masses(WritesDuringWrite())
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        a += a
    assert len(a) == 3


def test_cycles_through_info_calc_and_constraints_are_collected():
    class Sentinel:
        pass

    for attach in (lambda a, s: a.info.update(me=a, s=s),
                   lambda a, s: setattr(a, "calc", s) or setattr(s, "atoms", a),
                   lambda a, s: a.set_constraint(s) or setattr(s, "atoms", a)):
        a = water()
        s = Sentinel()
        s.to_spec = lambda atoms: {"kind": "fix_com"}
        attach(a, s)
        w = weakref.ref(s)
        del a, s
        gc.collect()
        assert w() is None


def test_flattening_passes_on_errors_that_are_not_about_the_type():
    class Broken:
        def ravel(self):
            raise MemoryError("no room")

    class BadFloat:
        def __float__(self):
            raise KeyError("inside")

    a = water()
    with pytest.raises(MemoryError, match="no room"):
        a.set_masses(Broken())
    with pytest.raises(KeyError):
        a.set_masses([BadFloat(), 1.0, 1.0])
    with pytest.raises(MemoryError):
        a.set_initial_charges(Broken())


# ---- arrays across the binding: one-block copies against the item-by-item route ----

def _forms(values):
    """The same values as a contiguous float64 array (copied as one block) and in forms that
    take the item-by-item route: nested lists, Fortran order, a strided view, float32 (the values
    are exact in single precision) and object arrays."""
    a = np.asarray(values, dtype=np.float64)
    wide = np.zeros(a.shape[:-1] + (2 * a.shape[-1],)) if a.ndim else None
    forms = {"block": np.ascontiguousarray(a), "list": a.tolist(), "object": a.astype(object)}
    with np.errstate(over="ignore"):
        single = a.astype(np.float32)
    if np.array_equal(single.astype(np.float64), a, equal_nan=True):
        forms["float32"] = single
    if a.ndim == 2:
        forms["fortran"] = np.asfortranarray(a)
        wide[:, ::2] = a
        forms["strided"] = wide[:, ::2]
    return forms


_SETTERS = [
    ("set_positions", "get_positions", (4, 3)),
    ("set_velocities", "get_velocities", (4, 3)),
    ("set_momenta", "get_momenta", (4, 3)),
    ("set_scaled_positions", "get_scaled_positions", (4, 3)),
    ("set_masses", "get_masses", (4,)),
    ("set_initial_charges", "get_initial_charges", (4,)),
    ("set_initial_magnetic_moments", "get_initial_magnetic_moments", (4,)),
]


@pytest.mark.parametrize("setter,getter,shape", _SETTERS)
def test_array_setters_give_the_same_bits_by_every_route(setter, getter, shape):
    rng = np.random.default_rng(7)
    # Values exact in float32, so that every form carries the same numbers.
    values = np.round(rng.uniform(0.5, 4.0, size=shape) * 64) / 64
    results = {}
    for name, form in _forms(values).items():
        atoms = Atoms("H2O2", positions=np.zeros((4, 3)), cell=[5, 6, 7], pbc=True)
        getattr(atoms, setter)(form)
        out = getattr(atoms, getter)()
        assert out.dtype == np.float64 and out.flags.c_contiguous and out.flags.writeable, name
        results[name] = out
    for name, out in results.items():
        assert out.tobytes() == results["list"].tobytes(), name


@pytest.mark.parametrize("setter,shape", [(s, sh) for s, _, sh in _SETTERS])
@pytest.mark.parametrize("bad", ["shape", "nan", "inf", "huge"])
def test_array_setters_refuse_alike_by_every_route(setter, shape, bad):
    values = np.ones(shape)
    if bad == "shape":
        values = np.ones(shape[:-1] + (shape[-1] + 1,))
    else:
        # 1e308 Angstrom overflows to infinity in Bohr.
        values[-1] = {"nan": np.nan, "inf": -np.inf, "huge": 1e308}[bad]
    messages = set()
    for name, form in _forms(values).items():
        atoms = Atoms("H2O2", positions=np.zeros((4, 3)), cell=[5, 6, 7], pbc=True)
        before = atoms.get_positions().tobytes(), atoms.get_masses().tobytes()
        try:
            getattr(atoms, setter)(form)
        except (ValueError, TypeError) as e:
            messages.add((type(e), str(e)))
            # A refused call changes nothing.
            assert (atoms.get_positions().tobytes(), atoms.get_masses().tobytes()) == before, name
        else:
            messages.add("accepted")
    assert len(messages) == 1, messages


def test_getters_hand_out_independent_copies():
    atoms = Atoms("H2O2", positions=np.arange(12.0).reshape(4, 3), cell=[5, 6, 7], pbc=True)
    p = atoms.get_positions()
    p[0, 0] = 99.0
    assert atoms.get_positions()[0, 0] == 0.0
    cell = atoms.get_cell()
    assert cell.dtype == np.float64 and cell.shape == (3, 3)
    assert atoms.get_pbc().dtype == np.bool_ and atoms.get_pbc().tolist() == [True] * 3
    assert atoms.get_atomic_numbers().tolist() == [1, 1, 8, 8]


def test_constructor_and_arrays_dict_by_every_route():
    rng = np.random.default_rng(3)
    positions = np.round(rng.uniform(0, 4, size=(4, 3)) * 64) / 64
    built = {name: Atoms("H2O2", positions=form, cell=[5, 6, 7]).get_positions().tobytes()
             for name, form in _forms(positions).items()}
    assert len(set(built.values())) == 1
    for values in (np.arange(4.0) / 8, np.arange(8.0).reshape(4, 2) / 8,
                   np.arange(4, dtype=np.int64) - 2, np.arange(8, dtype=np.int64).reshape(4, 2),
                   np.array([True, False, True, True]), np.array([[True, False]] * 4)):
        stored = {}
        for name, form in (("block", np.ascontiguousarray(values)), ("list", values.tolist()),
                           ("fortran", np.asfortranarray(values))):
            atoms = Atoms("H2O2", positions=np.zeros((4, 3)))
            atoms.arrays["extra"] = form
            got = atoms.arrays["extra"]
            stored[name] = (got.dtype.str, got.shape, got.tobytes())
        assert len(set(stored.values())) == 1, stored
